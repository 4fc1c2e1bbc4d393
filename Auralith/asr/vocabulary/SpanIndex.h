#pragma once

// Which spans of a transcript a vocabulary form could reach at a minimum
// similarity, found for all spans at once. Term-centric rescoring compares
// every term with every span; most pairs share too little to matter, and this
// index rules them out with a few vector operations per form instead of a
// check per pair. It keeps exactly the spans whose summaries pass
// `mayReachSimilarity`, so it never rules out a span that could reach it.
//
// With I the characters two texts share (counted with multiplicity), the
// summary bound on their edit distance is max(length) − I: each character
// of either text beyond the shared ones needs an edit. The index keeps its
// spans ordered by length with one column of counts per character counter,
// so a form's shared counts come from a few byte operations per 16 spans and
// lengths that cannot reach the floor are not looked at.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Auralith/asr/vocabulary/TermCharacters.h"

namespace auralith::vocabulary {

// One bit per transcript position.
class PositionSet {
public:
    PositionSet() = default;
    explicit PositionSet(std::size_t size) : words_((size + 63) / 64, 0), size_(size) {}

    void set(std::size_t position) { words_[position / 64] |= std::uint64_t{1} << (position % 64); }
    bool test(std::size_t position) const { return (words_[position / 64] >> (position % 64)) & 1; }
    PositionSet& operator|=(const PositionSet& other);
    // Every set position in ascending order.
    std::vector<std::size_t> positions() const;

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

class SpanIndex {
public:
    // `spans[p]` is the summary of the span starting at position p, or null
    // for a span the index cannot judge (kept for every form).
    explicit SpanIndex(const std::vector<const CharacterSummary*>& spans);

    // Sets in `out` the spans whose summaries may reach `floor` against the
    // form's summary (`mayReachSimilarity`), and the spans it cannot judge.
    void addCandidates(const CharacterSummary& form, const SimilarityFloor& floor, PositionSet& out);

private:
    // Counts saturate at 255, so longer texts are left to the exact check.
    static constexpr std::size_t kJudgedLength = 255;
    static constexpr std::size_t kCounters = 32;

    std::vector<std::size_t> always_;           // positions never judged
    std::vector<std::uint32_t> order_;          // judged positions, shortest span first
    std::vector<std::uint32_t> lengthStart_;    // length → first index of that length in order_
    std::size_t shortest_ = kJudgedLength;      // the lengths order_ holds
    std::size_t longest_ = 0;
    std::size_t stride_ = 0;                    // bytes per counter column (padded to 16)
    std::vector<std::uint8_t> counts_;          // counter → one count per index of order_
    std::vector<std::uint8_t> shared_;          // scratch: shared characters per index
};

}  // namespace auralith::vocabulary
