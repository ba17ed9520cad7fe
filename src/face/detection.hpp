#pragma once

#include "error/result.hpp"
#include "http/client.hpp"

#include <memory>
#include <string>

namespace veldana::face::detection {

inline constexpr const char* kDefaultPythonServerUrl = "http://127.0.0.1:5000";

// The sidecar's face-detection client. The base URL is fixed when it is built,
// even if the supervisor later binds another port.
struct FaceDetector {
    std::string base_url;
    std::shared_ptr<http::Client> http_client;

    // Reads PYTHON_SERVER_URL (default kDefaultPythonServerUrl) verbatim and
    // builds one HTTP client with a 30 s overall time-out. The detection model
    // path is taken for the record and not used.
    static Result<FaceDetector> create(const std::string& detection_model_path);
};

} // namespace veldana::face::detection
