/*
 * Tests AsrManager from its pure helpers (frame padding, confidence, token timings, overlap
 * removal, token text, encoder input assembly) up to single-window, chunked, cancelled and
 * disk-backed transcription. The fixture registers fake model behaviours on a TestModelRuntime,
 * writes bundles naming those behaviours into a temporary folder, loads them into an AsrModels set
 * and builds managers on a ManualExecutor, so each test drives scheduling and virtual time itself.
 * Assertions read back the predictions the runtime recorded to see which inputs reached each
 * model. They also count the spare windows in the shared MLArrayCache and read progress values
 * from the manager's channel.
 */
#include "Auralith/asr/AsrManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/testing/AsrManagerModels.h"
#include "Auralith/asr/ChunkProcessor.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using platform::Result;

// The fake segment pipeline (preprocessor, encoder, joint) lives with the
// shared test models, so the live recognisers' tests run the same one.
using namespace ::auralith::testing;

// Shared fixture: every manager it builds runs on the one ManualExecutor and shares one array
// cache, so window counts and recorded predictions add up across all managers in a test.
class AsrManagerTest : public ::testing::Test {
protected:
    // Each behaviour is registered under the same name its bundle is written with, which is how a
    // loaded bundle finds the fake that answers its predictions; encoders and joints of one
    // version share a width (8192 for v3, 1024 for v2, 3072 for tdtJa).
    void SetUp() override {
        testing::registerToyModels(*runtime_, 8192);
        runtime_->registerBehaviour("fake_joint_v3", fakeJoint(8192));
        runtime_->registerBehaviour("fake_preprocessor", fakePreprocessor);
        runtime_->registerBehaviour("fake_encoder_v3", fakeEncoder(8192));
        runtime_->registerBehaviour("fake_encoder_v2", fakeEncoder(1024));
        runtime_->registerBehaviour("joint_v2", fakeJoint(1024));
        runtime_->registerBehaviour("fake_encoder_ja", fakeEncoder(3072));
        runtime_->registerBehaviour("joint_ja", fakeJoint(3072));
        // The two broken encoders clear one flag both in the behaviour and in the bundle
        // description, so the model neither declares nor produces that output and the manager's
        // own validation is what fails.
        runtime_->registerBehaviour("encoder_no_output", fakeEncoder(8192, false, true));
        runtime_->registerBehaviour("encoder_no_length", fakeEncoder(8192, true, false));
        // The Decoder.mlmodelc bundle that models() loads is written here, as SetUp writes no
        // other decoder.
        testing::writeToyBundles(dir_.path(), 2, kHidden);
        ASSERT_TRUE(writeTestModelBundle(dir_ / "Preprocessor.mlmodelc", preprocessorDescription(),
                                         "fake_preprocessor"));
        // One bundle per encoder, each file named after its behaviour so models() can load an
        // encoder by that same string.
        for (const char* behaviour : {"fake_encoder_v3", "fake_encoder_v2", "fake_encoder_ja"})
            ASSERT_TRUE(writeTestModelBundle(dir_ / (std::string(behaviour) + ".mlmodelc"), encoderDescription(),
                                             behaviour));
        ASSERT_TRUE(writeTestModelBundle(dir_ / "encoder_no_output.mlmodelc", encoderDescription(false, true),
                                         "encoder_no_output"));
        ASSERT_TRUE(writeTestModelBundle(dir_ / "encoder_no_length.mlmodelc", encoderDescription(true, false),
                                         "encoder_no_length"));
        ASSERT_TRUE(writeTestModelBundle(dir_ / "JointV3.mlmodelc", testing::jointDescription(kHidden, false),
                                         "fake_joint_v3"));
        ASSERT_TRUE(writeTestModelBundle(dir_ / "JointV2.mlmodelc", testing::jointDescription(kHidden, false),
                                         "joint_v2"));
        ASSERT_TRUE(writeTestModelBundle(dir_ / "JointJa.mlmodelc", testing::jointDescription(kHidden, false),
                                         "joint_ja"));
    }

    // Builds a model set for a version; the joint follows the version (v2 and tdtJa get their own,
    // every other version, including tdtCtc110m and ctcZhCn, gets JointV3), and a null encoder
    // leaves the set without one for the availability cases.
    AsrModels models(AsrModelVersion version = AsrModelVersion::v3, const char* encoder = "fake_encoder_v3") {
        AsrModels m;
        m.preprocessor = *Model::load(dir_ / "Preprocessor.mlmodelc");
        if (encoder) m.encoder = *Model::load(dir_ / (std::string(encoder) + ".mlmodelc"));
        m.decoder = *Model::load(dir_ / "Decoder.mlmodelc");
        const char* joint = version == AsrModelVersion::v2      ? "JointV2.mlmodelc"
                            : version == AsrModelVersion::tdtJa ? "JointJa.mlmodelc"
                                                                : "JointV3.mlmodelc";
        m.joint = *Model::load(dir_ / joint);
        // Id 0 gets no entry; every other id maps to a word-start marker plus "w<id>", so tokens 1
        // and 3 decode to the text "w1 w3".
        for (int id = 1; id < 8192; ++id) m.vocabulary[id] = "\u2581w" + std::to_string(id);
        m.version = version;
        return m;
    }

