// The check the dictation roads share: the words said landed whole and in
// order, forgiving the desktop recogniser's own errors (transcripts here are
// ones it gave on the suite's speech) and nothing the program could do wrong.

#include <gtest/gtest.h>

#include "e2e/Session.h"
#include "e2e/Words.h"

namespace e2e {
namespace {

constexpr const char* kSaid = "this is a test of the dictation system";

TEST(LandedWhole, ForgivesTheRecognisersSlipsButNotLostRepeatedOrMisplacedWords) {
    struct Case {
        const char* what;
        std::string said, landed;
        bool whole;
    };
    const std::string twice = std::string(kSaid) + " " + kSaid;
    const std::string thrice = twice + " " + kSaid;
    const Case cases[] = {
        {"as said", kSaid, "This is a test of the dictation system.", true},
        {"two words misheard", kSaid, "this is a test of a dictator system", true},
        {"three words misheard", kSaid, "this is the test of a dictator system", true},
        {"four words misheard", kSaid, "this was the test of a dictator system", false},
        {"a word heard twice", kSaid, "this is a test of the the dictation system", true},
        {"a word lost, one misheard", kSaid, "this is test of a dictation system", true},
        {"a word heard as two", kSaid, "this is a test of the dick tation system", true},
        {"two words lost", kSaid, "this is test of dictation system", false},
        {"its last word lost", kSaid, "this is a test of a dictation", false},
        {"its first word lost", kSaid, "is a test of a dictation system", false},
        {"the second half lost", kSaid, "this is a test", false},
        {"the first half lost", kSaid, "of the dictation system", false},
        {"nothing", kSaid, "", false},
        {"reordered", kSaid, "dictation system this is a test of the", false},
        {"two words swapped", kSaid, "this is a test of the system dictation", false},
        {"all of it twice", kSaid, twice, false},
        {"its end typed twice", kSaid, "this is a test of the dictation system dictation system", false},
        {"its middle typed twice", kSaid, "this is a test of a test of the dictation system", false},
        {"typed words in front, not after", std::string(kSaid) + " typed words", std::string("typed words ") + kSaid,
         false},
        {"said twice, misheard alike", twice,
         "this is a test of a dictation system this is a test of a dictation system", true},
        {"said twice, landed once", twice, kSaid, false},
        // What the recogniser made of it on a quiet machine, said three times without a pause.
        {"said thrice, two words run together", thrice,
         "this is a test of a dictation system this is a test of a dictation systems is is a test of a dictation "
         "system",
         true},
        {"said thrice, a near miss", thrice,
         "this is a test of a dictation system this is a test of a dictation system this is a test of a dictator "
         "system",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = landedWhole(c.said, c.landed);
        EXPECT_EQ(bool(result), c.whole) << result.message();
    }
}

// A terminal or Notepad that also holds other text: the words said are
// found whole in it, or not at all.
TEST(HeldWhole, FindsTheWordsSaidWholeAmongOtherText) {
    struct Case {
        const char* what;
        std::string text;
        bool held;
    };
    const Case cases[] = {
        {"alone", kSaid, true},
        {"after another program's copy", std::string("copied text 3 ") + kSaid, true},
        {"after earlier dictations, misheard", "this is a test of a dictation system this is a test of a dictator system",
         true},
        {"with text of another program in its middle", "this is a test copied text 3 of the dictation system", false},
        {"only its start", "copied text 3 this is a test of", false},
        {"nothing of it", "copied text 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = heldWhole(kSaid, c.text);
        EXPECT_EQ(bool(result), c.held) << result.message();
    }
}

// The Notepad road where keys fall into a spoken word: a word the recogniser
// mishears stays near its spelling, a word cut in two by a restart does not.
TEST(LandedWhole, TellsANearMissFromAWordCutInTwo) {
    const auto said = wordsOf(kSaid);
    struct Case {
        const char* landed;
        bool dictation, system;
        std::size_t errors;
    };
    const Case cases[] = {
        {"this is a test of a dictator system", true, true, 2},
        {"this is a test of the dictation systems", true, true, 1},
        {"this is a test of the dick days", false, false, 2},
        {"this is a test of the dick", false, false, 2},
        {"this is a test of the dictation", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.landed);
        const auto a = alignWords(said, wordsOf(c.landed));
        EXPECT_EQ(a.heardAsSaid(6), c.dictation) << a.trace();
        EXPECT_EQ(a.heardAsSaid(7), c.system) << a.trace();
        EXPECT_EQ(a.errors(), c.errors) << a.trace();
    }
}

// Errors counted per stretch of what was said: a transcript of the sentence
// said three times, the last one lost but for its first words.
TEST(LandedWhole, CountsErrorsWithinAStretchOfTheSaidWords) {
    const std::string thrice = std::string(kSaid) + " " + kSaid + " " + kSaid;
    const auto a = alignWords(wordsOf(thrice), wordsOf("this is a test of a dictation system this is a test of the "
                                                       "dictation system so this is a"));
    EXPECT_EQ(a.errors(0, 8), 1u) << a.trace();
    EXPECT_EQ(a.errors(8, 16), 1u) << a.trace();  // "so" after its last word
    EXPECT_EQ(a.errors(16, 24), 5u) << a.trace();
    EXPECT_EQ(a.errors(), 7u);
    EXPECT_TRUE(a.whole(recogniserSlack(8), 0, 8)) << a.trace();
    EXPECT_TRUE(a.whole(recogniserSlack(8), 8, 16)) << "its extra word is forgiven";
    EXPECT_FALSE(a.whole({.misheard = 2, .lostOrAdded = 0}, 8, 16)) << "not without slack for it";
    EXPECT_FALSE(a.whole(recogniserSlack(8), 16, 24)) << "the last sentence cut short";
    EXPECT_FALSE(a.whole(recogniserSlack(24))) << "the last sentence cut short";
    EXPECT_EQ(a.trace(),
              "this is a test of [the\u2192a] dictation system this is a test of the dictation system [+so] this is a "
              "[test\u2192\u00b7] [of\u2192\u00b7] [the\u2192\u00b7] [dictation\u2192\u00b7] [system\u2192\u00b7]");
}

// A Notepad left open gets each dictation's copy beside what it held: the
// copy is what is new, wherever the program put it; a text that lost what
// it held is taken whole, so a road cannot mistake a replaced text for a copy added.
TEST(TextAddedTo, IsWhatTheTextGainedBesideWhatItHeld) {
    struct Case {
        const char* what;
        std::string before, now, added;
    };
    const Case cases[] = {
        {"nothing held before", "", "first words", "first words"},
        {"added after, on a line of its own", "first words", "first words\n\nsecond words", "second words"},
        {"added after, behind a space", "first words ", "first words second words ", "second words"},
        {"added in front", "first words", "second words\nfirst words", "second words"},
        {"nothing added", "first words", "first words", ""},
        {"what was held replaced", "first words", "second words", "second words"},
    };
    for (const auto& c : cases) EXPECT_EQ(textAddedTo(c.before, c.now), c.added) << c.what;
}

}  // namespace
}  // namespace e2e
