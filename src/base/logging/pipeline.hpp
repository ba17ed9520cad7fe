#pragma once

#include "logging/filter.hpp"
#include "logging/log.hpp"

#include <chrono>
#include <memory>

// The process-wide logging pipeline behind log::write. Before one is installed,
// lines at info and above go to standard error.
namespace veldana::logging {

class Pipeline {
public:
    explicit Pipeline(Filter filter) : filter_(std::move(filter)) {}
    virtual ~Pipeline() = default;

    const Filter& filter() const { return filter_; }
    // Called only for lines the filter lets through.
    virtual void emit(log::Level level, std::string_view target, std::string_view message, log::Fields fields) = 0;
    // Waits, at most `limit`, until the lines emitted so far are written.
    virtual void flush(std::chrono::milliseconds limit) = 0;

private:
    Filter filter_;
};

// False when a pipeline is installed already.
bool install(std::shared_ptr<Pipeline> pipeline);
std::shared_ptr<Pipeline> installed();

} // namespace veldana::logging
