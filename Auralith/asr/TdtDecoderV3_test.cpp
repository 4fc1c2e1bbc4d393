/*
 * Drives TdtDecoderV3::decode against toy prediction and joint models registered with a test
 * runtime, where the joint's answer at each step is read from the encoder frame it is shown, so
 * each test spells out a chunk as a list of frames. The runtime records every prediction, which
 * lets tests recover which frames the joint saw and which targets the LSTM ran on. The fixture's
 * state_ is the borrowed decoder state that every call reads and updates.
 */
#include "Auralith/asr/TdtDecoderV3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using testing::kTestHidden;

// Matches the 8192 the toy models are registered with in SetUp, which is also the blank the
// decoder primes with, as PrimingRunsOnTheBlankFirst shows.
constexpr float kBlank = 8192;
// A blank frame, and a frame whose joint answer is `token` (then `second`
// once `token` was consumed) with duration class `durationClass`. e[7]
// carries the frame's index so tests can see which frames were examined.
std::vector<float> blankFrame() { return {kBlank, 0, 1, 0.5f}; }
// Element order is the toy joint's contract: e[0] token, e[1] second token, e[2] duration class,
// e[3] probability; with the default bins, class 1 gives duration 1 and class 2 gives duration 2,
// as the first test checks.
std::vector<float> tokenFrame(float token, float durationClass = 1, float probability = 0.9f, float second = 0) {
    return {token, second, durationClass, probability};
}
std::vector<std::vector<float>> frames(int count) {
    std::vector<std::vector<float>> f(static_cast<std::size_t>(count), blankFrame());
    return f;
}
// Pads each frame to eight values so e[7] can carry its index; e[0] to e[3] keep their values.
std::vector<std::vector<float>> indexed(std::vector<std::vector<float>> f) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i].resize(8, 0);
        f[i][7] = static_cast<float>(i);
    }
    return f;
}

class TdtDecoderV3Test : public ::testing::Test {
protected:
    void SetUp() override {
        testing::registerToyModels(*runtime_, 8192);
        testing::writeToyBundles(dir_.path(), 2, kTestHidden);
        decoderModel_ = *Model::load(dir_.path() / "Decoder.mlmodelc");
        jointModel_ = *Model::load(dir_.path() / "JointDecision.mlmodelc");
        topKModel_ = *Model::load(dir_.path() / "JointDecisionTopK.mlmodelc");
        state_ = *TdtDecoderState::init(2);
    }

    TdtDecodeArguments arguments(const std::vector<std::vector<float>>& f) {
        TdtDecodeArguments a;
        a.encoderOutput = testing::encoderOutput(f, kTestHidden);
        a.encoderSequenceLength = static_cast<int>(f.size());
        a.actualAudioFrames = static_cast<int>(f.size());
        a.decoderModel = decoderModel_;
        a.jointModel = jointModel_;
        a.decoderState = &state_;
        return a;
    }

    // A new decoder per call, so no step buffers survive from an earlier decode.
    platform::Result<TdtHypothesis> decode(const TdtDecodeArguments& a, TdtConfig tdt = TdtConfig::defaultValue()) {
        TdtDecoderV3 decoder(ASRConfig(16000, std::move(tdt), kTestHidden));
        return decoder.decode(a);
    }

    // The e[7] of every frame the joint network was shown, in order.
    std::vector<int> examinedFrames() const {
        std::vector<int> out;
        for (const auto& p : runtime_->predictions())
            if (p.behaviour.starts_with("toy_joint"))
                out.push_back(static_cast<int>(p.inputs.at("encoder_step").multiArrayValue()->getAt({0, 7, 0})));
        return out;
    }
    std::vector<int> predictedTargets() const {
        std::vector<int> out;
        for (const auto& p : runtime_->predictions("toy_lstm"))
            out.push_back(static_cast<int>(p.inputs.at("targets").multiArrayValue()->get(0)));
        return out;
    }

    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    Model decoderModel_, jointModel_, topKModel_;
    TdtDecoderState state_;
};

