#pragma once

#include "background/options.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "python_server/client.hpp"
#include "rt/cancellation.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// What a sidecar that was away leaves undone, picked up each time it is back:
// face jobs dead-lettered because it could not be reached are queued again,
// and the photos whose vectors it lost to a damaged store are marked
// unprocessed and queued.
namespace veldana::background {

class BackgroundManager;

// Whether a face attempt's failure says only that the sidecar was not there.
bool sidecar_was_away(const std::string& error);

// Each dead-lettered face job that failed only because the sidecar was away is
// queued as a new job and leaves the table; the number queued.
std::size_t requeue_face_jobs_lost_to_sidecar(BackgroundManager& m);

// Asks the sidecar which photos lost their vectors, marks them unprocessed,
// queues a face job for each and acknowledges them; the number queued.
Result<std::size_t> queue_photos_with_lost_vectors(const db::Database& db, BackgroundManager& m,
                                                   const python_server::SidecarClient& sidecar,
                                                   const rt::CancellationToken& token = {});

// Runs both whenever the sidecar turns healthy, for as long as it lives.
class FaceRecovery {
public:
    static std::shared_ptr<FaceRecovery> start(std::optional<db::Database> db, std::weak_ptr<BackgroundManager> m,
                                               Sidecar sidecar);
    ~FaceRecovery();
    FaceRecovery(const FaceRecovery&) = delete;
    FaceRecovery& operator=(const FaceRecovery&) = delete;
    // Asks the task to end without waiting for it.
    void request_stop() { token_.cancel(); }
    void stop();

private:
    FaceRecovery() = default;
    rt::CancellationToken token_;
    std::thread thread_;
};

} // namespace veldana::background
