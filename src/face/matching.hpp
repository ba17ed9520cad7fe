#pragma once

#include <string>

namespace veldana::face::matching {

// The face recognizer built at start-up: it keeps only the recognition model path.
struct FaceRecognizer {
    std::string model_path;

    static FaceRecognizer create(const std::string& recognition_model_path) { return {recognition_model_path}; }
};

} // namespace veldana::face::matching
