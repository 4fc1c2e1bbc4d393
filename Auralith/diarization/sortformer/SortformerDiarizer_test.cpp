// The Sortformer diarizer on a test model that tells speakers apart by pitch:
// a model frame whose loudest mel band lies in the k-th quarter of the 128
// bands is speaker k's speech (probability 0.9, the others 0.05); a quiet
// frame is nobody's. Its embeddings carry the frame's four probabilities, so
// the predictions of speaker-cache and FIFO frames are those values again.

#include "Auralith/diarization/sortformer/SortformerDiarizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "Auralith/diarization/DiarizerContract.h"
#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/diarization/sortformer/testing/SortformerModels.h"
#include "platform/audio/AudioFile.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// Name under which the tone behaviour is registered with the test runtime and written into the
// model bundle, so loading the bundle runs ToneModel's behaviour.
constexpr const char* kToneModel = "sortformer-tones";
// Tones whose loudest band falls in the first, second, third and fourth quarter.
constexpr double kVoices[] = {300.0, 1200.0, 2500.0, 5000.0};

// Generates a sine at the model's 16 kHz rate; the sample count is truncated, so tone(300, 1.2)
// gives 19200 samples and a ten-second tone gives 160000.
std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000.0));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    return out;
}

// Takes `a` by value so the caller's vector is left as it was and the joined copy is returned; the
// tests use it to switch voices partway through a recording.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fails every prediction from the `failFrom`-th on (counted from 1) while set.
struct ToneModel {
    // Both counters sit behind shared pointers because behaviour() copies them into the registered
    // lambda, so a test that later sets *failFrom or *calls changes what the already registered
    // model does.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> failFrom = std::make_shared<std::atomic<int>>(0);

    ml::TestBehaviour behaviour() const {
        // Each call counts itself before anything else, so a failing call still advances the
        // count; with failFrom 3 the first two predictions succeed and every later one fails.
        return [calls = calls, failFrom = failFrom](const ml::TestPrediction& p) -> platform::Result<ml::FeatureMap> {
            const int call = ++*calls;
            if (*failFrom > 0 && call >= *failFrom)
                return platform::fail(toError(SortformerError::inferenceFailed("tone model failed")));
            const auto chunk = p.input("chunk");
            // The chunk is laid out as [batch, mel frame, band] with eight mel frames per model
            // frame, so a 104-frame chunk yields 13 model frames; `d` is the width of the FIFO's
            // embeddings.
            const std::int64_t bands = chunk.shape()[2], frames = chunk.shape()[1] / 8, d = p.input("fifo").shape()[2];
            // Rounds the real mel-frame count up to whole model frames: 100 valid mel frames give
            // (100 + 7) / 8 = 13, so a frame that is partly padding is still scored.
            const auto valid = (static_cast<std::int64_t>(p.input("chunk_lengths").getLogical(0)) + 7) / 8;

            std::vector<float> probs(static_cast<std::size_t>(frames * 4), 0.0f);
            // Frames past `valid` keep all-zero probabilities, so padding beyond the real input is
            // nobody's speech.
            for (std::int64_t t = 0; t < valid && t < frames; ++t) {
                std::int64_t loudest = 0;
                float best = -1e9f;
                for (std::int64_t b = 0; b < bands; ++b) {
                    float sum = 0;
                    for (std::int64_t j = 0; j < 8; ++j) sum += static_cast<float>(chunk.getAt({0, 8 * t + j, b}));
                    // Bands are compared by their mean over the frame's eight mel rows; the
                    // comparison is strict, so on a tie the lower band wins.
                    if (sum / 8 > best) best = sum / 8, loudest = b;
                }
                for (std::int64_t k = 0; k < 4; ++k)
                    probs[static_cast<std::size_t>(t * 4 + k)] = best < 0 ? 0.0f : (k == loudest * 4 / bands ? 0.9f : 0.05f);
            }
            // Only the first four components of each d-wide embedding are set, to that frame's
            // probabilities; the rest stay zero.
            std::vector<float> embs(static_cast<std::size_t>(frames * d), 0.0f);
            for (std::int64_t t = 0; t < frames; ++t)
                for (std::int64_t k = 0; k < 4; ++k)
                    embs[static_cast<std::size_t>(t * d + k)] = probs[static_cast<std::size_t>(t * 4 + k)];
            return testing::sortformerFakeOutputs(p, probs, embs);
        };
    }
};

