#include "storage/file_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veldana::storage::file_bytes {

std::vector<std::uint8_t> read_all(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::vector<std::uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::system_category());
        return out;
    }
    struct stat st {};
    // One byte beyond the size sees the end of file without a second growth; the
    // loop still reads to the end, since the file may change meanwhile.
    std::size_t len = 0;
    out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16);
    for (;;) {
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = std::error_code(errno, std::system_category());
            break;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    ::close(fd);
    if (ec) out.clear();
    return out;
}

} // namespace veldana::storage::file_bytes
