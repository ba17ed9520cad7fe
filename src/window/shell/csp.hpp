#pragma once

#include <span>
#include <string>
#include <string_view>

// The content security policy of the page and the sources added to it per page.
namespace veldana::shell {

// One source added to the policy of HTML pages: "'sha256-{base64}'".
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string value;
};

// Placeholders a page may carry where a fresh nonce goes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELDANA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELDANA_STYLE_NONCE__";

// The policy text: eight directives, with the deployment's hosts filled in from
// the build settings.
std::string policy_text();

// The policy of one HTML page: the page's hashes appended to script-src and
// style-src, and a nonce source for each placeholder the page text holds (the
// placeholders in `page` are replaced by the nonce as well).
std::string page_policy(std::string_view policy, std::span<const CspHash> hashes, std::string& page);

// The policy with the origin of `url` (scheme, host and port of an http or https
// address) added to img-src, so that the page can show pictures from the object
// store's public address wherever the deployment puts it. Any other address
// leaves the policy as it is.
std::string with_image_origin(std::string_view policy, std::string_view url);

// "'sha256-" + base64(SHA-256(data)) + "'".
std::string sha256_source(std::string_view data);

} // namespace veldana::shell
