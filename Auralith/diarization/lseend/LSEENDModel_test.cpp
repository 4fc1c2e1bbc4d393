// The LS-EEND model wrapper on the test runtime's fake (see
// LSEENDTestModel_testing.h): metadata from the bundle, the state swap, the
// warm-up frames and the "probs" layouts, and loading from the model cache.

#include <gtest/gtest.h>

#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/diarization/lseend/LSEENDModel.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"
#include <fstream>
#include <sstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// Tests LSEENDModel against the fake runtime, whose registered behaviours answer for the bundles
// written here. It covers state swapping, warm-up, refused outputs, the config checks, and loading
// through the model cache from a loopback hub. LSEENDModelTest writes a bundle carrying a
// behaviour and its metadata, then loads it on the CPU. LSEENDModelCacheTest adds an environment
// whose HOME, XDG_DATA_HOME and registry URL point at temporary folders and the local server, so
// load resolves its default folder and its downloads there. The async loads run on a manual
// executor driven by run.
class LSEENDModelTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> load(const char* behaviour = testing::kLseendFake,
                                      const LSEENDMetadata& m = testing::lseendTestMetadata()) {
        // Each behaviour gets its own bundle folder named after it, so several can sit in one
        // temporary directory.
        const fs::path bundle = dir_ / (std::string(behaviour) + ".mlmodelc");
        EXPECT_TRUE(fake_.writeBundle(bundle, m, behaviour));
        // Loading goes through make, so the written metadata must also validate; on failure the
        // error is recorded and nullptr is returned.
        auto model = LSEENDModel::make(bundle, ml::ComputeUnits::cpuOnly);
        EXPECT_TRUE(model.has_value()) << model.error().description;
        return model ? *model : nullptr;
    }
    // A window whose band 0 holds 4 × (frame + 1) and band 2 the negative.
    static std::vector<float> window(const LSEENDMetadata& m) {
        // One chunk's window has inputFrames rows of nMels values, all zero except bands 0 and 2:
        // frame 0 holds 4 and -4, and frame 3 holds 16 and -16.
        std::vector<float> w(static_cast<std::size_t>(m.inputFrames() * m.nMels), 0.0f);
        for (std::int64_t f = 0; f < m.inputFrames(); ++f) {
            w[static_cast<std::size_t>(f * m.nMels)] = 4.0f * static_cast<float>(f + 1);
            w[static_cast<std::size_t>(f * m.nMels + 2)] = -4.0f * static_cast<float>(f + 1);
        }
        return w;
    }

    // fake_ registers the behaviours the bundles name; dir_ keeps the bundles for the test's
    // lifetime.
    testing::LseendFakeRuntime fake_;
    testsupport::TempDir dir_;
};