class SortformerDiarizerTest : public ::testing::Test {
protected:
    // Runs after every member is built: the behaviour must be registered under kToneModel before a
    // bundle naming it is loaded, and the bundle goes into the temporary directory that lives as
    // long as the fixture.
    SortformerDiarizerTest() {
        runtime_->registerBehaviour(kToneModel, model_.behaviour());
        EXPECT_TRUE(ml::writeTestModelBundle(
            bundle(), testing::sortformerDescription(config_, testing::SortformerOutputStyle::outNames), kToneModel));
    }
    fs::path bundle() const { return dir_.path() / "Sortformer.mlmodelc"; }

    // Loads the bundle synchronously through runTask and installs the models with
    // initialize(SortformerModels), giving a diarizer whose stream starts without speakers.
    std::unique_ptr<SortformerDiarizer> loaded() {
        auto diarizer = std::make_unique<SortformerDiarizer>(config_);
        auto models = testing::runTask(SortformerModels::load(config_, bundle()));
        EXPECT_TRUE(models.has_value());
        diarizer->initialize(std::move(*models));
        return diarizer;
    }

    // Every finalized segment as (slot, start frame, end frame).
    static std::vector<std::array<std::int64_t, 3>> segments(const DiarizerTimeline& timeline) {
        std::vector<std::array<std::int64_t, 3>> out;
        for (const auto& [slot, speaker] : timeline.speakers())
            for (const auto& s : speaker->finalizedSegments()) out.push_back({slot, s.startFrame, s.endFrame});
        return out;
    }

    SortformerConfig config_ = SortformerConfig::fastV2_1();
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    ToneModel model_;
    testsupport::TempDir dir_;
};

// Matches on both the error case and its exact text, so a notInitialized error with a different
// message also fails the check.
bool isNotInitialized(const platform::Error& error) {
    return isSortformerError(error, SortformerError::Case::notInitialized) &&
           error.description == "Sortformer diarizer not initialized. Call initialize() first.";
}

TEST_F(SortformerDiarizerTest, AFreshDiarizerHasNoModelAndTheModelsFrameGrid) {
    // The 2 and 0.5 given here are replaced by the model's four slots and 0.08 s frames, while the
    // onset threshold set next is kept.
    DiarizerTimelineConfig timelineConfig(2, 0.5f);
    timelineConfig.onsetThreshold = 0.3f;
    SortformerDiarizer diarizer(config_, timelineConfig);
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    // The frame rate is 1 / 0.08 s = 12.5 frames per second.
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    // The timeline counts the model's slots and frames, keeping the rest.
    EXPECT_EQ(diarizer.timeline()->numSpeakers(), 4);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.08f);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.3f);

    // Audio is buffered without a model; everything that runs it refuses.
    EXPECT_TRUE(diarizer.addAudio(tone(300, 0.5)).has_value());
    auto processed = diarizer.process();
    ASSERT_FALSE(processed.has_value());
    EXPECT_TRUE(isNotInitialized(processed.error()));
    auto withSamples = diarizer.process(tone(300, 0.5), std::nullopt);
    ASSERT_FALSE(withSamples.has_value());
    EXPECT_TRUE(isNotInitialized(withSamples.error()));
    auto complete = diarizer.processComplete(tone(300, 2), std::nullopt, std::nullopt, true, {});
    ASSERT_FALSE(complete.has_value());
    EXPECT_TRUE(isNotInitialized(complete.error()));
    auto enrolled = diarizer.enrollSpeaker(tone(300, 2), std::nullopt, "Ann", false);
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_TRUE(isNotInitialized(enrolled.error()));
}

