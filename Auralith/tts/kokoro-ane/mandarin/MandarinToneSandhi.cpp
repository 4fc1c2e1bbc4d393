/*
 * Rewrites the tones of a syllable sequence in place and leaves bases, erhua, count and order
 * untouched. The plain pass first decides the 不 and 一 changes for each adjacent pair from a copy
 * of the incoming tones. It writes them back, then turns every run of third tones into second
 * tones except the run's last syllable. The word-aware pass does the same pair step with two
 * exceptions, X 不 X and a lone numeral 一. It then applies the third-tone runs inside each word,
 * and finally once across each neighbouring pair of words, left to right. Both passes do nothing
 * below two syllables; the word-aware pass validates its arguments before that check.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinToneSandhi.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace auralith {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

// The tone of 一 before a syllable of tone `next`.
std::int64_t yiTone(std::int64_t current, std::int64_t next) {
    // Before a first, second or third tone 一 becomes fourth: "yi1 tian1" gives yi4 tian1.
    if (next >= 1 && next <= 3) return 4;
    // Before a fourth tone 一 becomes second: "yi1 ge4" gives yi2 ge4.
    if (next == 4) return 2;
    // Any other following tone, such as the neutral 5 in "yi1 ge5", leaves 一 as it was.
    return current;
}

// Reads s[k + 1], so callers pass only k with k + 1 < size; only a fourth-tone "bu" before a
// fourth tone qualifies, so "bu4 hao3" is left alone.
bool isBuBeforeFourth(const Syllables& s, std::size_t k) {
    return s[k].base == "bu" && s[k].tone == 4 && s[k + 1].tone == 4;
}
// Only a "yi" still on tone 1 is rewritten; a final 一 as in "di4 yi1" is never reached, because
// the pair loops stop one short of the end.
bool isYiFirst(const Syllables& s, std::size_t k) { return s[k].base == "yi" && s[k].tone == 1; }

// Every maximal run of two or more tone-3 syllables in [begin, end) gets tone 2
// on all but its last syllable.
void thirdToneRuns(Syllables& s, std::size_t begin, std::size_t end) {
    // Example: "wo3 hen3 hao3" is one run [0, 3), so j covers 0 and 1 and gives wo2 hen2 hao3; a
    // single tone 3 stays, since j + 1 < runEnd fails at once.
    std::size_t i = begin;
    while (i < end) {
        if (s[i].tone != 3) {
            ++i;
            continue;
        }
        // runEnd stops at the first non-third tone or at `end`, so a run never crosses the range
        // the caller gave, which is what keeps the word-aware pass inside one word.
        std::size_t runEnd = i;
        while (runEnd < end && s[runEnd].tone == 3) ++runEnd;
        for (std::size_t j = i; j + 1 < runEnd; ++j) s[j].tone = 2;
        i = runEnd;
    }
}

// Prints the message to stderr and aborts; the death tests match on the message text, so changing
// it changes what they expect.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "MandarinToneSandhiPOS.apply: %s\n", what);
    std::abort();
}

}  // namespace

void MandarinToneSandhi::apply(Syllables& s) {
    const std::size_t n = s.size();
    if (n < 2) return;
    // Each pair reads the tones from before the step, so collect the new tones first.
    std::vector<std::int64_t> tones(n);
    // Decisions below keep reading s, while their results go to `tones`.
    for (std::size_t k = 0; k < n; ++k) tones[k] = s[k].tone;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (isBuBeforeFourth(s, k))
            tones[k] = 2;
        else if (isYiFirst(s, k))
            tones[k] = yiTone(s[k].tone, s[k + 1].tone);
    }
    // The third-tone runs see the tones after the pair step, so in "yi1 wu3 wu3" 一 becomes yi4
    // first and then stays out of the run, giving yi4 wu2 wu3.
    for (std::size_t k = 0; k < n; ++k) s[k].tone = tones[k];
    thirdToneRuns(s, 0, n);
}

void MandarinToneSandhiPOS::apply(Syllables& s, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    // Both checks come before the size check, so a bad call aborts even with zero or one syllable.
    require(words.size() == tags.size(), "there must be one tag per word");
    for (const auto& w : words) require(w.start <= w.end && w.end <= s.size(), "a word range lies outside the syllables");
    const std::size_t n = s.size();
    if (n < 2) return;

    // Maps each syllable to the word that covers it; a syllable outside every range stays empty,
    // and on overlapping ranges the later word wins.
    std::vector<std::optional<std::size_t>> wordOf(n);
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = words[w].start; i < words[w].end; ++i) wordOf[i] = w;

    std::vector<std::int64_t> tones(n);
    for (std::size_t k = 0; k < n; ++k) tones[k] = s[k].tone;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (isBuBeforeFourth(s, k)) {
            // X 不 X compares bases only and needs a left neighbour, so "shi4 bu4 shi4" keeps bu4
            // while "shi4 bu4 dui4" gives bu2.
            const bool xBuX = k > 0 && s[k - 1].base == s[k + 1].base;
            if (!xBuX) tones[k] = 2;
        } else if (isYiFirst(s, k)) {
            const auto w = wordOf[k];
            // 一 keeps tone 1 only as a one-syllable word tagged "m": "yi1 ge4" stays with yi
            // tagged "m", but becomes yi2 when tagged "n", as part of a two-syllable "m" word, or
            // outside any word.
            const bool numeralAlone = w && words[*w].end - words[*w].start == 1 && tags[*w] == "m";
            if (!numeralAlone) tones[k] = yiTone(s[k].tone, s[k + 1].tone);
        }
    }
    for (std::size_t k = 0; k < n; ++k) s[k].tone = tones[k];

    // Runs are looked for only inside each word: with words [0, 1) and [1, 3), "wo3 hen3 hao3"
    // becomes wo3 hen2 hao3.
    for (const auto& w : words) thirdToneRuns(s, w.start, w.end);

    // Runs after the in-word step, so that step's results are visible here: in the example above
    // hen is already 2 and wo stays 3, while two one-syllable words "hao3 jiu3" give hao2.
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& first = words[w];
        const auto& second = words[w + 1];
        // Neighbours follow list order, not first.end == second.start, so an empty word between
        // two words skips both pairs, and "hao3 jiu3" stays as it is.
        if (first.start == first.end || second.start == second.end) continue;
        if (s[first.end - 1].tone == 3 && s[second.start].tone == 3) s[first.end - 1].tone = 2;
    }
}

}  // namespace auralith