    // Both executor slots get the same ManualExecutor; running it to idle lets creation work
    // finish, which is why five spare windows are already cached when
    // WindowGoesBackToTheCacheOnEveryOutcome first counts them.
    std::shared_ptr<AsrManager> manager(std::optional<AsrModels> m, ASRConfig config = ASRConfig()) {
        auto made = AsrManager::create(config, std::move(m), {&ex_, &ex_, cache_, temporary_.path()});
        ex_.runUntilIdle();
        return made;
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto handle = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)));
        if constexpr (!std::is_void_v<T>) return handle.value();
    }

    // A fresh decoder state sized by the manager's layer count, so no transcription continues from
    // an earlier one; the state outlives the run because run() returns only once the task is done.
    Result<ASRResult> transcribe(AsrManager& m, std::vector<float> samples,
                                 std::optional<Language> language = std::nullopt) {
        auto state = *TdtDecoderState::make(m.decoderLayerCount());
        return run(m.transcribe(std::move(samples), &state, language));
    }

    // Counts spare float32 arrays of shape {1, 240000}, the window the preprocessor receives (15 s
    // at 16 kHz).
    std::size_t spareWindows() { return run(cache_->spareCount({1, 240000}, DataType::float32)); }

    ShowPrivateValues showPrivate_;
    // Members are built in declaration order, so runtime_ exists before registration_ takes it,
    // and ex_ before cache_ is constructed with it.
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    testsupport::TempDir temporary_;
    platform::ManualExecutor ex_;
    std::shared_ptr<MLArrayCache> cache_ = std::make_shared<MLArrayCache>(ex_);
};

// ---- Support operations

TEST(AsrManagerSupport, PadsToWholeEncoderFrames) {
    // count is the input length, pad the flag; size and length are the expected array size and
    // reported length in samples.
    struct Case {
        std::size_t count;
        bool pad;
        std::size_t size;
        int length;
    } cases[] = {{1281, true, 2560, 2560}, {2560, true, 2560, 2560}, {187 * 1280 + 1, true, 187 * 1280 + 1, 187 * 1280 + 1},
                 {187 * 1280 - 5, true, 187 * 1280, 187 * 1280}, {1281, false, 1281, 1281}, {0, true, 0, 0}};
    // With padding the count rounds up to whole 1280-sample frames: 1281 becomes 2560 and
    // 187*1280-5 becomes 239360. One sample past 187 frames is left as 239361, not rounded to
    // 240640, which would exceed the 240000-sample window. Without padding, and at zero, nothing
    // changes.
    for (const auto& c : cases) {
        auto [samples, length] = AsrManager::padAudioToEncoderFrames(std::vector<float>(c.count, 1.0f), c.pad);
        EXPECT_EQ(samples.size(), c.size) << c.count;
        EXPECT_EQ(length, c.length) << c.count;
        // Only padded cases grew, and the added tail must be zero.
        if (samples.size() > c.count) {
            EXPECT_EQ(samples.back(), 0.0f);
        }
    }
}

// Groups support tests that need a manager instance rather than a static helper.
class AsrManagerSupportTest : public AsrManagerTest {};

TEST_F(AsrManagerSupportTest, ConfidenceRules) {
    // No models are needed; calculateConfidence works on a manager that was never initialised.
    auto m = manager(std::nullopt);
    // Capture starts after creation so only the six cases' log lines are compared below.
    platform::ScopedLogCapture capture;
    // count is the token count, empty whether the text came out blank, confidences the per-token
    // values, expected the resulting score.
    struct Case {
        int count;
        bool empty;
        std::vector<float> confidences;
        float expected;
    } cases[] = {{3, true, {0.9f, 0.9f, 0.9f}, 0.1f}, {3, false, {0.9f, 0.8f}, 0.5f}, {0, false, {}, 0.5f},
                 {3, false, {0.9f, 0.8f, 1.0f}, 0.9f},   {2, false, {0.01f, 0.02f}, 0.1f}, {2, false, {1.5f, 2.0f}, 1.0f}};
    // Blank text with tokens scores 0.1; a mean of 0.9, 0.8, 1.0 gives 0.9; means below 0.1 or
    // above 1.0 are clamped (0.01, 0.02 gives 0.1; 1.5, 2.0 gives 1.0); a count that the
    // confidences do not match, or no tokens at all, gives 0.5.
    for (const auto& c : cases)
        EXPECT_NEAR(m->calculateConfidence(c.count, c.empty, c.confidences), c.expected, 1e-6) << c.count;
    // Across all six cases the missing-confidences warning is logged exactly twice.
    EXPECT_EQ(capture->messages(), (std::vector<std::string>(2, "Expected token confidences but got none - this should not happen")));
}