TEST_F(SortformerDiarizerTest, InitializeLoadsTheModelFromItsPath) {
    SortformerDiarizer diarizer(config_);
    // A path with no bundle fails the load and leaves the diarizer unavailable, so the later
    // initialize with the real bundle starts from an untouched diarizer.
    auto missing = testing::runTask(diarizer.initialize(dir_.path() / "nothing.mlmodelc"));
    EXPECT_FALSE(missing.has_value());
    EXPECT_FALSE(diarizer.isAvailable());
    auto loaded = testing::runTask(diarizer.initialize(bundle()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().description;
    EXPECT_TRUE(diarizer.isAvailable());
    // A freshly initialized stream starts with an empty speaker cache.
    EXPECT_EQ(diarizer.state().spkcacheLength, 0);
}

TEST_F(SortformerDiarizerTest, StreamingWaitsForAChunkWithItsRightContext) {
    auto diarizer = loaded();
    const auto audio = tone(300, 1.2);
    // 104 mel frames of 400-sample windows on a 160-sample hop, centred:
    // frame 103 ends 200 samples after its centre.
    const std::size_t first = 103 * 160 + 200;
    // One sample short of 16680 the 104th mel frame is incomplete, so no chunk runs: success
    // without an update and no frames counted.
    auto before = diarizer->process(std::span(audio).first(first - 1), std::nullopt);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->has_value());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // The one missing sample completes a chunk of 13 model frames: six core frames are finalized
    // (6 × 4 = 24 probabilities) and seven right-context frames stay tentative (7 × 4 = 28).
    auto update = diarizer->process(std::span(audio).subspan(first - 1, 1), std::nullopt);
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->chunkResult.finalizedPredictions().size(), 24u);
    EXPECT_EQ((*update)->chunkResult.tentativePredictions().size(), 28u);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
    // The first voice's loudest band lies in the first quarter, so the checked finalized
    // prediction is the tone model's 0.9.
    EXPECT_EQ(diarizer->timeline()->finalizedPrediction(0, 3), 0.9f);
}

TEST_F(SortformerDiarizerTest, OtherSampleRatesAreResampledBeforeBuffering) {
    // One second at 48 kHz is 16000 samples at the model rate: no chunk yet.
    // Taken as 16 kHz, the same 48000 samples are three seconds.
    struct Case {
        std::optional<double> rate;
        bool expectsUpdate;
    };
    // Each case gets its own diarizer, so audio buffered at one rate cannot carry into the next;
    // an unset rate is handled like 16 kHz, as the expected updates show.
    for (const auto& c : {Case{48000.0, false}, Case{16000.0, true}, Case{std::nullopt, true}}) {
        auto diarizer = loaded();
        std::vector<float> audio(48000);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 48000.0));
        ASSERT_TRUE(diarizer->addAudio(audio, c.rate).has_value());
        auto update = diarizer->process();
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->has_value(), c.expectsUpdate) << (c.rate ? *c.rate : 0.0);
    }
}

TEST_F(SortformerDiarizerTest, FinalizeSessionScoresTheStreamToItsLastFrameOnce) {
    // Ten seconds: 1001 mel frames, 126 model frames, two voices.
    const auto audio = concat(tone(kVoices[0], 5), tone(kVoices[1], 5));
    auto streamed = loaded();
    // Feeds 320-sample pieces; 160000 divides evenly by 320, so every piece is full, and the min
    // keeps the last span in range for other lengths.
    for (std::size_t at = 0; at < audio.size(); at += 320)
        ASSERT_TRUE(streamed->process(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)),
                                      std::nullopt)
                        .has_value());
    EXPECT_EQ(streamed->numFramesProcessed(), 114);  // the chunks with a whole right context
    auto last = streamed->finalizeSession();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(last->has_value());
    // Finalizing pads the tail with zeros and runs the two remaining chunks: 114 + 2 × 6 = 126
    // frames, all finalized and none left tentative.
    EXPECT_EQ(streamed->numFramesProcessed(), 126);
    const auto& timeline = *streamed->timeline();
    EXPECT_EQ(timeline.numFinalizedFrames(), 126);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    // The first frame is half padding, and frame 62 straddles the change of voice.
    EXPECT_EQ(segments(timeline), (std::vector<std::array<std::int64_t, 3>>{{0, 1, 62}, {1, 63, 126}}));

    // A second finalizeSession succeeds but returns no update, because the stream was already
    // finalized.
    auto again = streamed->finalizeSession();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());

    // The whole recording at once gives the same timeline.
    auto whole = loaded();
    // One-shot processing gives predictions and segments identical to the 320-sample stream, so
    // feeding the audio in pieces changes nothing.
    auto complete = whole->processComplete(audio, std::nullopt, false, true, {});
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ((*complete)->finalizedPredictions(), timeline.finalizedPredictions());
    EXPECT_EQ(segments(**complete), segments(timeline));

    // After cleanup the model is gone, and finalizeSession reports notInitialized rather than an
    // empty result.
    streamed->cleanup();
    auto unloaded = streamed->finalizeSession();
    ASSERT_FALSE(unloaded.has_value());
    EXPECT_TRUE(isNotInitialized(unloaded.error()));
}

