/*
 * Exercises KokoroSynthesizer through the synthesis fixture's model runtime, executor and log.
 * End-to-end cases check variant choice and promotion notices, normalisation and WAV output, and
 * crossfading of chunks that finish out of order. They also cover concurrent predictions,
 * cancellation after a failed prediction or a missing embedding, and the context bindings. Direct
 * calls to chooseVariant, stitch, adjustSamples and finish check their arithmetic on small
 * hand-built inputs, with pausing() templates where only the pause matters.
 */
#include "Auralith/tts/KokoroSynthesisPipeline.h"

#include <gtest/gtest.h>

#include <limits>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/testing/KokoroSynthesisFixture.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using Synth = KokoroSynthesizer;
using V = TtsVariant;
using namespace std::chrono_literals;

// Twenty one-token words: a chunk of 17 words (35 ids, 15 s) and one of 3 (7 ids, 5 s).
constexpr const char* kTwoChunks = "c c c c c c c c c c c c c c c c c c c c";

// Sample count of a 16-bit mono WAV: the bytes after the 44-byte header, two per sample.
std::size_t wavSamples(const platform::Bytes& wav) { return (wav.size() - 44) / 2; }
// Reads sample i as a little-endian signed 16-bit value.
std::int16_t wavSample(const platform::Bytes& wav, std::size_t i) {
    return static_cast<std::int16_t>(wav[44 + 2 * i] | (wav[45 + 2 * i] << 8));
}

class KokoroSynthesisPipelineTest : public testmodels::KokoroSynthesisFixture {
protected:
    // Binds lexicon assets and the model cache but no custom lexicon.
    KokoroSynthesisContext context() {
        KokoroSynthesisContext c;
        c.lexiconAssets = &assets_;
        c.modelCache = &cache_;
        return c;
    }
    // Every request uses voice af_heart, no phonetic overrides and no post-processing.
    Synth::SynthesisRequest request(std::string text, std::optional<V> preference = std::nullopt, float speed = 1.0f) {
        return {std::move(text), "af_heart", speed, preference, {}, false};
    }
    platform::Result<Synth::SynthesisResult> synthesize(std::string text, std::optional<V> preference = std::nullopt,
                                                        float speed = 1.0f) {
        return run(Synth::synthesizeDetailed(context(), synthesisServices(), request(std::move(text), preference, speed)));
    }
    platform::Result<Synth::SynthesisResult> synthesizeWith(Synth::SynthesisServices services, std::string text) {
        return run(Synth::synthesizeDetailed(context(), std::move(services), request(std::move(text))));
    }

    // Loads (and warms up) both models first, so that latency and failures
    // scripted afterwards reach only the synthesis.
    void loadModels() {
        ASSERT_TRUE(run(cache_.loadModelsIfNeeded(std::nullopt)));
        runtime_->clearRecords();
    }

    LexiconAssetManager assets_{ex_, registry_, http_};
    KokoroModelCache cache_{ex_, services(), std::nullopt, ml::ComputeUnits::all};
};

// A template with only its pause set; stitch reads nothing else from it.
Synth::ChunkInfoTemplate pausing(std::int64_t pauseAfterMs) {
    Synth::ChunkInfoTemplate t;
    t.pauseAfterMs = pauseAfterMs;
    return t;
}

// With capacities 16 and 48, the first text gives exactly 16 ids and the second 17. Automatic
// choice keeps 16 on the short model and promotes 17 with a notice; an explicit 15-second
// preference takes either without a notice.
TEST_F(KokoroSynthesisPipelineTest, VariantFollowsTheShortThresholdAndPromotesWithANotice) {
    struct Case {
        const char* text;
        std::optional<V> preference;
        V variant;
        int tokens;
        bool promoted;
    } cases[] = {
        {"ab c c c c c c", std::nullopt, V::fiveSecond, 16, false},      // n = threshold = min(16, 71)
        {"ab ab c c c c c", std::nullopt, V::fifteenSecond, 17, true},   // n + 1
        {"ab ab c c c c c", V::fifteenSecond, V::fifteenSecond, 17, false},
        {"ab c c c c c c", V::fifteenSecond, V::fifteenSecond, 16, false},
    };
    for (const auto& c : cases) {
        // Cleared so that each case's notice is looked for in its own log.
        log_->clear();
        auto result = synthesize(c.text, c.preference);
        ASSERT_TRUE(result) << result.error().description;
        ASSERT_EQ(result->chunks.size(), 1u);
        EXPECT_EQ(result->chunks[0].variant, c.variant) << c.text;
        EXPECT_EQ(result->chunks[0].tokenCount, c.tokens) << c.text;
        EXPECT_EQ(log_->contains("Promoting chunk to Kokoro 15s variant: token count 17 exceeds short threshold=16 "
                                 "(short capacity=16, long capacity=48)"),
                  c.promoted)
            << c.text;
        EXPECT_TRUE(log_->contains("Text fits in single chunk"));
    }
}

