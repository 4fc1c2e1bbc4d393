// Sentence synthesis with controlled phoneme counts: when a sentence is
// synthesised whole, when it is cut into word groups and how deep, and what
// is left out.

#include <gtest/gtest.h>

#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "platform/log/CaptureSink.h"

namespace parlowen {
namespace {

using namespace kokorotest;
using platform::Bytes;

std::string wordsText(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
    return out;
}

class RechunkTest : public ::testing::Test {
protected:
    platform::ManualExecutor ex;
    FakeVoiceModelFactory models;
    FakePhonemes phonemes;
    platform::ScopedLogCapture log;

    // `words` words whose whole phoneme string has `count` characters.
    platform::Result<Bytes> run(std::size_t words, std::size_t count) {
        phonemes.sentenceWords = words;
        phonemes.sentencePhonemes = count;
        auto h = platform::spawn(ex, KokoroEngine::synthesizeWithRechunking(wordsText(words), "af_bella",
                                                                             models.makeEnglish(), &phonemes, 480, 0,
                                                                             1.0f));
        ex.runUntilIdle();
        EXPECT_TRUE(h.done());
        return h.value();
    }
    std::vector<std::size_t> callSizes() const {
        std::vector<std::size_t> out;
        for (const auto& c : models.script->calls) out.push_back(c.phonemes.size());
        return out;
    }
    std::size_t rechunkLines() {
        std::size_t n = 0;
        for (const auto& m : log->messages()) n += m.starts_with("kokoro: re-chunked");
        return n;
    }
};

TEST_F(RechunkTest, ASentenceWithinOneWordGroupIsSynthesisedWhole) {
    auto wav = run(30, 500);
    ASSERT_TRUE(wav);
    EXPECT_EQ(callSizes(), (std::vector<std::size_t>{500}));
    EXPECT_EQ(phonemesOf(*wav), std::string(500, 'a'));
    EXPECT_EQ(rechunkLines(), 0u);
}

TEST_F(RechunkTest, ALongSentenceIsCutIntoWordGroupsAndJoined) {
    auto wav = run(60, 500);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(log->contains("kokoro: re-chunked into 2 pieces (budget=240, depth=1)", platform::LogLevel::info));
    // The pieces of 48 and 12 words are phonemized anew and take the same
    // steps one level down: 400 phonemes are over 240, so the first is cut
    // again, and its halves once more; 100 phonemes go whole.
    EXPECT_EQ(phonemes.texts[1], wordsText(48));
    EXPECT_TRUE(log->contains("kokoro: re-chunked into 2 pieces (budget=120, depth=2)"));
    EXPECT_TRUE(log->contains("kokoro: re-chunked into 2 pieces (budget=80, depth=3)"));
    EXPECT_EQ(callSizes(), (std::vector<std::size_t>{133, 67, 133, 67, 100}));
    EXPECT_EQ(phonemesOf(*wav), std::string(500, 'a'));
}

TEST_F(RechunkTest, AnOverCapSentenceThatCannotBeSplitIsDropped) {
    auto wav = run(40, 600);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->empty());
    EXPECT_TRUE(models.script->calls.empty());
    EXPECT_TRUE(log->contains("kokoro: dropping an over-cap piece that can't be split (phonemes=600): \"" +
                                  wordsText(40).substr(0, 48) + "\"",
                              platform::LogLevel::error));
}

TEST_F(RechunkTest, TooManyFramesCutsIntoGroupsOfFortyEightWords) {
    models.script->frameCap = 300;
    auto wav = run(100, 400);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(log->contains("kokoro: re-chunked into 3 pieces (budget=240, depth=1)"));
    EXPECT_EQ(phonemes.texts.size(), 4u);
    EXPECT_EQ(callSizes(), (std::vector<std::size_t>{400, 192, 192, 16}));
    EXPECT_EQ(phonemesOf(*wav).size(), 400u);
}

TEST_F(RechunkTest, APieceOverTheFrameCapThatCannotBeSplitIsLeftOutAndTheRestPlays) {
    // One word group whose frames are over the cap cannot be split.
    models.script->frameCap = 10;
    auto wav = run(20, 100);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->empty());
    EXPECT_TRUE(log->contains("kokoro: dropping a piece over the frame cap that can't be split", platform::LogLevel::error));
}

TEST_F(RechunkTest, OtherModelAndPhonemizerFailuresFailTheSentence) {
    models.script->failures.emplace("a", auralith::toError(auralith::KokoroAneError::predictionFailed(
                                             "vocoder", platform::Error::make("ml", 1, "x", "broken"))));
    auto wav = run(60, 500);
    ASSERT_FALSE(wav);
    EXPECT_TRUE(auralith::isKokoroAneError(wav.error(), auralith::KokoroAneError::Case::predictionFailed));
    EXPECT_EQ(models.script->calls.size(), 1u);  // the remaining pieces are not synthesised

    phonemes.failure = platform::Error::make("Parlowen.KokoroPhonemizer", 1, "resourceNotFound", "us_gold missing");
    auto failed = run(5, 20);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "us_gold missing");
}

}  // namespace
}  // namespace parlowen
