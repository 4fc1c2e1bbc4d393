/*
 * Exercises OfflineDiarizerManager through two fixtures. OfflinePipelineTest gives the manager a
 * fake model set through initialize and runs process on tone audio, where one speaker fills 0–4 s
 * and another fills 4–8 s. It checks the segments, the timings and the debug lines logged under
 * the OfflineDiarizer category. One ManualExecutor both runs the spawned task and serves as the
 * manager's worker executor, so the two stage tasks advance only while runUntil pumps it.
 * OfflineDiarizerPreparationTest publishes a fake model repository to a test hub and checks
 * prepareModels: loading, warm-up, the skipped second preparation, the single fallback and the
 * refused non-finite window.
 */
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"

#include <gtest/gtest.h>

#include <set>

#include "Auralith/diarization/offline/testing/OfflinePipelineFixture.h"
#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/foundation/testdata/HubDownloadsTest.h"
#include "platform/audio/AudioFile.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace offlinetest;
using Kind = OfflineDiarizationError::Case;

// Samples in one window of twoSecondConfig at the 16000 Hz rate the WAV fixtures are written at;
// the fakes are loaded with this window size, so the config and the models agree.
constexpr std::int64_t kWindow = 32000;  // 2 s
// Tolerance for segment boundaries: a 2 s window split into 118 equal parts, about 0.017 s.
constexpr double kFrame = 2.0 / 118;

// The default configuration with its window set to 2.0 s, matching kWindow; every pipeline test
// starts from it.
OfflineDiarizerConfig twoSecondConfig() {
    auto config = OfflineDiarizerConfig::defaultValue();
    config.windowDuration() = 2.0;
    return config;
}

class OfflinePipelineTest : public ::testing::Test {
protected:
    // Turns private redaction off for the test's lifetime, so captured messages carry full values
    // such as the models path compared in the preparation test. The destructor turns it back on.
    OfflinePipelineTest() { platform::setRedactPrivate(false); }
    ~OfflinePipelineTest() override { platform::setRedactPrivate(true); }

    // Wires the shared executor in as the worker executor and points file runs at a temporary
    // folder. It then hands over the fake set through initialize, so no model is loaded or warmed
    // here.
    std::unique_ptr<OfflineDiarizerManager> manager(OfflineDiarizerConfig config) {
        OfflineDiarizerManager::Dependencies deps;
        deps.workers = &ex_;
        deps.audioSourceFactory.temporaryDirectory = temporary_.path();
        auto m = std::make_unique<OfflineDiarizerManager>(std::move(config), std::move(deps));
        m->initialize(fakes_.load(dir_.path(), kWindow));
        return m;
    }
    template <class T>
    T run(platform::Task<T> task) {
        // Spawns on the same executor the stages use and pumps it until the task is done, for at
        // most 120 s. The value is read even when the wait timed out, after the expectation has
        // already failed.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(120)));
        return h.value();
    }
    std::vector<std::string> debug(std::string_view category = "OfflineDiarizer") {
        // Keeps only debug-level messages of the category; the stage and clustering lines checked
        // below are logged at that level.
        std::vector<std::string> out;
        for (const auto& l : log_->linesOfCategory(category))
            if (l.level == platform::LogLevel::debug) out.push_back(l.message);
        return out;
    }
    std::string line(std::string_view prefix) {
        for (const auto& m : debug())
            if (m.starts_with(prefix)) return m;
        // An empty string when no line matches, so a missing line fails the comparison instead of
        // throwing.
        return {};
    }
    // Speaker of each segment and the segments' ends, in order.
    static void expectTwoSpeakers(const DiarizationResult& result) {
        ASSERT_EQ(result.segments.size(), 2u);
        const auto& a = result.segments[0];
        const auto& b = result.segments[1];
        EXPECT_NE(a.speakerId(), b.speakerId());
        EXPECT_NEAR(a.startTimeSeconds(), 0.0, kFrame);
        EXPECT_NEAR(a.endTimeSeconds(), 4.0, kFrame);
        EXPECT_NEAR(b.startTimeSeconds(), 4.0, kFrame);
        EXPECT_NEAR(b.endTimeSeconds(), 8.0, kFrame);
        ASSERT_TRUE(result.speakerDatabase.has_value());
        EXPECT_EQ(result.speakerDatabase->size(), 2u);
        // Each speaker's database entry must equal the embedding carried by its segment.
        EXPECT_EQ(result.speakerDatabase->at(a.speakerId()), a.embedding());
        EXPECT_EQ(result.speakerDatabase->at(b.speakerId()), b.embedding());
    }

    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    ScopedProfilingCapture profiling_;
    testsupport::TempDir dir_;
    testsupport::TempDir temporary_;
    PipelineFakes fakes_;
    // 8 s of audio; at 16000 Hz this is 128000 samples, the count the file test copies out of it.
    const std::vector<float> twoSpeakers_ = toneAudio({{0, 0.0, 4.0}, {1, 4.0, 8.0}}, 8.0);
};

