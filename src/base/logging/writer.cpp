/*
 * Moves log lines from the calling threads to the day's file. push counts a line as pending and
 * queues it; the thread begun in start takes it off, writes it through DailyFile and only then
 * lowers the count, which is what flush polls. shutdown closes the queue and joins the thread,
 * after which push counts its lines as dropped.
 */
#include "logging/writer.hpp"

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

Clock::time_point next_utc_midnight(Clock::time_point now) {
    // For 2026-12-14T17:52:33Z this gives 2026-12-14T00:00Z and the function returns
    // 2026-12-15T00:00Z; exactly at midnight the result is a full day later.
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
        // Saved first, because close may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return AppError::io_errno(err, "cannot open log file " + path.string());
    }
    // The old file is closed only now that the new one is open, so a failure above leaves
    // DailyFile still able to write.
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = std::move(path);
    next_rotation_ = next_utc_midnight(now);
    return ok_status();
}

void DailyFile::write(std::string_view line, Clock::time_point now) {
    // A failed open puts the next attempt off to the following midnight, so it is not repeated for
    // each line.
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
    w->lines_ = std::make_shared<rt::Channel<std::string>>(kQueueLines);
    // The thread captures the state and the queue, not the writer itself; a shared reference to
    // the writer would keep its destructor from running while the thread waits.
    try {
        // The thread drains what is queued once the channel closes, then ends.
        w->thread_ = std::jthread([state = w->state_, lines = w->lines_] {
            pthread_setname_np(pthread_self(), "log-writer");
            const rt::CancellationToken never;
            while (auto line = lines->recv(never)) {
                state->file->write(*line);
                state->pending.fetch_sub(1);
            }
        });
    } catch (const std::exception& e) {
        return AppError::io(LowerError{std::string("cannot start the log writer: ") + e.what(), e.what()});
    }
    return w;
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::push(std::string line) {
    rt::ReadLock lock(mu_);
    if (!lines_) {
        dropped_.fetch_add(1);
        return;
    }
    // Counted before it is queued, so that the writer never takes it off first.
    state_->pending.fetch_add(1);
    if (lines_->try_send(std::move(line)) != rt::SendStatus::Sent) {
        // Taken back, or flush would wait its full limit for a line that was never queued.
        state_->pending.fetch_sub(1);
        dropped_.fetch_add(1);
    }
}

void NonBlockingWriter::flush(std::chrono::milliseconds limit) {
    std::shared_ptr<State> state;
    {
        rt::ReadLock lock(mu_);
        // The lock is held for the copy only, so a waiting flush does not hold up shutdown.
        state = state_;
    }
    if (!state) return;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (state->pending.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void NonBlockingWriter::shutdown() {
    rt::WriteLock lock(mu_);
    if (!lines_) return;
    lines_->close();
    // Joining under the exclusive lock works because the writer thread does not take mu_.
    if (thread_.joinable()) thread_.join();
    lines_.reset();
}

} // namespace veldana::logging
