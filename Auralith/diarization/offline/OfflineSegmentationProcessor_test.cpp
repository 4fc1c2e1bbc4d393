/*
 * Drives OfflineSegmentationProcessor on a manual executor against fake segmentation models that
 * score pure tones, and checks the windows, batches, decoded chunks, log lines and failures. The
 * fixture's process() loads the audio into one shared array source, spawns the call, keeps its
 * join handle so a chunk handler can cancel it, and runs the executor until the call finishes. The
 * fake runtime records every prediction's inputs, so shapes() and expectFreshWindows() look at
 * what the model actually received, the warm-up being the first record. expectedWeights()
 * recomputes the fake's answer for one window without the processor, and the decoded chunks are
 * compared against it.
 */
#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"

#include <gtest/gtest.h>

#include <optional>

#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/diarization/offline/testing/DiarizationSignposts.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace offlinetest;

// One second and 1/2048 s: 16007 samples, so the pool pads each row to 16016.
constexpr double kShortWindow = 1.00048828125;
// 16000 samples a second times kShortWindow is 16007.8, which the chunk size truncates to 16007.
constexpr std::int64_t kShortChunk = 16007;
// The default step ratio of 0.2 times 16007 is 3201.4, truncated to 3201; the tests count windows
// as the starts 0, 3201, 6402 and so on that lie below the audio's end.
constexpr std::int64_t kShortStep = 3201;

// The short window keeps batches of up to 32 windows small, and stepRatio lets the window-count
// cases try a step of one whole window.
OfflineDiarizerConfig shortConfig(double stepRatio = 0.2) {
    auto config = OfflineDiarizerConfig::defaultValue();
    config.windowDuration() = kShortWindow;
    config.segmentationStepRatio() = stepRatio;
    return config;
}

// The weights the fake gives the window at `start`, read fresh from the audio.
FrameRows expectedWeights(const std::vector<float>& audio, std::int64_t start, std::int64_t chunk) {
    // A zeroed single-window array, so samples past the end of the audio stay zero, just as the
    // processor pads them.
    auto window = ml::MultiArray::make({1, 1, chunk}, ml::DataType::float32).value();
    for (std::int64_t i = 0; i < chunk && start + i < static_cast<std::int64_t>(audio.size()); ++i)
        window.setAt({0, 0, i}, audio[static_cast<std::size_t>(start + i)]);
    FrameRows rows;
    // Each frame starts kFrameSamples further into the window; the class with the highest tone
    // score wins, and the row holds that class's three speaker flags.
    for (std::int64_t f = 0; f < framesFor(chunk); ++f) {
        const auto sounding = soundingTones(window, 0, f * kFrameSamples);
        const auto scores = classScores(sounding);
        const auto best = std::max_element(scores.begin(), scores.end()) - scores.begin();
        rows.push_back({static_cast<float>(kClassSets[best][0]), static_cast<float>(kClassSets[best][1]),
                        static_cast<float>(kClassSets[best][2])});
    }
    return rows;
}

class OfflineSegmentationProcessorTest : public ::testing::Test {
protected:
    // Private values are left unredacted so that captured messages can be compared word for word;
    // the destructor turns redaction back on for other tests.
    OfflineSegmentationProcessorTest() { platform::setRedactPrivate(false); }
    ~OfflineSegmentationProcessorTest() override { platform::setRedactPrivate(true); }

    // bundles_ writes a bundle for the named fake behaviour and description under the temporary
    // directory and loads it.
    ml::Model bundle(const std::string& behaviour, const ml::ModelDescription& description) {
        return bundles_(behaviour, description);
    }
    // The chunk length given here is the input length of the description; the ten-second test
    // passes 160000 to agree with the default window.
    ml::Model tones(std::int64_t chunk = kShortChunk) {
        return bundle("offline-segmentation", segmentationDescription(chunk));
    }

