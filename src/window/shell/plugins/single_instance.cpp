#include "shell/plugins/single_instance.hpp"

#include "logging/log.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veldana::shell::plugins::single_instance {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file to leave behind after a crash.
    const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// Reads until the peer closes or a newline, within a time limit.
std::optional<std::string> read_message(int fd, int timeout_ms) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return buf;
        buf.append(chunk, std::size_t(n));
        if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
        if (buf.size() > kMaxMessage) return std::nullopt;
    }
}

// Hands the arguments to a running instance; false when none is listening.
bool hand_over(const std::string& name) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return false;
    sockaddr_un addr;
    const socklen_t len = make_address(name, addr);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    std::error_code ec;
    Json msg = Json::object();
    msg["args"] = own_arguments();
    msg["cwd"] = std::filesystem::current_path(ec).string();
    if (!write_all(s.fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) return false;
    // The first instance answers once it has taken the message.
    auto ack = read_message(s.fd, 5000);
    return ack.has_value();
}

// The listener of the first instance; lives as a managed state.
class Listener {
public:
    Listener(int fd, AppHandle app, SecondInstance on_second)
        : fd_(fd), thread_([this, app = std::move(app), on_second = std::move(on_second)](std::stop_token stop) {
              loop(stop, app, on_second);
          }) {}
    ~Listener() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

private:
    void loop(std::stop_token stop, const AppHandle& app, const SecondInstance& on_second) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            Fd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (c.fd < 0) continue;
            // Only this user's own processes may hand over.
            ucred cred{};
            socklen_t cl = sizeof cred;
            if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::getuid()) {
                log::warn(kTarget, "hand-over from another user refused");
                continue;
            }
            auto text = read_message(c.fd, 2000);
            if (!text) continue;
            Json msg = Json::parse(*text, nullptr, false);
            if (msg.is_discarded() || !msg.is_object()) continue;
            std::vector<std::string> args;
            if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
                for (const auto& v : *a) {
                    if (v.is_string()) args.push_back(v.get<std::string>());
                }
            }
            std::string cwd;
            if (auto w = msg.find("cwd"); w != msg.end() && w->is_string()) cwd = w->get<std::string>();
            (void)write_all(c.fd, "ok\n");
            log::info(kTarget, "second instance handed over", {{"args", static_cast<std::int64_t>(args.size())}});
            if (on_second) {
                app.run_on_main_thread([app, on_second, args = std::move(args), cwd = std::move(cwd)]() mutable {
                    on_second(app, std::move(args), std::move(cwd));
                });
            }
        }
    }

    int fd_;
    std::jthread thread_;
};

} // namespace

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string socket_name(std::string_view identifier, const std::filesystem::path& data_dir) {
    const std::string folder = std::filesystem::absolute(data_dir).lexically_normal().string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(folder.data()), folder.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return std::string(identifier) + ".single-instance." + std::to_string(::getuid()) + "." + hex;
}

Claim::~Claim() {
    if (fd_ >= 0) ::close(fd_);
}

int Claim::release() { return std::exchange(fd_, -1); }

Check check_instance(std::string_view identifier, const std::filesystem::path& data_dir) {
    const std::string name = socket_name(identifier, data_dir);
    // Two starts at once: the one that loses the bind finds the winner listening.
    int err = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (hand_over(name)) return Check{true, nullptr};
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            break;
        }
        sockaddr_un addr;
        const socklen_t len = make_address(name, addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0)
            return Check{false, std::make_shared<Claim>(fd)};
        err = errno;
        ::close(fd);
        if (err != EADDRINUSE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log::warn(kTarget, "single-instance socket unavailable; running without it", {{"error", std::strerror(err)}});
    return Check{};
}

Plugin single_instance_plugin(std::filesystem::path data_dir, SecondInstance on_second, std::shared_ptr<Claim> claim) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [data_dir = std::move(data_dir), on_second = std::move(on_second),
               claim = std::move(claim)](const AppHandle& app) -> Status {
        auto held = claim;
        if (!held) {
            auto check = check_instance(app.context().identifier, data_dir);
            if (check.handed_over) {
                log::info(kTarget, "another instance is running; arguments handed over, exiting");
                log::flush();
                std::fflush(stdout);
                std::_Exit(0);
            }
            held = std::move(check.claim);
        }
        // Without the socket this instance still runs; it only cannot be found.
        if (held) app.manage<Listener>(std::make_shared<Listener>(held->release(), app, on_second));
        return ok_status();
    };
    return p;
}

} // namespace veldana::shell::plugins::single_instance
