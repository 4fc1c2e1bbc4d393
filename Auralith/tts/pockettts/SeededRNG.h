#pragma once

// PocketTTS's seedable random source: xoshiro256** whose four state words are
// the first four outputs of splitmix64 started at the seed. A value type:
// advancing a copy leaves the original where it was.

#include <array>
#include <cstdint>

namespace auralith {

struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);

    std::uint64_t next();
    // Uniform in [0, upperBound) by multiply-and-reject on 32 bits; upperBound ≥ 1.
    std::uint32_t next(std::uint32_t upperBound);

    friend bool operator==(const SeededRNG&, const SeededRNG&) = default;
};

}  // namespace auralith