TEST_F(OfflinePipelineTest, TwoSpeakersFromSuppliedModelsWithoutLoadingOrWarmingAnything) {
    auto m = manager(twoSecondConfig());
    // Clears the fakes' records after initialize, so the empty loads() below covers only the
    // process run.
    fakes_.fakes.runtime->clearRecords();
    auto result = run(m->process(twoSpeakers_));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    expectTwoSpeakers(*result);

    EXPECT_TRUE(fakes_.fakes.runtime->loads().empty());
    for (const auto& l : debug()) EXPECT_EQ(l.find("prewarm"), std::string::npos) << l;
    ASSERT_TRUE(result->timings.has_value());
    const auto& t = *result->timings;
    EXPECT_EQ(t.audioLoadingSeconds, 0.0);
    EXPECT_EQ(t.modelCompilationSeconds, 1.5);
    EXPECT_GE(t.postProcessingSeconds, 0.0);
    // The total inference time must be exactly the sum of the three stage times; audio loading is
    // 0 for in-memory samples.
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds,
                     t.segmentationSeconds + t.embeddingExtractionSeconds + t.speakerClusteringSeconds);
    // Both concurrent stages report their time with an "(async)" suffix.
    EXPECT_TRUE(line("Segmentation completed in ").ends_with("s (async)"));
    EXPECT_TRUE(line("Embedding extraction produced ").ends_with("s (async)"));
    EXPECT_TRUE(line("Clustering completed in ").find(" with 2 centroids (assignment histogram: [0: ") !=
                std::string::npos)
        << line("Clustering completed in ");
    // No export path: no file, no export line.
    EXPECT_TRUE(log_->linesOfCategory("OfflineExport").empty());
}

TEST_F(OfflinePipelineTest, SpeakerCountSettingsAreResolvedWhenPresent) {
    struct Case {
        std::optional<std::int64_t> numSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::size_t speakers;
    };
    // No speaker constraint leaves the two speakers apart; numSpeakers = 1 or maxSpeakers = 1 each
    // merge them into one.
    for (const auto& c : {Case{std::nullopt, std::nullopt, 2}, Case{1, std::nullopt, 1}, Case{std::nullopt, 1, 1}}) {
        auto config = twoSecondConfig();
        config.clustering.numSpeakers = c.numSpeakers;
        config.clustering.maxSpeakers = c.maxSpeakers;
        auto result = run(manager(config)->process(twoSpeakers_));
        ASSERT_TRUE(result.has_value()) << result.error().description;
        std::set<std::string> speakers;
        for (const auto& s : result->segments) speakers.insert(s.speakerId());
        EXPECT_EQ(speakers.size(), c.speakers);
    }
}

