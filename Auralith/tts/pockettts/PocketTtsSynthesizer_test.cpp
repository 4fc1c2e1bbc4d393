/*
 * Unit tests for the PocketTTS synthesizer's free functions. The first group needs no models: it
 * covers text preparation and frame budgets, token embedding, building and deep-copying the KV
 * cache from a voice snapshot, flow noise, and reading floats out of model arrays. The second
 * group uses the fixture, which registers fake models in a test runtime, writes two fake packs
 * (the second with half-float outputs), loads the four models and discovers their keys. `speak`
 * then drives `generatePrompt` on a manual executor and collects every emitted frame. Tests read
 * the runtime's recorded predictions to check how many model calls ran and what inputs they
 * received.
 */
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/tts/pockettts/testing/FakePocketTtsPacks.h"
#include "Auralith/tts/pockettts/testing/PocketTtsFixture.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace S = PocketTtsSynthesizer;
using Case = PocketTTSError::Case;

using testing::Unredacted;

// Passes only when the error is the `processingFailed` case and its description contains `text`.
// The description is printed on failure.
void expectProcessingFailed(const platform::Error& error, std::string_view text) {
    EXPECT_TRUE(isPocketTTSError(error, Case::processingFailed)) << error.description;
    EXPECT_NE(error.description.find(text), std::string::npos) << error.description;
}

// The rows show the rules of `prepareTextPrompt`. Runs of whitespace collapse and the first letter
// is upper-cased ("ß" becomes "SS"). Trailing ",", ";" or ":" become a single "." while "?" is
// kept. Prompts under five words get eight leading spaces and a guess of 3, and a five-word prompt
// gets no padding and a guess of 1. Empty input yields only the padding.
TEST(PocketTtsPromptTest, PreparesTextAndGuess) {
    const std::string eight(8, ' ');
    struct Row {
        std::string in, out;
        int guess;
    } rows[] = {
        {"hello world", eight + "Hello world.", 3},
        {"one two three four five", "One two three four five.", 1},
        {"Wait, what;:", eight + "Wait, what.", 3},
        {"Really?", eight + "Really?", 3},
        {"", eight, 3},
        {"  \n ßig\t\tdeal,  ", eight + "SSig deal.", 3},
    };
    for (const auto& row : rows) {
        const auto [text, guess] = S::prepareTextPrompt(row.in);
        EXPECT_EQ(text, row.out) << row.in;
        EXPECT_EQ(guess, row.guess) << row.in;
    }
}

// The expectations fit 25 frames plus 12.5 per word, truncated: 1 word gives 37.5, so 37, and 10
// words give 150. Repeated spaces do not add words.
TEST(PocketTtsPromptTest, FrameBudgetCountsWords) {
    EXPECT_EQ(S::estimateMaxFrames(""), 25);
    EXPECT_EQ(S::estimateMaxFrames(" one "), 37);
    EXPECT_EQ(S::estimateMaxFrames("a  b c"), 62);
    EXPECT_EQ(S::estimateMaxFrames("1 2 3 4 5 6 7 8 9 10"), 150);
    Unredacted unredacted;
    platform::ScopedLogCapture log;
    // Against the 512-slot cache, position 400 leaves 112 slots, so the budget of 62 stands and
    // nothing is logged. Position 480 leaves 32, and position 600 leaves none, so the budget is
    // clamped to 0.
    EXPECT_EQ(S::clampFrameBudget(62, 400), 62);
    EXPECT_FALSE(log->contains("cut"));
    EXPECT_EQ(S::clampFrameBudget(62, 480), 32);
    EXPECT_EQ(S::clampFrameBudget(62, 600), 0);
    EXPECT_TRUE(log->contains("Frame budget 62 cut to 32", platform::LogLevel::error));
}