// Calls chooseVariant directly, covering the 71 cap, both explicit-preference limits and the
// automatic upper limit.
TEST_F(KokoroSynthesisPipelineTest, VariantChoiceRules) {
    const Synth::TokenCapacities wide{100, 200};
    const Synth::TokenCapacities narrow{16, 48};
    struct Case {
        int n;
        std::optional<V> preference;
        Synth::TokenCapacities capacities;
        std::optional<V> variant;
        std::string error;
    } cases[] = {
        {71, std::nullopt, wide, V::fiveSecond, ""},
        {72, std::nullopt, wide, V::fifteenSecond, ""},  // the short model could take it, but 71 caps the threshold
        {200, std::nullopt, wide, V::fifteenSecond, ""},
        {49, std::nullopt, narrow, std::nullopt, "Chunk token count 49 exceeds supported capacities (short=16, long=48)"},
        {49, V::fifteenSecond, narrow, std::nullopt, "Chunk token count 49 exceeds 15s capacity 48"},
        {17, V::fiveSecond, narrow, std::nullopt, "Chunk token count 17 exceeds 5s capacity 16"},
        {16, V::fiveSecond, narrow, V::fiveSecond, ""},
    };
    for (const auto& c : cases) {
        auto variant = Synth::chooseVariant(c.n, c.preference, c.capacities);
        if (c.variant) {
            ASSERT_TRUE(variant) << c.n;
            EXPECT_EQ(*variant, *c.variant) << c.n;
        } else {
            ASSERT_FALSE(variant) << c.n;
            // Failures are processingFailed errors whose description carries the prefix added by
            // the failure helper.
            EXPECT_TRUE(isTTSError(variant.error(), TTSError::Case::processingFailed));
            EXPECT_EQ(variant.error().description, "Processing failed: " + c.error);
        }
    }
}

// One 16-id chunk gives 1000 samples; its largest, the last, becomes 1.0 and so 32767 in the WAV.
TEST_F(KokoroSynthesisPipelineTest, OneChunkIsItsSamplesScaledToAPeakOfOne) {
    auto result = synthesize("ab c c c c c c");
    ASSERT_TRUE(result) << result.error().description;
    const auto& chunk = result->chunks.at(0);
    EXPECT_EQ(chunk.text, "ab c c c c c c");
    EXPECT_EQ(chunk.wordCount, 7);
    ASSERT_EQ(chunk.samples.size(), 1000u);
    // Normalisation divides every sample by the chunk's last sample, its peak.
    const float peak = fake(16, 0, 999);
    for (std::size_t i : {0u, 500u, 999u}) EXPECT_EQ(chunk.samples[i], fake(16, 0, i) / peak) << i;
    ASSERT_EQ(wavSamples(result->audio), 1000u);
    EXPECT_EQ(wavSample(result->audio, 999), 32767);

    // The model saw the voice's style and the ids padded to T = 16.
    const auto inputs = runtime_->predictions("kokoro").back().inputs;
    EXPECT_EQ(inputs.at("ref_s").multiArrayValue()->toFloats()[0], kStyle);
    EXPECT_EQ(inputs.at("input_ids").multiArrayValue()->toFloats(),
              (std::vector<float>{0, 1, 2, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 0}));

    // Footprints only for the variant used; lexicon size from its statistics.
    const auto& d = *result->diagnostics;
    EXPECT_EQ(d.variantFootprints,
              (std::map<V, std::int64_t>{
                  {V::fiveSecond, Synth::directorySize(modelsFolder() / "kokoro" / "kokoro_21_5s.mlmodelc")}}));
    EXPECT_GT(d.variantFootprints.at(V::fiveSecond), 0);
    EXPECT_EQ(d.lexiconEntryCount, 4);
    EXPECT_EQ(d.lexiconEstimatedBytes, 2 * (4 + 2 + 6 + 2));  // keys and tokens of ab, c, abc, C
    // 4 bytes for each of 1000 floats; a 44-byte header plus 2 bytes per sample gives 2044.
    EXPECT_EQ(d.audioSampleBytes, 4000);
    EXPECT_EQ(d.outputWavBytes, 2044);
}

