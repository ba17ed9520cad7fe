/*
 * Converts between a map of window geometries and a JSON object keyed by window label. Loading
 * skips a window whose four numbers are not all usable, and gives an empty map when the file
 * cannot be opened or parsed. Saving reports its failures through the returned Status.
 */
#include "shell/plugins/window_state.hpp"

#include "platform/files.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace veldana::shell::plugins::window_state {

namespace {

std::optional<int> int_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<std::int64_t>();
    // The range is tested on the 64-bit value, so the cast below cannot change it. A width of
    // 100001 gives nullopt, and load_states then drops that whole window.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
}

} // namespace

WindowStates load_states(const std::filesystem::path& file) {
    WindowStates out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // tests for.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it->is_object()) continue;
        auto x = int_field(*it, "x"), y = int_field(*it, "y");
        auto w = int_field(*it, "width"), h = int_field(*it, "height");
        if (!x || !y || !w || !h || *w < 1 || *h < 1) continue;
        WindowGeometry g{*x, *y, *w, *h, it->value("maximized", false)};
        out.emplace(it.key(), g);
    }
    return out;
}

Status save_states(const std::filesystem::path& file, const WindowStates& states) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [label, g] : states) {
        doc[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return AppError::io_errno(ec.value(), "cannot create " + file.parent_path().string());
    return platform::files::replace_file(file, doc.dump(2));
}

} // namespace veldana::shell::plugins::window_state
