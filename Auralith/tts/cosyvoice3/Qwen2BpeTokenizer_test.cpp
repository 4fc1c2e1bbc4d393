/*
 * Tests the tokenizer against hand-worked expectations and against a plain merge loop on texts.
 * Small vocabularies come from byteVocab, and make builds tokenizers through create. The load
 * tests write vocab.json and merges.txt into a temporary directory before calling load. The random
 * test builds merges that fire on its own samples, then compares encode with referenceEncode on
 * fresh random texts.
 */
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "Auralith/tts/cosyvoice3/testing/Qwen2TestVocab.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

using Tokenizer = Qwen2BpeTokenizer;
using Merges = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<std::int32_t>;
using testing::byteVocab;

// Builds through create, with no special tokens by default; if create fails, EXPECT_TRUE prints
// the error description.
std::shared_ptr<const Tokenizer> make(Tokenizer::TextMap<std::int32_t> vocab, const Merges& merges,
                                      Tokenizer::TextMap<std::int32_t> specials = {}) {
    auto tokenizer = Tokenizer::create(std::move(vocab), merges, std::move(specials));
    EXPECT_TRUE(tokenizer) << tokenizer.error().description;
    return *tokenizer;
}

// Bytes 33-126 and 161 map to themselves. Control bytes, the space, 127-160 and 173 take
// successive code points from U+0100: byte 160 follows 66 such bytes, hence U+0142, and byte 173
// follows 67, hence U+0143.
TEST(Qwen2BpeTokenizerTest, ByteAlphabet) {
    EXPECT_EQ(Tokenizer::byteAlphabet('a'), "a");
    EXPECT_EQ(Tokenizer::byteAlphabet('!'), "!");
    EXPECT_EQ(Tokenizer::byteAlphabet(0), "\u0100");
    EXPECT_EQ(Tokenizer::byteAlphabet('\t'), "\u0109");
    EXPECT_EQ(Tokenizer::byteAlphabet('\n'), "\u010A");
    EXPECT_EQ(Tokenizer::byteAlphabet(' '), "\u0120");
    EXPECT_EQ(Tokenizer::byteAlphabet(127), "\u0121");
    EXPECT_EQ(Tokenizer::byteAlphabet(160), "\u0142");
    EXPECT_EQ(Tokenizer::byteAlphabet(161), "\u00A1");
    EXPECT_EQ(Tokenizer::byteAlphabet(173), "\u0143");
    EXPECT_EQ(Tokenizer::byteAlphabet(255), "\u00FF");
    // The length pins the pattern text, so any edit to pretokenizePattern shows up here.
    EXPECT_EQ(Tokenizer::pretokenizePattern.size(), 110u);
}

