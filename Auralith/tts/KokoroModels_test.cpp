/*
 * Tests Kokoro model loading through a fixture that writes test bundles, records loader calls and
 * queued loader failures, and captures predictions and log lines. They cover variant ordering, the
 * noise mapping, the defaults used when input shapes cannot be read, download with warm-up, both
 * outcomes of the one-time repair, errors that must leave hand-placed files alone, and the model
 * cache's load-once behaviour. They also check the context-less synthesizer error and directory
 * sizing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Auralith/tts/testing/KokoroWholeModelFixture.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/accel/Half.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testmodels::KokoroWholeModelShape;
using V = TtsVariant;

// Uses the whole-model fixture's temporary home, bundle writer, loader recorder, runtime and log
// capture.
class KokoroModelsTest : public testmodels::KokoroWholeModelFixture {};

// An empty or absent request gives 5s then 15s; an explicit pair sorts by bundle name, which puts
// 15s first.
TEST(KokoroModelSet, VariantOrderFollowsBundleNames) {
    struct Case {
        std::optional<std::set<V>> requested;
        std::vector<V> expected;
    } cases[] = {
        {std::nullopt, {V::fiveSecond, V::fifteenSecond}},
        {std::set<V>{}, {V::fiveSecond, V::fifteenSecond}},
        {std::set<V>{V::fifteenSecond, V::fiveSecond}, {V::fifteenSecond, V::fiveSecond}},
        {std::set<V>{V::fiveSecond}, {V::fiveSecond}},
    };
    for (const auto& c : cases) EXPECT_EQ(TtsModels::orderedVariants(c.requested), c.expected);
}

// Checks the exact endpoints and midpoint of the mapping and that equal seeds give equal
// sequences.
TEST(KokoroModelSet, NoiseMapsTheDrawExactlyOntoMinusOneToOne) {
    EXPECT_EQ(KokoroSynthesizer::noiseValue(0), -1.0f);
    EXPECT_EQ(KokoroSynthesizer::noiseValue(1u << 23), 0.0f);
    EXPECT_EQ(KokoroSynthesizer::noiseValue(1u << 24), 1.0f);
    EXPECT_EQ(KokoroSynthesizer::noiseValue(1), -1.0f + 0x1p-23f);
    EXPECT_TRUE(KokoroSynthesizer::generateNoise(0).empty());

    std::vector<float> a(10000), b(10000);
    KokoroSynthesizer::NoiseEngine first(42), second(42);
    KokoroSynthesizer::generateNoise(a, first);
    KokoroSynthesizer::generateNoise(b, second);
    EXPECT_EQ(a, b);
    for (float v : a) {
        ASSERT_GE(v, -1.0f);
        ASSERT_LE(v, 1.0f);
        // Every value lies on the 2^-23 grid.
        ASSERT_EQ((v + 1.0f) * 0x1p23f, std::floor((v + 1.0f) * 0x1p23f));
    }
}

// Each case writes a bundle with the given inputs and checks what the two readers return for it.
TEST_F(KokoroModelsTest, InputReadersFallBackToTheirDefaults) {
    struct Case {
        ml::ModelDescription description;
        int ids;
        int width;
    };
    auto withInputs = [](std::vector<ml::FeatureDescription> inputs) {
        ml::ModelDescription d;
        d.inputs = std::move(inputs);
        d.outputs = {ml::arrayFeature("audio", ml::DataType::float32, {})};
        return d;
    };
    // Only the first case declares usable shapes; a one-dimensional shape, a missing input and a
    // zero last dimension each fall back to 124 and 256.
    const Case cases[] = {
        {withInputs({ml::arrayFeature("input_ids", ml::DataType::int32, {1, 512}),
                     ml::arrayFeature("ref_s", ml::DataType::float32, {1, 128})}),
         512, 128},
        {withInputs({ml::arrayFeature("input_ids", ml::DataType::int32, {0})}), 124, 256},
        {withInputs({ml::arrayFeature("other", ml::DataType::int32, {1, 5})}), 124, 256},
        {withInputs({ml::arrayFeature("input_ids", ml::DataType::int32, {1, 0}),
                     ml::arrayFeature("ref_s", ml::DataType::float32, {256})}),
         124, 256},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own bundle path so loads do not collide.
        const fs::path bundle = home_.path() / ("m" + std::to_string(index++) + ".mlmodelc");
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, c.description, "kokoro"));
        auto model = ml::Model::load(bundle);
        ASSERT_TRUE(model) << model.error().description;
        EXPECT_EQ(KokoroSynthesizer::inputIdsLength(*model), c.ids);
        EXPECT_EQ(KokoroSynthesizer::referenceDimension(*model), c.width);
    }
}

// Distinct token lengths (16 and 48) let each warm-up prediction be matched to its model by the
// input_ids shape.
TEST_F(KokoroModelsTest, DownloadLoadsBothVariantsAndWarmsThemUpWithTheirShapes) {
    writeBundle(V::fiveSecond, {.tokens = 16, .width = 256});
    writeBundle(V::fifteenSecond, {.tokens = 48, .width = 256, .sourceNoise = true});
    auto models = run(TtsModels::download(services(), std::nullopt, std::nullopt, ml::ComputeUnits::cpuOnly));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->availableVariants(), (std::set<V>{V::fiveSecond, V::fifteenSecond}));
    // Both variants go through one loader call, in 5s-then-15s order, with no single-variant name.
    ASSERT_EQ(loaderCalls_.size(), 1u);
    EXPECT_EQ(loaderCalls_[0].names,
              (std::vector<std::string>{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}));
    EXPECT_FALSE(loaderCalls_[0].variant);

    // Warm-up is the only source of predictions here, one per variant.
    const auto predictions = runtime_->predictions("kokoro");
    ASSERT_EQ(predictions.size(), 2u);
    for (const auto& p : predictions) {
        const bool fifteen = p.bundle.filename() == "kokoro_21_15s.mlmodelc";
        const auto ids = p.inputs.at("input_ids").multiArrayValue();
        EXPECT_EQ(ids->shape(), (ml::Shape{1, fifteen ? 48 : 16}));
        EXPECT_EQ(ids->getLogical(0), 0);
        EXPECT_EQ(p.inputs.at("attention_mask").multiArrayValue()->getLogical(3), 1);
        EXPECT_EQ(p.inputs.at("ref_s").multiArrayValue()->shape(), (ml::Shape{1, 256}));
        EXPECT_EQ(p.inputs.at("random_phases").multiArrayValue()->shape(), (ml::Shape{1, 9}));
        // Only the 15-second bundle declares source_noise, so only its warm-up sends noise.
        EXPECT_EQ(p.inputs.contains("source_noise"), fifteen);
        if (fifteen) {
            const auto noise = p.inputs.at("source_noise").multiArrayValue();
            EXPECT_EQ(noise->shape(), (ml::Shape{1, 360000, 9}));
            EXPECT_EQ(noise->dataType(), ml::DataType::float16);
            float lo = 2, hi = -2;
            for (std::int64_t i = 0; i < 1000; ++i) {
                lo = std::min(lo, noise->getFloat(i));
                hi = std::max(hi, noise->getFloat(i));
            }
            EXPECT_LT(lo, -0.5f);  // real noise, not zeros
            EXPECT_GT(hi, 0.5f);
        }
    }
    EXPECT_TRUE(log_->contains("Warm-up completed for 5s in "));
    EXPECT_TRUE(log_->contains("Warm-up completed for 15s in "));
}

// A failing prediction engine must not fail the download; the completion timing is still logged
// because warm-up returns normally.
TEST_F(KokoroModelsTest, AMissingBundleIsModelNotFoundAndAWarmUpFailureOnlyWarns) {
    writeBundle(V::fifteenSecond);
    runtime_->failPredictions("kokoro", ml::mlError(ml::MLErrorCode::generic, "engine down"));
    auto fifteen =
        run(TtsModels::download(services(), std::set<V>{V::fifteenSecond}, std::nullopt, ml::ComputeUnits::all));
    ASSERT_TRUE(fifteen) << fifteen.error().description;
    // With exactly one variant requested, its bundle name is passed as the variant argument.
    EXPECT_EQ(loaderCalls_.back().variant, std::optional<std::string>("kokoro_21_15s.mlmodelc"));
    EXPECT_TRUE(log_->contains("Warm-up prediction failed for variant 15s: engine down", platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("Warm-up completed for 15s in "));

    // With no 5-second bundle on disk, asking for both variants ends with modelNotFound for the
    // 5-second bundle name.
    auto both = run(TtsModels::download(services(), std::nullopt, std::nullopt, ml::ComputeUnits::all));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().description, "Model kokoro_21_5s.mlmodelc not found");
    EXPECT_TRUE(isTTSError(both.error(), TTSError::Case::modelNotFound));
}

// A missing-file error is not final, so a repair runs; with no kokoro folder present, neither
// deletion message appears.
TEST_F(KokoroModelsTest, ARepairWithoutAKokoroFolderLogsNoDeletionAndTriesAgain) {
    loaderFailures_.push_back(platform::Error::make(ModelFileError::kDomain, ModelFileError::fileNoSuchFile,
                                                    "fileNoSuchFile", "Model file not found: kokoro_21_5s.mlmodelc"));
    // The second failure is what download returns, after exactly two loader calls.
    loaderFailures_.push_back(platform::Error::make("NSURLErrorDomain", -1009, "offline", "offline"));
    auto models = run(TtsModels::download(services(), std::set<V>{V::fiveSecond}, std::nullopt, ml::ComputeUnits::all));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().description, "offline");
    EXPECT_EQ(loaderCalls_.size(), 2u);
    EXPECT_TRUE(log_->contains("First load failed: Model file not found: kokoro_21_5s.mlmodelc",
                               platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("Deleting cache and re-downloading\u2026"));
    EXPECT_FALSE(log_->contains("Successfully deleted corrupted cache"));
    EXPECT_FALSE(log_->contains("Failed to delete cache"));
}

// The first run fails twice, so the folder set aside must come back with the user's file intact.
TEST_F(KokoroModelsTest, AFailedRepairPutsTheFolderBackAndASuccessfulOneKeepsTheUsersEntries) {
    const fs::path folder = modelsFolder() / "kokoro";
    fs::create_directories(folder / "notes");
    std::ofstream(folder / "notes" / "mine.txt") << "mine";
    const auto missing = platform::Error::make(ModelFileError::kDomain, ModelFileError::fileNoSuchFile,
                                               "fileNoSuchFile", "Model file not found");
    loaderFailures_ = {missing, missing};
    EXPECT_FALSE(run(TtsModels::download(services(), std::set<V>{V::fiveSecond}, std::nullopt, ml::ComputeUnits::all)));
    EXPECT_TRUE(log_->contains("Successfully deleted corrupted cache at " + folder.string()));
    EXPECT_TRUE(fs::exists(folder / "notes" / "mine.txt"));

    loaderFailures_ = {missing};
    // The second attempt finds a fresh bundle (as a download would bring).
    writeBundle(V::fiveSecond);
    fs::rename(folder, modelsFolder() / "fresh");
    fs::create_directories(folder);
    std::ofstream(folder / "mine.txt") << "mine";
    const auto first = loaderCalls_.size();
    auto services = this->services();
    auto inner = services.loader;
    services.loader = [&, inner](Repo repo, std::vector<std::string> names, fs::path root, ml::ComputeUnits units,
                                 std::optional<std::string> variant, DownloadUtils::ProgressHandler progress) {
        // On the retry, once the original folder has been moved aside, the fresh bundle takes its
        // place, just as a download would.
        if (loaderCalls_.size() > first) fs::rename(modelsFolder() / "fresh", folder);
        return inner(repo, std::move(names), std::move(root), units, std::move(variant), std::move(progress));
    };
    auto repaired = run(TtsModels::download(services, std::set<V>{V::fiveSecond}, std::nullopt, ml::ComputeUnits::all));
    ASSERT_TRUE(repaired) << repaired.error().description;
    // After a successful repair the user's file is merged back, the new bundle stays and the aside
    // folder is gone.
    EXPECT_TRUE(fs::exists(folder / "mine.txt"));
    EXPECT_TRUE(fs::exists(folder / "kokoro_21_5s.mlmodelc"));
    EXPECT_FALSE(fs::exists(modelsFolder() / "kokoro.tts-repair"));
}

// Hand-placed bundles that cannot run here come back as an error with every
// file in place and no request to the hub.
TEST_F(KokoroModelsTest, HandPlacedBundlesSurviveAMissingRuntime) {
    const fs::path folder = modelsFolder() / "kokoro";
    std::size_t files = 0;
    // Non-bundle required files are written as small placeholders; each bundle is valid but names
    // a runtime this process does not have.
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::kokoro, std::nullopt)) {
        if (!name.ends_with(".mlmodelc")) {
            fs::create_directories(folder);
            std::ofstream(folder / name) << "{}";
            continue;
        }
        // A valid bundle, then naming a runtime this process lacks.
        const fs::path bundle = folder / name;
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, testmodels::kokoroWholeModelDescription({}), "kokoro"));
        std::ifstream in(bundle / "manifest.json");
        auto manifest = nlohmann::json::parse(in);
        manifest["runtime"] = "parlowen-absent";
        std::ofstream(bundle / "manifest.json") << manifest.dump();
    }
    // The file count before download is the baseline that must survive unchanged.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
    auto services = this->services();
    services.loader = {};  // the package's real loading
    auto models = run(TtsModels::download(services, std::nullopt, std::nullopt, ml::ComputeUnits::all));
    ASSERT_FALSE(models);
    // A runtime-unavailable error is in the ML domain, so it is final: nothing is moved and no hub
    // request is made.
    EXPECT_TRUE(models.error().is(ml::kMLErrorDomain, static_cast<int>(ml::MLErrorCode::runtimeUnavailable)))
        << models.error().description;
    std::size_t remaining = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) remaining += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(remaining, files);
    EXPECT_EQ(hub_.listingRequests() + hub_.fileRequests(), 0u);
    EXPECT_FALSE(log_->contains("Deleting cache and re-downloading"));
}

// ---- Model cache

TEST_F(KokoroModelsTest, CacheLoadsBothVariantsOnceAndLogsThem) {
    writeBundle(V::fiveSecond, {.tokens = 16, .width = 8});
    writeBundle(V::fifteenSecond, {.tokens = 48, .width = 12});
    KokoroModelCache cache(ex_, services(), std::nullopt, ml::ComputeUnits::all);
    // An empty set means both variants, and the log shows them in 5s, 15s order followed by one
    // ready line.
    ASSERT_TRUE(run(cache.loadModelsIfNeeded(std::set<V>{})));
    const auto lines = log_->linesOfCategory("KokoroModelCache");
    std::vector<std::string> messages;
    for (const auto& l : lines) messages.push_back(l.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Loaded Kokoro 5s model from cache",
                                                  "Loaded Kokoro 15s model from cache",
                                                  "Kokoro models ready: [5s, 15s]"}));
    EXPECT_EQ(*run(cache.tokenLength(V::fiveSecond)), 16);
    EXPECT_EQ(*run(cache.tokenLength(V::fifteenSecond)), 48);
    EXPECT_EQ(*run(cache.resolveReferenceDimension()), 12);  // the 15-second model's width

    // Nothing is missing on the second call: no further loader call and no new log lines.
    ASSERT_TRUE(run(cache.loadModelsIfNeeded(std::nullopt)));
    EXPECT_EQ(loaderCalls_.size(), 1u);
    EXPECT_EQ(log_->linesOfCategory("KokoroModelCache").size(), 3u);
}

// Preloading fills the cache directly, so loading both variants needs no loader and logs nothing.
TEST_F(KokoroModelsTest, PreloadedModelsNeedNoDownloadAndTheWidthComesFromTheFifteenSecondModel) {
    writeBundle(V::fiveSecond, {.tokens = 16, .width = 8});
    writeBundle(V::fifteenSecond, {.tokens = 48, .width = 12});
    auto five = ml::Model::load(modelsFolder() / "kokoro" / "kokoro_21_5s.mlmodelc");
    auto fifteen = ml::Model::load(modelsFolder() / "kokoro" / "kokoro_21_15s.mlmodelc");
    KokoroModelCache cache(ex_, services(), std::nullopt, ml::ComputeUnits::all);
    run(cache.registerPreloaded({{V::fiveSecond, *five}, {V::fifteenSecond, *fifteen}}));
    ASSERT_TRUE(run(cache.loadModelsIfNeeded(std::nullopt)));
    EXPECT_TRUE(loaderCalls_.empty());
    EXPECT_TRUE(log_->linesOfCategory("KokoroModelCache").empty());
    EXPECT_EQ(*run(cache.resolveReferenceDimension()), 12);
}

// Only the 15-second bundle exists, and only it is requested to learn the width.
TEST_F(KokoroModelsTest, ReferenceWidthOnAnEmptyCacheLoadsOnlyTheFifteenSecondModel) {
    writeBundle(V::fifteenSecond, {.tokens = 48, .width = 12});
    KokoroModelCache cache(ex_, services(), std::nullopt, ml::ComputeUnits::all);
    auto width = run(cache.resolveReferenceDimension());
    ASSERT_TRUE(width) << width.error().description;
    EXPECT_EQ(*width, 12);
    ASSERT_EQ(loaderCalls_.size(), 1u);
    EXPECT_EQ(loaderCalls_[0].names, std::vector<std::string>{"kokoro_21_15s.mlmodelc"});

    // A variant the model set cannot give is modelNotFound with its file name.
    auto five = run(cache.model(V::fiveSecond));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().description, "Model kokoro_21_5s.mlmodelc not found");
}

// A default-constructed context has no model cache, so both operations fail before any loading.
TEST_F(KokoroModelsTest, SynthesizerOperationsNeedABoundModelCache) {
    const std::string message =
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";
    auto loaded = run(KokoroSynthesizer::loadModels({}, std::nullopt));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().description, "Processing failed: " + message);
    auto model = run(KokoroSynthesizer::model({}, V::fiveSecond));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().description, "Processing failed: " + message);
    EXPECT_TRUE(isTTSError(model.error(), TTSError::Case::processingFailed));
}

// A missing folder counts as zero; files in nested and hidden directories are all counted, 10 + 25
// = 35 bytes.
TEST(KokoroModelSet, DirectorySizeCountsEveryFileBelowTheFolder) {
    testsupport::TempDir dir;
    EXPECT_EQ(KokoroSynthesizer::directorySize(dir.path() / "missing"), 0);
    fs::create_directories(dir.path() / "a" / ".hidden");
    std::ofstream(dir.path() / "top.bin") << std::string(10, 'x');
    std::ofstream(dir.path() / "a" / ".hidden" / "deep.bin") << std::string(25, 'y');
    EXPECT_EQ(KokoroSynthesizer::directorySize(dir.path()), 35);
}

}  // namespace
}  // namespace auralith
