#include "storage/file_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace veldana::storage::file_bytes {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Non-blocking, so that opening a FIFO without a writer returns at once; not
// through a link, which may have been put in the file's place since it was
// chosen and point anywhere (a private photo, another user's file).
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

std::string open_failure(int err) { return err == ELOOP ? std::string(kLinkRefused) : os_text(err); }

// `path` opened from the folder `root` down, each folder below `root` without
// following a link; -1 with the reason otherwise.
int open_below(const std::filesystem::path& root, const std::filesystem::path& path, std::string& why) {
    const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
        why = "not inside " + root.string();
        return -1;
    }
    // The chosen folder itself is taken as it resolves: it is the user's choice.
    Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) {
        why = os_text(errno);
        return -1;
    }
    const auto last = std::prev(rel.end());
    for (auto it = rel.begin(); it != last; ++it) {
        if (*it == ".") continue;
        Fd next{::openat(dir.fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (next.fd < 0) {
            // A link opened as a folder without following it fails with ENOTDIR or ELOOP.
            const int err = errno;
            struct stat st {};
            const bool link = ::fstatat(dir.fd, it->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            why = link ? std::string(kLinkRefused) : os_text(err);
            return -1;
        }
        std::swap(dir.fd, next.fd);
    }
    const int fd = ::openat(dir.fd, last->c_str(), kFileFlags);
    if (fd < 0) why = open_failure(errno);
    return fd;
}

template <typename Bytes>
std::string read_fd(int opened, Bytes& out, std::uint64_t limit) {
    Fd f{opened};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return os_text(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
        return "file of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(limit) + " bytes";
    }
    // One byte beyond the size sees the end of the file without a second read
    // into a grown buffer; a file that grows meanwhile is still read to its end,
    // up to the limit.
    out.resize(static_cast<std::size_t>(size) + 1);
    std::size_t len = 0;
    for (;;) {
        if (len == out.size()) {
            if (len > limit) {
                out.clear();
                return "file grew beyond the limit of " + std::to_string(limit) + " bytes";
            }
            out.resize(std::min<std::uint64_t>(out.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(f.fd, out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            out.clear();
            return os_text(err);
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return {};
}

template <typename Bytes>
std::string read_into(const std::filesystem::path& path, Bytes& out, std::uint64_t limit) {
    out.clear();
    const int fd = ::open(path.c_str(), kFileFlags);
    if (fd < 0) return open_failure(errno);
    return read_fd(fd, out, limit);
}

} // namespace

std::string read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    return read_into(path, out, limit);
}

std::string read_regular_file(const std::filesystem::path& path, Buffer& out, std::uint64_t limit) {
    return read_into(path, out, limit);
}

std::string read_regular_file_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                    std::vector<std::uint8_t>& out, std::uint64_t limit) {
    out.clear();
    std::string why;
    const int fd = open_below(root, path, why);
    if (fd < 0) return why;
    return read_fd(fd, out, limit);
}

} // namespace veldana::storage::file_bytes
