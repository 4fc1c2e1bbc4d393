/*
 * Exercises the model store against the fixture's recording runtime, fake downloader and model
 * hub. It covers bucket sizing, the compute units each bundle loads with, repeat loads, the choice
 * between default and bucket models, deduplicated bucket fetches, unloading, and the two failures
 * a default bundle can give. Each test writes model folders with the testmodels helpers, builds a
 * store with makeStore and drives its tasks with run or settle. Most expectations count the
 * runtime's load records.
 */
#include "Auralith/tts/styletts2/StyleTTS2ModelStore.h"

#include <gtest/gtest.h>

#include "Auralith/tts/styletts2/testing/StyleTTS2Fixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using testmodels::StyleTTS2Fixture;

class StyleTTS2StoreTest : public StyleTTS2Fixture {
protected:
    void SetUp() override {
        StyleTTS2Fixture::SetUp();
        hub_.publish();
    }
    // Units each bundle was loaded with, by bundle name.
    std::map<std::string, ComputeUnits> loadedUnits() const {
        std::map<std::string, ComputeUnits> units;
        // A bundle loaded twice keeps the units of its last load.
        for (const auto& load : runtime_->loads()) units[load.bundle.filename().string()] = load.configuration.computeUnits;
        return units;
    }
    int loadsOf(const std::string& bundle) const {
        int n = 0;
        // Counts loads by file name, so a bundle loaded twice counts 2.
        for (const auto& load : runtime_->loads()) n += load.bundle.filename() == bundle;
        return n;
    }
};

TEST_F(StyleTTS2StoreTest, BucketSizes) {
    // Pairs of token count and expected bucket, covering both sides of 64.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{10, 64}, {64, 64}, {65, 128}, {100, 128}, {256, 256}};
    for (const auto& [count, bucket] : cases) {
        auto size = StyleTTS2ModelStore::bucketSize(count);
        ASSERT_TRUE(size) << count;
        EXPECT_EQ(*size, bucket) << count;
    }
    // 300 exceeds the largest bucket, 256.
    auto none = StyleTTS2ModelStore::bucketSize(300);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description, StyleTTS2Error::noBucketAvailable(300).description());
}

TEST_F(StyleTTS2StoreTest, EachModelIsLoadedWithItsOwnComputeUnitsAndCpuOnlyOverridesAll) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    testmodels::writeStyleTTS2Bucket(voiceFolder(), 64);
    // cpuAndGPU keeps each row's own units, while cpuOnly must force every model to cpuOnly.
    for (const auto preference : {ComputeUnits::cpuAndGPU, ComputeUnits::cpuOnly}) {
        // Records are cleared so each pass counts only its own loads.
        runtime_->clearRecords();
        auto store = makeStore(preference);
        ASSERT_TRUE(run(store->loadModels()));
        ASSERT_TRUE(run(store->bertModel(64)));
        // 60 tokens is past the default pair's limit of 57, so this loads the 64 sampler bucket as
        // well.
        ASSERT_TRUE(run(store->samplerModel(60)));
        const auto units = loadedUnits();
        // Eight default bundles plus the two 64 buckets.
        ASSERT_EQ(units.size(), 10u);
        for (const auto& row : StyleTTS2ModelStore::defaultModels)
            EXPECT_EQ(units.at(std::string(row.bundle)),
                      preference == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : row.computeUnits)
                << row.bundle;
        const auto bucketUnits = preference == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::all;
        EXPECT_EQ(units.at("bert_fp16_t64.mlmodelc"), bucketUnits);
        EXPECT_EQ(units.at("fused_diffusion_sampler_fp16_t64.mlmodelc"), bucketUnits);
    }
    // The log keeps lines from both passes; these check the start, per-bundle and timing messages.
    EXPECT_TRUE(log_->contains("Loading StyleTTS2 CoreML models from " + voiceFolder().string() + "\u2026"));
    EXPECT_TRUE(log_->contains("Loaded decoder_upsample_fp16.mlmodelc"));
    EXPECT_TRUE(log_->contains("StyleTTS2 default models loaded in "));
}

TEST_F(StyleTTS2StoreTest, ASecondLoadDoesNothingAndLogsNothing) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    auto store = makeStore();
    ASSERT_TRUE(run(store->loadModels()));
    const auto lines = log_->lines().size();
    const auto loads = runtime_->loads().size();
    // loadModels returns at its first-slot check, before the download, so log lines, loads and
    // ensureModels calls stay unchanged.
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_EQ(log_->lines().size(), lines);
    EXPECT_EQ(runtime_->loads().size(), loads);
    EXPECT_EQ(downloader_.ensureModelsCalls, 1);
}

TEST_F(StyleTTS2StoreTest, TokenCountsChooseTheDefaultPairOrABucket) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    for (const auto bucket : {64, 128, 256}) testmodels::writeStyleTTS2Bucket(voiceFolder(), bucket);
    auto store = makeStore();
    ASSERT_TRUE(run(store->loadModels()));
    // 57 is the last count served by the default pair and 58 the first to need a bucket; 65 moves
    // up to 128.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {1, "bert_fp16.mlmodelc"},          {57, "bert_fp16.mlmodelc"},         {58, "bert_fp16_t64.mlmodelc"},
        {64, "bert_fp16_t64.mlmodelc"},     {65, "bert_fp16_t128.mlmodelc"},   {256, "bert_fp16_t256.mlmodelc"}};
    for (const auto& [count, bundle] : cases) {
        auto bert = run(store->bertModel(count));
        ASSERT_TRUE(bert) << count << ": " << bert.error().description;
        EXPECT_EQ(bert->bundlePath().filename(), bundle) << count;
        auto sampler = run(store->samplerModel(count));
        ASSERT_TRUE(sampler) << count;
        // rfind from position 0 tests that the file name starts with the sampler prefix.
        EXPECT_EQ(sampler->bundlePath().filename().string().rfind("fused_diffusion_sampler_fp16", 0), 0u);
    }
    // 257 is beyond the largest bucket.
    auto tooMany = run(store->bertModel(257));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().description, StyleTTS2Error::noBucketAvailable(257).description());
}

