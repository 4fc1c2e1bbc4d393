/*
 * Drives StyleTTS2Synthesizer against the fixture's fake stage models, which record every
 * prediction's inputs so each test can check the shapes and values a stage received, or the error
 * a bad stage output produced. SetUp writes a voice folder plus token buckets 64, 128 and 256. The
 * synthesizer and its store are built and loaded lazily, once per test, so a test that replaces a
 * bundle after the first call must reset synthesizer_ to load it again. The other helpers build
 * inputs and read back recorded calls by stage and input name.
 */
#include "Auralith/tts/styletts2/StyleTTS2Synthesizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/styletts2/StyleTTS2Glue.h"
#include "Auralith/tts/styletts2/testing/StyleTTS2Fixture.h"

namespace auralith {
namespace {

using S = StyleTTS2Stage;
using testmodels::StyleTTS2Fixture;

class StyleTTS2SynthesizerTest : public StyleTTS2Fixture {
protected:
    void SetUp() override {
        StyleTTS2Fixture::SetUp();
        hub_.publish();
        testmodels::writeStyleTTS2Folder(voiceFolder());
        // These three buckets are the only ones written, so 257 tokens fits none of them.
        for (const auto bucket : {64, 128, 256}) testmodels::writeStyleTTS2Bucket(voiceFolder(), bucket);
    }
    StyleTTS2Synthesizer& synthesizer() {
        if (!synthesizer_) {
            store_ = makeStore();
            // EXPECT rather than ASSERT, since ASSERT can only return from a void function and
            // this one returns a reference.
            EXPECT_TRUE(run(store_->loadModels()));
            synthesizer_.emplace(store_);
        }
        return *synthesizer_;
    }
    // A mel of `frames` frames whose every value is `value` (so the fake reference style is `value`).
    static std::vector<float> mel(std::int64_t frames = 4, float value = 0.5f) {
        // 80 bands times `frames` values, matching the band-major size synthesize checks.
        return std::vector<float>(static_cast<std::size_t>(80 * frames), value);
    }
    platform::Result<std::vector<float>> speak(std::vector<std::int32_t> ids, std::uint64_t seed = 0,
                                               float alpha = 0.3f, float beta = 0.7f) {
        // The reference mel is always 4 frames of 0.5.
        return run(synthesizer().synthesize(std::move(ids), mel(), 4, seed, alpha, beta));
    }
    static std::vector<std::int32_t> ids(std::int64_t count) {
        std::vector<std::int32_t> out;
        // Ids run 1..170 and then wrap (i = 170 gives 1 again), so no token is 0. In the padded
        // BERT input the zeros therefore mark only the padding.
        for (std::int64_t i = 0; i < count; ++i) out.push_back(static_cast<std::int32_t>(1 + i % 170));
        return out;
    }
    std::vector<float> input(S stage, const std::string& name, std::size_t call = 0) const {
        const auto recorded = calls(stage);
        // A missing call fails the expectation and returns an empty vector, instead of indexing
        // past the end.
        EXPECT_GT(recorded.size(), call);
        if (recorded.size() <= call) return {};
        return recorded[call].inputs.at(name).multiArrayValue()->toFloats();
    }
    platform::ml::Shape inputShape(S stage, const std::string& name) const {
        // Always reads the first recorded call; at() throws if the stage never ran.
        return calls(stage).at(0).inputs.at(name).multiArrayValue()->shape();
    }
    // A bundle of the stage's fake in place of the default one, declaring these outputs.
    void replaceBundle(S stage, std::vector<std::string> outputs) {
        // Finds the stage's bundle folder among the default models and rewrites it with a
        // description declaring `outputs`, keeping the stage's fake behaviour. The ASSERT returns
        // only from this helper.
        for (const auto& row : StyleTTS2ModelStore::defaultModels)
            if (row.stage == stage) {
                const auto bundle = voiceFolder() / std::string(row.bundle);
                std::filesystem::remove_all(bundle);
                ASSERT_TRUE(platform::ml::writeTestModelBundle(
                    bundle, testmodels::styleTTS2StageDescription(stage, std::move(outputs)),
                    testmodels::styleTTS2Behaviour(stage)));
            }
    }

    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::optional<StyleTTS2Synthesizer> synthesizer_;
};

// At most 57 tokens use the default BERT bundle padded to 57; above that the smallest bucket that
// holds them is used. For example, 65 tokens use bucket 128. The text encoder always sees the
// unpadded count.
TEST_F(StyleTTS2SynthesizerTest, TheTokenAxisIsTheDefaultOrTheSmallestBucket) {
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cases{
        {57, 57, "bert_fp16.mlmodelc"},
        {58, 64, "bert_fp16_t64.mlmodelc"},
        {64, 64, "bert_fp16_t64.mlmodelc"},
        {65, 128, "bert_fp16_t128.mlmodelc"},
        {256, 256, "bert_fp16_t256.mlmodelc"}};
    for (const auto& [t, l, bundle] : cases) {
        // Clearing the records leaves exactly one BERT call per case to check.
        runtime_->clearRecords();
        auto audio = speak(ids(t));
        ASSERT_TRUE(audio) << t << ": " << audio.error().description;
        const auto bert = calls(S::bert);
        ASSERT_EQ(bert.size(), 1u);
        EXPECT_EQ(bert[0].bundle.filename(), bundle) << t;
        EXPECT_EQ(inputShape(S::bert, "tokens"), (platform::ml::Shape{1, l})) << t;
        EXPECT_EQ(inputShape(S::fusedDiffusionSampler, "embedding"), (platform::ml::Shape{1, l, 3})) << t;
        EXPECT_EQ(inputShape(S::textEncoder, "tokens"), (platform::ml::Shape{1, t})) << t;
    }
    runtime_->clearRecords();
    auto tooLong = speak(ids(257));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().description, StyleTTS2Error::noBucketAvailable(257).description());
    // No prediction at all ran, so the bucket is chosen before even the text encoder.
    EXPECT_TRUE(runtime_->predictions().empty());
}

TEST_F(StyleTTS2SynthesizerTest, BertInputsArePaddedToTheAxisAndProsodyIsCutBack) {
    const auto tokens = ids(10);
    ASSERT_TRUE(speak(tokens));
    // 10 tokens are padded with zeros to the default axis of 57, and the attention mask is 1 only
    // over the real tokens.
    std::vector<float> padded(57, 0.0f), mask(57, 0.0f);
    for (std::size_t i = 0; i < 10; ++i) padded[i] = static_cast<float>(tokens[i]), mask[i] = 1.0f;
    EXPECT_EQ(input(S::bert, "tokens"), padded);
    EXPECT_EQ(input(S::bert, "attention_mask"), mask);
    EXPECT_EQ(inputShape(S::durationPredictor, "d_en"), (platform::ml::Shape{1, 2, 10}));
    std::vector<float> prosody;
    // The fake prosody has row c equal to ids + 1000c across all 57 positions. Only the first 10
    // columns reach the duration predictor.
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 10; ++i) prosody.push_back(static_cast<float>(tokens[i]) + 1000.0f * c);
    EXPECT_EQ(input(S::durationPredictor, "d_en"), prosody);
    EXPECT_EQ(input(S::textEncoder, "input_lengths"), std::vector<float>{10});
    // The text encoder's mask is 0 over real tokens, the reverse of BERT's attention mask.
    EXPECT_EQ(input(S::textEncoder, "text_mask"), std::vector<float>(10, 0.0f));
}

