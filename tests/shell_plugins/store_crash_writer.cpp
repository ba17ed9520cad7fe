// Saves one store over and over with a growing value until it is killed; the
// test kills it at random moments, between a write and its rename among them.
#include "shell/plugins/store.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto store = veldana::shell::plugins::store::Store::load(argv[1]);
    if (!store) return 3;
    std::string filler(64 * 1024, 'x');
    // Continues from the round it finds, so that rounds only ever grow on disk.
    long first = 0;
    if (auto r = store.value()->get("round"); r && r->is_number_integer()) first = r->get<long>() + 1;
    for (long i = first;; ++i) {
        store.value()->set("round", i);
        store.value()->set("filler", filler + std::to_string(i));
        if (!store.value()->save()) return 4;
        if (i == first) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
}
