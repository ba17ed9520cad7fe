/*
 * Builds a Config from the process environment after filling that environment from .env files.
 * from_env runs load_env_files first, which finds the executable and the working directory and
 * passes them to load_env_files_from; that function checks a file's ownership before the dotenv
 * loader may apply it. Settings are then read back from the environment alone, so loading has to
 * come before the first read. Settings with a default fall back to it when unset, while missing
 * required ones and malformed numbers end from_env with an AppError.
 */
#include "config/config.hpp"

#include "config/dotenv.hpp"
#include "logging/log.hpp"
#include "platform/env.hpp"
#include "platform/ownership.hpp"
#include "platform/paths.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace veldana::config {

namespace {

constexpr std::string_view kTarget = "veldana_lib::config::config";

// Lets the dotenv loader work on the real process environment. Entries set from one file are thus
// already present when the next is loaded, so the earlier file wins.
class ProcessEnvironment final : public dotenv::Environment {
public:
    std::optional<std::string> get(const std::string& name) const override { return platform::env::var(name); }
    bool set(const std::string& name, const std::string& value) override { return platform::env::set(name, value); }
};

// The fallback applies only when the lookup returns nothing; a returned empty string is kept.
std::string var_or(const char* name, const char* fallback) {
    auto v = platform::env::var(name);
    return v ? std::move(*v) : std::string(fallback);
}

Result<std::string> required(const char* name) {
    auto v = platform::env::var(name);
    if (!v) return AppError::config(std::string(name) + " not set");
    return std::move(*v);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal float syntax: sign, digits with an optional point (digits on at
// least one side), optional exponent; or inf, infinity, nan in any case.
bool is_float_syntax(std::string_view s) {
    // This check comes before strtof because strtof accepts more, such as leading white space and
    // hexadecimal floats. Here "5.", ".5" and "-1e3" pass, while ".", "1e" and "0.6 " fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

std::string trim_white_space(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // Both ends move by code point, so a surrogate pair is never split. Text of white space only
    // brings start up to end and yields an empty string.
    int32_t start = 0, end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev))) break;
        end = prev;
    }
    std::string out;
    u.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

std::string to_lower(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

std::optional<float> parse_similarity_threshold(std::string_view text) {
    if (!is_float_syntax(text)) return std::nullopt;
    std::string s(text);
    // strtof follows the same grammar once the syntax is known to be plain decimal;
    // out-of-range values become infinity or zero as the decimal reading implies.
    errno = 0;
    char* end = nullptr;
    float v = std::strtof(s.c_str(), &end);
    // strtof expects the decimal point of the current C locale. Where that is a comma, it stops
    // after the 0 of "0.6", and this test rejects the partial reading.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_max_image_size(std::string_view text) {
    // std::from_chars takes no leading plus, so one is removed: "+5" gives 5, while "+" and "++5"
    // are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!is_digit(c)) return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 4294967295 is the largest value accepted, and 4294967296
    // gives nullopt.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> split_supported_formats(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs once more than there are commas, so empty pieces are kept: " JPG,png," gives "jpg",
    // "png" and an empty string, and empty text gives one empty string.
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string piece(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        out.push_back(to_lower(trim_white_space(piece)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

void load_env_files_from(const std::optional<std::filesystem::path>& executable,
                         const std::optional<std::filesystem::path>& working_dir) {
    ProcessEnvironment env;
    namespace fs = std::filesystem;

    // Settings decide where credentials go: a file another user could have
    // written, or could swap, is passed over.
    auto load_if_trusted = [&env](const fs::path& candidate) {
        if (auto trusted = platform::ownership::trusted_file(candidate); !trusted) {
            log::warn(kTarget, "passing over a settings file another user could write",
                      {{"file", candidate.string()}, {"reason", trusted.error()}});
            return;
        }
        dotenv::load_file(candidate, env);
    };

    if (executable && executable->has_parent_path()) {
        fs::path candidate = executable->parent_path() / ".env";
        std::error_code ec;
        (void)fs::status(candidate, ec);
        if (!ec) load_if_trusted(candidate);
    }

    if (working_dir) {
        fs::path dir = *working_dir;
        for (;;) {
            fs::path candidate = dir / ".env";
            std::error_code ec;
            auto st = fs::status(candidate, ec);
            if (!ec && st.type() != fs::file_type::directory) {
                load_if_trusted(candidate);
                // Ends the search even when the file was refused, so a .env further up never takes
                // its place.
                break;
            }
            // Only "not found" (or a folder of that name) moves the search upwards,
            // and never past a folder another user controls: a file planted there
            // is passed over with its warning.
            if (ec && ec != std::errc::no_such_file_or_directory) break;
            // There are two ways to reach the top: a relative path such as "app" has no parent
            // path, and the root is its own parent.
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
            dir = dir.parent_path();
            if (!platform::ownership::trusted_folder(dir)) {
                if (fs::exists(dir / ".env", ec)) load_if_trusted(dir / ".env");
                break;
            }
        }
    }
}

void load_env_files() {
    std::optional<std::filesystem::path> cwd;
    std::error_code ec;
    // This overload reports failure without throwing, for instance when the working directory has
    // been deleted; cwd then stays empty and the upward search is skipped.
    auto p = std::filesystem::current_path(ec);
    if (!ec) cwd = p;
    load_env_files_from(platform::paths::current_exe(), cwd);
}

Result<Config> Config::from_env() {
    load_env_files();

    Config c;
    c.mongodb_uri = var_or("MONGODB_URI", "mongodb://localhost:27017");
    c.mongodb_db_name = var_or("MONGODB_DB_NAME", "facial_recognition");

    // R2_ENDPOINT names any S3-compatible store and makes the account id unnecessary.
    if (auto endpoint = platform::env::var("R2_ENDPOINT"); endpoint && !endpoint->empty()) {
        c.r2_endpoint = *endpoint;
        c.r2_path_style = true;
    } else {
        // Reached also when R2_ENDPOINT is set but empty; only this branch needs the account id.
        VELDANA_TRY_ASSIGN(auto account, required("R2_ACCOUNT_ID"));
        c.r2_endpoint = "https://" + account + "." + kR2AccountDomain;
    }
    VELDANA_TRY_ASSIGN(c.r2_access_key_id, required("R2_ACCESS_KEY_ID"));
    VELDANA_TRY_ASSIGN(c.r2_secret_access_key, required("R2_SECRET_ACCESS_KEY"));
    VELDANA_TRY_ASSIGN(c.r2_bucket_name, required("R2_BUCKET_NAME"));

    c.r2_region = var_or("R2_REGION", "auto");
    c.onnx_detection_model_path = var_or("ONNX_DETECTION_MODEL_PATH", "./models/face_detection.onnx");
    c.onnx_recognition_model_path = var_or("ONNX_RECOGNITION_MODEL_PATH", "./models/face_recognition.onnx");

    // The default goes through the same parser as a set value. It repeats the initialiser in
    // Config, as does the one for max_image_size below, so change them together.
    auto threshold = parse_similarity_threshold(var_or("FACE_SIMILARITY_THRESHOLD", "0.6"));
    if (!threshold) return AppError::config("Invalid FACE_SIMILARITY_THRESHOLD value");
    c.face_similarity_threshold = *threshold;

    auto max_size = parse_max_image_size(var_or("MAX_IMAGE_SIZE", "10485760"));
    if (!max_size) return AppError::config("Invalid MAX_IMAGE_SIZE value");
    c.max_image_size = *max_size;

    c.supported_formats = split_supported_formats(var_or("SUPPORTED_FORMATS", "jpg,jpeg,png,gif,webp"));
    return c;
}

} // namespace veldana::config