TEST_F(StyleTTS2SynthesizerTest, AlphaAndBetaWeighThePredictedStyleAgainstTheReference) {
    // 256 noise values cover the two 128-wide style halves: the first 128 go with the acoustic
    // half and the next 128 with the prosodic half.
    auto noise = StyleTTS2NoiseSource(0).gaussians(256);
    ASSERT_TRUE(noise);
    // Weight 0 must give the reference style alone (0.5) and weight 1 the predicted style alone.
    for (const float weight : {0.0f, 1.0f}) {
        runtime_->clearRecords();
        ASSERT_TRUE(speak(ids(3), 0, weight, weight));
        const auto acoustic = input(S::decoderUpsample, "ref");
        const auto prosodic = input(S::fusedF0nHarSource, "s");
        ASSERT_EQ(acoustic.size(), 128u);
        ASSERT_EQ(prosodic.size(), 128u);
        // Both decoder stages share the acoustic half, and the duration predictor and F0 source
        // share the prosodic half.
        EXPECT_EQ(input(S::decoderPre, "ref"), acoustic);
        EXPECT_EQ(input(S::durationPredictor, "s"), prosodic);
        for (std::size_t i = 0; i < 128; ++i) {
            // The reference style is the mel's mean (0.5); the predicted one 0.5 + 10 + noise.
            const float acousticPredicted = 10.5f + (*noise)[i], prosodicPredicted = 10.5f + (*noise)[128 + i];
            EXPECT_NEAR(acoustic[i], weight == 0 ? 0.5f : acousticPredicted, 1e-5) << i;
            EXPECT_NEAR(prosodic[i], weight == 0 ? 0.5f : prosodicPredicted, 1e-5) << i;
        }
    }
}

