/*
 * Checks that HugePageArray allocates zero-filled, writable storage, switching to a
 * huge-page-aligned mapping at one huge page of bytes, that empty and moved-from arrays hold
 * nothing, and that HugePageVector::assignZeroed leaves only zeros whether it grows or shrinks.
 */
#include "platform/values/HugePageArray.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::HugePageArray;

// Sizes on both sides of the 2 MB switch from calloc to an aligned mapping.
TEST(HugePageArray, IsZeroFilledWritableAndAlignedWhenLarge) {
    // Exactly the number of elements that fill one huge page, so perHuge - 1 is the largest count
    // still expected from calloc.
    constexpr std::size_t perHuge = HugePageArray<std::uint64_t>::hugePageBytes / sizeof(std::uint64_t);
    const struct {
        std::size_t count;
        bool mapped;
    } cases[] = {{1, false}, {1000, false}, {perHuge - 1, false}, {perHuge, true}, {3 * perHuge + 5, true}};
    for (const auto& c : cases) {
        HugePageArray<std::uint64_t> a(c.count);
        ASSERT_EQ(a.size(), c.count);
        EXPECT_EQ(a.isHugePageMapped(), c.mapped) << c.count;
        if (c.mapped)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % HugePageArray<std::uint64_t>::hugePageBytes, 0u);
        bool zero = true;
        for (std::size_t i = 0; i < c.count; ++i) zero = zero && a[i] == 0;
        EXPECT_TRUE(zero) << c.count;
        a[0] = 7;
        a[c.count - 1] = 9;  // the last element is inside the mapping
        // With one element both writes hit the same slot, so 9 + 9 = 18; otherwise 7 + 9 = 16.
        EXPECT_EQ(a[0] + a[c.count - 1], c.count == 1 ? 18u : 16u);
    }
}

TEST(HugePageArray, EmptyAndMovedFromHoldNothing) {
    HugePageArray<int> none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
    HugePageArray<int> zero(0);
    EXPECT_TRUE(zero.empty());

    HugePageArray<int> a(1 << 20);
    a[123] = 5;
    const int* data = a.data();
    // The move hands over the same buffer, so the pointer taken before it still matches.
    HugePageArray<int> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b[123], 5);
    HugePageArray<int> c(10);
    // Move assignment replaces c's ten elements with b's buffer.
    c = std::move(b);
    EXPECT_EQ(c.size(), std::size_t{1} << 20);
    EXPECT_EQ(c[123], 5);
    EXPECT_TRUE(c.isHugePageMapped());
}

// Growing takes fresh (zero) memory, shrinking clears in place; the contents
// before count for nothing either way.
TEST(HugePageVector, AssignZeroedLeavesOnlyZeros) {
    platform::HugePageVector<std::uint32_t> v;
    for (std::uint32_t i = 1; i <= 100; ++i) v.push_back(i);
    // Grows, shrinks to 50, grows again and empties, so each step starts from storage the previous
    // step wrote into.
    for (const std::size_t count : {std::size_t{1} << 20, std::size_t{50}, std::size_t{1} << 20, std::size_t{0}}) {
        v.assignZeroed(count);
        ASSERT_EQ(v.size(), count);
        bool zero = true;
        for (std::size_t i = 0; i < count; ++i) zero = zero && v[i] == 0;
        EXPECT_TRUE(zero) << count;
        // Leaves a nonzero value for the next round to clear.
        if (count) v[count - 1] = 7;
    }
}

}  // namespace
