#pragma once

// Runs a test suite's tests once on each path of the kernels it reaches:
// derive the fixture from KernelPaths, write TEST_P, and instantiate it with
// PARLOWEN_ON_BOTH_KERNEL_PATHS(Fixture) (the best vector path and the plain
// one) or PARLOWEN_ON_EVERY_KERNEL_LEVEL(Fixture) (AVX-512, AVX2 and plain,
// as far as the processor reaches), for kernels written for several levels.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/accel/Simd.h"

namespace platform::accel::testing {

class KernelPaths : public ::testing::TestWithParam<KernelLevel> {
protected:
    void SetUp() override { cap_.emplace(GetParam()); }
    void TearDown() override { cap_.reset(); }

private:
    std::optional<KernelCap> cap_;
};

inline std::vector<KernelLevel> kernelLevels(bool everyLevel) {
    std::vector<KernelLevel> levels;
    for (const KernelLevel level : {KernelLevel::avx512, KernelLevel::avx2}) {
        if (!cpuReaches(level)) continue;
        levels.push_back(level);
        if (!everyLevel) break;
    }
    levels.push_back(KernelLevel::plain);
    return levels;
}

inline std::string nameOf(KernelLevel level) {
    switch (level) {
        case KernelLevel::plain:
            return "Plain";
        case KernelLevel::avx2:
            return "Avx2";
        case KernelLevel::avx512:
            return "Avx512";
    }
    return "Unknown";
}

inline std::string kernelLevelName(const ::testing::TestParamInfo<KernelLevel>& info) {
    return nameOf(info.param);
}

}  // namespace platform::accel::testing

namespace platform::accel {
// Test listings print the level by name, never as the enum's raw bytes.
inline void PrintTo(KernelLevel level, std::ostream* os) { *os << testing::nameOf(level); }
}  // namespace platform::accel

#define PARLOWEN_ON_BOTH_KERNEL_PATHS(Fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(KernelPath, Fixture,                                                       \
                             ::testing::ValuesIn(::platform::accel::testing::kernelLevels(false)),      \
                             ::platform::accel::testing::kernelLevelName)
#define PARLOWEN_ON_EVERY_KERNEL_LEVEL(Fixture)                                                           \
    INSTANTIATE_TEST_SUITE_P(KernelLevel, Fixture,                                                      \
                             ::testing::ValuesIn(::platform::accel::testing::kernelLevels(true)),       \
                             ::platform::accel::testing::kernelLevelName)
