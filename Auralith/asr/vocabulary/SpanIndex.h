#pragma once

// Which spans of a transcript a vocabulary form could reach at a minimum
// similarity, found for all spans at once. Term-centric rescoring compares
// every term with every span; most pairs share too little to matter, and this
// index rules them out with a few byte-vector operations per 16 spans instead
// of a check per pair. It keeps exactly the spans whose summaries pass
// `mayReachSimilarity`, so it never rules out a span that could reach it.
//
// With I the characters two texts share (counted with multiplicity), the
// summary bound on their edit distance is max(length) − I: each character of
// either text beyond the shared ones needs an edit. The index holds one
// column of counts per character counter, position by position, so a form's
// shared counts for 16 spans at once are a few byte operations per counter
// the form uses.

#include <algorithm>
#include <array>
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
    // The same into `out`, replacing its contents (its storage is reused).
    void positions(std::vector<std::size_t>& out) const;
    // Empties the set, keeping its size.
    void clear() { std::fill(words_.begin(), words_.end(), std::uint64_t{0}); }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

// A transcript word as the index sees it: its summary, and whether it is
// plain ASCII (outside ASCII, characters may merge across a seam, so spans
// of several such words are kept for every form).
struct IndexedWord {
    const CharacterSummary* summary = nullptr;
    bool ascii = true;
};

// A form as the index queries it, worked out once: the counters its
// characters fall on, with their counts, and its length.
struct FormCounters {
    FormCounters() = default;
    explicit FormCounters(const CharacterSummary& form);
    std::size_t length = 0;
    std::size_t used = 0;  // counters in use, first in `counters`
    std::array<std::uint8_t, 32> counters{};
    std::array<std::uint8_t, 32> amounts{};
};

class SpanIndex {
public:
    // The transcript's single words; `floor` must outlive the index.
    SpanIndex(const std::vector<IndexedWord>& words, const SimilarityFloor& floor);
    // Spans of `count` (2 to 4) words, from the index of single words: glued,
    // or when `spaced` with a space between each two non-empty words. A word
    // that normalises to nothing drops out of a span.
    SpanIndex(const SpanIndex& single, std::size_t count, bool spaced);

    // Sets in `out` (one bit per transcript word) the spans whose summaries
    // may reach the floor against the form's, and the spans it cannot judge.
    void addCandidates(const FormCounters& form, PositionSet& out) const;
    void addCandidates(const CharacterSummary& form, PositionSet& out) const {
        addCandidates(FormCounters(form), out);
    }

private:
    static constexpr std::size_t kCounters = 32;
    // Counts saturate at 255, so longer spans are left to the exact check;
    // the length column holds 255 for them and for positions without a span.
    static constexpr std::uint8_t kUnjudged = 255;

    void finish();  // the required counts from the lengths

    const SimilarityFloor* floor_ = nullptr;
    std::size_t words_ = 0;                  // transcript words
    std::size_t spans_ = 0;                  // spans: positions 0 .. spans_ − 1
    std::size_t stride_ = 0;                 // bytes per column: one a word
    std::vector<std::uint8_t> counts_;       // counter → one count per position
    std::vector<std::uint8_t> lengths_;      // span length, or kUnjudged
    std::vector<std::uint8_t> required_;     // shared count a span needs against a form no longer than it
    std::vector<std::uint8_t> nonEmpty_;     // single words: 1 for a word with characters
    std::vector<std::uint8_t> ascii_;        // single words: 1 for plain ASCII
    std::vector<std::size_t> always_;        // spans never ruled out
};

}  // namespace auralith::vocabulary