// Ids outside [0, rows) are clamped to the nearest row and logged at error level, one line each.
// The log must hold exactly two lines, so in-range ids log nothing.
TEST(PocketTtsPromptTest, EmbedTokensClampsOutOfRangeIdsWithWarnings) {
    std::vector<float> table(3 * 1024);
    // `i / 1024` is the row index, scaled by 10, and the last column of each row adds 1. So row 2
    // reads 20 everywhere except 21 at index 1023.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024) * 10 + static_cast<float>(i % 1024 == 1023);
    Unredacted unredacted;
    platform::ScopedLogCapture log;
    const std::vector<int> ids{-1, 1, 3};
    auto rows = S::embedTokens(ids, table);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0][0], 0);
    EXPECT_EQ((*rows)[1][0], 10);
    EXPECT_EQ((*rows)[2][0], 20);
    EXPECT_EQ((*rows)[2][1023], 21);
    EXPECT_TRUE(log->contains("Token ID -1 out of range [0, 3), clamping", platform::LogLevel::error));
    EXPECT_TRUE(log->contains("Token ID 3 out of range [0, 3), clamping", platform::LogLevel::error));
    EXPECT_EQ(log->lines().size(), 2u);

    // 1023 floats do not make one 1024-wide row, so embedding fails instead of clamping.
    auto none = S::embedTokens(ids, std::vector<float>(1023));
    ASSERT_FALSE(none);
    expectProcessingFailed(none.error(), "fewer than one row");
}

// Each layer holds `seq` positions for each of the two halves, with 1024 floats per position, so
// `seq * 2048` floats in all. The values count up 1, 2, 3 … so every float in the cache can be
// located by its value.
std::vector<PocketTtsVoiceCacheSnapshot::LayerCache> snapshotLayers(int layers, std::int64_t seq, std::int64_t offset) {
    std::vector<PocketTtsVoiceCacheSnapshot::LayerCache> out(static_cast<std::size_t>(layers));
    for (auto& layer : out) {
        layer.cache.resize(static_cast<std::size_t>(seq * 2048));
        for (std::size_t i = 0; i < layer.cache.size(); ++i) layer.cache[i] = static_cast<float>(i + 1);
        layer.offset = offset;
    }
    return out;
}

// Three checks run in turn: the sequence length against the 512 capacity, the layer count against
// the model's, then each layer's size. With 100 positions a layer needs 100 * 2048 = 204800
// floats, so popping one float fails on layer 1.
TEST(PocketTtsKVCacheTest, SnapshotChecksRunBeforeUse) {
    EXPECT_TRUE(S::kvCacheFromSnapshot(snapshotLayers(1, 512, 0), 512, 1));
    auto tooLong = S::kvCacheFromSnapshot(snapshotLayers(1, 0, 0), 513, 1);
    ASSERT_FALSE(tooLong);
    expectProcessingFailed(tooLong.error(), "voice snapshot seqLen 513 exceeds model capacity 512");
    auto layers = S::kvCacheFromSnapshot(snapshotLayers(6, 1, 0), 1, 24);
    ASSERT_FALSE(layers);
    expectProcessingFailed(layers.error(), "voice snapshot layer count 6 != model layer count 24");
    auto shortLayer = snapshotLayers(2, 100, 0);
    shortLayer[1].cache.pop_back();
    auto failed = S::kvCacheFromSnapshot(shortLayer, 100, 2);
    ASSERT_FALSE(failed);
    expectProcessingFailed(failed.error(), "voice snapshot layer 1 has 204799 floats, expected 204800");
}

// Each stored half fills the first `seqLen` of the 512 positions in its half of the [2, 1, 512,
// 16, 64] array, and the remaining positions stay zero. The second half begins at 512 * 1024 =
// 524288, so value 102401 (the first float of the stored second half) lands there. The position
// comes from the layer's offset.
TEST(PocketTtsKVCacheTest, SnapshotFillsBothHalvesAndPositionAndCopiesDeeply) {
    auto state = S::kvCacheFromSnapshot(snapshotLayers(2, 100, 100), 100, 2);
    ASSERT_TRUE(state);
    const auto& cache = state->caches[1];
    EXPECT_EQ(cache.shape(), (ml::Shape{2, 1, 512, 16, 64}));
    const float* data = cache.dataAs<float>();
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[100 * 1024 - 1], 100 * 1024);
    EXPECT_EQ(data[100 * 1024], 0);            // position 100 onwards of the first half
    EXPECT_EQ(data[524288], 100 * 1024 + 1);   // the second half starts with the stored second half
    EXPECT_EQ(data[524288 + 100 * 1024], 0);
    EXPECT_EQ(state->positions[1].get(0), 100.0);

    // Writing to the copy must leave the original unchanged, which proves caches and positions are
    // duplicated rather than shared.
    auto copy = S::copyKVCache(*state);
    ASSERT_TRUE(copy);
    copy->caches[1].set(0, -7);
    copy->positions[0].set(0, 3);
    EXPECT_EQ(state->caches[1].get(0), 1);
    EXPECT_EQ(state->positions[0].get(0), 100);
    EXPECT_EQ(copy->caches[1].get(524288), 100 * 1024 + 1);
    EXPECT_EQ(copy->caches[0].shape(), cache.shape());
}