    platform::Result<SegmentationOutput> process(const std::vector<float>& audio, const ml::Model& model,
                                                 const OfflineDiarizerConfig& config,
                                                 SegmentationChunkHandler handler = {},
                                                 OfflineSegmentationProcessor::ChunkRecords records =
                                                     OfflineSegmentationProcessor::ChunkRecords::kept) {
        // The one source is refilled on each call, so several runs in a test each see only their
        // own audio.
        source_.samples = audio;
        // The handle is stored in handle_ before the executor runs, so a chunk handler can cancel
        // this very call.
        auto h = platform::spawn(ex_, processor_.process(source_, model, config, std::move(handler), records));
        handle_ = h;
        // A call that never finishes fails the expectation after 30 seconds instead of hanging the
        // test.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }
    // Shapes of the recorded inputs, warm-up included.
    std::vector<ml::Shape> shapes(const std::string& behaviour = "offline-segmentation") const {
        std::vector<ml::Shape> out;
        for (const auto& p : fakes_.runtime->predictions(behaviour))
            out.push_back(p.inputs.at("audio").multiArrayValue()->shape());
        return out;
    }
    // Every window the model received equals a fresh read of the audio at its start.
    void expectFreshWindows(const std::vector<float>& audio, std::int64_t chunk, std::int64_t step) {
        std::int64_t window = 0;
        const auto predictions = fakes_.runtime->predictions("offline-segmentation");
        // Record 0 is the warm-up's zero window, so the comparison starts at 1; window counts on
        // across batches, so window 32 is row 0 of the second batch.
        for (std::size_t p = 1; p < predictions.size(); ++p) {
            const auto input = *predictions[p].inputs.at("audio").multiArrayValue();
            for (std::int64_t b = 0; b < input.shape()[0]; ++b, ++window)
                for (std::int64_t i = 0; i < chunk; ++i) {
                    // Window w starts at w * step; with step 3201, row 2 sample 5 is audio sample
                    // 6407, or zero if that lies past the end.
                    const std::int64_t at = window * step + i;
                    const float expected = at < static_cast<std::int64_t>(audio.size()) ? audio[at] : 0.0f;
                    ASSERT_EQ(input.getAt({b, 0, i}), expected) << "window " << window << " sample " << i;
                }
        }
    }
    // Only lines of the given category and level, in the order they were logged.
    std::vector<std::string> messages(platform::LogLevel level, std::string_view category = "OfflineSegmentation") {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory(category))
            if (line.level == level) out.push_back(line.message);
        return out;
    }

    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    ScopedProfilingCapture profiling_;
    testsupport::TempDir dir_;
    OfflineFakes fakes_;
    // bundles_ is built from dir_.path(), so dir_ must stay declared above it: members are
    // constructed in declaration order.
    BundleLoader bundles_{dir_.path()};
    ArrayAudioSampleSource source_;
    OfflineSegmentationProcessor processor_;
    platform::JoinHandle<platform::Result<SegmentationOutput>> handle_;
};

