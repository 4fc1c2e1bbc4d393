/*
 * Exercises CosyVoice3ModelStore against the fixture's fake model runtime, which records each load
 * with its bundle path and configuration. The tests cover which candidate path wins and which
 * stages follow the caller's compute units. They also cover compiling a package once and reusing
 * the copy, the fallback when that copy cannot be moved into place, a damaged compiled copy, and
 * missing files. Each test builds its model folder under the fixture's temporary home before
 * creating the store.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3ModelStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Models.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Fixture.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::CosyVoice3Stage;
using platform::ml::ComputeUnits;

class CosyVoice3ModelStoreTest : public testing::CosyVoice3Fixture {
protected:
    // Registers the fake stages so that every load is recorded on runtime_.
    void SetUp() override {
        CosyVoice3Fixture::SetUp();
        fakes_.registerWith(*runtime_);
        folder_ = home_.path() / "set";
    }
    // The default is all units, so only a test that passes other units can tell prefill apart from
    // the fixed stages.
    std::unique_ptr<CosyVoice3ModelStore> makeStore(ComputeUnits units = ComputeUnits::all) {
        return std::make_unique<CosyVoice3ModelStore>(ex_, folder_, units);
    }
    // Bundle paths in load order; index 2 is the flow stage, following the store's stage order.
    std::vector<fs::path> loadedBundles() const {
        std::vector<fs::path> paths;
        for (const auto& load : runtime_->loads()) paths.push_back(load.bundle);
        return paths;
    }

    testing::CosyVoice3Fakes fakes_;
    fs::path folder_;
};

TEST_F(CosyVoice3ModelStoreTest, ACompiledBundleAtTheTopIsPreferredAndOnlyPrefillFollowsTheCaller) {
    ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
    // Adds a prefill package in its subfolder; it must lose to the compiled bundle at the top
    // level.
    ASSERT_TRUE(testing::writeCosyVoice3Stage(folder_ / "llm-fp16/LLM-Prefill-T256-M768-fp16.mlpackage",
                                              CosyVoice3Stage::prefill, true));
    touch(folder_ / "embeddings/speech_embedding-fp16.safetensors");
    // cpuOnly differs from the fixed CPU-and-GPU units, so the recorded configurations show which
    // stage follows the caller.
    auto store = makeStore(ComputeUnits::cpuOnly);

    // Before any load, models reports notInitialized instead of an empty set.
    auto early = run(store->models());
    ASSERT_FALSE(early);
    EXPECT_TRUE(isCosyVoice3Error(early.error(), CosyVoice3Error::Case::notInitialized));

    ASSERT_TRUE(run(store->loadIfNeeded()));
    const auto loads = runtime_->loads();
    ASSERT_EQ(loads.size(), 4u);
    EXPECT_EQ(loads[0].bundle, folder_ / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    EXPECT_EQ(loads[0].configuration.computeUnits, ComputeUnits::cpuOnly);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(loads[i].configuration.computeUnits, ComputeUnits::cpuAndGPU);
    // The subfolder package was never compiled, because the top-level bundle won the search.
    EXPECT_FALSE(fs::exists(folder_ / "llm-fp16/LLM-Prefill-T256-M768-fp16.mlmodelc"));
    // Checks the start line, one line per stage and the timing line; each stage line names
    // ".mlpackage" even though compiled bundles were loaded.
    for (const auto* line : {"Loading CosyVoice3 CoreML models from " , "Loaded LLM-Prefill-T256-M768-fp16.mlpackage",
                             "Loaded LLM-Decode-M768-fp16.mlpackage", "Loaded Flow-N250-fp16.mlpackage",
                             "Loaded HiFT-T500-fp16.mlpackage", "All CosyVoice3 models loaded in "})
        EXPECT_TRUE(log_->contains(line)) << line;

    auto table = run(store->speechEmbeddingsFile());
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, folder_ / "embeddings/speech_embedding-fp16.safetensors");
    auto models = run(store->models());
    ASSERT_TRUE(models);
    EXPECT_EQ(models->hift.bundlePath(), folder_ / "HiFT-T500-fp16.mlmodelc");

    // Loaded: a second call loads and logs nothing.
    const auto lines = log_->lines().size();
    ASSERT_TRUE(run(store->loadIfNeeded()));
    // No new log lines and no new loads on the second call.
    EXPECT_EQ(log_->lines().size(), lines);
    EXPECT_EQ(runtime_->loads().size(), 4u);
}

TEST_F(CosyVoice3ModelStoreTest, APackageIsCompiledOnceAndItsCompiledCopyLoadedNextTime) {
    ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
    // Removing the top-level flow bundle leaves the subfolder package as the only flow candidate.
    fs::remove_all(folder_ / "Flow-N250-fp16.mlmodelc");
    const fs::path package = folder_ / "flow-fp16-n250/Flow-N250-fp16.mlpackage";
    const fs::path compiled = folder_ / "flow-fp16-n250/Flow-N250-fp16.mlmodelc";
    ASSERT_TRUE(testing::writeCosyVoice3Stage(package, CosyVoice3Stage::flow, true));
    touch(folder_ / "speech_embedding-fp16.safetensors");  // the table at the top is accepted too

    auto first = makeStore();
    ASSERT_TRUE(run(first->loadIfNeeded()));
    EXPECT_TRUE(fs::exists(compiled));
    // Flow was loaded from the compiled copy that was moved next to its package.
    EXPECT_EQ(loadedBundles()[2], compiled);
    EXPECT_EQ(*run(first->speechEmbeddingsFile()), folder_ / "speech_embedding-fp16.safetensors");

    // Next start: the package is gone, so only the compiled copy can serve.
    fs::remove_all(package);
    // Clears the records so loadedBundles lists only the second store's loads.
    runtime_->clearRecords();
    auto second = makeStore();
    ASSERT_TRUE(run(second->loadIfNeeded()));
    EXPECT_EQ(loadedBundles()[2], compiled);
}

// Where the compiled copy cannot be put beside the package, the model runs
// from the temporary copy, which goes once loaded. Here the temporary folder
// is on another file system, so the move fails as in a read-only folder
// (which a test running as root cannot make).
TEST_F(CosyVoice3ModelStoreTest, ACompiledCopyThatCannotBePlacedLeavesNothingInTheTemporaryFolder) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // Compile output goes under tmp.path(), as the last check of this test confirms.
    testsupport::TempDirAsTmpdir tmp("/dev/shm");
    struct stat models{}, temporary{};
    fs::create_directories(folder_);
    ::stat(folder_.c_str(), &models);
    ::stat(tmp.path().c_str(), &temporary);
    // On one file system the rename would succeed and the fallback path would never run.
    if (models.st_dev == temporary.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the test's folder";

    ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
    fs::remove_all(folder_ / "Flow-N250-fp16.mlmodelc");
    const fs::path package = folder_ / "flow-fp16-n250/Flow-N250-fp16.mlpackage";
    ASSERT_TRUE(testing::writeCosyVoice3Stage(package, CosyVoice3Stage::flow, true));
    touch(folder_ / "speech_embedding-fp16.safetensors");
    auto store = makeStore();
    const auto loaded = run(store->loadIfNeeded());

    ASSERT_TRUE(loaded) << loaded.error().description;
    // The temporary folder that held the compiled bundle has been removed.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // The compiled copy was never placed beside the package.
    EXPECT_FALSE(fs::exists(folder_ / "flow-fp16-n250/Flow-N250-fp16.mlmodelc"));
    // The bundle lies two levels below the temporary directory: inside the compile's own folder,
    // which is inside tmp.
    EXPECT_EQ(loadedBundles()[2].parent_path().parent_path(), tmp.path());
}

TEST_F(CosyVoice3ModelStoreTest, ADamagedCompiledCopyFailsTheLoadWithoutRecompiling) {
    ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
    fs::remove_all(folder_ / "HiFT-T500-fp16.mlmodelc");
    ASSERT_TRUE(testing::writeCosyVoice3Stage(folder_ / "hift-fp16-t500/HiFT-T500-fp16.mlpackage",
                                              CosyVoice3Stage::hift, true));
    // A compiled sibling with a broken manifest next to the package.
    touch(folder_ / "hift-fp16-t500/HiFT-T500-fp16.mlmodelc/manifest.json", "{ damaged");
    touch(folder_ / "embeddings/speech_embedding-fp16.safetensors");

    auto store = makeStore();
    auto loaded = run(store->loadIfNeeded());
    ASSERT_FALSE(loaded);
    // The failure comes from loading, not from the file search.
    EXPECT_FALSE(isCosyVoice3Error(loaded.error(), CosyVoice3Error::Case::modelFileNotFound));
    std::ifstream in(folder_ / "hift-fp16-t500/HiFT-T500-fp16.mlmodelc/manifest.json");
    std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unchanged manifest shows the package was not recompiled over the damaged copy.
    EXPECT_EQ(manifest, "{ damaged");
    auto models = run(store->models());
    ASSERT_FALSE(models);
    // A failed load keeps nothing, so the store stays uninitialized.
    EXPECT_TRUE(isCosyVoice3Error(models.error(), CosyVoice3Error::Case::notInitialized));
}

TEST_F(CosyVoice3ModelStoreTest, MissingFilesAreListedBeforeAnythingLoads) {
    ASSERT_TRUE(testing::writeCosyVoice3Stages(folder_));
    touch(folder_ / "embeddings/speech_embedding-fp16.safetensors");
    fs::remove_all(folder_ / "HiFT-T500-fp16.mlmodelc");
    auto store = makeStore();
    auto missingHift = run(store->loadIfNeeded());
    ASSERT_FALSE(missingHift);
    const std::string d = folder_.string();
    // All four candidates are listed in search order: top-level compiled, top-level package, then
    // the same two in the subfolder.
    EXPECT_EQ(missingHift.error().description,
              CosyVoice3Error::modelFileNotFound(d + "/HiFT-T500-fp16.mlmodelc, " + d + "/HiFT-T500-fp16.mlpackage, " +
                                                 d + "/hift-fp16-t500/HiFT-T500-fp16.mlmodelc, " + d +
                                                 "/hift-fp16-t500/HiFT-T500-fp16.mlpackage")
                  .errorDescription());
    // No load was attempted, because path resolution failed first.
    EXPECT_TRUE(runtime_->loads().empty());

    // The same store retries after a failure: with hift restored, the missing table now fails, and
    // its message lists the subfolder path before the top-level one.
    ASSERT_TRUE(testing::writeCosyVoice3Stage(folder_ / "HiFT-T500-fp16.mlmodelc", CosyVoice3Stage::hift));
    fs::remove_all(folder_ / "embeddings");
    auto missingTable = run(store->loadIfNeeded());
    ASSERT_FALSE(missingTable);
    EXPECT_EQ(missingTable.error().description,
              CosyVoice3Error::modelFileNotFound(d + "/embeddings/speech_embedding-fp16.safetensors, " + d +
                                                 "/speech_embedding-fp16.safetensors")
                  .errorDescription());
    EXPECT_TRUE(runtime_->loads().empty());
}

}  // namespace
}  // namespace auralith