TEST_F(OfflinePipelineTest, ANonFiniteEmbeddingIsLeftOutOfClusteringButStillAssignedAndOneEmbeddingSkipsAhc) {
    // Makes one computed embedding non-finite. The "Clustering will use" line should then read
    // (N−1)/N, while the histogram still counts all N embeddings.
    fakes_.nanCall->store(3);  // after the warm-up: a computed record's embedding
    auto result = run(manager(twoSecondConfig())->process(twoSpeakers_));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    const auto produced = line("Embedding extraction produced ");
    const auto total = std::stoi(produced.substr(std::string("Embedding extraction produced ").size()));
    EXPECT_EQ(line("Clustering will use "),
              "Clustering will use " + std::to_string(total - 1) + "/" + std::to_string(total) +
                  " embeddings (NaN filtered)");
    // Every embedding, the NaN one included, is in the histogram.
    const auto histogram = line("Clustering completed in ");
    int assigned = 0;
    // Adds up the count after each ": " that follows the opening bracket. For example, "[0: 3, 1:
    // 4]" gives 3 + 4 = 7.
    for (std::size_t at = histogram.find(": ", histogram.find('[')); at != std::string::npos;
         at = histogram.find(": ", at + 1))
        assigned += std::stoi(histogram.substr(at + 2));
    EXPECT_EQ(assigned, total);

    // One window of one speaker: one embedding, labels [0], still one speaker.
    auto config = twoSecondConfig();
    // With a step ratio of 1.0, 2 s of audio gives exactly one window and so one embedding, which
    // clustering handles without AHC.
    config.segmentationStepRatio() = 1.0;
    fakes_.nanCall->store(-1);
    // Clears the first run's lines so that line() finds only this run's messages.
    log_->clear();
    auto single = run(manager(config)->process(toneAudio({{1, 0.0, 2.0}}, 2.0)));
    ASSERT_TRUE(single.has_value()) << single.error().description;
    EXPECT_EQ(line("Clustering will use "), "Clustering will use 1/1 embeddings (NaN filtered)");
    ASSERT_EQ(single->segments.size(), 1u);
}

TEST_F(OfflinePipelineTest, ExportWritesEveryEmbeddingWithItsCluster) {
    auto config = twoSecondConfig();
    const fs::path path = dir_ / "embeddings.json";
    // Setting a path turns the export on; without one, the first test sees no OfflineExport line
    // at all.
    config.export_.embeddingsPath = path.string();
    auto result = run(manager(config)->process(twoSpeakers_));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    const auto bytes = platform::readFile(path).value();
    const auto json = platform::Json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
    ASSERT_TRUE(json.is_array());
    const auto produced = line("Embedding extraction produced ");
    // The file holds one record per produced embedding, with the count parsed from the start of
    // the "Embedding extraction produced" line.
    EXPECT_EQ(static_cast<int>(json.size()),
              std::stoi(produced.substr(std::string("Embedding extraction produced ").size())));
    // Clustering borrowed the rho vectors; the export has them back.
    for (const auto& record : json) {
        ASSERT_EQ(record["rho128"].size(), 128u);
        // An all-zero vector would mean the rho values did not come back after clustering borrowed
        // them.
        EXPECT_NE(record["rho128"], platform::Json(std::vector<double>(128, 0.0)));
    }
}

TEST_F(OfflinePipelineTest, SilenceFailsWithNoSpeechAndAFileRunRemovesItsTemporaryFile) {
    auto m = manager(twoSecondConfig());
    // 3 s of zeros at 16 kHz gives no speech, and the run fails with noSpeechDetected instead of
    // returning empty segments.
    auto silent = run(m->process(std::vector<float>(48000, 0.0f)));
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(silent.error(), Kind::noSpeechDetected)) << silent.error().description;

    // An empty recording fails in segmentation; the embedding stage ends with it.
    auto empty = run(m->process(std::vector<float>{}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(empty.error(), Kind::noSpeechDetected));

    const fs::path wav = dir_ / "silence.wav";
    {
        // Writes the same 3 s of silence as a float32 mono WAV. The writer goes out of scope
        // before the file is read.
        auto writer = platform::AudioFileWriter::create(wav, platform::AudioFileType::wav, 16000, 1,
                                                        platform::PcmSampleType::float32);
        ASSERT_TRUE(writer);
        platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 48000);
        buffer.setFrameLength(48000);
        ASSERT_TRUE(writer->write(buffer));
    }
    auto fromFile = run(m->process(wav));
    ASSERT_FALSE(fromFile.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(fromFile.error(), Kind::noSpeechDetected)) << fromFile.error().description;
    // The file run failed, yet its temporary disk-backed source is already gone.
    EXPECT_TRUE(fs::is_empty(temporary_.path()));

    // An invalid configuration fails before any model work.
    auto config = twoSecondConfig();
    // A batch size of 0 is invalid. The run must fail without a single recorded prediction, so
    // validation comes before any model work.
    config.embeddingBatchSize() = 0;
    fakes_.fakes.runtime->clearRecords();
    auto invalid = run(manager(config)->process(twoSpeakers_));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(fakes_.fakes.runtime->predictions().empty());
}