TEST_F(StyleTTS2StoreTest, ABucketAskedForTwiceIsFetchedAndLoadedOnce) {
    // The 64 bucket exists only on the hub, so the store must fetch it, while the default models
    // are written straight into the voice folder.
    testsupport::TempDir source;
    testmodels::writeStyleTTS2Bucket(source.path(), 64);
    publishFolder(hub_, source.path(), "");
    hub_.publish();
    testmodels::writeStyleTTS2Folder(voiceFolder());
    auto store = makeStore();
    ASSERT_TRUE(run(store->loadModels()));

    // One after the other, and two at once.
    ASSERT_TRUE(run(store->bertModel(60)));
    // Both 60 and 64 map to bucket 64, so this one comes from the cache.
    ASSERT_TRUE(run(store->bertModel(64)));
    // Two sampler requests for the same bucket run concurrently; the second finds the first's
    // pending entry and waits on it.
    auto a = platform::spawn(ex_, store->samplerModel(60));
    auto b = platform::spawn(ex_, store->samplerModel(61));
    settle([&] { return a.done() && b.done(); });
    ASSERT_TRUE(a.value() && b.value());
    EXPECT_EQ(loadsOf("bert_fp16_t64.mlmodelc"), 1);
    EXPECT_EQ(loadsOf("fused_diffusion_sampler_fp16_t64.mlmodelc"), 1);
    // One bucket request per kind, not one per call.
    EXPECT_EQ(downloader_.bucketRequests, (std::vector<std::int64_t>{64, 64}));
    std::set<std::string> fetchedBundles;
    // Keeps the top folder of each requested path, showing that only the two bucket bundles were
    // fetched from the hub.
    for (const auto& file : hub_.requestedFiles()) fetchedBundles.insert(file.substr(0, file.find('/')));
    EXPECT_EQ(fetchedBundles,
              (std::set<std::string>{"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}));
}

TEST_F(StyleTTS2StoreTest, AfterUnloadingBucketsStillLoadWhileDefaultModelsAreGone) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    testmodels::writeStyleTTS2Bucket(voiceFolder(), 128);
    auto store = makeStore();
    // Before any load: neither path works.
    auto early = run(store->bertModel(100));
    ASSERT_FALSE(early);
    EXPECT_TRUE(isStyleTTS2Error(early.error(), StyleTTS2Error::Case::notInitialized));

    ASSERT_TRUE(run(store->loadModels()));
    run(store->unloadAll());
    auto encoder = run(store->textEncoder());
    ASSERT_FALSE(encoder);
    EXPECT_TRUE(isStyleTTS2Error(encoder.error(), StyleTTS2Error::Case::notInitialized));
    // The repository folder survives unloadAll, so the 128 bucket still loads.
    auto bert = run(store->bertModel(100));
    ASSERT_TRUE(bert) << bert.error().description;
    EXPECT_EQ(bert->bundlePath().filename(), "bert_fp16_t128.mlmodelc");
    // 10 tokens needs the default BERT model, whose slot is now empty.
    auto shortBert = run(store->bertModel(10));
    ASSERT_FALSE(shortBert);
    EXPECT_TRUE(isStyleTTS2Error(shortBert.error(), StyleTTS2Error::Case::notInitialized));
}

TEST_F(StyleTTS2StoreTest, ABundleMissingAfterTheDownloadStopsTheLoadAfterTheOnesBefore) {
    testmodels::writeStyleTTS2Folder(voiceFolder(), StyleTTS2Stage::decoderPre);
    downloader_.modelFolder = voiceFolder();
    auto store = makeStore();
    // decoderPre is seventh in load order, so the six bundles before it load and stay, and
    // decoderUpsample after it is never reached.
    auto loaded = run(store->loadModels());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().description, StyleTTS2Error::modelFileNotFound("decoder_pre_fp16.mlmodelc").description());
    EXPECT_EQ(runtime_->loads().size(), 6u);
    EXPECT_TRUE(run(store->durationPredictor()));
    EXPECT_TRUE(run(store->fusedF0nHarSource()));
    EXPECT_FALSE(run(store->decoderUpsample()));
}

TEST_F(StyleTTS2StoreTest, ABundleTheRuntimeRefusesIsCorrupted) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    // The runtime refuses the reference encoder bundle. Its description, "bad weights", must reach
    // the corruptedModel error together with the bundle's name.
    runtime_->failLoads(testmodels::styleTTS2Behaviour(StyleTTS2Stage::refEncoder),
                        platform::Error::make("MLModelErrorDomain", 0, "io", "bad weights"));
    auto loaded = run(makeStore()->loadModels());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().description,
              StyleTTS2Error::corruptedModel("ref_encoder_fp16.mlmodelc", "bad weights").description());
}

}  // namespace
}  // namespace auralith
