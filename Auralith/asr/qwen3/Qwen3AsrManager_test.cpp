/*
 * Runs Qwen3AsrManager against fake encoder and decoder models registered in a test runtime,
 * driving its coroutines to completion on a manual executor. The fixture writes a test model
 * folder, loads it and clears the recorded predictions, so each test counts only its own calls.
 * lastPrefill finds the newest decoder call with more than one row, which is the prompt that
 * reached the decoder. The tests trace prompt lengths, the chunking of audio into vectors, the
 * cache limit, language resolution, refusals before decoding, per-run decoder state, and the
 * turning of ids into text.
 */
#include "Auralith/asr/qwen3/Qwen3AsrManager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/qwen3/testing/Qwen3Models.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using auralith::testing::qwen3Words;
using auralith::testing::runToEnd;
using auralith::testing::silence;
using Language = Qwen3AsrConfig::Language;

// A 1 kHz sine at half amplitude sampled at 16 kHz, which the tests expect the fakes to treat as
// loud audio producing 'l' words.
std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(2 * 3.14159265 * 1000 * i / 16000.0);
    return samples;
}

// Joins parts with single spaces, as the transcript of consecutive chunks reads.
std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
    return text;
}

class Qwen3AsrManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::registerQwen3Fakes(*runtime);
        // A decoder whose logits always pick the same id, which the manager treats as an end
        // token, so generation stops right after the prefill.
        runtime->registerBehaviour("qwen3_says_end", [](const ml::TestPrediction&) {
            return platform::Result<ml::FeatureMap>(ml::FeatureMap{{"logits", testing::qwen3LogitsFor(151645)}});
        });
        ASSERT_TRUE(testing::writeQwen3TestFolder(dir / "set"));
        ASSERT_TRUE(runToEnd(executor, manager->loadModels(dir / "set", ml::ComputeUnits::cpuOnly)));
        // Clears the load's records so each test's counts start from zero.
        runtime->clearRecords();
    }

    platform::Result<std::string> transcribe(std::vector<float> samples, std::optional<std::string> language = {},
                                             int maxNewTokens = 512) {
        return runToEnd(executor, manager->transcribe(std::move(samples), std::move(language), maxNewTokens));
    }

    std::vector<ml::RecordedPrediction> decoderCalls() const { return runtime->predictions(testing::kQwen3FakeDecoder); }
    // The prompt rows of the last prefill.
    ml::MultiArray lastPrefill() const {
        // Searches newest first; decode steps carry a single row, so the first wider call is the
        // last prefill.
        for (const auto& call : [this] { auto c = decoderCalls(); std::reverse(c.begin(), c.end()); return c; }()) {
            auto hidden = *call.inputs.at("hidden_states").multiArrayValue();
            if (hidden.shape()[1] > 1) return hidden;
        }
        // An empty array when no prefill was recorded.
        return {};
    }

    platform::ManualExecutor executor;
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration{runtime};
    testsupport::TempDir dir;
    std::shared_ptr<Qwen3AsrManager> manager = Qwen3AsrManager::create(executor);
};

TEST_F(Qwen3AsrManagerTest, OneSecondGivesThirteenAudioVectorsInAPromptOfTwentyEight) {
    auto text = transcribe(silence(1.0));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, qwen3Words('q', 13));
    // 15 fixed prompt ids plus 13 audio vectors, each 1024 values wide.
    EXPECT_EQ(lastPrefill().shape(), (ml::Shape{1, 28, 1024}));
    // Prefill, then one step per word after the first, then the step that says the end.
    EXPECT_EQ(decoderCalls().size(), 14u);
    // One second of audio fits in a single encoder chunk.
    EXPECT_EQ(runtime->predictions(testing::kQwen3FakeEncoder).size(), 1u);

    const auto prompt = Qwen3AsrManager::buildPrompt(13, Language::english);
    // The English instruction adds 8 ids, placed right after the three opening ids.
    ASSERT_EQ(prompt.size(), 36u);
    EXPECT_EQ(std::vector<std::int32_t>(prompt.begin() + 3, prompt.begin() + 11),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(Qwen3AsrManager::buildPrompt(13, std::nullopt).size(), 28u);
    // No placeholders, so 15 fixed ids plus Cantonese's 9-id instruction.
    EXPECT_EQ(Qwen3AsrManager::buildPrompt(0, Language::cantonese).size(), 24u);
}

