/*
 * Checks the compute-unit presets, then the store loading a generated English repository: each
 * stage once with its own units, an unload followed by a full reload, and failures from a missing
 * stage or a failing default voice pack. Further checks cover voice-pack caching and a Mandarin
 * store preloading its own default voice. The fixture counts model loads, downloader calls, server
 * requests and log lines, and the tests assert on those counts.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneModelStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Units = platform::ml::ComputeUnits;
using Case = KokoroAneError::Case;

class KokoroAneModelStoreTest : public testmodels::KokoroAneFixture {};

// Spot-checks the default split: albert and vocoder on CPU and Neural Engine, prosody and tail on
// all units.
TEST(KokoroAneComputeUnitsTest, PresetsAndTheirMapping) {
    const auto d = KokoroAneComputeUnits::defaultUnits();
    EXPECT_EQ(d.albert, Units::cpuAndNeuralEngine);
    EXPECT_EQ(d.prosody, Units::all);
    EXPECT_EQ(d.vocoder, Units::cpuAndNeuralEngine);
    EXPECT_EQ(d.tail, Units::all);
    struct Row {
        TtsComputeUnitPreset preset;
        KokoroAneComputeUnits expected;
    };
    // Each preset must equal its named factory field for field; rawValue identifies the failing
    // row.
    for (const auto& r : {Row{TtsComputeUnitPreset::default_, KokoroAneComputeUnits::defaultUnits()},
                          Row{TtsComputeUnitPreset::allAne, KokoroAneComputeUnits::allAne()},
                          Row{TtsComputeUnitPreset::cpuAndGpu, KokoroAneComputeUnits::cpuAndGpu()},
                          Row{TtsComputeUnitPreset::cpuOnly, KokoroAneComputeUnits::cpuOnly()}})
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(r.preset), r.expected) << rawValue(r.preset);
}

TEST_F(KokoroAneModelStoreTest, LoadsEachStageWithItsUnitsOnceAndUnloads) {
    testmodels::writeKokoroAneFolder(englishFolder());
    auto store = makeStore();
    EXPECT_FALSE(run(store->isLoaded()));
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_TRUE(run(store->isLoaded()));
    EXPECT_TRUE(log_->contains("Loading 7 KokoroAne CoreML models from " + englishFolder().string() + "..."));
    EXPECT_TRUE(log_->contains("  loaded KokoroTail.mlmodelc in "));
    EXPECT_TRUE(log_->contains("All 7 KokoroAne models loaded in "));
    EXPECT_TRUE(log_->contains("Loaded vocab (27 entries)"));
    EXPECT_TRUE(log_->contains("Loaded voice pack 'af_heart'"));

    // Loads follow the stage order, each with that stage's units and low-precision GPU
    // accumulation enabled.
    const auto loads = runtime_->loads();
    ASSERT_EQ(loads.size(), 7u);
    const auto units = KokoroAneComputeUnits::defaultUnits();
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(loads[i].bundle.filename(), modelFileName(allKokoroAneStages[i]));
        EXPECT_EQ(loads[i].configuration.computeUnits, units[allKokoroAneStages[i]]);
        EXPECT_TRUE(loads[i].configuration.allowLowPrecisionAccumulationOnGPU);
    }

    // Loaded: nothing is logged, downloaded or loaded again.
    log_->clear();
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_EQ(log_->messages().size(), 0u);
    EXPECT_EQ(runtime_->loads().size(), 7u);
    EXPECT_EQ(server_.requests().size(), 0u);

    // After unloadAll, models and vocabulary are refused. A reload loads all seven again, 14 loads
    // in total.
    run(store->unloadAll());
    EXPECT_FALSE(run(store->isLoaded()));
    auto model = run(store->model(KokoroAneStage::albert));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().description, "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_TRUE(isKokoroAneError(run(store->vocabulary()).error(), Case::modelNotLoaded));
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_EQ(runtime_->loads().size(), 14u);
    EXPECT_TRUE(run(store->isLoaded()));
}

TEST_F(KokoroAneModelStoreTest, AMissingStageLeavesTheStoreEmpty) {
    // Prosody is left out of the folder, so the loop stops at it after the three stages that
    // precede it.
    testmodels::writeKokoroAneFolder(englishFolder(), KokoroAneStage::prosody);
    downloader_.modelFolder = englishFolder();
    auto store = makeStore();
    auto loaded = run(store->loadModels());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(isKokoroAneError(loaded.error(), Case::modelNotLoaded));
    EXPECT_EQ(loaded.error().description,
              "KokoroAne model 'KokoroProsody.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(runtime_->loads().size(), 3u);
    // Nothing was stored, so even albert, which did load, is not available.
    EXPECT_FALSE(run(store->isLoaded()));
    EXPECT_FALSE(run(store->model(KokoroAneStage::albert)));
}

TEST_F(KokoroAneModelStoreTest, AFailingDefaultPackFailsTheLoadButKeepsTheModels) {
    testmodels::writeKokoroAneFolder(englishFolder());
    fs::remove(englishFolder() / "af_heart.bin");
    downloader_.modelFolder = englishFolder();
    // The folder lacks the default pack and the downloader fails it, so only the pack step fails.
    downloader_.voicePackFailure = platform::Error::make("AssetDownloader.Error", 0, "invalidResponse", "no pack");
    auto store = makeStore();
    auto loaded = run(store->loadModels());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().description, "no pack");
    EXPECT_TRUE(run(store->isLoaded()));
    // The models were kept, so the retry returns early: one model download, one pack request in
    // total.
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_EQ(downloader_.ensureModelsCalls, 1);
    EXPECT_EQ(downloader_.voicePackRequests, (std::vector<std::string>{"af_heart"}));
}

TEST_F(KokoroAneModelStoreTest, VoicePacksNeedTheRepositoryAndAreCached) {
    testmodels::writeKokoroAneFolder(englishFolder());
    auto store = makeStore();
    // Before loadModels there is no repository folder, so any uncached voice is refused.
    auto early = run(store->loadVoicePack("af_heart"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().description,
              "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");

    ASSERT_TRUE(run(store->loadModels()));
    std::ofstream(englishFolder() / "af_sky.bin", std::ios::binary) << testmodels::kokoroVoicePackBytes(1.0f);
    auto sky = run(store->loadVoicePack("af_sky"));
    ASSERT_TRUE(sky) << sky.error().description;
    // Removing the file and clearing the log show the second request is answered from the cache:
    // same pack object, nothing logged.
    fs::remove(englishFolder() / "af_sky.bin");
    log_->clear();
    auto again = run(store->loadVoicePack("af_sky"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), sky->get());
    EXPECT_EQ(log_->messages().size(), 0u);
}

TEST_F(KokoroAneModelStoreTest, AMandarinStorePreloadsItsOwnDefaultVoice) {
    const fs::path zh = modelsRoot() / "kokoro-82m-coreml/ANE-zh";
    testmodels::writeKokoroAneFolder(zh);
    fs::create_directories(zh / "voices");
    // The pack is placed where a Mandarin store looks for its default voice.
    fs::rename(zh / "af_heart.bin", zh / "voices/zf_001.bin");
    fs::create_directories(zh / "g2pw/g2pw.mlmodelc");
    auto store = makeStore(KokoroAneVariant::mandarin, KokoroAneComputeUnits::cpuOnly());
    ASSERT_TRUE(run(store->loadModels()));
    EXPECT_EQ(downloader_.voicePackRequests, (std::vector<std::string>{"zf_001"}));
    // The cpuOnly units passed in apply to every model the Mandarin store loaded.
    for (const auto& load : runtime_->loads()) EXPECT_EQ(load.configuration.computeUnits, Units::cpuOnly);
}

}  // namespace
}  // namespace auralith
