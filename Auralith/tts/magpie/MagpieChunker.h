#pragma once

// Splits text into the pieces Magpie synthesises one after another: sentences,
// short ones joined, long ones cut at clause marks, then conjunctions, then
// between words. Characters are user-perceived characters (grapheme clusters).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

struct MagpieTextChunk {
    // Trimmed and never empty.
    std::string text;
    std::int64_t estimatedCodes = 0;
    std::int64_t pauseAfterMs = 0;
    friend bool operator==(const MagpieTextChunk&, const MagpieTextChunk&) = default;
};

namespace MagpieChunker {
inline constexpr std::int64_t maxCodesPerChunk = 220;
inline constexpr std::int64_t minCodesPerChunk = 30;
inline constexpr std::int64_t sentencePauseMs = 250;
inline constexpr std::int64_t clausePauseMs = 80;
inline constexpr std::int64_t defaultPauseMs = 100;
inline constexpr std::int64_t firstChunkMaxCodes = 50;

// Audio frames per character for the language.
double codesPerCharacter(MagpieLanguage language);
// ceiling(rate × characters).
std::int64_t estimate(std::string_view text, MagpieLanguage language);
// By the last character: sentence end 250, clause mark 80, anything else 100.
std::int64_t pauseAfter(std::string_view text);

// The chunks in reading order; none for blank text.
std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);
// As above, but the first chunk stays within `firstChunkMaxCodes` when the first
// sentence can be cut, so streaming can start speaking early.
std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language, std::int64_t firstChunkMaxCodes);
}  // namespace MagpieChunker

}  // namespace auralith
