/*
 * Tests the Qwen3 model-set loader and downloader against a test model runtime and a fake download
 * function that records each call and writes a complete test folder. Coroutines are run to
 * completion on a manual executor through runToEnd, and every file goes into a per-test temporary
 * directory. The cases cover loading and embedding lookups, in-place compilation of a package,
 * naming of missing pieces, embedding header and length checks, vocabulary validation, and where
 * downloads land, including staging and failures.
 */
#include "Auralith/asr/qwen3/Qwen3AsrModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/qwen3/testing/Qwen3Models.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "Auralith/foundation/CacheRoots.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using auralith::testing::runToEnd;
using platform::Status;
using platform::Task;

struct DownloadCall {
    Repo repo;
    fs::path root;
};

// The service's effect: the repository folder under the root, complete.
Task<Status> fakeDownload(std::shared_ptr<std::vector<DownloadCall>> calls, std::optional<platform::Error> failure,
                          Repo repo, fs::path root) {
    // The call is recorded before any failure, so tests can count attempts that failed too.
    calls->push_back({repo, root});
    if (failure) co_return platform::fail(*failure);
    // Mimics the service's layout: the complete set is written under <root>/<repository folder>.
    co_return testing::writeQwen3TestFolder(root / fs::path(repo.folderName()));
}

class Qwen3AsrModelsTest : public ::testing::Test {
protected:
    void SetUp() override { testing::registerQwen3Fakes(*runtime); }

    // Every source made by one fixture appends to the same shared `calls` list. A given failure
    // makes each fetch fail with that error.
    Qwen3AsrModelSource source(std::optional<platform::Error> failure = std::nullopt) {
        return {platform::Environment::fromProcess(),
                [calls = calls, failure](Repo repo, fs::path root, DownloadUtils::ProgressHandler) {
                    return fakeDownload(calls, failure, repo, std::move(root));
                }};
    }

    // runToEnd drives the load task on the manual executor until it finishes.
    platform::Result<Qwen3AsrModels> load(const fs::path& folder) {
        return runToEnd(executor, Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly));
    }

    // Collapses a load to "loaded" or its error description, for direct string comparison.
    std::string loadError(const fs::path& folder) {
        auto loaded = load(folder);
        return loaded ? std::string("loaded") : loaded.error().description;
    }

    platform::ManualExecutor executor;
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    // Declared after `runtime`, so it is built from an existing runtime and torn down before it.
    ml::ScopedRuntimeRegistration registration{runtime};
    testsupport::TempDir dir;
    std::shared_ptr<std::vector<DownloadCall>> calls = std::make_shared<std::vector<DownloadCall>>();
};

TEST_F(Qwen3AsrModelsTest, ACompleteFolderLoadsWithItsEmbeddingTableAndVocabulary) {
    const fs::path folder = dir / "set";
    ASSERT_TRUE(testing::writeQwen3TestFolder(folder));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    EXPECT_EQ(Qwen3AsrModels::requiredFiles(),
              (std::vector<std::string>{"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                                        "qwen3_asr_embeddings.bin", "vocab.json"}));
    auto models = load(folder);
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->vocabulary.size(), 26u);
    EXPECT_EQ(models->vocabulary.at(1003), "\u0120q3");
    const auto& table = *models->embeddingWeights;
    EXPECT_EQ(table.vocabSize(), 151936);
    EXPECT_EQ(table.hiddenSize(), 1024);
    // The test table's row for an id starts with the id itself and has 1.0 at index 2, which makes
    // rows easy to identify.
    const auto row = table.embedding(1016);
    ASSERT_EQ(row.size(), 1024u);
    EXPECT_EQ(row[0], 1016.0f);
    EXPECT_EQ(row[2], 1.0f);
    // One below the range and one past the end both give rows of zeros.
    for (const std::int64_t id : {std::int64_t(-1), std::int64_t(151936)})
        EXPECT_EQ(table.embedding(id), std::vector<float>(1024, 0.0f)) << id;
    const std::int32_t ids[] = {1016, -1, 1000};
    const auto rows = table.embed(ids);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], row);
    EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(rows[2][0], 1000.0f);
}

