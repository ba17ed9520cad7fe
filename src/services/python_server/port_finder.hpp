#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Picks the port of the next sidecar launch: the first port of the range that
// the kernel does not reserve and that a listener can be opened on.
namespace veldana::python_server::port_finder {

struct PortRange {
    std::uint16_t first = 5000;
    std::uint16_t last = 5099;
};

inline constexpr const char* kReservedPortsFile = "/proc/sys/net/ipv4/ip_local_reserved_ports";

// The excluded ports of the range, from lines of "start end" pairs (one range a
// line, white space between, column titles and other lines skipped).
std::set<std::uint16_t> parse_excluded_ports(std::string_view text, PortRange range = {});

// The kernel's list ("5000-5009,5050") as lines of "start end" pairs for the parser.
std::string kernel_ranges_as_lines(std::string_view kernel_list);

// The excluded ports read from the kernel's file; empty when it cannot be read.
std::set<std::uint16_t> excluded_ports(const std::filesystem::path& reserved_file, PortRange range = {});

// Whether a TCP listener can be opened on 127.0.0.1 at the port (closed at once).
bool can_listen(std::uint16_t port);

std::optional<std::uint16_t> find_free_port(PortRange range = {},
                                            const std::filesystem::path& reserved_file = kReservedPortsFile);

} // namespace veldana::python_server::port_finder
