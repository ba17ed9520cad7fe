#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Whole source files for the image work. Only regular files are read, as the
// opened file says, never through a symbolic link in the last place of the
// path: a FIFO would hold the reading thread until some writer comes, a device
// such as /dev/zero never ends, and a link swapped in after the file was
// chosen would send some other file's bytes. A file beyond the limit is
// refused before any memory is taken for it.
namespace veldana::storage::file_bytes {

inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30; // 1 GiB
// The reason given for a path that is a symbolic link.
inline constexpr const char* kLinkRefused = "a symbolic link, not a file: links are not followed";

// Leaves the bytes a vector grows by as they were: a buffer the file's bytes
// are read into next is not written twice (6 MB of zeros a camera photo).
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A reusable read buffer: growing it does not clear what it grows by.
using Buffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// Reads the whole file into `out`, replacing its contents; the capacity `out`
// already has is used first. Returns the reason when the file cannot be read
// (the operating system's text, "not a regular file", or the size limit), with
// `out` emptied; an empty text on success.
std::string read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                              std::uint64_t limit = kMaxFileBytes);
std::string read_regular_file(const std::filesystem::path& path, Buffer& out, std::uint64_t limit = kMaxFileBytes);

// As read_regular_file, for a file a walk of the folder `root` found: every
// folder below `root` is opened without following a link too, so a subfolder
// swapped for a link since the walk cannot lead out of it. A path outside
// `root` is refused.
std::string read_regular_file_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                    std::vector<std::uint8_t>& out, std::uint64_t limit = kMaxFileBytes);

} // namespace veldana::storage::file_bytes
