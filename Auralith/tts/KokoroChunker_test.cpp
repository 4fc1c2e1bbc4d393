/*
 * Tests the Kokoro chunker through its public functions, with test grapheme-to-phoneme models and
 * test language services run on a manual executor. The fixture builds a small world where each
 * lexicon word is spelled as its letters. A chunk therefore costs its letters plus one separator
 * between adjacent words, and without the reserve the budget is capacity minus 14. Most tests run
 * one chunking call to completion, then check the atoms, phonemes and display text of each chunk
 * and the error-level lines logged under the KokoroChunker category. The last test checks the
 * platform language services on their own.
 */
#include "Auralith/tts/KokoroChunker.h"

#include <gtest/gtest.h>

#include "Auralith/tts/testing/FakeG2PModels.h"
#include "Auralith/tts/testing/FakeKokoroLanguageServices.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"

namespace auralith {
namespace {

using Tokens = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Each word of the lexicon is pronounced as its letters, one token each, so
// a word of k letters costs k tokens.
Tokens letters(std::string_view word) {
    // Splits byte by byte, so only ASCII words give one token per letter.
    Tokens out;
    for (char c : word) out.emplace_back(1, c);
    return out;
}

class ChunkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log lines keep their words readable so the warnings can be compared word for word;
        // TearDown turns redaction back on.
        platform::setRedactPrivate(false);
        // The vocabulary is the 26 lower-case letters, the separator " " and six marks; anything
        // else, such as "-" or upper-case letters, is filtered out of the tokens.
        for (char c = 'a'; c <= 'z'; ++c) vocabulary_.insert(std::string(1, c));
        for (const char* mark : {" ", ",", ".", ";", ":", "!", "?"}) vocabulary_.insert(mark);
        // Only these lower-case words are in the lexicon; capitalised text reaches them through
        // its lower-cased lookup key.
        for (const char* word : {"hello", "world", "well", "known", "the", "cat", "sat", "on", "mat", "a", "b",
                                 "dog", "ran", "far", "away", "hi", "one", "two", "three", "four", "five"})
            lower_[word] = letters(word);
        // The English test model stays silent by default, so words outside the lexicon end up
        // missing unless a test turns the model on.
        english_.silentAll = true;
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // One chunking call with reserveExtraToken off and no model language, so the budget is
    // capacity − 14 and unknown words go to the English model.
    std::vector<TextChunk> chunk(const std::string& text, int capacity = 64,
                                 std::vector<TtsPhoneticOverride> overrides = {},
                                 const TtsCustomLexicon* custom = nullptr) {
        auto h = platform::spawn(ex_, KokoroChunker::chunk(text, lower_, caseSensitive_, custom, capacity, false,
                                                          vocabulary_, std::move(overrides), std::nullopt,
                                                          {english_, multilingual_, language_}));
        // Drives the executor until the task is done or ten seconds pass; a failed result is
        // reported and gives no chunks.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
        auto r = h.value();
        EXPECT_TRUE(r) << r.error().description;
        return r ? *r : std::vector<TextChunk>{};
    }
    // Each chunk reduced to its atoms, that is, the placed words and vocabulary marks.
    static std::vector<Strings> texts(const std::vector<TextChunk>& chunks) {
        std::vector<Strings> out;
        for (const auto& c : chunks) out.push_back(c.atoms);
        return out;
    }
    // Collects only the error-level lines of the chunker's category, in the order they were
    // logged.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory("KokoroChunker"))
            if (line.level == platform::LogLevel::error) out.push_back(line.message);
        return out;
    }
    // Builds an override for the word at wordIndex, counting word atoms from zero, with the word
    // it expects to find there.
    static TtsPhoneticOverride override_(int index, std::string word, Tokens tokens) {
        TtsPhoneticOverride o;
        o.wordIndex = index;
        o.word = std::move(word);
        o.tokens = std::move(tokens);
        return o;
    }

