#include "shell/plugins/single_instance.hpp"

#include "logging/log.hpp"
#include "platform/private_files.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace veldana::shell::plugins::single_instance {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;
// In the data folder, locked for the life of the instance that uses it.
constexpr const char* kDataLockName = "instance.lock";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A file socket path; false when it does not fit in an address.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, text.data(), text.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t cl = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == ::getuid();
}

// A folder only this user can enter: an existing one must be a real directory
// (not a link), this user's, with no access for group or others.
bool private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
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
bool hand_over(const std::filesystem::path& path) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return false;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!make_address(path, addr, len)) return false;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    // The arguments and working folder go to this user's own instance only.
    if (!peer_is_this_user(s.fd)) {
        log::warn(kTarget, "single-instance socket held by another user; not handing over");
        return false;
    }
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
            if (!peer_is_this_user(c.fd)) {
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

std::string another_instance_text(const std::filesystem::path& data_dir) {
    return "Veldana is already running for the data folder " + data_dir.string() +
           " and cannot be reached; a second instance does not start";
}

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

std::optional<std::filesystem::path> runtime_folder(std::string_view identifier,
                                                    const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/' && private_folder(rt)) {
        if (fs::path dir = fs::path(rt) / std::string(identifier); private_folder(dir)) return dir;
    }
    // No runtime folder of the session: one in the data folder, where no other
    // user can take the name first, as anyone can in the temporary folder.
    if (!platform::private_files::create_private_folder(data_dir)) return std::nullopt;
    if (fs::path dir = data_dir / "run"; private_folder(dir)) return dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> socket_path(std::string_view identifier, const std::filesystem::path& data_dir) {
    auto folder = runtime_folder(identifier, data_dir);
    if (!folder) return std::nullopt;
    const std::string data = std::filesystem::absolute(data_dir).lexically_normal().string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return *folder / ("single-instance-" + hex + ".sock");
}

Claim::~Claim() {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

int Claim::release() { return std::exchange(fd_, -1); }

namespace {

// The data folder's lock: the descriptor, -1 when another process holds it,
// or why it cannot be had.
Expected<int, std::string> lock_data_folder(const std::filesystem::path& data_dir) {
    if (auto made = platform::private_files::create_private_folder(data_dir); !made) return made.error().text();
    const auto path = data_dir / kDataLockName;
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return std::string(std::strerror(errno));
    while (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return -1;
        if (errno != EINTR) return std::string(std::strerror(errno));
    }
    return std::exchange(fd.fd, -1);
}

} // namespace

Check check_instance(std::string_view identifier, const std::filesystem::path& data_dir) {
    const auto path = socket_path(identifier, data_dir);
    sockaddr_un addr;
    socklen_t len = 0;
    // Starts take turns here: the one that finds no listener removes what a
    // crashed instance left and binds, while the next one waits to find it.
    std::optional<Fd> turn;
    std::string no_socket;
    if (!path) {
        no_socket = "no private runtime folder";
    } else if (!make_address(*path, addr, len)) {
        no_socket = "socket path too long: " + path->string();
    } else {
        std::filesystem::path lock_path = *path;
        lock_path.replace_extension(".lock");
        turn.emplace(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        int locked = turn->fd < 0 ? -1 : ::flock(turn->fd, LOCK_EX);
        while (locked != 0 && turn->fd >= 0 && errno == EINTR) locked = ::flock(turn->fd, LOCK_EX);
        if (locked != 0) no_socket = std::strerror(errno);
    }
    if (no_socket.empty() && hand_over(*path)) return Check{true, false, nullptr};

    // Whatever becomes of the socket, two instances never share a data folder.
    auto lock = lock_data_folder(data_dir);
    if (lock && *lock < 0) {
        log::warn(kTarget, "another instance uses this data folder and cannot be reached",
                  {{"data_dir", data_dir.string()}});
        return Check{false, true, nullptr};
    }
    if (!lock) log::warn(kTarget, "data folder lock unavailable; running without it", {{"error", lock.error()}});
    const int lock_fd = lock ? *lock : -1;
    auto without_socket = [lock_fd](std::string why) {
        log::warn(kTarget, "single-instance socket unavailable; running without it", {{"error", std::move(why)}});
        return Check{false, false, std::make_shared<Claim>(-1, lock_fd)};
    };
    if (!no_socket.empty()) return without_socket(no_socket);
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return without_socket(std::strerror(errno));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return without_socket(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        return without_socket(std::strerror(err));
    }
    return Check{false, false, std::make_shared<Claim>(fd, lock_fd)};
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
            if (check.another_running) return AppError::unavailable(another_instance_text(data_dir));
            held = std::move(check.claim);
        }
        if (!held) return ok_status();
        // Held as long as the application: the data folder's lock goes with it.
        app.manage<Claim>(held);
        // Without the socket this instance still runs; it only cannot be found.
        if (const int fd = held->release(); fd >= 0)
            app.manage<Listener>(std::make_shared<Listener>(fd, app, on_second));
        return ok_status();
    };
    return p;
}

} // namespace veldana::shell::plugins::single_instance
