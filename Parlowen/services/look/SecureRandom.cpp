/*
 * Hands out 64-bit words from the platform's secure generator through one shared instance, and
 * maps a word onto 0..upperBound-1 by multiplying and keeping the high half.
 */
#include "Parlowen/services/look/SecureRandom.h"

#include "platform/values/SecureRandom.h"

namespace parlowen {

std::uint64_t SecureRandomWords::nextWord() { return platform::secureRandomWord(); }

SecureRandomWords& SecureRandomWords::shared() {
    static SecureRandomWords source;
    return source;
}

std::uint64_t boundedRandom(std::uint64_t upperBound, RandomWordSource& source) {
    if (upperBound <= 1) return 0;
    unsigned __int128 product = static_cast<unsigned __int128>(source.nextWord()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    // The threshold is always below upperBound, so only low halves under the bound need the
    // modulo; with upperBound 3 the threshold is 1.
    if (low < upperBound) {
        const std::uint64_t threshold = (0 - upperBound) % upperBound;  // 2^64 mod upperBound
        while (low < threshold) {
            product = static_cast<unsigned __int128>(source.nextWord()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace parlowen