TEST(Qwen2BpeTokenizerTest, PretokenizingPattern) {
    const auto tokenizer = make(byteVocab(), {});
    using Pieces = std::vector<std::string_view>;
    // Digits come one at a time, a leading space joins the letters after it, and a run of spaces
    // leaves its last space for the next word, as "a  b" shows.
    const std::pair<std::string_view, Pieces> cases[] = {
        {"2024", {"2", "0", "2", "4"}},
        {" hello", {" hello"}},
        {"I'M here's", {"I", "'M", " here", "'s"}},
        {"a  b", {"a", " ", " b"}},
        {"x...\r\n", {"x", "...\r\n"}},
        {"hi\n\nyo", {"hi", "\n\n", "yo"}},
        {"$5", {"$", "5"}},
        {"end  ", {"end", "  "}},
        {"\u4F60\u597D\uFF0C\u4E16\u754Cok", {"\u4F60\u597D", "\uFF0C\u4E16\u754Cok"}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(tokenizer->pretokenize(text), pieces) << text;
}

TEST(Qwen2BpeTokenizerTest, SpecialTokensSplitTheTextFirst) {
    // "[A]" and "[A][B]" share a prefix, which checks the longest-first order of the special
    // pattern.
    const auto tokenizer = make(byteVocab(), {}, {{"<|endofprompt|>", 151646}, {"[A]", 100}, {"[A][B]", 101}});
    EXPECT_EQ(tokenizer->encode(""), Ids{});
    // Ids written as characters stand for the byte's value, which these tests expect byteVocab to
    // give single-byte symbols.
    EXPECT_EQ(tokenizer->encode("a<|endofprompt|>b"), (Ids{'a', 151646, 'b'}));
    // The space stays with the text before the token (Ġ has the id of byte 32).
    EXPECT_EQ(tokenizer->encode("a <|endofprompt|>b"), (Ids{'a', ' ', 151646, 'b'}));
    EXPECT_EQ(tokenizer->encode("<|endofprompt|><|endofprompt|>"), (Ids{151646, 151646}));
    // The longer of two tokens sharing a prefix wins.
    EXPECT_EQ(tokenizer->encode("[A][B][A]"), (Ids{101, 100}));
}

TEST(Qwen2BpeTokenizerTest, MergesByRank) {
    const std::string g = Tokenizer::byteAlphabet(' ');
    // Judging by the expected values, the extra symbols get ids from 1000 in list order: Ġhello is
    // 1002 and llo is 1004.
    const auto tokenizer = make(byteVocab({g + "h", g + "he", g + "hello", "ll", "llo", "ab", "aba"}),
                                {{g, "h"}, {"l", "l"}, {g + "h", "e"}, {"ll", "o"}, {g + "he", "llo"}});
    // Ġ h e l l o merges (Ġ, h), then (l, l), then (Ġh, e), then (ll, o), and finally (Ġhe, llo),
    // giving the single symbol Ġhello.
    EXPECT_EQ(tokenizer->encode(" hello"), (Ids{1002}));
    // Without the leading space, the pair (h, e) has no merge, so h and e stay apart while l l o
    // still merges to llo.
    EXPECT_EQ(tokenizer->encode("hello"), (Ids{'h', 'e', 1004}));
    EXPECT_EQ(tokenizer->encode("\tx"), (Ids{'\t', 'x'}));
    // A symbol that no map holds is dropped.
    EXPECT_EQ(make({{"a", 1}}, {})->encode("ab"), (Ids{1}));
}

TEST(Qwen2BpeTokenizerTest, APairIsMergedEverywhereInOnePass) {
    // "ab a" outranks "a b": merging one place at a time would give [aba, b].
    const auto tokenizer = make(byteVocab({"ab", "aba"}), {{"ab", "a"}, {"a", "b"}});
    // Both (a, b) pairs merge in the same pass to give ab ab. The pair (ab, ab) has no merge, so
    // the rank-0 (ab, a) never fires.
    EXPECT_EQ(tokenizer->encode("abab"), (Ids{1000, 1000}));
    // Left to right without overlap: "aaa" with (a, a) is [aa, a].
    EXPECT_EQ(make(byteVocab({"aa"}), {{"a", "a"}})->encode("aaa"), (Ids{1000, 'a'}));
}

// The merge loop written plainly on texts: lowest rank of all adjacent pairs,
// every occurrence rebuilt left to right, until no pair has a rank.
Ids referenceEncode(const Tokenizer& tokenizer, std::string_view text) {
    Ids out;
    for (const auto piece : tokenizer.pretokenize(text)) {
        std::vector<std::string> symbols;
        for (const char c : piece) symbols.push_back(Tokenizer::byteAlphabet(static_cast<std::uint8_t>(c)));
        while (symbols.size() >= 2) {
            std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
            std::size_t best = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                // Looks up the same "left right" text keys that mergeRanks() holds, so the integer
                // tables are checked against the text tables.
                const auto found = tokenizer.mergeRanks().find(symbols[i] + " " + symbols[i + 1]);
                // Strict less keeps the leftmost of equal ranks, matching encodePiece.
                if (found != tokenizer.mergeRanks().end() && found->second < lowest) {
                    lowest = found->second;
                    best = i;
                }
            }
            if (lowest == std::numeric_limits<std::int64_t>::max()) break;
            const std::string left = symbols[best], right = symbols[best + 1];
            std::vector<std::string> next;
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                    next.push_back(left + right);
                    // Skips the consumed right symbol, so occurrences never overlap.
                    ++i;
                } else {
                    next.push_back(symbols[i]);
                }
            }
            symbols = std::move(next);
        }
        // Same fallback as tokenOfSymbol_: the vocabulary first, then the special tokens,
        // otherwise dropped.
        for (const auto& symbol : symbols) {
            if (const auto id = tokenizer.vocab().find(symbol); id != tokenizer.vocab().end())
                out.push_back(id->second);
            else if (const auto special = tokenizer.specialTokens().find(symbol); special != tokenizer.specialTokens().end())
                out.push_back(special->second);
        }
    }
    return out;
}