// Twenty words split into a 35-id chunk on the 15-second model and a 7-id chunk on the 5-second
// model, joined by a 192-sample crossfade.
TEST_F(KokoroSynthesisPipelineTest, TwoChunksAreCrossfadedInOrder) {
    loadModels();
    // The first chunk takes longer: results come back out of order.
    runtime_->setLatency("kokoro", [](const ml::FeatureProvider& inputs) {
        // The long input takes 20 ms and the short 5 ms, so chunk 2's result arrives first and the
        // sort must restore the order.
        return inputs.featureValue("input_ids")->multiArrayValue()->count() == kLong ? 20ms : 5ms;
    });
    auto result = synthesize(kTwoChunks);
    ASSERT_TRUE(result) << result.error().description;
    ASSERT_EQ(result->chunks.size(), 2u);
    EXPECT_TRUE(log_->contains("Text split into 2 chunks"));
    EXPECT_EQ(result->chunks[0].variant, V::fifteenSecond);
    EXPECT_EQ(result->chunks[0].tokenCount, 35);
    EXPECT_EQ(result->chunks[1].variant, V::fiveSecond);
    EXPECT_EQ(result->chunks[1].tokenCount, 7);

    // a + b − min(192, a, b), with the join faded from the first into the second.
    ASSERT_EQ(wavSamples(result->audio), 1000u + 1000u - 192u);
    EXPECT_EQ(result->diagnostics->audioSampleBytes, 4 * 1808);
    EXPECT_EQ(result->diagnostics->variantFootprints.size(), 2u);
    // The loudest sample is the first chunk's last before its fade starts.
    const float peak = fake(35, 0, 808);
    // Chunk 2's reported samples and the WAV's final sample share the same normalised value.
    const float last = fake(7, 0, 999) / peak;
    EXPECT_EQ(result->chunks[1].samples.back(), last);
    EXPECT_NEAR(wavSample(result->audio, 1807) / 32767.0, last, 1.0 / 32767);
    // At the join's first sample the first chunk speaks alone.
    EXPECT_NEAR(wavSample(result->audio, 808) / 32767.0, fake(35, 0, 808) / peak, 1.0 / 32767);
    // Sample 999 is j = 191 = h - 1 of the fade, where fadeIn is 1 and chunk 2's sample 191 is
    // heard alone.
    EXPECT_NEAR(wavSample(result->audio, 999) / 32767.0, fake(7, 0, 191) / peak, 1.0 / 32767);
}

// Four joins after a 300-sample chunk of 1.0: a 250 ms pause inserts 250 × 24 = 6000 zeros, a zero
// pause with 100 samples gives h = 100, a negative pause with one sample gives h = 1, and an empty
// chunk leaves 300.
TEST_F(KokoroSynthesisPipelineTest, StitchingPausesAndCrossfades) {
    const std::vector<float> a(300, 1.0f), b(100, 0.5f), one{0.25f};
    struct Case {
        std::int64_t pause;
        std::vector<float> second;
        std::size_t length;
    } cases[] = {
        {250, b, 300 + 6000 + 100},  // exact silence between
        {0, b, 300 + 100 - 100},     // h limited by the second chunk
        {-5, one, 300},              // h = 1: the sample replaces the last one
        {0, {}, 300},                // nothing to fade
    };
    for (const auto& c : cases) {
        std::vector<Synth::ChunkSynthesisResult> results{{0, a, 0.1}, {1, c.second, 0.2}};
        std::vector<std::vector<float>> arrays(2);
        const auto out = Synth::stitch(results, {pausing(c.pause), pausing(0)}, arrays);
        ASSERT_EQ(out.size(), c.length) << c.pause;
        // The second chunk's array holds its raw samples, untouched by any fade.
        EXPECT_EQ(arrays[1], c.second);
        if (c.pause == 250) {
            EXPECT_EQ(std::count(out.begin() + 300, out.begin() + 6300, 0.0f), 6000);
            EXPECT_EQ(out[6300], 0.5f);
        }
    }
    std::vector<std::vector<float>> arrays(2);
    // h = 100 starts at index 200, so faded[250] is j = 50 with fadeIn 50/99: 1·49/99 + 0.5·50/99
    // = 74/99.
    const auto faded = Synth::stitch({{0, a, 0}, {1, b, 0}}, {pausing(0), pausing(0)}, arrays);
    EXPECT_EQ(faded[200], 1.0f);                      // fadeIn 0
    EXPECT_FLOAT_EQ(faded[250], 1.0f - 50.0f / 198);  // 1·(1 − 50/99) + 0.5·50/99
    EXPECT_EQ(faded[299], 0.5f);                      // fadeIn 1
}

