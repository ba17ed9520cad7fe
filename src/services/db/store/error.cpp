/*
 * Builds store failures as Database errors that carry two texts: a display sentence for people and
 * a debug dump that code reads back. The error code has no field of its own: store_error writes it
 * into the dump and error_code parses it out again, which is_duplicate_key rests on. A damaged
 * file gets a dump with its own prefix, which is_damaged_store tests. Builders and readers must
 * therefore change together.
 */
#include "db/store/error.hpp"

#include <charconv>

namespace veldana::db {

namespace {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Command: return "Command";
    case ErrorKind::Write: return "Write";
    case ErrorKind::Connection: return "Connection";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::Internal: return "Internal";
    }
    return "Internal";
}

std::string_view kind_description(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Command: return "Command failed";
    case ErrorKind::Write: return "An error occurred when trying to execute a write operation";
    case ErrorKind::Connection: return "Connection failed";
    case ErrorKind::InvalidArgument: return "An invalid argument was provided";
    case ErrorKind::Internal: return "Internal error";
    }
    return "Internal error";
}

// Must match the text store_error writes before the number; if the two drift apart, error_code
// returns nullopt and duplicate keys go unrecognised.
constexpr std::string_view code_marker = "code: ";

} // namespace

AppError store_error(ErrorKind kind, int code, std::string message, std::vector<std::string> labels) {
    std::string label_set = "{";
    std::string label_debug = "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) {
            label_set += ", ";
            label_debug += ", ";
        }
        label_set += labels[i];
        label_debug += debug_quote(labels[i]);
    }
    label_set += "}";
    label_debug += "}";

    std::string display = "Kind: ";
    display += kind_description(kind);
    display += ": ";
    // Code 0 is left out of the display text, but the dump still holds it, so error_code then
    // returns 0 and not nullopt.
    if (code != 0) display += "(code " + std::to_string(code) + ") ";
    display += message;
    display += ", labels: " + label_set;

    std::string debug = "Error { kind: ";
    debug += kind_name(kind);
    debug +=
        " { code: " + std::to_string(code) + ", message: " + debug_quote(message) + " }, labels: " + label_debug + " }";
    return AppError::database(LowerError{std::move(display), std::move(debug)});
}

std::optional<int> error_code(const AppError& error) {
    if (!error.is(AppError::Variant::Database) || !error.lower()) return std::nullopt;
    const std::string& debug = error.lower()->debug;
    // The first hit is the real code, because store_error writes it ahead of the message: a
    // message that itself contains the marker cannot shadow it.
    auto pos = debug.find(code_marker);
    if (pos == std::string::npos) return std::nullopt;
    const char* first = debug.data() + pos + code_marker.size();
    int code = 0;
    // Parsing stops at the comma after the digits, so "11000, message" yields 11000. A missing or
    // overflowing number gives nullopt.
    auto [ptr, ec] = std::from_chars(first, debug.data() + debug.size(), code);
    if (ec != std::errc()) return std::nullopt;
    return code;
}

bool is_duplicate_key(const AppError& error) { return error_code(error) == duplicate_key_code; }

namespace {
// Tested with starts_with, so this text has to stay at the very front of the dump; dumps from
// store_error begin with "Error {" and do not match.
constexpr std::string_view damaged_marker = "DamagedStore { file: ";
}

AppError damaged_store(const std::string& file, std::string_view reason) {
    std::string sentence = "The database file " + file + " is damaged (" + std::string(reason) +
                           "); Veldana has left it untouched: restore it from a backup copy, or move it aside "
                           "to start with an empty database.";
    std::string debug = std::string(damaged_marker) + debug_quote(file) + ", reason: " + debug_quote(reason) + " }";
    return AppError::database(LowerError{std::move(sentence), std::move(debug)});
}

bool is_damaged_store(const AppError& error) {
    return error.is(AppError::Variant::Database) && error.lower() && error.lower()->debug.starts_with(damaged_marker);
}

} // namespace veldana::db

namespace veldana::db::store {

AppError unsupported(std::string_view what) {
    // 238: MongoDB's NotImplemented.
    return store_error(ErrorKind::Command, 238, "unsupported by the embedded store: " + std::string(what));
}

AppError bad_value(std::string message, int code) { return store_error(ErrorKind::Command, code, std::move(message)); }

} // namespace veldana::db::store