TEST_F(LSEENDModelTest, PredictionsFollowTheWindowAndTheStateIsSwappedIn) {
    const auto m = testing::lseendTestMetadata();
    // The dense and the padded probs layouts must give the same values.
    for (const char* behaviour : {testing::kLseendFake, testing::kLseendFakePadded}) {
        auto model = load(behaviour);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->metadata(), m);
        auto input = LSEENDInput::make(m);
        ASSERT_TRUE(input.has_value());
        // A mask of two ones means a chunk of two frames with no warm-up, so all eight values come
        // back: two frames of four speakers.
        ASSERT_TRUE((*input)->update(window(m), std::vector<float>{1, 1}));

        auto first = model->predict(**input);
        ASSERT_TRUE(first.has_value()) << first.error().description;
        // Output frame t reads mel frame 3 + (t − 1) × 2: frames 1 and 3.
        ASSERT_EQ(first->size(), 8u);
        // Frame 0 reads mel frame 1, whose band 0 is 8 and band 2 is -8; frame 1 reads mel frame
        // 3, whose band 0 is 16.
        EXPECT_FLOAT_EQ((*first)[0], testing::lseendSigmoid(0.25f * 8));
        EXPECT_FLOAT_EQ((*first)[1], testing::lseendSigmoid(0.25f * -8));
        EXPECT_FLOAT_EQ((*first)[4], testing::lseendSigmoid(0.25f * 16));
        // The last speaker column grows with each call: 1/4096 now, and 2/4096 on the second call.
        EXPECT_EQ((*first)[3], 1 / 4096.0f);  // the first call
        EXPECT_EQ((*first)[7], 1 / 4096.0f);
        // The state the fake returned has replaced the zero state the input started with.
        EXPECT_EQ((*input)->state().tensors[5].getLogical(0), 1.0);

        // With one warm-up frame only frame 1 comes back; the state still advances.
        (*input)->setWarmupFrames(1);
        auto second = model->predict(**input);
        ASSERT_TRUE(second.has_value());
        ASSERT_EQ(second->size(), 4u);
        EXPECT_FLOAT_EQ((*second)[0], testing::lseendSigmoid(0.25f * 16));
        EXPECT_EQ((*second)[3], 2 / 4096.0f);
        // A warm-up equal to or above the chunk size leaves no frames, so predict succeeds with an
        // empty result.
        for (std::int64_t warmup : {2, 3}) {
            (*input)->setWarmupFrames(warmup);
            auto none = model->predict(**input);
            ASSERT_TRUE(none.has_value());
            EXPECT_TRUE(none->empty());
        }
        // After four calls, state tensor 0 reads 4, so the calls that returned nothing still
        // advanced the state.
        EXPECT_EQ((*input)->state().tensors[0].getLogical(0), 4.0);
        (*input)->resetState();
        // resetState zeros the held arrays in place.
        EXPECT_EQ((*input)->state().tensors[0].getLogical(0), 0.0);
    }
}

TEST_F(LSEENDModelTest, UnusableOutputsAreInferenceFailures) {
    const auto m = testing::lseendTestMetadata();
    // The strided layout's innermost probs stride is 2, which predict refuses.
    auto strided = load(testing::kLseendFakeStrided);
    ASSERT_TRUE(strided);
    auto input = LSEENDInput::make(m);
    ASSERT_TRUE((*input)->update(window(m), std::vector<float>{1, 1}));
    auto out = strided->predict(**input);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(isLSEENDError(out.error(), LSEENDError::Case::inferenceFailed));
    EXPECT_EQ(out.error().description,
              "Probs innermost stride must be 1. CoreML model produced strides: [16, 8, 2].");
    // State tensor 0 reads 1 because the swap happened before the stride was checked.
    EXPECT_EQ((*input)->state().tensors[0].getLogical(0), 1.0);  // already swapped

    // A missing output leaves the state as it was.
    auto description = testing::lseendDescription(m);
    // Renaming the last state output, both in the description and in the behaviour's results,
    // still lets make succeed but leaves predict without dec_scale_new.
    description.outputs.back().name = "dec_scale_other";
    ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "missing.mlmodelc", description, "missing"));
    fake_.runtime->registerBehaviour("missing", [](const ml::TestPrediction& p) {
        auto outputs = testing::runLseendFake(p, testing::LseendProbsLayout::dense);
        if (outputs) outputs->emplace("dec_scale_other", outputs->at("dec_scale_new"));
        if (outputs) outputs->erase("dec_scale_new");
        return outputs;
    });
    auto missing = LSEENDModel::make(dir_ / "missing.mlmodelc", ml::ComputeUnits::cpuOnly);
    ASSERT_TRUE(missing.has_value()) << missing.error().description;
    auto fresh = LSEENDInput::make(m);
    // Keeping the original array lets the test check identity afterwards, not just equal values.
    const auto before = (*fresh)->state().tensors[0];
    ASSERT_TRUE((*fresh)->update(window(m), std::vector<float>{1, 1}));
    out = (*missing)->predict(**fresh);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().description, "Failed to extract predictions from CoreML model.");
    // The very same array is still held, so no partial state was swapped in.
    EXPECT_TRUE((*fresh)->state().tensors[0].isSameArray(before));

    // A model failure is passed on unchanged.
    auto model = load();
    // The fake's next prediction fails once with this error, and its description comes back
    // unchanged.
    fake_.runtime->failPredictions(testing::kLseendFake, platform::Error::make("ml", 0, "generic", "boom"), 1);
    out = model->predict(**fresh);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().description, "boom");
}

