/*
 * Routes log calls to the one installed pipeline, kept in an atomic shared pointer. Each call
 * loads its own reference, so the pipeline stays alive until that call is done. With none
 * installed, write falls back to standard error and flush has nothing to wait for.
 */
#include "logging/log.hpp"

#include "logging/format.hpp"
#include "logging/pipeline.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace veldana::logging {

namespace {

std::atomic<std::shared_ptr<Pipeline>>& slot() {
    static std::atomic<std::shared_ptr<Pipeline>> p;
    return p;
}

} // namespace

bool install(std::shared_ptr<Pipeline> pipeline) {
    std::shared_ptr<Pipeline> expected;
    // `expected` is null, so the exchange succeeds only while the slot is empty; a second install
    // changes nothing and returns false.
    return slot().compare_exchange_strong(expected, std::move(pipeline));
}

std::shared_ptr<Pipeline> installed() { return slot().load(); }

void flush(std::chrono::milliseconds limit) {
    if (auto p = logging::installed()) p->flush(limit);
}

} // namespace veldana::logging

namespace veldana::log {

bool enabled(Level level, std::string_view target) {
    if (auto p = logging::installed()) return p->filter().enabled(level, target);
    // Has to match the fallback threshold in write.
    return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (auto p = logging::installed()) {
        if (p->filter().enabled(level, target)) p->emit(level, target, message, fields);
        return;
    }
    if (level < Level::Info) return;
    static std::mutex mu;
    std::string line = logging::format_line(logging::Clock::now(), level, {}, 0, target, message, fields);
    std::lock_guard lock(mu);
    std::fputs(line.c_str(), stderr);
}

void flush(std::chrono::milliseconds limit) {
    if (auto p = logging::installed()) p->flush(limit);
}

} // namespace veldana::log