TEST_F(TdtDecoderV3Test, DecodesTokensWithFramesDurationsAndConfidences) {
    auto f = frames(6);
    f[1] = tokenFrame(5, 1, 0.75f);
    f[3] = tokenFrame(7, 2, 0.5f);
    auto h = decode(arguments(f));
    ASSERT_TRUE(h) << h.error().description;
    EXPECT_EQ(h->ySequence, (std::vector<int>{5, 7}));
    EXPECT_EQ(h->timestamps, (std::vector<int>{1, 3}));
    EXPECT_EQ(h->tokenDurations, (std::vector<int>{1, 2}));
    EXPECT_EQ(h->tokenConfidences, (std::vector<float>{0.75f, 0.5f}));
    EXPECT_FLOAT_EQ(h->score, 1.25f);
    EXPECT_EQ(h->lastToken, 7);
    EXPECT_EQ(state_.lastToken, 7);
    // Trace: blank at 0, then token 5 (duration 1) at 1 sets t to 2; blank at 2, then token 7
    // (duration 2) at 3 sets t to 5; blank at 5 gives next 6 = E, so t - E is 0.
    EXPECT_EQ(state_.timeJump, 0);
    // Primed, so the call's cached outputs are not kept.
    EXPECT_FALSE(state_.predictorOutput);
    // The toy LSTM counts its runs in h[0] and keeps the last token in h[1]:
    // priming and the two emissions reached the caller's arrays.
    EXPECT_EQ(state_.hiddenState.getAt({0, 0, 0}), 3);
    EXPECT_EQ(state_.hiddenState.getAt({0, 0, 1}), 7);
    // c[0] sums the targets the toy LSTM ran on: the blank 8192 from priming plus the two tokens.
    EXPECT_EQ(state_.cellState.getAt({0, 0, 0}), 8192 + 5 + 7);
}

TEST_F(TdtDecoderV3Test, PrimingRunsOnTheBlankFirstAndTheStateKeepsItsArrays) {
    const MultiArray hidden = state_.hiddenState, cell = state_.cellState;
    // Priming fills both arrays with zeros before it runs the blank, so the 42 must be gone
    // afterwards even though the same array object is kept.
    state_.hiddenState.set(5, 42);  // priming starts from zeros
    auto f = frames(4);
    f[2] = tokenFrame(9);
    ASSERT_TRUE(decode(arguments(f)));
    const auto all = runtime_->predictions();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().behaviour, "toy_lstm");
    EXPECT_EQ(predictedTargets(), (std::vector<int>{8192, 9}));
    EXPECT_TRUE(state_.hiddenState.isSameArray(hidden));
    EXPECT_TRUE(state_.cellState.isSameArray(cell));
    EXPECT_EQ(hidden.get(5), 0);
    // Two LSTM runs in all: the blank for priming and token 9 when it is emitted.
    EXPECT_EQ(hidden.getAt({0, 0, 0}), 2);
}

TEST_F(TdtDecoderV3Test, AStateWithACachedOutputIsNotPrimed) {
    auto cached = MultiArray::make({1, 640, 1}, DataType::float32);
    cached->setAt({0, 1, 0}, 8192);
    state_.predictorOutput = *cached;
    auto f = frames(3);
    f[1] = tokenFrame(5);
    auto h = decode(arguments(f));
    ASSERT_TRUE(h);
    // The cached output stands in for priming, so the only LSTM run is on the emitted token.
    EXPECT_EQ(predictedTargets(), (std::vector<int>{5}));
    EXPECT_TRUE(state_.predictorOutput->isSameArray(*cached));  // the entry value comes back
}

struct EdgeCase {
    const char* name;
    int frameCount;
    std::vector<std::pair<int, std::vector<float>>> tokens;  // frame → contents
    int encoderSequenceLength = -1;                          // -1: the frame count
    int actualAudioFrames = -1;
    int contextFrameAdjustment = 0;
    std::optional<int> timeJump;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    int maxSymbolsPerStep = 10;
    std::vector<int> tokensOut;
    std::vector<int> timestampsOut;
    std::vector<int> durationsOut;
    std::optional<int> timeJumpOut;
    std::vector<int> examined;  // empty: not checked
};

