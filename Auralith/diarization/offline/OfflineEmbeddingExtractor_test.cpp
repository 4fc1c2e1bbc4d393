/*
 * Tests for OfflineEmbeddingExtractor: its shape rules, the feature contract that create checks,
 * the validation of model outputs, and extractEmbeddings run end to end over a channel of
 * segmentation chunks. The fixture loads fake model bundles by behaviour name, so every prediction
 * is recorded and a test can inspect the exact inputs each model saw. Runs are driven on a
 * ManualExecutor until the spawned task finishes. Results are checked against the records, the
 * debug lines of the "OfflineEmbedding" log category, and the captured profiling output.
 */
#include "Auralith/diarization/offline/OfflineEmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <tuple>

#include <numeric>

#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace offlinetest;
using Kind = OfflineDiarizationError::Case;

// Builds a constraint from a shape plus optional enumerated shapes and size ranges. Sources left
// empty let resolvedShape fall through to the next source, or to the defaults.
ml::MultiArrayConstraint constraint(ml::Shape shape, std::vector<ml::Shape> enumerated = {},
                                    std::vector<ml::SizeRange> ranges = {}) {
    ml::MultiArrayConstraint c;
    c.shape = std::move(shape);
    c.shapeConstraint.enumeratedShapes = std::move(enumerated);
    c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return c;
}

// Each row is checked against all three shape rules at once, so a row pins down how one constraint
// resolves, what rank it reports and which last dimension it prefers.
TEST(OfflineEmbeddingShapes, ResolvedShapePrefersEnumeratedThenShapeThenRanges) {
    struct Case {
        const char* name;
        ml::MultiArrayConstraint c;
        ml::Shape defaults;
        ml::Shape resolved;
        std::size_t rank;
        // 589 is used as the fallback because it equals defaultWeightFrames.
        std::int64_t last;  // preferred last dimension with fallback 589
    };
    // Traces: enumerated {1,1,300} beats the shape, yet the preferred last dimension 100 comes
    // from the shape; {0,-1,0} takes every entry from {1,7,9}, and no entry is at least 1, so 589
    // is preferred; {0,0,0} against defaults {4,5} repeats the last default, giving {4,5,5}; range
    // lower bounds {0,1,16000} take 2 at position 0; empty sources return defaults {0,3} raised to
    // {1,3}, with rank 0.
    const std::vector<Case> cases{
        {"enumerated wins", constraint({1, 100}, {{1, 1, 300}, {1, 1, 400}}, {{1, 2}}), {1, 1, 9}, {1, 1, 300}, 3, 100},
        {"shape with open entries", constraint({0, -1, 0}), {1, 7, 9}, {1, 7, 9}, 3, 589},
        {"open last takes the one before", constraint({1, 250, 0}), {1, 1, 9}, {1, 250, 9}, 3, 250},
        {"beyond the defaults takes the last", constraint({0, 0, 0}), {4, 5}, {4, 5, 5}, 3, 589},
        {"ranges' lower bounds", constraint({}, {}, {{0, 32}, {1, 1}, {16000, 16000}}), {2, 1, 1}, {2, 1, 16000}, 3, 589},
        {"nothing declared", constraint({}), {0, 3}, {1, 3}, 0, 589},
        {"no defaults gives ones", constraint({0, 5}), {}, {1, 5}, 2, 5},
    };
    // The case name is streamed into each expectation so that a failure names its row.
    for (const auto& c : cases) {
        EXPECT_EQ(resolvedShape(c.c, c.defaults), c.resolved) << c.name;
        EXPECT_EQ(constraintRank(c.c), c.rank) << c.name;
        EXPECT_EQ(preferredLastDimension(c.c, 589), c.last) << c.name;
    }
}

// An FBANK description with the given "audio" input and a fixed float32 {1,100,80}
// "fbank_features" output.
ml::ModelDescription fbankDescription(ml::FeatureDescription audio) {
    return {{std::move(audio)}, {ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 100, 80})}, {}, {}};
}
// An embedding description taking the same {1,100,80} features plus the given "weights" input. The
// output defaults to a fixed {1,256} "embedding".
ml::ModelDescription embeddingDescription(ml::FeatureDescription weights, ml::Shape output = {1, 256}) {
    return {{ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 100, 80}), std::move(weights)},
            {ml::arrayFeature("embedding", ml::DataType::float32, std::move(output))},
            {},
            {}};
}