TEST(Qwen2BpeTokenizerTest, MergingAgreesWithThePlainLoopOnRandomMerges) {
    // Few letters, so pairs repeat, overlap and chain. Most merges join a pair
    // that occurs in a sample once the earlier merges are applied (so they
    // fire); some re-list an earlier pair, some join two arbitrary symbols. The
    // vocabulary holds only some of the merged symbols.
    std::mt19937 rng(11);
    // é takes two UTF-8 bytes, so symbols can hold part of a character, and the space makes pieces
    // that start with Ġ.
    const std::string letters[] = {"a", "b", "\u00E9", " "};
    auto randomText = [&] {
        std::string text;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) text += letters[rng() % std::size(letters)];
        return text;
    };
    // Used only for pre-tokenising, so the samples are split exactly as encode will split them.
    const auto bytesOnly = make(byteVocab(), {});
    std::vector<std::vector<std::string>> samples;
    for (int i = 0; i < 20; ++i)
        for (const auto piece : bytesOnly->pretokenize(randomText())) {
            samples.emplace_back();
            for (const char c : piece) samples.back().push_back(Tokenizer::byteAlphabet(static_cast<std::uint8_t>(c)));
        }
    // Every symbol formed so far: first the letters' byte symbols, then each merge's result. This
    // is the pool for arbitrary merges.
    std::vector<std::string> formed;
    for (const auto& letter : letters)
        for (const char c : letter) formed.push_back(Tokenizer::byteAlphabet(static_cast<std::uint8_t>(c)));
    Merges merges;
    std::vector<std::string> longer;
    for (int i = 0; i < 150; ++i) {
        auto& sample = samples[rng() % samples.size()];
        // Every ninth merge repeats an earlier pair; merges is non-empty by then, since i % 9 == 8
        // first holds at i = 8. Every seventh joins two arbitrary formed symbols, and the rest
        // join an adjacent pair of a sample.
        if (i % 9 == 8) {
            merges.push_back(merges[rng() % merges.size()]);
        } else if (i % 7 == 6 || sample.size() < 2) {
            merges.emplace_back(formed[rng() % formed.size()], formed[rng() % formed.size()]);
        } else {
            const auto at = rng() % (sample.size() - 1);
            merges.emplace_back(sample[at], sample[at + 1]);
        }
        const auto& [left, right] = merges.back();
        formed.push_back(left + right);
        // About two in three merged symbols enter the vocabulary. The rest are dropped at encode,
        // which the reference must match as well.
        if (rng() % 3) longer.push_back(left + right);
        // Applies the new merge to every sample, left to right without overlap, so later merges
        // can pick pairs that only earlier merges create.
        for (auto& symbols : samples)
            for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
                if (symbols[k] == left && symbols[k + 1] == right) {
                    symbols[k] += right;
                    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(k) + 1);
                }
    }
    const auto tokenizer = make(byteVocab(longer), merges);
    for (int round = 0; round < 400; ++round) {
        const auto text = randomText();
        // Any disagreement prints the text that caused it.
        EXPECT_EQ(tokenizer->encode(text), referenceEncode(*tokenizer, text)) << text;
    }
}