TEST_F(SortformerDiarizerTest, ProcessCompleteReachesTheEndOfTheAudio) {
    // The voices switch at 4 s, exactly 400 mel frames or model frame 50, so the two segments meet
    // at 50 with no frame straddling the change.
    const auto audio = concat(tone(kVoices[2], 4), tone(kVoices[3], 6));
    for (const bool finalize : {true, false}) {
        auto diarizer = loaded();
        std::vector<std::array<std::int64_t, 3>> progress;
        // Runs once finalizing and once not; frame counts and progress are expected to match
        // either way, and only the closing of the last segment differs.
        auto timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, finalize,
                                                  [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                      progress.push_back({done, total, chunks});
                                                  });
        ASSERT_TRUE(timeline.has_value());
        EXPECT_EQ(diarizer->numFramesProcessed(), 126);
        EXPECT_EQ((*timeline)->numFrames(), 126);
        // 126 model frames of 0.08 s make 10.08 s, a little longer than the 10 s of audio because
        // the last frame is padded.
        EXPECT_NEAR((*timeline)->duration(), 10.08f, 1e-4);
        // 19 chunks with their whole right context, then two at the end.
        ASSERT_EQ(progress.size(), 21u);
        // After the first chunk, 6 core frames × 8 mel frames × 160 samples = 7680 samples count
        // as done out of 160000; the third value counts chunks.
        EXPECT_EQ(progress[0], (std::array<std::int64_t, 3>{7680, 160000, 1}));
        EXPECT_EQ(progress.back(), (std::array<std::int64_t, 3>{160000, 160000, 21}));
        const auto speakers = (*timeline)->speakers();
        ASSERT_EQ(speakers.size(), 2u);
        if (finalize) {
            EXPECT_EQ(segments(**timeline), (std::vector<std::array<std::int64_t, 3>>{{2, 0, 50}, {3, 50, 126}}));
        } else {
            // The last speaker is still talking: its segment stays open.
            EXPECT_EQ(speakers.at(2)->finalizedSegments().size(), 1u);
            EXPECT_EQ(speakers.at(3)->finalizedSegmentCount(), 0);
        }
    }
}

TEST_F(SortformerDiarizerTest, DebugModeReportsTheWholeRecordingsCounts) {
    auto config = config_;
    config.debugMode = true;
    SortformerDiarizer diarizer(config);
    diarizer.initialize(*testing::runTask(SortformerModels::load(config, bundle())));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(diarizer.processComplete(tone(kVoices[0], 10), std::nullopt, false, false, {}).has_value());
    // The report counts 21 chunks and 126 frames × 4 speakers = 504 probabilities, written to
    // standard output because debugMode is set.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=21, totalProbs=504, totalFrames=126\n");
}

