#pragma once

#include <cstddef>
#include <span>

// The front end's build output, brotli-compressed, as the build step writes it
// (tools/embed_assets). Defined in the generated source linked into the core.
namespace veldana::shell::generated {

struct RawAsset {
    const char* path; // absolute, "/index.html"
    const unsigned char* data;
    std::size_t size;
};

std::span<const RawAsset> embedded_assets();
// "'sha256-…'" of each decompressed script asset.
std::span<const char* const> embedded_script_hashes();

} // namespace veldana::shell::generated
