#pragma once

// Shared between the chunker and the phoneme resolution; not for other users.

#include <optional>
#include <string>
#include <string_view>

#include "Auralith/tts/KokoroChunker.h"

namespace auralith::chunker_detail {

bool isAscii(std::string_view s);
// User-perceived characters.
std::size_t characterCount(std::string_view s);
std::string_view firstCharacter(std::string_view s);
std::string_view lastCharacter(std::string_view s);
std::string_view dropLastCharacters(std::string_view s, std::size_t count);
const KokoroChunker::Tokens* find(const LexiconWordMap& map, std::string_view key);

// The lexicon and suffix steps, which need no model: `decided` when they
// settled the word (with its tokens, or nothing and its key in `missing`).
struct LocalResolution {
    bool decided = false;
    std::optional<KokoroChunker::Tokens> tokens;
};
LocalResolution resolveWithoutModel(std::string_view word, std::string_view key, const LexiconWordMap& wordToPhonemes,
                                    const LexiconWordMap& caseSensitiveWordToPhonemes,
                                    const KokoroChunker::VocabularyTokens& vocabularyTokens,
                                    KokoroChunker::MissingWords& missing);

// The steps from the model on: model, number words, letter names, missing.
platform::Task<platform::Result<std::optional<KokoroChunker::Tokens>>> resolveWithModel(
    std::string key, const LexiconWordMap& wordToPhonemes, const KokoroChunker::VocabularyTokens& vocabularyTokens,
    KokoroChunker::MissingWords& missing, std::optional<MultilingualG2PLanguage> language,
    KokoroChunker::Services services, KokoroChunker::ModelAnswers* answers);

}  // namespace auralith::chunker_detail
