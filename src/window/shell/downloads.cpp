/*
 * Decides by text alone whether a window may load an address, and turns a suggested download name
 * into an unused path. A suggestion should pass through file_name before free_path, which joins
 * the name to the folder as given.
 */
#include "shell/downloads.hpp"

#include <system_error>

namespace veldana::shell::downloads {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

Navigation classify(std::string_view uri, std::string_view origin) {
    if (uri == origin || uri == "about:blank") return Navigation::Load;
    if (starts_with(uri, origin) && uri.size() > origin.size() && uri[origin.size()] == '/') return Navigation::Load;
    if (starts_with(uri, "data:") || starts_with(uri, "blob:")) return Navigation::DownloadOnly;
    return Navigation::Refuse;
}

std::string file_name(std::string_view suggested) {
    if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    while (!suggested.empty() && (suggested.front() == '.' || suggested.front() == ' ')) suggested.remove_prefix(1);
    std::string out;
    // The cast keeps UTF-8 bytes above 0x7F from counting as negative, and so as control
    // characters, where char is signed.
    for (const char c : suggested) out += static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    return out.empty() ? "download" : out;
}

std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name) {
    // A name that cannot be looked up is taken as free: saving there then fails and says why.
    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as taken.
        const auto type = std::filesystem::symlink_status(p, ec).type();
        return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
    };
    const std::filesystem::path plain(name);
    // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz".
    const std::string stem = plain.stem().string();
    const std::string ext = plain.extension().string();
    std::filesystem::path candidate = folder / name;
    for (int n = 1; taken(candidate); ++n) candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    return candidate;
}

} // namespace veldana::shell::downloads