TEST_F(SortformerDiarizerTest, ProcessCompleteReadsAFileThroughTheConverter) {
    const auto audio = tone(kVoices[1], 3);
    const auto path = dir_.path() / "speech.wav";
    {
        // The file is written at 8 kHz mono, so reading it must go through the conversion up to
        // the model's 16 kHz.
        auto writer = platform::AudioFileWriter::create(path, platform::AudioFileType::wav, 8000, 1,
                                                        platform::PcmSampleType::float32);
        ASSERT_TRUE(writer.has_value());
        std::vector<float> at8k(24000);
        for (std::size_t i = 0; i < at8k.size(); ++i)
            at8k[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kVoices[1] * static_cast<double>(i) / 8000.0));
        platform::PcmBuffer buffer(platform::PcmFormat::float32(8000, 1), static_cast<std::uint32_t>(at8k.size()));
        std::copy(at8k.begin(), at8k.end(), buffer.floatChannel(0));
        // Setting the frame length makes the 24000 copied samples count as content, and the writer
        // is closed inside the block so the file is complete before it is read.
        buffer.setFrameLength(static_cast<std::uint32_t>(at8k.size()));
        ASSERT_TRUE(writer->write(buffer));
        ASSERT_TRUE(writer->close());
    }
    auto diarizer = loaded();
    auto timeline = diarizer->processComplete(platform::Url::fromFilePath(path), false, true, {});
    ASSERT_TRUE(timeline.has_value()) << timeline.error().description;
    // Three seconds at 16 kHz are 48000 samples, 301 mel frames and ceil(301 / 8) = 38 model
    // frames, all in speaker 1's one segment.
    EXPECT_EQ(segments(**timeline), (std::vector<std::array<std::int64_t, 3>>{{1, 0, 38}}));

    // A file that does not exist yields an error instead of a timeline.
    auto missing = diarizer->processComplete(platform::Url::fromFilePath(dir_.path() / "none.wav"), false, true, {});
    EXPECT_FALSE(missing.has_value());
}

TEST_F(SortformerDiarizerTest, ResetKeepsTheModelAndCleanupReleasesIt) {
    auto diarizer = loaded();
    ASSERT_TRUE(diarizer->process(tone(kVoices[0], 3), std::nullopt).has_value());
    ASSERT_GT(diarizer->numFramesProcessed(), 0);
    ASSERT_GT(diarizer->state().fifoLength, 0);
    // reset clears the frame count, the FIFO and the timeline's speakers but keeps the model;
    // cleanup then also drops the model and the streaming state's mean silence embedding.
    diarizer->reset();
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_TRUE(diarizer->state().meanSilenceEmbedding.empty());
    auto refused = diarizer->process();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isNotInitialized(refused.error()));
}

