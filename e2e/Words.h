#pragma once

// Whether the words a user said landed where the program put them: whole,
// in order, once. The desktop's recogniser mishears a word now and then
// ("a" for "the", "dictator" for "dictation", "systems is" for "system
// this"), and a road must not fail on that; it must fail when the program
// loses words, repeats them, reorders them or puts them in the wrong place.
// So the landed words are lined up with the said ones by the fewest edits.
// A misheard word is the recogniser's doing, and a few are forgiven; a word
// lost or added is what a faulty program does (a recogniser does it too,
// rarely), so fewer are; a lost first or last word (speech cut at either
// end), a run of words put down twice and two words swapped never are.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The recogniser's errors a road forgives in a stretch of said words.
struct WordSlack {
    std::size_t misheard = 0;
    std::size_t lostOrAdded = 0;
};
// Three misheard words in eight, at least two; one word lost or added in
// eight, at least one.
WordSlack recogniserSlack(std::size_t words);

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

    // How many steps of `step` fall among the said words [from, to); an
    // extra word counts with the said word in front of it (the first, when
    // none is).
    std::size_t count(Step step, std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) const;
    // Steps other than matches there.
    std::size_t errors(std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) const;
    // The said word at `index` landed as itself or as a near spelling of it
    // (a recogniser's near miss; a word cut in two is neither).
    bool heardAsSaid(std::size_t index) const;
    // Landed runs of two or more words that stand for nothing said and
    // repeat the words beside them: text the program put down twice.
    std::vector<std::string> repeats() const;
    // Neighbouring said words that landed each in the other's place.
    std::vector<std::string> swaps() const;
    // Whether the said words [from, to) landed whole, in order and once,
    // within `slack`; the message tells how they lined up.
    ::testing::AssertionResult whole(WordSlack slack, std::size_t from = 0,
                                     std::size_t to = static_cast<std::size_t>(-1)) const;
    // "this is a test of [the→a] dictation [system→·] [+so]".
    std::string trace() const;
};

// With `amongOtherWords`, the said words are lined up with the stretch of
// landed words that holds them best, and the landed words around it are
// left out (other text the field holds).
WordAlignment alignWords(const std::vector<std::string>& said, const std::vector<std::string>& landed,
                         bool amongOtherWords = false);

// `landed` holds the words of `said` whole and in order, within the
// recogniser's slack for that many words.
::testing::AssertionResult landedWhole(const std::string& said, const std::string& landed);
// The same for a stretch of `text`, whatever is around it.
::testing::AssertionResult heldWhole(const std::string& said, const std::string& text);

// What `now` holds beyond `before`, which it keeps at its start or its end
// (a Notepad left open gets each new copy beside what it held), without the
// blank space between the two; all of `now` when it kept nothing of `before`.
std::string textAddedTo(const std::string& before, const std::string& now);

// Keeps how a road's words lined up (a verdict's message) in the test's
// report and output: the recogniser's slips a passing road forgave.
void noteWords(const std::string& what, const ::testing::AssertionResult& verdict);

}  // namespace e2e