    // Declared first because both test models are built with the executor.
    platform::ManualExecutor ex_;
    testmodels::FakeEnglishG2P english_{ex_};
    testmodels::FakeMultilingualG2P multilingual_{ex_};
    FakeKokoroLanguageServices language_;
    LexiconWordMap lower_;
    LexiconWordMap caseSensitive_;
    KokoroChunker::VocabularyTokens vocabulary_;
    // Captures log lines for the whole test; log_->clear() empties it partway through a test.
    platform::ScopedLogCapture log_;
};

// Budget = max(capacity − 14, 1), or − 15 with the reserve: 16 → 2, 0 → −14 → 1, 17 with the
// reserve → 2. The threshold equals the budget until the clamp: budget 300 gives 242, the top of
// the clamp.
TEST_F(ChunkerTest, BudgetAndThreshold) {
    const struct {
        int capacity;
        bool reserve;
        int budget;
        int threshold;
    } cases[] = {{16, false, 2, 2}, {15, false, 1, 1}, {0, false, 1, 1}, {17, true, 2, 2},
                 {256, false, 242, 242}, {314, false, 300, 242}};
    for (const auto& c : cases) {
        EXPECT_EQ(KokoroChunker::tokenBudget(c.capacity, c.reserve), c.budget) << c.capacity;
        EXPECT_EQ(KokoroChunker::mergeThreshold(c.budget), c.threshold) << c.capacity;
    }
}

// Capacity 15 leaves a budget of 1, below any word's cost, so each word and each mark becomes a
// chunk by itself.
TEST_F(ChunkerTest, BudgetOfOneMakesEveryWordAndMarkAChunk) {
    const auto chunks = chunk("the cat, sat.", 15);
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the"}, {"cat"}, {","}, {"sat"}, {"."}}));
}

// Blank-only text stops before sentence splitting: no chunks, no log lines, no request to the
// language services.
TEST_F(ChunkerTest, EmptyTextGivesNothingAndNoLog) {
    EXPECT_TRUE(chunk("").empty());
    EXPECT_TRUE(chunk(" \n\t ").empty());
    EXPECT_TRUE(log_->linesOfCategory("KokoroChunker").empty());
    EXPECT_TRUE(language_.sentenceRequests.empty());
}

// "Hello" is found through the key "hello", while words keeps the original spelling; the comma
// follows "o" with no separator, and the display text has no blank before it.
TEST_F(ChunkerTest, HelloWorldIsOneExactChunk) {
    const auto chunks = chunk("Hello, world.");
    ASSERT_EQ(chunks.size(), 1u);
    TextChunk expected;
    expected.words = {"Hello", "world"};
    expected.atoms = {"Hello", ",", "world", "."};
    expected.phonemes = {"h", "e", "l", "l", "o", ",", "w", "o", "r", "l", "d", "."};
    expected.text = "Hello, world.";
    EXPECT_EQ(chunks[0], expected);
    // Between two words the separator.
    EXPECT_EQ(chunk("hello world")[0].phonemes, Tokens({"h", "e", "l", "l", "o", " ", "w", "o", "r", "l", "d"}));
}

// "-" is cut as a mark of its own but is not a vocabulary token, so it is dropped from atoms and
// phonemes, and the display text joins the two words with a blank.
TEST_F(ChunkerTest, MarkOutsideTheVocabularyDisappears) {
    const auto chunks = chunk("well-known");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].words, Strings({"well", "known"}));
    EXPECT_EQ(chunks[0].atoms, Strings({"well", "known"}));
    EXPECT_EQ(chunks[0].text, "well known");
    EXPECT_EQ(chunks[0].phonemes, Tokens({"w", "e", "l", "l", " ", "k", "n", "o", "w", "n"}));
}

