// A stand-in for the program: starts a supervisor over the sidecar in the
// build folder (argv: that folder, the first port, the data folder), prints "sidecar pid {pid}" once it runs,
// then waits to be killed.
#include "python_server/server.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace veldana::python_server;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    supervisor::SupervisorContext context;
    context.launch.resource_dir = argv[1];
    const auto first = static_cast<std::uint16_t>(std::atoi(argv[2]));
    context.launch.data_dir = argv[3];
    context.ports = {first, static_cast<std::uint16_t>(first + 20)};
    PythonServer server(context, std::nullopt);
    server.start_supervisor();
    auto info = server.watch().wait_running({}, std::chrono::seconds(60));
    if (!info.is_running() || !info.pid) return 1;
    std::printf("sidecar pid %u\n", *info.pid);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
