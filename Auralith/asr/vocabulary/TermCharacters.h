#pragma once

// Texts as lists of characters (grapheme clusters) for the vocabulary's edit
// distances. A text is split once and then compared many times, so each
// character becomes one 32-bit value: its code point when the cluster is a
// single code point after NFC, otherwise a process-wide number for that
// cluster above the Unicode range.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace auralith::vocabulary {

using Characters = std::vector<char32_t>;

// The characters of the text as it is.
Characters characters(std::string_view text);
// The number of characters of the text.
std::size_t characterCount(std::string_view text);
// The characters of the lower-cased text (full Unicode lower-case mapping).
Characters lowercasedCharacters(std::string_view text);

// Full Unicode lower-casing, with a shortcut for ASCII.
std::string lowercased(std::string_view text);

std::size_t editDistance(const Characters& a, const Characters& b);
// The edit distance when it is at most `limit`, otherwise some value above
// `limit` (bit-parallel for texts of up to 64 characters).
std::size_t distanceWithin(const Characters& a, const Characters& b, std::size_t limit);

// 1 − edit distance ÷ the longer length, 1 when both are empty, as a 32-bit
// float. When the result would be below `floor` the computation may stop
// early and return −1 instead; a floor of 0 or less always gives the exact value.
float similarity(const Characters& a, const Characters& b, float floor = 0.0f);

// A cheap summary of a text for ruling out similar pairs before the edit
// distance: its length and how often its characters occur, folded onto 32
// counters (saturating at 255).
struct CharacterSummary {
    std::size_t length = 0;
    std::array<std::uint8_t, 32> counts{};
};
CharacterSummary summary(const Characters& characters);
// False only when the two texts cannot reach `floor` in `similarity`: the
// length difference, or the characters of either that the other lacks (each
// needs an edit of its own), already cost too much.
bool mayReachSimilarity(const CharacterSummary& a, const CharacterSummary& b, float floor);

// The largest edit distance `similarity` lets through at `floor` between
// texts whose longer one has `longer` characters: every distance when the
// floor is 0 or less (or NaN).
std::size_t distanceLimit(float floor, std::size_t longer);

// For one floor, the largest edit distance whose similarity reaches it, per
// longer length, worked out once with the arithmetic of `similarity`.
class SimilarityFloor {
public:
    explicit SimilarityFloor(float floor);
    float floor() const { return floor_; }
    // distanceLimit(floor(), longer), from the table where it has the length.
    std::size_t limit(std::size_t longer) const {
        return longer < kTabled ? limits_[longer] : distanceLimit(floor_, longer);
    }
    // The largest distance that reaches the floor between texts whose longer
    // one has `longer` (below 256) characters, or −1 when none does.
    int maxDistance(std::size_t longer) const { return reachable_ ? limits_[longer] : -1; }
    // Whether `distance` edits between texts whose longer one has `longer`
    // characters leave a similarity at or above the floor.
    bool reaches(std::size_t distance, std::size_t longer) const {
        if (!reachable_) return false;
        if (longer < kTabled) return distance <= limits_[longer];
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer) >= floor_;
    }

private:
    static constexpr std::size_t kTabled = 256;
    float floor_ = 0;
    bool reachable_ = true;  // false for a floor above 1 (or NaN), which nothing reaches
    std::array<std::uint16_t, kTabled> limits_{};
};

// A text of 1 to 64 characters prepared once as the pattern of the
// bit-parallel edit distance, for comparing it with many ASCII texts (the
// normalised words of most transcripts) without splitting or joining them:
// the text is given as pieces, glued or with one space between each two
// non-empty ones.
class Pattern {
public:
    static constexpr std::size_t kMaxLength = 64;
    // `characters` must have 1 to kMaxLength characters.
    explicit Pattern(const Characters& characters);
    std::size_t size() const { return size_; }

    // `similarity` of the pattern and the text of the (ASCII) pieces, whose
    // length is `textLength`, at the floor.
    float similarity(const std::string_view* pieces, std::size_t count, bool spaced, std::size_t textLength,
                     const SimilarityFloor& floor) const;

private:
    std::size_t distanceWithin(const std::string_view* pieces, std::size_t count, bool spaced,
                               std::size_t textLength, std::size_t limit) const;

    std::array<std::uint64_t, 128> occurs_{};  // ASCII character → the pattern positions holding it
    std::size_t size_ = 0;
};

// The larger of the two surpluses of characters one text has over the
// other: each needs an edit of its own. Characters that fold onto one
// counter, or saturate it, only make the bound smaller, never wrong.
inline std::size_t unmatchedCharacters(const CharacterSummary& a, const CharacterSummary& b) {
    unsigned surplusA = 0;
    unsigned surplusB = 0;
    for (std::size_t k = 0; k < 32; ++k) {
        const unsigned x = a.counts[k];
        const unsigned y = b.counts[k];
        surplusA += x > y ? x - y : 0;
        surplusB += y > x ? y - x : 0;
    }
    return std::max(surplusA, surplusB);
}

// The same as above for a floor worked out beforehand; inline, as the
// term-centric search runs it for every span a form may reach.
inline bool mayReachSimilarity(const CharacterSummary& a, const CharacterSummary& b, const SimilarityFloor& floor) {
    if (floor.floor() <= 0.0f) return true;
    const std::size_t longer = std::max(a.length, b.length);
    if (longer == 0) return true;
    const std::size_t lengthGap = a.length > b.length ? a.length - b.length : b.length - a.length;
    if (!floor.reaches(lengthGap, longer)) return false;
    return floor.reaches(std::max(lengthGap, unmatchedCharacters(a, b)), longer);
}

}  // namespace auralith::vocabulary