// One encoder frame is 0.08 s, so frame 10 starts at 0.8 and frame 12 at 0.96.
TEST(AsrManagerSupport, TokenTimings) {
    const AsrVocabulary vocabulary{{1, "\u2581a"}, {2, "b"}};
    struct Case {
        const char* name;
        std::vector<int> ids, frames;
        std::vector<float> confidences;
        std::vector<int> durations;
        std::vector<std::pair<double, double>> times;
    } cases[] = {
        {"no durations: stretched to the next start", {1, 2}, {10, 12}, {0.5f, 0.6f}, {}, {{0.8, 0.96}, {0.96, 1.04}}},
        {"durations 1 and 3", {1, 2}, {10, 12}, {0.5f, 0.6f}, {1, 3}, {{0.8, 0.88}, {0.96, 1.2}}},
        {"duration 0 stretches", {1, 2}, {10, 12}, {0.5f, 0.6f}, {0, 3}, {{0.8, 0.96}, {0.96, 1.2}}},
        {"sorted by frame, stable", {2, 1}, {12, 10}, {0.6f, 0.5f}, {}, {{0.8, 0.96}, {0.96, 1.04}}},
        {"three tokens, two frames", {1, 2, 1}, {10, 12}, {0.5f, 0.6f, 0.7f}, {}, {}},
        {"no tokens", {}, {}, {}, {}, {}},
    };
    // Without durations a token ends where the next starts and the last one ends one frame later
    // (0.96 + 0.08 = 1.04); a duration of 3 gives 0.96 + 0.24 = 1.2, and a duration of 0 falls
    // back to the next start. Tokens are sorted by frame before timing. Id and frame lists of
    // different lengths, like three tokens on two frames, give no timings.
    for (const auto& c : cases) {
        const auto timings = AsrManager::createTokenTimings(c.ids, c.frames, c.confidences, c.durations, vocabulary);
        // Every expected time depends on the counts matching, so a size mismatch stops the case.
        ASSERT_EQ(timings.size(), c.times.size()) << c.name;
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.times[i].first, 1e-9) << c.name;
            EXPECT_NEAR(timings[i].endTime, c.times[i].second, 1e-9) << c.name;
        }
    }
    // Both tokens start at frame 3 (0.24 s); each still ends one frame later at 0.32 rather than
    // at zero length. The word marker becomes a leading space, and id 42, absent from the
    // vocabulary, is named "token_42".
    const auto named = AsrManager::createTokenTimings({1, 42}, {3, 3}, {0.5f, 0.25f}, {}, vocabulary);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], (TokenTiming{" a", 1, 0.24, 0.32, 0.5f}));
    EXPECT_EQ(named[1].token, "token_42");
    EXPECT_NEAR(named[1].endTime, 0.32, 1e-9);
}

// Each case gives the previous chunk's tail, the current chunk's head, the head left after overlap
// removal and how many tokens were dropped.
TEST_F(AsrManagerSupportTest, RemovesRepeatedTokens) {
    auto m = manager(std::nullopt);
    platform::ScopedLogCapture capture;
    struct Case {
        std::vector<int> previous, current, expected;
        int removed;
    } cases[] = {{{5, 6, 7}, {6, 7, 8}, {8}, 2},
                 {{1, 7883}, {7883, 9}, {9}, 1},
                 {{1, 2}, {3, 4}, {3, 4}, 0},
                 {{1, 2, 3, 4, 5}, {9, 3, 4, 5, 6}, {6}, 4},
                 {{}, {1, 2}, {1, 2}, 0}};
    for (const auto& c : cases) {
        // Exact suffix-prefix matches drop the shared run ({6, 7} removes 2, the lone 7883 removes
        // 1). In {9, 3, 4, 5, 6} the repeat 3, 4, 5 starts at index 1, so it and the leading 9 go,
        // removing 4 and leaving {6}. An empty previous list or no overlap removes nothing.
        auto [ids, removed] = m->removeDuplicateTokenSequence(c.previous, c.current, 12);
        EXPECT_EQ(ids, c.expected);
        EXPECT_EQ(removed, c.removed);
    }
    // The log lines show which detection path each of those two overlaps took.
    EXPECT_TRUE(capture->contains("Found exact suffix-prefix overlap of length 2"));
    EXPECT_TRUE(capture->contains("Found duplicate sequence length=3 at currStart=1 (boundarySearch=20)"));
}

TEST_F(AsrManagerSupportTest, TokensToText) {
    AsrModels m = models();
    // Token 3 is empty, id 4 is missing, 5 is a no-break space and 6 a line break, covering each
    // way a token can add nothing or only whitespace.
    m.vocabulary = {{1, "\u2581Hel"}, {2, "lo"}, {3, ""}, {5, "\u00A0"}, {6, "\n"}};
    auto mgr = manager(m);
    EXPECT_EQ(mgr->tokensToText({}), "");
    // The empty and missing tokens contribute nothing; the word marker turns into a space, and the
    // text's leading space is trimmed.
    EXPECT_EQ(mgr->tokensToText({1, 2, 3, 4}), "Hello");
    EXPECT_EQ(mgr->tokensToText({1, 1}), "Hel Hel");
    // Space separators go from the ends, line breaks stay.
    EXPECT_EQ(mgr->tokensToText({1, 2, 5}), "Hello");
    EXPECT_EQ(mgr->tokensToText({6, 1, 2}), "\n Hello");
    // Spaces, line breaks, no-break spaces and tabs all count as blank.
    EXPECT_TRUE(AsrManager::isBlankText(" \n\u00A0\t"));
    EXPECT_FALSE(AsrManager::isBlankText(" a "));
}

// Covers the three outcomes of merging the preprocessor's output with its input to feed the
// encoder.
TEST_F(AsrManagerSupportTest, EncoderInputPassesThroughMergesOrNamesWhatIsMissing) {
    const auto encoder = *Model::load(dir_ / "fake_encoder_v3.mlmodelc");
    auto features = *MultiArray::make({1, kMaxFrames}, DataType::float32);
    const DictionaryFeatureProvider preprocessorInput(
        FeatureMap{{"audio_signal", *MultiArray::make({1, 4}, DataType::float32)}, {"audio_length", oneInt(4)}});

    auto complete = std::make_shared<const DictionaryFeatureProvider>(
        FeatureMap{{"features", features}, {"audio_length", oneInt(7)}});
    // The output already holds every encoder input, so the same provider object comes back; its
    // audio_length of 7 wins over the 4 in the preprocessor input.
    auto passed = AsrManager::prepareEncoderInput(encoder, complete, preprocessorInput);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->get(), complete.get());

    auto partial = std::make_shared<const DictionaryFeatureProvider>(FeatureMap{{"features", features}});
    // Only features is present, so a new provider is built taking audio_length (4) from the
    // preprocessor input, and features sharing storage with the original array rather than being
    // copied.
    auto merged = AsrManager::prepareEncoderInput(encoder, partial, preprocessorInput);
    ASSERT_TRUE(merged);
    EXPECT_NE(merged->get(), partial.get());
    EXPECT_EQ((*merged)->featureValue("audio_length")->multiArrayValue()->get(0), 4);
    EXPECT_TRUE((*merged)->featureValue("features")->multiArrayValue()->sharesStorageWith(features));

    auto missing = std::make_shared<const DictionaryFeatureProvider>(FeatureMap{{"mel", features}, {"len", oneInt(1)}});
    // Neither provider has features, so the call fails with processingFailed naming the missing
    // input and listing both sets of names it looked at.
    auto failed = AsrManager::prepareEncoderInput(encoder, missing, preprocessorInput);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isASRError(failed.error(), ASRError::Case::processingFailed));
    EXPECT_NE(failed.error().description.find("Missing required encoder input: features. Available inputs: len, mel, "
                                              "fallback inputs: audio_length, audio_signal"),
              std::string::npos)
        << failed.error().description;
}


