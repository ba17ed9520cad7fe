#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veldana::test {

// The sanitizer's allocator keeps red zones and a quarantine, so memory figures
// say nothing of our own sizes under it. GCC and clang say so in different ways.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A field of /proc/self/status in kB (or a count, for "Threads:"); -1 when absent.
// `field` includes its colon, e.g. "VmRSS:".
inline long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) value = std::strtol(line + n, nullptr, 10);
    }
    std::fclose(f);
    return value;
}

} // namespace veldana::test
