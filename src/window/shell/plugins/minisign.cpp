/*
 * Turns the text of a minisign key or signature into fixed-size records and checks a file against
 * them. Both parsers unwrap the outer base64, split the text into lines and decode the inner
 * base64, testing only lengths, labels and algorithm letters; no cryptography happens there.
 * verify_file then compares the key ids, checks the signature over the file or its hash, and last
 * checks the second signature, which covers the first one and the trusted comment.
 */
#include "shell/plugins/minisign.hpp"

#include <sodium.h>

#include <fstream>
#include <optional>
#include <vector>

namespace veldana::shell::plugins::minisign {

namespace {

AppError invalid(std::string message) { return AppError::validation(std::move(message)); }

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    // Four characters carry three bytes, and the extra three leave room for a remainder: a
    // 56-character key line gets 45 bytes for its 42. The real length is set after decoding.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // The characters listed are skipped, so wrapped text decodes too. With no end pointer given,
    // any other stray character makes the call fail.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The results are views into `text`, which must outlive them. Blank lines are dropped, so an index
// counts filled lines only: "a\r\n\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = trim(text.substr(0, nl));
        if (!line.empty()) out.push_back(line);
        // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file text itself when it starts with a comment line, else the decoded
// base64 of it.
std::optional<std::string> file_text(std::string_view text) {
    text = trim(text);
    if (text.starts_with("untrusted comment:")) return std::string(text);
    auto decoded = base64(text);
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    std::string key_line(trim(text));
    // A bare key line is itself base64 and decodes to binary that lacks the comment label, so
    // `key_line` then stays the given text. The copy below is needed because the lines point into
    // `whole`, which ends with this block.
    if (auto whole = file_text(text); whole && whole->starts_with("untrusted comment:")) {
        auto lines = lines_of(*whole);
        if (lines.size() < 2) return invalid("the update public key has no key line");
        key_line = std::string(lines[1]);
    }
    // The layout is 2 algorithm letters, 8 bytes of key id and 32 bytes of key, 42 in all.
    auto raw = base64(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return invalid("the update public key is not a minisign Ed25519 key");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

Result<Signature> parse_signature(std::string_view text) {
    auto whole = file_text(text);
    if (!whole) return invalid("the update signature is not base64");
    auto lines = lines_of(*whole);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment:"))
        return invalid("the update signature is not a minisign signature file");
    // Here it is 2 letters, 8 bytes of key id and 64 bytes of signature, 74 in all. "Ed" marks a
    // signature over the file itself, "ED" one over its hash.
    auto raw = base64(lines[1]);
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return invalid("the update signature is not a minisign Ed25519 signature");
    auto global = base64(lines[3]);
    if (!global || global->size() != 64) return invalid("the update signature's trusted comment is not signed");
    Signature s;
    s.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.signature.begin());
    // Only the label and one space are cut, so "trusted comment: v1" leaves "v1". verify_file
    // feeds these exact bytes to the second check, which fails if more is removed.
    s.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment:").size()));
    if (s.trusted_comment.starts_with(' ')) s.trusted_comment.erase(0, 1);
    std::copy(global->begin(), global->end(), s.global_signature.begin());
    return s;
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
    if (sodium_init() < 0) return AppError::unknown("libsodium could not be initialised");
    // Gives a different key its own message. Equal ids prove nothing; the signature check below
    // decides.
    if (sig.key_id != key.key_id) return invalid("the update is signed with another key");

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return AppError::io(
            LowerError{"could not read the update package " + file.string(), "UpdatePackageUnreadable"});
    std::vector<std::uint8_t> message;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    // The digest length is part of the BLAKE2b parameters, so this call and the final one must use
    // the same 64 bytes.
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    std::vector<char> buf(1 << 16);
    // The last short read sets the fail state but still reports its bytes, so the count is used
    // before the stream is tested again. A file of 70000 bytes comes as 65536 and then 4464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
        if (sig.prehashed) {
            crypto_generichash_update(&state, bytes, n);
        } else {
            // The legacy form signs the file itself, so it is held whole.
            message.insert(message.end(), bytes, bytes + n);
        }
    }
    // The loop also ends on a read error; without this test a partly read file would be reported
    // as a wrong signature.
    if (in.bad())
        return AppError::io(
            LowerError{"could not read the update package " + file.string(), "UpdatePackageUnreadable"});
    if (sig.prehashed) {
        crypto_generichash_final(&state, digest.data(), digest.size());
        message.assign(digest.begin(), digest.end());
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return invalid("the update package's signature does not match");

    // The trusted comment is signed together with the signature.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    // The order is fixed: 64 signature bytes, then the comment without its label, so "v1" makes a
    // message of 66 bytes.
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return invalid("the update signature's trusted comment does not match");
    return ok_status();
}

} // namespace veldana::shell::plugins::minisign
