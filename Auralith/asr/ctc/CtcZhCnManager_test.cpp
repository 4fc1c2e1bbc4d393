// The Mandarin recogniser on the toy set (test-runtime models that compute
// from their inputs): what the preprocessor is given, padding and
// truncation, the decoder's rules, missing outputs and loading.

#include <gtest/gtest.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/ctc/CtcTestHub.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testing::CtcHubTest;
using testing::zhAudio;

// Each test starts from the toy Mandarin set and its vocabulary, written into `zhFolder()` after
// the base fixture's setup.
class CtcZhCnManagerTest : public CtcHubTest {
protected:
    void SetUp() override {
        CtcHubTest::SetUp();
        testing::writeZhSet(zhFolder(), testing::zhVocabularyJson());
    }
    // `int8` true loads the int8 encoder and false the fp32 one. A load failure is reported as a
    // non-fatal expectation that carries the error description.
    CtcZhCnManager loadManager(bool int8 = true) {
        auto manager = run(CtcZhCnManager::load(source(), int8, std::nullopt, {}, &ex_));
        EXPECT_TRUE(manager) << manager.error().description;
        return std::move(*manager);
    }
    // Returns "<failed>" on error, so the caller's comparison fails with a readable value.
    std::string transcribe(const CtcZhCnManager& m, std::vector<float> audio, std::optional<int> length = {}) {
        auto text = run(m.transcribe(std::move(audio), length));
        EXPECT_TRUE(text) << text.error().description;
        return text ? *text : "<failed>";
    }
    // What the preprocessor was told last: the signal's length and "audio_length".
    std::pair<std::int64_t, double> lastPreprocessorInput() {
        // Reads the most recent preprocessor prediction, so at least one transcription must have
        // run first.
        const auto calls = runtime_->predictions("zh_preprocessor");
        const auto& inputs = calls.back().inputs;
        return {inputs.at("audio_signal").multiArrayValue()->count(),
                inputs.at("audio_length").multiArrayValue()->getLogical(0)};
    }
};

// The limit of 240000 samples is 15 s at 16000 Hz.
TEST_F(CtcZhCnManagerTest, TheModelAlwaysGetsFifteenSecondsAndTheLengthItIsTold) {
    CtcZhCnManager manager = loadManager();
    EXPECT_EQ(manager.maxAudioSamples(), 240000);
    EXPECT_EQ(manager.sampleRate(), 16000);
    // Holds one token per second, so 20 tokens make 320000 samples.
    const std::vector<int> tokens{1, 2, 0, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1};  // 20 seconds
    struct Row {
        std::size_t samples;
        std::optional<int> length;
        double told;
        std::string text;
    };
    // 320000 samples are cut to 240000, which drops the tokens of seconds 15 to 19. The length
    // 48000 (3 s) keeps frames 0 to 2 of the 80000 samples. The length 100000 cannot bring back
    // tokens beyond the 32000 real samples, because the rest is zeros.
    const std::vector<Row> rows{
        // 20 s: the first 15 s only.
        {320000, std::nullopt, 240000, "\u4f60\u597d\u4e16\u754c \u518d\u89c1 \u4f60\u597d\u4e16\u754c \u518d\u89c1 \u4f60\u597d"},
        // 2 s: zero-padded, told 32000.
        {32000, std::nullopt, 32000, "\u4f60\u597d"},
        // A length above the count: told that length, the samples still zero-padded.
        {32000, 100000, 100000, "\u4f60\u597d"},
        // A length below the count hides the frames beyond it.
        {80000, 48000, 48000, "\u4f60\u597d"},
        {0, std::nullopt, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.samples);
        EXPECT_EQ(transcribe(manager, zhAudio(tokens, r.samples), r.length), r.text);
        const auto [signal, told] = lastPreprocessorInput();
        // Every call pads or truncates to exactly 240000 samples, and that includes the empty
        // input.
        EXPECT_EQ(signal, 240000);
        EXPECT_EQ(told, r.told);
    }
    // The warning comes from 320000 − 240000 = 80000 samples, which is 5.00 s at 16 kHz.
    EXPECT_TRUE(log_->contains("the last 5.00 s are not recognised", platform::LogLevel::error));
    EXPECT_EQ(log_->linesOfCategory("CtcZhCnManager").size(), 1u);  // only the 20 s input was too long
    // `padOrTruncate` appends zeros up to the target or cuts the tail.
    EXPECT_EQ(CtcZhCnManager::padOrTruncate({1, 2, 3}, 5), (std::vector<float>{1, 2, 3, 0, 0}));
    EXPECT_EQ(CtcZhCnManager::padOrTruncate({1, 2, 3}, 2), (std::vector<float>{1, 2}));
}