TEST_F(OfflineSegmentationProcessorTest, TenSecondsMakeFiveWindowsInOneBatchWithAdvancedWindowsEqualToFreshReads) {
    // Three tones over ten seconds at 16 kHz; speakers 0 and 1 both sound from 3.0 to 4.0 s.
    const auto audio = toneAudio({{0, 0.5, 4.0}, {1, 3.0, 7.5}, {2, 8.0, 10.0}}, 10.0);
    ASSERT_EQ(audio.size(), 160000u);
    auto output = process(audio, tones(160000), OfflineDiarizerConfig::defaultValue());
    ASSERT_TRUE(output.has_value()) << output.error().description;

    // A one-window warm-up, then all five windows in one batch because five is under 32: the
    // starts 0, 32000, 64000, 96000 and 128000 lie below 160000.
    EXPECT_EQ(shapes(), (std::vector<ml::Shape>{{1, 1, 160000}, {5, 1, 160000}}));
    for (float v : fakes_.runtime->predictions().front().inputs.at("audio").multiArrayValue()->toFloats())
        ASSERT_EQ(v, 0.0f);
    expectFreshWindows(audio, 160000, 32000);
    EXPECT_EQ(output->numChunks(), 5);
    // The 160000-sample window decodes to 592 frames, so each frame lasts 10/592 s.
    EXPECT_EQ(output->numFrames(), 592);
    EXPECT_EQ(output->numSpeakers(), 3);
    // Offsets are window starts over 16000 samples a second, so 32000 samples is 2 s.
    EXPECT_EQ(output->chunkOffsets(), (std::vector<double>{0, 2, 4, 6, 8}));
    EXPECT_DOUBLE_EQ(output->frameDuration(), 10.0 / 592);
    for (std::int64_t c = 0; c < 5; ++c)
        EXPECT_EQ(output->speakerWeights()[c], expectedWeights(audio, c * 32000, 160000)) << c;
    // Overlapping speakers 0 and 1 around 3.5 s: class 4 in chunk 0.
    EXPECT_EQ(output->speakerWeights()[0][static_cast<std::size_t>(3.5 / (10.0 / 592))],
              (std::vector<float>{1, 1, 0}));

    // The first debug line gives the sizes and the last gives the timings, and that timings line
    // is the only one sent to the profiling output.
    const auto debug = messages(platform::LogLevel::debug);
    EXPECT_EQ(debug.front(), "Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=160000");
    ASSERT_TRUE(debug.back().starts_with("Segmentation timings: windows=5 prepareTotal=")) << debug.back();
    const auto texts = profiling_.texts();
    ASSERT_EQ(texts.size(), 1u);
    // writeProfilingLog adds the prefix and a newline to the timings line.
    EXPECT_EQ(texts[0], "[Profiling] " + debug.back() + "\n");
    // The prediction was marked as one interval for profilers.
    EXPECT_EQ(offlinetest::diarizationSignposts(log_.sink()),
              (std::vector<std::string>{"begin Segmentation Model Prediction", "end Segmentation Model Prediction"}));
}

TEST_F(OfflineSegmentationProcessorTest, MoreThanThirtyTwoWindowsGoInBatchesWithChunkIndicesRunningOn) {
    // The starts 0 through 39 * 3201 all lie below 39 * 3201 + 1 samples, so there are exactly 40
    // windows.
    const std::int64_t total = 39 * kShortStep + 1;  // 40 window starts
    auto audio = toneAudio({{0, 0.0, 2.0}, {1, 1.5, 5.0}, {2, 6.0, 7.8}}, 8.0);
    audio.resize(static_cast<std::size_t>(total));
    std::vector<std::int64_t> delivered;
    auto output = process(audio, tones(), shortConfig(), [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk.chunkIndex());
        // A chunk's offset is its index times the step over 16000, including chunks from the
        // second batch.
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds(), static_cast<double>(chunk.chunkIndex() * kShortStep) / 16000);
        return false;
    });
    ASSERT_TRUE(output.has_value()) << output.error().description;
    // The 40 windows split into the largest batch of 32 and a remainder of 8.
    EXPECT_EQ(shapes(), (std::vector<ml::Shape>{{1, 1, kShortChunk}, {32, 1, kShortChunk}, {8, 1, kShortChunk}}));
    expectFreshWindows(audio, kShortChunk, kShortStep);
    ASSERT_EQ(delivered.size(), 40u);
    for (std::int64_t i = 0; i < 40; ++i) EXPECT_EQ(delivered[static_cast<std::size_t>(i)], i);
    for (std::int64_t c = 0; c < 40; ++c)
        ASSERT_EQ(output->speakerWeights()[c], expectedWeights(audio, c * kShortStep, kShortChunk)) << c;
    EXPECT_TRUE(profiling_.texts().at(0).starts_with("[Profiling] Segmentation timings: windows=40 "));
    // Only the first chunk reports its speaker frame counts.
    int chunkCounts = 0;
    // Each matching line adds one to the count.
    for (const auto& m : messages(platform::LogLevel::debug)) chunkCounts += m.starts_with("Chunk 0 speaker frame counts: ");
    EXPECT_EQ(chunkCounts, 1);
}

