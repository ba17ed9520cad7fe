/*
 * Composes the content security policy as plain text in stages. The base text is fixed at build
 * time; an image origin can then be spliced into it, and for a given page the policy is split into
 * directives, extended with hashes and nonces, and joined again. That last stage also edits the
 * page, so the returned policy and the edited page must be served together. The stages share no
 * state and pass their results on as new strings.
 */
#include "shell/csp.hpp"

#if __has_include("shell/build_settings.hpp")
#include "shell/build_settings.hpp"
#endif

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <utility>
#include <vector>

#ifndef VELDANA_CSP_STORAGE_SOURCES
// These defaults apply only where neither the build settings header nor the compiler's command
// line has defined the macro. Several sources go in one string, separated by blanks.
#define VELDANA_CSP_STORAGE_SOURCES "https://*.r2.dev https://*.r2.cloudflarestorage.com"
#endif
#ifndef VELDANA_CSP_MAKER_WILDCARDS
#define VELDANA_CSP_MAKER_WILDCARDS "https://*.quillmar.com https://*.veldana.app"
#endif
#ifndef VELDANA_CSP_MAKER_WEB_HOST
#define VELDANA_CSP_MAKER_WEB_HOST "https://quillmar.com"
#endif
#ifndef VELDANA_CSP_MAKER_API_HOST
#define VELDANA_CSP_MAKER_API_HOST "https://api.quillmar.com"
#endif

namespace veldana::shell {

// Each piece but the last ends in "; " so that the next can follow directly. with_image_origin
// looks for "img-src " with its blank, so that spelling must stay.
std::string policy_text() {
    const std::string storage = VELDANA_CSP_STORAGE_SOURCES;
    const std::string wild = VELDANA_CSP_MAKER_WILDCARDS;
    const std::string web = VELDANA_CSP_MAKER_WEB_HOST;
    const std::string api = VELDANA_CSP_MAKER_API_HOST;
    std::string p;
    p += "default-src 'self' http://localhost:* ws://localhost:*; ";
    p += "script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:*; ";
    p += "style-src 'self' 'unsafe-inline'; ";
    p += "img-src 'self' http://localhost:* " + storage + " " + wild + " " + web + " data: blob:; ";
    p += "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* ipc: " + api +
         " " + web + " " + wild + "; ";
    p += "font-src 'self' data:; ";
    p += "frame-src 'none'; ";
    p += "object-src 'none';";
    return p;
}

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::string random_nonce() {
    std::uint64_t n = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
    return std::to_string(n);
}

// Replaces each placeholder; true when there was one.
bool replace_all(std::string& text, std::string_view from, const std::string& to) {
    bool any = false;
    // The search resumes behind the inserted text, so a replacement is never scanned again and the
    // loop ends even if it contained the placeholder.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
        any = true;
    }
    return any;
}

} // namespace

std::string with_image_origin(std::string_view policy, std::string_view url) {
    std::string_view rest = url;
    std::string_view scheme;
    for (std::string_view s : {std::string_view("http://"), std::string_view("https://")})
        if (rest.substr(0, s.size()) == s) scheme = s;
    // The scheme is matched in lower case only; any other spelling leaves the policy unchanged.
    if (scheme.empty()) return std::string(policy);
    rest.remove_prefix(scheme.size());
    // The authority ends at the first slash, question mark or hash: "host:9000/a.png" leaves
    // "host:9000". Without any of them the whole rest is taken.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A source list is split on blanks and ends at ';': a host holding either, a
    // user part or quotes would change the policy instead of adding one origin.
    if (authority.empty() || authority.find_first_of(" \t;,'\"@") != std::string_view::npos) return std::string(policy);
    const std::string origin = std::string(scheme) + std::string(authority);
    std::string out(policy);
    const std::string directive = "img-src ";
    const std::size_t at = out.find(directive);
    // A policy without the directive is not given one.
    if (at == std::string::npos) return out;
    out.insert(at + directive.size(), origin + " ");
    return out;
}

std::string page_policy(std::string_view policy, std::span<const CspHash> hashes, std::string& page) {
    std::vector<std::pair<std::string, std::string>> directives; // name, sources
    std::size_t start = 0;
    // The bound includes the end of the text: after a final ';' start equals the size, the part is
    // empty, and the loop breaks on the missing separator.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        std::string part =
            trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!part.empty()) {
            auto sp = part.find(' ');
            directives.emplace_back(part.substr(0, sp), sp == std::string::npos ? "" : trim(part.substr(sp + 1)));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Extends the first directive of that name. If there is none it adds one holding just this
    // source, and that new directive then no longer falls back to default-src.
    auto append = [&](std::string_view directive, const std::string& source) {
        for (auto& [name, sources] : directives) {
            if (name == directive) {
                sources += sources.empty() ? source : " " + source;
                return;
            }
        }
        directives.emplace_back(std::string(directive), source);
    };
    for (const auto& h : hashes) append(h.kind == CspHash::Kind::Script ? "script-src" : "style-src", h.value);
    // One nonce serves all script placeholders of the page, and the source is added only if one
    // was replaced. Browsers that support nonces and hashes ignore 'unsafe-inline' in a list that
    // has either, so adding one also stops unmarked inline code.
    if (std::string n = random_nonce(); replace_all(page, kScriptNoncePlaceholder, n)) {
        append("script-src", "'nonce-" + n + "'");
    }
    if (std::string n = random_nonce(); replace_all(page, kStyleNoncePlaceholder, n)) {
        append("style-src", "'nonce-" + n + "'");
    }
    std::string out;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        if (i) out += "; ";
        out += directives[i].first;
        if (!directives[i].second.empty()) out += " " + directives[i].second;
    }
    out += ";";
    return out;
}

std::string sha256_source(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The 32 digest bytes encode to 44 characters plus the terminating zero that EVP_EncodeBlock
    // writes; its return value leaves that zero out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

} // namespace veldana::shell
