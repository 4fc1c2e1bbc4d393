#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2P.h"

#include <gtest/gtest.h>

#include "Auralith/tts/kokoro-ane/mandarin/testing/MandarinG2pwFixture.h"

namespace auralith {
namespace {

// The dictionary's writing of one syllable.
std::string bpm(const char* base, std::int64_t tone) { return *MandarinBopomofoMap::bopomofo({base, tone, false}); }

class MandarinG2PTest : public testmandarin::G2pwFixture {
protected:
    MandarinG2P dictOnly() { return MandarinG2P(testmandarin::dictionary(), nullptr, nullptr); }
    MandarinG2P withModel() { return MandarinG2P(testmandarin::dictionary(), nullptr, makeModel()); }
    std::string phonemes(const MandarinG2P& g2p, const std::string& text) {
        auto out = run(g2p.phonemize(text));
        EXPECT_TRUE(out) << text << ": " << out.error().description;
        return out ? *out : std::string();
    }
};

TEST_F(MandarinG2PTest, DictionaryReadingsPunctuationAndLiterals) {
    const auto g2p = dictOnly();
    struct Row {
        std::string text, expected;
    };
    const std::string nihao = bpm("ni", 2) + bpm("hao", 3);  // third-tone sandhi inside the phrase
    for (const auto& row : std::vector<Row>{
             {"  你好  ", nihao},
             {"你好，世界。", nihao + "," + bpm("shi", 4) + bpm("jie", 4) + "."},
             {"「好」", "\u201C" + bpm("hao", 3) + "\u201D"},
             {"我用Mac", bpm("wo", 3) + bpm("yong", 4) + "Mac"},
             {"我 \t\n Mac", bpm("wo", 3) + " Mac"},
             {"é好", "é" + bpm("hao", 3)},
             {"重要", bpm("zhong", 4) + bpm("yao", 4)},
             // Sandhi stops at the comma: the second 好 keeps its third tone.
             {"你好，好", nihao + "," + bpm("hao", 3)},
             // One character of two scalars, classified by its first.
             {"好\u0301", bpm("hao", 3)},
             {"a\u0301好", "a\u0301" + bpm("hao", 3)},
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(phonemes(g2p, row.text), row.expected);
    }
    EXPECT_EQ(predictions(), 0u);
}

TEST_F(MandarinG2PTest, EmptyInputsAndDroppedSyllables) {
    const auto g2p = dictOnly();
    auto blank = run(g2p.phonemize(" \n\t\u3000 "));
    ASSERT_FALSE(blank);
    EXPECT_TRUE(isKokoroAneError(blank.error(), KokoroAneError::Case::inputProcessingFailed));
    EXPECT_EQ(blank.error().description, KokoroAneError::inputProcessingFailed("(empty input)").description());

    EXPECT_EQ(phonemes(g2p, "丫好"), bpm("hao", 3));
    EXPECT_TRUE(log_->contains("Mandarin G2P dropped untranslatable syllable 'qqq5'", platform::LogLevel::error));
    auto none = run(g2p.phonemize(" 丫"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description,
              KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input ' 丫'").description());
}

TEST_F(MandarinG2PTest, SegmentsAndPolyphoneTargets) {
    const auto g2p = dictOnly();
    using C = MandarinG2P::Segment::Case;
    const auto cut = g2p.segment({"我", "中", "国", "重", "A", "B", ",", "好"});
    std::vector<C> kinds;
    for (const auto& s : cut.segments) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, (std::vector<C>{C::pinyin, C::pinyin, C::pinyin, C::literal, C::punctuation, C::pinyin}));
    EXPECT_EQ(cut.segments[1].pinyin, (std::vector<std::string>{"zhōng", "guó"}));
    EXPECT_EQ(cut.segments[1].hanziCount, 2);
    EXPECT_EQ(cut.segments[3].text, "AB");
    // 中 inside the phrase is no target; 重 and 好 alone are.
    EXPECT_EQ(cut.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{2, 3}, {5, 7}}));
}

TEST_F(MandarinG2PTest, TheModelSettlesLonePolyphones) {
    const auto g2p = withModel();
    // 中 alone: the model's ㄓㄨㄥˋ in catalogue letters, unlike the dictionary's writing.
    EXPECT_EQ(phonemes(g2p, "我中"), bpm("wo", 3) + "ㄓㄨㄥ4");
    EXPECT_NE(bpm("zhong", 4), "ㄓㄨㄥ4");
    ASSERT_EQ(predictions(), 1u);
    EXPECT_EQ(runtime_->predictions(testmandarin::kG2pwBehaviour)[0].inputs.at("target_position").multiArrayValue()->get(0),
              2.0);
    // Inside a phrase: no model call.
    EXPECT_EQ(phonemes(g2p, "中国"), bpm("zhong", 1) + bpm("guo", 2));
    EXPECT_EQ(predictions(), 1u);

    // A failing model keeps the dictionary pick, with a warning; no model keeps it silently.
    runtime_->failPredictions(testmandarin::kG2pwBehaviour,
                              platform::Error::make("MLModelError", 1, "generic", "engine down"));
    EXPECT_EQ(phonemes(g2p, "我中"), bpm("wo", 3) + bpm("zhong", 1));
    EXPECT_TRUE(log_->contains("g2pW disambiguation failed (engine down) \u2014 falling back to dict pick",
                               platform::LogLevel::error));
    log_->clear();
    EXPECT_EQ(phonemes(dictOnly(), "我中"), bpm("wo", 3) + bpm("zhong", 1));
    EXPECT_EQ(log_->messages().size(), 0u);
}

TEST_F(MandarinG2PTest, TheCustomLexiconComesFirst) {
    auto lexicon = MandarinCustomLexicon::fromRawEntries({{"你好", {"@ㄋㄧ3ㄏㄠ3"}}, {"中国", {"zhong4", "guo2"}}});
    ASSERT_TRUE(lexicon);
    const MandarinG2P g2p(testmandarin::dictionary(), *lexicon);
    // Beats the phrase at the same start; bopomofo is copied without sandhi.
    EXPECT_EQ(phonemes(g2p, "你好"), "ㄋㄧ3ㄏㄠ3");
    // The characters before a match keep their place; lexicon syllables join their run.
    EXPECT_EQ(phonemes(g2p, "我用中国"), bpm("wo", 3) + bpm("yong", 4) + bpm("zhong", 4) + bpm("guo", 2));
}

TEST(MandarinG2PStatic, ContainsHanziAndPunctuationTable) {
    EXPECT_TRUE(MandarinG2P::containsHanzi("abc一"));
    EXPECT_TRUE(MandarinG2P::containsHanzi("\u3400"));
    EXPECT_TRUE(MandarinG2P::containsHanzi("\u9FFF"));
    EXPECT_FALSE(MandarinG2P::containsHanzi(""));
    EXPECT_FALSE(MandarinG2P::containsHanzi("ㄋㄧ3ㄏㄠ3"));
    EXPECT_FALSE(MandarinG2P::containsHanzi("\u4DC0"));  // between the two ranges
    EXPECT_EQ(MandarinG2P::normalizePunctuation("\uFF0C\u3001\u3002\uFF01\uFF1F\uFF1B\uFF1A\uFF08\uFF09\uFF0F\u300C\u300E\u300D\u300F"),
              ",,.!?;:()/\u201C\u201C\u201D\u201D");
    EXPECT_EQ(MandarinG2P::normalizePunctuation("\n a \u00A0\t b \n"), "a b");
}

}  // namespace
}  // namespace auralith