TEST_F(OfflineSegmentationProcessorTest, StepRatiosOfOneAndShortAudioReadWholeZeroPaddedWindows) {
    struct Case {
        double stepRatio;
        std::int64_t samples;
        std::int64_t windows;
    };
    // A step of 16007 over 32514 samples gives the starts 0, 16007 and 32014. Audio exactly one
    // step long gives only 0, because 3201 is not below 3201. 5000 samples give 0 and 3201. Each
    // window that runs past the audio must arrive zero-padded.
    for (const Case& c : {Case{1.0, 2 * kShortChunk + 500, 3}, Case{0.2, kShortStep, 1}, Case{0.2, 5000, 2}}) {
        SCOPED_TRACE(c.samples);
        // Clears the recorded predictions, so expectFreshWindows sees only this case's windows.
        fakes_.runtime->clearRecords();
        auto audio = toneAudio({{1, 0.0, 0.3}, {0, 0.9, 2.5}}, 2.5);
        audio.resize(static_cast<std::size_t>(c.samples));
        const auto config = shortConfig(c.stepRatio);
        auto output = process(audio, tones(), config);
        ASSERT_TRUE(output.has_value()) << output.error().description;
        EXPECT_EQ(output->numChunks(), c.windows);
        expectFreshWindows(audio, kShortChunk, config.samplesPerStep());
    }
}

TEST_F(OfflineSegmentationProcessorTest, AHandlerThatStopsGetsNoMoreChunksWhileTheOutputKeepsThemAll) {
    // Three seconds is 48000 samples; the starts k * 3201 below it run from k = 0 to 14, which
    // makes 15 windows.
    auto audio = toneAudio({{0, 0.0, 3.0}}, 3.0);
    std::vector<std::int64_t> delivered;
    auto output = process(audio, tones(), shortConfig(), [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk.chunkIndex());
        return true;
    });
    ASSERT_TRUE(output.has_value());
    // Returning true after the first chunk stops delivery, yet all 15 chunks are still decoded
    // into the result.
    EXPECT_EQ(delivered, std::vector<std::int64_t>{0});
    EXPECT_EQ(output->numChunks(), 15);
    EXPECT_EQ(output->logProbs().size(), 15u);
}

// Records only in the chunks: the chunks carry the same ones, the result
// keeps none but the chunk offsets and counts, and the same lines are logged.
TEST_F(OfflineSegmentationProcessorTest, RecordsLeftToTheChunksAreTheSameAndTheResultKeepsNone) {
    const auto audio = toneAudio({{0, 0.0, 2.0}, {1, 1.5, 5.0}}, 5.0);
    struct Run {
        std::vector<FrameRows> chunkLogProbs;
        std::vector<FrameRows> chunkWeights;
        std::optional<SegmentationOutput> output;
        std::vector<std::string> debug;
    };
    auto run = [&](OfflineSegmentationProcessor::ChunkRecords records) {
        Run r;
        // Each run starts with an empty log, so its debug lines can be compared with the other
        // run's.
        log_->clear();
        auto output = process(audio, tones(), shortConfig(), [&](SegmentationChunk chunk) {
            r.chunkLogProbs.push_back(chunk.logProbs());
            r.chunkWeights.push_back(chunk.speakerWeights());
            return false;
        }, records);
        EXPECT_TRUE(output.has_value());
        if (output) r.output.emplace(std::move(*output));
        for (auto m : messages(platform::LogLevel::debug))
            if (!m.starts_with("Segmentation timings: ")) r.debug.push_back(std::move(m));
        return r;
    };
    const Run kept = run(OfflineSegmentationProcessor::ChunkRecords::kept);
    const Run chunksOnly = run(OfflineSegmentationProcessor::ChunkRecords::onlyInChunks);
    ASSERT_TRUE(kept.output && chunksOnly.output);
    EXPECT_EQ(chunksOnly.chunkLogProbs, kept.chunkLogProbs);
    EXPECT_EQ(chunksOnly.chunkWeights, kept.chunkWeights);
    EXPECT_EQ(kept.output->logProbs(), kept.chunkLogProbs);
    EXPECT_EQ(kept.output->speakerWeights(), kept.chunkWeights);
    // With onlyInChunks the per-chunk arrays are gone from the result, but counts and offsets
    // remain.
    EXPECT_TRUE(chunksOnly.output->logProbs().empty());
    EXPECT_TRUE(chunksOnly.output->speakerWeights().empty());
    EXPECT_EQ(chunksOnly.output->numChunks(), kept.output->numChunks());
    EXPECT_EQ(chunksOnly.output->numFrames(), kept.output->numFrames());
    EXPECT_EQ(chunksOnly.output->chunkOffsets(), kept.output->chunkOffsets());
    EXPECT_EQ(chunksOnly.debug, kept.debug);
}