TEST_F(Qwen3AsrManagerTest, AudioVectorsReplaceThePlaceholdersInOrderAcrossChunks) {
    // 1.5 s: a full chunk and a half one of 50 frames, ceil(50 / 8) = 7 vectors.
    auto text = transcribe(silence(1.5));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, joined({qwen3Words('q', 13), qwen3Words('q', 7)}));
    // 15 fixed ids plus 13 + 7 audio vectors.
    EXPECT_EQ(lastPrefill().shape()[1], 15 + 20);

    // Quiet then loud: the loud chunk's words come second.
    auto audio = silence(1.0);
    const auto loud = tone(1.0);
    audio.insert(audio.end(), loud.begin(), loud.end());
    text = transcribe(audio);
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, joined({qwen3Words('q', 13), qwen3Words('l', 13)}));
}

TEST_F(Qwen3AsrManagerTest, TheCacheBoundsPromptAndNewTokens) {
    // 38 s: 494 vectors, prompt 509, room for 3 tokens (the prefill's and two steps).
    auto text = transcribe(silence(38.0));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, qwen3Words('q', 3));
    // The prefill plus two steps; the third token uses the last allowed slot, so no step asks for
    // an end.
    EXPECT_EQ(decoderCalls().size(), 3u);

    text = transcribe(silence(39.0));
    ASSERT_FALSE(text);
    // 39 s gives 507 vectors and a 522-id prompt, leaving no room at all.
    EXPECT_EQ(text.error().description, "Generation failed: Prompt length 522 exceeds cache capacity 512");

    runtime->clearRecords();
    text = transcribe(silence(1.0), std::nullopt, 1);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "q0");
    EXPECT_EQ(decoderCalls().size(), 1u) << "no decode step";
    // Zero and negative limits leave fewer than 1 allowed token and are reported as the cache
    // error, even though the prompt fits.
    for (const int maximum : {0, -3}) {
        text = transcribe(silence(1.0), std::nullopt, maximum);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().description, "Generation failed: Prompt length 28 exceeds cache capacity 512");
    }
}

TEST_F(Qwen3AsrManagerTest, LanguageTextsResolveLenientlyAndUnknownOnesRunAutomatic) {
    ASSERT_TRUE(transcribe(silence(1.0), std::string("English")));
    const auto english = lastPrefill().toFloats();
    EXPECT_EQ(lastPrefill().shape()[1], 36);
    for (const char* text : {"en", "EN"}) {
        ASSERT_TRUE(transcribe(silence(1.0), std::string(text)));
        // Codes in either case build the same prompt embeddings as the English name.
        EXPECT_EQ(lastPrefill().toFloats(), english) << text;
    }
    ASSERT_TRUE(runToEnd(executor, manager->transcribe(silence(1.0), std::optional<Language>(Language::english), 512)));
    EXPECT_EQ(lastPrefill().toFloats(), english);
    ASSERT_TRUE(transcribe(silence(1.0), std::string("German")));
    // Another language changes the instruction ids and so the embeddings.
    EXPECT_NE(lastPrefill().toFloats(), english);

    ASSERT_TRUE(transcribe(silence(1.0)));
    const auto automatic = lastPrefill().toFloats();
    platform::ScopedLogCapture log;
    auto text = transcribe(silence(1.0), std::string("Klingon"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, qwen3Words('q', 13));
    // Unknown text falls back to the prompt with no instruction.
    EXPECT_EQ(lastPrefill().toFloats(), automatic);
    const auto line = log->find("Unknown language 'Klingon', using automatic detection", platform::LogLevel::error);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->subsystem, "Auralith");
    EXPECT_EQ(line->category, "Qwen3AsrManager");
}