// ---- The manager and its single pass

TEST_F(AsrManagerTest, SinglePassPadsToFramesThenToTheWindow) {
    // 5000 samples are padded to 5120 (four 1280-sample frames) and then copied into a
    // 240000-sample window whose rest is zero; the reported duration still uses the unpadded 5000
    // / 16000 = 0.3125 s.
    auto m = manager(models());
    const auto samples = framedAudio(5000);
    auto result = transcribe(*m, samples);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->text, "w1 w3");
    EXPECT_DOUBLE_EQ(result->duration, 0.3125);
    ASSERT_TRUE(result->tokenTimings);
    ASSERT_EQ(result->tokenTimings->size(), 2u);
    EXPECT_EQ((*result->tokenTimings)[0], (TokenTiming{" w1", 1, 0.0, 0.08, 0.9f}));
    EXPECT_NEAR((*result->tokenTimings)[1].startTime, 0.16, 1e-9);
    EXPECT_NEAR(result->confidence, 0.9f, 1e-6);
    // A plain transcription carries no performance metrics.
    EXPECT_FALSE(result->performanceMetrics);

    const auto calls = runtime_->predictions("fake_preprocessor");
    ASSERT_EQ(calls.size(), 1u);
    const auto audio = *calls[0].inputs.at("audio_signal").multiArrayValue();
    EXPECT_EQ(audio.shape(), (Shape{1, 240000}));
    EXPECT_EQ(audio.getFloat(4999), samples[4999]);
    EXPECT_EQ(audio.get(5000), 0.0);
    EXPECT_EQ(audio.get(239999), 0.0);
    // The preprocessor's audio_length is the frame-padded count, not the window size.
    EXPECT_EQ(calls[0].inputs.at("audio_length").multiArrayValue()->get(0), 5120);
    // The encoder's length input comes from the preprocessor's input.
    const auto encoderCalls = runtime_->predictions("fake_encoder_v3");
    ASSERT_EQ(encoderCalls.size(), 1u);
    EXPECT_EQ(encoderCalls[0].inputs.at("audio_length").multiArrayValue()->get(0), 5120);
}

// A window comes back from the cache as the last transcription left it; each
// one is written whole, padding included, so nothing of an earlier one shows.
TEST_F(AsrManagerTest, AReusedWindowCarriesNothingOfTheLastOne) {
    // The first run fills the whole window; the second writes 5000 samples, and the positions
    // checked lie past its 5120-sample length.
    auto m = manager(models());
    ASSERT_TRUE(transcribe(*m, framedAudio(240000)));
    const auto samples = framedAudio(5000);
    ASSERT_TRUE(transcribe(*m, samples));
    const auto calls = runtime_->predictions("fake_preprocessor");
    ASSERT_EQ(calls.size(), 2u);
    const auto first = *calls[0].inputs.at("audio_signal").multiArrayValue();
    const auto audio = *calls[1].inputs.at("audio_signal").multiArrayValue();
    EXPECT_EQ(audio.getFloat(4999), samples[4999]);
    for (std::int64_t i : {5120, 120320, 238080}) {
        EXPECT_NE(first.get(i), 0.0) << i;  // the first window had audio there
        EXPECT_EQ(audio.get(i), 0.0) << i;
    }
}

// 4800 samples at 16 kHz is 0.3 s; one sample fewer is refused as invalid audio before any model
// runs.
TEST_F(AsrManagerTest, ShortestAudioIsPointThreeSeconds) {
    auto m = manager(models());
    auto tooShort = transcribe(*m, framedAudio(4799));
    ASSERT_FALSE(tooShort);
    EXPECT_TRUE(isASRError(tooShort.error(), ASRError::Case::invalidAudioData));
    auto shortest = transcribe(*m, framedAudio(4800));
    ASSERT_TRUE(shortest) << shortest.error().description;
    EXPECT_EQ(shortest->text, "w1 w3");
}

// Each case is a fresh manager; it stays uninitialised when no version is given, in which case the
// layer count has its default of 2.
TEST_F(AsrManagerTest, AvailabilityAndDecoderLayers) {
    struct Case {
        const char* name;
        std::optional<AsrModelVersion> version;
        bool withEncoder;
        bool available;
        int layers;
    } cases[] = {{"no models", std::nullopt, false, false, 2},
                 {"tdtCtc110m without encoder", AsrModelVersion::tdtCtc110m, false, true, 1},
                 {"v3 without encoder", AsrModelVersion::v3, false, false, 2},
                 {"v3", AsrModelVersion::v3, true, true, 2},
                 {"v2", AsrModelVersion::v2, true, true, 2}};
    for (const auto& c : cases) {
        auto m = manager(std::nullopt);
        // Every case loads the same Decoder bundle, so the layer count of 1 for tdtCtc110m comes
        // from the version; that version is available without an encoder while v3 is not.
        if (c.version) run(m->initialize(models(*c.version, c.withEncoder ? "fake_encoder_v3" : nullptr)));
        EXPECT_EQ(m->isAvailable(), c.available) << c.name;
        EXPECT_EQ(m->decoderLayerCount(), c.layers) << c.name;
    }
}

