#pragma once

// Pinyin syllables for the Mandarin Kokoro voice: parsing tone-marked and
// numbered pinyin, folding "er" into the syllable before it (erhua), and
// writing a syllable as the bopomofo symbols of the voice's vocabulary.
// Everything here is a pure function over tables built once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace auralith {

struct MandarinPinyinNormalizer {
    struct Syllable {
        std::string base;  // toneless letters, ü written "v"
        std::int64_t tone = 5;
        bool erhua = false;
        friend bool operator==(const Syllable&, const Syllable&) = default;
    };

    struct ToneMark {
        std::string letter;
        std::int64_t tone = 0;  // 0 keeps the tone already read
    };
    // Marked letter (NFC) -> plain letter and tone.
    static const std::unordered_map<std::string, ToneMark>& toneMarks();

    // Never fails; the text is neither lower-cased nor validated.
    static Syllable parseToneMarked(std::string_view text);
    // "zi4", "Lü3": letters a-z (ü as v) then one tone digit 1-5.
    static std::optional<Syllable> parseNumbered(std::string_view text);
};

struct MandarinErhua {
    // Walks backwards so that of several "er" in a row only the first merges.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

struct MandarinBopomofoMap {
    static const std::vector<std::string>& initialOrder();
    static const std::unordered_map<std::string, std::string>& initials();
    static const std::unordered_map<std::string, std::string>& finals();
    static const std::unordered_map<std::string, std::string>& normalizeYW();
    // The 15 punctuation characters the voice takes as they are.
    static const std::unordered_set<std::string>& punctuation();

    static std::optional<std::string> bopomofo(const MandarinPinyinNormalizer::Syllable& syllable);
};

}  // namespace auralith