// Equal seeds give equal noise. A temperature of 0 zeroes all 32 values but still consumes the
// same draws, so `cold` ends in the same state as `a`.
TEST(PocketTtsFlowTest, NoiseFollowsSeedAndTemperature) {
    SeededRNG a(42), b(42), c(43), cold(42);
    const auto na = S::flowNoise(a, 0.7f);
    EXPECT_EQ(na, S::flowNoise(b, 0.7f));
    EXPECT_NE(na, S::flowNoise(c, 0.7f));
    EXPECT_EQ(S::flowNoise(cold, 0.0f), std::vector<float>(32, 0.0f));
    EXPECT_EQ(cold, a);  // the same draws whatever the temperature
    for (float x : na) EXPECT_TRUE(std::isfinite(x));
}

// Float16 elements are widened to float. A count of 0 yields an empty vector, and a count above
// the array's size fails with the caller's label in the message.
TEST(PocketTtsFlowTest, FloatValuesChecksCountAndWidensHalfFloats) {
    auto half = ml::MultiArray::make({1, 1, 4}, ml::DataType::float16);
    ASSERT_TRUE(half);
    for (int i = 0; i < 4; ++i) half->set(i, 0.5 * i);
    auto values = S::floatValues(*half, 4, "x");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<float>{0, 0.5f, 1, 1.5f}));
    EXPECT_TRUE(S::floatValues(*half, 0, "x")->empty());
    auto tooShort = S::floatValues(*half, 5, "Mimi audio output");
    ASSERT_FALSE(tooShort);
    expectProcessingFailed(tooShort.error(), "Mimi audio output holds 4 values, expected at least 5");
}

// ---- With the fake pack ----

class PocketTtsFakePackTest : public ::testing::Test {
protected:
    // One layer keeps the recorded calls small (each records copies of its 4 MiB caches).
    static constexpr int kLayers = 1;
    // The runtime registration stays alive for the whole test so that model loading resolves to
    // the fakes. Fakes must be registered before the packs are loaded. `controls_` is shared with
    // the fakes so tests can steer them. Loads and key discovery are dereferenced directly, so a
    // failure there crashes rather than reports.
    void SetUp() override {
        runtime_ = std::make_shared<ml::TestModelRuntime>();
        registration_ = std::make_unique<ml::ScopedRuntimeRegistration>(runtime_);
        testmodels::registerPackFakes(*runtime_, kLayers, controls_);
        pack_ = dir_.path() / "english";
        ASSERT_TRUE(testmodels::writeFakePack(pack_, kLayers));
        ASSERT_TRUE(testmodels::writeFakePack(dir_.path() / "half", kLayers, true));
        models_.condStep = *ml::Model::load(pack_ / "cond_step.mlmodelc");
        models_.flowlmStep = *ml::Model::load(pack_ / "flowlm_step.mlmodelc");
        models_.flowDecoder = *ml::Model::load(pack_ / "flow_decoder.mlmodelc");
        models_.mimiDecoder = *ml::Model::load(pack_ / "mimi_decoder.mlmodelc");
        models_.condLayerKeys = *PocketTtsLayerKeys::discover(models_.condStep, false, kLayers, "cond_step");
        models_.flowlmLayerKeys = *PocketTtsLayerKeys::discover(models_.flowlmStep, true, kLayers, "flowlm_step");
        models_.mimiKeys = *PocketTtsMimiKeys::discover(models_.mimiDecoder);
        constants_ = std::make_unique<PocketTtsConstantsBundle>(*PocketTtsConstantsLoader::load(pack_));
    }

