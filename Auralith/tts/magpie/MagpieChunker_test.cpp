/*
 * Checks the chunker with inputs whose lengths are built so that each estimate, merge and cut can
 * be traced by hand. It covers blank input, per-language costs and pauses, the merge thresholds
 * and the exact 220 limit. It also covers clause, conjunction and word cuts, and the streaming
 * first chunk.
 */
#include "Auralith/tts/magpie/MagpieChunker.h"

#include <gtest/gtest.h>

#include "platform/text/Unicode.h"

namespace auralith {

// gtest prints chunks through this when an expectation fails; it sits in the chunk type's
// namespace so argument-dependent lookup finds it.
void PrintTo(const MagpieTextChunk& c, std::ostream* os) {
    *os << "{\"" << c.text << "\", " << c.estimatedCodes << ", " << c.pauseAfterMs << "}";
}

namespace {

using MagpieChunker::chunk;
constexpr auto en = MagpieLanguage::english;

// A sentence of exactly `n` characters: words of letters, no clause marks or
// conjunctions, ending in a full stop.
std::string sentenceOf(std::size_t n, char letter = 'b') {
    // A space goes at every sixth position, so words are five letters long; a trailing space
    // becomes a letter so that trimming cannot shorten the sentence.
    std::string s = "A";
    while (s.size() < n - 1) s += (s.size() % 6 == 5) ? ' ' : letter;
    if (s.back() == ' ') s.back() = letter;
    return s + ".";
}

std::vector<std::string> textsOf(const std::vector<MagpieTextChunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.text);
    return out;
}

TEST(MagpieChunkerTest, BlankTextGivesNoChunk) {
    EXPECT_TRUE(chunk("", en).empty());
    EXPECT_TRUE(chunk("  \n \t\r\n ", en).empty());
    EXPECT_TRUE(chunk("  \n ", en, MagpieChunker::firstChunkMaxCodes).empty());
}

TEST(MagpieChunkerTest, EstimatesAndPausesFollowTheLanguageAndTheLastCharacter) {
    // Twelve characters give ceil(2.3 × 12) = 28 in English and 3 × 12 = 36 in Vietnamese, and
    // three Mandarin characters give 7 × 3 = 21.
    EXPECT_EQ(chunk("Hello world.", en), (std::vector<MagpieTextChunk>{{"Hello world.", 28, 250}}));
    EXPECT_EQ(MagpieChunker::estimate("Hello world.", MagpieLanguage::vietnamese), 36);
    EXPECT_EQ(MagpieChunker::estimate("你好。", MagpieLanguage::mandarin), 21);
    // A base letter with a combining accent is one character.
    EXPECT_EQ(MagpieChunker::estimate("e\u0301", MagpieLanguage::hindi), 7);
    struct Case { std::string_view text; std::int64_t pause; };
    // The em dash cuts clauses but is not a pause mark, and the empty string takes the default.
    for (auto [text, pause] : {Case{"Done.", 250}, Case{"好。", 250}, Case{"Really?", 250}, Case{"好！", 250},
                               Case{"first,", 80}, Case{"list:", 80}, Case{"好，", 80}, Case{"word", 100},
                               Case{"dash\u2014", 100}, Case{"", 100}})
        EXPECT_EQ(MagpieChunker::pauseAfter(text), pause) << text;
}

TEST(MagpieChunkerTest, ShortSentencesMergeWithinTheLimits) {
    // Both sentences cost under 30, so they merge; the merged eight characters give ceil(18.4) =
    // 19.
    EXPECT_EQ(chunk("Hi. Yes.", en), (std::vector<MagpieTextChunk>{{"Hi. Yes.", 19, 250}}));
    struct Case { std::size_t length; std::size_t chunks; };
    // 138 + 138 passes 220; 92 + 92 passes 165 with neither short; 81 + 81 merges.
    for (auto [length, expected] : {Case{60, 2}, Case{40, 2}, Case{35, 1}}) {
        auto a = sentenceOf(length, 'b'), b = sentenceOf(length, 'c');
        auto chunks = chunk(a + " " + b, en);
        ASSERT_EQ(chunks.size(), expected) << length;
        // With its joining space the merged text is 71 characters, so ceil(2.3 × 71) = 164.
        if (expected == 1) EXPECT_EQ(chunks[0], (MagpieTextChunk{a + " " + b, 164, 250}));
        else EXPECT_EQ(textsOf(chunks), (std::vector<std::string>{a, b}));
    }
}

TEST(MagpieChunkerTest, LongSentencesAreCutOnlyAboveTheLimit) {
    // The same two clauses, 95 characters (219) and 96 characters (221) in all.
    auto first = sentenceOf(48, 'b');
    first.back() = ',';
    auto kept = first + " " + sentenceOf(46, 'c');
    auto cut = first + " " + sentenceOf(47, 'c');
    EXPECT_EQ(chunk(kept, en), (std::vector<MagpieTextChunk>{{kept, 219, 250}}));
    // Over the limit, the sentence is cut after the comma: 48 characters give 111 with the clause
    // pause, and 47 give 109.
    EXPECT_EQ(chunk(cut, en), (std::vector<MagpieTextChunk>{{first, 111, 80}, {sentenceOf(47, 'c'), 109, 250}}));
}

TEST(MagpieChunkerTest, MandarinSentenceIsCutAfterEachFullWidthComma) {
    std::string a, b, c;
    for (int i = 0; i < 13; ++i) a += "中";
    for (int i = 0; i < 12; ++i) b += "文";
    for (int i = 0; i < 12; ++i) c += "字";
    auto sentence = a + "，" + b + "，" + c + "。";
    // Forty characters at 7 codes each; the pieces are 14, 13 and 13 characters, so they cost 98,
    // 91 and 91.
    ASSERT_EQ(MagpieChunker::estimate(sentence, MagpieLanguage::mandarin), 280);
    auto chunks = chunk(sentence, MagpieLanguage::mandarin);
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{a + "，", 98, 80}, {b + "，", 91, 80}, {c + "。", 91, 250}}));
}

