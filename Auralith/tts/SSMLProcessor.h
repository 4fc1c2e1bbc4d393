#pragma once

// The small subset of SSML that Kokoro synthesis takes: phoneme, sub and
// say-as tags are replaced in place, and each phoneme tag becomes a phonetic
// override on the word where its content lands. Everything else, unknown or
// malformed markup included, passes through. Pure functions, safe on any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Auralith/tts/TtsPhoneticOverride.h"
#include "platform/text/Unicode.h"

namespace auralith {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the tag names none
        std::string ph;
        std::string content;
        friend bool operator==(const Phoneme&, const Phoneme&) = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        friend bool operator==(const Sub&, const Sub&) = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        friend bool operator==(const SayAs&, const SayAs&) = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    platform::text::TextRange range;  // from the "<" to the end of the closing tag, in bytes
    friend bool operator==(const SSMLParsedTag&, const SSMLParsedTag&) = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending word index
};

namespace SSMLTagParser {
// Every recognised tag, the last in the text first. Tag and attribute names
// match in any case; attribute values are taken as written.
std::vector<SSMLParsedTag> parse(std::string_view text);
}  // namespace SSMLTagParser

namespace SSMLProcessor {

SSMLProcessingResult process(std::string_view text);

// The number of words that end before byte offset `position` (a word still
// open there is not counted).
int wordCount(std::string_view text, std::size_t position);
// `wordCount` at each of the ascending `positions`, in one walk.
std::vector<int> wordCounts(std::string_view text, std::span<const std::size_t> positions);

// The `ph` value trimmed and split at blanks, or the whole trimmed value as one token.
std::vector<std::string> phonemeTokens(std::string_view ph);

// The tags replaced, with each phoneme tag's override (word index not yet
// set) and the byte offset in `text` where its content starts, in text order.
struct ReplacedTags {
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;
    std::vector<std::size_t> positions;
};
ReplacedTags replaceTags(std::string_view text);

// Overrides in text order, each given the word count at its position, ordered
// by word index; at an equal index the one further right comes first.
std::vector<TtsPhoneticOverride> anchoredOverrides(std::vector<TtsPhoneticOverride> overrides,
                                                   std::string_view text, std::span<const std::size_t> positions);

}  // namespace SSMLProcessor

}  // namespace auralith