TEST_F(OfflineSegmentationProcessorTest, NoSamplesFailBeforeTheWarmUpAndAFailedWarmUpIsOnlyLogged) {
    // Empty audio fails before any prediction is made, the warm-up included.
    auto empty = process({}, tones(), shortConfig());
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(empty.error(), OfflineDiarizationError::Case::noSpeechDetected));
    EXPECT_TRUE(shapes().empty());

    // Only the next prediction, which is the warm-up, is refused; the batch after it still runs.
    fakes_.runtime->failPredictions("offline-segmentation", platform::Error::make("test", 1, "no", "warm-up refused"), 1);
    auto output = process(toneAudio({{2, 0.0, 1.0}}, 1.0), tones(), shortConfig());
    ASSERT_TRUE(output.has_value()) << output.error().description;
    // 16000 samples give the starts 0 to 4 * 3201, which is five windows.
    EXPECT_EQ(output->numChunks(), 5);
    const auto debug = messages(platform::LogLevel::debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Segmentation warmup skipped due to error: warm-up refused"),
              debug.end());
}

TEST_F(OfflineSegmentationProcessorTest, SegmentsWinOverLogProbsWhichWinOverAnyOtherArray) {
    const auto audio = toneAudio({{1, 0.0, 1.0}}, 1.0);
    auto description = segmentationDescription(kShortChunk);
    // Adds a log_probs output beside segments, with the same size ranges.
    description.outputs.push_back(rangedFeature("log_probs", description.outputs[0].multiArrayConstraint->shapeConstraint
                                                                 .sizeRangeForDimension));
    auto both = process(audio, bundle("offline-segmentation-both", description), shortConfig());
    ASSERT_TRUE(both.has_value());
    // Speaker 1 sounds through the whole second, so frame 10 of chunk 0 must show it alone
    // whichever output is decoded.
    EXPECT_EQ(both->speakerWeights()[0][10], (std::vector<float>{0, 1, 0}));

    // A model whose only array output is log_probs.
    auto logProbs = process(audio, bundle("offline-segmentation-log-probs", segmentationDescription(kShortChunk, "log_probs")),
                            shortConfig());
    ASSERT_TRUE(logProbs.has_value());
    EXPECT_EQ(logProbs->speakerWeights()[0][10], (std::vector<float>{0, 1, 0}));
}