// The stitched audio is 3 + 10 × 24 + 2 = 245 samples. Its peak is already 1, so normalisation
// changes nothing and the chunk reports equal adjustSamples of the raw chunks.
TEST_F(KokoroSynthesisPipelineTest, SpeedKeepsTheJoins) {
    // Two chunks with a 10 ms pause: the adjusted audio keeps the silence.
    const std::vector<float> a{0.5f, -1.0f, 0.25f}, b{1.0f, 0.5f};
    std::vector<std::vector<float>> arrays(2);
    const auto stitched = Synth::stitch({{0, a, 0}, {1, b, 0}}, {pausing(10), pausing(0)}, arrays);
    ASSERT_EQ(stitched.size(), 3u + 240u + 2u);
    struct Case {
        float speed;
        std::size_t audio, first;
    } cases[] = {{1.005f, 245, 3}, {1.5f, 245, 3}, {0.5f, 490, 6}, {0.05f, 2450, 30}, {2.5f, 123, 2}};
    for (const auto& c : cases) {
        auto finished = Synth::finish(stitched, arrays, {pausing(10), pausing(0)}, false, c.speed);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->sampleCount, c.audio) << c.speed;
        ASSERT_EQ(wavSamples(finished->audio), c.audio) << c.speed;
        EXPECT_EQ(finished->chunks[0].samples, Synth::adjustSamples(a, c.speed)) << c.speed;
        EXPECT_EQ(finished->chunks[1].samples, Synth::adjustSamples(b, c.speed)) << c.speed;
        // The pause is still there, at its adjusted place.
        const auto adjusted = Synth::adjustSamples(stitched, c.speed);
        auto expected = AudioWAV::data(adjusted, 24000);
        EXPECT_EQ(finished->audio, *expected) << c.speed;
        // Ten samples past chunk a's adjusted end still fall inside the silent pause at every
        // speed.
        EXPECT_EQ(wavSample(finished->audio, c.first + 10), 0) << c.speed;
    }
    EXPECT_EQ(Synth::adjustSamples(a, 0.5f), (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f, 0.25f, 0.25f}));
    // Step 2 keeps indices 0, 2 and 4.
    EXPECT_EQ(Synth::adjustSamples(std::vector<float>{1, 2, 3, 4, 5}, 2.5f), (std::vector<float>{1, 3, 5}));
    EXPECT_EQ(Synth::adjustSamples(std::vector<float>{1, 2}, 0.05f).size(), 20u);
    // Speeds no caller should send still give defined results.
    EXPECT_EQ(Synth::adjustSamples(std::vector<float>{1, 2}, std::numeric_limits<float>::quiet_NaN()),
              (std::vector<float>{1, 2}));
    // Infinity makes the step size + 1, so only the first sample stays.
    EXPECT_EQ(Synth::adjustSamples(std::vector<float>{1, 2, 3}, std::numeric_limits<float>::infinity()),
              (std::vector<float>{1}));
    EXPECT_EQ(Synth::adjustSamples(std::vector<float>{1, 2, 3}, -4.0f).size(), 30u);  // acts as 0.1
}

// All-zero audio with post-processing on is neither divided by zero nor lost: 50 samples give 44 +
// 100 bytes, all zero.
TEST_F(KokoroSynthesisPipelineTest, SilenceIsNotNormalisedAndStillAValidWav) {
    std::vector<std::vector<float>> arrays{std::vector<float>(50, 0.0f)};
    auto finished = Synth::finish(std::vector<float>(50, 0.0f), arrays, {pausing(0)}, true, 1.0f);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->audio.size(), 44u + 100u);
    EXPECT_EQ(std::string(finished->audio.begin(), finished->audio.begin() + 4), "RIFF");
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(wavSample(finished->audio, i), 0);
    EXPECT_EQ(finished->chunks[0].samples, std::vector<float>(50, 0.0f));
}

// Two chunks with 100 ms latency each finish in under 150 ms only if both predictions overlap,
// which needs a cap of at least 2.
TEST_F(KokoroSynthesisPipelineTest, ChunksRunTogetherOnTheWorkers) {
    loadModels();
    runtime_->setLatency("kokoro", 100ms);
    const auto started = ex_.now();
    auto result = synthesize(kTwoChunks);
    ASSERT_TRUE(result) << result.error().description;
    // Both predictions were under way at once: one latency, not two.
    EXPECT_LT(ex_.now() - started, 150ms);
    EXPECT_EQ(runtime_->predictions("kokoro").size(), 2u);
}