TEST_F(SortformerDiarizerTest, AModelFailureAfterTwoChunksStillDeliversThem) {
    // Enough audio for four chunks; the third prediction fails.
    *model_.failFrom = 3;
    auto streamed = loaded();
    auto update = streamed->process(tone(kVoices[0], 2.2), std::nullopt);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().description, "Inference failed: tone model failed");
    // The two successful chunks are still delivered before the error: 2 × 6 = 12 finalized frames,
    // with the second chunk's seven right-context frames left tentative.
    EXPECT_EQ(streamed->numFramesProcessed(), 12);
    EXPECT_EQ(streamed->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(streamed->timeline()->numTentativeFrames(), 7);

    *model_.calls = 0;
    auto whole = loaded();
    auto timeline = whole->processComplete(tone(kVoices[0], 4), std::nullopt, false, true, {});
    ASSERT_FALSE(timeline.has_value());
    // The test expects the diarizer's count at 19, which equals the timeline's 12 finalized plus 7
    // tentative frames from the two delivered chunks.
    EXPECT_EQ(whole->numFramesProcessed(), 19);
    EXPECT_EQ(whole->timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(whole->timeline()->numTentativeFrames(), 7);
}

// ---- Enrolment

class SortformerEnrolmentTest : public SortformerDiarizerTest {
protected:
    // The enrolment's warnings, from standard error.
    std::pair<platform::Result<std::shared_ptr<DiarizerSpeaker>>, std::string> enrol(
        SortformerDiarizer& diarizer, const std::vector<float>& audio, std::optional<std::string> name,
        bool overwriting = false) {
        ::testing::internal::CaptureStderr();
        // Standard error is captured around this single call only, so just this enrolment's
        // warnings come back with its result.
        auto result = diarizer.enrollSpeaker(audio, std::nullopt, std::move(name), overwriting);
        return {std::move(result), ::testing::internal::GetCapturedStderr()};
    }
    // Lists the timeline's speaker slots in the order speakers() yields them.
    static std::vector<std::int64_t> slots(const DiarizerTimeline& timeline) {
        std::vector<std::int64_t> out;
        for (const auto& [slot, speaker] : timeline.speakers()) out.push_back(slot);
        return out;
    }
};

TEST_F(SortformerEnrolmentTest, EmptySamplesAreRefusedEvenWithoutAModel) {
    SortformerDiarizer diarizer(config_);
    // Empty input is answered before any model check: success with a null speaker and a warning
    // that says "(no name)" when no name was given.
    auto [result, log] = enrol(diarizer, {}, std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, nullptr);
    EXPECT_NE(log.find("Failed to enroll speaker (no name) because no speech detected"), std::string::npos);
}

TEST_F(SortformerEnrolmentTest, OneSpeakerTakesTheBusiestSlotWithoutSegments) {
    auto diarizer = loaded();
    // Mostly the third voice, with a little of the first.
    auto [speaker, log] = enrol(*diarizer, concat(tone(kVoices[0], 0.5), tone(kVoices[2], 2.5)), std::nullopt);
    ASSERT_TRUE(speaker.has_value());
    ASSERT_NE(*speaker, nullptr);
    EXPECT_EQ((*speaker)->index(), 2);
    EXPECT_EQ((*speaker)->name(), std::nullopt);
    EXPECT_FALSE((*speaker)->hasSegments());
    EXPECT_EQ(slots(*diarizer->timeline()), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    // Enrolment adds neither to the processed-frame count nor to the timeline's segments.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // Its frames stay in the streaming memory.
    EXPECT_GT(diarizer->state().fifoLength + diarizer->state().spkcacheLength, 0);
    EXPECT_EQ(log.find("Failed"), std::string::npos);
}

TEST_F(SortformerEnrolmentTest, ANamedSlotIsRenamedOnlyWhenAllowed) {
    auto diarizer = loaded();
    auto [ann, first] = enrol(*diarizer, tone(kVoices[1], 2), "Ann");
    ASSERT_TRUE(ann.has_value() && *ann);
    ASSERT_EQ((*ann)->index(), 1);

    // The same voice maps to Ann's slot 1 again; without overwriting the new name is refused with
    // a null speaker, and Ann keeps hers.
    auto [refused, warning] = enrol(*diarizer, tone(kVoices[1], 2), "Bob");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, nullptr);
    EXPECT_NE(warning.find("Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at index 1 "
                           "and overwritingAssignedSpeakerName=false"),
              std::string::npos);
    EXPECT_EQ((*ann)->name(), "Ann");
    EXPECT_EQ(slots(*diarizer->timeline()), (std::vector<std::int64_t>{1}));

    // With overwriting allowed the same slot is renamed in place, and the warning names both the
    // new and the old speaker.
    auto [renamed, overwrite] = enrol(*diarizer, tone(kVoices[1], 2), "Bob", true);
    ASSERT_TRUE(renamed.has_value() && *renamed);
    EXPECT_EQ((*renamed)->name(), "Bob");
    EXPECT_NE(overwrite.find("Newly-enrolled speaker named 'Bob' will overwrite the old one named Ann at index 1"),
              std::string::npos);

    // A second voice keeps the first speaker and adds its own.
    auto [cid, other] = enrol(*diarizer, tone(kVoices[3], 2), "Cid");
    ASSERT_TRUE(cid.has_value() && *cid);
    EXPECT_EQ(slots(*diarizer->timeline()), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SortformerEnrolmentTest, ShortOrSilentAudioIsRefusedAndLeavesNothingBehind) {
    auto diarizer = loaded();
    ASSERT_TRUE(enrol(*diarizer, tone(kVoices[0], 2), "Ann").first.has_value());
    // Streaming has begun: the enrolment resets the timeline, with a warning.
    ASSERT_TRUE(diarizer->process(tone(kVoices[2], 2), std::nullopt).has_value());
    ASSERT_TRUE(diarizer->timeline()->hasSegments());

    // Half a second is below the 1.04 s asked for, so Bob is refused; because segments already
    // existed, the timeline is reset first, with its own warning.
    auto [short_, log] = enrol(*diarizer, tone(kVoices[1], 0.5), "Bob");
    ASSERT_TRUE(short_.has_value());
    EXPECT_EQ(*short_, nullptr);
    EXPECT_NE(log.find("Trying to enroll a speaker while timeline has segments; timeline will be reset"),
              std::string::npos);
    EXPECT_NE(log.find("Failed to enroll speaker named 'Bob': not enough audio was provided. Please provide at least "
                       "1.04 seconds of speech."),
              std::string::npos);
    // The reset keeps the speakers in slots 0 and 2 but drops their segments and sets the frame
    // count back to zero.
    EXPECT_EQ(slots(*diarizer->timeline()), (std::vector<std::int64_t>{0, 2}));
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // Nothing of the refused audio is left: a new stream starts from its first sample.
    const auto next = tone(kVoices[3], 1.2);
    // 16679 samples is one short of the first chunk's 16680, the same threshold as on a fresh
    // diarizer, which shows none of the refused audio stayed buffered.
    auto before = diarizer->process(std::span(next).first(16679), std::nullopt);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->has_value());
    auto first = diarizer->process(std::span(next).subspan(16679, 1), std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->has_value());

    // Three seconds of zeros give only quiet frames, so the tone model finds no speech and the
    // enrolment is refused.
    auto [silent, quiet] = enrol(*diarizer, std::vector<float>(48000, 0.0f), "Cid");
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(*silent, nullptr);
    EXPECT_NE(quiet.find("Failed to enroll speaker named 'Cid' because no speech detected"), std::string::npos);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(SortformerEnrolmentTest, ProcessCompleteKeepsEnrolledSpeakersOnlyBeforeStreaming) {
    auto diarizer = loaded();
    ASSERT_TRUE(enrol(*diarizer, tone(kVoices[1], 2), "Ann").first.has_value());
    // keepingEnrolledSpeakers is left unset; with nothing streamed yet, Ann's name in slot 1
    // survives the one-shot run.
    auto timeline = diarizer->processComplete(tone(kVoices[1], 3), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(timeline.has_value());
    ASSERT_EQ((*timeline)->speakers().count(1), 1u);
    EXPECT_EQ((*timeline)->speakers().at(1)->name(), "Ann");

    auto streamed = loaded();
    ASSERT_TRUE(enrol(*streamed, tone(kVoices[1], 2), "Ann").first.has_value());
    // Once audio has been streamed, the same call starts over with a fresh memory, and slot 1
    // comes back unnamed.
    ASSERT_TRUE(streamed->process(tone(kVoices[1], 0.5), std::nullopt).has_value());
    auto again = streamed->processComplete(tone(kVoices[1], 3), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ((*again)->speakers().count(1), 1u);
    EXPECT_EQ((*again)->speakers().at(1)->name(), std::nullopt);
    // A fresh memory: only the 38 frames of the three seconds.
    EXPECT_EQ(streamed->state().fifoLength + streamed->state().spkcacheLength, 38);
}

// ---- The streaming-diarizer contract

struct SortformerDriver : contract::DiarizerDriver {
    // Wraps a factory so the shared contract checks can create loaded diarizers through the
    // fixture.
    explicit SortformerDriver(std::function<std::unique_ptr<SortformerDiarizer>()> make) : make(std::move(make)) {}
    std::unique_ptr<Diarizer> makeLoaded() override { return make(); }
    // The unloaded diarizer uses the default config and never gets a model.
    std::unique_ptr<Diarizer> makeUnloaded() override { return std::make_unique<SortformerDiarizer>(); }
    // Voice numbers wrap modulo 4 onto the four tones, so voice 5 plays the second tone.
    std::vector<float> speech(int voice, double seconds) override { return tone(kVoices[voice % 4], seconds); }
    std::function<std::unique_ptr<SortformerDiarizer>()> make;
};

TEST_F(SortformerDiarizerTest, MeetsTheDiarizerContract) {
    // The factory captures the fixture, so every diarizer the contract checks create shares its
    // runtime, tone model and bundle.
    SortformerDriver driver([this] { return loaded(); });
    contract::processNeedsAModel(driver);
    contract::processWithNothingBufferedChangesNothing(driver);
    contract::finalizeSessionAnswersOnce(driver);
    contract::processCompleteKeepsEnrolledSpeakersOfAFreshStream(driver);
    contract::resetForgetsTheStream(driver);
    contract::enrolmentKeepsAssignedNamesUnlessAllowed(driver);
}

}  // namespace
}  // namespace auralith
