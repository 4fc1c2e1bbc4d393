#pragma once

// English text to the phoneme string the StyleTTS2 voice speaks: one phoneme
// word per word of the input, punctuation kept, all separated by single
// spaces. Words are looked up in the pronunciation lexicon (case-sensitive
// table, then the lower-case one), then asked of the English
// grapheme-to-phoneme model; a word neither knows passes through as written.
// The value is immutable and may be used from any task; the G2P model it
// borrows must outlive it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class StyleTTS2Phonemizer {
public:
    // A lexicon entry as the phonemizer uses it: its pieces joined, diphthongs expanded.
    struct Entry {
        std::string phonemes;
        // The entry was an empty list, which counts as a miss.
        bool isEmpty = false;
    };

    // Either table may be empty (with both empty every word goes to G2P).
    StyleTTS2Phonemizer(const LexiconWordMap& wordToPhonemes, const LexiconWordMap& caseSensitiveWordToPhonemes,
                        G2PModel& g2p);

    // The phoneme string, "" for blank text. Fails only with
    // phonemizationFailed, when no word was punctuation, in the lexicon or
    // phonemized by G2P.
    platform::Task<platform::Result<std::string>> phonemize(std::string text) const;
    // phonemize, then the token ids with the pad in front.
    platform::Task<platform::Result<std::vector<std::int32_t>>> phonemizeToTokenIds(std::string text) const;

    // Words (letters, numbers, "'" and "-" run together) and every other
    // non-blank character as a token of its own.
    static std::vector<std::string> tokenize(std::string_view text);
    // The first hit of: the case-sensitive table under the token as written,
    // then under its key, then the lower-case table under its key.
    const Entry* lookup(std::string_view token) const;
    // Lower-cased, keeping only letters, marks, decimal digits and "'".
    static std::string lookupKey(std::string_view token);
    // The lexicon's diphthong capitals A, I, O, W, Y spelled out.
    static std::string expandDiphthongs(std::string_view phonemes);
    // Whether every character of `token` is one of the symbol table's punctuation.
    static bool isPunctuation(std::string_view token);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
    static Table prepare(const LexiconWordMap& words);
    static const Entry* find(const Table& table, std::string_view key);

    AppLogger logger_{"StyleTTS2Phonemizer"};
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    G2PModel* g2p_;
};

}  // namespace auralith
