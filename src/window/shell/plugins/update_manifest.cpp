/*
 * Reads a release out of the manifest's JSON, orders version texts, and matches a version against
 * the comment signed with a package. compare_versions is the base of all three: parse uses it to
 * validate the version, and signed_for_version to match a "version:" field. It yields no value for
 * malformed text, so callers must test for that before using the order. The functions share no
 * state and work on their arguments alone.
 */
#include "shell/plugins/update_manifest.hpp"

#include <charconv>
#include <vector>

namespace veldana::shell::plugins::update_manifest {

namespace {

// An empty `pre` marks a full release, which ranks above its pre-releases. Build metadata is
// dropped in parsing and has no field.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<std::uint64_t> number(std::string_view s) {
    // Leading zeros are not allowed in a version's numbers.
    if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 64 bits is refused, not wrapped: 18446744073709551615 is the last one
    // accepted.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and empty input gives one empty part;
// callers can then refuse them. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<Version> parse_version(std::string_view s) {
    if (s.starts_with('v')) s.remove_prefix(1);
    // Build metadata goes first because it may hold a hyphen: "1.0.0+a-b" would otherwise be read
    // as a pre-release.
    s = s.substr(0, s.find('+'));
    Version v;
    // The first hyphen starts the pre-release and later ones belong to it: "1.2.3-rc-1.4" gives
    // the identifiers "rc-1" and "4". A bare trailing hyphen leaves an empty identifier and is
    // refused.
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        for (auto id : split(s.substr(dash + 1), '.')) {
            if (id.empty() || id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                                  std::string_view::npos)
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        s = s.substr(0, dash);
    }
    auto parts = split(s, '.');
    if (parts.size() != 3) return std::nullopt;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
    const bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // The longer run of digits counts as larger, so "9" sorts before "10" without a conversion
        // that could overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (na != nb) return na ? -1 : 1; // numeric identifiers sort first
    return a == b ? 0 : (a < b ? -1 : 1);
}

// A missing member and one of another type both come back empty, so parse needs just one test for
// a required text.
std::string text_member(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    const std::pair<std::uint64_t, std::uint64_t> numbers[] = {
        {x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}};
    for (auto [p, q] : numbers)
        if (p != q) return p < q ? -1 : 1;
    // With equal numbers, "1.0.0" against "1.0.0-rc.1" gives 1, and two full releases give 0.
    if (x->pre.empty() || y->pre.empty()) {
        if (x->pre.empty() == y->pre.empty()) return 0;
        return x->pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i)
        if (int c = compare_identifiers(x->pre[i], y->pre[i]); c != 0) return c;
    // All shared identifiers were equal, so the longer list wins: "rc" comes before "rc.1".
    if (x->pre.size() == y->pre.size()) return 0;
    return x->pre.size() < y->pre.size() ? -1 : 1;
}

Result<Release> parse(const nlohmann::json& manifest, std::string_view platform) {
    if (!manifest.is_object()) return AppError::validation("the update manifest is not a JSON object");
    Release r;
    r.version = text_member(manifest, "version");
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    // Comparing the version with itself is the validity test: a well-formed one gives 0, a
    // malformed one gives no value. The order is not looked at.
    if (!compare_versions(r.version, r.version))
        return AppError::validation("the update manifest has no valid version");
    // Optional: a manifest without them still parses, leaving empty texts.
    r.notes = text_member(manifest, "notes");
    r.pub_date = text_member(manifest, "pub_date");
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return AppError::validation("the update manifest has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return AppError::validation("the update manifest has no release for " + std::string(platform));
    r.url = text_member(*entry, "url");
    r.signature = text_member(*entry, "signature");
    if (!r.url.starts_with("https://")) return AppError::validation("the update package address is not https");
    if (r.signature.empty())
        return AppError::validation("the update manifest has no signature for " + std::string(platform));
    r.raw = manifest;
    return r;
}

namespace {

// `version` as a whole in `name`: not inside a longer number or version.
bool holds_version(std::string_view name, std::string_view version) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
        const std::size_t end = at + version.size();
        const bool before_ok = at == 0 || (!digit(name[at - 1]) && name[at - 1] != '.');
        const bool after_ok =
            end == name.size() ||
            (!digit(name[end]) && !(name[end] == '.' && end + 1 < name.size() && digit(name[end + 1])) &&
             name[end] != '-' && name[end] != '+');
        if (before_ok && after_ok) return true;
    }
    return false;
}

} // namespace

Status signed_for_version(std::string_view trusted_comment, std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    // When a field is repeated, the last one counts.
    std::optional<std::string_view> signed_version, file;
    while (!trusted_comment.empty()) {
        const auto tab = trusted_comment.find('\t');
        const auto field = trusted_comment.substr(0, tab);
        trusted_comment = tab == std::string_view::npos ? std::string_view() : trusted_comment.substr(tab + 1);
        if (field.starts_with("version:")) signed_version = field.substr(8);
        if (field.starts_with("file:")) file = field.substr(5);
    }
    // A version field decides alone: on a mismatch the file name is not consulted. A malformed one
    // compares as no value, which is not 0, and is refused as well.
    if (signed_version) {
        if (compare_versions(*signed_version, version) == 0) return ok_status();
        return AppError::validation("the update package is signed as version " + std::string(*signed_version) +
                                    ", not " + std::string(version));
    }
    // An empty version would be found in any name, so it is ruled out first.
    if (file && !version.empty() && holds_version(*file, version)) return ok_status();
    return AppError::validation("the update package's signature does not name version " + std::string(version));
}

} // namespace veldana::shell::plugins::update_manifest
