#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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

} // namespace veldana::test