TEST_F(AsrManagerTest, CleanupLeavesTheVocabulary) {
    platform::ScopedLogCapture capture;
    auto m = manager(std::nullopt);
    // Before initialize a transcription fails as notInitialized rather than reaching any model.
    auto none = transcribe(*m, framedAudio(8000));
    ASSERT_FALSE(none);
    EXPECT_TRUE(isASRError(none.error(), ASRError::Case::notInitialized));
    run(m->initialize(models()));
    EXPECT_TRUE(capture->contains("Loading AsrManager with provided models", platform::LogLevel::info));
    EXPECT_TRUE(capture->contains("AsrManager loaded successfully with provided models"));
    EXPECT_TRUE(m->isAvailable());
    m->cleanup();
    // Lets the work cleanup schedules finish before its log line and the emptied cache are
    // checked.
    ex_.runUntilIdle();
    EXPECT_TRUE(capture->contains("AsrManager resources cleaned up"));
    EXPECT_FALSE(m->isAvailable());
    EXPECT_FALSE(m->asrModels());
    auto after = transcribe(*m, framedAudio(8000));
    ASSERT_FALSE(after);
    EXPECT_TRUE(isASRError(after.error(), ASRError::Case::notInitialized));
    // The vocabulary survives cleanup, so token text still decodes after the models are gone.
    EXPECT_EQ(m->tokensToText({5, 6}), "w5 w6");
    EXPECT_EQ(spareWindows(), 0u);  // the cache was emptied
}

TEST_F(AsrManagerTest, WindowGoesBackToTheCacheOnEveryOutcome) {
    auto m = manager(models());
    // All managers here share cache_, so this count is the baseline for every outcome below.
    const auto warm = spareWindows();
    ASSERT_EQ(warm, 5u);
    ASSERT_TRUE(transcribe(*m, framedAudio(8000)));
    EXPECT_EQ(spareWindows(), warm);

    struct Case {
        const char* encoder;
        const char* message;
    } cases[] = {{"encoder_no_output", "Invalid encoder output"},
                 {"encoder_no_length", "Invalid encoder output length"}};
    // Each broken encoder fails the run with processingFailed and the exact message for the output
    // it lacks, yet still returns its window.
    for (const auto& c : cases) {
        auto broken = manager(models(AsrModelVersion::v3, c.encoder));
        auto failed = transcribe(*broken, framedAudio(8000));
        ASSERT_FALSE(failed) << c.encoder;
        EXPECT_TRUE(isASRError(failed.error(), ASRError::Case::processingFailed));
        EXPECT_EQ(failed.error().description, toError(ASRError::processingFailed(c.message)).description);
        EXPECT_EQ(spareWindows(), warm) << c.encoder;
    }

    const auto modelError = platform::Error::make("model", 7, "broken", "the joint broke");
    // A model error from the joint reaches the caller with its own description, not wrapped as an
    // ASRError, and the window still comes back.
    runtime_->failPredictions("fake_joint_v3", modelError, 1);
    auto decoderFailed = transcribe(*m, framedAudio(8000));
    ASSERT_FALSE(decoderFailed);
    EXPECT_EQ(decoderFailed.error().description, "the joint broke");
    EXPECT_EQ(spareWindows(), warm);
}

