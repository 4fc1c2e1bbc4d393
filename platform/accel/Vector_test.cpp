#include "platform/accel/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace platform::accel {
namespace {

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
    const std::vector<double> d{0.5, 2.5, 2.5};
    EXPECT_EQ(argmax(std::span<const double>(d))->index, 1u);
    EXPECT_EQ(argmax(std::span<const double>(d))->value, 2.5);
}

// Long lists take the four-lane path: it must pick what a plain scan picks,
// ties, NaN and infinities included, wherever they fall.
TEST(Vector, ArgmaxOfLongListsMatchesAPlainScan) {
    auto plain = [](const std::vector<float>& v) {
        std::size_t best = 0;
        while (best < v.size() && std::isnan(v[best])) ++best;
        if (best == v.size()) return std::size_t{0};
        for (std::size_t i = best + 1; i < v.size(); ++i)
            if (v[i] > v[best]) best = i;
        return best;
    };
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
        ASSERT_EQ(r->index, plain(v)) << ::testing::PrintToString(v);
        if (!std::isnan(v[r->index])) {
            EXPECT_EQ(r->value, v[r->index]);
        }
    }
}

}  // namespace
}  // namespace platform::accel
