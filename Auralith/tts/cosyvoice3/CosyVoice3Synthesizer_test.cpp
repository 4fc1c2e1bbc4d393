/*
 * Drives CosyVoice3Synthesizer against the fixture's test model runtime, whose fakes play the
 * prefill, decode, flow and HiFT stages. The prefill fake peaks at the value placed in the last
 * embedding row. The decode fake yields cosyVoice3TokenAt(cur_len) until it returns a stop at
 * fakes_.stopAtCurLen. Each token becomes two mel frames of 480 samples. The tests cover the
 * output-backing latch across runs and within one run, token budgets and their log lines, refusals
 * made before any model call, and the HiFT window and length checks. Models take their behaviour
 * when they load, so any behaviour or description change must come before makeSynthesizer.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3Synthesizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Models.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Fixture.h"
#include "platform/accel/Half.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testing::CosyVoice3Stage;
using testing::cosyVoice3Behaviour;
using testing::cosyVoice3TokenAt;

// A first token outside the decode fake's range, so the sampler's repetition rule never fires.
constexpr std::int32_t kFirstToken = 6001;

class CosyVoice3SynthesizerTest : public testing::CosyVoice3Fixture {
protected:
    void SetUp() override {
        CosyVoice3Fixture::SetUp();
        // The fakes are registered before any test loads models, since a loaded model keeps the
        // behaviour it found at load time.
        fakes_.registerWith(*runtime_);
    }

    // Writes a full stage set into a folder named after the mel dtype and swaps in a HiFT bundle
    // built from hiftDescription_ when a test has set one. It then writes and loads the
    // speech-embedding table and returns a synthesizer on the fixture's manual executor.
    std::unique_ptr<CosyVoice3Synthesizer> makeSynthesizer(ml::DataType melType = ml::DataType::float32) {
        const fs::path folder = home_.path() / ("set-" + std::string(ml::dataTypeName(melType)));
        EXPECT_TRUE(testing::writeCosyVoice3Stages(folder, melType));
        if (hiftDescription_) {
            fs::remove_all(folder / "HiFT-T500-fp16.mlmodelc");
            EXPECT_TRUE(ml::writeTestModelBundle(folder / "HiFT-T500-fp16.mlmodelc", *hiftDescription_,
                                                 cosyVoice3Behaviour(CosyVoice3Stage::hift)));
        }
        const fs::path table = folder / "speech_embedding-fp16.safetensors";
        writeSpeechTable(table);
        auto embeddings = CosyVoice3SpeechEmbeddings::load(table);
        EXPECT_TRUE(embeddings);
        const CosyVoice3Models models = loadStages(folder);
        return std::make_unique<CosyVoice3Synthesizer>(ex_, models, *embeddings);
    }

    // tPre rows whose last peaks (in the prefill fake) at `first`.
    static CosyVoice3FrontendFixture fixture(int promptTokens, int tPre = 10, std::int32_t first = kFirstToken) {
        // All tPre rows of 896 floats are zero except the first value of the last row. There are
        // promptTokens prompt ids cycling below 6000, two 80-bin mel frames per prompt token and a
        // 192-value speaker embedding; fixture(5) has 5 ids, 10 mel frames and 800 mel values.
        CosyVoice3FrontendFixture f;
        f.tPre = tPre;
        f.lmInputEmbeds.assign(static_cast<std::size_t>(tPre) * 896, 0.0f);
        f.lmInputEmbeds[static_cast<std::size_t>(tPre - 1) * 896] = static_cast<float>(first);
        for (int i = 0; i < promptTokens; ++i) f.promptSpeechIds.push_back(i % 6000);
        f.promptMelFrames = 2 * promptTokens;
        f.promptMel.assign(static_cast<std::size_t>(f.promptMelFrames) * 80, 0.5f);
        f.spkEmbedding.assign(192, 0.25f);
        return f;
    }

    // The prefill's first token, then one token per decode step that did not stop, where step i
    // runs at cur_len tPre + i. For tPre 10 and 4 tokens this is {6001, tokenAt(10), tokenAt(11),
    // tokenAt(12)}.
    static std::vector<std::int32_t> expectedTokens(int tPre, int steps) {
        std::vector<std::int32_t> tokens{kFirstToken};
        for (int i = 0; i < steps - 1; ++i) tokens.push_back(cosyVoice3TokenAt(tPre + i));
        return tokens;
    }

    // The predictions the runtime recorded for one stage; clearRecords empties them.
    std::vector<ml::RecordedPrediction> calls(CosyVoice3Stage stage) const {
        return runtime_->predictions(cosyVoice3Behaviour(stage));
    }
    testing::CosyVoice3Fakes fakes_;
    // When set, makeSynthesizer replaces the HiFT bundle with one of this description, and it
    // stays set for later calls in the same test.
    std::optional<ml::ModelDescription> hiftDescription_;
};

TEST_F(CosyVoice3SynthesizerTest, AcceptedAndRejectedBackingsGiveTheSameTokensAndTheLatchHolds) {
    const int tPre = 10;
    fakes_.stopAtCurLen = tPre + 3;  // the stop token comes from step 4
    auto accepting = makeSynthesizer();
    auto first = run(accepting->synthesize(fixture(5, tPre), {}));
    ASSERT_TRUE(first) << first.error().description;
    // Decode steps run at cur_len 10, 11 and 12 and each adds a token after the first; the step at
    // 13 returns the stop.
    EXPECT_EQ(first->decodedTokens, expectedTokens(tPre, 4));
    EXPECT_EQ(first->generatedTokenCount, 4);
    EXPECT_TRUE(first->finishedOnEos);
    EXPECT_EQ(first->sampleRate, 24000);
    EXPECT_TRUE(log_->contains("EOS at step 4 (token=6562)"));
    EXPECT_TRUE(log_->contains("(4 steps, "));
    EXPECT_EQ(countLines("LLM-Decode outputBackings accepted; double-buffered AR loop active"), 1u);
    EXPECT_EQ(fakes_.decodeMismatches, 0);
    // Every step of the accepting run carries three output backings.
    for (const auto& call : calls(CosyVoice3Stage::decode)) EXPECT_EQ(call.outputBackings.size(), 3u);

    // The vocoder got the new frames only: frame t carries token t / 2.
    ASSERT_EQ(first->samples.size(), 4u * 2 * 480);
    // Each token is 960 samples. Indices 0 and 959 are the ends of the first token, 960 starts the
    // second and 3839 is the last sample of the fourth.
    for (std::size_t k : {std::size_t{0}, std::size_t{959}, std::size_t{960}, std::size_t{3839}})
        EXPECT_FLOAT_EQ(first->samples[k], testing::cosyVoice3HiftSample(first->decodedTokens[k / 960], k)) << k;
    ASSERT_EQ(calls(CosyVoice3Stage::hift).size(), 1u);
    // Eight valid frames are four tokens times two frames, with none of the 10 prompt frames.
    EXPECT_EQ(calls(CosyVoice3Stage::hift)[0].inputs.at("num_valid_frames").multiArrayValue()->get(0), 8);

    runtime_->clearRecords();
    // A fresh synthesizer, so its latch starts open, while every decode call is now refused
    // backings.
    runtime_->rejectOutputBackings(cosyVoice3Behaviour(CosyVoice3Stage::decode));
    auto rejecting = makeSynthesizer();
    auto second = run(rejecting->synthesize(fixture(5, tPre), {}));
    ASSERT_TRUE(second) << second.error().description;
    EXPECT_EQ(second->decodedTokens, first->decodedTokens);
    EXPECT_EQ(second->samples, first->samples);
    EXPECT_EQ(countLines("LLM-Decode outputBackings rejected ("), 1u);
    EXPECT_FALSE(rejecting->usesOutputBackings());
    // The refused attempt never reaches the model; the step is then run without backings.
    auto decodes = calls(CosyVoice3Stage::decode);
    // Four calls, with cur_len rising by one per step, so the retried step did not move the cache
    // position.
    ASSERT_EQ(decodes.size(), 4u);
    for (std::size_t i = 0; i < decodes.size(); ++i) {
        EXPECT_TRUE(decodes[i].outputBackings.empty()) << i;
        EXPECT_EQ(decodes[i].inputs.at("cur_len").multiArrayValue()->get(0), tPre + static_cast<int>(i));
    }

    runtime_->clearRecords();
    // The same object again: the latch stays shut, so no step tries backings and no second refusal
    // line is logged.
    auto third = run(rejecting->synthesize(fixture(5, tPre), {}));
    ASSERT_TRUE(third) << third.error().description;
    EXPECT_EQ(third->decodedTokens, first->decodedTokens);
    for (const auto& call : calls(CosyVoice3Stage::decode)) EXPECT_TRUE(call.outputBackings.empty());
    EXPECT_EQ(countLines("LLM-Decode outputBackings rejected ("), 1u);
    EXPECT_EQ(fakes_.decodeMismatches, 0);
}

TEST_F(CosyVoice3SynthesizerTest, BackingsRefusedPartwayThroughARunLeaveTheCacheWhole) {
    const int tPre = 10;
    fakes_.stopAtCurLen = tPre + 7;
    // Refused from the second, third or fourth step on: the switch meets each pair of the rotation.
    for (const int accepted : {1, 2, 3}) {
        SCOPED_TRACE(accepted);
        runtime_->rejectOutputBackings(cosyVoice3Behaviour(CosyVoice3Stage::decode), false);
        runtime_->clearRecords();
        // Steps with cur_len up to tPre + accepted - 1 accept backings. With accepted 2, the steps
        // at 10 and 11 use them and from 12 on they run without; stopAtCurLen 17 gives eight steps
        // and eight tokens.
        fakes_.refuseBackingsAfterCurLen = tPre + accepted - 1;
        auto synthesizer = makeSynthesizer();
        auto result = run(synthesizer->synthesize(fixture(5, tPre), {}));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->decodedTokens, expectedTokens(tPre, 8));
        EXPECT_EQ(fakes_.decodeMismatches, 0);
        EXPECT_FALSE(synthesizer->usesOutputBackings());
        const auto decodes = calls(CosyVoice3Stage::decode);
        ASSERT_EQ(decodes.size(), 8u);
        for (std::size_t i = 0; i < decodes.size(); ++i)
            EXPECT_EQ(decodes[i].outputBackings.size(), i < static_cast<std::size_t>(accepted) ? 3u : 0u) << i;
    }
    // Each iteration builds a new synthesizer with its own latch, so each logs its one refusal:
    // three lines in all.
    EXPECT_EQ(countLines("LLM-Decode outputBackings rejected ("), 3u);
}

TEST_F(CosyVoice3SynthesizerTest, ABudgetOfOneTokenRunsNoDecodeStep) {
    auto synthesizer = makeSynthesizer();
    struct Case {
        int promptTokens;
        std::optional<int> maxNewTokens;
    };
    // 249 prompt tokens with no limit and 3 with maxNewTokens 1 both leave a budget of one. These
    // runs show prompt and new tokens together held to 250. The one token comes from the prefill,
    // so no decode step runs.
    for (const Case& c : {Case{249, std::nullopt}, Case{3, 1}}) {
        runtime_->clearRecords();
        log_->clear();
        CosyVoice3ParityOptions options;
        options.maxNewTokens = c.maxNewTokens;
        auto result = run(synthesizer->synthesize(fixture(c.promptTokens), options));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->decodedTokens, std::vector<std::int32_t>{kFirstToken});
        EXPECT_FALSE(result->finishedOnEos);
        EXPECT_TRUE(calls(CosyVoice3Stage::decode).empty());
        // One token is 960 samples, 0.04 s at 24 kHz, shown as ~0.0s.
        EXPECT_TRUE(log_->contains("LLM-Decode budget exhausted: 1 generated tokens / 1 cap (no EOS observed). "
                                   "Output truncated at ~0.0s of audio."));
        EXPECT_TRUE(log_->contains("(0 steps, 0.00 tok/s)"));
        ASSERT_EQ(calls(CosyVoice3Stage::hift).size(), 1u);
        EXPECT_EQ(calls(CosyVoice3Stage::hift)[0].inputs.at("num_valid_frames").multiArrayValue()->get(0), 2);
        EXPECT_EQ(result->samples.size(), 960u);
    }
}

TEST_F(CosyVoice3SynthesizerTest, RefusalsComeBeforeAnyModelCall) {
    auto synthesizer = makeSynthesizer();
    // 250 prompt tokens and a 257-row prefill are both refused before the prefill runs, so the
    // runtime records no prediction at all.
    auto tooMany = run(synthesizer->synthesize(fixture(250), {}));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().description, CosyVoice3Error::sequenceTooLong(250).errorDescription());
    auto tooLong = run(synthesizer->synthesize(fixture(2, 257), {}));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().description, CosyVoice3Error::prefillTooLong(257).errorDescription());
    EXPECT_TRUE(runtime_->predictions().empty());

    // First tokens the synthesizer logs as stop tokens. The prefill runs, but the run fails with
    // no speech and decode is never called.
    for (const std::int32_t stop : {6561, 6600, 6760}) {
        auto silent = run(synthesizer->synthesize(fixture(2, 10, stop), {}));
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().description,
                  CosyVoice3Error::predictionFailed("LLM produced no speech tokens").errorDescription());
        EXPECT_TRUE(log_->contains("First token " + std::to_string(stop) + " is a stop token; no speech generated"));
    }
    EXPECT_TRUE(calls(CosyVoice3Stage::decode).empty());
}

TEST_F(CosyVoice3SynthesizerTest, NonPositiveLimitsAreAbsentAndSeedZeroIsTheDefaultSeed) {
    // Steps at cur_len 10 and 11 add tokens and 12 stops, so there are three tokens in all.
    fakes_.stopAtCurLen = 10 + 2;
    auto synthesizer = makeSynthesizer();
    std::vector<CosyVoice3SynthesisResult> results;
    // No limit, 0, -5 and the default seed passed explicitly must all give the tokens and samples
    // of the first case.
    for (const auto& [limit, seed] : std::vector<std::pair<std::optional<int>, std::uint64_t>>{
             {std::nullopt, 0}, {0, 0}, {-5, 0}, {std::nullopt, 3735928559ULL}}) {
        auto result = run(synthesizer->synthesize(fixture(4), {limit, seed, false}));
        ASSERT_TRUE(result) << result.error().description;
        results.push_back(*result);
    }
    EXPECT_EQ(results[0].decodedTokens, expectedTokens(10, 3));
    for (const auto& r : results) {
        EXPECT_EQ(r.decodedTokens, results[0].decodedTokens);
        EXPECT_EQ(r.samples, results[0].samples);
        EXPECT_TRUE(r.finishedOnEos);
    }
}

TEST_F(CosyVoice3SynthesizerTest, AFullBudgetWithoutStopEstimatesTenSeconds) {
    runtime_->stopRecording(cosyVoice3Behaviour(CosyVoice3Stage::decode));
    auto synthesizer = makeSynthesizer();
    // With one prompt token and no stop, the budget is 249: the first token plus 248 decode steps.
    // At 960 samples a token that is 9.96 s, logged as ~10.0s.
    auto result = run(synthesizer->synthesize(fixture(1), {}));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->generatedTokenCount, 249);
    EXPECT_FALSE(result->finishedOnEos);
    EXPECT_EQ(fakes_.decodeMismatches, 0);
    EXPECT_TRUE(log_->contains("LLM-Decode budget exhausted: 249 generated tokens / 249 cap (no EOS observed). "
                               "Output truncated at ~10.0s of audio."));
    EXPECT_TRUE(log_->contains("(248 steps, "));
}

TEST_F(CosyVoice3SynthesizerTest, TheVocoderWindowIsTheSameForHalfAndSingleMels) {
    auto synthesizer = makeSynthesizer();
    // Values ((t % 64) + b) / 4 are multiples of 0.25 no larger than 35.5 and exact in half
    // precision, so both dtypes must give the same window.
    auto melOf = [](ml::DataType type) {
        auto mel = ml::MultiArray::make({1, 80, 500}, type);
        for (std::int64_t b = 0; b < 80; ++b)
            for (std::int64_t t = 0; t < 500; ++t) mel->setAt({0, b, t}, static_cast<double>((t % 64) + b) / 4.0);
        return *mel;
    };
    std::vector<std::vector<float>> windows;
    for (const auto type : {ml::DataType::float16, ml::DataType::float32}) {
        runtime_->clearRecords();
        // Ten frames starting at source frame 6 give 4800 samples.
        auto samples = run(synthesizer->runHiFT(melOf(type), 6, 10));
        ASSERT_TRUE(samples) << samples.error().description;
        EXPECT_EQ(samples->size(), 10u * 480);
        windows.push_back(calls(CosyVoice3Stage::hift).at(0).inputs.at("mel").multiArrayValue()->toFloats());
    }
    EXPECT_EQ(windows[0], windows[1]);
    EXPECT_EQ(windows[0][0], 6 / 4.0f);  // bin 0, frame 0 = source frame 6
    EXPECT_EQ(windows[0][10], 0.0f);     // past the 10 frames asked for

    // An integer mel is refused, and the message carries the dtype's numeric value.
    auto wrongType = run(synthesizer->runHiFT(melOf(ml::DataType::int32), 0, 2));
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().description,
              CosyVoice3Error::predictionFailed("runHiFT: unexpected Flow mel dtype 131104 (expected fp16 or fp32)")
                  .errorDescription());

    runtime_->clearRecords();
    // A start equal to the 500 frames is accepted with nothing to vocode: the model still runs,
    // with zero valid frames and an all-zero window, while 501 is out of range.
    auto atEnd = run(synthesizer->runHiFT(melOf(ml::DataType::float32), 500, 4));
    ASSERT_TRUE(atEnd);
    EXPECT_TRUE(atEnd->empty());
    const auto call = calls(CosyVoice3Stage::hift).at(0);
    EXPECT_EQ(call.inputs.at("num_valid_frames").multiArrayValue()->get(0), 0);
    const auto zeros = call.inputs.at("mel").multiArrayValue()->toFloats();
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; }));

    auto past = run(synthesizer->runHiFT(melOf(ml::DataType::float32), 501, 4));
    ASSERT_FALSE(past);
    EXPECT_TRUE(isCosyVoice3Error(past.error(), CosyVoice3Error::Case::invalidShape));
}

TEST_F(CosyVoice3SynthesizerTest, TheVocoderLengthIsNeverTrustedBeyondItsAudio) {
    auto mel = ml::MultiArray::make({1, 80, 500}, ml::DataType::float32);
    mel->zero();
    auto synthesizer = makeSynthesizer();
    // The fake reports far more samples than three frames make, and the result stays at 3 × 480 =
    // 1440.
    fakes_.hiftReportedLength = 1'000'000;
    auto clamped = run(synthesizer->runHiFT(*mel, 0, 3));
    ASSERT_TRUE(clamped) << clamped.error().description;
    EXPECT_EQ(clamped->size(), 3u * 480);

    // Audio of rank 1, or of integers: refused rather than read.
    for (const auto& [shape, type] : std::vector<std::pair<ml::Shape, ml::DataType>>{
             {{1440}, ml::DataType::float32}, {{1, 1440}, ml::DataType::int32}}) {
        // Each case swaps in a HiFT behaviour returning zeroed audio of the given shape and dtype,
        // together with a length of 1440 that on its own would pass.
        runtime_->registerBehaviour(cosyVoice3Behaviour(CosyVoice3Stage::hift),
                                    [shape, type](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
                                        auto audio = ml::MultiArray::make(shape, type);
                                        auto length = ml::MultiArray::make({1}, ml::DataType::int32);
                                        audio->zero();
                                        length->set(0, 1440);
                                        return ml::FeatureMap{{"audio", *audio}, {"audio_length_samples", *length}};
                                    });
        // Declared so, or the ml layer would refuse the output first.
        hiftDescription_ = testing::cosyVoice3Description(CosyVoice3Stage::hift);
        hiftDescription_->outputs[0] = ml::arrayFeature("audio", type, {});
        auto loaded = makeSynthesizer();  // models take their behaviour when they load
        auto refused = run(loaded->runHiFT(*mel, 0, 3));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isCosyVoice3Error(refused.error(), CosyVoice3Error::Case::predictionFailed))
            << refused.error().description;
    }
}

}  // namespace
}  // namespace auralith