// Shared setup: fake models, log and profiling capture, a temporary directory for the bundles, and
// an in-memory audio source that run() refills on every call.
class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    // Private-value redaction is off while each test runs and is turned back on afterwards, so the
    // captured log lines carry the values the tests compare.
    OfflineEmbeddingExtractorTest() { platform::setRedactPrivate(false); }
    ~OfflineEmbeddingExtractorTest() override { platform::setRedactPrivate(true); }

    // The behaviour name chooses the fake's output and is also the key under which fakes_.runtime
    // records that model's predictions.
    ml::Model bundle(const std::string& behaviour, const ml::ModelDescription& description) {
        return bundles_(behaviour, description);
    }
    PLDATransform plda() { return PLDATransform(bundle("offline-plda", pldaDescription()), {}); }

    // Omitted descriptions fall back to a one-second 16000-sample "audio" input and 100 weight
    // frames. embeddingBehaviour lets a test swap in a fake that returns malformed outputs.
    platform::Result<OfflineEmbeddingExtractor> make(OfflineDiarizerConfig config,
                                                     std::optional<ml::ModelDescription> fbank = std::nullopt,
                                                     std::optional<ml::ModelDescription> embedding = std::nullopt,
                                                     const std::string& embeddingBehaviour = "offline-embedding") {
        if (!fbank) fbank = fbankDescription(ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 16000}));
        if (!embedding) embedding = embeddingDescription(ml::arrayFeature("weights", ml::DataType::float32, {1, 100}));
        return OfflineEmbeddingExtractor::create(bundle("offline-fbank", *fbank),
                                                 bundle(embeddingBehaviour, *embedding), plda(), std::move(config));
    }

    // Only debug-level lines of the "OfflineEmbedding" category count, in the order they were
    // logged.
    std::vector<std::string> debug() {
        std::vector<std::string> out;
        for (const auto& r : log_->lines())
            if (r.level == platform::LogLevel::debug && r.category == "OfflineEmbedding") out.push_back(r.message);
        return out;
    }
    bool logged(std::string_view prefix) {
        for (const auto& m : debug())
            if (m.starts_with(prefix)) return true;
        return false;
    }
    // Returns an empty string when no timing line was logged, which is what a run without chunks
    // expects.
    std::string timingLine() {
        for (const auto& m : debug())
            if (m.starts_with("Embedding timings: ")) return m;
        return {};
    }

    // Every chunk is sent and the channel finished before the task is spawned, so the extractor
    // reads a complete stream. The executor is then driven until the task completes, for at most
    // 60 seconds.
    platform::Result<std::vector<TimedEmbedding>> run(const OfflineEmbeddingExtractor& extractor,
                                                      std::vector<float> audio, std::vector<SegmentationChunk> chunks,
                                                      OfflineEmbeddingExtractor::Masks masks =
                                                          OfflineEmbeddingExtractor::Masks::kept) {
        source_.samples = std::move(audio);
        platform::Channel<SegmentationChunk> channel;
        for (auto& c : chunks) channel.send(std::move(c));
        channel.finish();
        auto h = platform::spawn(ex_, extractor.extractEmbeddings(source_, channel, masks));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(60)));
        return h.value();
    }

    // Members are built in declaration order, and bundles_ reads dir_.path(), so dir_ must stay
    // declared before bundles_.
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    ScopedProfilingCapture profiling_;
    testsupport::TempDir dir_;
    OfflineFakes fakes_;
    BundleLoader bundles_{dir_.path()};
    ArrayAudioSampleSource source_;
};

// Starts from the default configuration and overrides five fields. The defaults here are batches
// of 32, overlap excluded, a 1 s minimum segment and no skipping.
OfflineDiarizerConfig configWith(double window, std::int64_t batch = 32, bool excludeOverlap = true,
                                 double minSegment = 1.0, EmbeddingSkipStrategy skip = EmbeddingSkipStrategy::none()) {
    auto config = OfflineDiarizerConfig::defaultValue();
    config.windowDuration() = window;
    config.embeddingBatchSize() = batch;
    config.embeddingExcludeOverlap() = excludeOverlap;
    config.minSegmentDuration() = minSegment;
    config.embeddingSkipStrategy() = skip;
    return config;
}