TEST_F(ChunkerTest, Atoms) {
    using K = KokoroChunker::AtomKind;
    using A = KokoroChunker::AtomToken;
    // The curly apostrophe is rewritten to "'", so both spellings give the same word atom.
    EXPECT_EQ(KokoroChunker::atomize("don\u2019t don't"), (std::vector<A>{{"don't", K::word}, {"don't", K::word}}));
    EXPECT_EQ(KokoroChunker::atomize("#1"), (std::vector<A>{{"#1", K::word}}));
    // The emoji stays in the word; the "!" after it is punctuation.
    EXPECT_EQ(KokoroChunker::atomize("hi\U0001F600!"), (std::vector<A>{{"hi\U0001F600", K::word}, {"!", K::punctuation}}));
    EXPECT_EQ(KokoroChunker::atomize("(caf\u00E9)"),
              (std::vector<A>{{"(", K::punctuation}, {"caf\u00E9", K::word}, {")", K::punctuation}}));
    // A no-break space separates words as a blank does; the em dash is a mark of its own.
    EXPECT_EQ(KokoroChunker::atomize("a\u00A0b\u2014c"),
              (std::vector<A>{{"a", K::word}, {"b", K::word}, {"\u2014", K::punctuation}, {"c", K::word}}));
}

TEST_F(ChunkerTest, EmojiStaysInTheWordAndALoneEmojiCountsAsAWord) {
    // "hi😀" resolves through its key "hi"; the lone emoji is word 1 and takes
    // no override, so the override for it is stale at word 2.
    const auto chunks = chunk("hi\U0001F600 \U0001F600 cat", 64, {override_(1, "\U0001F600", {"d", "o", "g"})});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].words, Strings({"hi\U0001F600", "cat"}));
    // The lone emoji gives no tokens and adds no separator of its own: "hi", one blank, "cat".
    EXPECT_EQ(chunks[0].phonemes, Tokens({"h", "i", " ", "c", "a", "t"}));
    EXPECT_EQ(warnings(), Strings({"Skipping stale phonetic override for word: \U0001F600 (index 1)"}));
}

TEST_F(ChunkerTest, OverlongWordStandsAlone) {
    lower_["supercalifragilistic"] = letters("supercalifragilistic");
    // Budget 6: "the cat" fills 7 > 6, so two chunks; the long word alone.
    const auto chunks = chunk("the supercalifragilistic cat", 20);
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the"}, {"supercalifragilistic"}, {"cat"}}));
    // The 20-letter word keeps all 20 tokens although the budget is 6, placed whole in a chunk of
    // its own.
    EXPECT_EQ(chunks[1].phonemes.size(), 20u);
    for (const auto& c : chunks) {
        // Frames and pause stay at their zero defaults in these chunks.
        EXPECT_EQ(c.totalFrames, 0.0f);
        EXPECT_EQ(c.pauseAfterMs, 0);
    }
}

TEST_F(ChunkerTest, NoChunkEndsWithTheSeparator) {
    // Budget 8: "one two" is 7 tokens with the separator; "three" closes it.
    for (int capacity : {15, 20, 22, 24, 30}) {
        for (const auto& c : chunk("one two three four five one two three four five", capacity)) {
            ASSERT_FALSE(c.phonemes.empty());
            EXPECT_NE(c.phonemes.back(), " ") << capacity;
            EXPECT_NE(c.phonemes.front(), " ") << capacity;
        }
    }
    EXPECT_EQ(texts(chunk("one two three", 22)), (std::vector<Strings>{{"one", "two"}, {"three"}}));
}