// The long chunk would take 10 s, so the run ending sooner shows the failure stopped it; the
// model's error reaches the caller with its own description, not wrapped.
TEST_F(KokoroSynthesisPipelineTest, AFailingChunkCancelsTheOthersAndReturnsNoAudio) {
    loadModels();
    runtime_->setLatency("kokoro", [](const ml::FeatureProvider& inputs) {
        return inputs.featureValue("input_ids")->multiArrayValue()->count() == kLong ? 10s : 10ms;
    });
    runtime_->failPredictions("kokoro", platform::Error::make("test", 1, "boom", "the model broke"), 1);
    const auto started = ex_.now();
    auto result = synthesize(kTwoChunks);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "the model broke");
    EXPECT_LT(ex_.now() - started, 10s);
}

// Five chunks, the third 34 ids long and the only one of that length, so erasing that length
// leaves chunk 3 alone without an embedding. Chunks 1 and 2 start with a 10 s latency and must be
// cancelled when the loop stops at chunk 3.
TEST_F(KokoroSynthesisPipelineTest, MissingEmbeddingForChunkThreeCancelsTheStartedChunks) {
    loadModels();
    // Five sentences too long to share a chunk; the third is one word longer.
    const std::string fifteen = "c c c c c c c c c c c c c c c.";
    const std::string text = fifteen + " " + fifteen + " c " + fifteen + " " + fifteen + " " + fifteen;
    runtime_->setLatency("kokoro", 10s);
    auto services = synthesisServices();
    services.voiceEmbeddings = [&](const std::string& voice, std::span<const int> counts, int width) {
        auto all = Synth::voiceEmbeddingsByTokenCount(voice, counts, width, environment_);
        // counts holds one entry per chunk in order, so counts[2] is chunk 3's length.
        if (all) all->erase(counts[2]);
        return all;
    };
    const auto started = ex_.now();
    auto result = synthesizeWith(services, text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Processing failed: Missing voice embedding for chunk 3 with 34 tokens");
    // Chunks 1 and 2 were started and then cancelled: neither ran out its
    // latency, and chunk 3 never began.
    EXPECT_LE(runtime_->predictions("kokoro").size(), 2u);
    EXPECT_FALSE(log_->contains("Processing chunk 3/5: 16 words"));
    EXPECT_LT(ex_.now() - started, 10s);
}

// A context without lexicon assets or without a model cache fails with its own message, and text
// whose words yield no chunk fails as well.
TEST_F(KokoroSynthesisPipelineTest, MissingContextsAndEmptyChunkingFail) {
    Synth::SynthesisRequest r = request("c c");
    // Aggregate order: lexicon assets first, then the model cache.
    auto noAssets = run(Synth::synthesizeDetailed({nullptr, &cache_}, synthesisServices(), r));
    ASSERT_FALSE(noAssets);
    EXPECT_EQ(noAssets.error().description,
              "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).");
    auto noCache = run(Synth::synthesizeDetailed({&assets_}, synthesisServices(), r));
    ASSERT_FALSE(noCache);
    EXPECT_EQ(noCache.error().description,
              "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
    auto nothing = synthesize("~ ~ ~");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().description, "Processing failed: No valid words found in text");
}

// Nested with… calls bind assets, cache and a custom lexicon for the inner synthesis only. There
// each "c" maps to three tokens, so "c c" gives 3 + 1 + 3 + 2 ids; the unbound run afterwards gets
// one token per "c", 1 + 1 + 1 + 2.
TEST_F(KokoroSynthesisPipelineTest, BindingsReachOnlyTheirOperation) {
    auto lexicon = std::make_shared<const TtsCustomLexicon>(TtsCustomLexicon::Entries{{"c", {"a", "b", "c"}}});
    auto task = Synth::withLexiconAssets(&assets_, {}, [&](KokoroSynthesisContext outer) {
        return Synth::withModelCache(&cache_, std::move(outer), [&](KokoroSynthesisContext middle) {
            return Synth::withCustomLexicon(lexicon, std::move(middle), [&](KokoroSynthesisContext inner) {
                EXPECT_EQ(inner.customLexicon, lexicon);
                return Synth::synthesizeDetailed(std::move(inner), synthesisServices(), request("c c"));
            });
        });
    });
    auto bound = run(std::move(task));
    ASSERT_TRUE(bound) << bound.error().description;
    EXPECT_EQ(bound->chunks[0].tokenCount, 3 + 1 + 3 + 2);  // the custom lexicon's tokens
    auto unbound = synthesize("c c");
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->chunks[0].tokenCount, 1 + 1 + 1 + 2);
}

}  // namespace
}  // namespace auralith
