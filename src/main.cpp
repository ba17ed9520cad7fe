#include <cstdio>
#include <cstring>

// Entry point. For now it only parses its arguments; the start-up sequence
// lands with the application-core work.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--diagnose") == 0) {
            std::fprintf(stderr, "veldana: the diagnostic report is not built yet\n");
            return 2;
        }
    }
    std::fprintf(stderr, "veldana: the application cannot start yet: its start-up sequence is not built\n");
    return 1;
}