TEST_F(LSEENDModelTest, TheConfigMustBeThereAndUsable) {
    const auto m = testing::lseendTestMetadata();
    // A bundle with no creator metadata at all has no config key.
    auto noConfig = testing::lseendDescription(m);
    noConfig.metadata.creatorDefined.clear();
    ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "none.mlmodelc", noConfig, testing::kLseendFake));
    auto model = LSEENDModel::make(dir_ / "none.mlmodelc", ml::ComputeUnits::cpuOnly);
    ASSERT_FALSE(model.has_value());
    EXPECT_TRUE(isLSEENDError(model.error(), LSEENDError::Case::initializationFailed));
    EXPECT_EQ(model.error().description, "No `config` found in model metadata");

    auto broken = testing::lseendDescription(m);
    // A config holding only chunkSize fails in the decoder on a missing key, so the error is in
    // the JSON domain.
    broken.metadata.creatorDefined["config"] = "{\"chunkSize\": 2}";
    ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "broken.mlmodelc", broken, testing::kLseendFake));
    model = LSEENDModel::make(dir_ / "broken.mlmodelc", ml::ComputeUnits::cpuOnly);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().domain, platform::kJsonErrorDomain);  // the decoder's own error

    auto zeroHop = m;
    // A zero hop decodes but fails validation.
    zeroHop.hopLength = 0;
    ASSERT_TRUE(fake_.writeBundle(dir_ / "hop.mlmodelc", zeroHop));
    model = LSEENDModel::make(dir_ / "hop.mlmodelc", ml::ComputeUnits::cpuOnly);
    ASSERT_FALSE(model.has_value());
    EXPECT_TRUE(isLSEENDError(model.error(), LSEENDError::Case::initializationFailed));

    // A folder that was never written fails at the model load itself.
    EXPECT_FALSE(LSEENDModel::make(dir_ / "nothing.mlmodelc", ml::ComputeUnits::cpuOnly).has_value());
}

class LSEENDModelCacheTest : public LSEENDModelTest {
protected:
    // HOME and XDG_DATA_HOME point into the temporary home, and the registry URL points at the
    // loopback server.
    LSEENDModelCacheTest() {
        env_ = platform::Environment(std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()},
                                                                        {"REGISTRY_URL", server_.baseUrl()}});
        // registry_ and downloads_ are built in the constructor body, after env_ is assigned,
        // which is why they are held by pointer.
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
        platform::setRedactPrivate(false);  // the log lines are compared whole
    }
    // Turns redaction back on so later tests see private values hidden again.
    ~LSEENDModelCacheTest() override { platform::setRedactPrivate(true); }

    // The hub's copy of the fake bundle at `path` in the remote repository.
    void publishBundle(const std::string& path) {
        // A fake bundle is written locally, and only its manifest file is published under path.
        const fs::path local = dir_ / "served.mlmodelc";
        ASSERT_TRUE(fake_.writeBundle(local));
        std::ifstream in(local / ml::kManifestFileName);
        std::stringstream manifest;
        manifest << in.rdbuf();
        hub_.addFile(path + "/" + ml::kManifestFileName, manifest.str());
    }
    template <class T>
    T run(platform::Task<T> task) {
        // The task only advances while the manual executor runs it; the wait gives up after 20
        // seconds and records a failure.
        auto handle = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(20)));
        return handle.value();
    }

    testsupport::LoopbackServer server_;
    // The hub serves from server_, which is declared just above so it is built first.
    testhub::FakeModelHub hub_{server_, "Corvexa/ls-eend-coreml"};
    testsupport::TempDir home_;
    platform::ManualExecutor ex_;
    platform::CurlHttpClient http_;
    // reporter_ needs ex_, which is declared before it.
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
};

