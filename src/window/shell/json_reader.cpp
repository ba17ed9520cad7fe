/*
 * Builds a JSON tree from parser events so that repeated keys survive. The parser calls
 * KeepRepeats for each token; add places a value in the innermost open container, and open and
 * close keep the stack of those containers. A handler that returns false stops the parse, and
 * too_deep tells a depth refusal from a syntax error.
 */
#include "shell/json_reader.hpp"

#include "text/bounded_json.hpp"

#include <vector>

namespace veldana::shell {

namespace {

// nlohmann's DOM builder, except that a member whose key is already present is
// appended instead of replacing the first.
class KeepRepeats {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit KeepRepeats(Json& root) : root_(root) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
    bool string(string_t& v) { return value(Json(std::move(v))); }
    bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    // Held until the member's value arrives; add then moves it into the object.
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep() const { return too_deep_; }

private:
    bool value(Json v) {
        add(std::move(v));
        return true;
    }
    // Places a value; its address, for open().
    Json* add(Json value) {
        // No container is open, so this is the outermost value of the text.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<Json::array_t&>().back();
        }
        // ordered_map is a vector of members: appending keeps a repeat visible.
        auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool open(Json value) {
        // Deeper values would be copied recursively when their parent grows.
        if (stack_.size() >= text::kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        // The stored address stays valid because only the innermost container grows: its ancestors
        // get no new members until it has been closed and popped, so their storage does not move.
        stack_.push_back(add(std::move(value)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
    bool too_deep_ = false;
};

} // namespace

Expected<Json, std::string> parse_keeping_repeats(std::string_view text) {
    Json root;
    KeepRepeats handler(root);
    // The final `true` asks for the whole text to be consumed: "{} x" is refused instead of being
    // read as an empty object.
    if (!Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json, true)) {
        return unexpected(handler.too_deep() ? text::json_too_deep_text() : std::string("the text is not JSON"));
    }
    return root;
}

} // namespace veldana::shell