TEST_F(StyleTTS2SynthesizerTest, SeedZeroIsTheDefaultSeedAndEqualInputsGiveEqualOutput) {
    auto zero = speak(ids(5), 0);
    auto byDefault = speak(ids(5), StyleTTS2NoiseSource::defaultSeed);
    auto again = speak(ids(5), 0);
    auto other = speak(ids(5), 42);
    ASSERT_TRUE(zero && byDefault && again && other);
    EXPECT_EQ(*zero, *byDefault);
    EXPECT_EQ(*zero, *again);
    EXPECT_NE(*zero, *other);
    // 256 initial values followed by 4 x 256 auxiliary ones. Records accumulate over the four
    // runs, and call 0 is the first one, with seed 0.
    auto noise = StyleTTS2NoiseSource(0).gaussians(256 * 5);
    EXPECT_EQ(input(S::fusedDiffusionSampler, "noise_init"), std::vector<float>(noise->begin(), noise->begin() + 256));
    EXPECT_EQ(input(S::fusedDiffusionSampler, "noises_aux"), std::vector<float>(noise->begin() + 256, noise->end()));
}

TEST_F(StyleTTS2SynthesizerTest, DurationsAlignAndExpandTheFeaturesWithAOneFrameShift) {
    // Durations 2+1+3+1 give 7 frames, and the silent token still gets 1.
    fakes_.silentTokens = {3};  // durations [2, 1, 3, 1]: a token far below zero still lasts a frame
    auto audio = speak({5, 7, 9, 11}, 0, 0.0f, 0.0f);
    ASSERT_TRUE(audio) << audio.error().description;
    EXPECT_TRUE(log_->contains("StyleTTS2 alignment: 4 tokens \u2192 7 frames"));
    // Text features: row 0 the ids, row 1 the ids + 100; expanded 5 5 7 9 9 9 11, then shifted.
    const std::vector<float> asr{5, 5, 5, 7, 9, 9, 9, 105, 105, 105, 107, 109, 109, 109};
    EXPECT_EQ(inputShape(S::decoderPre, "asr"), (platform::ml::Shape{1, 2, 7}));
    EXPECT_EQ(input(S::decoderPre, "asr"), asr);
    // Duration features: row 0 the prosody row 0 (the ids), row 1 the same + 0.5.
    const std::vector<float> en{5, 5, 5, 7, 9, 9, 9, 5.5, 5.5, 5.5, 7.5, 9.5, 9.5, 9.5};
    EXPECT_EQ(input(S::fusedF0nHarSource, "en"), en);
    // The decoder front doubles the frame count, from 7 to 14.
    EXPECT_EQ(inputShape(S::decoderUpsample, "x_pre"), (platform::ml::Shape{1, 512, 14}));
    EXPECT_EQ(inputShape(S::decoderUpsample, "har_source"), (platform::ml::Shape{1, 1, 14}));
    // Sample k = x_pre[0, 0, k mod 14] + ref_0, ref_0 = 0.5 with alpha 0; 48,000 trimmed by 50.
    ASSERT_EQ(audio->size(), 47950u);
    // Frame j of x_pre is asr frame j / 2. For k = 15: 15 mod 14 = 1, 1 / 2 = 0, giving asr[0] +
    // 0.5 = 5.5.
    for (std::size_t k = 0; k < 28; ++k) EXPECT_FLOAT_EQ((*audio)[k], asr[(k % 14) / 2] + 0.5f) << k;
}

TEST_F(StyleTTS2SynthesizerTest, AShortWaveformTrimsToNothing) {
    // With 30 samples, trimming 50 leaves nothing, and that is a success rather than an error.
    fakes_.samples = 30;
    auto audio = speak(ids(3));
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->empty());
}

TEST_F(StyleTTS2SynthesizerTest, APredictionFailureNamesItsStage) {
    const std::vector<std::pair<S, std::string>> stages{{S::textEncoder, "text_encoder"},
                                                        {S::bert, "bert"},
                                                        {S::refEncoder, "ref_encoder"},
                                                        {S::fusedDiffusionSampler, "fused_diffusion_sampler"},
                                                        {S::durationPredictor, "duration_predictor"},
                                                        {S::fusedF0nHarSource, "fused_f0n_har_source"},
                                                        {S::decoderPre, "decoder_pre"},
                                                        {S::decoderUpsample, "decoder_upsample"}};
    for (const auto& [stage, name] : stages) {
        // Failures are cleared first so that only this iteration's stage fails.
        runtime_->clearFailures();
        runtime_->failPredictions(testmodels::styleTTS2Behaviour(stage),
                                  platform::Error::make("MLModelErrorDomain", 0, "generic", "boom"));
        auto audio = speak(ids(3));
        ASSERT_FALSE(audio) << name;
        EXPECT_TRUE(isStyleTTS2Error(audio.error(), StyleTTS2Error::Case::inferenceFailed)) << name;
        // rfind at position 0 equal to 0 means the description starts with the stage's prefix.
        EXPECT_EQ(audio.error().description.rfind("StyleTTS2 " + name + " inference failed: ", 0), 0u)
            << audio.error().description;
        EXPECT_NE(audio.error().description.find("boom"), std::string::npos) << name;
    }
}