    // Pumps the manual executor until the task finishes or 30 seconds pass. A timeout is only
    // flagged, and the value is still read.
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }

    // The folder does not exist, so every state tensor falls back to zeros at its discovered shape
    // (see the short-file case below).
    S::MimiState zeroMimi() { return *S::loadMimiInitialState(dir_.path() / "nowhere", models_.mimiKeys.stateShapes); }

    struct Run {
        platform::Status status;
        std::vector<S::Frame> frames;
        int lmCalls = 0;
    };
    // Each call starts from a zeroed LM counter, a fresh RNG seeded by `seed` and a zero Mimi
    // state, so repeated calls are comparable. The frame sink appends into `result`, and the
    // temperature is 0.7.
    Run speak(const std::string& text, const PocketTtsVoiceData& voice, std::uint64_t seed = 1,
              std::function<bool()> cancelled = {}) {
        controls_->lmCalls = 0;
        SeededRNG rng(seed);
        auto mimi = zeroMimi();
        Run result;
        auto bos = S::bosEmbeddingArray(*constants_);
        EXPECT_TRUE(bos);
        S::PromptContext context{models_, *constants_, *bos, rng, 0.7f, mimi, std::move(cancelled),
                                 [&](S::Frame f) { result.frames.push_back(std::move(f)); }};
        result.status = run(S::generatePrompt(text, voice, context));
        result.lmCalls = controls_->lmCalls;
        return result;
    }

    testsupport::TempDir dir_;
    fs::path pack_;
    std::shared_ptr<ml::TestModelRuntime> runtime_;
    std::unique_ptr<ml::ScopedRuntimeRegistration> registration_;
    // Shared with the fake models. It holds the end-of-speech logit behaviour and counts
    // language-model calls.
    std::shared_ptr<testmodels::PackControls> controls_ = std::make_shared<testmodels::PackControls>();
    S::Models models_;
    std::unique_ptr<PocketTtsConstantsBundle> constants_;
    platform::ManualExecutor ex_;
    Unredacted unredacted_;
};

