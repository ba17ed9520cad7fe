#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Another local user, for the tests of what a second account on the machine
// can reach. It exists where this process may create it (root, with useradd:
// CI); elsewhere there is none, and the tests check file modes and owners.
namespace veldana::test {

struct Stranger {
    uid_t uid;
    gid_t gid;
};

inline std::optional<Stranger> stranger() {
    static const std::optional<Stranger> found = []() -> std::optional<Stranger> {
        constexpr const char* kName = "veldana-stranger";
        auto look = [&]() -> std::optional<Stranger> {
            if (const passwd* pw = ::getpwnam(kName)) return Stranger{pw->pw_uid, pw->pw_gid};
            return std::nullopt;
        };
        if (::geteuid() != 0) return std::nullopt;
        if (auto s = look()) return s;
        // Suites run at once: one of them adds the account while the others wait.
        const int lock = ::open("/run/veldana-stranger.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        if (!look()) {
            (void)std::system("useradd --system --no-create-home --shell /usr/sbin/nologin veldana-stranger "
                              ">/dev/null 2>&1");
        }
        if (lock >= 0) ::close(lock);
        return look();
    }();
    return found;
}

// Whether the stranger can open `path` with `flags` (O_RDONLY, O_WRONLY, ...),
// tried in a child that has become that user.
inline bool stranger_can_open(const Stranger& who, const std::filesystem::path& path, int flags) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(2);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Slow clients of another user: a child that has become the stranger opens
// `count` connections to 127.0.0.1:`port`, `per_second` at most (0: at once),
// sends `head` on every other one (and nothing on the rest) and holds them
// open until the object goes. It tells the test when the server has closed
// `closed_target` of them.
class StrangerConnections {
public:
    StrangerConnections(const Stranger& who, std::uint16_t port, std::size_t count, std::size_t closed_target,
                        std::string head, double per_second = 0) {
        int report[2], control[2];
        if (::pipe(report) != 0 || ::pipe(control) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(control[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(2);
            run(report[1], control[0], port, count, closed_target, head, per_second);
        }
        ::close(report[1]);
        ::close(control[0]);
        report_ = report[0];
        control_ = control[1];
    }
    ~StrangerConnections() {
        if (control_ >= 0) ::close(control_);
        if (report_ >= 0) ::close(report_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    StrangerConnections(const StrangerConnections&) = delete;
    StrangerConnections& operator=(const StrangerConnections&) = delete;

    // Waits up to `limit` until the server has closed the target number; false
    // when it did not, or a connection could not be opened.
    bool await_closed(std::chrono::milliseconds limit) {
        pollfd p{report_, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, int(limit.count())) == 1 && ::read(report_, &c, 1) == 1 && c == 'y';
    }

private:
    [[noreturn]] static void run(int report, int control, std::uint16_t port, std::size_t count,
                                 std::size_t closed_target, const std::string& head, double per_second) {
        std::vector<pollfd> open;
        open.push_back({control, POLLIN, 0});
        std::size_t closed = 0;
        bool told = false;
        // Counts the connections the server has closed; false once the test is done.
        auto look = [&](int wait_ms) {
            if (::poll(open.data(), open.size(), wait_ms) > 0) {
                if (open[0].revents) return false;
                for (std::size_t i = 1; i < open.size(); ++i) {
                    if (!open[i].revents) continue;
                    char buf[512];
                    if (::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                    ::close(open[i].fd);
                    open[i] = open.back();
                    open.pop_back();
                    --i;
                    ++closed;
                }
            }
            if (!told && closed >= closed_target) {
                told = ::write(report, "y", 1) == 1;
            }
            return true;
        };
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (per_second > 0) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(double(i) / per_second)));
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                (void)::write(report, "n", 1);
                ::_exit(1);
            }
            if (i % 2) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            open.push_back({fd, POLLIN, 0});
            if (i % 64 == 63 && !look(0)) ::_exit(0);
        }
        while (look(-1)) {}
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1, control_ = -1;
};

} // namespace veldana::test