TEST_F(OfflinePipelineTest, AFileRunReportsItsLoadingTime) {
    const fs::path wav = dir_ / "talk.wav";
    {
        auto writer = platform::AudioFileWriter::create(wav, platform::AudioFileType::wav, 16000, 1,
                                                        platform::PcmSampleType::float32);
        ASSERT_TRUE(writer);
        platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 128000);
        // Copies the first 128000 samples of the two-speaker audio into the buffer one by one.
        for (std::uint32_t i = 0; i < 128000; ++i) buffer.setSample(0, i, twoSpeakers_[i]);
        buffer.setFrameLength(128000);
        ASSERT_TRUE(writer->write(buffer));
    }
    auto result = run(manager(twoSecondConfig())->process(wav));
    ASSERT_TRUE(result.has_value()) << result.error().description;
    expectTwoSpeakers(*result);
    // Unlike the in-memory run, converting a file takes measurable loading time.
    EXPECT_GT(result->timings->audioLoadingSeconds, 0.0);
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
}

TEST_F(OfflinePipelineTest, AFailingStageFailsTheRunWithItsOwnError) {
    struct Case {
        const char* behaviour;
        int code;
    };
    // Each fake behaviour fails with its own code: 41 for segmentation, 42 for the fbank step and
    // 43 for the embedding model.
    for (const auto& c : {Case{"offline-segmentation", 41}, Case{"tone-fbank", 42}, Case{"tone-embedding", 43}}) {
        SCOPED_TRACE(c.behaviour);
        auto m = manager(twoSecondConfig());
        fakes_.fakes.runtime->clearFailures();
        const auto error = platform::Error::make("test", c.code, "broken", "broken model");
        fakes_.fakes.runtime->failPredictions(c.behaviour, error);
        auto result = run(m->process(twoSpeakers_));
        ASSERT_FALSE(result.has_value());
        // The run reports the failing stage's own code and not a cancellation of the other stage.
        EXPECT_EQ(result.error().code, c.code) << result.error().description;
    }
    // Leaves no injected failure behind for later use of the shared fakes.
    fakes_.fakes.runtime->clearFailures();
}

// Preparation against the test hub.
class OfflineDiarizerPreparationTest : public testhub::HubDownloadsTest {
protected:
    OfflineDiarizerPreparationTest() : HubDownloadsTest("Corvexa/speaker-diarization-coreml") {}
    // Builds the fake repository, adds it to the hub and publishes it before each test, so every
    // preparation downloads from a populated hub.
    void SetUp() override {
        HubDownloadsTest::SetUp();
        fakes_.writeRepository(staging_.path());
        addFilesToHub(staging_.path());
        hub_.publish();
    }
    // An empty fetch lets the manager fall back to the downloads' loadModels.
    OfflineDiarizerManager::Dependencies deps(DownloadUtils::LoadModelsFunction fetch = {}) {
        OfflineDiarizerManager::Dependencies d;
        d.downloads = downloads_.get();
        d.environment = env_;
        d.fetch = std::move(fetch);
        d.workers = &ex_;
        return d;
    }
    platform::Status prepare(OfflineDiarizerManager& m, std::optional<fs::path> directory = std::nullopt,
                             bool force = false) {
        // Passes no model configuration, which prepareModels ignores anyway, and waits at most 60
        // s.
        auto h = platform::spawn(ex_, m.prepareModels(directory, std::nullopt, force));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(60)));
        return h.value();
    }
    std::vector<std::string> lines() { return messages("OfflineDiarizer"); }

    testsupport::TempDir staging_;
    OfflineFakes fakes_;
    ScopedProfilingCapture profiling_;
};

