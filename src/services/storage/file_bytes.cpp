#include "storage/file_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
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

template <typename Bytes>
std::string read_into(const std::filesystem::path& path, Bytes& out, std::uint64_t limit) {
    out.clear();
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // not through a link, which may have been put in the file's place since it
    // was chosen and point anywhere (a private photo, another user's file).
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
    if (f.fd < 0) return errno == ELOOP ? std::string(kLinkRefused) : os_text(errno);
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

} // namespace

std::string read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    return read_into(path, out, limit);
}

std::string read_regular_file(const std::filesystem::path& path, Buffer& out, std::uint64_t limit) {
    return read_into(path, out, limit);
}

} // namespace veldana::storage::file_bytes
