// The Sortformer model step on the test runtime's fake (see
// SortformerTestModel_testing.h): input padding and lengths, the output
// names and types it reads, and loading from disk and through the hub.

#include <gtest/gtest.h>

#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/diarization/sortformer/SortformerModels.h"
#include "Auralith/diarization/sortformer/testing/SortformerModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testing::SortformerOutputStyle;

// Embedding width per frame. It matches preEncoderDims of the configurations used here, whose FIFO
// and cache shapes end in 512.
constexpr int kDims = 512;

template <class T>
T run(platform::Task<T> task) {
    return testing::runTask(std::move(task));
}

// Frames whose first values are 0.25, 0.5, 0.75, 1 times (frame + 1) / 8 and the rest 7.
std::vector<float> memoryOf(int frames) {
    std::vector<float> out;
    // For example, value 3 of frame 1 is 0.25 * 4 * 2 / 8 = 0.25. The packing test reads exactly
    // such values back out of the predictions.
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < kDims; ++j) out.push_back(j < 4 ? 0.25f * static_cast<float>(j + 1) * static_cast<float>(f + 1) / 8 : 7.0f);
    return out;
}

// Sets the platform's float16-output flag for one scope and restores the previous value in the
// destructor, so one test's setting cannot leak into later tests.
struct ScopedFloat16Outputs {
    explicit ScopedFloat16Outputs(bool reads) : before(ml::readsFloat16Outputs()) { ml::setReadsFloat16Outputs(reads); }
    ~ScopedFloat16Outputs() { ml::setReadsFloat16Outputs(before); }
    bool before;
};

class SortformerModelsTest : public ::testing::Test {
protected:
    // Writes a fake bundle in the given output style into the temp dir, then loads it from disk.
    // Distinct names let one test keep several bundles side by side.
    SortformerModels loaded(SortformerOutputStyle style, const std::string& name = "model.mlmodelc") {
        const fs::path bundle = dir_ / name;
        EXPECT_TRUE(fake_.writeBundle(bundle, config_, style));
        auto models = run(SortformerModels::load(config_, bundle));
        EXPECT_TRUE(models.has_value()) << models.error().description;
        return *models;
    }
    ml::MultiArray lastInput(const std::string& name) const {
        // Reads the inputs of the latest prediction the fake runtime recorded, so assertions check
        // exactly what runMainModel sent.
        const auto calls = fake_.runtime->predictions(testing::kSortformerFake);
        return calls.back().inputs.at(name).multiArrayValue().value();
    }

    SortformerConfig config_ = SortformerConfig::fastV2_1();
    testing::SortformerFakeRuntime fake_;
    testsupport::TempDir dir_;
};

TEST_F(SortformerModelsTest, ShortChunkIsPaddedAndCarriesItsRealLength) {
    auto models = loaded(SortformerOutputStyle::outNames);
    // Leftovers of a full chunk must not survive into the short one.
    ASSERT_TRUE(models.runMainModel(testing::sortformerTestChunk(500, 112), 112, {}, 0, {}, 0));
    // 104 real mel frames go into the 112-frame array. Frames 104 to 111 must be zero and
    // chunk_lengths must say 104.
    auto out = models.runMainModel(testing::sortformerTestChunk(0, 104), 104, {}, 0, {}, 0);
    ASSERT_TRUE(out.has_value()) << out.error().description;

    const auto chunk = lastInput("chunk");
    EXPECT_EQ(chunk.shape(), (ml::Shape{1, 112, 128}));
    // With the pattern starting at 0, band 4 of frame 103 holds 103. This shows the real frames
    // arrive unshifted.
    EXPECT_EQ(chunk.getAt({0, 103, 4}), 103.0);
    for (std::int64_t f = 104; f < 112; ++f)
        for (std::int64_t b = 0; b < 128; ++b) ASSERT_EQ(chunk.getAt({0, f, b}), 0.0) << f;
    EXPECT_EQ(lastInput("chunk_lengths").getLogical(0), 104.0);
    // 104 / 8 gives 13 valid output frames, yet the embeddings hold 14 frames (112 / 8), covering
    // the whole padded array.
    EXPECT_EQ(out->chunkLength, 13);
    ASSERT_EQ(out->chunkEmbeddings.size(), 14u * kDims);
    EXPECT_EQ(out->chunkEmbeddings[12 * kDims + 4], 12 * 8 + 3.5f);  // output frame 12 covers mel frames 96 ..< 104
    EXPECT_EQ(out->chunkEmbeddings[12 * kDims + 128 + 4], 12 * 8 + 3.5f);
    // 188 cache + 40 FIFO + 14 chunk rows of 4 speakers each: the predictions span every slot of
    // the three arrays, not only the real frames.
    ASSERT_EQ(out->predictions.size(), (188u + 40 + 14) * 4);
    // With both memories empty, chunk frame 5 lands in prediction row 5. This shows the fake packs
    // rows by the memories' lengths, not by their array sizes.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out->predictions[static_cast<std::size_t>(5 * 4 + k)], out->chunkEmbeddings[5 * kDims + k]);
}

