#include "Auralith/tts/pockettts/SeededRNG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "Auralith/foundation/SplitMix64.h"

namespace auralith {
namespace {

TEST(SeededRNG, SeedsFromSplitMix64AndStepsAsXoshiro256StarStar) {
    // splitmix64's reference outputs for seed 0.
    const SeededRNG zero(0);
    EXPECT_EQ(zero.state[0], 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(zero.state[1], 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(zero.state[2], 0x06C45D188009454FULL);
    EXPECT_EQ(zero.state[3], 0xF88BB8A8724C81ECULL);
    SeededRNG first = zero;
    EXPECT_EQ(first.next(), std::rotl(0x6E789E6AA1B965F4ULL * 5, 7) * 9);

    // xoshiro256**'s reference outputs from the state {1, 2, 3, 4}.
    SeededRNG rng(0);
    rng.state = {1, 2, 3, 4};
    EXPECT_EQ(rng.next(), 11520u);
    EXPECT_EQ(rng.next(), 0u);
    EXPECT_EQ(rng.next(), 1509978240u);
    EXPECT_EQ(rng.next(), 1215971899390074240u);
}

TEST(SeededRNG, SameSeedSameSequenceAndCopiesAreIndependent) {
    SeededRNG a(123456789), b(123456789);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
    SeededRNG copy = a;
    copy.next();
    EXPECT_NE(copy, a);
    EXPECT_EQ(a.next(), b.next());
}

TEST(SeededRNG, BoundedDrawsRejectTheBiasedLowRange) {
    // Bound 1: nothing is rejected, so exactly one draw is consumed.
    SeededRNG one(5), reference(5);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(one.next(1), 0u);
        reference.next();
        ASSERT_EQ(one, reference);
    }
    // The uniform floats of the sampler: never above 2^24.
    SeededRNG wide(9);
    std::uint32_t largest = 0;
    for (int i = 0; i < 20000; ++i) largest = std::max(largest, wide.next((1u << 24) + 1));
    EXPECT_LE(largest, 1u << 24);
    EXPECT_GT(largest, (1u << 24) - 10000);
    // A bound just past 2^31 rejects about half the draws; seed 0 rejects
    // three times within its first four values.
    SeededRNG half(0);
    const std::uint32_t bound = (1u << 31) + 1;
    EXPECT_EQ(half.next(bound), 1706752346u);
    EXPECT_EQ(half.next(bound), 264378156u);
    EXPECT_EQ(half.next(bound), 1828054373u);
    EXPECT_EQ(half.next(bound), 1769645644u);
    SeededRNG counted(0);
    for (int i = 0; i < 7; ++i) counted.next();
    EXPECT_EQ(half, counted);
}

TEST(SplitMix64, MixIsTheSharedFinalisingStep) {
    EXPECT_EQ(splitMix64Mix(kSplitMix64Increment), 0xE220A8397B1DCDAFULL);
}

}  // namespace
}  // namespace auralith