TEST_F(LSEENDModelCacheTest, ACachedModelLoadsWithoutRequestOrLogLine) {
    using L = ModelNames::LSEEND;
    // The hub also offers the bundle, so any request would show in its counters.
    publishBundle("optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc");
    hub_.publish();
    // The default models folder here is Auralith/Models under XDG_DATA_HOME, followed by the
    // repository folder and the remote path.
    const fs::path bundle = home_ / "data" / "Auralith" / "Models" / "ls-eend" / "dih3" / "optimized" / "dih3" /
                            "100ms" / "ls_eend_dih3_100ms.mlmodelc";
    ASSERT_TRUE(fake_.writeBundle(bundle));
    platform::ScopedLogCapture logs;
    // No cache directory is given, so the default folder is used, and cpuAndGPU must reach the
    // runtime's load.
    auto model = run(LSEENDModel::load(*downloads_, env_, L::Variant::dihard3, L::StepSize::step100ms, std::nullopt,
                                       ml::ComputeUnits::cpuAndGPU));
    ASSERT_TRUE(model.has_value()) << model.error().description;
    EXPECT_EQ((*model)->model().bundlePath(), bundle);
    EXPECT_EQ(fake_.runtime->loads().back().configuration.computeUnits, ml::ComputeUnits::cpuAndGPU);
    // A cache hit logs nothing, lists no folder and requests no file.
    EXPECT_TRUE(logs->linesOfCategory("LS-EEND Model").empty());
    EXPECT_TRUE(hub_.listedFolders().empty());
    EXPECT_EQ(hub_.fileRequests(), 0u);
}

TEST_F(LSEENDModelCacheTest, AMissingModelIsDownloadedIntoItsRepositoryFolder) {
    using L = ModelNames::LSEEND;
    publishBundle("optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc");
    // Other step sizes on the hub must not be fetched; only the 300 ms folder is downloaded.
    hub_.addFile("optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc/manifest.json", "{}");  // another step: not fetched
    hub_.addFolder("optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc");                    // listed, but empty
    hub_.publish();
    platform::ScopedLogCapture logs;
    const fs::path cache = dir_ / "cache";
    auto model = run(LSEENDModel::load(*downloads_, env_, L::Variant::ami, L::StepSize::step300ms, cache,
                                       ml::ComputeUnits::cpuOnly));
    ASSERT_TRUE(model.has_value()) << model.error().description;
    const fs::path folder = cache / "ls-eend" / "ami" / "optimized" / "ami" / "300ms" / "ls_eend_ami_300ms.mlmodelc";
    EXPECT_EQ((*model)->model().bundlePath(), folder);
    // Exactly one file request is made: the published manifest.
    EXPECT_EQ(hub_.fileRequests(), 1u);
    const auto lines = logs->linesOfCategory("LS-EEND Model");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::info);
    // The log line names the local folder and the remote relative path and ends with an ellipsis
    // character.
    EXPECT_EQ(lines[0].message, "Models not found in cache at " + folder.string() +
                                    "; downloading optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc\u2026");

    // A download that brings nothing.
    auto missing = run(LSEENDModel::load(*downloads_, env_, L::Variant::ami, L::StepSize::step500ms, cache,
                                         ml::ComputeUnits::cpuOnly));
    // The 500 ms folder is listed but empty, so the download succeeds and the bundle is still
    // absent.
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(isLSEENDError(missing.error(), LSEENDError::Case::initializationFailed));
    // The expected path in the message is the file name alone, without the repository sub-path.
    EXPECT_EQ(missing.error().description,
              "HF download completed but mlmodelc missing at " +
                  (cache / "ls-eend/ami/optimized/ami/500ms/ls_eend_ami_500ms.mlmodelc").string() +
                  ". Expected HF path: 500ms/ls_eend_ami_500ms.mlmodelc");
}

}  // namespace
}  // namespace auralith
