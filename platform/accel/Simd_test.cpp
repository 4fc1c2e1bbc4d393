/*
 * Checks that a KernelCap lowers what canUse reports for as long as it lives, and that nested caps
 * restore the outer one when the inner one ends. It also checks that another thread sees the cap
 * and that canUse gives its earlier answers once every cap is gone.
 */
#include "platform/accel/Simd.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::accel {
namespace {

constexpr Isa kEvery[] = {Isa::avx, Isa::avx2, Isa::avx2Fma, Isa::f16c, Isa::avx512f};

TEST(SimdTest, ACapTurnsTheLevelsAboveItOffUntilItEnds) {
    bool before[std::size(kEvery)];
    for (std::size_t i = 0; i < std::size(kEvery); ++i) before[i] = canUse(kEvery[i]);
    {
        KernelCap outer(KernelLevel::plain);
        {
            KernelCap inner(KernelLevel::avx2);
            EXPECT_FALSE(canUse(Isa::avx512f));
            // A cap at avx2 leaves avx2Fma exactly as the processor allowed before.
            EXPECT_EQ(canUse(Isa::avx2Fma), before[2]);
        }
        // The inner one ending leaves the outer one in force, on other threads too.
        bool elsewhere = true;
        // join finishes before elsewhere is read, so the check sees the other thread's answer.
        std::thread([&] { elsewhere = canUse(Isa::avx); }).join();
        EXPECT_FALSE(elsewhere);
        for (const Isa isa : kEvery) EXPECT_FALSE(canUse(isa));
    }
    for (std::size_t i = 0; i < std::size(kEvery); ++i) EXPECT_EQ(canUse(kEvery[i]), before[i]);
}

}  // namespace
}  // namespace platform::accel