TEST_F(SortformerModelsTest, MemoriesArePackedByTheirLengthsAndEmptyOnesSentAsZeros) {
    auto models = loaded(SortformerOutputStyle::outNames);
    // A cache of 2 frames and a FIFO of 3: rows 0 and 1 are cache, rows 2 to 4 are FIFO, and chunk
    // frame 0 becomes row 5.
    auto out = models.runMainModel(testing::sortformerTestChunk(0, 112), 112, memoryOf(2), 2, memoryOf(3), 3);
    ASSERT_TRUE(out.has_value()) << out.error().description;
    EXPECT_EQ(lastInput("spkcache_lengths").getLogical(0), 2.0);
    EXPECT_EQ(lastInput("fifo_lengths").getLogical(0), 3.0);
    const auto& p = out->predictions;
    EXPECT_EQ(p[1 * 4 + 3], 1.0f * 2 / 8);  // cache frame 1
    EXPECT_EQ(p[4 * 4 + 3], 1.0f * 3 / 8);  // FIFO frame 2
    EXPECT_EQ(p[5 * 4 + 0], out->chunkEmbeddings[0]);

    // This call follows one with non-empty memories. Both arrays must be zeroed again and both
    // lengths reset to 0, not left at the previous values.
    out = models.runMainModel(testing::sortformerTestChunk(0, 112), 112, {}, 0, {}, 0);
    ASSERT_TRUE(out.has_value());
    for (const char* name : {"fifo", "spkcache"}) {
        const auto values = lastInput(name).toFloats();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) << name;
        EXPECT_EQ(lastInput(std::string(name) + "_lengths").getLogical(0), 0.0) << name;
    }
    EXPECT_EQ(out->predictions[0], out->chunkEmbeddings[0]);
}

TEST_F(SortformerModelsTest, ReadsEitherOutputNamesAndFloat16EmbeddingsWhereThePlatformDoes) {
    const auto chunk = testing::sortformerTestChunk(40, 112);
    // The _out-named float32 model is the reference, and the other output styles must match it
    // exactly.
    auto reference = loaded(SortformerOutputStyle::outNames, "out.mlmodelc").runMainModel(chunk, 112, memoryOf(4), 4, memoryOf(1), 1);
    ASSERT_TRUE(reference.has_value());
    for (auto style : {SortformerOutputStyle::plainNames, SortformerOutputStyle::float16Embs}) {
        auto models = loaded(style, style == SortformerOutputStyle::plainNames ? "plain.mlmodelc" : "half.mlmodelc");
        auto out = models.runMainModel(chunk, 112, memoryOf(4), 4, memoryOf(1), 1);
        ASSERT_TRUE(out.has_value()) << out.error().description;
        EXPECT_EQ(out->predictions, reference->predictions);
        EXPECT_EQ(out->chunkEmbeddings, reference->chunkEmbeddings);
        EXPECT_EQ(out->chunkLength, reference->chunkLength);

        // With float16 reads off, only the float16-embeddings model loses its embeddings. The
        // plain-named model still finds float32 under the plain name.
        ScopedFloat16Outputs unreadable(false);
        out = models.runMainModel(chunk, 112, memoryOf(4), 4, memoryOf(1), 1);
        if (style == SortformerOutputStyle::float16Embs) {
            ASSERT_FALSE(out.has_value());
            EXPECT_TRUE(isSortformerError(out.error(), SortformerError::Case::inferenceFailed));
            EXPECT_EQ(out.error().description, "Inference failed: Missing chunk_pre_encoder_embs_out");
        } else {
            EXPECT_TRUE(out.has_value());
        }
    }
}