// `frames` rows of `speakers` weights, speaker j active on [from, to).
FrameRows rows(std::int64_t frames, std::int64_t speakers, std::vector<std::tuple<int, int, int>> spans) {
    // Each tuple is (speaker, from, to). For example, rows(100, 1, {{0, 0, 50}}) marks frames 0 to
    // 49 of speaker 0 with 1 and leaves all other entries at 0.
    FrameRows out(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(speakers), 0.0f));
    for (auto [j, from, to] : spans)
        for (int f = from; f < to; ++f) out[f][j] = 1.0f;
    return out;
}

// Masks built with rows hold only 0 and 1, so this sum is the number of active frames in the mask
// that was chosen.
float total(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f); }

// With a 10 s window at 16000 samples per second, audio is capped at 160000 samples. The batch
// limit is embeddingBatchSize clamped to [1, maxModelBatch]: 32 stays 32, 0 becomes 1, 100 becomes
// 32 and 7 stays 7.
TEST_F(OfflineEmbeddingExtractorTest, ShapesAndLimitsComeFromTheDescriptionsAndTheConfiguration) {
    struct Case {
        const char* name;
        ml::FeatureDescription audio;
        ml::FeatureDescription weights;
        std::int64_t batch;
        ml::Shape fbankShape;
        std::int64_t samples;
        ml::Shape weightShape;
        std::int64_t frames;
        std::int64_t limit;
    };
    // The enumerated {1,200} sets the weight input's shape, but the frame count stays 100, the
    // last entry of the declared shape, as the second case expects.
    auto enumerated = ml::arrayFeature("weights", ml::DataType::float32, {1, 100});
    enumerated.multiArrayConstraint->shapeConstraint = {ml::ShapeConstraint::Kind::enumerated, {{1, 200}, {1, 300}}, {}};
    const std::vector<Case> cases{
        {"fixed shapes", ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 16000}),
         ml::arrayFeature("weights", ml::DataType::float32, {1, 100}), 32, {1, 1, 16000}, 16000, {1, 100}, 100, 32},
        {"enumerated over shape, longer audio clipped to the window",
         ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 480000}), enumerated, 0, {1, 1, 480000}, 160000,
         {1, 200}, 100, 1},
        {"open shapes take 589 frames and the window",
         ml::arrayFeature("audio", ml::DataType::float32, {}),
         ml::arrayFeature("weights", ml::DataType::float32, {}), 100, {1, 1, 160000}, 160000, {1, 589}, 589, 32},
        {"an open last entry takes the one before", ml::arrayFeature("audio", ml::DataType::float32, {1, 0}),
         ml::arrayFeature("weights", ml::DataType::float32, {0, 0}), 32, {1, 1}, 1, {1, 589}, 589, 32},
        {"ranges", rangedFeature("audio", {{1, 32}, {1, 1}, {8000, 160000}}),
         rangedFeature("weights", {{1, 32}, {50, 589}}), 7, {1, 1, 8000}, 8000, {1, 50}, 50, 7},
    };
    for (const auto& c : cases) {
        auto e = make(configWith(10.0, c.batch), fbankDescription(c.audio), embeddingDescription(c.weights));
        ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().description;
        EXPECT_EQ(e->fbankInputShape(), c.fbankShape) << c.name;
        EXPECT_EQ(e->audioSampleCount(), c.samples) << c.name;
        EXPECT_EQ(e->weightInputShape(), c.weightShape) << c.name;
        EXPECT_EQ(e->weightFrameCount(), c.frames) << c.name;
        EXPECT_EQ(e->modelBatchLimit(), c.limit) << c.name;
    }
    // Only the first row, with fixed shapes, produces this exact configuration line. The log is
    // not cleared between rows, so the check passes if any logged line starts with it.
    EXPECT_TRUE(logged("Offline embedding configured with FBANK input audio[1×1×16000] → fbank_features; embedding "
                       "consumes fbank_features + weights[1×100] (frames=100), maxBatch=32, output=embedding"));
}

