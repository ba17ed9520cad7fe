/*
 * Turns a page's request path into an embedded front-end file with its content type and, for HTML,
 * its content security policy. The path is decoded to a key, a few candidate names are tried in
 * order, and the first one present is decompressed. Assets stay compressed in the store and are
 * unpacked anew on each request.
 */
#include "shell/assets.hpp"

#include "logging/log.hpp"
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::assets";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The -1 lets the path decoder keep a malformed escape as plain text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies well-formed UTF-8 and puts U+FFFD in place of each malformed sequence.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Stays 0 for a stray continuation byte or a lead byte from 0xF8 up, which marks the
        // sequence as malformed. min is the smallest code point that really needs the chosen
        // length.
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        bool ok = len != 0 && i + len <= in.size();
        // Keeps only the lead byte's payload bits: five, four or three for lengths 2, 3 and 4. For
        // E2 82 AC this gives 0x2, and the loop extends it to 0x82 and then 0x20AC.
        std::uint32_t cp = len ? (c & (0x7F >> len)) : 0;
        std::size_t good = 1;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
            good = k + 1;
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past the
        // Unicode range.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            // Skips the lead and the continuation bytes accepted so far, so scanning resumes at
            // the byte that broke the sequence: E2 82 41 becomes one U+FFFD followed by "A".
            i += std::max<std::size_t>(1, std::min(good, in.size() - i));
        }
    }
    return out;
}

} // namespace

AssetStore::AssetStore(std::vector<EmbeddedAsset> assets, std::vector<CspHash> global_hashes,
                       std::map<std::string, std::vector<CspHash>> page_hashes)
    : assets_(std::move(assets)), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {}

// Paths are compared exactly, leading slash included. The pointer leads into the store's own
// vector; a miss gives null.
const EmbeddedAsset* AssetStore::find(std::string_view path) const {
    for (const auto& a : assets_) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

bool AssetStore::contains(std::string_view path) const { return find(path) != nullptr; }

// Empty both for an unknown path and for data that does not decompress; only the second is logged.
std::optional<std::vector<std::uint8_t>> AssetStore::get(std::string_view path) const {
    const EmbeddedAsset* a = find(path);
    if (!a) return std::nullopt;
    auto bytes = brotli_decompress(a->bytes);
    if (!bytes) {
        log::error(kTarget, "embedded asset does not decompress",
                   {{"path", a->path}, {"error", bytes.error().display()}});
        return std::nullopt;
    }
    return std::move(bytes).value();
}

// A page without an entry of its own still gets the global hashes.
std::vector<CspHash> AssetStore::hashes_of(std::string_view page) const {
    std::vector<CspHash> out = global_hashes_;
    if (auto it = page_hashes_.find(std::string(page)); it != page_hashes_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

AssetStore embedded_asset_store() {
    std::vector<EmbeddedAsset> assets;
    std::map<std::string, std::vector<CspHash>> pages;
    for (const auto& raw : generated::embedded_assets()) {
        assets.push_back(EmbeddedAsset{raw.path, {raw.data, raw.size}});
    }
    if (std::any_of(assets.begin(), assets.end(), [](const auto& a) { return a.path == "/index.html"; })) {
        pages.emplace("/index.html", std::vector<CspHash>{});
    }
    std::vector<CspHash> hashes;
    for (const char* h : generated::embedded_script_hashes()) hashes.push_back({CspHash::Kind::Script, h});
    return AssetStore(std::move(assets), std::move(hashes), std::move(pages));
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return AppError::io(LowerError{"brotli: out of memory", "BrotliOutOfMemory"});
    std::vector<std::uint8_t> out;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    std::uint8_t buf[65536];
    BrotliDecoderResult r;
    // The whole input is offered at once and each round drains at most 64 KiB, so 150000 bytes of
    // output take at least three rounds. A decoder that still asks for input has met truncated
    // data: the loop ends and the result is reported as an error.
    do {
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), buf, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Released before the result is examined, so success and failure both free the decoder.
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) {
        return AppError::io(LowerError{"brotli: corrupt or truncated data", "BrotliDecode"});
    }
    return out;
}

// "/docs/a%20b/" becomes "docs/a b", and "/" becomes "index.html". Only one slash is dropped at
// each end.
std::string resolve_request_key(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie inside the path, so a trailing "%2" stays literal. Decoding happens
        // once: "%2541" yields "%41", not "A".
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        decoded += path[i];
    }
    // Repaired only after all escapes are decoded, because one character may span several of them,
    // as in "%C3%A9".
    std::string key = utf8_lossy(decoded);
    if (key.empty()) return "index.html";
    if (key.front() == '/') key.erase(0, 1);
    return key;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"},  {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},
        {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    // The comparison is case-sensitive; "A.PNG" matches no entry and is judged by its content
    // below.
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(path, ext)) return std::string(type);
    }
    std::string_view head(reinterpret_cast<const char*>(body.data()), std::min<std::size_t>(body.size(), 512));
    if (head.find("<!DOCTYPE html") != std::string_view::npos || head.find("<html") != std::string_view::npos) {
        return "text/html";
    }
    // The size test comes first so that the comparison does not read past a shorter body.
    if (body.size() >= 8 && std::memcmp(body.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
    return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetStore& store, std::string_view policy, std::string_view request_path) {
    const std::string key = resolve_request_key(request_path);
    // For "about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
    // last lets a path that names no file receive the start page, so a miss is reported only when
    // that page is absent too.
    const std::string candidates[] = {"/" + key, "/" + key + ".html", "/" + key + "/index.html", "/index.html"};
    const std::string* found = nullptr;
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        // Misses are not logged: anyone on the machine can ask for any path.
        if (store.contains(candidates[i])) {
            found = &candidates[i];
            break;
        }
    }
    // An asset that exists but fails to decompress ends in the same error as a missing one.
    auto bytes = found ? store.get(*found) : std::nullopt;
    if (!bytes) {
        // The answer quotes a request path only cut short.
        std::string quoted = key.substr(0, 160);
        if (key.size() > 160) quoted.append("...", 3);
        return AppError::shell(LowerError{"asset not found: " + quoted, "AssetNotFound(" + debug_quote(quoted) + ")"});
    }
    ServedAsset out;
    out.path = *found;
    out.content_type = content_type_for(*found, *bytes);
    out.body = std::move(*bytes);
    if (ends_with(*found, ".html")) {
        std::string page(out.body.begin(), out.body.end());
        auto hashes = store.hashes_of(*found);
        out.csp = page_policy(policy, hashes, page);
        // The text went to page_policy as a string, so it is written back for any change made
        // there to reach the served body.
        out.body.assign(page.begin(), page.end());
    }
    return out;
}

} // namespace veldana::shell
