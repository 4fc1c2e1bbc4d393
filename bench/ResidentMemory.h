#pragma once

// Resident memory of this process, for benchmarks that check growth.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A size field of /proc/self/status in kB ("VmRSS:" now, "VmHWM:" the peak
// since the last reset); -1 when it is missing.
inline std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Sets the peak ("VmHWM:") back to the current size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
