/*
 * Tests the kernels of Vector.h, each test running once per kernel level the processor reaches.
 * argmax is checked against plainArgmax, a one-pass scan of the stated contract, on hand-picked
 * lists, random lists and long structured lists whose lengths straddle the vector widths. maxValue
 * is checked against argmax's pick. The in-place logarithms and exponential are compared element
 * by element with <cmath>: NaN and infinities must match exactly, and finite results must lie
 * within four units in the last place.
 */
#include "platform/accel/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/accel/testing/KernelPaths.h"

namespace platform::accel {
namespace {

// Every kernel here runs on each of its paths.
class VectorTest : public testing::KernelPaths {};
// Instantiates every TEST_P below for AVX-512 and AVX2 where the processor has them, and always
// for the plain path.
PARLOWEN_ON_EVERY_KERNEL_LEVEL(VectorTest);

// The single pass the contract describes: NaN skipped, the first of equals.
std::size_t plainArgmax(const std::vector<float>& v) {
    // Starts at the first non-NaN element; comparisons with NaN are false, so NaN never replaces a
    // number, and the strict > keeps the first of equal values. Example {1, nan, 0}: best stays 0
    // because neither nan > 1 nor 0 > 1 holds.
    std::size_t best = 0;
    while (best < v.size() && std::isnan(v[best])) ++best;
    // An all-NaN list gives 0, as the contract says; an empty one also gives 0, but it is never
    // passed here because argmax returns nothing for it.
    if (best == v.size()) return 0;
    for (std::size_t i = best + 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

TEST_P(VectorTest, ArgmaxTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        std::size_t index;
    };
    // -0.0 and 0.0 compare equal, so the tie rule picks index 0; {-inf, -inf} is likewise a tie at
    // index 0.
    const Case cases[] = {
        {{3}, 0},
        {{1, 5, 2}, 1},
        {{5, 1, 5}, 0},        // ties: the lowest index
        {{1, 7, 7, 7}, 1},
        {{-3, -1, -2}, 1},
        {{nan, 2, 3}, 2},      // NaN never wins
        {{1, nan, 0}, 0},
        {{nan, nan}, 0},
        {{-inf, -inf}, 0},
        {{0, inf, inf}, 1},
        {{-0.0f, 0.0f}, 0},    // equal values
    };
    for (const auto& c : cases) {
        auto r = argmax(std::span<const float>(c.values));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->index, c.index) << ::testing::PrintToString(c.values);
    }
    // An empty span yields nothing from both argmax and maxValue.
    EXPECT_FALSE(argmax(std::span<const float>()));
    EXPECT_FALSE(maxValue({}));
    // NaN is skipped and the two sevens tie, so the value is 7 whichever index holds it.
    EXPECT_EQ(maxValue(std::vector<float>{nan, 2, 7, nan, 7}), 7.0f);
    const std::vector<double> d{0.5, 2.5, 2.5};
    // The double overload keeps the same tie rule: the first 2.5 wins.
    EXPECT_EQ(argmax(std::span<const double>(d))->index, 1u);
    EXPECT_EQ(argmax(std::span<const double>(d))->value, 2.5);
}

// Lists on both sides of the vectorised length must pick what a plain scan
// picks, ties, NaN and infinities included, wherever they fall.
TEST_P(VectorTest, ArgmaxOfRandomListsMatchesAPlainScan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        // n runs from 32 to 331, which reaches both sides of the vectorised length.
        const std::size_t n = 32 + rng() % 300;
        std::vector<float> v(n);
        // Only seven values, -3 to 3, so nearly every list has ties for its maximum.
        for (auto& x : v) x = static_cast<float>(rng() % 7) - 3;  // many ties
        const int specials = static_cast<int>(rng() % 4);
        for (int k = 0; k < specials; ++k) v[rng() % n] = (rng() % 2) ? nan : ((rng() % 2) ? -inf : inf);
        // Every 50th round fills the whole list: all NaN on even hundreds, all -inf otherwise.
        // Both must give index 0.
        if (round % 50 == 0) std::fill(v.begin(), v.end(), round % 100 == 0 ? nan : -inf);
        auto r = argmax(std::span<const float>(v));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->index, plainArgmax(v)) << ::testing::PrintToString(v);
        // The value is compared only off NaN, since NaN never equals itself; an all-NaN list gives
        // index 0 with a NaN value.
        if (!std::isnan(v[r->index])) {
            EXPECT_EQ(r->value, v[r->index]);
        }
    }
}

