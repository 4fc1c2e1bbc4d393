#pragma once

// Tone sandhi of Mandarin syllables: 不 and 一 change with the tone that
// follows, and a third tone before a third tone is said as a second tone.
// Only tones change; bases, erhua, count and order stay.

#include <cstddef>
#include <string>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyin.h"

namespace auralith {

struct MandarinToneSandhi {
    // The plain pass, which sees only the syllables.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

struct MandarinToneSandhiPOS {
    struct WordRange {
        std::size_t start = 0, end = 0;  // syllable indices, end exclusive
    };
    // The word-aware pass. `tags` holds one part-of-speech tag per word (only
    // "m", numeral, is read); every range must lie inside `syllables`, and a
    // call that breaks either is a programming error that stops the process.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace auralith