TEST_F(StyleTTS2SynthesizerTest, WrongOutputCountsAndShapesAreReportedWithTheStage) {
    // The F0 bundle is replaced now, but BERT fails first, so it is only reached on the second
    // run.
    replaceBundle(S::bert, {"a", "b", "c"});
    replaceBundle(S::fusedF0nHarSource, {"F0_pred", "N_pred"});
    auto bert = speak(ids(3));
    ASSERT_FALSE(bert);
    EXPECT_EQ(bert.error().description,
              StyleTTS2Error::inferenceFailed("bert", "expected 2 outputs, got 3").description());

    replaceBundle(S::bert, {"d_en", "bert_embedding"});
    // The store loaded the three-output BERT bundle, so the synthesizer is reset to load the
    // replaced one.
    synthesizer_.reset();
    auto f0 = speak(ids(3));
    ASSERT_FALSE(f0);
    EXPECT_EQ(f0.error().description,
              StyleTTS2Error::inferenceFailed("fused_f0n_har_source", "expected 3 outputs, got 2").description());

    replaceBundle(S::fusedF0nHarSource, {"F0_pred", "N_pred", "har_source"});
    synthesizer_.reset();
    fakes_.prosodyShape = platform::ml::Shape{1, 512, 64};
    // 10 tokens use the default axis of 57, so a prosody of length 64 is refused.
    auto prosody = speak(ids(10));
    ASSERT_FALSE(prosody);
    EXPECT_EQ(prosody.error().description,
              StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 57]", "[1, 512, 64]").description());

    // No bundle is replaced from here on, so the synthesizer is not reset.
    fakes_.prosodyShape.reset();
    fakes_.logitsOfRankTwo = true;
    auto logits = speak(ids(3));
    ASSERT_FALSE(logits);
    // Logits of rank two ([3, 4]) are refused because [1, T, C] is expected.
    EXPECT_EQ(logits.error().description,
              StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[3, 4]").description());

    // An output that does not fit what the next stage builds fails as its own stage.
    fakes_.logitsOfRankTwo = false;
    fakes_.shortDecoderPre = true;
    auto decoder = speak(ids(3));
    ASSERT_FALSE(decoder);
    EXPECT_TRUE(isStyleTTS2Error(decoder.error(), StyleTTS2Error::Case::inferenceFailed));
    EXPECT_EQ(decoder.error().description.rfind("StyleTTS2 decoder_pre inference failed: ", 0), 0u);
    // A decoder_pre output too short for the upsampler fails as decoder_pre, and the upsampler is
    // never called.
    EXPECT_TRUE(calls(S::decoderUpsample).empty());
}

TEST_F(StyleTTS2SynthesizerTest, EmptyTokensAndMalformedMelsAreRefusedBeforeAnyModel) {
    auto& synth = synthesizer();
    auto empty = run(synth.synthesize({}, mel(), 4));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(isStyleTTS2Error(empty.error(), StyleTTS2Error::Case::invalidTensorShape));
    // Zero frames, too few values (80 for 2 frames), one value too many (81 for 1) and negative
    // frames (160 for -2) are each refused.
    for (const auto& [values, frames] : std::vector<std::pair<std::size_t, std::int64_t>>{{0, 0}, {80, 2}, {81, 1}, {160, -2}}) {
        auto refused = run(synth.synthesize(ids(3), std::vector<float>(values, 0.5f), frames));
        ASSERT_FALSE(refused) << values << " " << frames;
        EXPECT_TRUE(isStyleTTS2Error(refused.error(), StyleTTS2Error::Case::invalidTensorShape));
    }
    // No prediction ran for any of the refused calls.
    EXPECT_TRUE(runtime_->predictions().empty());
}

TEST_F(StyleTTS2SynthesizerTest, AnUnloadedStoreFailsTheStageWithNotInitialized) {
    auto& synth = synthesizer();
    // The models are unloaded after a successful load, so the stage's own fetch reports
    // notInitialized rather than inferenceFailed.
    run(store_->unloadAll());
    auto audio = run(synth.synthesize(ids(3), mel(), 4));
    ASSERT_FALSE(audio);
    EXPECT_TRUE(isStyleTTS2Error(audio.error(), StyleTTS2Error::Case::notInitialized));
}

}  // namespace
}  // namespace auralith
