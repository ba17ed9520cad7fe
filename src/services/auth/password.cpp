/*
 * Makes and checks bcrypt hashes and judges passwords before they get that far. hash() draws a
 * salt and builds a setting string from it; verify() runs the same function with the stored hash
 * as the setting and compares the results. Both wipe their copy of the password after use. The two
 * problem functions return a text for the user, or none when the password may go on.
 */
#include "auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace veldana::auth::password {

namespace {

bool is_bcrypt(std::string_view s) {
    // The fixed layout is 4 characters of version, 2 of cost, a dollar sign at index 6 and 53 of
    // salt and hash, 60 in all. The rest is left for crypt_r to judge.
    return s.size() == 60 && (s.starts_with("$2b$") || s.starts_with("$2a$") || s.starts_with("$2y$")) && s[6] == '$';
}

} // namespace

Expected<std::string, Failure> hash(std::string_view password, unsigned long cost) {
    // crypt_r reads a C string, so everything after a NUL would be silently left out of the hash.
    if (password.find('\0') != std::string_view::npos) return Failure{"password contains a NUL byte"};
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return Failure{"random source failed"};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The method is named explicitly: libxcrypt's default is not bcrypt.
    if (!crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt), sizeof salt, setting, sizeof setting))
        return Failure{std::string("crypt_gensalt_rn: ") + std::strerror(errno)};
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // A string_view need not end in a NUL, which crypt_r requires, hence the copy.
    std::string phrase(password);
    const char* out = crypt_r(phrase.c_str(), setting, data.get());
    OPENSSL_cleanse(phrase.data(), phrase.size());
    // libxcrypt can report failure by a string beginning with an asterisk instead of a null
    // pointer, so both are checked.
    if (!out || out[0] == '*') return Failure{std::string("crypt_r: ") + std::strerror(errno ? errno : EINVAL)};
    // out points into data, so it is copied before data is wiped.
    std::string result(out);
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

Expected<bool, Failure> verify(std::string_view password, std::string_view stored) {
    if (!is_bcrypt(stored)) return Failure{"invalid bcrypt hash"};
    // A plain mismatch, not a Failure: hash() refuses such passwords.
    if (password.find('\0') != std::string_view::npos) return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    std::string phrase(password);
    std::string setting(stored);
    // The salt and cost at the head of the stored hash steer the computation, so the right
    // password gives the whole stored text again.
    const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!out || out[0] == '*') return Failure{"invalid bcrypt hash"};
    std::string_view got(out);
    // The sizes must agree first, because CRYPTO_memcmp reads that many bytes from both sides; its
    // running time does not depend on where they differ.
    bool match = got.size() == stored.size() && CRYPTO_memcmp(got.data(), stored.data(), stored.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return match;
}

std::optional<std::string> presented_password_problem(std::string_view argument, std::string_view password) {
    // Ties the constant to the library's buffer size, so a different libxcrypt limit stops the
    // build.
    static_assert(max_presented_password_bytes + 1 == CRYPT_MAX_PASSPHRASE_SIZE);
    if (password.size() <= max_presented_password_bytes) return std::nullopt;
    return std::string(argument) + " is longer than " + std::to_string(max_presented_password_bytes) + " bytes";
}

std::optional<std::string> new_password_problem(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return "password must not contain a NUL character";
    if (password.size() > max_password_bytes) {
        return "password is longer than 72 bytes; bcrypt would ignore the rest";
    }
    std::size_t characters = 0;
    // A two-byte letter such as é (C3 A9) counts once, so eight of them are 8 characters but 16
    // bytes.
    for (unsigned char c : password) characters += (c & 0xC0) != 0x80; // UTF-8 lead bytes
    if (characters < min_password_characters) return "password must have at least 8 characters";
    return std::nullopt;
}

} // namespace veldana::auth::password
