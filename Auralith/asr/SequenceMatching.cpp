/*
 * Finds runs of token ids that two sequences share by comparing equal-length slices through
 * equalRuns. findSuffixPrefixOverlap tries lengths from the largest possible down to 2, so its
 * first hit is the longest run that ends previous and begins current. findDuplicateRun also goes
 * from longest to shortest. It slides each length over a window at the end of previous and over
 * the first startPositions starts of current. Ties therefore go to the earliest position in
 * previous, then in current. Neither function reports a run shorter than 2.
 */
#include "Auralith/asr/SequenceMatching.h"

namespace auralith {

namespace {
// Compares length ids from aStart in a with those from bStart in b; callers keep both ranges in
// bounds.
bool equalRuns(std::span<const std::int64_t> a, std::size_t aStart, std::span<const std::int64_t> b,
               std::size_t bStart, std::size_t length) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(aStart),
                      a.begin() + static_cast<std::ptrdiff_t>(aStart + length),
                      b.begin() + static_cast<std::ptrdiff_t>(bStart));
}
}  // namespace

std::optional<SequenceMatch> findSuffixPrefixOverlap(std::span<const std::int64_t> previous,
                                                     std::span<const std::int64_t> current, std::int64_t maxOverlap) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    // A run of 2 needs both sequences and the cap to allow 2, so maxOverlap 1 ends here even for
    // equal sequences.
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    // Example: previous {5,6,7}, current {6,7,8}; length 3 fails, length 2 matches {6,7}, giving
    // {1, 0, 2}.
    for (std::int64_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        if (equalRuns(previous, static_cast<std::size_t>(p - length), current, 0, static_cast<std::size_t>(length)))
            return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

std::optional<SequenceMatch> findDuplicateRun(std::span<const std::int64_t> previous,
                                              std::span<const std::int64_t> current, std::int64_t maxRunLength,
                                              std::int64_t startPositions) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    // With p 10 and maxRunLength 3 the window starts at 7, and j runs up to p - length so the run
    // ends inside previous.
    const std::int64_t searchStart = std::max<std::int64_t>(p - maxRunLength, 0);
    for (std::int64_t length = std::min(c, maxRunLength); length >= 2; --length) {
        // A run longer than the window cannot fit, so it goes on to shorter lengths.
        if (searchStart > p - length) continue;
        // The start in current is capped both by startPositions and by where a run of this length
        // still fits.
        const std::int64_t starts = std::min(c - length + 1, startPositions);
        for (std::int64_t j = searchStart; j <= p - length; ++j)
            for (std::int64_t k = 0; k < starts; ++k)
                if (equalRuns(previous, static_cast<std::size_t>(j), current, static_cast<std::size_t>(k),
                              static_cast<std::size_t>(length)))
                    return SequenceMatch{j, k, length};
    }
    return std::nullopt;
}

}  // namespace auralith