// Each row breaks exactly one entry of the contract, and create checks them in order. The reported
// description must therefore contain the text for that entry, though it may carry more.
TEST_F(OfflineEmbeddingExtractorTest, BrokenFeatureContractIsModelNotLoadedWithTheRowsText) {
    const auto audio = ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 16000});
    const auto weights = ml::arrayFeature("weights", ml::DataType::float32, {1, 100});
    const auto features = ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 100, 80});
    const auto embedding = ml::arrayFeature("embedding", ml::DataType::float32, {1, 256});
    // A feature that has the right name but string type, so the name alone does not satisfy a
    // multiarray requirement.
    auto notArray = [](const char* name) {
        ml::FeatureDescription d;
        d.name = name;
        d.type = ml::FeatureType::string;
        return d;
    };
    struct Case {
        ml::ModelDescription fbank;
        ml::ModelDescription embedding;
        const char* text;
    };
    const ml::ModelDescription goodFbank{{audio}, {features}, {}, {}};
    const ml::ModelDescription goodEmbedding{{features, weights}, {embedding}, {}, {}};
    const std::vector<Case> cases{
        {{{}, {features}, {}, {}}, goodEmbedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {{{notArray("audio")}, {}, {}, {}}, goodEmbedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {{{audio}, {notArray("fbank_features")}, {}, {}}, goodEmbedding,
         "FBANK model missing `fbank_features` multiarray output"},
        {goodFbank, {{weights}, {embedding}, {}, {}}, "Embedding model missing `fbank_features` multiarray input"},
        {goodFbank, {{features}, {embedding}, {}, {}}, "Embedding model missing `weights` multiarray input"},
        {goodFbank, {{features, weights}, {}, {}, {}}, "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        auto e = make(configWith(10.0), c.fbank, c.embedding);
        ASSERT_FALSE(e.has_value()) << c.text;
        EXPECT_TRUE(isOfflineDiarizationError(e.error(), Kind::modelNotLoaded)) << c.text;
        EXPECT_NE(e.error().description.find(c.text), std::string::npos) << e.error().description;
    }
}

// Both fakes return outputs that their declarations allow, so create succeeds, and it is warmUp's
// embedding read that turns them into processingFailed.
TEST_F(OfflineEmbeddingExtractorTest, ShortOrWronglyTypedModelOutputsAreProcessingFailed) {
    // Declarations the outputs satisfy, so only the reader can refuse them.
    auto shortOutput = embeddingDescription(ml::arrayFeature("weights", ml::DataType::float32, {1, 100}));
    shortOutput.outputs[0].multiArrayConstraint->shapeConstraint = {ml::ShapeConstraint::Kind::enumerated,
                                                                    {{1, 10}, {1, 256}}, {}};
    auto doubleOutput = embeddingDescription(ml::arrayFeature("weights", ml::DataType::float32, {1, 100}));
    doubleOutput.outputs[0].multiArrayConstraint->dataType = ml::DataType::float64;
    fakes_.runtime->registerBehaviour("short-embedding", [](const ml::TestPrediction&) {
        ml::FeatureMap map;
        map.emplace("embedding", ml::MultiArray::make({1, 10}, ml::DataType::float32).value());
        return platform::Result<ml::FeatureMap>(map);
    });
    fakes_.runtime->registerBehaviour("double-embedding", [](const ml::TestPrediction&) {
        ml::FeatureMap map;
        map.emplace("embedding", ml::MultiArray::make({1, 256}, ml::DataType::float64).value());
        return platform::Result<ml::FeatureMap>(map);
    });
    for (const auto& [behaviour, description] :
         {std::pair{"short-embedding", shortOutput}, std::pair{"double-embedding", doubleOutput}}) {
        auto e = make(configWith(10.0), std::nullopt, description, behaviour);
        ASSERT_TRUE(e.has_value());
        auto status = e->warmUp();
        ASSERT_FALSE(status.has_value()) << behaviour;
        EXPECT_TRUE(isOfflineDiarizationError(status.error(), Kind::processingFailed)) << status.error().description;
    }

    auto good = make(configWith(10.0));
    ASSERT_TRUE(good.has_value());
    // Records are cleared first so that only this extractor's calls count: an empty batch returns
    // no features and never calls the FBANK model.
    fakes_.runtime->clearRecords();
    EXPECT_TRUE(good->runFbankBatch({})->empty());
    EXPECT_TRUE(fakes_.runtime->predictions("offline-fbank").empty());
    ASSERT_TRUE(good->warmUp().has_value());
    auto model = fakes_.runtime->predictions("offline-embedding").back();
    // The warm-up feeds the embedding model an all-zero "weights" input.
    for (float w : model.inputs.at("weights").multiArrayValue()->toFloats()) EXPECT_EQ(w, 0.0f);
}

// A single frame with weight 1 fills all 100 weight frames of the input. The record still reports
// that one frame, frames 0 to 0, and a 128-entry rho128 from the PLDA stage.
TEST_F(OfflineEmbeddingExtractorTest, WarmUpChunkGivesOneEmbeddingOverTheWholeFrame) {
    auto e = make(configWith(1.0));
    ASSERT_TRUE(e.has_value());
    std::vector<SegmentationChunk> chunks;
    chunks.emplace_back(0, 0.0, 1.0, FrameRows{}, FrameRows{{1.0f}});
    auto result = run(*e, std::vector<float>(16000, 0.0f), std::move(chunks));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    ASSERT_EQ(result->size(), 1u);
    const auto& r = result->front();
    EXPECT_EQ(r.startFrame, 0);
    EXPECT_EQ(r.endFrame, 0);
    EXPECT_EQ(r.startTime, 0.0);
    EXPECT_EQ(r.endTime, 1.0);
    EXPECT_EQ(r.frameWeights, std::vector<float>{1.0f});
    EXPECT_EQ(r.rho128.size(), 128u);
    auto weights = fakes_.runtime->predictions("offline-embedding").back().inputs.at("weights");
    EXPECT_EQ(weights.multiArrayValue()->toFloats(), std::vector<float>(100, 1.0f));
}

// An empty stream still runs the warm-up, one call per model. No timing line is logged and nothing
// is written to profiling.
TEST_F(OfflineEmbeddingExtractorTest, StreamWithoutChunksTouchesOnlyTheWarmUp) {
    auto e = make(configWith(10.0));
    ASSERT_TRUE(e.has_value());
    auto result = run(*e, std::vector<float>(16000, 0.0f), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(fakes_.runtime->predictions("offline-fbank").size(), 1u);
    EXPECT_EQ(fakes_.runtime->predictions("offline-embedding").size(), 1u);
    EXPECT_TRUE(logged("Embedding extractor produced no valid speaker masks"));
    EXPECT_EQ(timingLine(), "");
    EXPECT_TRUE(profiling_.texts().empty());
}

TEST_F(OfflineEmbeddingExtractorTest, MasksFollowTheFloorTheOverlapRuleAndTheFallback) {
    struct Case {
        const char* name;
        bool excludeOverlap;
        double minSegment;
        FrameRows weights;
        std::vector<std::int64_t> speakers;  // of the records
        std::vector<float> sums;             // of their chosen masks
        std::string masksLine;
    };
    const std::vector<Case> cases{
        {"117 frames fall below 0.2 × 589, 118 pass", true, 1.0, rows(589, 2, {{0, 0, 117}, {1, 200, 318}}), {1},
         {118}, "Embedding masks generated: 1 (meanActiveFrames=118.00, fallbackMasks=0, emptyMasks=1)"},
        {"half overlapped with a 3 s minimum falls back to the full mask", true, 3.0,
         rows(589, 2, {{0, 0, 300}, {1, 150, 300}}), {0}, {300},
         "Embedding masks generated: 1 (meanActiveFrames=300.00, fallbackMasks=1, emptyMasks=1)"},
        {"overlap kept: the short speaker still counts as a fallback", false, 3.0,
         rows(589, 2, {{0, 0, 300}, {1, 150, 300}}), {0, 1}, {300, 150},
         "Embedding masks generated: 2 (meanActiveFrames=225.00, fallbackMasks=1, emptyMasks=0)"},
    };
    for (const auto& c : cases) {
        log_->clear();
        auto e = make(configWith(10.0, 32, c.excludeOverlap, c.minSegment));
        ASSERT_TRUE(e.has_value());
        std::vector<SegmentationChunk> chunks;
        // A frame step of 10/589 s makes the 589 rows span the 10 s window, and the 160000 samples
        // of audio cover it exactly.
        chunks.emplace_back(0, 0.0, 10.0 / 589, FrameRows{}, c.weights);
        auto result = run(*e, std::vector<float>(160000, 0.1f), std::move(chunks));
        ASSERT_TRUE(result.has_value()) << c.name;
        ASSERT_EQ(result->size(), c.speakers.size()) << c.name;
        for (std::size_t i = 0; i < result->size(); ++i) {
            EXPECT_EQ((*result)[i].speakerIndex, c.speakers[i]) << c.name;
            EXPECT_EQ(total((*result)[i].frameWeights), c.sums[i]) << c.name;
        }
        EXPECT_TRUE(logged(c.masksLine)) << c.name;
    }
}

// The 24000 samples last 1.5 s. The chunk at 1.0 s gets samples 16000 to 23999 followed by 8000
// zeros. The chunk at 1.5 s starts at the end of the audio, and the one at 9 s starts beyond it,
// so neither yields a record or an FBANK input.
TEST_F(OfflineEmbeddingExtractorTest, WindowsHoldOnlyTheAudioThatExistsAndChunksBeyondItAreIgnored) {
    auto e = make(configWith(1.0));
    ASSERT_TRUE(e.has_value());
    std::vector<float> audio(24000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 7) * 0.1f + 0.05f;
    std::vector<SegmentationChunk> chunks;
    chunks.emplace_back(0, 1.0, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));
    chunks.emplace_back(1, 1.5, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));  // at the end: nothing
    chunks.emplace_back(2, 9.0, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));
    auto result = run(*e, audio, std::move(chunks));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().chunkIndex, 0);
    const auto fbank = fakes_.runtime->predictions("offline-fbank");
    ASSERT_EQ(fbank.size(), 2u);  // warm-up and the one window
    const auto window = fbank.back().inputs.at("audio").multiArrayValue()->toFloats();
    ASSERT_EQ(window.size(), 16000u);
    for (std::size_t i = 0; i < 16000; ++i) ASSERT_EQ(window[i], i < 8000 ? audio[16000 + i] : 0.0f) << i;
    EXPECT_NE(timingLine().find("batches(fbank=1, plda=1)"), std::string::npos) << timingLine();
}

