/*
 * Finds repeated keys by running nlohmann's event parser without building a value.
 * DuplicateKeyCheck keeps a stack of key sets, one for each object still open, and stops the parse
 * at the first repeat. The strict parser makes this pass first and builds the DOM in a second one,
 * as the DOM no longer shows a repeat.
 */
#include "text/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace veldana::text {

namespace {

// Stops at the first repeated key at any depth, and says whether that was the reason.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // A fresh set for each object lets a nested one reuse an outer key: {"a":{"a":1}} passes,
        // {"a":1,"a":2} does not.
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) repeated = true;
        return !repeated;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool repeated = false;

private:
    std::vector<std::set<std::string>> keys_;
};

} // namespace

bool json_without_repeated_keys(std::string_view text) {
    DuplicateKeyCheck check;
    return nlohmann::json::sax_parse(text.begin(), text.end(), &check);
}

bool has_repeated_key(std::string_view text) {
    DuplicateKeyCheck check;
    // The result is ignored because it is false for bad syntax as well; only the flag tells a
    // repeat apart. Text after the first repeat is not read.
    nlohmann::json::sax_parse(text.begin(), text.end(), &check);
    return check.repeated;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
    if (!json_without_repeated_keys(text)) return std::nullopt;
    // No callback and no exceptions: a failure comes back as a discarded value.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

} // namespace veldana::text
