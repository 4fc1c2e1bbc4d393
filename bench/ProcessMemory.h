#pragma once

// The process's own memory figures from /proc/self/status, and the reset of
// its high-water mark, for benchmarks that bound peak memory.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A "/proc/self/status" field in kB ("VmRSS:", "VmHWM:"); −1 when absent.
inline std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Makes the current resident size the new high-water mark ("VmHWM:").
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
