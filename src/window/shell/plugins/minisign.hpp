#pragma once

#include "error/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Checking minisign signatures (Ed25519 through libsodium), as the updater
// receives them: the public key and each signature as the base64 text of the
// whole minisign file (comment line, then the key or signature lines).
namespace veldana::shell::plugins::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the signature covers the BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the base64 of the key file, the key file's text itself, or its key line.
Result<PublicKey> parse_public_key(std::string_view text);
// From the base64 of the signature file, or the signature file's text itself.
Result<Signature> parse_signature(std::string_view text);

// Ok when `file` is signed by `key` and the trusted comment is the signer's;
// else a validation error that says why.
Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

} // namespace veldana::shell::plugins::minisign