class Qwen2BpeTokenizerLoadTest : public ::testing::Test {
protected:
    // Writes raw bytes, replacing anything written before under that name in the test's fresh
    // directory.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    testsupport::TempDir dir_;
};

TEST_F(Qwen2BpeTokenizerLoadTest, ReadsVocabularyAndMerges) {
    write("vocab.json", R"({"h":1,"e":2,"he":3,"#a":4})");
    // The leading blank line is skipped and "#version: 0.2" is the header. "#a b" becomes rank 0,
    // and "  x y" loses its leading spaces. "x  y" splits into x and " y", and "a b c" into a and
    // "b c"; "solo" and "trail " take no rank.
    write("merges.txt", "\n#version: 0.2\n#a b\nh e\n  x y\nx  y\na b c\nsolo\ntrail \n");
    auto tokenizer = Tokenizer::load(dir_.path(), {{"<|endofprompt|>", 151646}});
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    const auto& ranks = (*tokenizer)->mergeRanks();
    // Only the first line may be a header; the rest split at their first space.
    const Tokenizer::TextMap<std::int64_t> expected = {
        {"#a b", 0}, {"h e", 1}, {"x y", 2}, {"x  y", 3}, {"a b c", 4}};
    EXPECT_EQ(ranks, expected);
    // h e merges to he, id 3, and the special token keeps its own id.
    EXPECT_EQ((*tokenizer)->encode("he<|endofprompt|>"), (Ids{3, 151646}));
}

TEST_F(Qwen2BpeTokenizerLoadTest, LoadErrors) {
    auto describe = [&] {
        auto tokenizer = Tokenizer::load(dir_.path(), {});
        return tokenizer ? std::string("(loaded)") : tokenizer.error().description;
    };
    // vocab.json is checked before merges.txt, and an empty merges file with an empty vocabulary
    // loads.
    EXPECT_EQ(describe(), "file not found: " + (dir_ / "vocab.json").string());
    write("vocab.json", "{}");
    EXPECT_EQ(describe(), "file not found: " + (dir_ / "merges.txt").string());
    write("merges.txt", "");
    EXPECT_EQ(describe(), "(loaded)");

    // A non-object, a string, a float and null all get the same message.
    for (const std::string vocab : {"[1]", R"({"a":"1"})", R"({"a":1.5})", R"({"a":null})"}) {
        write("vocab.json", vocab);
        EXPECT_EQ(describe(), "invalid JSON: vocab.json is not {String: Int}") << vocab;
    }
    // One past each end of the 32-bit range fails, while the limits themselves load below.
    for (const std::string vocab : {R"({"a":2147483648})", R"({"a":-2147483649})"}) {
        write("vocab.json", vocab);
        EXPECT_EQ(describe(), "invalid JSON: vocab.json id of a does not fit in 32 bits") << vocab;
    }
    write("vocab.json", R"({"a":2147483647,"b":-2147483648})");
    EXPECT_EQ(describe(), "(loaded)");

    // A JSON syntax error passes through in the JSON error domain rather than the tokenizer's.
    write("vocab.json", "{");
    auto syntax = Tokenizer::load(dir_.path(), {});
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().domain, platform::kJsonErrorDomain);

    write("vocab.json", "{}");
    // 0xFF is never valid in UTF-8, so load fails with a platform file error instead of a
    // tokenizer error.
    write("merges.txt", "a \xFF\n");
    auto notUtf8 = Tokenizer::load(dir_.path(), {});
    ASSERT_FALSE(notUtf8);
    EXPECT_NE(notUtf8.error().domain, kQwen2BpeTokenizerErrorDomain);
}

}  // namespace
}  // namespace auralith
