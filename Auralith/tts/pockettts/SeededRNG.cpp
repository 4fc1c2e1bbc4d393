/*
 * Seeds the xoshiro256** state from splitmix64, then draws plain 64-bit values and bounded values
 * from it.
 */
#include "Auralith/tts/pockettts/SeededRNG.h"

#include <bit>
#include <cassert>

#include "Auralith/foundation/SplitMix64.h"

namespace auralith {

SeededRNG::SeededRNG(std::uint64_t seed) {
    // Each call yields the next splitmix64 output from seed, so the four words are filled in
    // order.
    for (auto& word : state) word = splitMix64Next(seed);
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state;
    // The output is taken from s1 before the state moves.
    const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 45);
    return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
    assert(upperBound >= 1);
    const std::uint64_t bound = upperBound;
    // The product's high 32 bits are the result in [0, bound), and its low 32 bits decide
    // rejection.
    std::uint64_t m = (next() & 0xFFFFFFFFULL) * bound;
    auto low = static_cast<std::uint32_t>(m);
    if (low < upperBound) {
        // threshold is 2^32 mod bound, which is below bound, so only a low part under bound can be
        // rejected; for bound 3 it is 1, and for bound 1 it is 0.
        const std::uint32_t threshold = static_cast<std::uint32_t>((0x100000000ULL - bound) % bound);
        while (low < threshold) {
            m = (next() & 0xFFFFFFFFULL) * bound;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace auralith
