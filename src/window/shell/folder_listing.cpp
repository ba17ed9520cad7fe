/*
 * Turns a requested folder into a listing for a picker: list resolves the path text, reads one
 * level, counts inside each subfolder and sorts, and to_json shapes the result. Failing to open
 * the requested folder is an error, while an entry whose status cannot be read is left out. The
 * extension list is lowered once in list, because shown_file compares against it as it stands.
 */
#include "shell/folder_listing.hpp"

#include "db/sort_key.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace veldana::shell::folder_listing {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters alone and ignores the locale, so the bytes of a UTF-8 name pass through
// untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool hidden(const std::string& name) { return name.empty() || name.front() == '.'; }

// `extensions` must already be lower case. "photo.JPG" has the extension ".JPG", which becomes
// "jpg" and is looked up; "photo." yields just "." and "photo" nothing, and both are turned down
// by the length test.
bool shown_file(const fs::path& name, const std::vector<std::string>& extensions) {
    std::string ext = name.extension().string();
    if (ext.size() < 2) return false;
    ext = lower_ascii(ext.substr(1));
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// One level of a subfolder; none when it cannot be read.
void count_inside(const fs::path& dir, const std::vector<std::string>& extensions, Entry& e) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // Leaves `images` and `folders` unset, which to_json writes as null, so an unreadable folder
    // differs from an empty one with 0 and 0.
    if (ec) return;
    std::size_t images = 0, folders = 0, seen = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        // Hidden and unrelated entries count towards the limit too, which bounds the work rather
        // than the result: the 5001st entry sets the flag and ends the count.
        if (++seen > kMaxEntries) {
            e.counts_capped = true;
            break;
        }
        const std::string name = it->path().filename().string();
        if (hidden(name)) continue;
        std::error_code sec;
        const auto st = fs::status(it->path(), sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            ++folders;
        } else if (fs::is_regular_file(st) && shown_file(it->path().filename(), extensions)) {
            ++images;
        }
    }
    e.images = images;
    e.folders = folders;
}

// The two causes a user can act on get their own error kinds; anything else keeps its errno.
AppError listing_error(const std::error_code& ec, const std::string& path) {
    if (ec == std::errc::no_such_file_or_directory) return AppError::not_found("No such folder: " + path);
    if (ec == std::errc::not_a_directory) return AppError::validation("Not a folder: " + path);
    return AppError::io_errno(ec.value(), "cannot list " + path);
}

} // namespace

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h).lexically_normal().string();
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return "/";
}

Result<Listing> list(std::string_view requested, const std::vector<std::string>& extensions) {
    std::vector<std::string> shown;
    // Keeps what is in both lists: {"PNG", "txt"} leaves {"png"}. If nothing is left, the listing
    // shows folders alone.
    for (const auto& e : extensions.empty() ? kImageExtensions : extensions) {
        const std::string l = lower_ascii(e);
        if (std::find(kImageExtensions.begin(), kImageExtensions.end(), l) != kImageExtensions.end())
            shown.push_back(l);
    }
    Listing out;
    out.home = home_dir();
    std::string text(requested);
    if (text.empty() || text == "~") {
        text = out.home;
    } else if (text.starts_with("~/")) {
        // With the home "/home/u", "~/Pics" drops the tilde and becomes "/home/u/Pics". A form
        // such as "~bob" is not expanded and fails the absolute path test below.
        text = out.home + text.substr(1);
    }
    fs::path path(text);
    if (!path.is_absolute()) return AppError::validation("Not an absolute path: " + std::string(requested));
    // Works on the text without asking the disk: "/a/../b" becomes "/b" even where "/a" is a link.
    path = path.lexically_normal();
    // "/a/b/" normalises to "/a/b/"; the picker answers without the trailing slash.
    if (path.has_parent_path() && !path.has_filename()) path = path.parent_path();
    out.path = path.string();
    if (path != path.root_path()) out.parent = path.parent_path().string();

    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        // is_directory can answer false without an error, so the cause is settled here: something
        // else at that path, or nothing at all.
        if (!ec && fs::exists(path, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return listing_error(ec, out.path);
    }
    fs::directory_iterator it(path, ec), end;
    if (ec) return listing_error(ec, out.path);
    for (; it != end; it.increment(ec)) {
        if (ec) return listing_error(ec, out.path);
        const std::string name = it->path().filename().string();
        if (hidden(name)) continue;
        std::error_code sec;
        const auto st = fs::status(it->path(), sec); // a link counts as what it points at
        if (sec) continue;
        Entry e;
        e.name = name;
        if (fs::is_directory(st)) {
            e.folder = true;
        } else if (fs::is_regular_file(st) && shown_file(it->path().filename(), shown)) {
            e.size = fs::file_size(it->path(), sec);
            if (sec) continue;
        } else {
            continue;
        }
        // Tested once a further showable entry has turned up, so a folder with exactly 5000 of
        // them is not marked truncated. Which ones are kept follows the directory's own order,
        // since sorting comes later.
        if (out.entries.size() == kMaxEntries) {
            out.truncated = true;
            break;
        }
        out.entries.push_back(std::move(e));
    }
    for (auto& e : out.entries)
        if (e.folder) count_inside(path / e.name, shown, e);
    // Each sort key is computed once and paired with its entry's index. Names with equal keys are
    // ordered by their raw text, so the result does not depend on directory order.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.entries.size());
    for (std::size_t i = 0; i < out.entries.size(); ++i)
        keys.emplace_back(db::natural_sort_key(out.entries[i].name), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool fa = out.entries[a.second].folder, fb = out.entries[b.second].folder;
        if (fa != fb) return fa;
        return a.first != b.first ? a.first < b.first : out.entries[a.second].name < out.entries[b.second].name;
    });
    std::vector<Entry> sorted;
    sorted.reserve(keys.size());
    for (const auto& k : keys) sorted.push_back(std::move(out.entries[k.second]));
    out.entries = std::move(sorted);
    return out;
}

// Folders carry counts and files a size. "countsCapped" appears only when true.
nlohmann::ordered_json to_json(const Listing& l) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : l.entries) {
        nlohmann::ordered_json j = {{"name", e.name}, {"kind", e.folder ? "folder" : "file"}};
        if (e.folder) {
            j["images"] = e.images ? nlohmann::ordered_json(*e.images) : nullptr;
            j["folders"] = e.folders ? nlohmann::ordered_json(*e.folders) : nullptr;
            if (e.counts_capped) j["countsCapped"] = true;
        } else {
            j["size"] = e.size;
        }
        entries.push_back(std::move(j));
    }
    return {{"path", l.path},
            {"parent", l.parent ? nlohmann::ordered_json(*l.parent) : nullptr},
            {"home", l.home},
            {"entries", std::move(entries)},
            {"truncated", l.truncated}};
}

} // namespace veldana::shell::folder_listing