// v2 and tdtJa cannot filter by script, so a language hint is logged at debug level and ignored
// while the text stays whole; without a hint no such line appears.
TEST_F(AsrManagerTest, LanguageHintOnlyReachesVersionThree) {
    struct Case {
        AsrModelVersion version;
        const char* encoder;
        const char* line;
    } cases[] = {
        {AsrModelVersion::v2, "fake_encoder_v2",
         "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."},
        {AsrModelVersion::tdtJa, "fake_encoder_ja",
         "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
         "Japanese output is always kept."},
    };
    for (const auto& c : cases) {
        platform::ScopedLogCapture capture;
        auto m = manager(models(c.version, c.encoder));
        auto result = transcribe(*m, framedAudio(8000), Language::english);
        ASSERT_TRUE(result) << result.error().description;
        // Decoded with the set's own blank id, so the text is whole.
        EXPECT_EQ(result->text, "w1 w3 w5") << c.version.name();
        EXPECT_TRUE(capture->contains(c.line, platform::LogLevel::debug)) << c.version.name();
        capture->clear();
        ASSERT_TRUE(transcribe(*m, framedAudio(8000)));
        EXPECT_FALSE(capture->contains("Ignoring `language` hint")) << "no hint, no line: " << c.version.name();
    }

    // ctcZhCn loads the JointV3 bundle through models(), but the manager refuses TDT decoding for
    // that version before any prediction.
    auto zh = manager(models(AsrModelVersion::ctcZhCn));
    auto refused = transcribe(*zh, framedAudio(8000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              toError(ASRError::processingFailed(
                          "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead."))
                  .description);
}

// The fault mended: a transcription keeps the set it started with.
TEST_F(AsrManagerTest, CleanupDuringATranscriptionDoesNotChangeItsModels) {
    // The one-second preprocessor latency holds the run mid-flight while cleanup runs; advancing
    // two seconds releases it. It then completes with the full text, so the run kept the models it
    // started with.
    auto m = manager(models());
    runtime_->setLatency("fake_preprocessor", std::chrono::seconds(1));
    auto state = *TdtDecoderState::make(2);
    auto handle = platform::spawn(ex_, m->transcribe(framedAudio(8000), &state, std::nullopt));
    ex_.runUntilIdle();
    ASSERT_FALSE(handle.done());
    m->cleanup();
    ex_.advance(std::chrono::seconds(2));
    ASSERT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(handle.value()) << handle.value().error().description;
    EXPECT_EQ(handle.value()->text, "w1 w3 w5");
}

// ---- Progress and the long path

class ProgressReader {
public:
    explicit ProgressReader(platform::Channel<double> channel) : channel_(std::move(channel)) {}
    // Everything sent so far; `ended` once the stream finished or failed.
    std::vector<double> values;
    bool ended = false;
    std::optional<platform::Error> failure;

    // Each read is a spawned task; if it cannot finish when the executor goes idle, nothing is
    // pending, so the read is cancelled and drained to idle before returning, leaving ended false
    // for a stream still open.
    void drain(platform::ManualExecutor& ex) {
        while (!ended) {
            auto handle = platform::spawn(ex, next(channel_));
            ex.runUntilIdle();
            if (!handle.done()) {
                handle.cancel();
                ex.runUntilIdle();
                return;
            }
            auto r = handle.value();
            // An error ends the stream with that failure; an empty value is the normal end;
            // anything else is a progress value.
            if (!r) {
                failure = r.error();
                ended = true;
            } else if (!*r) {
                ended = true;
            } else {
                values.push_back(**r);
            }
        }
    }

private:
    // Wraps channel.next() in a Task so drain can spawn and cancel it.
    static platform::Task<Result<std::optional<double>>> next(platform::Channel<double> channel) {
        co_return co_await channel.next();
    }
    platform::Channel<double> channel_;
};

// Exactly one window (240000 samples, 188 frames after rounding up 187.5) takes the single pass:
// the stream gets only its initial 0.0 and is never ended.
TEST_F(AsrManagerTest, WindowSizedAudioReportsNoProgress) {
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    auto result = transcribe(*m, framedAudio(240000));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->text, expectedText(188));
    reader.drain(ex_);
    EXPECT_EQ(reader.values, (std::vector<double>{0.0}));
    EXPECT_FALSE(reader.ended);
}

// One sample more than a window takes the chunked path and ends the stream once the result is
// ready.
TEST_F(AsrManagerTest, LongerAudioIsChunkedAndEndsItsProgressStream) {
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    auto result = transcribe(*m, framedAudio(240001));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->text, expectedText(188));
    EXPECT_NEAR(result->duration, 240001.0 / 16000, 1e-12);
    reader.drain(ex_);
    EXPECT_TRUE(reader.ended);
    EXPECT_FALSE(reader.failure);
    ASSERT_EQ(reader.values.size(), 3u);
    // The middle value is the first chunk's 238080 samples (186 frames) over the 240001 total.
    EXPECT_DOUBLE_EQ(reader.values[1], 238080.0 / 240001.0);
    EXPECT_EQ(reader.values[2], 1.0);

    std::vector<double> lengths;
    for (const auto& call : runtime_->predictions("fake_preprocessor"))
        lengths.push_back(call.inputs.at("audio_length").multiArrayValue()->get(0));
    std::sort(lengths.begin(), lengths.end());
    // The second chunk starts at frame 160, one frame before 161, so it reads 240001 - 160 * 1280
    // = 35201 samples; the first reads 186 frames.
    EXPECT_EQ(lengths, (std::vector<double>{35201, 238080}));
}

