#pragma once

// Inline pronunciation markup ("[tomato](/təˈmɑːtoʊ/)"), the override records
// it yields, their merge with SSML overrides, and the fitting of IPA tokens
// onto a synthesis vocabulary. Pure functions, safe on any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/Regex.h"

namespace auralith {

// One word of the final text spoken with given phonemes.
struct TtsPhoneticOverride {
    int wordIndex = 0;                     // zero-based among the words of the final text
    std::vector<std::string> tokens;       // split at white space, or the whole string as one
    std::vector<std::string> scalarTokens; // one per Unicode scalar, white space included
    std::string raw;                       // the phonemes as written between the slashes, trimmed
    std::string word;                      // the word as written between the brackets, trimmed, NFC
    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

namespace TtsTextPreprocessor {

struct PhonemeTokens {
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    friend bool operator==(const PhonemeTokens&, const PhonemeTokens&) = default;
};

struct ParsedPhoneticOverride {
    std::string word;      // between the brackets, untrimmed
    std::string phonemes;  // between the slashes, trimmed
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    std::size_t end = 0;  // byte offset just after the closing ")"
};

struct ExtractedOverrides {
    std::string text;  // every valid markup replaced by its word
    std::vector<TtsPhoneticOverride> overrides;  // in text order
};

PhonemeTokens parsePhonemeTokens(std::string_view phonemes);
// The markup that starts at byte offset `position` (a "[" character), or nothing.
std::optional<ParsedPhoneticOverride> parsePhoneticOverride(std::string_view text, std::size_t position);
std::vector<std::string> unicodeScalarTokens(std::string_view text);
// Whether `character` (one grapheme cluster) starts or continues a word: a
// letter, a number, an apostrophe or an emoji; a character of combining marks
// only continues one directly after a word character.
bool isWordCharacter(std::string_view character, bool afterWordCharacter);
// True when at least one scalar of `character` is not a combining mark.
bool hasNonMarkScalar(std::string_view character);
// `positions` (ascending byte offsets into `text`) are rewritten to the
// offsets of the same places in the result; a place inside a markup goes to
// the start of its word.
ExtractedOverrides extractPhoneticOverrides(std::string_view text, std::span<std::size_t> positions = {});
// Both lists ordered by word index; at an equal index the SSML override comes first.
std::vector<TtsPhoneticOverride> mergeOverrides(const std::vector<TtsPhoneticOverride>& ssml,
                                                const std::vector<TtsPhoneticOverride>& inline_);
// The markup as a pattern for other steps: group 1 is the content of the parentheses.
const platform::text::Regex& phoneticOverridePattern();

}  // namespace TtsTextPreprocessor

// Fits IPA tokens onto the symbols a vocabulary holds: a token itself, a pair
// of neighbours as one symbol, or an alias ("tʃ" -> "ʧ", "ɹ" -> "r"); tokens
// with no way into the vocabulary are dropped.
std::vector<std::string> mapIpaTokensToVocabulary(const std::vector<std::string>& tokens,
                                                  const std::unordered_set<std::string>& vocabulary);

}  // namespace auralith
