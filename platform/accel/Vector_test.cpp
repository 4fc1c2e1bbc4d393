#include "platform/accel/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace platform::accel {
namespace {

// The single pass the contract describes: NaN skipped, the first of equals.
std::size_t plainArgmax(const std::vector<float>& v) {
    std::size_t best = 0;
    while (best < v.size() && std::isnan(v[best])) ++best;
    if (best == v.size()) return 0;
    for (std::size_t i = best + 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

TEST(VectorTest, ArgmaxTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        std::size_t index;
    };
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
    EXPECT_FALSE(argmax(std::span<const float>()));
    EXPECT_FALSE(maxValue({}));
    EXPECT_EQ(maxValue(std::vector<float>{nan, 2, 7, nan, 7}), 7.0f);
    const std::vector<double> d{0.5, 2.5, 2.5};
    EXPECT_EQ(argmax(std::span<const double>(d))->index, 1u);
    EXPECT_EQ(argmax(std::span<const double>(d))->value, 2.5);
}

// Lists on both sides of the vectorised length must pick what a plain scan
// picks, ties, NaN and infinities included, wherever they fall.
TEST(VectorTest, ArgmaxOfRandomListsMatchesAPlainScan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 32 + rng() % 300;
        std::vector<float> v(n);
        for (auto& x : v) x = static_cast<float>(rng() % 7) - 3;  // many ties
        const int specials = static_cast<int>(rng() % 4);
        for (int k = 0; k < specials; ++k) v[rng() % n] = (rng() % 2) ? nan : ((rng() % 2) ? -inf : inf);
        if (round % 50 == 0) std::fill(v.begin(), v.end(), round % 100 == 0 ? nan : -inf);
        auto r = argmax(std::span<const float>(v));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->index, plainArgmax(v)) << ::testing::PrintToString(v);
        if (!std::isnan(v[r->index])) {
            EXPECT_EQ(r->value, v[r->index]);
        }
    }
}

// Long lists take a vectorised path: the same answers as the short one,
// wherever the maximum, its ties and NaN lie (lanes, blocks, tail).
TEST(VectorTest, ArgmaxOfLongListsMatchesTheSinglePass) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t n : {64u, 65u, 79u, 80u, 127u, 128u, 129u, 16384u, 151936u}) {
        std::vector<std::vector<float>> lists;
        std::vector<float> ramp(n);
        for (std::size_t i = 0; i < n; ++i) ramp[i] = static_cast<float>((i * 37) % 101) - 50.0f;
        lists.push_back(ramp);
        auto tail = ramp;
        tail[n - 1] = 1000;
        lists.push_back(tail);
        auto ties = ramp;
        ties[n / 3] = ties[n / 2] = ties[n - 2] = 500;
        lists.push_back(ties);
        auto withNan = ties;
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
            const auto top = maxValue(v);
            if (std::isnan(v[r->index])) ASSERT_FALSE(top);
            else ASSERT_TRUE(top && *top == v[r->index]);
        }
    }
}

}  // namespace
}  // namespace platform::accel
