#pragma once

// Runs a test suite's tests once on the vector kernels and once on their
// plain paths: derive the fixture from KernelPaths, write TEST_P, and
// instantiate it with PARLOWEN_ON_BOTH_KERNEL_PATHS(Fixture).

#include <gtest/gtest.h>

#include <optional>

#include "platform/accel/Simd.h"

namespace platform::accel::testing {

class KernelPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) plainOnly_.emplace();
    }
    void TearDown() override { plainOnly_.reset(); }
    // Whether this run takes the plain paths.
    bool plain() const { return GetParam(); }

private:
    std::optional<PlainKernelsOnly> plainOnly_;
};

inline std::string kernelPathName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Plain" : "Vector";
}

}  // namespace platform::accel::testing

#define PARLOWEN_ON_BOTH_KERNEL_PATHS(Fixture)                                       \
    INSTANTIATE_TEST_SUITE_P(KernelPath, Fixture, ::testing::Values(false, true), \
                             ::platform::accel::testing::kernelPathName)