TEST_F(SortformerModelsTest, MissingOutputsAreInferenceFailures) {
    const auto config = config_;
    const auto base = testing::sortformerDescription(config, SortformerOutputStyle::plainNames);
    struct Case {
        std::string rename;
        std::string text;
    };
    // Each case renames one output of the plain-named description, so that neither accepted name
    // for it exists.
    const Case cases[] = {
        {"speaker_preds", "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {"chunk_pre_encoder_lengths",
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"chunk_pre_encoder_embs", "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& c : cases) {
        auto description = base;
        for (auto& o : description.outputs)
            if (o.name == c.rename) o.name += "_other";
        const fs::path bundle = dir_ / (c.rename + ".mlmodelc");
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, description, testing::kSortformerFake));
        auto models = run(SortformerModels::load(config, bundle));
        ASSERT_TRUE(models.has_value());
        auto out = models->runMainModel(testing::sortformerTestChunk(0, 112), 112, {}, 0, {}, 0);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().description, c.text);
    }
}

TEST_F(SortformerModelsTest, LoadCompilesAPackageAndRecordsAllComputeUnits) {
    const fs::path package = dir_ / "Sortformer.mlpackage";
    // Written as a .mlpackage, so load takes the branch that compiles first.
    ASSERT_TRUE(fake_.writeBundle(package, config_, SortformerOutputStyle::outNames, true));
    // Points the temp directory at a fresh folder, so the test can see whether the compiled copy
    // was removed.
    testsupport::TempDirAsTmpdir tmp;
    auto models = run(SortformerModels::load(config_, package));
    ASSERT_TRUE(models.has_value()) << models.error().description;
    // The compiled copy is gone once the model is loaded: a load leaves no model behind.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_GE(models->compilationDuration, 0.0);
    // The loaded model refers to the compiled .mlmodelc, not to the package path.
    EXPECT_NE(models->mainModel.bundlePath(), package);
    EXPECT_EQ(models->mainModel.bundlePath().extension(), ".mlmodelc");
    const auto loads = fake_.runtime->loads();
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back().configuration.computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(models->chunkArray.shape(), (ml::Shape{1, 112, 128}));
    EXPECT_EQ(models->fifoArray.shape(), (ml::Shape{1, 40, 512}));
    EXPECT_EQ(models->spkcacheArray.shape(), (ml::Shape{1, 188, 512}));
    EXPECT_EQ(models->chunkLengthArray.dataType(), ml::DataType::int32);

    // A package that does not exist fails load, and the error is passed straight on.
    auto missing = run(SortformerModels::load(config_, dir_ / "nothing.mlpackage"));
    EXPECT_FALSE(missing.has_value());
}

class SortformerHubTest : public SortformerModelsTest {
protected:
    SortformerHubTest() {
        // Nothing answers at the registry: a test that reached the hub would fail.
        env_ = platform::Environment(std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()},
                                                                        {"REGISTRY_URL", "http://127.0.0.1:9"}});
        // The registry and download helper read the environment above, so defaults resolve inside
        // the temp home.
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }

    struct Fetch {
        Repo repo = Repo::vad;
        std::vector<std::string> names;
        fs::path directory;
        ml::ComputeUnits units{};
        std::optional<std::string> variant;
    };
    // A fetch that records its arguments and serves the fake bundle under `served`.
    DownloadUtils::LoadModelsFunction fetch(std::vector<Fetch>& calls, std::string served) {
        // The lambda captures calls by reference, so the vector must outlive every task this fetch
        // returns.
        return [this, &calls, served](Repo repo, std::vector<std::string> names, fs::path directory, ml::ComputeUnits units,
                                      std::optional<std::string> variant, DownloadUtils::ProgressHandler)
                   -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
            calls.push_back({repo, names, directory, units, variant});
            DownloadUtils::LoadedModels models;
            // Serves the pre-written bundle_ under `served` whatever name was asked for, so a
            // mismatched name exercises the not-found path in the loader.
            auto model = ml::Model::load(bundle_);
            if (model) models.emplace(served, *model);
            return ready(std::move(models));
        };
    }
    static platform::Task<platform::Result<DownloadUtils::LoadedModels>> ready(DownloadUtils::LoadedModels models) {
        co_return models;
    }

    // bundle_ is written before each hub test, so every fetch has a model to serve.
    void SetUp() override { ASSERT_TRUE(fake_.writeBundle(bundle_, config_, SortformerOutputStyle::outNames)); }

    // On the executor the download service reports on.
    platform::Result<SortformerModels> runHere(platform::Task<platform::Result<SortformerModels>> task) {
        auto handle = platform::spawn(ex_, std::move(task));
        // ex_ is the executor the SystemInfoReporter was built on. runUntil pumps it until the
        // task finishes or 20 seconds pass.
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(20)));
        return handle.value();
    }

    testsupport::TempDir home_;
    fs::path bundle_ = dir_ / "served.mlmodelc";
    platform::ManualExecutor ex_;
    platform::CurlHttpClient http_;
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
};