// The windows of a batch are cut from one strip of the audio, and those it
// cannot serve are read on their own; every input must still be the audio
// read afresh at its start, zeros past the end.
TEST_F(OfflineEmbeddingExtractorTest, OverlappingWindowsHoldTheAudioReadAfreshAtTheirStart) {
    // Twelve windows in batches of 3 give four batches, so the strip of audio is cut and refilled
    // several times across the run.
    auto e = make(configWith(1.0, 3));  // batches of 3: later batches refill the strip
    ASSERT_TRUE(e.has_value());
    std::vector<float> audio(40000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i) * 0.001f;
    // Steps of 0.2 s, a step back, a jump past the last window, and windows
    // running past the end; then a gap after a batch's first window and a
    // start off the 16-sample grid.
    const std::vector<double> offsets{0.0, 0.2, 0.4, 0.6, 0.3, 1.5, 1.7, 2.2, 2.4, 0.0, 1.2, 0.2001};
    std::vector<SegmentationChunk> chunks;
    for (std::size_t i = 0; i < offsets.size(); ++i)
        chunks.emplace_back(static_cast<std::int64_t>(i), offsets[i], 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));
    auto result = run(*e, audio, std::move(chunks));
    ASSERT_TRUE(result.has_value());
    const auto fbank = fakes_.runtime->predictions("offline-fbank");
    // Each window appears as its own FBANK prediction record even though the windows run in
    // batches, so fbank[w + 1] is window w.
    ASSERT_EQ(fbank.size(), offsets.size() + 1);  // the warm-up first
    for (std::size_t w = 0; w < offsets.size(); ++w) {
        const auto window = fbank[w + 1].inputs.at("audio").multiArrayValue()->toFloats();
        // Starts are rounded to the nearest sample. For example, 0.2001 s × 16000 = 3201.6 becomes
        // 3202, and 2.4 s becomes 38400, which leaves 1600 real samples before the 40000-sample
        // end.
        const auto start = static_cast<std::size_t>(std::lround(offsets[w] * 16000));
        ASSERT_EQ(window.size(), 16000u);
        for (std::size_t i = 0; i < 16000; ++i)
            ASSERT_EQ(window[i], start + i < audio.size() ? audio[start + i] : 0.0f) << "window " << w << " sample " << i;
    }
}

