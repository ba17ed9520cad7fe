#pragma once

#include <cstdint>
#include <mutex>

// CPU and memory figures for the faces view's machine-load panel, from /proc.
namespace veldana::sidecar {

struct LoadFigures {
    unsigned cores = 0;
    unsigned threads = 0;
    double cpu_usage_percent = 0; // since the previous reading
    double memory_usage_percent = 0;
};

class MachineLoad {
public:
    LoadFigures read();

private:
    std::mutex mutex_;
    std::uint64_t last_busy_ = 0;  // guarded by mutex_
    std::uint64_t last_total_ = 0; // guarded by mutex_
};

} // namespace veldana::sidecar