TEST_F(ChunkerTest, OverridesByWordIndex) {
    // Words: 0 the, 1 cat, 2 sat, 3 on, 4 the, 5 mat. Two overrides for word 1
    // (the second is stale at word 2), one with no usable tokens at word 3,
    // and two past the end.
    const auto chunks = chunk("the cat sat. on the mat", 64,
                              {override_(7, "seven", {"x"}), override_(1, "cat", {"d", "o", "g"}),
                               override_(1, "cat", {"z"}), override_(3, "on", {"ʔ"}), override_(6, "six", {"x"})});
    ASSERT_EQ(chunks.size(), 1u);  // the two sentences merge
    // Word 1 takes the first override's d o g. Word 3's override holds only a non-vocabulary
    // token, so the lexicon spells "on". The full stop is followed by "o" with no separator.
    EXPECT_EQ(chunks[0].phonemes, Tokens({"t", "h", "e", " ", "d", "o", "g", " ", "s", "a", "t", ".", "o", "n", " ",
                                          "t", "h", "e", " ", "m", "a", "t"}));
    // Unused overrides are listed by index, six (6) before seven (7), not alphabetically.
    EXPECT_EQ(warnings(),
              Strings({"Skipping stale phonetic override for word: cat (index 1)",
                       "Phonetic override for word index 3 (word: on) produced no valid tokens; falling back to lexicon",
                       "Unused phonetic overrides for words: six, seven"}));
}

TEST_F(ChunkerTest, SentencesMergeUpToTheThreshold) {
    // Budget 20: "the cat." is 8 tokens, with "the mat." 16; a third would pass.
    const auto chunks = chunk("the cat. the mat. the dog.", 34);
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the", "cat", ".", "the", "mat", "."}, {"the", "dog", "."}}));
    EXPECT_EQ(chunks[0].text, "the cat. the mat.");
    // The debug line gives the segment count after merging, here two.
    EXPECT_TRUE(log_->contains("Merged short sentences into 2 segments (threshold=20 tokens)",
                               platform::LogLevel::debug));
    log_->clear();
    // 8 + 21 > 20: no merge (and the full stop of the second goes on alone).
    EXPECT_EQ(texts(chunk("the cat. the dog ran far away.", 34)),
              (std::vector<Strings>{{"the", "cat", "."}, {"the", "dog", "ran", "far", "away"}, {"."}}));
    EXPECT_FALSE(log_->contains("Merged short sentences"));
}

TEST_F(ChunkerTest, SentenceOverTheThresholdStaysAlone) {
    // Budget 300, threshold 242: a 250-token sentence is a segment of its
    // own; the short ones around it do not join it.
    std::string longSentence;
    for (int i = 0; i < 41; ++i) longSentence += "hello ";
    lower_["x"] = {"x"};
    // 41 × 5 + x + a + 42 separators + "." = 250 tokens.
    std::string text = "the cat. " + longSentence + "x a. the mat.";
    // Cuts right after each '.', so the blank after a stop opens the next sentence.
    language_.sentenceSplitter = [](std::string_view t) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i] == '.') {
                out.emplace_back(t.substr(start, i + 1 - start));
                start = i + 1;
            }
        return out;
    };
    const auto chunks = chunk(text, 314);
    // Capacity 314 gives budget 300 and threshold 242. The 250-token sentence is over the
    // threshold, so it merges with neither neighbour, yet it fits the budget whole.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "the cat.");
    // 41 copies of "hello", plus "x" and "a".
    EXPECT_EQ(chunks[1].words.size(), 43u);
    EXPECT_EQ(chunks[1].phonemes.size(), 250u);
    EXPECT_EQ(chunks[2].text, "the mat.");
}

TEST_F(ChunkerTest, LongSentenceIsCutAtClausesOrDeferred) {
    // Budget 10. Clauses of 7 tokens each regroup within the budget.
    auto chunks = chunk("the cat, the mat, the dog", 24);
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the", "cat", ","}, {"the", "mat", ","}, {"the", "dog"}}));
    EXPECT_TRUE(warnings().empty());
    // Without clause punctuation it is one piece, a group of its own, and is
    // cut between words.
    chunks = chunk("the cat sat on the mat", 24);
    // The 22 tokens are cut greedily: "the cat" is 7 and adding " sat" makes 11; "sat on the" is
    // exactly 10 and adding " mat" makes 14.
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the", "cat"}, {"sat", "on", "the"}, {"mat"}}));
    EXPECT_TRUE(warnings().empty());
    // A later clause over the budget on its own: given up, reported with its
    // position, kept whole and cut between words.
    chunks = chunk("the cat. the cat, the dog ran far away", 24);
    EXPECT_EQ(texts(chunks), (std::vector<Strings>{{"the", "cat", "."}, {"the", "cat", ","}, {"the", "dog"},
                                                   {"ran", "far"}, {"away"}}));
    EXPECT_EQ(warnings(), Strings({"segmentsByPeriodsSplit[1]: no punctuation-based split within capacity; "
                                   "deferring to chunk builder"}));
}

