#pragma once

// The SplitMix64 step: advance a 64-bit state by the golden-ratio increment
// and mix it into one output. The engines that draw from it differ in how
// they seed it and turn its outputs into numbers, so only this step is shared.

#include <cstdint>

namespace auralith {

inline constexpr std::uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ull;

// The output for a state that has already been advanced.
constexpr std::uint64_t splitMix64Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Advances `state` and returns its mixed output.
constexpr std::uint64_t splitMix64Next(std::uint64_t& state) {
    state += kSplitMix64Increment;
    return splitMix64Mix(state);
}

}  // namespace auralith
