/*
 * Reads .env text line by line and adds its entries to an Environment. load_file and load_text cut
 * the input into lines for FileLoader::feed, which decodes one into a Line, has parse turn it into
 * an entry, a blank or a syntax error, and stores the entry. parse_line gives the same parsing
 * without storing. References to other variables look in the environment and then in the table of
 * earlier entries, so the order of lines matters. A bad line ends the load, but what earlier lines
 * set stays set.
 */
#include "config/dotenv.hpp"

#include "platform/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <memory>

namespace veldana::config::dotenv {

namespace utf8 = platform::utf8;

namespace {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Alphabetic or numeric in Unicode's sense; "_" is neither, which is why a bare
// reference ends at it.
bool is_alphanumeric(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_start(char32_t c) { return is_ascii_alpha(c) || c == '_'; }
bool is_key_char(char32_t c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// A line as code points. After a failed decode it holds only the part before the bad bytes, so
// valid() has to be checked before parsing.
class Line {
public:
    explicit Line(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto cp = utf8::decode(text, pos);
            if (!cp) {
                valid_ = false;
                return;
            }
            cps_.push_back(*cp);
        }
        // Trailing white space goes; leading white space is skipped by the parser.
        while (!cps_.empty() && is_white_space(cps_.back())) cps_.pop_back();
    }

    bool valid() const { return valid_; }
    std::size_t size() const { return cps_.size(); }
    char32_t operator[](std::size_t i) const { return cps_[i]; }

    std::size_t skip_white_space(std::size_t i) const {
        while (i < cps_.size() && is_white_space(cps_[i])) ++i;
        return i;
    }

    // Reads a key at i; nullopt when none starts there.
    std::optional<std::string> key(std::size_t& i) const {
        // On success i is left just past the key; on failure it is unchanged. Key characters are
        // ASCII by is_key_char, so the narrowing cast below loses nothing.
        if (i >= cps_.size() || !is_key_start(cps_[i])) return std::nullopt;
        std::string k;
        while (i < cps_.size() && is_key_char(cps_[i])) k += static_cast<char>(cps_[i++]);
        return k;
    }

private:
    std::u32string cps_;
    bool valid_ = true;
};

class ValueBuilder {
public:
    ValueBuilder(const Environment& env, const FileTable& table) : env_(env), table_(table) {}

    void push(char32_t c) { utf8::append(out_, c); }

    // A reference: the environment first, then an earlier line of this file.
    void substitute(const std::string& name) {
        // With B=1 in the environment and B=2 earlier in the file, $B gives 1. An unknown name, or
        // one the table holds without a value, adds nothing.
        if (auto v = env_.get(name)) {
            out_ += *v;
            return;
        }
        auto it = table_.find(name);
        if (it != table_.end() && it->second) out_ += *it->second;
    }

    bool overflowed() const { return out_.size() > kMaxValueBytes; }
    std::string take() { return std::move(out_); }

private:
    const Environment& env_;
    const FileTable& table_;
    std::string out_;
};

enum class Reference { None, Bare, Braced };

// Walks the value once, with the order of the branches deciding which state rules. Single quotes
// come before references, so $ is plain text inside them; the test for $ comes before double
// quotes, so it is still recognised there. Quoted and bare pieces join: a'b'"c" gives abc. On
// entry i must stand on the first character of the value.
std::optional<std::string> parse_value(const Line& line, std::size_t i, const Environment& env,
                                       const FileTable& table) {
    ValueBuilder value(env, table);
    bool single_quoted = false;
    bool double_quoted = false;
    bool escaped = false;
    bool expecting_end = false;
    Reference ref = Reference::None;
    std::string name;

    for (; i < line.size(); ++i) {
        char32_t c = line[i];
        // After an unquoted blank only more blanks or a comment may follow: "A=b # c" gives b, and
        // "A=b c" is an error. Without the blank, # is ordinary, as in "A=b#c".
        if (expecting_end) {
            if (is_blank(c)) continue;
            if (c == '#') break;
            return std::nullopt;
        } else if (escaped) {
            switch (c) {
            case '\\':
            case '\'':
            case '"':
            case '$':
            case ' ': value.push(c); break;
            case 'n': value.push('\n'); break;
            // Other escapes, such as \t, make the whole line a syntax error instead of being
            // copied.
            default: return std::nullopt;
            }
            escaped = false;
        } else if (single_quoted) {
            if (c == '\'')
                single_quoted = false;
            else
                value.push(c);
        } else if (ref == Reference::Braced) {
            // Takes characters up to the brace into the name, so ${A_B} can name a variable that
            // the bare form cuts short at "_".
            if (c == '}') {
                ref = Reference::None;
                value.substitute(name);
                name.clear();
            } else {
                utf8::append(name, c);
                if (name.size() > kMaxValueBytes) return std::nullopt;
            }
        } else if (ref == Reference::Bare) {
            if (is_alphanumeric(c)) {
                utf8::append(name, c);
                if (name.size() > kMaxValueBytes) return std::nullopt;
            } else if (c == '{' && name.empty()) {
                ref = Reference::Braced;
            } else {
                // With A=1, $A_B gives 1_B. In $A$B the second $ leaves ref at Bare with an empty
                // name, ready for B.
                value.substitute(name);
                name.clear();
                // The character that ended the name is copied without its meaning,
                // except "$", which starts the next reference.
                if (c != '$') {
                    ref = Reference::None;
                    value.push(c);
                }
            }
        } else if (c == '$') {
            ref = Reference::Bare;
        } else if (double_quoted) {
            if (c == '"')
                double_quoted = false;
            else if (c == '\\')
                escaped = true;
            else
                value.push(c);
        } else if (c == '\'') {
            single_quoted = true;
        } else if (c == '"') {
            double_quoted = true;
        } else if (c == '\\') {
            escaped = true;
        } else if (is_blank(c)) {
            expecting_end = true;
        } else {
            value.push(c);
        }
        if (value.overflowed()) return std::nullopt;
    }

    if (ref == Reference::Braced || single_quoted || double_quoted) return std::nullopt;
    if (ref == Reference::Bare) value.substitute(name);
    // Checked again because a bare name can run to the end of the line, and its substitution comes
    // after the loop's last size check.
    if (value.overflowed()) return std::nullopt;
    return value.take();
}

LineResult parse(const Line& line, const Environment& env, const FileTable& table) {
    std::size_t i = line.skip_white_space(0);
    if (i >= line.size() || line[i] == '#') return Blank{};

    auto key = line.key(i);
    if (!key) return SyntaxError{};
    i = line.skip_white_space(i);
    // The word export is a prefix only when no = follows it: "export A=1" sets A, while "export=1"
    // sets a variable named export.
    if (*key == "export" && (i >= line.size() || line[i] != '=')) {
        key = line.key(i);
        if (!key) return SyntaxError{};
        i = line.skip_white_space(i);
    }
    if (i >= line.size() || line[i] != '=') return SyntaxError{};
    i = line.skip_white_space(i + 1);
    // "A=" and "A= # note" both give an empty value.
    if (i >= line.size() || line[i] == '#') return Entry{std::move(*key), {}};

    auto value = parse_value(line, i, env, table);
    if (!value) return SyntaxError{};
    return Entry{std::move(*key), std::move(*value)};
}

// Applies one file, line by line, until the first bad line.
class FileLoader {
public:
    explicit FileLoader(Environment& env) : env_(env) {}

    // False when loading must stop at this line.
    bool feed(std::string_view raw) {
        // Removed first so that the line ending does not count towards the length limit.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (raw.size() > kMaxLineBytes) return false;
        Line line(raw);
        if (!line.valid()) return false;
        auto result = parse(line, env_, table_);
        if (std::holds_alternative<SyntaxError>(result)) return false;
        if (auto* entry = std::get_if<Entry>(&result)) {
            // A NUL cannot live in the environment; the line is unusable.
            if (entry->value.find('\0') != std::string::npos) return false;
            // A variable already set keeps its value, yet the table below still records the file's
            // own. The value is moved into the table, so it has to be passed to set first.
            if (!env_.get(entry->key)) {
                if (!env_.set(entry->key, entry->value)) return false;
            }
            auto& slot = table_[entry->key];
            if (entry->value.empty())
                slot.reset();
            else
                slot = std::move(entry->value);
        }
        return true;
    }

private:
    Environment& env_;
    FileTable table_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

LineResult parse_line(std::string_view line, const Environment& env, const FileTable& table) {
    Line parsed(line);
    if (!parsed.valid()) return SyntaxError{};
    return parse(parsed, env, table);
}

// Counts accepted lines, blanks and comments included, but not the bad one: "A=1", an empty line
// and "B" give 2. A final line feed starts no further line.
std::size_t load_text(std::string_view contents, Environment& env) {
    FileLoader loader(env);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        std::string_view raw =
            contents.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!loader.feed(raw)) return lines;
        ++lines;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

void load_file(const std::filesystem::path& path, Environment& env) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return;
    FileLoader loader(env);
    std::string line;
    for (;;) {
        // Kept as int so that the byte 0xFF stays distinct from EOF.
        int ch = std::getc(file.get());
        if (ch == EOF) {
            // A read error stops like a bad line; a last line without a line feed still counts.
            if (std::ferror(file.get())) return;
            if (!line.empty()) loader.feed(line);
            return;
        }
        if (ch == '\n') {
            if (!loader.feed(line)) return;
            line.clear();
            continue;
        }
        // A line this long is bad whatever follows; no need to read the rest.
        if (line.size() > kMaxLineBytes + 1) return;
        // The limit above leaves room for a trailing carriage return, which feed strips before
        // measuring.
        line += static_cast<char>(ch);
    }
}

} // namespace veldana::config::dotenv