// An input longer than the window holds the window's samples and zeros after
// them, also where the audio goes on.
TEST_F(OfflineEmbeddingExtractorTest, AnInputLongerThanTheWindowIsZeroAfterIt) {
    // The fake's features have a frame per 160 samples: 125 for 20,000.
    const ml::ModelDescription longInput{{ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 20000})},
                                     {ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 125, 80})},
                                     {},
                                     {}};
    // The features and weights take 125 frames, while the chunks carry 100 rows. The check here is
    // only that extraction succeeds and what the FBANK inputs hold.
    const ml::ModelDescription embedding{{ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 125, 80}),
                                          ml::arrayFeature("weights", ml::DataType::float32, {1, 125})},
                                         {ml::arrayFeature("embedding", ml::DataType::float32, {1, 256})},
                                         {},
                                         {}};
    auto e = make(configWith(1.0), longInput, embedding);
    ASSERT_TRUE(e.has_value());
    std::vector<float> audio(64000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 1000) * 0.001f + 0.5f;
    std::vector<SegmentationChunk> chunks;
    for (int i = 0; i < 3; ++i) chunks.emplace_back(i, i * 0.2, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));
    auto result = run(*e, audio, std::move(chunks));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    const auto fbank = fakes_.runtime->predictions("offline-fbank");
    ASSERT_EQ(fbank.size(), 4u);
    for (std::size_t w = 0; w < 3; ++w) {
        const auto input = fbank[w + 1].inputs.at("audio").multiArrayValue()->toFloats();
        ASSERT_EQ(input.size(), 20000u);
        for (std::size_t i = 0; i < input.size(); ++i)
            ASSERT_EQ(input[i], i < 16000 ? audio[w * 3200 + i] : 0.0f) << "window " << w << " sample " << i;
    }
}

