/*
 * Checks both passes through tables of numbered pinyin. Each input string is split into syllables
 * by the normalizer's numbered parser and run through apply, then printed back as base plus tone,
 * so a row compares as plain text. Erhua, which the printed form drops, is checked by comparing
 * whole syllables. A death test checks that the word-aware pass stops the process on a bad range
 * or tag count.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinToneSandhi.h"

#include <gtest/gtest.h>

#include <sstream>

namespace auralith {
namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;
using Words = std::vector<MandarinToneSandhiPOS::WordRange>;

Syllables parse(const std::string& numbered) {
    Syllables out;
    std::istringstream in(numbered);
    // The parse result is dereferenced unchecked, so every token in the tables must be valid
    // numbered pinyin; an empty string yields no tokens and an empty vector.
    for (std::string token; in >> token;) out.push_back(*MandarinPinyinNormalizer::parseNumbered(token));
    return out;
}
std::string show(const Syllables& syllables) {
    std::string out;
    // Prints only base and tone, so an erhua mistake cannot show up in the table tests.
    for (const auto& s : syllables) out += (out.empty() ? "" : " ") + s.base + std::to_string(s.tone);
    return out;
}

// "bu4 bu4 qu4" gives bu2 bu2 because each 不 is judged by the tone that follows it, and "ni3 hao3
// ma5" ends the third-tone run at the neutral ma5.
TEST(MandarinToneSandhi, PlainPassTable) {
    const std::pair<const char*, const char*> rows[] = {
        {"bu4 shi4", "bu2 shi4"},         {"bu4 hao3", "bu4 hao3"},         {"bu4 le5", "bu4 le5"},
        {"bu4 bu4 qu4", "bu2 bu2 qu4"},   {"yi1 ge4", "yi2 ge4"},           {"yi1 tian1", "yi4 tian1"},
        {"yi1 nian2", "yi4 nian2"},       {"yi1 qi3", "yi4 qi3"},           {"di4 yi1", "di4 yi1"},
        {"yi1 ge5", "yi1 ge5"},           {"ni3 hao3", "ni2 hao3"},         {"wo3 hen3 hao3", "wo2 hen2 hao3"},
        {"ni3 hao3 ma5", "ni2 hao3 ma5"}, {"hao3", "hao3"},                 {"", ""},
        // 一 before 五 becomes yi4, which then no longer joins a third-tone run.
        {"yi1 wu3 wu3", "yi4 wu2 wu3"},
    };
    // Streaming `in` names the failing row in the test output.
    for (const auto& [in, out] : rows) {
        auto syllables = parse(in);
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(show(syllables), out) << in;
    }
}

TEST(MandarinToneSandhi, ErhuaAndBasesAreKept) {
    // The third field is set true here, and whole-syllable equality also checks that it survives
    // alongside the base.
    Syllables syllables = {{"yi", 1}, {"dian", 3, true}, {"dian", 3, true}};
    MandarinToneSandhi::apply(syllables);
    EXPECT_EQ(syllables, (Syllables{{"yi", 4}, {"dian", 2, true}, {"dian", 3, true}}));
}

// Each row gives word ranges with one tag per word; only tag "m" is read, while the other tags
// just fill the count the pass requires.
TEST(MandarinToneSandhiPOS, WordAwareTable) {
    struct Row {
        const char* in;
        Words words;
        std::vector<std::string> tags;
        const char* out;
    };
    const Row rows[] = {
        {"wo3 hen3 hao3", {{0, 1}, {1, 3}}, {"r", "d"}, "wo3 hen2 hao3"},
        {"hao3 jiu3", {{0, 1}, {1, 2}}, {"a", "m"}, "hao2 jiu3"},
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"shi4 bu4 dui4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "a"}, "shi4 bu2 dui4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"n", "q"}, "yi2 ge4"},
        {"yi1 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
        // No words: every syllable belongs to none, only the pair step applies.
        {"bu4 shi4 ni3 hao3", {}, {}, "bu2 shi4 ni3 hao3"},
        {"hao3", {{0, 1}}, {"a"}, "hao3"},
        {"", {}, {}, ""},
        // An empty word between two words does not make them neighbours.
        {"hao3 jiu3", {{0, 1}, {1, 1}, {1, 2}}, {"a", "x", "m"}, "hao3 jiu3"},
    };
    // The same syllables, words and tags go to apply for every row, and the row's input labels any
    // failure.
    for (const auto& row : rows) {
        auto syllables = parse(row.in);
        MandarinToneSandhiPOS::apply(syllables, row.words, row.tags);
        EXPECT_EQ(show(syllables), row.out) << row.in;
    }
}

TEST(MandarinToneSandhiPOSDeathTest, BadCallerRangesStop) {
    auto syllables = parse("ni3 hao3");
    // A range ending at 3 over two syllables must abort with a message containing "outside".
    EXPECT_DEATH(MandarinToneSandhiPOS::apply(syllables, {{0, 3}}, {"v"}), "outside");
    // One word with no tags breaks the one-tag-per-word check.
    EXPECT_DEATH(MandarinToneSandhiPOS::apply(syllables, {{0, 2}}, {}), "one tag per word");
}

}  // namespace
}  // namespace auralith
