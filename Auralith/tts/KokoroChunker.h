#pragma once

// Kokoro text → chunks of phoneme tokens that each fit one model call, and
// where each word's tokens come from (phonetic override, custom lexicon, the
// two lexicon maps, English suffix rules, a grapheme-to-phoneme model, number
// words, letter names). No instances and no state between calls: everything
// a call needs is passed in, and the constant tables are built once.
//
// The map, set and lexicon arguments of the asynchronous operations are taken
// by reference: the caller keeps them alive until the task has finished.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/KokoroLanguageServices.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/MultilingualG2PModel.h"
#include "Auralith/tts/TtsCustomLexicon.h"
#include "Auralith/tts/TtsPhoneticOverride.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

// One model call's worth of text.
struct TextChunk {
    std::vector<std::string> words;     // words that gave tokens, in order
    std::vector<std::string> atoms;     // words and vocabulary punctuation placed, in order
    std::vector<std::string> phonemes;  // vocabulary tokens, " " between two words
    float totalFrames = 0;
    std::int64_t pauseAfterMs = 0;
    std::string text;  // the atoms joined for display
    friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct KokoroChunker {
    using Tokens = std::vector<std::string>;
    // Every token of the Kokoro vocabulary.
    using VocabularyTokens = std::unordered_set<std::string>;
    // Lookup keys of words that no source could pronounce (sorted for the log).
    using MissingWords = std::set<std::string, std::less<>>;

    // The shared models the resolution asks and the language services that
    // cut sentences and tag punctuation.
    struct Services {
        G2PModel& g2pModel;
        MultilingualG2PModel& multilingualG2PModel;
        KokoroLanguageServices& languageServices;
    };

    // Answers of the grapheme-to-phoneme models within one chunking call, by
    // lookup key: a word unknown to the lexicons is sent to a model once per
    // call, however often it is counted.
    using ModelAnswers = std::map<std::string, std::optional<Tokens>, std::less<>>;

    enum class AtomKind { word, punctuation };
    struct AtomToken {
        std::string text;
        AtomKind kind = AtomKind::word;
        friend bool operator==(const AtomToken&, const AtomToken&) = default;
    };

    static const AppLogger& logger();
    static const std::set<std::string, std::less<>>& apostropheCharacters();
    static const std::set<std::string, std::less<>>& attachingPunctuation();
    static const std::set<std::string, std::less<>>& clausePunctuation();
    static const std::vector<std::string>& clauseSeparators();
    static const std::set<std::string, std::less<>>& vowelPhonemes();
    static const std::map<std::string, Tokens, std::less<>>& letterNames();

    // ---- Chunking ----

    // The chunks of `text` in order; fails only with a model's error.
    static platform::Task<platform::Result<std::vector<TextChunk>>> chunk(
        std::string text, const LexiconWordMap& wordToPhonemes, const LexiconWordMap& caseSensitiveWordToPhonemes,
        const TtsCustomLexicon* customLexicon, int capacity, bool reserveExtraToken,
        const VocabularyTokens& vocabularyTokens, std::vector<TtsPhoneticOverride> phoneticOverrides,
        std::optional<MultilingualG2PLanguage> g2pLanguage, Services services);

    // max(capacity − (reserveExtraToken ? 3 : 2) − 12, 1).
    static int tokenBudget(int capacity, bool reserveExtraToken);
    // The budget clamped to 1 … TtsConstants::maxTokenCount.
    static int mergeThreshold(int tokenBudget);
    // Words and marks: white space ends a word, letters, numbers, apostrophes
    // (as "'") and emoji join it, any other character is a mark of its own.
    static std::vector<AtomToken> atomize(std::string_view text);
    // Lines joined by one blank.
    static std::string collapseNewlines(std::string_view text);
    // `a` and `b` joined for display: no blank before attaching punctuation.
    static std::string joinText(std::string_view a, std::string_view b);
    // The clauses of `text`, cut after clause punctuation and its separator.
    static std::vector<std::string> splitClauses(std::string_view text, KokoroLanguageServices& languageServices);

    // ---- Phoneme resolution ----

    // Lower-cased; only letters, marks, decimal digits and "'" kept.
    static std::string lookupKey(std::string_view word);
    // The tokens of `word` from the lexicons, the suffix rules, a model, number
    // words or letter names; nothing (and its key in `missing`) when none can.
    // `answers`, when given, keeps the models' answers for the call.
    static platform::Task<platform::Result<std::optional<Tokens>>> resolvePhonemes(
        std::string word, std::string key, const LexiconWordMap& wordToPhonemes,
        const LexiconWordMap& caseSensitiveWordToPhonemes, const VocabularyTokens& vocabularyTokens,
        MissingWords& missing, std::optional<MultilingualG2PLanguage> g2pLanguage, Services services,
        ModelAnswers* answers = nullptr);
    // An override's tokens fitted onto the vocabulary; empty when unusable.
    static Tokens overrideTokens(const TtsPhoneticOverride& override_, const VocabularyTokens& vocabularyTokens);
    static std::optional<Tokens> stemPlural(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                            const VocabularyTokens& vocabularyTokens);
    static std::optional<Tokens> stemPast(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                          const VocabularyTokens& vocabularyTokens);
    static std::optional<Tokens> stemProgressive(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                                 const VocabularyTokens& vocabularyTokens);
    static Tokens pluralSuffix(Tokens tokens);
    static Tokens pastSuffix(Tokens tokens);
    static Tokens progressiveSuffix(Tokens tokens);
    // The lower-case words of a key of decimal digits (42 → forty, two).
    static std::optional<std::vector<std::string>> numberWords(std::string_view key);
    // The tokens that are vocabulary tokens, in order.
    static Tokens filtered(const Tokens& tokens, const VocabularyTokens& vocabularyTokens);
};

}  // namespace auralith
