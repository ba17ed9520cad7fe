#pragma once

#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veldana::config {

// The provider's S3-API domain that follows the account id in account endpoints.
inline constexpr const char* kR2AccountDomain = "r2.cloudflarestorage.com";

// Settings read once at start-up from the environment and the .env files.
struct Config {
    std::string mongodb_uri;
    std::string mongodb_db_name;
    // "https://{R2_ACCOUNT_ID}.r2.cloudflarestorage.com", or R2_ENDPOINT verbatim.
    std::string r2_endpoint;
    std::string r2_access_key_id;
    std::string r2_secret_access_key;
    std::string r2_bucket_name;
    std::string r2_region;
    std::string onnx_detection_model_path;
    std::string onnx_recognition_model_path;
    float face_similarity_threshold = 0.6f;
    std::uint32_t max_image_size = 10485760;
    std::vector<std::string> supported_formats;
    // True when R2_ENDPOINT named the endpoint: any S3-compatible store, addressed path-style.
    bool r2_path_style = false;

    // Loads the .env files (load_env_files), then reads the variables in field
    // order; the first missing or malformed one fails as AppError Config.
    static Result<Config> from_env();
};

// Loads ".env" beside the executable, then the first ".env" found from the
// working directory upwards, never overwriting a variable already set. Never
// fails and reports nothing.
void load_env_files();

// The same two steps from explicit places, for callers that know them.
void load_env_files_from(const std::optional<std::filesystem::path>& executable,
                         const std::optional<std::filesystem::path>& working_dir);

// The parsers of the three checked settings; nullopt when the text does not parse.
std::optional<float> parse_similarity_threshold(std::string_view text);
std::optional<std::uint32_t> parse_max_image_size(std::string_view text);
std::vector<std::string> split_supported_formats(std::string_view text);

} // namespace veldana::config
