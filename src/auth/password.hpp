#pragma once

#include <string>
#include <string_view>
#include <variant>

// bcrypt in its version 2b modular crypt form ("$2b$10$" + 22 salt + 31 hash
// characters), through libxcrypt. Failures come back as the library's text so
// each caller can word its own error.
namespace veldana::auth::password {

inline constexpr unsigned long bcrypt_cost = 10;

struct Failure {
    std::string text;
};

// Hashes with a fresh 16-byte salt from the operating system's random source.
std::variant<std::string, Failure> hash(std::string_view password, unsigned long cost = bcrypt_cost);

// Whether `password` matches `stored`; a stored text that is no bcrypt hash is a Failure.
std::variant<bool, Failure> verify(std::string_view password, std::string_view stored);

} // namespace veldana::auth::password