TEST_F(ChunkerTest, LinesAreJoinedBeforeSentenceSplitting) {
    // The line break becomes one blank and the blanks around it stay: "a " + " " + " b".
    EXPECT_EQ(KokoroChunker::collapseNewlines("a \n b"), "a   b");
    // The two CRLF pairs in a row collapse to one blank, and U+2028 also counts as a line break.
    EXPECT_EQ(KokoroChunker::collapseNewlines("a\r\n\r\nb\u2028c"), "a b c");
    EXPECT_EQ(KokoroChunker::collapseNewlines("no lines"), "no lines");
    chunk("the cat\nsat");
    // The language services receive the joined text, not the separate lines.
    EXPECT_EQ(language_.sentenceRequests, Strings({"the cat sat"}));
}

TEST_F(ChunkerTest, JoiningRule) {
    // Both parts are trimmed. A comma attaches with no blank, an empty left part gives no leading
    // blank, and a blank-only right part adds nothing.
    EXPECT_EQ(KokoroChunker::joinText("a", " , "), "a,");
    EXPECT_EQ(KokoroChunker::joinText("a", "b "), "a b");
    EXPECT_EQ(KokoroChunker::joinText("", " b"), "b");
    EXPECT_EQ(KokoroChunker::joinText("a", "  "), "a");
    // The closing quote U+201D attaches like the comma.
    EXPECT_EQ(KokoroChunker::joinText("a", "\u201D"), "a\u201D");
}

TEST_F(ChunkerTest, ClauseCutNeverMovesBackwards) {
    // With the platform tagger "," and ":" are separate tokens: the comma's
    // cut skips ": ", past the colon, which is then ignored.
    PlatformKokoroLanguageServices platform;
    EXPECT_EQ(KokoroChunker::splitClauses("first,: second; third", platform), Strings({"first,:", "second;", "third"}));
    EXPECT_EQ(KokoroChunker::splitClauses("no clauses here", platform), Strings({"no clauses here"}));
    // Clauses are trimmed, so blanks around a lone mark leave just the mark; empty text gives no
    // clauses.
    EXPECT_EQ(KokoroChunker::splitClauses(" , ", platform), Strings({","}));
    EXPECT_TRUE(KokoroChunker::splitClauses("", platform).empty());
}

TEST_F(ChunkerTest, MissingWordsAreReportedPerSegment) {
    // Budget 1 keeps every word apart. "zork" and "qux" give no tokens, so only "the" and the
    // stops remain. Keys in a report are sorted, "qux" before "zork".
    const auto chunks = chunk("the zork qux. the zork.", 15);
    EXPECT_EQ(chunks.size(), 4u);  // the . the .
    // Budget 1: the sentences stay apart, one line each.
    EXPECT_EQ(warnings(), Strings({"Missing phoneme entries for: qux, zork", "Missing phoneme entries for: zork"}));
}

