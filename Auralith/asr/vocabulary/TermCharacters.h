#pragma once

// Texts as lists of characters (grapheme clusters) for the vocabulary's edit
// distances. A text is split once and then compared many times, so each
// character becomes one 32-bit value: its code point when the cluster is a
// single code point after NFC, otherwise a process-wide number for that
// cluster above the Unicode range.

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

}  // namespace auralith::vocabulary