TEST_F(OfflineSegmentationProcessorTest, OutputsThatCannotBeDecodedFailTheCall) {
    struct Case {
        const char* label;
        ml::FeatureDescription output;
        ml::Shape shape;  // of the array the model returns; empty: an integer feature
        std::int64_t samples;
        std::string error;
    };
    auto anyArray = [](std::string name, ml::DataType type = ml::DataType::float32) {
        return ml::arrayFeature(std::move(name), type, {});
    };
    const std::int64_t frames = framesFor(kShortChunk);
    // 3202 samples give two windows, so a rank-2 answer cannot stand for the batch; the other
    // cases use 100 samples, which is one window.
    const std::vector<Case> cases = {
        {"rank 2 for two windows", anyArray("segments"), {frames, 7}, kShortStep + 1,
         "Processing failed: Unexpected segmentation output shape [59, 7]"},
        {"rank 4", anyArray("segments"), {1, 1, frames, 7}, 100,
         "Processing failed: Unexpected segmentation output shape [1, 1, 59, 7]"},
        {"no classes", anyArray("segments"), {1, frames, 0}, 100, "Processing failed: Segmentation model returned no classes"},
        {"float16", anyArray("segments", ml::DataType::float16), {1, frames, 7}, 100,
         "Processing failed: Unreadable segmentation output: "},
        {"no array", ml::FeatureDescription{"count", ml::FeatureType::int64, false, std::nullopt}, {}, 100,
         "Processing failed: Segmentation model missing expected multiarray output. Available: [\"count\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto output = c.output;
        const auto shape = c.shape;
        const std::string behaviour = std::string("bad-") + c.label;
        // The fake answers every prediction, the warm-up included, with an array of the case's
        // shape and type, or with an integer when the shape is empty.
        fakes_.runtime->registerBehaviour(behaviour, [output, shape](const ml::TestPrediction&) {
            ml::FeatureMap map;
            if (shape.empty()) {
                map.emplace(output.name, ml::FeatureValue::fromInt64(3));
            } else {
                auto array = ml::MultiArray::make(shape, output.multiArrayConstraint->dataType);
                if (!array) return platform::Result<ml::FeatureMap>(platform::fail(array.error()));
                map.emplace(output.name, *array);
            }
            return platform::Result<ml::FeatureMap>(std::move(map));
        });
        auto description = segmentationDescription(kShortChunk);
        description.outputs = {c.output};
        auto result = process(std::vector<float>(static_cast<std::size_t>(c.samples), 0.1f),
                              bundle(behaviour, description), shortConfig());
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isOfflineDiarizationError(result.error(), OfflineDiarizationError::Case::processingFailed));
        EXPECT_TRUE(result.error().description.starts_with(c.error)) << result.error().description;
    }
    // A two-dimensional output answers a single window.
    fakes_.runtime->registerBehaviour("rank-2", [](const ml::TestPrediction& p) {
        // Turns the tone model's [1, frames, 7] answer into a [frames, 7] array with the same
        // values.
        auto map = segmentTones(p, "segments");
        auto three = *map->at("segments").multiArrayValue();
        auto two = ml::MultiArray::make({three.shape()[1], 7}, ml::DataType::float32).value();
        (void)two.copyFrom(three);
        map->insert_or_assign("segments", two);
        return map;
    });
    auto description = segmentationDescription(kShortChunk);
    description.outputs = {anyArray("segments")};
    // 0.2 s is 3200 samples, below the step of 3201, so there is one window and the rank-2 answer
    // is accepted.
    const auto audio = toneAudio({{0, 0.0, 0.2}}, 0.2);
    auto single = process(audio, bundle("rank-2", description), shortConfig());
    ASSERT_TRUE(single.has_value()) << single.error().description;
    EXPECT_EQ(single->numChunks(), 1);
    EXPECT_EQ(single->speakerWeights()[0], expectedWeights(audio, 0, kShortChunk));
}

TEST_F(OfflineSegmentationProcessorTest, CancellationAfterADecodedBatchEndsTheCall) {
    // Eight seconds gives 40 windows and so two batches; cancelling during the first batch's
    // chunks leaves the second batch unrun.
    auto audio = toneAudio({{0, 0.0, 8.0}}, 8.0);
    auto output = process(audio, tones(), shortConfig(), [&](const SegmentationChunk& chunk) {
        // handle_ already belongs to the running call, because process() set it before starting
        // the executor.
        if (chunk.chunkIndex() == 0) handle_.cancel();
        return false;
    });
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().isCancellation());
    EXPECT_EQ(shapes().size(), 2u);  // the warm-up and the first batch
    // The interval of the prediction that ran was closed.
    int begins = 0, ends = 0;
    for (const auto& line : log_->lines()) {
        begins += line.message.starts_with("begin Segmentation Model Prediction");
        ends += line.message.starts_with("end Segmentation Model Prediction");
    }
    // The single interval that ran is opened once and closed once.
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
}

TEST_F(OfflineSegmentationProcessorTest, AProfilingLineThatCannotBeWrittenIsLoggedAndTheResultStands) {
    // Every profiling write fails with this error.
    profiling_.failWrites(platform::Error::make("NSPOSIXErrorDomain", 28, "posix", "No space left on device"));
    auto output = process(toneAudio({{0, 0.0, 1.0}}, 1.0), tones(), shortConfig());
    ASSERT_TRUE(output.has_value());
    // The write error is logged once in the processor's category, and the output is still
    // returned.
    EXPECT_EQ(messages(platform::LogLevel::error),
              std::vector<std::string>{"Failed to write profiling log: No space left on device"});
}

}  // namespace
}  // namespace auralith
