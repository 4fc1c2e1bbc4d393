#include "Auralith/tts/pockettts/PocketTtsChunker.h"

#include <gtest/gtest.h>

#include "Auralith/tts/pockettts/testing/SentencePieceModels.h"

namespace auralith {
namespace {

using Chunks = std::vector<std::string>;
using namespace PocketTtsChunker;

using testing::kMark;
const char* const kWords[] = {"one", "two", "three", "four", "five", "six"};

// Each listed word with its leading mark is one token; punctuation is one
// token; any other lower-case word costs a mark and one token per letter.
// `extra` adds pieces (one spanning a word start turns off the summed counts).
SentencePieceTokenizer vocabulary(std::vector<std::pair<std::string, float>> extra = {}) {
    std::vector<std::pair<std::string, float>> pieces{{kMark, -10}};
    for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -10});
    for (const char* mark : {".", ",", "!", "?", ";", ":"}) pieces.push_back({mark, -1});
    for (const char* word : kWords) pieces.push_back({kMark + word, -1});
    for (auto& piece : extra) pieces.push_back(std::move(piece));
    auto tokenizer = SentencePieceTokenizer::fromModelBytes(testing::modelBytes(pieces));
    EXPECT_TRUE(tokenizer.has_value());
    return std::move(*tokenizer);
}

const SentencePieceTokenizer& summed() {
    static const SentencePieceTokenizer tokenizer = vocabulary();
    return tokenizer;
}

// The same counts, computed by encoding every candidate whole.
const SentencePieceTokenizer& encodedWhole() {
    static const SentencePieceTokenizer tokenizer = vocabulary({{"q" + kMark + "q", -100}});
    return tokenizer;
}

std::string wordsText(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(kWords[i % 6]);
    return text;
}

TEST(PocketTtsChunker, SplitsSentencesButNotAfterAbbreviationsInitialsOrDecimalPoints) {
    const struct {
        std::string text;
        Chunks sentences;
    } cases[] = {
        {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
        {"J. K. Rowling", {"J. K. Rowling"}},
        {"It costs 3.5 dollars.", {"It costs 3.5 dollars."}},
        {"Wait! Really?  Yes. ", {"Wait!", "Really?", "Yes."}},
        {"Talk to the PROF. then leave.", {"Talk to the PROF. then leave."}},
        {"it is a. Me too", {"it is a.", "Me too"}},  // a one-letter word that is not upper-case
        {"ok.", {"ok."}},
        {"...", {".", ".", "."}},
        {"a.\u0301 b. c", {"a.\u0301 b.", "c"}},  // a period carrying a mark is another character
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitSentences(c.text), c.sentences) << c.text;
}

TEST(PocketTtsChunker, SplitsClausesButKeepsThousandsCommas) {
    const struct {
        std::string text;
        Chunks clauses;
    } cases[] = {
        {"1,000 people, all waiting", {"1,000 people,", "all waiting"}},
        {"first; second: third", {"first;", "second:", "third"}},
        {",1", {",", "1"}},
        {"1,", {"1,"}},
        {"a , b", {"a ,", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitClauses(c.text), c.clauses) << c.text;
}

TEST(PocketTtsChunker, SplitsLongTextsTheSameEverywhere) {
    // Long enough to be walked in several blocks, cut at every offset of the pattern.
    std::string sentences, clauses;
    Chunks expectedSentences, expectedClauses;
    for (int i = 0; i < 1100; ++i) {
        sentences += "Dr. Smith paid 3.5 \u00E9cus.  ";
        expectedSentences.push_back("Dr. Smith paid 3.5 \u00E9cus.");
        clauses += "1,000 people, all waiting; ";
        expectedClauses.insert(expectedClauses.end(), {"1,000 people,", "all waiting;"});
    }
    EXPECT_EQ(splitSentences(sentences), expectedSentences);
    EXPECT_EQ(splitClauses(clauses), expectedClauses);
}

TEST(PocketTtsChunker, KeepsATextWithinTheBudgetWholeAndTrimmed) {
    EXPECT_EQ(chunkText("  \n one two. three four.\t\n", summed(), 50), Chunks{"one two. three four."});
    EXPECT_EQ(chunkText(" \n ", summed(), 50), Chunks{""});
    EXPECT_EQ(tokenCount("", summed()), 0);
    EXPECT_EQ(tokenCount("one two.", summed()), 3);
}

TEST(PocketTtsChunker, PacksSentencesClausesAndWordsUpToTheBudget) {
    const struct {
        std::string text;
        int budget;
        Chunks chunks;
    } cases[] = {
        // Sentences joined with one space while they fit; no blank at either end.
        {"one two.   three four.\tfive six.", 6, {"one two. three four.", "five six."}},
        // An over-long sentence cut at its clauses.
        {"one two three, four five six, one two", 4, {"one two three,", "four five six,", "one two"}},
        // An over-long clause cut between words, the rest packed on.
        {"one two three four five six, one", 4, {"one two three four", "five six, one"}},
        // A single word over the budget stays one chunk.
        {"abcdefgh", 3, {"abcdefgh"}},
        {"one abcdefgh two", 3, {"one", "abcdefgh", "two"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunkText(c.text, summed(), c.budget), c.chunks) << c.text;
        EXPECT_EQ(chunkText(c.text, encodedWhole(), c.budget), c.chunks) << c.text;
    }
}

TEST(PocketTtsChunker, CutsLongUnpunctuatedTextBetweenWords) {
    const std::string text = wordsText(120);
    ASSERT_EQ(tokenCount(text, summed()), 120);
    const Chunks chunks = chunkText(text, summed(), 50);
    ASSERT_EQ(chunks.size(), 3u);
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(tokenCount(chunk, summed()), 50) << chunk;
        joined += (joined.empty() ? "" : " ") + chunk;
    }
    EXPECT_EQ(tokenCount(chunks[2], summed()), 20);
    EXPECT_EQ(joined, text);
    EXPECT_EQ(packWords(text, summed(), 50), chunks);
}

TEST(PocketTtsChunker, SummedCountsAgreeWithWholeEncodingAlsoWhereTheTokenizerFallsBack) {
    // "X" has no piece: every text containing it is counted scalar by scalar.
    const std::string texts[] = {
        "X one two three four five six one two three, four five six.",
        "one two three. X four five, six one two three four five six one",
        "one  two   three four five six one two three four five six",
        "zebra one two. quick brown fox jumps over; the lazy dog one two three four",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(tokenCount(text, summed()), tokenCount(text, encodedWhole())) << text;
        for (int budget : {3, 5, 8, 13})
            EXPECT_EQ(chunkText(text, summed(), budget), chunkText(text, encodedWhole(), budget))
                << text << " / " << budget;
    }
}

}  // namespace
}  // namespace auralith
