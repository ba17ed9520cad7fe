/*
 * Brings up logging at startup and ties its lifetime to a WorkerGuard. init_logging builds the
 * chain from the bottom: folder, daily file, writer thread, filter, pipeline, panic hook. A line
 * that passes the filter is formatted on the calling thread, written straight to standard output
 * and queued for the file. The guard and the pipeline share one writer, so the guard has to
 * outlive the lines that should reach the file.
 */
#include "logging/init.hpp"

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/pipeline.hpp"
#include "logging/writer.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace veldana::logging {

namespace {

constexpr std::string_view kTarget = "veldana_lib::logging::init";

// Standard output gets the line without the thread column, the file with it.
class AppPipeline final : public Pipeline {
public:
    AppPipeline(Filter filter, std::shared_ptr<NonBlockingWriter> writer)
        : Pipeline(std::move(filter)), writer_(std::move(writer)) {}

    void emit(log::Level level, std::string_view target, std::string_view message, log::Fields fields) override {
        auto now = Clock::now();
        std::string thread = thread_display_name();
        std::size_t width = thread_width_.load();
        // Raises the shared width to this name's length unless another thread already stored a
        // larger one; a failed exchange reloads `width` and the test runs again. With 4 stored for
        // "main", "ThreadId(12345)" raises it to 15.
        while (thread.size() > width && !thread_width_.compare_exchange_weak(width, thread.size())) {}
        // A successful exchange leaves `width` at the old value, 4 in that case, so the maximum
        // picks up the 15.
        width = std::max(width, thread.size());

        std::string out = format_line(now, level, {}, 0, target, message, fields);
        {
            std::lock_guard lock(stdout_mu_);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
        writer_->push(format_line(now, level, thread, width, target, message, fields));
    }

    void flush(std::chrono::milliseconds limit) override { writer_->flush(limit); }

private:
    std::shared_ptr<NonBlockingWriter> writer_;
    std::atomic<std::size_t> thread_width_{0};
    std::mutex stdout_mu_;
};

} // namespace

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
    if (this != &other) {
        // Stops the writer held so far; overwriting the pointer alone would leave its thread
        // running, because the pipeline holds a reference too.
        release();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

WorkerGuard::~WorkerGuard() { release(); }

void WorkerGuard::release() {
    if (writer_) {
        writer_->shutdown();
        writer_.reset();
    }
}

void log_panic(const PanicInfo& info, const PanicHook& previous) {
    // Asked first so that no backtrace is captured for a line the filter would discard.
    if (log::enabled(log::Level::Error, "panic")) {
        log::error("panic", "panic captured",
                   {{"location", info.location},
                    {"payload", info.payload ? *info.payload : std::string("<non-string payload>")},
                    {"backtrace", capture_backtrace()}});
    }
    if (previous) previous(info);
}

Result<WorkerGuard> init_logging() {
    auto dir = platform::paths::log_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::string text = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
        return AppError::io(LowerError{text, "Os { code: " + std::to_string(ec.value()) +
                                                 ", message: " + debug_quote(ec.message()) + " }"});
    }

    auto file = DailyFile::open(dir);
    if (!file) panic("failed to open the daily log file: " + file.error().display());
    auto writer = NonBlockingWriter::start(std::move(file).value());
    if (!writer) panic("failed to start the log writer: " + writer.error().display());

    auto filter = Filter::from_variable(platform::env::var("VELDANA_LOG"));
    if (!install(std::make_shared<AppPipeline>(std::move(filter), writer.value())))
        panic("a logging pipeline is already installed");

    // The old hook has to be in hand before the new one is built, since the lambda captures it;
    // hence the two calls.
    auto previous = set_panic_hook(nullptr);
    set_panic_hook([previous](const PanicInfo& info) { log_panic(info, previous); });

    log::info(kTarget, "logging initialized", {{"log_dir", dir.string()}});
    return WorkerGuard(std::move(writer).value());
}

} // namespace veldana::logging
