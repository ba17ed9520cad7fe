#pragma once

#include "error/result.hpp"
#include "event_progress.hpp"
#include "face_engine.hpp"
#include "machine_load.hpp"
#include "settings.hpp"
#include "vector_store.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace veldana::http {
class GuardedServer;
} // namespace veldana::http

// The sidecar's HTTP interface on 127.0.0.1: health, image processing, the
// vector-store calls, machine load and per-event progress.
namespace veldana::sidecar {

class Server {
public:
    explicit Server(Settings settings);
    ~Server();

    // Binds 127.0.0.1:port (a port the system picks when it is 0, or taken
    // while a port pipe is given); the port bound, or an io error.
    Result<std::uint16_t> bind();
    // Hands over the loaded models and store; /health answers 200 from then on.
    void set_ready(std::unique_ptr<FaceEngine> engine, std::unique_ptr<VectorStore> store);
    // Serves until stop(); returns false if serving failed.
    bool serve();
    void stop();

    // One line on standard output, written whole.
    void print_line(const std::string& line);

private:
    void routes();
    void process_image(const httplib::Request& req, httplib::Response& res);
    void delete_event(const httplib::Request& req, httplib::Response& res);
    void delete_photos(const httplib::Request& req, httplib::Response& res);
    void search(const httplib::Request& req, httplib::Response& res);
    bool require_ready(httplib::Response& res);
    // Decodes an image whose header declares no more than the pixel limit; a
    // validation error worded for the answer otherwise.
    Result<cv::Mat> decode_image(const std::string& bytes);
    void after_request(const httplib::Request& req, const httplib::Response& res);

    Settings settings_;
    std::unique_ptr<http::GuardedServer> http_;
    std::unique_ptr<FaceEngine> engine_;
    std::unique_ptr<VectorStore> store_;
    std::atomic<bool> ready_{false};
    EventProgress progress_;
    MachineLoad load_;
    std::atomic<std::uint64_t> images_processed_{0};
    std::atomic<std::uint64_t> faces_detected_{0};
    std::atomic<std::uint64_t> processing_ms_total_{0};
    std::atomic<long> requests_answered_{0};
    // Requests refused before their body (wrong Host, origin or secret): counted
    // rather than logged one by one, so a local client cannot flood the log.
    std::atomic<std::uint64_t> refused_{0};
    std::mutex out_mutex_; // guards standard output, so that lines stay whole
    // Decoded pictures take up to 3 bytes a pixel: only a few decode at once.
    std::counting_semaphore<> decode_slots_{4};
};

} // namespace veldana::sidecar
