/*
 * Checks the text front end by running `preprocess` on tables of inputs and comparing the final
 * text, and where it matters the word index and word of each phonetic override. The cases cover
 * decades read against seconds and the plural rules of `pluralize`. They also check that the
 * shared patterns, which skip unit passes after a quick scan, give the same output as a freshly
 * built instance that runs every pass. One test calls `preprocess` from several threads at once
 * while the shared patterns are still being built.
 */
#include "Auralith/tts/TtsTextPreprocessor.h"

#include <gtest/gtest.h>

#include <thread>

namespace auralith {
namespace {

using namespace TtsTextPreprocessor;

TEST(TtsTextPreprocessorTest, WritesTextOutForSpeech) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The expected strings pin down boundary rules. "$5.9" pads one fraction digit to ninety
    // cents, while "$5.999" has three digits and is read as a decimal. "13:45" is not taken as a
    // clock time, so its colon stays. A 25-digit figure is left as digits. "12,3456" keeps its
    // comma because four digits follow it. A unit after a non-ASCII digit still expands, but in
    // the singular. "in" and "point" are left alone when no figure stands before them.
    const Case cases[] = {
        {"Hello, world! Nothing (here) changes.", "Hello, world! Nothing (here) changes."},
        {"It\u2019s \u201Cquoted\u201D and \u2018single\u2019", "It's \"quoted\" and 'single'"},
        {"5-10", "five to ten"},
        {"$5-$10", "five dollars to ten dollars"},
        {"$1.01", "one dollar and one cent"},
        {"$5.00", "five dollars"},
        {"$5.99", "five dollars and ninety-nine cents"},
        {"\u00A32", "two pounds"},
        {"\u20AC3.01", "three euros and one cent"},
        {"\u00A31", "one pound"},
        {"\u00A32.50", "two pounds and fifty pence"},
        {"$5.9", "five dollars and ninety cents"},
        {"$5.999", "five point nine nine nine dollars"},
        {"$5 million", "five million dollars"},
        {"$2.5 billion", "two point five billion dollars"},
        {"$1 hundred thousand", "one hundred thousand dollars"},
        {"3:00", "three o'clock"},
        {"3:05", "three oh five"},
        {"12:30", "twelve thirty"},
        {"13:45", "thirteen:forty-five"},
        {"3.14", "three point one four"},
        {"2.5kg", "two point five kilograms"},
        {"1 kg", "one kilogram"},
        {"1.5 kg", "one point five kilograms"},
        {"five KG", "five kilograms"},
        {"2 fl oz", "two fluid ounces"},
        {"10 km in 1 hr", "ten kilometers in one hour"},
        {"6 ft", "six feet"},
        {"\u0667 g", "\u0667 gram"},
        {"5 lbs", "five pounds"},
        {"20 \u00B0C", "twenty degrees Celsius"},
        {"6in", "six inches"},
        {"one in ten", "one in ten"},
        {"top 5 in the world", "top five in the world"},
        {"a point in time", "a point in time"},
        {"Prof. X", "Professor X"},
        {"apples, pears, etc.", "apples, pears, etcetera"},
        {"Dr. Smith vs. Mr. Jones", "Doctor Smith versus Mister Jones"},
        {"e.g. this, i.e. that", "for example this, that is that"},
        {"[NASA](nasa) launched", "nasa launched"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"1,234,567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"red, green and blue", "red, green and blue"},
        {"12,3456", "twelve,three thousand four hundred fifty-six"},
        {"\U0001F600 5 kg\r\nDr. Who \U0001F600 3", "\U0001F600 five kilograms\r\nDoctor Who \U0001F600 three"},
        {"<say-as interpret-as=\"ordinal\">3</say-as> of 4", "third of four"},
    };
    for (const auto& c : cases) {
        const auto result = preprocess(c.input);
        EXPECT_EQ(result.text, c.expected) << "input: " << c.input;
        // None of these inputs has a link with a slash pronunciation or a phoneme tag, so no
        // override may appear. "[NASA](nasa)" is a plain substitution and yields no override
        // either.
        EXPECT_TRUE(result.phoneticOverrides.empty()) << "input: " << c.input;
    }
}

TEST(TtsTextPreprocessorTest, OverridesLandOnTheirWordsInTheFinalText) {
    struct Case {
        std::string input;
        std::string text;
        std::vector<std::pair<int, std::string>> overrides;  // word index, word
    };
    const Case cases[] = {
        {"We love [NASA](/\u02C8n\u00E6s\u0259/)", "We love NASA", {{2, "NASA"}}},
        {"I ate 25 <phoneme ph=\"x\">plums</phoneme>", "I ate twenty-five plums", {{4, "plums"}}},
        {"$5 <phoneme ph=\"x\">apples</phoneme> now", "five dollars apples now", {{2, "apples"}}},
        {"[tomato](/t\u0259\u02C8m\u0251\u02D0to\u028A/) and <phoneme ph=\"p\">potato</phoneme>",
         "tomato and potato",
         {{0, "tomato"}, {2, "potato"}}},
        {"<phoneme ph=\"x\">25</phoneme> cats", "twenty-five cats", {{0, "25"}}},
        {"Dr. <phoneme ph=\"x\">Who</phoneme> at 3:05 <phoneme ph=\"y\">today</phoneme>",
         "Doctor Who at three oh five today",
         {{1, "Who"}, {6, "today"}}},
        {"\U0001F600\U0001F600 5 <phoneme ph=\"x\">apples</phoneme>", "\U0001F600\U0001F600 five apples", {{2, "apples"}}},
    };
    for (const auto& c : cases) {
        const auto result = preprocess(c.input);
        EXPECT_EQ(result.text, c.text) << "input: " << c.input;
        std::vector<std::pair<int, std::string>> overrides;
        // Collected as pairs so that a failure prints index and word side by side.
        for (const auto& o : result.phoneticOverrides) overrides.emplace_back(o.wordIndex, o.word);
        EXPECT_EQ(overrides, c.overrides) << "input: " << c.input;
    }
}

// A figure written against an "s" is a decade where it names an era and
// seconds where it is a span of time.
TEST(TtsTextPreprocessorTest, DecadesAndSeconds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The neighbouring words decide the reading. "a 1920s house" is a decade, yet "the 1990s
    // timeout" and "a 30s timeout" are seconds. A figure not ending in zero, such as 1995s, is
    // always read as seconds in these cases. An apostrophe, straight or curly, in front marks a
    // decade.
    const Case cases[] = {
        {"the 1990s", "the nineteen nineties"},
        {"1900s", "nineteen hundreds"},
        {"In the 2000s and the 2010s", "In the two thousands and the twenty tens"},
        {"a 1920s house", "a nineteen twenties house"},
        {"in the 80s", "in the eighties"},
        {"back in the \u201980s", "back in the eighties"},
        {"'60s music", "sixties music"},
        {"the mid-90s", "the mid-nineties"},
        {"in her early 30s", "in her early thirties"},
        {"wait 5s", "wait five seconds"},
        {"30s timeout", "thirty seconds timeout"},
        {"a 30s timeout", "a thirty seconds timeout"},
        {"after 30s", "after thirty seconds"},
        {"the first 30s", "the first thirty seconds"},
        {"the 30s timeout", "the thirty seconds timeout"},
        {"took 1200s", "took one thousand two hundred seconds"},
        {"the 1990s timeout", "the one thousand nine hundred ninety seconds timeout"},
        {"3600s", "three thousand six hundred seconds"},
        {"the 1995s", "the one thousand nine hundred ninety-five seconds"},
        {"5 s", "five seconds"},
        {"2.5s", "two point five seconds"},
    };
    for (const auto& c : cases) EXPECT_EQ(preprocess(c.input).text, c.expected) << "input: " << c.input;
}

// The shared patterns skip unit passes that cannot match; running every pass
// with freshly compiled patterns must give the same result.
TEST(TtsTextPreprocessorTest, SkippingPassesChangesNothing) {
    // The texts put figures against units with no-break, thin and tab spaces, CRLF, upper-case
    // units, a non-ASCII digit, and prefixes such as "x1" and "_2". These are the edges where a
    // quick scan could wrongly decide that a pass cannot match.
    const std::string texts[] = {
        "Dr. Lee paid $2.5 million at 3:05 for 1,200 kg [NASA](/n/) <sub alias=\"x\">y</sub>.",
        "5\u00A0kg, 3\tm, 7\u2009s, 2\r\nh, ONE G, \u0667 g, five\u00A0KM, twenty-one\nmi, x1 g, _2 t, 9min",
        "one t two ton three tons, 4 t 5 ton, 10 C 11 \u00B0C 12 F, one c, point five fl oz, 6in and 6 in",
    };
    // This instance compiles every pattern again and runs all the unit passes without the scan.
    const Patterns everyPass(Patterns::Passes::all);
    for (const auto& text : texts) {
        const auto once = preprocess(text);
        const auto again = preprocess(text, everyPass);
        EXPECT_EQ(once.text, again.text);
        // Overrides are compared as well, because a pass that ran differently would shift word
        // indices.
        EXPECT_EQ(once.phoneticOverrides, again.phoneticOverrides);
    }
}

// Several threads at once, the first of them building the shared patterns.
TEST(TtsTextPreprocessorTest, RunsOnSeveralThreadsAtOnce) {
    const std::string text = "At 3:05 Dr. Lee paid $5.99 for 2 kg <phoneme ph=\"x\">here</phoneme> [NASA](/n/).";
    std::vector<TtsPreprocessingResult> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of `results` and only reads `text`, so the sole
    // shared state under test is the pattern set.
    for (auto& result : results) threads.emplace_back([&text, &result] { result = preprocess(text); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.text, "At three oh five Doctor Lee paid five dollars and ninety-nine cents for two kilograms here NASA.");
        // One override comes from the phoneme tag on "here" and the other from the slash
        // pronunciation on "[NASA]".
        EXPECT_EQ(result.phoneticOverrides.size(), 2u);
    }
}

TEST(TtsTextPreprocessorTest, Pluralize) {
    // "day" keeps a plain "s" because a vowel comes before the y, and a lone "y" gets "ys". "fluid
    // ounce" shows that only the last word changes.
    const std::pair<const char*, const char*> cases[] = {
        {"box", "boxes"},     {"inch", "inches"},   {"bus", "buses"},   {"dish", "dishes"},
        {"city", "cities"},   {"day", "days"},      {"y", "ys"},        {"leaf", "leaves"},
        {"knife", "knives"},  {"foot", "feet"},     {"fluid ounce", "fluid ounces"}, {"meter", "meters"},
    };
    for (const auto& [word, plural] : cases) EXPECT_EQ(pluralize(word), plural) << word;
}

}  // namespace
}  // namespace auralith
