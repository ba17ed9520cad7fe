#pragma once

#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Store failures as AppError::Database. The description reads like the MongoDB
// client's ("Kind: …, labels: {…}") and the debug dump keeps the server's code
// and message, so callers can recognise a duplicate key (code 11000).
namespace veldana::db {

enum class ErrorKind {
    Command,         // the server (or the embedded engine) refused a command
    Write,           // a write error of one document (duplicate key and the like)
    Connection,      // the server could not be reached
    InvalidArgument, // a malformed filter, update or option
    Internal,        // the storage layer failed (SQLite, BSON of a stored document)
};

inline constexpr int duplicate_key_code = 11000;

AppError store_error(ErrorKind kind, int code, std::string message, std::vector<std::string> labels = {});

// The server's error code carried by a Database error, if any.
std::optional<int> error_code(const AppError& error);
bool is_duplicate_key(const AppError& error);

// A store file that cannot be read as a database (cut short, bytes changed on the
// disk): its display text is the one sentence the user reads, naming the file
// and what to do about it.
AppError damaged_store(const std::string& file, std::string_view reason);
bool is_damaged_store(const AppError& error);

} // namespace veldana::db

namespace veldana::db::store {

// "unsupported by the embedded store: {what}": an operator or option the embedded
// engine does not evaluate, refused rather than answered wrongly.
AppError unsupported(std::string_view what);
// A malformed request, with MongoDB's BadValue code (2) unless another is given.
AppError bad_value(std::string message, int code = 2);

} // namespace veldana::db::store