TEST_F(SortformerHubTest, CustomConfigurationFailsBeforeAnyDownload) {
    std::vector<Fetch> calls;
    // Made without a model variant, so loadFromHuggingFace must refuse it before fetching
    // anything.
    auto custom = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 31, 3);
    auto models = run(SortformerModels::loadFromHuggingFace(*downloads_, env_, custom, std::nullopt,
                                                            ml::ComputeUnits::all, {}, fetch(calls, "x")));
    ASSERT_FALSE(models.has_value());
    EXPECT_TRUE(isSortformerError(models.error(), SortformerError::Case::modelLoadFailed));
    EXPECT_EQ(models.error().description, "Failed to load Sortformer model: Unsupported Sortformer configuration");
    EXPECT_TRUE(calls.empty());
}

TEST_F(SortformerHubTest, FetchesTheVariantsBundleIntoTheModelsFolder) {
    std::vector<Fetch> calls;
    auto models = run(SortformerModels::loadFromHuggingFace(*downloads_, env_, config_, std::nullopt,
                                                            ml::ComputeUnits::cpuAndNeuralEngine, {},
                                                            fetch(calls, "Sortformer_v2.1.mlmodelc")));
    ASSERT_TRUE(models.has_value()) << models.error().description;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].repo, Repo::sortformer);
    EXPECT_EQ(calls[0].names, std::vector<std::string>{"Sortformer_v2.1.mlmodelc"});
    EXPECT_EQ(calls[0].variant, "Sortformer_v2.1.mlmodelc");
    // With no cache directory given, the models folder resolves under the fixture's XDG_DATA_HOME.
    EXPECT_EQ(calls[0].directory, home_ / "data" / "Auralith" / "Models");
    EXPECT_EQ(calls[0].units, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models->runMainModel(testing::sortformerTestChunk(0, 112), 112, {}, 0, {}, 0));

    // A fetch that brings no bundle of that name fails.
    calls.clear();
    // balancedV2 asks for its own bundle name while the fetch still serves the v2.1 name, so the
    // lookup by name misses.
    auto wrong = run(SortformerModels::loadFromHuggingFace(*downloads_, env_, SortformerConfig::balancedV2(),
                                                           dir_ / "cache", ml::ComputeUnits::all, {},
                                                           fetch(calls, "Sortformer_v2.1.mlmodelc")));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().description, "Failed to load Sortformer model: Failed to load Sortformer models from HuggingFace");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].names, std::vector<std::string>{"SortformerNvidiaLow_v2.mlmodelc"});
    EXPECT_EQ(calls[0].directory, dir_ / "cache");
}

TEST_F(SortformerHubTest, ABundleInTheModelsFolderLoadsWithoutTheHub) {
    // A user-supplied model: one bundle per variant in the folder "sortformer".
    const fs::path bundle = home_ / "data" / "Auralith" / "Models" / "sortformer" / "SortformerNvidiaHigh_v2.mlmodelc";
    const auto config = SortformerConfig::highContextV2();
    ASSERT_TRUE(fake_.writeBundle(bundle, config, SortformerOutputStyle::float16Embs));
    // No fetch is given, so the default runs. Because nothing answers at the registry, success
    // shows the local bundle was used without reaching the hub.
    auto models = runHere(SortformerModels::loadFromHuggingFace(*downloads_, env_, config));
    ASSERT_TRUE(models.has_value()) << models.error().description;
    EXPECT_EQ(models->mainModel.bundlePath(), bundle);
    EXPECT_EQ(models->chunkArray.shape(), (ml::Shape{1, 3048, 128}));
    // 2720 + 320 = 3040 real mel frames go into a 3048-frame array, and 3040 / 8 gives the 380
    // output frames checked below.
    auto out = models->runMainModel(testing::sortformerTestChunk(0, 2720 + 320), 3040, {}, 0, {}, 0);
    ASSERT_TRUE(out.has_value()) << out.error().description;
    EXPECT_EQ(out->chunkLength, 380);
}

}  // namespace
}  // namespace auralith
