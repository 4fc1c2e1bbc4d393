#pragma once

// Whether the words a user said landed where the program put them: whole,
// in order, once. The desktop's recogniser mishears a word now and then
// ("a" for "the", "dictator" for "dictation"), and a road must not fail on
// that; it must fail when the program loses words, repeats them, reorders
// them or puts them in the wrong place. So the landed words are lined up
// with the said ones by the fewest edits, and a road allows a few of the
// recogniser's errors, not a share of the sentence.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// How the landed words line up with the said words.
struct WordAlignment {
    enum class Step { match, misheard, missing, extra };
    // One step per said word (match, misheard, missing) and per landed word
    // that stands for nothing said (extra), in order.
    struct Pair {
        Step step;
        std::optional<std::size_t> said, landed;  // indexes; none for missing's landed, extra's said
    };
    std::vector<Pair> pairs;
    std::vector<std::string> saidWords, landedWords;

    // Steps other than matches among the said words [from, to) and the extra
    // words between them.
    std::size_t errors(std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) const;
    // The said word at `index` landed as itself or as a near spelling of it
    // (a recogniser's near miss; a word cut in two is neither).
    bool heardAsSaid(std::size_t index) const;
    // Landed runs of two or more words that come twice back to back where
    // the said words do not: text the program put down twice.
    std::vector<std::string> repeats() const;
    // "this is a test of [the→a] dictation [system→·] [+so]".
    std::string trace() const;
};

WordAlignment alignWords(const std::vector<std::string>& said, const std::vector<std::string>& landed);

// The recogniser's errors a road forgives in `words` said words: one in
// four, and at least two.
std::size_t recogniserSlack(std::size_t words);

// `landed` holds the words of `said` whole and in order: no repeated run,
// and at most `slack` misheard, missing or extra words (by default
// recogniserSlack of the said words). The message tells how they lined up.
::testing::AssertionResult landedWhole(const std::string& said, const std::string& landed,
                                       std::optional<std::size_t> slack = std::nullopt);

}  // namespace e2e
