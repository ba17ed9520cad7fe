// veldana-python-server: the face-recognition sidecar. Started by the
// program's supervisor with PORT and the pipe for the port it binds set; see
// sidecar/README.md.
#include "http/guarded_server.hpp"
#include "server.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace veldana::sidecar;

int main(int, char** argv) {
    // Everything it writes is face vectors, biometric data: its own user's alone.
    ::umask(077);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    veldana::http::return_large_blocks_at_once();

    auto read = Settings::from_environment(argv[0]);
    if (!read) {
        std::fprintf(stderr, "veldana-python-server: %s\n", read.error().text().c_str());
        return 2;
    }
    Settings settings = std::move(read).value();
    // Started by the program: end with it, even when it is killed outright, so
    // that no orphan keeps the port. A parent that died before the request took
    // effect has left us to another parent already.
    if (settings.parent_pid > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != pid_t(settings.parent_pid)) return 0;
    }
    const Faults faults = settings.faults;
    const auto models_dir = settings.models_dir;
    const auto data_dir = settings.data_dir;
    const int port_fd = settings.port_fd;

    Server server(std::move(settings));
    const veldana::Result<std::uint16_t> bound = server.bind();
    if (!bound) {
        std::fprintf(stderr, "veldana-python-server: %s\n", bound.error().text().c_str());
        return 2;
    }
    const unsigned port = *bound;
    if (port_fd >= 0) {
        // Told once the port is ours: whatever answers there from now on is this process.
        const std::string line = std::to_string(port) + "\n";
        const bool told = ::write(port_fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(port_fd);
        if (!told) {
            std::fprintf(stderr, "veldana-python-server: cannot report the port to the program\n");
            return 2;
        }
    }
    // SIGTERM and SIGINT are taken by one thread with sigwait, so stopping the
    // server runs as ordinary code rather than inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread([&server, stop_signals] {
        int received = 0;
        if (sigwait(&stop_signals, &received) == 0) server.stop();
    }).detach();

    server.print_line("veldana-python-server listening on http://127.0.0.1:" + std::to_string(port));
    if (faults.bad_utf8_line) server.print_line("\xff\xfe not UTF-8 \xc3\x28 (fault switch)");
    if (std::error_code ec; !faults.start_exit_while.empty() && std::filesystem::exists(faults.start_exit_while, ec)) {
        std::fprintf(stderr, "veldana-python-server: exiting at start (fault switch)\n");
        std::fflush(nullptr);
        std::_Exit(faults.exit_code);
    }

    std::thread loader([&] {
        if (faults.startup_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.startup_delay_ms));
        Faults::wait_while_present(faults.startup_hold_while);
        const auto started = std::chrono::steady_clock::now();
        auto engine = FaceEngine::load(models_dir);
        if (!engine) {
            std::fprintf(stderr, "veldana-python-server: %s\n", engine.error().text().c_str());
            std::fflush(nullptr);
            std::_Exit(3);
        }
        auto store = VectorStore::open(data_dir / "vectors", kEmbeddingSize);
        if (!store) {
            std::fprintf(stderr, "veldana-python-server: vector store: %s\n", store.error().text().c_str());
            std::fflush(nullptr);
            std::_Exit(3);
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        const auto points = (*store)->stats().points;
        server.set_ready(std::move(engine).value(), std::move(store).value());
        server.print_line("models loaded from " + models_dir.string() + " in " + std::to_string(ms) + "ms; " +
                          std::to_string(points) + " face vectors in " + (data_dir / "vectors").string());
    });

    const bool served = server.serve();
    loader.join();
    server.print_line("veldana-python-server stopped");
    return served ? 0 : 1;
}
