#pragma once

// Which spans of a transcript a vocabulary form could reach at a minimum
// similarity, found for all spans at once. Term-centric rescoring compares
// every term with every span; most pairs share too little to matter, and this
// index rules them out with a few bit operations per form instead of a check
// per pair. It never rules out a span that could reach the similarity.
//
// Two necessary conditions are used: the length difference alone must not
// cost too much, and, where the edit budget is small against the length,
// the span must share a character pair (bigram) with the form: with d edits,
// two texts share at least max(length) − 1 − 2d bigrams.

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
    // ORs in a set stored as `data` (as many 64-bit words as this set has).
    void unite(const std::uint64_t* data);
    PositionSet& operator&=(const PositionSet& other);
    // Position p gets the bit of position p + offset.
    PositionSet shiftedDown(std::size_t offset) const;
    // Every set position in ascending order.
    std::vector<std::size_t> positions() const;

    std::uint64_t* data() { return words_.data(); }
    const std::uint64_t* data() const { return words_.data(); }
    std::size_t wordCount() const { return words_.size(); }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

// The texts an index covers: for each transcript position the normalised
// word's characters (empty for a word that normalises to nothing) and
// whether it is plain ASCII (outside ASCII, characters may merge across a
// seam, so such spans are always kept).
struct IndexedWord {
    const Characters* characters = nullptr;
    bool ascii = true;
};

class SpanIndex {
public:
    // `joinWords` is the number of words a span holds (1 to 4); `spaced`
    // tells whether its words are joined with a space (phrases) or glued.
    SpanIndex(const std::vector<IndexedWord>& words, std::size_t joinWords, bool spaced);

    // The spans starting at each position that `form` may reach at `floor` (> 0).
    PositionSet candidates(const Characters& form, float floor) const;

private:
    static constexpr std::size_t kLengthSlots = 64;  // the last one holds every longer span
    static std::size_t bigramKey(char32_t a, char32_t b) { return (a % 32) * 32 + (b % 32); }

    std::size_t size_ = 0;
    std::size_t words_ = 0;                 // 64-bit words per position set
    std::vector<std::uint64_t> byLength_;  // span length → spans of that length, one set after another
    std::vector<std::uint64_t> bigrams_;   // bigram key → spans holding it
    std::vector<bool> usedBigram_;
    PositionSet always_;                   // spans this index cannot judge
};

}  // namespace auralith::vocabulary
