// Saves one store over and over with a growing value until it is killed. With
// "stop-before-rename" it stops inside its second save, once the temporary file
// is written and before the rename, so the kill lands in that window by
// construction; otherwise the test kills it at random moments.
#include "shell/plugins/store.hpp"

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const bool stop_before_rename = argc == 3 && std::string(argv[2]) == "stop-before-rename";
    auto store = veldana::shell::plugins::store::Store::load(argv[1]);
    if (!store) return 3;
    std::string filler(64 * 1024, 'x');
    // Continues from the round it finds, so that rounds only ever grow on disk.
    long first = 0;
    if (auto r = store.value()->get("round"); r && r->is_number_integer()) first = r->get<long>() + 1;
    for (long i = first;; ++i) {
        if (stop_before_rename && i == first + 1) {
            store.value()->set_before_rename([](const std::filesystem::path& temporary) {
                std::printf("before rename %s\n", temporary.c_str());
                std::fflush(stdout);
                for (;;) ::pause();
            });
        }
        store.value()->set("round", i);
        store.value()->set("filler", filler + std::to_string(i));
        if (!store.value()->save()) return 4;
        if (i == first) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
}
