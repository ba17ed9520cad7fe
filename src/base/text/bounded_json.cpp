/*
 * Parses JSON into an ordered DOM while limiting how deep it nests. The parser sends its events to
 * BoundedDom, which counts open arrays and objects and passes the events on to nlohmann's own
 * builder, which fills `root`. An event answered with false ends the parse, and the handler then
 * holds the cause for the error text.
 */
#include "text/bounded_json.hpp"

namespace veldana::text {

namespace {

using JsonT = nlohmann::ordered_json;

// nlohmann's DOM builder with a depth count in front of it.
class BoundedDom final : public nlohmann::json_sax<JsonT> {
public:
    explicit BoundedDom(JsonT& root) : dom_(root, /*allow_exceptions=*/false) {}

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool key(string_t& k) override { return dom_.key(k); }
    // The depth is tested first, so the builder never creates the container that goes too deep.
    bool start_object(std::size_t n) override { return deeper() && dom_.start_object(n); }
    bool end_object() override {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return deeper() && dom_.start_array(n); }
    bool end_array() override {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
        reason_ = e.what();
        return dom_.parse_error(position, token, e);
    }

    bool too_deep() const { return too_deep_; }
    const std::string& reason() const { return reason_; }

private:
    bool deeper() {
        // Depth 64 still passes and the 65th open container is refused. Siblings do not add up,
        // since each end event takes its level off again.
        if (++depth_ <= kMaxJsonDepth) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<JsonT> dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::string reason_;
};

} // namespace

std::string json_too_deep_text() { return "the JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

Expected<JsonT, std::string> parse_json_bounded(std::string_view text) {
    JsonT root;
    BoundedDom handler(root);
    // The last argument makes the parse strict: anything but white space after the value is an
    // error.
    if (JsonT::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json, true)) {
        return root;
    }
    // Stopping for depth raises no parse_error, so `reason_` is empty then and this flag is the
    // only trace of the cause.
    if (handler.too_deep()) return unexpected(json_too_deep_text());
    return unexpected(handler.reason().empty() ? std::string("the text is not JSON") : handler.reason());
}

} // namespace veldana::text
