#include "diagnose/report.hpp"
#include "lib.hpp"

#include <cstring>

// "--diagnose" anywhere among the arguments, the program path included, writes
// the diagnostic report; anything else starts the application.
int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--diagnose") == 0) veldana::diagnose::run_diagnose();
    }
    veldana::lib::run();
}