// Only files of exactly the shape's byte size are used. `conv0_prev.bin` is one float short (8 of
// 12 bytes), so it is logged and left zero. A zero-count shape reads nothing and logs nothing,
// even though a file with that name exists.
TEST_F(PocketTtsFakePackTest, MimiInitialStateReadsExactFilesOnly) {
    const auto folder = dir_.path() / "lang" / "constants_bin" / "mimi_init_state";
    const float attn[3] = {10, 20, 30};
    testmodels::writeBytes(folder / "attn0_cache.bin", attn, sizeof attn);
    testmodels::writeBytes(folder / "conv0_prev.bin", attn, sizeof attn - 4);  // one float short
    testmodels::writeBytes(folder / "empty.bin", attn, sizeof attn);
    platform::ScopedLogCapture log;
    auto shapes = models_.mimiKeys.stateShapes;
    shapes["empty"] = {1, 0, 3};
    auto state = S::loadMimiInitialState(dir_.path() / "lang", shapes);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->tensors.at("attn0_cache").toFloats(), (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(state->tensors.at("conv0_prev").toFloats(), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(state->tensors.at("empty").count(), 0);
    EXPECT_TRUE(log->contains("conv0_prev.bin has 8 bytes, expected 12", platform::LogLevel::error));
    EXPECT_FALSE(log->contains("empty.bin"));
}

// The fake decoder puts the latent's first value in sample 0 and the incoming state in samples 1
// and 2. `decodeMimi` writes the outputs back into `state`, so the second call sees `attn0_cache`
// advanced from 10 to 11 and `conv0_prev` from 0 to 1. Each frame yields 1920 samples.
TEST_F(PocketTtsFakePackTest, MimiCallsFeedEachOthersStateByDiscoveredPairing) {
    auto state = zeroMimi();
    state.tensors.at("attn0_cache").set(0, 10);
    std::vector<float> latent(32, 0.25f);
    auto first = run(S::decodeMimi(latent, state, models_.mimiDecoder, models_.mimiKeys));
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_EQ(first->size(), 1920u);
    EXPECT_EQ((*first)[0], 0.25f);
    EXPECT_EQ((*first)[1], 10);
    EXPECT_EQ((*first)[2], 0);
    EXPECT_EQ((*first)[1919], 0.25f);
    auto second = run(S::decodeMimi(latent, state, models_.mimiDecoder, models_.mimiKeys));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[1], 11);
    EXPECT_EQ((*second)[2], 1);  // fed by var_9, not by the decoy var_12

    // Half-float audio is widened to the same values.
    auto half = *ml::Model::load(dir_.path() / "half" / "mimi_decoder.mlmodelc");
    auto halfState = zeroMimi();
    // The half-float pack's keys are discovered from its own model rather than reused.
    auto widened = run(S::decodeMimi(latent, halfState, half, *PocketTtsMimiKeys::discover(half)));
    ASSERT_TRUE(widened);
    EXPECT_EQ((*widened)[0], 0.25f);
    EXPECT_EQ((*widened)[2], 0);
}

// A missing state tensor is caught before the decoder runs, so no prediction is recorded.
TEST_F(PocketTtsFakePackTest, MimiMissingStateFailsBeforePrediction) {
    auto state = zeroMimi();
    state.tensors.erase("conv0_prev");
    auto failed = run(S::decodeMimi(std::vector<float>(32), state, models_.mimiDecoder, models_.mimiKeys));
    ASSERT_FALSE(failed);
    expectProcessingFailed(failed.error(), "Mimi state missing tensor 'conv0_prev'");
    EXPECT_TRUE(runtime_->predictions(testmodels::kMimiDecoderFake).empty());
}

// An empty voice with no text leaves every position at 0. A 2-frame voice plus 3 text rows runs
// one `cond_step` call per row, 5 in all, ending at position 5. A voice with 2047 floats for 2
// frames is refused before any further call, so the count stays at 5.
TEST_F(PocketTtsFakePackTest, PrefillWritesVoiceThenTextAndRefusesShortVoices) {
    platform::ScopedLogCapture log;
    PocketTtsVoiceData none;
    auto empty = run(S::prefillKVCache(none, {}, models_.condStep, models_.condLayerKeys));
    ASSERT_TRUE(empty);
    for (const auto& p : empty->positions) EXPECT_EQ(p.get(0), 0.0);

    PocketTtsVoiceData cloned{std::vector<float>(2 * 1024, 1.0f), 2, std::nullopt};
    auto filled = run(S::prefillKVCache(cloned, std::vector<std::vector<float>>(3, std::vector<float>(1024)),
                                        models_.condStep, models_.condLayerKeys));
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->positions[kLayers - 1].get(0), 5.0);
    EXPECT_TRUE(log->contains("KV cache prefilled to position 5", platform::LogLevel::info));
    EXPECT_EQ(runtime_->predictions(testmodels::kCondStepFake).size(), 5u);

    PocketTtsVoiceData shortVoice{std::vector<float>(2 * 1024 - 1), 2, std::nullopt};
    auto refused = run(S::prefillKVCache(shortVoice, {}, models_.condStep, models_.condLayerKeys));
    ASSERT_FALSE(refused);
    expectProcessingFailed(refused.error(), "voice audio prompt holds 2047 floats");
    EXPECT_EQ(runtime_->predictions(testmodels::kCondStepFake).size(), 5u);
}

// A cache with zero layers is refused before `flowlm_step` is called.
TEST_F(PocketTtsFakePackTest, LanguageModelStepRefusesAStateWithTooFewLayers) {
    auto state = S::emptyKVCache(kLayers - 1);
    ASSERT_TRUE(state);
    auto failed = run(S::runFlowLMStep(*S::bosSequence(), *S::bosEmbeddingArray(*constants_), *state,
                                       models_.flowlmStep, models_.flowlmLayerKeys));
    ASSERT_FALSE(failed);
    expectProcessingFailed(failed.error(), "KV cache state has 0 layers, flowlm_step needs 1");
    EXPECT_TRUE(runtime_->predictions(testmodels::kFlowLMFake).empty());
}

