#pragma once

#include "error/expected.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// bcrypt in its version 2b modular crypt form ("$2b$10$" + 22 salt + 31 hash
// characters), through libxcrypt. Failures come back as the library's text so
// each caller can word its own error.
namespace veldana::auth::password {

inline constexpr unsigned long bcrypt_cost = 10;
// bcrypt reads no further than this many bytes of a password.
inline constexpr std::size_t max_password_bytes = 72;
inline constexpr std::size_t min_password_characters = 8;
// The longest password libxcrypt hashes at all (its passphrase buffer less the
// NUL); no stored hash can match a longer one.
inline constexpr std::size_t max_presented_password_bytes = 511;

struct Failure {
    std::string text;
};

// Hashes with a fresh 16-byte salt from the operating system's random source.
Expected<std::string, Failure> hash(std::string_view password, unsigned long cost = bcrypt_cost);

// Whether `password` matches `stored`; a stored text that is no bcrypt hash is a Failure.
Expected<bool, Failure> verify(std::string_view password, std::string_view stored);

// Checks a password presented to sign in or to confirm a change: why it cannot
// be checked against a hash at all (too long), or none. `argument` names it.
std::optional<std::string> presented_password_problem(std::string_view argument, std::string_view password);

// Checks a password about to be set: why it cannot be one, or none. Signing in
// with an existing hash is never checked this way.
std::optional<std::string> new_password_problem(std::string_view password);

// A valid hash of a password nobody has, so that a login for a name without an
// account does the same bcrypt work as one with a wrong password.
inline constexpr std::string_view no_account_hash = "$2b$10$Nj51wQKne5oMmTlXLndlN.XRurHMAXk0zOxsKQz9NotcHfx1oifSy";

} // namespace veldana::auth::password