// Seventy chunks with the default limit of 32 split into batches of 32, 32 and 6, giving three
// FBANK batches and three PLDA batches. The 71 s of audio cover every one-second window.
TEST_F(OfflineEmbeddingExtractorTest, SeventyChunksRunInBatchesOfThirtyTwo) {
    auto e = make(configWith(1.0));
    ASSERT_TRUE(e.has_value());
    std::vector<SegmentationChunk> chunks;
    for (int i = 0; i < 70; ++i) chunks.emplace_back(i, i * 1.0, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 100}}));
    auto result = run(*e, std::vector<float>(71 * 16000, 0.2f), std::move(chunks));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ((*result)[i].chunkIndex, i);
    EXPECT_NE(timingLine().find("batches(fbank=3, plda=3)"), std::string::npos) << timingLine();
    std::vector<std::int64_t> pldaBatches;
    for (const auto& p : fakes_.runtime->predictions("offline-plda"))
        pldaBatches.push_back(p.inputs.at("embeddings").multiArrayValue()->shape()[0]);
    // Each transform warms the model with one zero row first.
    EXPECT_EQ(pldaBatches, (std::vector<std::int64_t>{1, 32, 1, 32, 1, 6}));
    // The one profiling write is the timing line with the "[Profiling] " prefix and a trailing
    // newline.
    ASSERT_EQ(profiling_.texts().size(), 1u);
    EXPECT_EQ(profiling_.texts()[0], "[Profiling] " + timingLine() + "\n");
}

// Records without their masks are otherwise the same records, reused
// embeddings included, and the same lines are logged.
TEST_F(OfflineEmbeddingExtractorTest, RecordsWithoutTheirMasksAreOtherwiseTheSame) {
    // Skipping by mask similarity is on here, so the comparison also covers embeddings reused from
    // another record.
    auto e = make(configWith(1.0, 32, true, 1.0, EmbeddingSkipStrategy::maskSimilarity(0.9f)));
    ASSERT_TRUE(e.has_value());
    auto chunks = [] {
        std::vector<SegmentationChunk> out;
        out.emplace_back(0, 0.0, 0.01, FrameRows{}, rows(100, 2, {{0, 0, 60}, {1, 40, 100}}));
        out.emplace_back(1, 0.5, 0.01, FrameRows{}, rows(100, 2, {{0, 0, 60}, {1, 30, 100}}));
        out.emplace_back(2, 1.0, 0.01, FrameRows{}, rows(100, 2, {{0, 10, 50}}));
        return out;
    };
    std::vector<float> audio(40000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 13) * 0.01f;
    log_->clear();
    auto withMasks = run(*e, audio, chunks());
    const auto keptLines = debug();
    log_->clear();
    auto without = run(*e, audio, chunks(), OfflineEmbeddingExtractor::Masks::left);
    ASSERT_TRUE(withMasks.has_value() && without.has_value());
    ASSERT_EQ(without->size(), withMasks->size());
    ASSERT_FALSE(withMasks->empty());
    for (std::size_t i = 0; i < without->size(); ++i) {
        // The record made with masks, its frameWeights cleared, must match the record made without
        // them in every other field.
        auto expected = (*withMasks)[i];
        EXPECT_FALSE(expected.frameWeights.empty());
        expected.frameWeights.clear();
        const auto& got = (*without)[i];
        EXPECT_EQ(std::tie(got.chunkIndex, got.speakerIndex, got.startFrame, got.endFrame, got.frameWeights,
                           got.startTime, got.endTime, got.embedding256, got.rho128),
                  std::tie(expected.chunkIndex, expected.speakerIndex, expected.startFrame, expected.endFrame,
                           expected.frameWeights, expected.startTime, expected.endTime, expected.embedding256,
                           expected.rho128))
            << "record " << i;
    }
    auto lines = debug();
    // Timing lines are dropped before the logs are compared, since they report timings; every
    // other debug line must match exactly.
    auto withoutTimes = [](std::vector<std::string> all) {
        std::erase_if(all, [](const std::string& m) { return m.starts_with("Embedding timings: "); });
        return all;
    };
    EXPECT_EQ(withoutTimes(lines), withoutTimes(keptLines));
}