TEST(MagpieChunkerTest, ConjunctionNearestTheMiddleWins) {
    // No clause marks; " or " sits near the start, " And " (any case) near the middle.
    std::string left = "Yesterday we or they walked along the quiet river bank for many hours";
    std::string right = "And then we rested beneath the tall old trees until the evening came";
    auto chunks = chunk(left + " " + right + ".", en);
    EXPECT_EQ(textsOf(chunks), (std::vector<std::string>{left, right + "."}));
    // The head ends in a letter, so it takes the default pause.
    EXPECT_EQ(chunks[0].pauseAfterMs, 100);
}

TEST(MagpieChunkerTest, WordSplitJoinsWordsWithSingleSpaces) {
    std::string text;
    std::vector<std::string> words;
    // Separators cycle through three spaces, a tab and one space, so the chunks must hold only
    // single spaces and rejoin to the words in order.
    for (int i = 0; i < 40; ++i) {
        words.push_back("word" + std::to_string(i));
        text += words.back() + (i % 3 == 0 ? "   " : i % 3 == 1 ? "\t" : " ");
    }
    auto chunks = chunk(text, en);
    ASSERT_GE(chunks.size(), 2u);
    std::string rejoined;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.text.find("  "), std::string::npos) << c.text;
        EXPECT_EQ(c.text.find('\t'), std::string::npos) << c.text;
        EXPECT_LE(c.estimatedCodes, MagpieChunker::maxCodesPerChunk);
        rejoined += (rejoined.empty() ? "" : " ") + c.text;
    }
    std::string expected;
    for (const auto& w : words) expected += (expected.empty() ? "" : " ") + w;
    EXPECT_EQ(rejoined, expected);
}

TEST(MagpieChunkerTest, SingleOverlongWordStaysOneChunk) {
    // A 120-letter word costs 2.3 × 120 = 276, above 220, yet the word split cannot cut it.
    std::string word(120, 'x');
    auto chunks = chunk(word, en);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].estimatedCodes, 276);
}

TEST(MagpieChunkerTest, StreamingFirstChunkStaysWithinItsBudget) {
    // 23 characters (estimate 53): cut after the clause mark.
    auto chunks = chunk("Hello there, my friend. See you soon.", en, 50);
    // The tail is chunked again with the next sentence; at 23 codes it is short, so the two merge
    // into 24 characters costing 56.
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{"Hello there,", 28, 80}, {"my friend. See you soon.", 56, 250}}));

    // 21 characters (estimate 49) fit: the plain chunking.
    EXPECT_EQ(chunk("Hello there, friends. Bye.", en, 50), chunk("Hello there, friends. Bye.", en));

    // No clause mark: cut between words, whose cost counts one space each.
    chunks = chunk("Wonderful things happen every single day.", en, 50);
    ASSERT_EQ(chunks.size(), 2u);
    // "Wonderful" costs ceil(2.3 × 10) = 23 and "things" ceil(2.3 × 7) = 17; adding the 17 for
    // "happen" would reach 57, so the head is two words.
    EXPECT_EQ(chunks[0], (MagpieTextChunk{"Wonderful things", 37, 80}));
    EXPECT_EQ(chunks[1].text, "happen every single day.");

    // One word cannot be cut.
    EXPECT_EQ(chunk("Supercalifragilisticexpialidocious.", en, 50),
              chunk("Supercalifragilisticexpialidocious.", en));
}

}  // namespace
}  // namespace auralith