// The fake's logit crosses the threshold at step 10. Frames continue through step 12; step 13
// makes its language-model call and then stops without a frame. So there are 13 frames and 14
// language-model calls, with 8 flow-decoder calls and one Mimi call per frame.
TEST_F(PocketTtsFakePackTest, LoopStopsAfterTheGuessedFramesPastEndOfSpeech) {
    controls_->crossAt(10);
    const auto result = speak("one two three four five", {});
    ASSERT_TRUE(result.status) << result.status.error().description;
    ASSERT_EQ(result.frames.size(), 13u);  // frames 0 ... 12
    for (std::size_t i = 0; i < result.frames.size(); ++i) EXPECT_EQ(result.frames[i].step, static_cast<std::int64_t>(i));
    EXPECT_EQ(result.lmCalls, 14);  // step 13 ran its language-model call, then stopped
    EXPECT_EQ(runtime_->predictions(testmodels::kMimiDecoderFake).size(), 13u);
    EXPECT_EQ(runtime_->predictions(testmodels::kFlowDecoderFake).size(), 13u * 8);

    // Velocity 0: each latent is the seeded noise, and Mimi speaks its first value.
    SeededRNG rng(1);
    for (const auto& frame : result.frames) {
        EXPECT_EQ(frame.latent, S::flowNoise(rng, 0.7f));
        EXPECT_EQ(frame.audio[0], frame.latent[0]);
        EXPECT_EQ(frame.audio[1], static_cast<float>(frame.step));  // the Mimi state carried on
    }
    // The next step's sequence is the latent; the first is the begin-of-sequence NaNs.
    const auto lm = runtime_->predictions(testmodels::kFlowLMFake);
    EXPECT_TRUE(std::isnan(lm[0].inputs.at("sequence").multiArrayValue()->get(0)));
    EXPECT_EQ(lm[1].inputs.at("sequence").multiArrayValue()->getFloat(0), result.frames[0].latent[0]);

    // The same text and seed must reproduce the same audio.
    const auto again = speak("one two three four five", {});
    ASSERT_EQ(again.frames.size(), 13u);
    EXPECT_EQ(again.frames[12].audio, result.frames[12].audio);
}

// A logit of exactly -4 never ends speech, so "a b c" runs its full budget of 62 frames (25 + 3 *
// 12.5, truncated). When cancellation reports true on its fifth check, 4 frames are emitted and
// the status is still success.
TEST_F(PocketTtsFakePackTest, LoopRunsToTheBudgetWhenTheLogitNeverPassesTheThreshold) {
    controls_->eosLogit = [](int) { return -4.0f; };  // exactly the threshold is not the end
    const auto result = speak("a b c", {});
    ASSERT_TRUE(result.status);
    EXPECT_EQ(result.frames.size(), 62u);
    EXPECT_EQ(result.lmCalls, 62);

    int checks = 0;
    const auto cancelled = speak("a b c", {}, 1, [&] { return ++checks > 4; });
    EXPECT_TRUE(cancelled.status);
    EXPECT_EQ(cancelled.frames.size(), 4u);
}

// The snapshot starts at position 480, and the prompt's tokens take more of the 512 slots. So the
// 50-frame budget for two words is cut to 512 - 480 - the token count, and the loop stops there.
TEST_F(PocketTtsFakePackTest, LoopNeverOverrunsTheCache) {
    controls_->eosLogit = [](int) { return -10.0f; };
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{snapshotLayers(kLayers, 1, 480), 1};
    // The same prepared text the loop tokenizes, so the expected count matches its prefill.
    const auto tokens = constants_->tokenizer.encode(S::prepareTextPrompt("hello world").first);
    platform::ScopedLogCapture log;
    const auto result = speak("hello world", voice);
    ASSERT_TRUE(result.status) << result.status.error().description;
    EXPECT_EQ(result.frames.size(), 512u - 480u - tokens.size());
    EXPECT_TRUE(log->contains("Frame budget 50 cut to", platform::LogLevel::error));
}

// With zero flow steps the latent is the noise itself and the decoder is never called. An output
// of 1000 values is refused because one step needs 1024.
TEST_F(PocketTtsFakePackTest, FlowDecodeWithoutStepsIsTheNoise) {
    auto out = ml::MultiArray::make({1, 1, 1024}, ml::DataType::float32);
    SeededRNG rng(9), expected(9);
    auto latent = run(S::flowDecode(*out, 0, models_.flowDecoder, rng, 0.7f));
    ASSERT_TRUE(latent);
    EXPECT_EQ(*latent, S::flowNoise(expected, 0.7f));
    EXPECT_TRUE(runtime_->predictions(testmodels::kFlowDecoderFake).empty());

    auto shortOut = ml::MultiArray::make({1, 1, 1000}, ml::DataType::float32);
    auto refused = run(S::flowDecode(*shortOut, 8, models_.flowDecoder, rng, 0.7f));
    ASSERT_FALSE(refused);
    expectProcessingFailed(refused.error(), "holds 1000 values, expected at least 1024");
}

}  // namespace
}  // namespace auralith
