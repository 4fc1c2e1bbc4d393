/*
 * Checks that the rotary tables follow the single-precision formula. It also checks that positions
 * computed outside the table match table rows exactly.
 */
#include "Auralith/asr/qwen3/Qwen3RoPE.h"

#include <gtest/gtest.h>

#include <cmath>

namespace auralith {
namespace {

TEST(Qwen3RoPE, TablesFollowTheSinglePrecisionFormula) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.invFreq.size(), 64u);
    ASSERT_EQ(rope.cosTable.size(), 512u * 128u);
    // At position 0 every angle is 0, so the whole first row is cosine 1 and sine 0.
    EXPECT_EQ(rope.invFreq[0], 1.0f);
    EXPECT_FLOAT_EQ(rope.invFreq[63], static_cast<float>(1.0 / std::pow(1000000.0, 126.0 / 128.0)));
    for (int j = 0; j < 128; ++j) {
        EXPECT_EQ(rope.cosTable[j], 1.0f);
        EXPECT_EQ(rope.sinTable[j], 0.0f);
    }
    // Row 300: the rotate-half layout repeats the 64 values.
    const auto [c, s] = rope.cosSin(300);
    for (int j = 0; j < 64; ++j) {
        EXPECT_EQ(c[j], c[j + 64]);
        EXPECT_EQ(s[j], s[j + 64]);
        // Compared only within a tolerance, since the double-precision cos here differs from the
        // float computation.
        EXPECT_NEAR(c[j], std::cos(300.0 * rope.invFreq[j]), 2e-4);
    }
}

TEST(Qwen3RoPE, RowsPastTheTableAreComputedTheSameWay) {
    const Qwen3RoPE rope;
    const auto table = rope.cosSin(510, 2);
    // Row 512 sends all three rows down the computed path, so its first two rows must equal the
    // copied ones bit for bit.
    const auto computed = rope.cosSin(510, 3);
    ASSERT_EQ(table.first.size(), 256u);
    ASSERT_EQ(computed.first.size(), 384u);
    EXPECT_EQ(std::vector<float>(computed.first.begin(), computed.first.begin() + 256), table.first);
    EXPECT_EQ(std::vector<float>(computed.second.begin(), computed.second.begin() + 256), table.second);

    const auto none = rope.cosSin(0, 0);
    EXPECT_TRUE(none.first.empty());
    EXPECT_TRUE(none.second.empty());

    // Filled with 7 so that a value fill failed to write would show.
    std::vector<float> c(128, 7.0f), s(128, 7.0f);
    rope.fill(600, c, s);
    EXPECT_EQ(c, rope.cosSin(600, 1).first);
    EXPECT_EQ(s, rope.cosSin(600, 1).second);
    // invFreq[0] is 1, so the first cosine of position 600 is cos(600).
    EXPECT_NEAR(c[0], std::cos(600.0), 1e-4);
    rope.fill(5, c, s);
    EXPECT_EQ(c, std::vector<float>(rope.cosTable.begin() + 5 * 128, rope.cosTable.begin() + 6 * 128));
}

}  // namespace
}  // namespace auralith