TEST_F(Qwen3AsrManagerTest, RefusalsBeforeAnyDecoding) {
    // 159 samples give an empty mel matrix.
    auto text = transcribe(silence(159.0 / 16000));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().description, "Generation failed: Audio too short to extract mel spectrogram");

    auto bare = Qwen3AsrManager::create(executor);
    // A manager that never loaded models refuses to transcribe.
    text = runToEnd(executor, bare->transcribe(silence(1.0), std::optional<std::string>(), 512));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().description, "Generation failed: Models not loaded");

    // A failed load keeps the set that was there.
    auto failed = runToEnd(executor, manager->loadModels(dir / "missing", ml::ComputeUnits::cpuOnly));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(transcribe(silence(1.0)));
}

TEST_F(Qwen3AsrManagerTest, AnEndTokenFirstGivesEmptyTextAndEachTranscriptionHasItsOwnState) {
    testing::Qwen3FolderOptions options;
    options.decoderBehaviour = "qwen3_says_end";
    ASSERT_TRUE(testing::writeQwen3TestFolder(dir / "ends", options));
    auto ends = Qwen3AsrManager::create(executor);
    ASSERT_TRUE(runToEnd(executor, ends->loadModels(dir / "ends", ml::ComputeUnits::cpuOnly)));
    auto text = runToEnd(executor, ends->transcribe(silence(1.0), std::optional<std::string>(), 512));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
    // Only the prefill runs when its first token is the end.
    EXPECT_EQ(runtime->predictions("qwen3_says_end").size(), 1u);

    // The fake fails a prefill on a used state, so a second run proves a fresh one.
    EXPECT_EQ(transcribe(silence(1.0)).value_or("failed"), qwen3Words('q', 13));
    // A third run needs its own fresh state as well.
    EXPECT_EQ(transcribe(silence(1.0)).value_or("failed"), qwen3Words('q', 13));
}

TEST(Qwen3AsrManagerText, TokensBecomeTextAfterTheLanguageTag) {
    // Vocabulary texts use the byte-level alphabet, in which U+0120 stands for a space and U+010A
    // for a line break.
    const Qwen3Vocabulary vocabulary{{10, "language"}, {11, "\u0120English"}, {20, "\u0120hello"},
                                     {21, "\u0120w\u00c3\u00b6rld"},  // "ö" as the byte-level pair C3 B6
                                     {22, "\u00c3"}, {23, "\u010a"}};
    const struct {
        std::vector<std::int32_t> ids;
        const char* expected;
    } cases[] = {
        {{10, 11, 151704, 20}, "hello"},
        {{10, 11, 20}, "language English hello"},
        {{10, 151704, 20, 151704, 21}, "hello w\xC3\xB6rld"},  // only the first marker counts
        {{20, 21}, "hello w\xC3\xB6rld"},
        {{151644, 20, 999999, 23}, "hello"},  // unknown ids skipped, the trailing line break trimmed
        {{20, 22, 21}, "hello\xEF\xBF\xBD w\xC3\xB6rld"},  // a broken byte marked, the rest kept
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.ids, vocabulary), c.expected);
    EXPECT_EQ(Qwen3AsrManager::byteOf(U'A'), std::uint8_t('A'));
    EXPECT_EQ(Qwen3AsrManager::byteOf(0x120), std::uint8_t(' '));
    // Byte 0 is the first remapped byte, so it takes U+0100, and 173 is the 68th and last, at
    // U+0143, which leaves U+0144 outside the alphabet.
    EXPECT_EQ(Qwen3AsrManager::byteOf(0x100), std::uint8_t(0));
    EXPECT_EQ(Qwen3AsrManager::byteOf(0x143), std::uint8_t(173));
    EXPECT_EQ(Qwen3AsrManager::byteOf(0x144), std::nullopt);
    EXPECT_EQ(Qwen3AsrManager::byteOf(U' '), std::nullopt);
}

}  // namespace
}  // namespace auralith
