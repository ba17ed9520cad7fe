#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The .env reader: KEY=value lines loaded into an environment without
// overwriting what is already set there. It reads untrusted bytes, so every
// path through it is bounded: a line longer than kMaxLineBytes, or a value that
// grows past kMaxValueBytes through references, is a bad line like a syntax
// error, and loading stops there.
namespace veldana::config::dotenv {

inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// The most the kernel passes to a child for one environment string.
inline constexpr std::size_t kMaxValueBytes = 128 * 1024;

// Where loaded variables go and where references look first.
class Environment {
public:
    virtual ~Environment() = default;
    // The variable's value when it exists and is valid UTF-8.
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    // False when the environment cannot hold the pair; loading stops there.
    virtual bool set(const std::string& name, const std::string& value) = 0;
};

// Values recorded by earlier lines of the same file; an empty value is recorded
// as no value.
using FileTable = std::map<std::string, std::optional<std::string>, std::less<>>;

struct Entry {
    std::string key;
    std::string value;
};
struct Blank {};
struct SyntaxError {};

using LineResult = std::variant<Blank, Entry, SyntaxError>;

// One line, without its line feed; it must be valid UTF-8.
LineResult parse_line(std::string_view line, const Environment& env, const FileTable& table);

// Applies the lines of one file's contents, stopping at the first line that is
// not valid UTF-8, too long or broken. Returns the number of lines read before
// the stop (all of them when none was bad).
std::size_t load_text(std::string_view contents, Environment& env);

// The same from a file, read line by line; a file that cannot be opened or read
// loads what was read before the failure.
void load_file(const std::filesystem::path& path, Environment& env);

} // namespace veldana::config::dotenv
