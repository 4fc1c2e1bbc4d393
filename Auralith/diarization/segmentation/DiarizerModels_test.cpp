/*
 * Tests DiarizerModels against a fake hub that serves the two tone bundles. The tests cover the
 * default configuration, download into the speaker-diarization folder with one repaired load, the
 * mapping of a custom directory, and injected loader results. The fixture spawns the download
 * coroutine on a manual executor and runs it to completion, so every assertion sees a finished
 * result. Log lines captured per logger name check which repair messages appear.
 */
#include "Auralith/diarization/segmentation/DiarizerModels.h"

#include <gtest/gtest.h>


#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/diarization/segmentation/testing/ToneModels.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/testdata/HubDownloadsTest.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testhub::FakeModelHub;


TEST(DiarizerModelsConfiguration, CISelectsCpuAndNeuralEngineWhateverItsValue) {
    // The empty value shows that only the presence of the variable matters.
    EXPECT_EQ(DiarizerModels::defaultConfiguration(platform::Environment().with("CI", "")).computeUnits,
              ml::ComputeUnits::cpuAndNeuralEngine);
    auto plain = DiarizerModels::defaultConfiguration(platform::Environment());
    EXPECT_EQ(plain.computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(plain.allowLowPrecisionAccumulationOnGPU);
}

class DiarizerModelsTest : public testhub::HubDownloadsTest {
protected:
    // The repository name given here is the one the fake hub answers for.
    DiarizerModelsTest() : HubDownloadsTest("Corvexa/speaker-diarization-coreml") {}
    void SetUp() override {
        HubDownloadsTest::SetUp();
        // The hub serves the two tone bundles.
        for (const fs::path& bundle : {fakes_.segmentationPath, fakes_.embeddingPath})
            addFilesToHub(bundle, bundle.filename().string() + "/");
    }

    platform::Result<DiarizerModels> download(std::optional<fs::path> directory,
                                              std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                              DownloadUtils::LoadModelsFunction fetch = {}) {
        // The empty progress handler keeps the test quiet; `fetch` stays empty unless a test
        // injects its own loader.
        auto h = platform::spawn(ex_, DiarizerModels::download(*downloads_, env_, directory, configuration, {},
                                                               std::move(fetch)));
        // Twenty seconds bounds a hung download; if it expires the expectation fails but the test
        // still reads the value.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    testsupport::TempDir staging_;
    // Declared after staging_ so the staging directory exists before the fixture writes the tone
    // bundles into it.
    testing::ToneModelFixture fakes_{staging_.path()};
};

TEST_F(DiarizerModelsTest, DownloadsIntoTheSpeakerDiarizationFolderAndRepairsAFailedLoadOnce) {
    // The embedding bundle's manifest fails once: the first load cannot finish.
    const std::string manifest = std::string(ModelNames::Diarizer::embeddingFile) + "/manifest.json";
    const std::string content = readText(fakes_.embeddingPath / "manifest.json");
    // The reply lambda is copied into the hub, so the counter is shared through a pointer and its
    // decrement survives between requests.
    auto failures = std::make_shared<int>(1);
    hub_.setFileReply(manifest, [failures, content](const testsupport::LoopbackRequest&) {
        // Post-decrement: the first request sees 1 and gets a 404, and every later one sees 0 or
        // less and gets the real manifest.
        if ((*failures)-- > 0) return testsupport::LoopbackReply::text(404, "gone");
        return testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, content};
    });
    // Publishing after the reply is set makes the failing manifest part of what the first download
    // sees.
    hub_.publish();

    auto models = download(std::nullopt);
    ASSERT_TRUE(models.has_value()) << models.error().description;
    const fs::path folder = modelsRoot() / "speaker-diarization";
    // With no directory given, the default folder and the folder the files land in are the same
    // path.
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(env_), folder);
    EXPECT_EQ(models->segmentationModel.bundlePath(), folder / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(models->embeddingModel.bundlePath(), folder / "wespeaker_v2.mlmodelc");
    // The duration covers both downloads and the repair, so it is above zero.
    EXPECT_GT(models->compilationDuration, 0);
    EXPECT_EQ(messages("DiarizerModels").front(), "Checking for diarizer models...");

    // The repair deletes the default folder it just filled, and the success line names that
    // folder.
    EXPECT_EQ(repairLines(), (std::vector<std::string>{"First load failed: ", "Deleting cache and re-downloading\u2026",
                                                     "Successfully deleted corrupted cache at " + folder.string()}));
}

TEST_F(DiarizerModelsTest, ACustomDirectoryResolvesToItsSiblingAndOnlyComputeUnitsReachTheLoader) {
    hub_.publish();
    // Records the root and compute units of each loader call while passing it through to the real
    // loader.
    std::vector<std::pair<fs::path, ml::ComputeUnits>> calls;
    auto real = downloads_->loadModelsFunction();
    auto fetch = [&](Repo repo, std::vector<std::string> names, fs::path root, ml::ComputeUnits units,
                     std::optional<std::string> variant, DownloadUtils::ProgressHandler progress) {
        calls.emplace_back(root, units);
        return real(repo, std::move(names), std::move(root), units, std::move(variant), std::move(progress));
    };
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    // The thread count is set only to show it is dropped: the loaded model reports 0 below.
    configuration.threadCount = 3;
    // The base becomes "home/models", and the models land in "home/models/speaker-diarization"
    // rather than in "custom".
    auto models = download(home_ / "models" / "custom", configuration, fetch);
    ASSERT_TRUE(models.has_value()) << models.error().description;
    // A single call shows that the successful first load needed no repair.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, home_ / "models");
    EXPECT_EQ(calls[0].second, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models->embeddingModel.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models->embeddingModel.configuration().threadCount, 0);
    EXPECT_EQ(models->segmentationModel.bundlePath(),
              home_ / "models" / "speaker-diarization" / "pyannote_segmentation.mlmodelc");
}

TEST_F(DiarizerModelsTest, AFolderAlreadyGoneIsNotReportedAndMissingModelsFail) {
    hub_.publish();
    int fetches = 0;
    // A loader that fails the first call and returns an empty map on the second, counting the
    // calls.
    auto fetch = [&](Repo, std::vector<std::string>, fs::path, ml::ComputeUnits, std::optional<std::string>,
                     DownloadUtils::ProgressHandler) -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
        const int n = ++fetches;
        // The call number is a parameter rather than a capture, because parameters are copied into
        // the coroutine frame while captures die with the temporary lambda.
        return [](int n) -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
            if (n == 1) co_return platform::fail(toError(DiarizerError::processingFailed("broken")));
            co_return DownloadUtils::LoadedModels{};
        }(n);
    };
    // "home/nowhere/speaker-diarization" never exists, so the repair has nothing to delete.
    auto result = download(home_ / "nowhere" / "x", std::nullopt, fetch);
    ASSERT_FALSE(result.has_value());
    // The second fetch succeeds but holds neither model, which download reports as
    // modelDownloadFailed.
    EXPECT_TRUE(isDiarizerError(result.error(), DiarizerError::Case::modelDownloadFailed));
    EXPECT_EQ(fetches, 2);
    auto lines = messages("DownloadUtils");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleting cache and re-downloading\u2026"), lines.end());
    // A folder that is already gone yields neither a success nor a failure line about deletion.
    for (const auto& m : lines) {
        EXPECT_FALSE(m.starts_with("Successfully deleted")) << m;
        EXPECT_FALSE(m.starts_with("Failed to delete cache")) << m;
    }
}

TEST_F(DiarizerModelsTest, LoadTakesTwoSuppliedBundles) {
    // With "CI" set and no configuration, the loaded models use CPU and Neural Engine.
    auto models = DiarizerModels::load(fakes_.segmentationPath, fakes_.embeddingPath, std::nullopt,
                                       platform::Environment().with("CI", "1"));
    ASSERT_TRUE(models.has_value());
    EXPECT_EQ(models->segmentationModel.configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    // load logs only its own line, none of download's.
    EXPECT_EQ(messages("DiarizerModels"), std::vector<std::string>{"Loading predownloaded models"});
    // A missing embedding bundle fails the whole load, even though the segmentation bundle is
    // valid.
    EXPECT_FALSE(DiarizerModels::load(fakes_.segmentationPath, staging_ / "missing.mlmodelc", std::nullopt,
                                      platform::Environment())
                     .has_value());
}

}  // namespace
}  // namespace auralith