TEST_F(CtcZhCnManagerTest, TheDecoderCollapsesRepeatsDropsTheBlankAndTrimsLineBreaks) {
    CtcZhCnManager manager = loadManager();
    // Builds float16 logits of shape [1, T, 7001] with 1.0 at `best[t]` and zero elsewhere, so
    // each frame's argmax is `best[t]`. Index 7000 is the blank.
    auto logits = [](const std::vector<int>& best) {
        auto a = *ml::MultiArray::make({1, static_cast<std::int64_t>(best.size()), 7001}, ml::DataType::float16);
        for (std::size_t t = 0; t < best.size(); ++t) a.setAt({0, static_cast<std::int64_t>(t), best[t]}, 1.0);
        return a;
    };
    struct Row {
        std::vector<int> best;
        std::string text;
    };
    // In the second row the repeated 2 collapses to one token, but the blank separates the last 2,
    // so two tokens remain.
    const std::vector<Row> rows{
        {{7000, 7000, 7000}, ""},
        {{2, 2, 7000, 2}, "\u597d\u597d"},
        {{9, 1, 2, 9}, "\u4f60\u597d"},  // line breaks trimmed at both ends, the word mark's space too
        {{5, 6, 42, 1}, "\u518d\u89c1 \u4f60"},
    };
    for (const auto& r : rows) EXPECT_EQ(*manager.decodeLogits(logits(r.best)), r.text);
    // A rank-2 array without the batch axis is rejected with processingFailed.
    auto flat = manager.decodeLogits(*ml::MultiArray::make({3, 7001}, ml::DataType::float32));
    ASSERT_FALSE(flat);
    EXPECT_TRUE(isASRError(flat.error(), ASRError::Case::processingFailed));
}