// Each case starts from a fresh two-layer state with the given timeJump; empty expected vectors
// mean no tokens, and examined lists the e[7] of every joint run in order, repeats included.
TEST_F(TdtDecoderV3Test, EdgeCasesOfTheLoop) {
    // Token 5 with duration class 0, then 6 once 5 has been consumed: 5 keeps duration 0, 6 comes
    // at a frame that has already emitted and is bumped to 1, and the joint sees frame 3 twice.
    // With maxSymbolsPerStep 1, emitting 5 instead forces t to min(5, 3 + 1) = 4, so 6 never
    // appears.
    const std::vector<float> twoAtOnce = tokenFrame(5, 0, 0.9f, 6);
    // Starts: jump 3 with adjustment -5 clamps to max(0, -2) = 0; jump 4 with adjustment 6 gives
    // 10, so frame 9's token is never seen. In the last-chunk case E = min(10, 12) = 10: frames 0
    // to 9 are blank, then the end pass probes u = 10, the last frame 9 and E - 2 = 8 in turn,
    // stamps frame 10's token at min(9, 10) = 9, and clears timeJump.
    const EdgeCase cases[] = {
        {"one encoder frame: nothing runs", 3, {{0, tokenFrame(5)}}, 1, -1, 0, 4, false, 0, 10, {}, {}, {}, 4, {}},
        {"zero jump and zero adjustment start at 25", 30, {{24, tokenFrame(5)}, {25, tokenFrame(6)}}, -1, -1, 0, 0,
         false, 0, 10, {6}, {25}, {1}, 0, {}},
        {"…and E of 25 returns at once", 25, {{24, tokenFrame(5)}}, -1, -1, 0, 0, false, 0, 10, {}, {}, {}, 0, {}},
        {"jump 3 adjustment -5 starts at 0", 4, {{0, tokenFrame(5)}}, -1, -1, -5, 3, false, 0, 10, {5}, {0}, {1}, 0,
         {0, 1, 2, 3}},
        {"jump 4 adjustment 6 starts at 10", 12, {{9, tokenFrame(5)}, {10, tokenFrame(6)}}, -1, -1, 6, 4, false, 0, 10,
         {6}, {10}, {1}, 0, {10, 11}},
        {"no jump: the adjustment is the start", 9, {{6, tokenFrame(5)}, {7, tokenFrame(6)}}, -1, -1, 7, std::nullopt,
         false, 0, 10, {6}, {7}, {1}, 0, {7, 8}},
        {"40 real frames of 50", 50, {{45, tokenFrame(5)}}, -1, 40, 0, std::nullopt, false, 0, 10, {}, {}, {}, 0, {}},
        {"a token whose duration reaches E is not emitted", 40, {{38, tokenFrame(5, 2)}}, -1, -1, 0, std::nullopt,
         false, 0, 10, {}, {}, {}, 0, {}},
        {"two zero-duration tokens at one frame", 6, {{3, twoAtOnce}}, -1, -1, 0, std::nullopt, false, 0, 10, {5, 6},
         {3, 3}, {0, 1}, 0, {0, 1, 2, 3, 3, 4, 5}},
        {"one symbol per step forces the index on", 6, {{3, twoAtOnce}}, -1, -1, 0, std::nullopt, false, 0, 1, {5},
         {3}, {0}, 0, {0, 1, 2, 3, 4, 5}},
        {"global frame offset", 14, {{12, tokenFrame(5)}}, -1, -1, 0, std::nullopt, false, 1000, 10, {5}, {1012}, {1},
         0, {}},
        {"last chunk: the end pass cycles u, the last frame and E - 2", 12, {{10, tokenFrame(5, 0)}}, 12, 10, 0,
         std::nullopt, true, 0, 10, {5}, {9}, {0}, std::nullopt,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 8, 10, 9, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_->clearRecords();
        state_ = *TdtDecoderState::init(2);
        state_.timeJump = c.timeJump;
        auto f = frames(c.frameCount);
        for (const auto& [frame, contents] : c.tokens) f[static_cast<std::size_t>(frame)] = contents;
        auto a = arguments(indexed(f));
        if (c.encoderSequenceLength >= 0) a.encoderSequenceLength = c.encoderSequenceLength;
        if (c.actualAudioFrames >= 0) a.actualAudioFrames = c.actualAudioFrames;
        a.contextFrameAdjustment = c.contextFrameAdjustment;
        a.isLastChunk = c.isLastChunk;
        a.globalFrameOffset = c.globalFrameOffset;
        TdtConfig tdt = TdtConfig::defaultValue();
        tdt.maxSymbolsPerStep = c.maxSymbolsPerStep;
        auto h = decode(a, tdt);
        ASSERT_TRUE(h) << h.error().description;
        EXPECT_EQ(h->ySequence, c.tokensOut);
        EXPECT_EQ(h->timestamps, c.timestampsOut);
        EXPECT_EQ(h->tokenDurations, c.durationsOut);
        EXPECT_EQ(state_.timeJump, c.timeJumpOut);
        if (!c.examined.empty()) {
            EXPECT_EQ(examinedFrames(), c.examined);
        }
        // Outside the last chunk no joint run may reach frame E or beyond; the end pass may probe
        // frame E itself, so last-chunk cases are exempt.
        if (c.actualAudioFrames >= 0 && !c.isLastChunk) {
            for (int frame : examinedFrames()) EXPECT_LT(frame, c.actualAudioFrames);
        }
        // The small empty cases return before priming, so no model runs at all; the larger ones
        // prime and scan without emitting.
        if (c.tokensOut.empty() && c.frameCount <= 25) {
            EXPECT_TRUE(runtime_->predictions().empty());
        }
    }
}

TEST_F(TdtDecoderV3Test, ADecoderReusedOnNewEncoderOutputReadsItsFrames) {
    // One decoder keeps its step buffers between calls: the first call
    // leaves frame 1 of a blank output in them, the second starts at frame 1
    // of an output whose frame 1 holds a token.
    TdtDecoderV3 decoder(ASRConfig(16000, TdtConfig::defaultValue(), kTestHidden));
    ASSERT_TRUE(decoder.decode(arguments(frames(2))));
    state_ = *TdtDecoderState::init(2);
    auto f = frames(3);
    f[1] = tokenFrame(9);
    auto a = arguments(f);
    // The first joint run asks for frame 1, the index the previous call left in the shared buffer;
    // the frame must still be copied from the new output.
    a.contextFrameAdjustment = 1;
    auto h = decoder.decode(a);
    ASSERT_TRUE(h) << h.error().description;
    EXPECT_EQ(h->ySequence, (std::vector<int>{9}));
    EXPECT_EQ(h->timestamps, (std::vector<int>{1}));
}

TEST_F(TdtDecoderV3Test, The151stTokenEndsTheLoopWithANegativeJump) {
    std::vector<std::vector<float>> f;
    // Every frame holds a token of duration 1, so each step emits and moves on one frame. The
    // 151st token, at frame 150, is over the default cap (150, as the size check shows) and breaks
    // with t = 151, leaving a jump of 151 - 160 = -9.
    for (int i = 0; i < 160; ++i) f.push_back(tokenFrame(i % 2 ? 6 : 5));
    auto h = decode(arguments(f));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ySequence.size(), 150u);
    EXPECT_EQ(h->timestamps.back(), 149);
    EXPECT_EQ(state_.timeJump, 151 - 160);
}

