/*
 * Tests the psi reader on file contents and file placement, then the whole load against a local
 * hub serving a fake repository. The reader tests write plda-parameters.json into a temporary
 * folder and compare the decoded values or the exact error descriptions. The load tests run the
 * coroutine on a manual executor and check bundle paths, compute units, the psi vector, log lines
 * and repair messages. The last test wraps the real fetch so it fails once and then drops one
 * model, checking the number and arguments of fetches and the error that names the missing model.
 */
#include "Auralith/diarization/offline/OfflineDiarizerModels.h"

#include <gtest/gtest.h>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "Auralith/foundation/testdata/HubDownloadsTest.h"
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


// Creates the parent folders first; ASSERT_TRUE needs a void function, and on failure it ends only
// this helper, not the calling test.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::writeFileAtomically(p, text).has_value());
}

TEST(OfflinePldaParameters, DecodesLittleEndianFloatsAndRefusesWhatIsNotPsi) {
    testsupport::TempDir dir;
    // Five bytes: one whole float32 plus one trailing byte that must be ignored.
    const std::string five = platform::base64Encode(platform::Bytes{0x00, 0x00, 0xC0, 0x3F, 0x7F});  // 1.5 + 1 byte
    const std::string two = psiBase64({0.25f, -3.0f});
    std::string wrapped;
    // Inserts an escaped line break after every third character of the encoded text, so the reader
    // must skip non-alphabet characters to get the same two values.
    for (std::size_t i = 0; i < two.size(); ++i) wrapped += two.substr(i, 1) + (i % 3 == 2 ? "\\r\\n" : "");
    struct Case {
        const char* label;
        std::string json;
        std::vector<double> values;  // empty: an error
        std::string error;
    };
    // Each case rewrites the same file; an empty error string means success is expected, and
    // otherwise the values vector is not consulted.
    const std::vector<Case> cases = {
        {"five bytes make one value", pldaParametersJson(five), {1.5}, ""},
        {"wrapped text decodes as if unwrapped", pldaParametersJson(wrapped), {0.25, -3.0}, ""},
        {"three bytes", pldaParametersJson(platform::base64Encode(platform::Bytes{1, 2, 3})), {},
         "Processing failed: PLDA psi tensor is empty"},
        {"empty text", pldaParametersJson(""), {}, "Processing failed: PLDA psi tensor is empty"},
        {"a number", R"({"tensors":{"psi":{"data_base64":12}}})", {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"no psi", R"({"tensors":{"phi":{"data_base64":"AAAAAA=="}}})", {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"top level array", R"([{"tensors":{}}])", {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"not Base64", pldaParametersJson("AAAAA"), {}, "Processing failed: Failed to decode PLDA psi parameters"},
    };
    // SCOPED_TRACE attaches the case label to every failure reported in this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeText(dir / "plda-parameters.json", c.json);
        auto psi = OfflineDiarizerModels::readPldaPsi(dir.path());
        if (c.error.empty()) {
            ASSERT_TRUE(psi.has_value()) << psi.error().description;
            EXPECT_EQ(*psi, c.values);
        } else {
            ASSERT_FALSE(psi.has_value());
            EXPECT_TRUE(isOfflineDiarizationError(psi.error(), OfflineDiarizationError::Case::processingFailed));
            EXPECT_EQ(psi.error().description, c.error);
        }
    }
    // Text that is not JSON: the JSON reader's own error.
    writeText(dir / "plda-parameters.json", "{not json");
    auto broken = OfflineDiarizerModels::readPldaPsi(dir.path());
    ASSERT_FALSE(broken.has_value());
    // Malformed JSON is passed through unchanged, so the error's domain is the JSON reader's and
    // not the diarizer's.
    EXPECT_EQ(broken.error().domain, platform::kJsonErrorDomain);
}

TEST(OfflinePldaParameters, TheFirstOfFourCandidatePlacesWins) {
    const std::vector<std::string> places = {"", "speaker-diarization", "speaker-diarization-coreml",
                                             "speaker-diarization-offline"};
    // For each start place, files go there and in every later place, so the value returned shows
    // which candidate won; with first = 2 the files hold 2 and 3, and the result must be {2.0}.
    for (std::size_t first = 0; first < places.size(); ++first) {
        testsupport::TempDir dir;
        // A file in this place and every later one; each holds its place's number.
        for (std::size_t i = first; i < places.size(); ++i)
            writeText(dir / places[i] / "plda-parameters.json",
                      pldaParametersJson(psiBase64({static_cast<float>(i)})));
        auto psi = OfflineDiarizerModels::readPldaPsi(dir.path());
        ASSERT_TRUE(psi.has_value()) << psi.error().description;
        EXPECT_EQ(*psi, std::vector<double>{static_cast<double>(first)}) << places[first];
    }
    // A fresh folder with no file anywhere gives the not-found error naming that folder.
    testsupport::TempDir empty;
    auto missing = OfflineDiarizerModels::readPldaPsi(empty.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().description,
              "Processing failed: PLDA parameters file not found in " + empty.path().string());
}

class OfflineDiarizerModelsTest : public testhub::HubDownloadsTest {
protected:
    // Names the hub repository that the fake files are served under.
    OfflineDiarizerModelsTest() : HubDownloadsTest("Corvexa/speaker-diarization-coreml") {}
    // Writes the fake repository to staging and registers its files with the hub; each test still
    // calls publish itself, after any reply overrides.
    void SetUp() override {
        HubDownloadsTest::SetUp();
        fakes_.writeRepository(staging_.path());
        addFilesToHub(staging_.path());
    }

    platform::Result<OfflineDiarizerModels> load(std::optional<fs::path> directory,
                                                 std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                                 DownloadUtils::LoadModelsFunction fetch = {}) {
        // The coroutine only advances while runUntil drives the executor, here for at most 30
        // seconds.
        auto h = platform::spawn(ex_, OfflineDiarizerModels::load(*downloads_, env_, directory, configuration, {},
                                                                  std::move(fetch)));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }

    testsupport::TempDir staging_;
    OfflineFakes fakes_;
};

TEST_F(OfflineDiarizerModelsTest, DownloadsIntoTheDefaultRootRepairsAFailedLoadAndFixesComputeUnits) {
    // The PLDA bundle's manifest fails once: the first load of the main models cannot finish.
    const std::string manifest = "PldaRho.mlmodelc/manifest.json";
    const std::string content = readText(staging_ / manifest);
    // Shared counter: the first request for the manifest gets 404 and every later one gets the
    // real content, so exactly one repair is needed.
    auto failures = std::make_shared<int>(1);
    hub_.setFileReply(manifest, [failures, content](const testsupport::LoopbackRequest&) {
        if ((*failures)-- > 0) return testsupport::LoopbackReply::text(404, "gone");
        return testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, content};
    });
    // Published after the override, so the failing reply is in place before any download starts.
    hub_.publish();

    // A CPU-only configuration is accepted and changes nothing.
    ml::ModelConfiguration cpu;
    cpu.computeUnits = ml::ComputeUnits::cpuOnly;
    // Passing cpuOnly shows the configuration argument is ignored: segmentation and PldaRho still
    // report all compute units.
    auto models = load(std::nullopt, cpu);
    ASSERT_TRUE(models.has_value()) << models.error().description;
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(env_), modelsRoot());
    const fs::path folder = modelsRoot() / "speaker-diarization";
    // Bundles sit under modelsRoot()/speaker-diarization even though the root passed to load has
    // no repository folder.
    EXPECT_EQ(models->segmentationModel.bundlePath(), folder / "Segmentation.mlmodelc");
    EXPECT_EQ(models->embeddingModel.bundlePath(), folder / "Embedding.mlmodelc");
    EXPECT_EQ(models->pldaRhoModel.bundlePath(), folder / "PldaRho.mlmodelc");
    EXPECT_EQ(models->fbankModel.bundlePath(), folder / "FBank.mlmodelc");
    EXPECT_EQ(models->segmentationModel.configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(models->pldaRhoModel.configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(models->fbankModel.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    const auto floats = testPsi();
    const std::vector<double> psi(floats.begin(), floats.end());
    EXPECT_EQ(models->pldaPsi, psi);
    EXPECT_GT(models->compilationDuration, 0);

    const auto lines = messages("OfflineDiarizerModels");
    // Exactly two lines, the start line and the ready line; the duration between them is not
    // compared.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Loading offline diarization models from " + modelsRoot().string());
    EXPECT_TRUE(lines[1].starts_with("Offline diarization models ready (compile: ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)")) << lines[1];

    // These messages show the folder existed after the failed first load and was deleted before
    // refetching.
    EXPECT_EQ(repairLines(), (std::vector<std::string>{"First load failed: ", "Deleting cache and re-downloading\u2026",
                                                     "Successfully deleted corrupted cache at " + folder.string()}));
}

TEST_F(OfflineDiarizerModelsTest, ASuppliedRepositoryFolderFindsItsParametersFirstAndItsModelsBelowIt) {
    // The user points at the repository folder itself: the cache still
    // looks in <it>/speaker-diarization, the parameters come from <it>.
    hub_.publish();
    const fs::path supplied = home_ / "supplied";
    // A psi of 7 differs from the fake repository's test vector, so the result proves the file
    // directly in the supplied folder was chosen.
    writeText(supplied / "plda-parameters.json", pldaParametersJson(psiBase64({7.0f})));
    auto models = load(supplied);
    ASSERT_TRUE(models.has_value()) << models.error().description;
    EXPECT_EQ(models->pldaPsi, std::vector<double>{7.0});
    EXPECT_EQ(models->segmentationModel.bundlePath(), supplied / "speaker-diarization" / "Segmentation.mlmodelc");
    EXPECT_EQ(messages("OfflineDiarizerModels").front(), "Loading offline diarization models from " + supplied.string());
}

TEST_F(OfflineDiarizerModelsTest, ARepairWithTheFolderGoneRetriesAndMissingModelsAreNamed) {
    struct Call {
        std::vector<std::string> names;
        fs::path root;
        ml::ComputeUnits units;
        std::optional<std::string> variant;
    };
    auto calls = std::make_shared<std::vector<Call>>();
    auto real = downloads_->loadModelsFunction();
    hub_.publish();
    // The first fetch fails; later ones load everything but leave out `dropped`.
    auto makeFetch = [&](std::string dropped) {
        return [calls, real, dropped](Repo repo, std::vector<std::string> names, fs::path root, ml::ComputeUnits units,
                                      std::optional<std::string> variant, DownloadUtils::ProgressHandler progress)
                   -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
            calls->push_back({names, root, units, variant});
            // A capture-free coroutine lambda called at once: n, dropped and the task are
            // parameters so they live in the coroutine frame, whereas captures would die with the
            // temporary lambda.
            return [](std::size_t n, std::string dropped,
                      platform::Task<platform::Result<DownloadUtils::LoadedModels>> load)
                       -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
                // n is the call count after this call was recorded, so only the first fetch fails.
                if (n == 1)
                    co_return platform::fail(toError(OfflineDiarizationError::processingFailed("broken")));
                auto models = co_await std::move(load);
                if (models) models->erase(dropped);
                co_return models;
            }(calls->size(), dropped, real(repo, std::move(names), std::move(root), units, std::move(variant),
                                           std::move(progress)));
        };
    };

    struct Case {
        std::string dropped;
        std::string error;
        std::size_t fetches;
    };
    // A dropped main model gives 2 fetches (the failing one and its successful retry), and the
    // load stops at take; a dropped FBank gives 3, because the main set succeeds and the separate
    // FBank fetch follows.
    for (const Case& c : {Case{"Segmentation.mlmodelc", "Model not loaded: Segmentation", 2},
                          Case{"Embedding.mlmodelc", "Model not loaded: Embedding", 2},
                          Case{"PldaRho.mlmodelc", "Model not loaded: PldaRho", 2},
                          Case{"FBank.mlmodelc", "Model not loaded: FBank", 3}}) {
        SCOPED_TRACE(c.dropped);
        calls->clear();
        log_->clear();
        // A root that never exists and differs per case, so the repair finds nothing to delete.
        const fs::path root = home_ / ("nowhere-" + c.dropped);
        auto result = load(root, std::nullopt, makeFetch(c.dropped));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isOfflineDiarizationError(result.error(), OfflineDiarizationError::Case::modelNotLoaded));
        EXPECT_EQ(result.error().description, c.error);
        ASSERT_EQ(calls->size(), c.fetches);
        // The first fetch asks for the three main models on all compute units with the offline
        // variant.
        EXPECT_EQ(calls->at(0).names, (std::vector<std::string>{"Segmentation.mlmodelc", "Embedding.mlmodelc",
                                                                 "PldaRho.mlmodelc"}));
        EXPECT_EQ(calls->at(0).root, root);
        EXPECT_EQ(calls->at(0).units, ml::ComputeUnits::all);
        EXPECT_EQ(calls->at(0).variant, std::optional<std::string>("offline"));
        if (c.fetches == 3) {
            EXPECT_EQ(calls->at(2).names, std::vector<std::string>{"FBank.mlmodelc"});
            EXPECT_EQ(calls->at(2).units, ml::ComputeUnits::cpuOnly);
        }
        // The folder was never there: the repair says nothing about deleting it.
        const auto lines = messages("DownloadUtils");
        // The host report comes before the first fetch (once per process).
        if (c.dropped == "Segmentation.mlmodelc") {
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines[0].starts_with("Host environment: ")) << lines[0];
        }
        // A repair was attempted, but with no folder neither a deletion success nor a deletion
        // failure is logged.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleting cache and re-downloading\u2026"), lines.end());
        for (const auto& m : lines) {
            EXPECT_FALSE(m.starts_with("Successfully deleted")) << m;
            EXPECT_FALSE(m.starts_with("Failed to delete cache")) << m;
        }
    }
}

}  // namespace
}  // namespace auralith
