#pragma once

// The finalising mix of splitmix64, which several engines' seeded generators
// build on. Each engine keeps its own stepping (increment, word count, order),
// so only this step is shared.

#include <cstdint>

namespace auralith {

inline constexpr std::uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ULL;

constexpr std::uint64_t splitMix64Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace auralith