TEST_F(TdtDecoderV3Test, PunctuationAsTheLastTokenDropsTheCachedOutput) {
    for (int last : {7952, 5}) {
        SCOPED_TRACE(last);
        state_ = *TdtDecoderState::init(2);
        auto cached = MultiArray::make({1, 640, 1}, DataType::float32);
        cached->setAt({0, 1, 0}, 3);
        // A lastToken with a cached output skips priming. The emitted token's output is cached,
        // and the finish drops it only when the last token is in kPunctuationTokens, which holds
        // 7952 but not 5.
        state_.lastToken = 3;
        state_.predictorOutput = *cached;
        auto f = frames(4);
        f[1] = tokenFrame(static_cast<float>(last));
        ASSERT_TRUE(decode(arguments(f)));
        EXPECT_EQ(state_.lastToken, last);
        EXPECT_EQ(state_.predictorOutput.has_value(), last != 7952);
    }
}

TEST_F(TdtDecoderV3Test, FailuresPassOnAndLeaveTheTokenAndJumpAlone) {
    const auto modelError = mlError(MLErrorCode::generic, "joint exploded");
    struct Case {
        const char* name;
        bool failJoint;
        float durationClass;
        platform::Error expected;
    };
    const Case cases[] = {
        {"model error passes unchanged", true, 1, modelError},
        {"duration class 5", false, 5,
         toError(ASRError::processingFailed("Duration bin index out of range: 5"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_->clearFailures();
        // The first joint run fails, and its error must arrive unchanged rather than wrapped.
        if (c.failJoint) runtime_->failPredictions("toy_joint", modelError, 1);
        state_ = *TdtDecoderState::init(2);
        state_.lastToken = 11;
        // With timeJump 2 the decode starts at frame 2, and the bad class at frame 3 fails in the
        // blank-skipping loop, before the finish that would update lastToken and timeJump.
        state_.timeJump = 2;
        auto f = frames(6);
        f[3] = tokenFrame(5, c.durationClass);
        auto h = decode(arguments(f));
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error(), c.expected);
        EXPECT_EQ(state_.lastToken, 11);
        EXPECT_EQ(state_.timeJump, 2);
    }
}

TEST_F(TdtDecoderV3Test, CancellationEndsTheDecodeWithTheCancellationError) {
    platform::ManualExecutor ex;
    TdtDecoderV3 decoder(ASRConfig(16000, TdtConfig::defaultValue(), kTestHidden));
    auto handle = platform::spawn(ex, decoder.decodeWithTimings(arguments(frames(5))));
    // Cancelled before the executor runs anything, so the decode ends at its first stop check and
    // never reaches the finish that sets timeJump.
    handle.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(handle.done());
    ASSERT_FALSE(handle.value());
    EXPECT_TRUE(handle.value().error().isCancellation());
    EXPECT_FALSE(state_.timeJump);
}

TEST_F(TdtDecoderV3Test, TheScriptFilterReplacesForeignTokensFromTheTopK) {
    const std::unordered_map<int, std::string> vocabulary{
        {5, "\u2581\u043f\u0440\u0438"}, {6, "\u2581hi"}, {7, "\u2581"}, {8, "\u2581\u043a\u043e"}};
    struct Case {
        const char* name;
        float token;
        std::optional<Language> language;
        bool topKModel;
        int expected;
        float confidence;
    };
    const float share = 1.0f / (1.0f + std::exp(1.0f));  // softmax of logit 2 against 3
    // Token 5's text is outside the Latin script, so top-K picks 6. Token 7 is only the word-start
    // marker, which strips to empty text and returns early. Russian accepts 8. No language, or a
    // joint without top-K outputs, leaves the token and its 0.9 confidence.
    const Case cases[] = {
        {"Cyrillic under english: the Latin candidate", 5, Language::english, true, 6, share},
        {"a lone word-start marker is never replaced", 7, Language::english, true, 7, 0.9f},
        {"Cyrillic under russian stays", 8, Language::russian, true, 8, 0.9f},
        {"no language", 5, std::nullopt, true, 5, 0.9f},
        {"a joint without top-K outputs", 5, Language::english, false, 5, 0.9f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = *TdtDecoderState::init(2);
        auto f = frames(4);
        f[1] = {c.token, 0, 1, 0.9f, 5, 6, 3, 2};  // top-K: ids 5 and 6, logits 3 and 2
        auto a = arguments(f);
        a.jointModel = c.topKModel ? topKModel_ : jointModel_;
        a.language = c.language;
        a.vocabulary = &vocabulary;
        auto h = decode(a);
        ASSERT_TRUE(h) << h.error().description;
        ASSERT_EQ(h->ySequence.size(), 1u);
        EXPECT_EQ(h->ySequence[0], c.expected);
        EXPECT_NEAR(h->tokenConfidences[0], c.confidence, 1e-6);
    }
}

TEST(TdtDecoderV3Static, MapDurationBinAndClamping) {
    const std::vector<int> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(*TdtDecoderV3::mapDurationBin(4, bins), 4);
    // Both 5 and -1 fall outside the five bins; the description carries ASRError's
    // processing-failed prefix before the message.
    for (int k : {5, -1}) {
        auto r = TdtDecoderV3::mapDurationBin(k, bins);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, "ASR processing failed: Duration bin index out of range: " + std::to_string(k));
    }
    EXPECT_EQ(TdtDecoderV3::clampedScore(NAN), 0);
    EXPECT_EQ(TdtDecoderV3::clampedScore(INFINITY), 0);
    EXPECT_EQ(TdtDecoderV3::clampedScore(1.5f), 1);
    EXPECT_EQ(TdtDecoderV3::clampedScore(-0.5f), 0);
    EXPECT_EQ(TdtDecoderV3::clampedScore(0.25f), 0.25f);
}

}  // namespace
}  // namespace auralith
