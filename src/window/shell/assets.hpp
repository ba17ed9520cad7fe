#pragma once

#include "error/result.hpp"
#include "shell/csp.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldana::shell {

// One file of the built front end: its absolute path and brotli-compressed bytes.
struct EmbeddedAsset {
    std::string path;
    std::span<const std::uint8_t> bytes;
};

// The embedded front end: assets by exact path, hashes for every HTML page, and
// each page's own hashes.
class AssetStore {
public:
    AssetStore() = default;
    AssetStore(std::vector<EmbeddedAsset> assets, std::vector<CspHash> global_hashes,
               std::map<std::string, std::vector<CspHash>> page_hashes);

    // The decompressed bytes of the asset with exactly this path, or none.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    // The global hash list followed by the page's own.
    std::vector<CspHash> hashes_of(std::string_view page) const;
    const std::vector<EmbeddedAsset>& assets() const { return assets_; }

private:
    const EmbeddedAsset* find(std::string_view path) const;

    std::vector<EmbeddedAsset> assets_;
    std::vector<CspHash> global_hashes_;
    std::map<std::string, std::vector<CspHash>> page_hashes_;
};

// The store over the assets compiled into this executable.
AssetStore embedded_asset_store();

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// What the asset server answers for one request path.
struct ServedAsset {
    std::string path; // the asset that answered, "/index.html"
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> csp; // HTML pages only
};

// One trailing "/" removed, percent-escapes decoded (invalid UTF-8 becomes
// U+FFFD), leading "/" dropped; empty means "index.html".
std::string resolve_request_key(std::string_view request_path);

// Looks the path up, then with ".html", then with "/index.html", then falls
// back to "index.html"; HTML answers carry the page's policy.
Result<ServedAsset> serve_asset(const AssetStore& store, std::string_view policy, std::string_view request_path);

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

} // namespace veldana::shell
