/*
 * Builds the sidecar's face-detection client: the base URL is read from the environment once per
 * create call, and an exception thrown while the HTTP client is constructed comes back as an error
 * Result.
 */
#include "face/detection.hpp"

#include "platform/env.hpp"

#include <chrono>
#include <exception>

namespace veldana::face::detection {

Result<FaceDetector> FaceDetector::create(const std::string& /*detection_model_path*/) {
    FaceDetector d;
    auto url = platform::env::var("PYTHON_SERVER_URL");
    d.base_url = url ? *url : kDefaultPythonServerUrl;
    try {
        http::ClientOptions options;
        options.timeout = std::chrono::seconds(30);
        d.http_client = std::make_shared<http::Client>(options);
    } catch (const std::exception& e) {
        return AppError::unknown(std::string("Failed to create HTTP client: ") + e.what());
    }
    return d;
}

} // namespace veldana::face::detection
