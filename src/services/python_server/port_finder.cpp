/*
 * Picks the first port in a range that is not reserved and that a local socket can listen on.
 * find_free_port reads the reserved list once through excluded_ports, then walks the range upwards
 * and tries each remaining port with can_listen. The list passes through two forms:
 * kernel_ranges_as_lines rewrites comma-separated ranges as lines of two numbers, and
 * parse_excluded_ports turns those lines into a set limited to the range.
 */
#include "python_server/port_finder.hpp"

#include "logging/log.hpp"
#include "platform/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace veldana::python_server::port_finder {

namespace {

constexpr std::string_view kTarget = "veldana_lib::python_server::port_finder";

// An unsigned decimal with an optional leading "+"; nothing when it does not
// fit in 32 bits or holds anything else.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    // std::from_chars does not accept a leading plus, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is no digit, so the end is compared too: "80a"
    // would otherwise pass as 80.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The parts are views into `line` and are valid only as long as its text is.
std::vector<std::string_view> split_white(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }
    return parts;
}

} // namespace

std::set<std::uint16_t> parse_excluded_ports(std::string_view text, PortRange range) {
    std::set<std::uint16_t> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // One past the size ends the loop, while the `<=` above still lets a last line without a
        // newline through.
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto parts = split_white(line);
        // Headings and blank lines drop out here or at the number checks; columns after the second
        // are ignored.
        if (parts.size() < 2) continue;
        auto start = parse_unsigned(parts[0]);
        if (!start || *start > 65535) continue;
        auto last = parse_unsigned(parts[1]);
        if (!last) continue;
        // An end above 65535 is cut while a start above it drops the line: "65000 70000" means
        // 65000 to 65535.
        const std::uint32_t stop = std::min<std::uint32_t>(*last, 65535);
        if (*start > stop) continue;
        // Only the overlap with the range is stored: "50000 50059" with a range of 50050 to 50100
        // adds ten ports. The 32-bit counter can pass 65535, so the loop ends there too.
        for (std::uint32_t p = std::max<std::uint32_t>(*start, range.first);
             p <= std::min<std::uint32_t>(stop, range.last); ++p)
            out.insert(static_cast<std::uint16_t>(p));
    }
    return out;
}

// "8080,9000-9010" becomes "8080 8080" and "9000 9010" on separate lines. Whether the parts are
// numbers is left to parse_excluded_ports, which skips lines it cannot read.
std::string kernel_ranges_as_lines(std::string_view kernel_list) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= kernel_list.size()) {
        std::size_t comma = kernel_list.find(',', pos);
        std::string_view item =
            kernel_list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? kernel_list.size() + 1 : comma + 1;
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (item.empty()) continue;
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            out.append(item).append(" ").append(item).append("\n");
        } else {
            out.append(item.substr(0, dash)).append(" ").append(item.substr(dash + 1)).append("\n");
        }
    }
    return out;
}

std::set<std::uint16_t> excluded_ports(const std::filesystem::path& reserved_file, PortRange range) {
    std::ifstream in(reserved_file, std::ios::binary);
    // An unreadable file excludes nothing, so the search then relies on can_listen alone.
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_excluded_ports(kernel_ranges_as_lines(platform::utf8::lossy(text.str())), range);
}

// Tests by really binding and listening on the IPv4 loopback address. The socket is closed again,
// so the answer holds for that moment and does not reserve the port.
bool can_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

std::optional<std::uint16_t> find_free_port(PortRange range, const std::filesystem::path& reserved_file) {
    const auto excluded = excluded_ports(reserved_file, range);
    // A 16-bit counter would wrap to 0 after 65535 and never end. A range whose first port is
    // above its last skips the loop and ends in the error below.
    for (std::uint32_t p = range.first; p <= range.last; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        if (excluded.count(port)) {
            log::trace(kTarget, "skipping winnat-excluded port", {{"port", unsigned(port)}});
            continue;
        }
        if (!can_listen(port)) continue;
        log::info(kTarget, "selected free local port", {{"port", unsigned(port)}});
        return port;
    }
    log::error(kTarget, "no free port available in " + std::to_string(range.first) + "-" + std::to_string(range.last));
    return std::nullopt;
}

} // namespace veldana::python_server::port_finder
