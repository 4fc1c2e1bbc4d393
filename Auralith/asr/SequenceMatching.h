#pragma once

// Where two token sequences coincide: used to stitch the results of
// overlapping audio windows. Pure functions; positions are 0-based.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace auralith {

struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

// The longest run of at least 2 ids (at most `maxOverlap`) that ends
// `previous` and begins `current`.
std::optional<SequenceMatch> findSuffixPrefixOverlap(std::span<const std::int64_t> previous,
                                                     std::span<const std::int64_t> current, std::int64_t maxOverlap);

// The longest run of at least 2 ids found both among the last
// `maxRunLength` positions of `previous` and starting at one of the first
// `startPositions` positions of `current`; on equal length the earliest in
// `previous`, then in `current`.
std::optional<SequenceMatch> findDuplicateRun(std::span<const std::int64_t> previous,
                                              std::span<const std::int64_t> current, std::int64_t maxRunLength,
                                              std::int64_t startPositions);

// Longest common subsequence of two lists under `matches` (which must answer
// the same for the same pair every time): the matched index pairs in
// ascending order, each with length 1. On a tie the walk back steps in the
// right list first. Empty when either list is empty or nothing matches.
template <class L, class R>
std::vector<SequenceMatch> alignTokenSequences(std::span<const L> left, std::span<const R> right,
                                               const std::function<bool(const L&, const R&)>& matches) {
    const std::size_t a = left.size(), n = right.size();
    std::vector<SequenceMatch> pairs;
    if (a == 0 || n == 0) return pairs;
    const std::size_t cols = n + 1;
    std::vector<std::int64_t> d((a + 1) * cols, 0);
    for (std::size_t i = 1; i <= a; ++i)
        for (std::size_t j = 1; j <= n; ++j)
            d[i * cols + j] = matches(left[i - 1], right[j - 1])
                                  ? d[(i - 1) * cols + j - 1] + 1
                                  : std::max(d[(i - 1) * cols + j], d[i * cols + j - 1]);
    std::size_t i = a, j = n;
    while (i > 0 && j > 0) {
        if (matches(left[i - 1], right[j - 1])) {
            pairs.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            if (i < 2 || j < 2) break;
            --i;
            --j;
        } else if (d[i * cols + j - 1] < d[(i - 1) * cols + j]) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

template <class T>
std::vector<SequenceMatch> alignTokenSequences(const std::vector<T>& left, const std::vector<T>& right,
                                               const std::function<bool(const T&, const T&)>& matches) {
    return alignTokenSequences<T, T>(std::span<const T>(left), std::span<const T>(right), matches);
}

}  // namespace auralith
