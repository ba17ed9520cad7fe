#pragma once

#include "rt/mutex.hpp"

#include <cstdint>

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
    rt::Mutex mutex_;
    std::uint64_t last_busy_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t last_total_ VELDANA_GUARDED_BY(mutex_) = 0;
};

} // namespace veldana::sidecar
