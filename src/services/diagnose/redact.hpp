#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

// Keeps secrets out of the diagnostic report.
namespace veldana::diagnose {

// Whether a member or variable name marks its value as secret: its ASCII
// lower-case form contains "key", "secret", "password", "token" or "uri".
bool is_secret_name(std::string_view name);

// Replaces, depth first, the value of every member with a secret name by
// "***", whatever its type; arrays are walked, other values stay.
void redact_secrets(nlohmann::ordered_json& value);

// Masks secrets by value wherever they would otherwise show: known secret
// texts (from masked members and from secret-named environment variables) and
// the password part of any "scheme://user:password@" credentials.
class Redactor {
public:
    static constexpr std::size_t kMinSecretLength = 4;

    // Texts shorter than kMinSecretLength are ignored: they would mask ordinary words.
    void add_secret(std::string_view value);
    // Every string nested under a member that redact_secrets would mask.
    void collect_from(const nlohmann::ordered_json& value);
    // Every variable of the process environment whose name is a secret name.
    void collect_from_environment();

    std::string scrub(std::string_view text) const;
    // Scrubs every string (and member name) of a JSON value in place.
    void scrub(nlohmann::ordered_json& value) const;

private:
    std::vector<std::string> secrets_; // longest first, so overlapping secrets mask whole
};

} // namespace veldana::diagnose
