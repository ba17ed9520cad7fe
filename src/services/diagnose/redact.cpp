#include "diagnose/redact.hpp"

#include "text/lower_case.hpp"

#include <algorithm>

extern char** environ;

namespace veldana::diagnose {

namespace {

constexpr std::string_view kMask = "***";

void collect_strings(const nlohmann::ordered_json& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_structured()) {
        for (const auto& item : v) collect_strings(item, out);
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
           c == '-';
}

bool ends_authority(char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"'; }

// scheme://user:password@host → scheme://user:***@host
std::string mask_url_credentials(const std::string& text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        std::size_t start = pos + 3;
        bool has_scheme = pos > 0 && is_scheme_char(text[pos - 1]);
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        std::size_t at = text.rfind('@', end == start ? start : end - 1);
        if (has_scheme && at != std::string::npos && at >= start && at < end) {
            std::size_t colon = text.find(':', start);
            if (colon < at) {
                out.append(text, copied, colon + 1 - copied);
                out += kMask;
                copied = at;
            }
        }
        pos = end > start ? end : start;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

bool is_secret_name(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    for (std::string_view word : {"key", "secret", "password", "token", "uri"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

void redact_secrets(nlohmann::ordered_json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_name(it.key()))
                it.value() = std::string(kMask);
            else
                redact_secrets(it.value());
        }
    } else if (value.is_array()) {
        for (auto& item : value) redact_secrets(item);
    }
}

void Redactor::add_secret(std::string_view value) {
    if (value.size() < kMinSecretLength) return;
    if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) return;
    secrets_.emplace_back(value);
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Redactor::collect_from(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_name(it.key())) {
                std::vector<std::string> found;
                collect_strings(it.value(), found);
                for (const auto& s : found) add_secret(s);
            } else {
                collect_from(it.value());
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_from(item);
    }
}

void Redactor::collect_from_environment() {
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (is_secret_name(entry.substr(0, eq))) add_secret(entry.substr(eq + 1));
    }
}

std::string Redactor::scrub(std::string_view text) const {
    std::string out(text);
    for (const auto& secret : secrets_) {
        std::size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), kMask);
            pos += kMask.size();
        }
    }
    if (out.find("://") != std::string::npos) out = mask_url_credentials(out);
    return out;
}

void Redactor::scrub(nlohmann::ordered_json& value) const {
    if (value.is_string()) {
        value = scrub(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto item = it.value();
            scrub(item);
            out[scrub(it.key())] = std::move(item);
        }
        value = std::move(out);
    } else if (value.is_array()) {
        for (auto& item : value) scrub(item);
    }
}

} // namespace veldana::diagnose
