#pragma once

#include "error/result.hpp"
#include "logging/panic.hpp"

#include <memory>

// The logging pipeline of the application: the target filter (VELDANA_LOG, read
// once here), a daily file "main.log.YYYY-MM-DD" in the log folder fed by a
// non-blocking writer thread, and a copy of each line on standard output.
namespace veldana::logging {

class NonBlockingWriter;

// Keeps the writer thread alive; dropping it writes what is queued and stops it.
class WorkerGuard {
public:
    WorkerGuard() = default;
    explicit WorkerGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
    WorkerGuard(WorkerGuard&&) noexcept = default;
    WorkerGuard& operator=(WorkerGuard&& other) noexcept;
    WorkerGuard(const WorkerGuard&) = delete;
    WorkerGuard& operator=(const WorkerGuard&) = delete;
    ~WorkerGuard();

    // Writes what is queued and stops the writer now.
    void release();

private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

// Creates the log folder, starts the writer, installs the pipeline and the
// panic hook log_panic, and logs "logging initialized". The only error returned
// is the failure to create the log folder; the other failures are panics.
// Called once per process.
Result<WorkerGuard> init_logging();

// The panic hook installed by init_logging: logs "panic captured" under the
// target "panic", then calls `previous`.
void log_panic(const PanicInfo& info, const PanicHook& previous);

} // namespace veldana::logging