TEST_F(Qwen3AsrModelsTest, ADecoderPackageIsCompiledInPlaceOnceAndThenLoadedFromTheCompiledCopy) {
    const fs::path folder = dir / "set";
    testing::Qwen3FolderOptions options;
    options.decoderAsPackage = true;
    ASSERT_TRUE(testing::writeQwen3TestFolder(folder, options));
    // The decoder exists only as a package, so the folder is incomplete until the first load
    // compiles it.
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
    platform::ScopedLogCapture log;
    ASSERT_TRUE(load(folder));
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_decoder_stateful.mlmodelc"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    EXPECT_TRUE(log->contains("Compiling qwen3_asr_decoder_stateful.mlpackage -> .mlmodelc ..."));
    log->clear();
    // The second load finds the compiled bundle and must not compile again.
    ASSERT_TRUE(load(folder));
    EXPECT_FALSE(log->contains("Compiling"));
    // The last model loaded is the decoder, and it comes from the compiled copy in the folder.
    EXPECT_EQ(runtime->loads().back().bundle, folder / "qwen3_asr_decoder_stateful.mlmodelc");
    const auto lines = log->linesOfCategory("Qwen3AsrModels");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().subsystem, "Auralith");
}

TEST_F(Qwen3AsrModelsTest, MissingPiecesAreNamed) {
    const struct {
        const char* removed;
        const char* expected;
    } cases[] = {
        {"qwen3_asr_audio_encoder_v2.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2"},
        {"qwen3_asr_decoder_stateful.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_decoder_stateful"},
        {"qwen3_asr_embeddings.bin", "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
        {"vocab.json", "Qwen3-ASR model not found: vocab.json"},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh folder named after the piece it removes, so the cases cannot
        // affect one another.
        const fs::path folder = dir / c.removed;
        ASSERT_TRUE(testing::writeQwen3TestFolder(folder));
        fs::remove_all(folder / c.removed);
        EXPECT_EQ(loadError(folder), c.expected);
    }
}

// Each case isolates one check: a size one byte over or under, a wrong row count, then a wrong
// column count together with a wrong size (the header error wins), and finally a file shorter than
// the header.
TEST_F(Qwen3AsrModelsTest, EmbeddingFilesAreCheckedHeaderFirstThenLength) {
    const struct {
        std::uint64_t size;
        std::uint32_t rows;
        std::uint32_t columns;
        const char* expected;
    } cases[] = {
        {311164937, 151936, 1024, "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
        {311164935, 151936, 1024, "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
        {311164936, 151937, 1024, "Generation failed: Embedding vocab size 151937 != config 151936"},
        {311164937, 151936, 1023, "Generation failed: Embedding hidden size 1023 != config 1024"},
        {7, 151936, 1024, "Invalid vocabulary file"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "table.bin";
        ASSERT_TRUE(testing::writeQwen3EmbeddingFile(file, {}, c.size, c.rows, c.columns));
        auto opened = EmbeddingWeights::open(file);
        ASSERT_FALSE(opened) << c.expected;
        EXPECT_EQ(opened.error().description, c.expected);
    }
}

TEST_F(Qwen3AsrModelsTest, AVocabularyMustBeAnObjectOfIntegerIds) {
    const struct {
        const char* json;
        bool valid;
    } cases[] = {
        {R"(["a", "b"])", false},
        {R"({"a": 1, "b": "2"})", false},
        {R"({"a": 1.5})", false},
        {R"({"a": 1, "\u0120b": 2})", true},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "vocab.json", std::ios::trunc) << c.json;
        auto vocabulary = Qwen3AsrModels::loadVocabulary(dir.path());
        EXPECT_EQ(bool(vocabulary), c.valid) << c.json;
        if (!vocabulary) {
            EXPECT_EQ(vocabulary.error().description, "Invalid vocabulary file");
        }
    }
    // Malformed JSON fails in decoding, before the shape checks run.
    std::ofstream(dir / "vocab.json", std::ios::trunc) << "{not json";
    EXPECT_FALSE(Qwen3AsrModels::loadVocabulary(dir.path()));
}

TEST_F(Qwen3AsrModelsTest, DownloadFetchesIntoTheModelsRootAndSkipsACompleteFolder) {
    const auto environment = platform::Environment::fromProcess();
    const fs::path expected = Qwen3AsrModels::defaultCacheDirectory(environment, Qwen3AsrVariant::int8);
    // The default folder is <models root>/qwen3-asr-0.6b/int8, which matches the repository
    // layout, so the service is given the models root itself.
    EXPECT_EQ(expected, MLModelConfigurationUtils::defaultModelsDirectory(environment) / "qwen3-asr-0.6b" / "int8");

    auto folder = runToEnd(executor, Qwen3AsrModels::download(source(), Qwen3AsrVariant::int8, std::nullopt, false));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, expected);
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ((*calls)[0].repo, Repo::qwen3AsrInt8);
    EXPECT_EQ((*calls)[0].root, MLModelConfigurationUtils::defaultModelsDirectory(environment));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(*folder));

    // The folder is now complete, so no second fetch happens.
    folder = runToEnd(executor, Qwen3AsrModels::download(source(), Qwen3AsrVariant::int8, std::nullopt, false));
    EXPECT_EQ(calls->size(), 1u) << "a complete folder is not fetched again";

    // Forced: the folder goes (with the user's stray file) and comes back.
    std::ofstream(expected / "stray.txt") << "x";
    // Forcing removes the stray file along with the folder and fetches again, making a second
    // call.
    folder = runToEnd(executor, Qwen3AsrModels::download(source(), Qwen3AsrVariant::int8, std::nullopt, true));
    ASSERT_TRUE(folder);
    EXPECT_EQ(calls->size(), 2u);
    EXPECT_FALSE(fs::exists(expected / "stray.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(expected));
}

TEST_F(Qwen3AsrModelsTest, ACallersFolderIsTheOneThatEndsUpHoldingTheFiles) {
    // A folder of any name: the files arrive in it, not in some other place.
    const fs::path mine = dir / "my models";
    // "my models" does not end in the repository's folder name, so the fetch goes through a
    // staging sibling that must be gone afterwards.
    auto folder = runToEnd(executor, Qwen3AsrModels::download(source(), Qwen3AsrVariant::f32, mine, false));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, mine);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
    // Only "my models" remains in the temporary directory, which shows the staging root was
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no staging left";

    // A folder laid out as a models root's repository folder is fetched in place.
    const fs::path laidOut = dir / "root" / "qwen3-asr-0.6b" / "f32";
    folder = runToEnd(executor, Qwen3AsrModels::download(source(), Qwen3AsrVariant::f32, laidOut, false));
    ASSERT_TRUE(folder);
    // This path ends in the repository's folder, so the service receives its root directly.
    EXPECT_EQ(calls->back().root, dir / "root");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(laidOut));

    // "my models" is already complete, so downloadAndLoad loads it without a third fetch.
    auto models = runToEnd(executor, Qwen3AsrModels::downloadAndLoad(source(), Qwen3AsrVariant::f32, mine,
                                                                     ml::ComputeUnits::cpuOnly));
    EXPECT_TRUE(models);
    EXPECT_EQ(calls->size(), 2u);
}

TEST_F(Qwen3AsrModelsTest, ADownloadFailureIsPassedOn) {
    const auto failure = platform::Error::make("http", 7, "offline", "The network is offline");
    // "x" does not match the repository layout, so the fetch is staged. The service's error must
    // come back unchanged, and the staging root must be gone.
    auto folder = runToEnd(executor, Qwen3AsrModels::download(source(failure), Qwen3AsrVariant::f32, dir / "x", false));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), failure);
    EXPECT_FALSE(fs::exists(dir / "x.auralith-staging"));
}

}  // namespace
}  // namespace auralith