// The encoder fails on every call; the long run returns the model's error unchanged and ends the
// stream with that same error.
TEST_F(AsrManagerTest, FailedLongRunEndsTheStreamWithItsError) {
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    const auto modelError = platform::Error::make("model", 7, "broken", "the encoder broke");
    runtime_->failPredictions("fake_encoder_v3", modelError);
    auto result = transcribe(*m, framedAudio(300000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "the encoder broke");
    reader.drain(ex_);
    EXPECT_TRUE(reader.ended);
    ASSERT_TRUE(reader.failure);
    EXPECT_EQ(reader.failure->description, "the encoder broke");
}

// 960000 samples are 60 s, 750 frames, transcribed on a pool of four workers.
TEST_F(AsrManagerTest, SixtySecondGeometry) {
    platform::ScopedLogCapture capture;
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    auto result = transcribe(*m, framedAudio(960000));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->text, expectedText(750));
    EXPECT_TRUE(capture->contains("ChunkProcessor using worker pool of size 4", platform::LogLevel::debug));

    // (audio_length, the token id of the window's first or second frame)
    std::vector<std::pair<double, double>> reads;
    for (const auto& call : runtime_->predictions("fake_preprocessor")) {
        const auto audio = *call.inputs.at("audio_signal").multiArrayValue();
        reads.emplace_back(call.inputs.at("audio_length").multiArrayValue()->get(0),
                           std::max(idAt(audio, 0), idAt(audio, 1)));
    }
    // Sorting by the first token id orders the chunks by position, whatever order they ran in.
    std::sort(reads.begin(), reads.end(), [](auto a, auto b) { return a.second < b.second; });
    // Chunks start at frames 0, 161, 322, 483, 644, the later ones one frame of context earlier.
    EXPECT_EQ(reads, (std::vector<std::pair<double, double>>{
                         {238080, 1}, {239360, 161}, {239360, 323}, {239360, 483}, {136960, 645}}));

    reader.drain(ex_);
    ASSERT_EQ(reader.values.size(), 6u);
    // Progress starts at 0, the first chunk adds 238080 / 960000 = 0.248, each later one adds 161
    // * 1280 / 960000 (0.248 + 0.2146667 = 0.4626667), and the last value is 1.0.
    const double expected[] = {0.0, 0.248, 0.46266666666666667, 0.67733333333333334, 0.892, 1.0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(reader.values[i], expected[i], 1e-12) << i;

    ASSERT_TRUE(result->tokenTimings);
    // The fake pipeline gives one token per two frames, so 750 frames yield 375 timings.
    ASSERT_EQ(result->tokenTimings->size(), 375u);
    // A later chunk's frame indices count its context frame too (the decoder
    // adds the chunk's offset to the window frame), so its tokens may sit one
    // frame late; they never move further or out of order.
    for (int i = 0; i < 375; ++i) {
        const double start = (*result->tokenTimings)[i].startTime;
        EXPECT_TRUE(std::abs(start - 2 * i * 0.08) < 1e-9 || std::abs(start - (2 * i + 1) * 0.08) < 1e-9) << i;
    }
}

TEST_F(AsrManagerTest, PoolOfOneWhenConcurrencyIsNotPositive) {
    platform::ScopedLogCapture capture;
    // The fourth ASRConfig argument is the concurrency; at 0 no pool is logged and the run still
    // succeeds.
    auto m = manager(models(), ASRConfig(16000, TdtConfig::defaultValue(), 1024, 0));
    auto result = transcribe(*m, framedAudio(500000));
    ASSERT_TRUE(result) << result.error().description;
    // 500000 samples round up to 391 frames (500000 / 1280 = 390.6).
    EXPECT_EQ(result->text, expectedText(391));
    EXPECT_FALSE(capture->contains("ChunkProcessor using worker pool"));
}


// The first token id a window carries (a later chunk starts with a silent
// context frame or its own first frame), which tells the chunks apart.
double windowId(const MultiArray& audio) { return std::max(idAt(audio, 0), idAt(audio, 1)); }

// 800000 samples (625 frames) split into four chunks, which first run in position order as a
// baseline.
TEST_F(AsrManagerTest, ChunksFinishingInReverseOrderGiveTheSameResult) {
    auto m = manager(models());
    auto inOrder = transcribe(*m, framedAudio(800000));
    ASSERT_TRUE(inOrder) << inOrder.error().description;
    EXPECT_EQ(inOrder->text, expectedText(625));
    // Clearing the records leaves only the second run's predictions for the completion-order
    // check.
    runtime_->clearRecords();

    // Four chunks on a pool of four; the later a chunk, the shorter its wait.
    runtime_->setLatency("fake_preprocessor", [](const FeatureProvider& inputs) -> platform::Duration {
        const double id = windowId(*inputs.featureValue("audio_signal")->multiArrayValue());
        return std::chrono::milliseconds(2000 - static_cast<int>(id));
    });
    auto state = *TdtDecoderState::make(2);
    auto handle = platform::spawn(ex_, m->transcribe(framedAudio(800000), &state, std::nullopt));
    ASSERT_TRUE(ex_.runUntil(
        [&] {
            // Each check advances virtual time 100 ms, which is what lets the latencies expire.
            ex_.advance(std::chrono::milliseconds(100));
            return handle.done();
        },
        std::chrono::seconds(60)));
    const auto reversed = handle.value();
    ASSERT_TRUE(reversed) << reversed.error().description;

    // Each encoder run follows its chunk's preprocessor, so they show the completion order.
    std::vector<double> completed;
    for (const auto& call : runtime_->predictions("fake_encoder_v3")) {
        const auto features = *call.inputs.at("features").multiArrayValue();
        completed.push_back(std::max(features.get(0), features.get(1)));
    }
    // Completion order is fully reversed, yet text, timings and confidence match the in-order run,
    // so results are merged by chunk position.
    EXPECT_EQ(completed, (std::vector<double>{483, 323, 161, 1}));
    EXPECT_EQ(reversed->text, inOrder->text);
    EXPECT_EQ(reversed->tokenTimings, inOrder->tokenTimings);
    EXPECT_EQ(reversed->confidence, inOrder->confidence);
}

// A pipeline whose chunk at frame 161 loses a frame index, as a faulty decoder would.
platform::Task<Result<AsrManager::SegmentResult>> dropAFrameIndex(ChunkProcessor::SegmentCall call) {
    // Only the chunk at global frame 161 is altered; popping one timestamp leaves its token and
    // timestamp arrays of different lengths.
    const bool faulty = call.globalFrameOffset == 161;
    auto result = co_await ChunkProcessor::workerSegment(std::move(call));
    if (result && faulty && !result->first.timestamps.empty()) result->first.timestamps.pop_back();
    co_return result;
}

TEST_F(AsrManagerTest, MisalignedChunkFailsTheRunAndCancelsTheOthers) {
    auto m = manager(models());
    // The faulty chunk is done at once; the other three still wait for their preprocessor.
    runtime_->setLatency("fake_preprocessor", [](const FeatureProvider& inputs) -> platform::Duration {
        const double id = windowId(*inputs.featureValue("audio_signal")->multiArrayValue());
        return id == 161 ? platform::Duration::zero() : std::chrono::seconds(10);
    });
    // A processor built by hand so the faulty transcriber can replace the default segment
    // pipeline.
    ChunkProcessor processor;
    processor.sampleSource = std::make_shared<const ArrayAudioSampleSource>(framedAudio(800000));
    processor.totalSamples = 800000;
    processor.segmentTranscriber = dropAFrameIndex;
    auto handle = platform::spawn(
        ex_, processor.process(m, m->snapshot(), std::chrono::steady_clock::now(), {}, std::nullopt));
    ASSERT_TRUE(ex_.runUntil(
        [&] {
            ex_.advance(std::chrono::milliseconds(100));
            return handle.done();
        },
        std::chrono::seconds(60)));
    const auto result = handle.value();
    ASSERT_FALSE(result);
    EXPECT_TRUE(isASRError(result.error(), ASRError::Case::processingFailed));
    EXPECT_EQ(result.error().description,
              toError(ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned")).description);
    // The others were cancelled while they waited, not run to the end.
    EXPECT_LT(ex_.elapsed(), std::chrono::seconds(10));
    EXPECT_EQ(runtime_->predictions("fake_preprocessor").size(), 4u);
    EXPECT_EQ(runtime_->predictions("fake_encoder_v3").size(), 1u);
    EXPECT_EQ(spareWindows(), 5u);
}


// ---- Files

class AsrManagerFileTest : public AsrManagerTest {
protected:
    // Writes framed audio as a WAV file into dir_, named by its sample count, so each call returns
    // a readable path.
    std::filesystem::path wav(std::size_t count, double rate = 16000) {
        const auto path = dir_ / ("audio-" + std::to_string(count) + ".wav");
        const auto bytes = *AudioWAV::data(framedAudio(count), rate);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    Result<ASRResult> transcribeFile(AsrManager& m, const std::filesystem::path& path) {
        auto state = *TdtDecoderState::make(2);
        return run(m.transcribe(path, &state, std::nullopt));
    }

    // The manager writes disk-backed temporary files under temporary_, so an empty folder means it
    // removed them.
    bool temporaryFolderEmpty() const { return std::filesystem::is_empty(temporary_.path()); }
};

// At 16 kHz, 480000 samples (30 s) stay in memory while 480001 stream from disk, but only when
// streaming is enabled; (count + 1279) / 1280 rounds up to whole frames (375 and 376).
TEST_F(AsrManagerFileTest, EstimatesAboveTheThresholdStreamFromDisk) {
    struct Case {
        std::size_t count;
        double rate;
        bool streamingEnabled;
        bool diskBacked;
    } cases[] = {{480000, 16000, true, false}, {480001, 16000, true, true}, {480001, 16000, false, false}};
    for (const auto& c : cases) {
        platform::ScopedLogCapture capture;
        auto m = manager(models(), ASRConfig(16000, TdtConfig::defaultValue(), 1024, 4, c.streamingEnabled));
        auto result = transcribeFile(*m, wav(c.count, c.rate));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->text, expectedText(static_cast<int>((c.count + 1279) / 1280))) << c.count;
        EXPECT_EQ(capture->contains("Streaming audio total samples="), c.diskBacked) << c.count;
        EXPECT_TRUE(temporaryFolderEmpty()) << c.count;
    }
}

// A disk-backed run that fails still deletes its temporary file and ends the progress stream with
// the failure.
TEST_F(AsrManagerFileTest, DiskBackedFailureRemovesTheTemporaryFileAndEndsTheStream) {
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    const auto modelError = platform::Error::make("model", 7, "broken", "the encoder broke");
    runtime_->failPredictions("fake_encoder_v3", modelError);
    auto result = transcribeFile(*m, wav(480001));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "the encoder broke");
    EXPECT_TRUE(temporaryFolderEmpty());
    reader.drain(ex_);
    ASSERT_TRUE(reader.failure);

    // An uninitialised manager refuses disk-backed work as notInitialized and leaves no file
    // behind.
    auto unavailable = manager(std::nullopt);
    auto refused = run(unavailable->transcribeDiskBacked(wav(480001)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isASRError(refused.error(), ASRError::Case::notInitialized));
    EXPECT_TRUE(temporaryFolderEmpty());
}

// Below 4800 samples disk-backed audio is refused as invalid after its file is removed; 4800 is
// accepted and also cleaned up.
TEST_F(AsrManagerFileTest, ShortDiskBackedAudioIsRefusedAfterRemovingItsFile) {
    auto m = manager(models());
    auto refused = run(m->transcribeDiskBacked(wav(4799)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isASRError(refused.error(), ASRError::Case::invalidAudioData));
    EXPECT_TRUE(temporaryFolderEmpty());
    auto accepted = run(m->transcribeDiskBacked(wav(4800)));
    ASSERT_TRUE(accepted) << accepted.error().description;
    EXPECT_EQ(accepted->text, "w1 w3");
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A 60-second run held by a one-second preprocessor latency is cancelled mid-flight.
TEST_F(AsrManagerTest, CancellingALongRunEndsItAndItsStream) {
    auto m = manager(models());
    ProgressReader reader(run(m->progressStream()));
    runtime_->setLatency("fake_preprocessor", std::chrono::seconds(1));
    auto state = *TdtDecoderState::make(2);
    auto handle = platform::spawn(ex_, m->transcribe(framedAudio(960000), &state, std::nullopt));
    ex_.runUntilIdle();
    ASSERT_FALSE(handle.done());
    handle.cancel();
    ASSERT_TRUE(ex_.runUntil(
        [&] {
            ex_.advance(std::chrono::milliseconds(100));
            return handle.done();
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(handle.value());
    // The result is a cancellation error, and the progress stream ends with a failure instead of
    // being left open.
    EXPECT_TRUE(handle.value().error().isCancellation());
    reader.drain(ex_);
    EXPECT_TRUE(reader.ended);
    ASSERT_TRUE(reader.failure);
}

}  // namespace
}  // namespace auralith