// Long lists take a vectorised path: the same answers as the short one,
// wherever the maximum, its ties and NaN lie (lanes, blocks, tail).
TEST_P(VectorTest, ArgmaxOfLongListsMatchesTheSinglePass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Lengths just below, at and above multiples of the lane and block widths, plus two long ones.
    for (std::size_t n : {64u, 65u, 79u, 80u, 127u, 128u, 129u, 16384u, 151936u}) {
        std::vector<std::vector<float>> lists;
        std::vector<float> ramp(n);
        // 37 and 101 are coprime, so the values -50 to 50 are distinct within each 101 indices and
        // repeat after that. Longer lists therefore tie at 50, and the first occurrence must win.
        for (std::size_t i = 0; i < n; ++i) ramp[i] = static_cast<float>((i * 37) % 101) - 50.0f;
        lists.push_back(ramp);
        auto tail = ramp;
        tail[n - 1] = 1000;
        lists.push_back(tail);
        auto ties = ramp;
        // The 500s tie; plainArgmax expects index n/3.
        ties[n / 3] = ties[n / 2] = ties[n - 2] = 500;
        lists.push_back(ties);
        auto withNan = ties;
        // NaN at the head, in a vector body and at the tail, none of them on a 500, so the answer
        // stays n/3.
        withNan[0] = withNan[5] = withNan[n - 1] = nan;
        withNan[n / 2 + 1] = nan;
        lists.push_back(withNan);
        lists.push_back(std::vector<float>(n, nan));
        lists.push_back(std::vector<float>(n, -inf));
        auto zeros = std::vector<float>(n, -1.0f);
        zeros[7] = -0.0f;
        zeros[40] = 0.0f;
        lists.push_back(zeros);
        for (const auto& v : lists) {
            auto r = argmax(std::span<const float>(v));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->index, plainArgmax(v)) << n;
            if (!std::isnan(v[r->index])) {
                ASSERT_EQ(r->value, v[r->index]);
            }
            // maxValue is empty exactly when argmax landed on NaN, that is, on an all-NaN list.
            const auto top = maxValue(v);
            if (std::isnan(v[r->index])) ASSERT_FALSE(top);
            else ASSERT_TRUE(top && *top == v[r->index]);
        }
    }
}

TEST_P(VectorTest, LogarithmsInPlaceMatchTheScalarOnes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Lengths around the eight lanes, special values in the vector part and the tail.
    std::vector<float> values{0.0f, -0.0f, -1.0f, inf, -inf, nan, 1.0f, 10.0f, 1e-10f,
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 1e-38f};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> exponent(-40.0f, 38.0f), mantissa(1.0f, 10.0f);
    std::uniform_real_distribution<float> nearOne(0.99f, 1.01f);
    // Magnitudes from about 1e-40 into the subnormals up to the float limit. Products beyond it
    // become +inf and take the exact branch.
    for (int i = 0; i < 2000; ++i) values.push_back(mantissa(rng) * std::pow(10.0f, exponent(rng)));
    // Near 1 the logarithm is near 0, so its unit in the last place is tiny and the check strict.
    for (int i = 0; i < 200; ++i) values.push_back(nearOne(rng));
    for (const bool ten : {false, true}) {
        // 0 is empty, 7 is all tail, 8 is one full vector, and 13 is a vector plus a tail.
        for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{13}, values.size()}) {
            std::vector<float> got(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
            if (ten) log10InPlace(got);
            else logInPlace(got);
            for (std::size_t i = 0; i < n; ++i) {
                const float want = ten ? std::log10(values[i]) : std::log(values[i]);
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got[i])) << values[i];
                } else if (std::isinf(want)) {
                    ASSERT_EQ(got[i], want) << values[i];
                } else {
                    // A few units in the last place of the result.
                    const float ulp = std::nextafter(std::abs(want), inf) - std::abs(want);
                    ASSERT_LE(std::abs(got[i] - want), 4 * ulp) << values[i] << (ten ? " log10" : " ln");
                }
            }
        }
    }
}

TEST_P(VectorTest, ExponentialsInPlaceMatchTheScalarOnes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Special values, the edges of the float range (over 88.72 overflows,
    // below -103.97 underflows, between them lie the subnormal results) and
    // the spread of a softmax's shifted scores.
    std::vector<float> values{0.0f, -0.0f, inf, -inf, nan, 1.0f, -1.0f, 88.7f, 88.8f, -87.3f,
                              -100.0f, -103.9f, -104.0f, -1e30f, 1e30f, 1e-30f};
    std::mt19937 rng(9);
    // wide crosses both the overflow and the underflow edges; scores models softmax inputs after
    // the maximum is subtracted.
    std::uniform_real_distribution<float> wide(-110.0f, 90.0f), scores(-30.0f, 0.0f);
    for (int i = 0; i < 2000; ++i) values.push_back(wide(rng));
    for (int i = 0; i < 2000; ++i) values.push_back(scores(rng));
    for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{13}, values.size()}) {
        std::vector<float> got(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        expInPlace(got);
        for (std::size_t i = 0; i < n; ++i) {
            const float want = std::exp(values[i]);
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(got[i])) << values[i];
            } else if (std::isinf(want) || want == 0) {
                ASSERT_EQ(got[i], want) << values[i];
            } else if (want < std::numeric_limits<float>::min()) {
                // Subnormal results carry fewer bits: a unit of the smallest subnormal.
                ASSERT_LE(std::abs(got[i] - want), 4 * std::numeric_limits<float>::denorm_min()) << values[i];
            } else {
                const float ulp = std::nextafter(want, inf) - want;
                ASSERT_LE(std::abs(got[i] - want), 4 * ulp) << values[i];
            }
        }
    }
}

}  // namespace
}  // namespace platform::accel
