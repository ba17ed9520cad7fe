#pragma once

#include "error/result.hpp"
#include "logging/format.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace veldana::logging {

// One file per UTC day, "{prefix}.YYYY-MM-DD" in `dir`, opened for appending.
// Before each write it compares the clock with the next UTC midnight and moves
// to the new day's file once that has passed. Used from the writer thread only.
class DailyFile {
public:
    static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path dir, Clock::time_point now = Clock::now());
    ~DailyFile();

    // Writes and flushes one line; a failed write is dropped (nowhere to report it).
    void write(std::string_view line, Clock::time_point now = Clock::now());
    const std::filesystem::path& current_path() const { return path_; }

private:
    DailyFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Status open_for(Clock::time_point now);

    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    Clock::time_point next_rotation_;
};

// A bounded queue of formatted lines in front of a DailyFile, drained by one
// writer thread. Callers never wait: a line that finds the queue full is
// dropped and counted. The queue takes memory only for the lines it holds
// (a pool that made every slot at the start paged in tens of megabytes
// before the program's first line).
class NonBlockingWriter {
public:
    static constexpr std::size_t kQueueLines = 128000;

    static Result<std::shared_ptr<NonBlockingWriter>> start(std::unique_ptr<DailyFile> file);
    ~NonBlockingWriter();

    void push(std::string line);
    // Waits until every queued line is written, at most `limit`.
    void flush(std::chrono::milliseconds limit);
    // Writes what is queued, then stops the thread; later lines are dropped.
    void shutdown();
    std::uint64_t dropped() const { return dropped_.load(); }

    struct State; // shared with the sink on the writer thread

private:
    NonBlockingWriter() = default;

    rt::SharedMutex mu_; // shared: push; exclusive: shutdown
    std::shared_ptr<State> state_ VELDANA_GUARDED_BY(mu_);
    std::shared_ptr<rt::Channel<std::string>> lines_ VELDANA_GUARDED_BY(mu_);
    std::jthread thread_ VELDANA_GUARDED_BY(mu_);
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace veldana::logging
