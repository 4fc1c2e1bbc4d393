#pragma once

// A user's custom vocabulary: the terms the recogniser is to prefer, the two
// file forms they come in (a JSON file with thresholds and a plain-text list),
// the clean-up applied to every term while loading, and the default thresholds
// of context biasing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/vocabulary/CtcModels.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    std::string textLowercased;  // derived from `text`; never read or written

    CustomVocabularyTerm() = default;
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int>> tokenIds = std::nullopt,
                         std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    // A term object; "text" required, the rest optional and checked for type.
    static platform::Result<CustomVocabularyTerm> fromJson(const nlohmann::ordered_json& json);
    // The same keys; absent values are omitted.
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;
};

// The JSON form of a vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    static platform::Result<CustomVocabularyConfig> fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;
};

namespace ContextBiasingConstants {
inline constexpr float defaultMinKeywordScore = -15.0f;
inline constexpr float defaultMinCtcScore = -12.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float shortSpanLengthRatio = 0.75f;
inline constexpr float shortSpanMinSimilarity = 0.8f;
inline constexpr float stopwordMinSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float fallbackMinSimilarity = 0.5f;
inline constexpr double defaultMarginSeconds = 0.5;
inline constexpr int smallVocabThreshold = 10;
// Not a threshold of the constants table, but the one every loader defaults to.
inline constexpr int defaultMinTermLength = 3;

struct VocabSizeConfig {
    float minSimilarity = 0.5f;
    float cbw = 3.0f;
    friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
};

// Up to `smallVocabThreshold` terms: (0.5, 3.0); more: (0.6, 2.5).
VocabSizeConfig configForVocabSize(std::size_t termCount);
}  // namespace ContextBiasingConstants

struct SanitizedTerm {
    std::string text;
    std::vector<std::string> warnings;
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int minTermLength = ContextBiasingConstants::defaultMinTermLength;

    // A JSON vocabulary file; read and decoding errors pass unchanged. Terms
    // are sanitised, warned about (category "CustomVocabulary") or dropped.
    static platform::Result<CustomVocabularyContext> load(const std::filesystem::path& file);
    // A plain-text list: one term per line, "term: alias, alias", "#" comments;
    // every term weighs 10.0 and the thresholds are the defaults.
    static platform::Result<CustomVocabularyContext> loadTextList(const std::filesystem::path& file);
    // Prepares and loads the variant's CTC models (default cache folder),
    // reads the plain-text list at `path` and gives every term the ids of the
    // CTC tokenizer in that folder; a term that encodes to nothing is dropped.
    // The first error met passes unchanged.
    static platform::Task<platform::Result<std::pair<CustomVocabularyContext, CtcModels>>> loadWithCtcTokens(
        AsrModelSource source, std::string path, CtcModelVariant variant);
    // Parses the text of a plain-text list (what `loadTextList` reads).
    static CustomVocabularyContext fromTextList(std::string_view text);

    // Removes line breaks and blanks other than the plain space when the text
    // holds control characters, and lists what looks doubtful, in the order:
    // control characters, diacritics, numbers, unusual characters.
    static SanitizedTerm sanitizeTerm(std::string_view text);
};

}  // namespace auralith
