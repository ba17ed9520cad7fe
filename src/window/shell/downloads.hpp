#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// What a window does with an address the page asks it to load, and where a
// file the page hands out (an anchor with a download name over data the page
// made, such as the QR code's PNG) is saved.
namespace veldana::shell::downloads {

enum class Navigation {
    Load,         // the application's own pages
    DownloadOnly, // data the page made: saved when it is a download, never shown in the window
    Refuse,       // anything else; the page opens outside links through the opener
};

// `origin` is the application's own, such as "veldana://localhost".
Navigation classify(std::string_view uri, std::string_view origin);

// A file name of one segment from the page's suggestion: no folder part, no
// leading dots, "download" when nothing is left.
std::string file_name(std::string_view suggested);

// `folder / name`, or the first of "stem (1).ext", "stem (2).ext", … that does
// not exist yet: a download never replaces a file.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);

} // namespace veldana::shell::downloads