TEST_F(OfflineDiarizerPreparationTest, LoadsWarmsAndSkipsASecondPreparation) {
    OfflineDiarizerManager m(OfflineDiarizerConfig::defaultValue(), deps());
    // Only the first segmentation prediction fails, with cancelled. This is the segmentation
    // warm-up, so that warm-up is skipped and logged while the preparation still succeeds.
    fakes_.runtime->failPredictions("offline-segmentation", platform::Error::cancelled(), 1);
    // No cached folder: the forced purge has nothing to remove.
    auto status = prepare(m, std::nullopt, true);
    ASSERT_TRUE(status.has_value()) << status.error().description;
    ASSERT_TRUE(m.models().has_value());
    auto l = lines();
    // Exactly four lines in order: initialization, the skipped segmentation warm-up, the embedding
    // warm-up and the load path.
    ASSERT_EQ(l.size(), 4u) << ::testing::PrintToString(l);
    EXPECT_EQ(l[0], "Offline diarizer models initialized");
    EXPECT_EQ(l[1], "Segmentation prewarm skipped: cancelled");
    EXPECT_TRUE(l[2].starts_with("Embedding stack prewarmed in ")) << l[2];
    EXPECT_EQ(l[3], "Offline diarizer models loaded from " + modelsRoot().string());

    const auto loadsBefore = fakes_.runtime->loads().size();
    const auto predictionsBefore = fakes_.runtime->predictions().size();
    // A second preparation on a manager that holds models must add no loads and no predictions.
    ASSERT_TRUE(prepare(m).has_value());
    EXPECT_EQ(lines().back(), "Offline diarizer models already prepared; skipping load");
    EXPECT_EQ(fakes_.runtime->loads().size(), loadsBefore);
    EXPECT_EQ(fakes_.runtime->predictions().size(), predictionsBefore);
}

TEST_F(OfflineDiarizerPreparationTest, AFailedLoadFallsBackOnceAndReportsTheSetsCompilationTime) {
    // The first load's fetches fail (its own repair included); the fallback's succeed.
    auto failures = std::make_shared<int>(0);
    auto real = downloads_->loadModelsFunction();
    auto fetch = [failures, real](Repo repo, std::vector<std::string> names, fs::path directory,
                                  ml::ComputeUnits units, std::optional<std::string> variant,
                                  DownloadUtils::ProgressHandler progress)
        -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
        // The counter makes calls 0 and 1 fail and later ones pass through to the real fetch.
        // These are the first load and its own repair, after which the fallback load succeeds.
        if ((*failures)++ < 2)
            co_return platform::fail(toError(OfflineDiarizationError::modelNotLoaded("hub unreachable")));
        co_return co_await real(repo, std::move(names), std::move(directory), units, std::move(variant),
                                std::move(progress));
    };
    OfflineDiarizerManager m(OfflineDiarizerConfig::defaultValue(), deps(fetch));
    const fs::path base = home_ / "models";
    auto status = prepare(m, base);
    ASSERT_TRUE(status.has_value()) << status.error().description;
    const auto l = lines();
    auto has = [&](std::string_view prefix) {
        return std::any_of(l.begin(), l.end(), [&](const auto& m) { return m.starts_with(prefix); });
    };
    EXPECT_TRUE(has("Initial offline diarizer model load failed: ")) << ::testing::PrintToString(l);
    EXPECT_TRUE(has("Attempting fallback download and compilation"));
    // The final line's duration, formatted to two decimals, must equal the compilation duration of
    // the set that was kept.
    EXPECT_EQ(l.back(), fmt::format("Fallback download + compile completed in {:.2f}s at {}",
                                    m.models()->compilationDuration, base.string()));

    // Both loads failing: the fallback's error, nothing held.
    *failures = -100;
    OfflineDiarizerManager failing(OfflineDiarizerConfig::defaultValue(), deps(fetch));
    auto failed = prepare(failing, base, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failing.models().has_value());
    EXPECT_TRUE(lines().back().starts_with("Fallback offline diarizer model load failed: "));
}

TEST_F(OfflineDiarizerPreparationTest, AWindowWithoutAFiniteSampleCountIsRefused) {
    auto config = OfflineDiarizerConfig::defaultValue();
    // An infinite duration gives no finite sample count, so preparation is refused with
    // invalidConfiguration and no models are held.
    config.windowDuration() = std::numeric_limits<double>::infinity();
    OfflineDiarizerManager m(config, deps());
    auto status = prepare(m);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(status.error(), Kind::invalidConfiguration));
    EXPECT_FALSE(m.models().has_value());
}

}  // namespace
}  // namespace auralith
