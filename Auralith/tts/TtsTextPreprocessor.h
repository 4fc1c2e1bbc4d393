#pragma once

// The text front end of Kokoro whole-model synthesis: straightens quotes,
// applies SSML, writes numbers, ranges, money, clock times, decimals, units
// and abbreviations out as English words, resolves bracket substitutions and
// collects the phonetic overrides with the index of their word. Pure
// functions, safe on any thread and on several at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/tts/TtsPhoneticOverride.h"

namespace auralith {

struct TtsPreprocessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending word index
};

namespace TtsTextPreprocessor {

// The compiled patterns of every rewrite. `shared()` is built once; a fresh
// instance compiles them all again (the benchmark compares the two).
class Patterns {
public:
    // Whether a quick scan first skips the unit passes that cannot match
    // (the result is the same either way).
    enum class Passes { skipThoseThatCannotMatch, all };
    explicit Patterns(Passes passes = Passes::skipThoseThatCannotMatch);
    ~Patterns();
    Patterns(const Patterns&) = delete;
    Patterns& operator=(const Patterns&) = delete;
    static const Patterns& shared();

    struct Compiled;
    const Compiled& compiled() const { return *compiled_; }

private:
    std::unique_ptr<const Compiled> compiled_;
};

TtsPreprocessingResult preprocess(std::string_view text);
TtsPreprocessingResult preprocess(std::string_view text, const Patterns& patterns);

// "box" -> "boxes", "city" -> "cities", "leaf" -> "leaves", "foot" -> "feet".
std::string pluralize(std::string_view word);

// The rewriting steps on their own, in the order `preprocess` runs them.
enum class UnitTable { weight, volume, length, temperature, time };
std::string removeThousandsSeparators(std::string_view text);
std::string normalizeRanges(std::string_view text);
std::string normalizeCurrency(std::string_view text);
std::string normalizeTimes(std::string_view text);
std::string normalizeDecimals(std::string_view text);
std::string normalizeUnits(std::string_view text, UnitTable table);
std::string expandAbbreviations(std::string_view text);
std::string resolveSubstitutionLinks(std::string_view text);
std::string spellOutIntegers(std::string_view text);

}  // namespace TtsTextPreprocessor

}  // namespace auralith