TEST_F(CtcZhCnManagerTest, MissingOutputsFailWithTheirMessages) {
    struct Row {
        const char* bundle;
        const char* behaviour;
        ml::ModelDescription description;
        std::string message;
    };
    // Dropping the last declared output removes one of mel and mel_length.
    ml::ModelDescription noMel = testing::zhPreprocessorDescription();
    noMel.outputs.pop_back();
    ml::ModelDescription noEncoderOutput = testing::zhEncoderDescription();
    noEncoderOutput.outputs = {ml::arrayFeature("encoded", ml::DataType::float32, {1, 15, 1})};
    ml::ModelDescription noLogits = testing::zhDecoderDescription();
    noLogits.outputs = {ml::arrayFeature("logits", ml::DataType::float32, {1, 15, 7001})};
    // Zero arrays for whatever outputs the bundle declares.
    runtime_->registerBehaviour("partial", [](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
        // Zero arrays are returned for exactly the declared outputs, so each row fails only
        // because of the wrong or absent output name.
        ml::FeatureMap out;
        for (const auto& d : call.bundle.description.outputs)
            out.emplace(d.name, *ml::MultiArray::make(d.multiArrayConstraint->shape, d.multiArrayConstraint->dataType));
        return out;
    });
    const std::vector<Row> rows{
        {"Preprocessor.mlmodelc", "partial", noMel, "Failed to extract mel or mel_length from preprocessor output"},
        {"Encoder-v2-int8.mlmodelc", "partial", noEncoderOutput, "Failed to extract encoder_output from encoder"},
        {"Decoder.mlmodelc", "partial", noLogits, "Failed to extract ctc_logits from decoder"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bundle);
        // The whole set is rewritten for each row so that the bundle replaced by the previous row
        // does not carry over.
        testing::writeZhSet(zhFolder(), testing::zhVocabularyJson());
        ASSERT_TRUE(ml::writeTestModelBundle(zhFolder() / r.bundle, r.description, r.behaviour));
        CtcZhCnManager manager = loadManager();
        auto text = run(manager.transcribe(zhAudio({1}, 16000)));
        ASSERT_FALSE(text);
        EXPECT_TRUE(isASRError(text.error(), ASRError::Case::processingFailed));
        EXPECT_EQ(text.error().description, "ASR processing failed: " + r.message);
    }
    // A prediction error comes through as it is.
    testing::writeZhSet(zhFolder(), testing::zhVocabularyJson());
    // Only the first encoder prediction fails. Its description passes through without the "ASR
    // processing failed" prefix.
    runtime_->failPredictions("zh_encoder", platform::Error::make("Test", 9, "boom", "encoder exploded"), 1);
    auto failed = run(loadManager().transcribe(zhAudio({1}, 16000)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "encoder exploded");
}

TEST_F(CtcZhCnManagerTest, TheFullPrecisionEncoderIsLoadedAndLoggedAsFp32) {
    CtcZhCnManager manager = loadManager(false);
    EXPECT_EQ(manager.models().encoder.bundlePath(), zhFolder() / "Encoder-v1-fp32.mlmodelc");
    EXPECT_TRUE(log_->contains("Loaded preprocessor, encoder (fp32), decoder"));
    // No request reaches the server, because the set is already on disk.
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(transcribe(manager, zhAudio({5, 6}, 32000)), "\u518d\u89c1");
}

TEST_F(CtcZhCnManagerTest, AWaveFileIsMixedToMonoAndToldItsLength) {
    // 2 s of stereo: token 3 at the start of the first second, 4 at the second, on one channel
    // at twice the value (the mix to mono averages the channels).
    const fs::path wav = staging_ / "speech.wav";
    std::vector<float> left(32000, 0.0f), right(32000, 0.0f);
    left[0] = 6.0f;
    left[16000] = 8.0f;
    // Mixing to mono gives (6+0)/2 = 3 at sample 0 and (8+0)/2 = 4 at sample 16000.
    testing::writeFloatWav(wav, 16000, {left, right});

    CtcZhCnManager manager = loadManager();
    auto text = run(manager.transcribe(wav));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, "\u4e16\u754c");
    const auto [signal, told] = lastPreprocessorInput();
    EXPECT_EQ(signal, 240000);
    // The preprocessor is told 32000, the file's frame count, not the padded 240000.
    EXPECT_EQ(told, 32000);

    // Only failure is checked here, not which error comes back.
    auto missing = run(manager.transcribe(staging_ / "missing.wav"));
    EXPECT_FALSE(missing);
}

TEST_F(CtcZhCnManagerTest, TranscriptionsQueueOneBehindAnother) {
    CtcZhCnManager manager = loadManager();
    // The copy shares the manager's strand, so its transcription waits for the first to finish.
    const CtcZhCnManager copy = manager;  // shares the strand
    auto first = platform::spawn(ex_, manager.transcribe(zhAudio({1, 2}, 32000)));
    auto second = platform::spawn(ex_, copy.transcribe(zhAudio({5, 6}, 32000)));
    ASSERT_TRUE(ex_.runUntil([&] { return first.done() && second.done(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*first.value(), "\u4f60\u597d");
    EXPECT_EQ(*second.value(), "\u518d\u89c1");
    const auto calls = runtime_->predictions();
    // Each transcription makes three predictions, so two make 6, and this runs them in order
    // without interleaving.
    ASSERT_EQ(calls.size(), 6u);
    // Each transcription's three steps ran together.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(calls[i].behaviour, (std::vector<std::string>{"zh_preprocessor", "zh_encoder", "zh_decoder"})[i % 3]);
}

}  // namespace
}  // namespace auralith
