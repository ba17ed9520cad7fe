#include "logging/writer.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace veldana::logging {

struct NonBlockingWriter::State {
    std::unique_ptr<DailyFile> file;
    std::atomic<std::size_t> pending{0};
};

namespace {

// The writer thread's end of the queue: the line is already formatted.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(std::shared_ptr<NonBlockingWriter::State> state) : state_(std::move(state)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        state_->file->write(std::string_view(msg.payload.data(), msg.payload.size()));
        state_->pending.fetch_sub(1);
    }
    void flush_() override {}

private:
    std::shared_ptr<NonBlockingWriter::State> state_;
};

Clock::time_point next_utc_midnight(Clock::time_point now) {
    auto day = std::chrono::floor<std::chrono::days>(now);
    return day + std::chrono::days(1);
}

} // namespace

Result<std::unique_ptr<DailyFile>> DailyFile::open(std::filesystem::path dir, Clock::time_point now) {
    std::unique_ptr<DailyFile> f(new DailyFile(std::move(dir)));
    VELDANA_TRY(f->open_for(now));
    return f;
}

DailyFile::~DailyFile() {
    if (file_) std::fclose(file_);
}

Status DailyFile::open_for(Clock::time_point now) {
    auto path = dir_ / daily_file_name(now);
    // This user's alone, whatever the umask: the lines name the studio's events and people.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!f) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return AppError::io_errno(err, "cannot open log file " + path.string());
    }
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = std::move(path);
    next_rotation_ = next_utc_midnight(now);
    return ok_status();
}

void DailyFile::write(std::string_view line, Clock::time_point now) {
    if (now >= next_rotation_) {
        // When the new day's file cannot be opened, keep writing to the old one.
        if (!open_for(now)) next_rotation_ = next_utc_midnight(now);
    }
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

Result<std::shared_ptr<NonBlockingWriter>> NonBlockingWriter::start(std::unique_ptr<DailyFile> file) {
    std::shared_ptr<NonBlockingWriter> w(new NonBlockingWriter());
    rt::WriteLock lock(w->mu_); // nobody else sees it yet: held for the analysis only
    w->state_ = std::make_shared<State>();
    w->state_->file = std::move(file);
    try {
        // A little headroom over the line limit, so that the racing pushes the
        // counter lets through never make spdlog block.
        w->pool_ = std::make_shared<spdlog::details::thread_pool>(
            kQueueLines + 1024, 1, [] { pthread_setname_np(pthread_self(), "log-writer"); });
        auto sink = std::make_shared<LineSink>(w->state_);
        w->logger_ = std::make_shared<spdlog::async_logger>("veldana", std::move(sink), w->pool_,
                                                            spdlog::async_overflow_policy::block);
        w->logger_->set_level(spdlog::level::trace);
    } catch (const std::exception& e) {
        return AppError::io(LowerError{std::string("cannot start the log writer: ") + e.what(), e.what()});
    }
    return w;
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::push(std::string line) {
    rt::ReadLock lock(mu_);
    if (!logger_) {
        dropped_.fetch_add(1);
        return;
    }
    if (state_->pending.fetch_add(1) >= kQueueLines) {
        state_->pending.fetch_sub(1);
        dropped_.fetch_add(1);
        return;
    }
    logger_->log(spdlog::level::info, std::string_view(line));
}

void NonBlockingWriter::flush(std::chrono::milliseconds limit) {
    std::shared_ptr<State> state;
    {
        rt::ReadLock lock(mu_);
        state = state_;
    }
    if (!state) return;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (state->pending.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void NonBlockingWriter::shutdown() {
    rt::WriteLock lock(mu_);
    // The pool drains its queue before its thread stops.
    logger_.reset();
    pool_.reset();
}

} // namespace veldana::logging
