/*
 * Table tests for turning pinyin into syllables, syllables into bopomofo, and merging a following
 * er into the syllable before it. A Syllable is built from base, tone and an erhua flag; the
 * normalizer yields base and tone, the map writes a syllable out and the merge rewrites a syllable
 * list in place.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyin.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizer, ToneMarkedTable) {
    struct Row {
        const char* in;
        const char* base;
        std::int64_t tone;
    };
    // The rows show an unmarked syllable taking tone 5, ü written as v whether precomposed or
    // combining, a marked n or m parsed as a syllable, and a capital kept in the base.
    const Row rows[] = {
        {"zh\u014Dng", "zhong", 1}, {"ma", "ma", 5},         {"l\u01DC", "lv", 4},
        {"l\u00FC\u00E8", "lve", 4}, {"\u0144", "n", 2},     {"Zh\u014Dng", "Zhong", 1},
        // A combining caron over u with diaeresis is the same letter as the precomposed one.
        {"lu\u0308\u030C", "lv", 3}, {"h\u1E3F", "hm", 2},
    };
    for (const auto& row : rows) {
        const auto s = MandarinPinyinNormalizer::parseToneMarked(row.in);
        EXPECT_EQ(s, (Syllable{row.base, row.tone, false})) << row.in;
    }
    // The capital survives and leaves a syllable with no bopomofo.
    EXPECT_FALSE(MandarinBopomofoMap::bopomofo(MandarinPinyinNormalizer::parseToneMarked("Zh\u014Dng")));
}

TEST(MandarinPinyinNormalizer, NumberedTable) {
    EXPECT_EQ(MandarinPinyinNormalizer::parseNumbered("zi4"), (Syllable{"zi", 4, false}));
    EXPECT_EQ(MandarinPinyinNormalizer::parseNumbered("L\u00FC3"), (Syllable{"lv", 3, false}));
    EXPECT_EQ(MandarinPinyinNormalizer::parseNumbered("ZHONG1"), (Syllable{"zhong", 1, false}));
    // Rejected: no digit, digits 0 and 6 outside 1 to 5, a tone mark together with a digit, a
    // trailing space, an inner hyphen and a second digit.
    for (const char* bad : {"", "zi", "zi0", "zi6", "4", "z\u00EC4", "zi4 ", "z-i4", "zi44"})
        EXPECT_FALSE(MandarinPinyinNormalizer::parseNumbered(bad)) << bad;
}

TEST(MandarinBopomofoMap, GoldenTable) {
    struct Row {
        const char* base;
        std::int64_t tone;
        bool erhua;
        const char* out;
    };
    // Expected strings are taken as they stand; tone 0 writes no digit, tone 5 writes 5, and an
    // erhua syllable gets ㄦ before its digit.
    const Row rows[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"zi", 4, false, "ㄗㄭ4"},   {"shi", 4, false, "ㄕ十4"},
        {"ri", 4, false, "ㄖ十4"},    {"ju", 2, false, "ㄐㄩ2"},   {"quan", 2, false, "ㄑ元2"},
        {"xun", 4, false, "ㄒ云4"},   {"lv", 4, false, "ㄌㄩ4"},   {"yue", 4, false, "月4"},
        {"yi", 1, false, "ㄧ1"},      {"wu", 3, false, "ㄨ3"},     {"you", 3, false, "又3"},
        {"gui", 4, false, "ㄍ为4"},   {"liu", 2, false, "ㄌ又2"},  {"dun", 1, false, "ㄉ文1"},
        {"er", 2, false, "ㄦ2"},      {"hua", 1, true, "ㄏ穵ㄦ1"}, {"n", 2, false, "ㄋ2"},
        {"m", 2, false, "ㄇ2"},       {"ma", 0, false, "ㄇㄚ"},    {"xue", 5, false, "ㄒ月5"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MandarinBopomofoMap::bopomofo({row.base, row.tone, row.erhua}), std::optional<std::string>(row.out))
            << row.base;
    // hm parses as a syllable above yet has no bopomofo, and a base already ending in r is not
    // taken.
    for (const char* bad : {"", "ng", "hm", "yo", "\u00EA", "lue", "nue", "huar"})
        EXPECT_FALSE(MandarinBopomofoMap::bopomofo({bad, 1, false})) << bad;
}

TEST(MandarinBopomofoMap, TablesHaveTheirSizes) {
    EXPECT_EQ(MandarinPinyinNormalizer::toneMarks().size(), 29u);
    EXPECT_EQ(MandarinBopomofoMap::initialOrder().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::initials().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finals().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::normalizeYW().size(), 23u);
    EXPECT_EQ(MandarinBopomofoMap::punctuation().size(), 15u);
    for (const auto& initial : MandarinBopomofoMap::initialOrder())
        EXPECT_TRUE(MandarinBopomofoMap::initials().contains(initial)) << initial;
}

TEST(MandarinErhua, MergeTable) {
    struct Row {
        std::vector<Syllable> in, out;
    };
    // er merges into the syllable before it whatever its own tone, setting that syllable's flag;
    // it stays when it comes first, after another er or after an empty base, and a syllable takes
    // at most one.
    const Row rows[] = {
        {{{"hua", 1}, {"er", 5}}, {{"hua", 1, true}}},
        {{{"er", 2}, {"zi", 5}}, {{"er", 2}, {"zi", 5}}},
        {{{"er", 4}, {"er", 4}}, {{"er", 4}, {"er", 4}}},
        {{{"hua", 1}, {"er", 5}, {"er", 5}}, {{"hua", 1, true}, {"er", 5}}},
        {{{"shi", 2}, {"er", 4}}, {{"shi", 2, true}}},
        {{{"er", 4}}, {{"er", 4}}},
        {{{"", 5}, {"er", 4}}, {{"", 5}, {"er", 4}}},
        {{{"yi", 1}, {"dian", 3}, {"er", 5}, {"hao", 3}}, {{"yi", 1}, {"dian", 3, true}, {"hao", 3}}},
    };
    for (const auto& row : rows) {
        auto syllables = row.in;
        MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, row.out);
    }
}

}  // namespace
}  // namespace auralith
