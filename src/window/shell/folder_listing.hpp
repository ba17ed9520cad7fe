#pragma once

#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the browser bridge's own file picker shows of one folder of this machine:
// its non-hidden subfolders with their counts and its image files with their
// sizes. Names, counts and sizes only: nothing here reads a file's contents, and
// no file but an image is named.
namespace veldana::shell::folder_listing {

// The image files a picker shows, lower case, without the dot.
inline const std::vector<std::string> kImageExtensions = {"jpg", "jpeg", "png",  "gif", "webp",
                                                          "bmp", "tiff", "heic", "heif"};
// A folder with more entries lists this many (`truncated` says so); a subfolder's
// counts stop there too.
inline constexpr std::size_t kMaxEntries = 5000;

struct Entry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0; // files
    // Folders: their image files and subfolders, one level down; none when unreadable.
    std::optional<std::size_t> images;
    std::optional<std::size_t> folders;
    bool counts_capped = false;
};

struct Listing {
    std::string path;                  // absolute, normalised
    std::optional<std::string> parent; // none at the root
    std::string home;
    std::vector<Entry> entries; // folders first, then files, each in natural name order
    bool truncated = false;
};

// The user's home folder: $HOME, else the password database's, else "/".
std::string home_dir();

// Lists `path` (absolute; "~" or "~/…" start at the home folder; empty is the home
// folder), showing the files whose extension is in `extensions` and in
// kImageExtensions (all of kImageExtensions when `extensions` is empty).
Result<Listing> list(std::string_view path, const std::vector<std::string>& extensions);

nlohmann::ordered_json to_json(const Listing& listing);

} // namespace veldana::shell::folder_listing