TEST_F(OfflineEmbeddingExtractorTest, MaskSimilarityReusesWithinABatchAndNoneNeverSkips) {
    struct Case {
        EmbeddingSkipStrategy skip;
        std::size_t embeddingCalls;  // warm-up included
        bool skippedInLine;
    };
    // The two masks have cosine 0. A threshold of 0 reuses the first embedding, giving two
    // embedding calls (warm-up and one real call) and "skipped=1/2". A threshold of 0.5 does not
    // reuse it, and neither does none, so both make three calls and the timing line has no skipped
    // count.
    for (const auto& c : {Case{EmbeddingSkipStrategy::maskSimilarity(0), 2, true},
                          Case{EmbeddingSkipStrategy::maskSimilarity(0.5f), 3, false},
                          Case{EmbeddingSkipStrategy::none(), 3, false}}) {
        fakes_.runtime->clearRecords();
        log_->clear();
        // The minimum segment of 0.1 s lets each 50-frame mask, 0.5 s at 0.01 s per frame, through
        // without a fallback.
        auto e = make(configWith(1.0, 32, true, 0.1, c.skip));
        ASSERT_TRUE(e.has_value());
        std::vector<SegmentationChunk> chunks;
        // Orthogonal masks of one speaker: cosine 0.
        chunks.emplace_back(0, 0.0, 0.01, FrameRows{}, rows(100, 1, {{0, 0, 50}}));
        chunks.emplace_back(1, 1.0, 0.01, FrameRows{}, rows(100, 1, {{0, 50, 100}}));
        auto result = run(*e, std::vector<float>(32000, 0.3f), std::move(chunks));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), 2u);
        EXPECT_EQ(fakes_.runtime->predictions("offline-embedding").size(), c.embeddingCalls);
        EXPECT_EQ(timingLine().find(", skipped=") != std::string::npos, c.skippedInLine) << timingLine();
        if (c.skippedInLine) {
            EXPECT_TRUE(timingLine().ends_with(", skipped=1/2")) << timingLine();
            EXPECT_EQ((*result)[1].embedding256, (*result)[0].embedding256);
            // Reuse copies only the embedding: the second record still starts at frame 50 of its
            // own mask.
            EXPECT_EQ((*result)[1].startFrame, 50);  // the record keeps its own mask
        }
    }
}

TEST_F(OfflineEmbeddingExtractorTest, FailuresEndTheRun) {
    auto e = make(configWith(1.0));
    ASSERT_TRUE(e.has_value());
    std::vector<SegmentationChunk> ragged;
    // Row 5 holds one weight where every other row holds two. This ragged mask ends the run with
    // processingFailed instead of producing records.
    std::vector<std::vector<float>> weights(100, std::vector<float>{1.0f, 0.0f});
    weights[5].resize(1);
    ragged.emplace_back(0, 0.0, 0.01, FrameRows{}, FrameRows(weights));
    auto result = run(*e, std::vector<float>(16000, 0.1f), std::move(ragged));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(result.error(), Kind::processingFailed)) << result.error().description;

    // A failed segmentation stream ends the run with its error.
    platform::Channel<SegmentationChunk> channel;
    // The channel fails before the task is spawned, so the first read sees the error and the run
    // ends with that same cancellation.
    channel.fail(platform::Error::cancelled());
    auto h = platform::spawn(ex_, e->extractEmbeddings(source_, channel));
    ASSERT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(h.value().has_value());
    EXPECT_TRUE(h.value().error().isCancellation());
}

}  // namespace
}  // namespace auralith
