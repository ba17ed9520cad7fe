/*
 * Reads CPU and memory load from /proc. CPU use is the change in the busy and total counters since
 * the previous read; those two are kept under the mutex and shared by all callers, so the first
 * reading reports 0.
 */
#include "machine_load.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace veldana::sidecar {
namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

unsigned physical_cores() {
    std::ifstream in("/proc/cpuinfo");
    // Core ids repeat between sockets, so a core is the pair of both; hyper-threads of one core
    // give the same pair and count once.
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, physical = "0";
    while (std::getline(in, line)) {
        auto value = [&] { return line.substr(line.find(':') + 1); };
        if (line.rfind("physical id", 0) == 0) physical = value();
        if (line.rfind("core id", 0) == 0) cores.emplace(physical, value());
    }
    return unsigned(cores.size());
}

} // namespace

LoadFigures MachineLoad::read() {
    LoadFigures f;
    f.threads = std::thread::hardware_concurrency();
    f.cores = physical_cores();
    if (f.cores == 0) f.cores = f.threads;

    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) {
        const std::uint64_t busy = user + nice + system + irq + softirq + steal;
        const std::uint64_t total = busy + idle + iowait;
        rt::MutexLock lock(mutex_);
        // From busy 100 of 1000 to 150 of 1200 gives 100 * 50 / 200 = 25.0.
        if (last_total_ > 0 && total > last_total_) {
            f.cpu_usage_percent = round1(100.0 * double(busy - last_busy_) / double(total - last_total_));
        }
        last_busy_ = busy;
        last_total_ = total;
    }

    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0, mem_total = 0, mem_available = 0;
    std::string unit;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream in(line);
        if (!(in >> key >> value)) continue;
        if (key == "MemTotal:") mem_total = value;
        if (key == "MemAvailable:") mem_available = value;
    }
    // If nothing could be read the total is 0 and the figure stays 0; the second test keeps the
    // unsigned difference from wrapping.
    if (mem_total > 0 && mem_available <= mem_total) {
        f.memory_usage_percent = round1(100.0 * double(mem_total - mem_available) / double(mem_total));
    }
    return f;
}

} // namespace veldana::sidecar