TEST_F(ChunkerTest, CustomLexiconEntriesAndTheirProblems) {
    // "kat" becomes k a t. "ʔʕ" has no vocabulary token, so "sat" falls back to the lexicon.
    auto custom = TtsCustomLexicon::parse("cat=kat\nsat=ʔʕ\n");
    ASSERT_TRUE(custom) << custom.error().description;
    const auto chunks = chunk("cat sat sat mat. sat", 64, {}, &*custom);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes, Tokens({"k", "a", "t", " ", "s", "a", "t", " ", "s", "a", "t", " ", "m", "a", "t",
                                          ".", "s", "a", "t"}));
    // Once per segment and word (the two sentences merged into one segment).
    const auto w = warnings();
    EXPECT_EQ(std::count(w.begin(), w.end(),
                         "Custom lexicon entry for 'sat' has no tokens in Kokoro vocabulary (first invalid: ʔ ʕ). "
                         "Ensure your custom phonemes match the Kokoro vocabulary."),
              1);
}

TEST_F(ChunkerTest, ModelErrorEndsTheCall) {
    // With the model on and a failure set, the unknown "zork" reaches the model, and the model's
    // error becomes the call's error with its description unchanged.
    english_.silentAll = false;
    english_.failure = platform::Error::make("G2PModelError", 3, "decoderPredictionFailed", "G2P decoder prediction failed.");
    auto h = platform::spawn(ex_, KokoroChunker::chunk("the zork", lower_, caseSensitive_, nullptr, 64, false, vocabulary_,
                                                      {}, std::nullopt, {english_, multilingual_, language_}));
    ASSERT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(h.value());
    EXPECT_EQ(h.value().error().description, "G2P decoder prediction failed.");
}

TEST_F(ChunkerTest, UnknownWordGoesToTheModelOncePerCall) {
    english_.silentAll = false;
    // Upper-case Z O R K are added so the model's answer survives the vocabulary filter. Budget 10
    // makes the text be counted in several passes, yet the model is asked only once.
    vocabulary_.insert({"Z", "O", "R", "K"});
    // Counted for the sentence, the merge and the refinement, then built.
    const auto chunks = chunk("zork. zork the cat. the zork.", 24);
    EXPECT_EQ(english_.asked, Strings({"zork"}));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].phonemes, Tokens({"Z", "O", "R", "K", "."}));
}

TEST_F(ChunkerTest, LanguageChoosesTheMultilingualModel) {
    english_.silentAll = false;
    // With Spanish chosen, the unknown "casa" goes to the multilingual model and the English model
    // is not asked; "the" still comes from the lexicon.
    auto h = platform::spawn(ex_, KokoroChunker::chunk("the casa", lower_, caseSensitive_, nullptr, 64, false,
                                                      vocabulary_, {}, MultilingualG2PLanguage::spanish,
                                                      {english_, multilingual_, language_}));
    ASSERT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(h.value());
    ASSERT_EQ(h.value()->size(), 1u);
    EXPECT_EQ(h.value()->front().phonemes, Tokens({"t", "h", "e", " ", "c", "a", "s", "a"}));
    EXPECT_EQ(multilingual_.asked, Strings({"casa"}));
    EXPECT_TRUE(english_.asked.empty());
}

TEST(PlatformKokoroLanguageServicesTest, SentencesAndPunctuation) {
    PlatformKokoroLanguageServices services;
    // Kana gives ja, Han without kana gives zh, anything else en. Sentences keep their trailing
    // blank. Only the comma and the em dash are tagged, not the blanks or the words.
    EXPECT_EQ(PlatformKokoroLanguageServices::sentenceLocale("Hello there."), "en");
    EXPECT_EQ(PlatformKokoroLanguageServices::sentenceLocale("\u4F60\u597D\u3002"), "zh");
    EXPECT_EQ(PlatformKokoroLanguageServices::sentenceLocale("\u6F22\u5B57\u3068\u304B\u306A"), "ja");
    const auto sentences = services.sentences("It works. Does it? Yes!");
    EXPECT_EQ(sentences, Strings({"It works. ", "Does it? ", "Yes!"}));
    const std::string text = "a, b\u2014c d";
    Strings marks;
    for (const auto& r : services.punctuationTokens(text)) marks.emplace_back(r.of(text));
    EXPECT_EQ(marks, Strings({",", "\u2014"}));
}

}  // namespace
}  // namespace auralith
