// Language-specific model sets: the encoder choice, the presence check and
// the vocabulary on real files; download and load through the package's
// download service against the Mandarin repository served on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/ctc/CtcTestHub.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::CtcHubTest;

// A set with a single encoder and a joint network.
struct OneEncoderConfig {
    static constexpr int blankId = 3;
    static constexpr Repo::Value repo = Repo::parakeetJa;
    static constexpr std::string_view displayName = "One";
    static constexpr std::string_view loggerCategory = "OneModels";
    static constexpr std::string_view preprocessorFileName = "Pre.mlmodelc";
    static constexpr std::string_view encoderFileName = "Enc.mlmodelc";
    static constexpr std::string_view decoderFileName = "Dec.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "tokens.json";
    static constexpr std::optional<std::string_view> jointFileName = "Joint.mlmodelc";
    static constexpr bool supportsFp32Encoder = false;
    static constexpr std::optional<std::string_view> fp32EncoderFileName = "Enc32.mlmodelc";
};

// Two precisions offered, but no name for the full-precision one.
struct NoFp32NameConfig : OneEncoderConfig {
    static constexpr bool supportsFp32Encoder = true;
    static constexpr std::optional<std::string_view> fp32EncoderFileName = std::nullopt;
    static constexpr std::optional<std::string_view> jointFileName = std::nullopt;
};

void touch(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    for (const auto& name : names) std::ofstream(folder / name) << "";
}

// Each row's display name and precision go into the trace, so a failing row can be told apart from
// the five others in the table.
TEST(ParakeetLanguageModelsTest, TheEncoderChoiceAndItsLogName) {
    struct Row {
        LanguageModelSetDescription set;
        bool useInt8;
        std::string file, logName;
    };
    const auto zh = CtcZhCnModels::description();
    const auto one = ParakeetLanguageModels<OneEncoderConfig>::description();
    const auto noName = ParakeetLanguageModels<NoFp32NameConfig>::description();
    // The zh set has two encoder files and names each in the log. The one-encoder set ignores its
    // fp32 name and logs "default". The set without an fp32 name reuses its single file, yet still
    // logs the precision that was asked for.
    const std::vector<Row> rows{
        {zh, true, "Encoder-v2-int8.mlmodelc", "int8"}, {zh, false, "Encoder-v1-fp32.mlmodelc", "fp32"},
        {one, true, "Enc.mlmodelc", "default"},         {one, false, "Enc.mlmodelc", "default"},
        {noName, true, "Enc.mlmodelc", "int8"},         {noName, false, "Enc.mlmodelc", "fp32"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.set.displayName) + (r.useInt8 ? " int8" : " fp32"));
        // encoder(useInt8) is called twice per row and must give the same file both times. Only
        // the file name and the log name are compared.
        EXPECT_EQ(r.set.encoder(r.useInt8).fileName, r.file);
        EXPECT_EQ(r.set.encoder(r.useInt8).logName, r.logName);
    }
    // The blank id 7000 matches the last logit index of the toy decoder, whose logits have 7001
    // classes.
    EXPECT_EQ(zh.blankId, 7000);
    EXPECT_EQ(zh.repo.folderName(), "parakeet-ctc-zh-cn");
    EXPECT_EQ(zh.displayName, "CTC zh-CN");
    EXPECT_EQ(zh.loggerCategory, "CtcZhCnModels");
    EXPECT_FALSE(zh.jointFileName);
    const auto configuration = CtcZhCnModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST(ParakeetLanguageModelsTest, PresenceNeedsEveryFileWithEitherEncoderInTheSetsFolder) {
    testsupport::TempDir dir;
    // The folder is named after the set's repository folder, because modelsExist also looks there
    // when given another directory.
    const fs::path folder = dir / "parakeet-ctc-zh-cn";
    struct Row {
        std::vector<std::string> files;
        bool present;
    };
    // Each row is present only with the preprocessor, the decoder, vocab.json and at least one of
    // the two encoders. A missing encoder, vocabulary or preprocessor each makes the row absent.
    const std::vector<Row> rows{
        {{"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc", "vocab.json"}, true},
        {{"Preprocessor.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc", "vocab.json"}, true},
        {{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "vocab.json"}, false},
        {{"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc"}, false},
        {{"Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc", "vocab.json"}, false},
    };
    for (const auto& r : rows) {
        // Each row starts from an empty folder, so files left by the previous row cannot make the
        // check pass.
        fs::remove_all(folder);
        touch(folder, r.files);
        EXPECT_EQ(CtcZhCnModels::modelsExist(folder), r.present) << ::testing::PrintToString(r.files);
        // A directory with another name is checked in the set's folder beside it.
        EXPECT_EQ(CtcZhCnModels::modelsExist(dir / "elsewhere"), r.present);
    }
    // The one-encoder set needs its joint and its own vocabulary file; the fp32 name plays no part.
    const fs::path ja = dir / "parakeet-ja";
    // The fp32 file, the preprocessor, the decoder and the vocabulary alone are not enough,
    // because supportsFp32Encoder is false. touch truncates files it meets again and adds the new
    // names beside them.
    touch(ja, {"Pre.mlmodelc", "Enc32.mlmodelc", "Dec.mlmodelc", "tokens.json"});
    EXPECT_FALSE(ParakeetLanguageModels<OneEncoderConfig>::modelsExist(ja));
    // With the encoder added, the check still fails, because the joint is missing.
    touch(ja, {"Enc.mlmodelc"});
    EXPECT_FALSE(ParakeetLanguageModels<OneEncoderConfig>::modelsExist(ja));
    touch(ja, {"Joint.mlmodelc"});
    EXPECT_TRUE(ParakeetLanguageModels<OneEncoderConfig>::modelsExist(ja));
}

TEST(ParakeetLanguageModelsTest, TheVocabularyIsAnArrayOrAnObjectOfDecimalIds) {
    // Held for the whole test. The last log check expects the vocabulary's full path written out.
    testing::ShowPrivateValues showPaths;
    platform::ScopedLogCapture log;
    testsupport::TempDir dir;
    const fs::path folder = dir / "parakeet-ctc-zh-cn";
    const std::string parseMessage =
        "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
    struct Row {
        std::string json;
        AsrVocabulary expected;  // empty: refused with the parse message
    };
    // Arrays number their tokens from 0. In objects, keys that are not numbers are dropped, such
    // as "x". A "+7" key does not win over a plain "7". Negative ids, values that are not strings,
    // a null entry, a bare string and text that is not JSON each make the whole file fail.
    const std::vector<Row> rows{
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
        {R"({"0": "a", "1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}},
        {R"({"+7": "p", "8": "m", "7": "q"})", {{7, "q"}, {8, "m"}}},
        {R"({"0": "a", "-2": "m"})", {}},  // no decoder emits a negative id
        {R"({"0": "a", "1": 5})", {}},
        {R"(["a", null])", {}},
        {R"("text")", {}},
        {"not json", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        // This makes sure the folder exists. The next line then overwrites vocab.json for the row.
        touch(folder, {});
        std::ofstream(folder / "vocab.json", std::ios::trunc) << r.json;
        // "elsewhere" never exists, so each row also shows the vocabulary being read from the
        // set's folder beside it.
        auto vocabulary = CtcZhCnModels::loadVocabulary(dir / "elsewhere");
        if (r.expected.empty()) {
            ASSERT_FALSE(vocabulary);
            EXPECT_TRUE(isAsrModelsError(vocabulary.error(), AsrModelsError::Case::loadingFailed));
            EXPECT_EQ(vocabulary.error().description, parseMessage);
        } else {
            ASSERT_TRUE(vocabulary) << vocabulary.error().description;
            EXPECT_EQ(*vocabulary, r.expected);
        }
    }
    // Every accepted row holds two tokens, so this message is expected whichever accepted row
    // wrote it.
    EXPECT_TRUE(log->contains("Loaded CTC zh-CN vocabulary with 2 tokens from " + (folder / "vocab.json").string()));

    // A missing file is named "vocab.json" whatever the set calls it.
    auto missing = ParakeetLanguageModels<OneEncoderConfig>::loadVocabulary(dir / "parakeet-ja");
    ASSERT_FALSE(missing);
    // A missing file is reported as modelNotFound, while a bad file is reported as loadingFailed.
    EXPECT_TRUE(isAsrModelsError(missing.error(), AsrModelsError::Case::modelNotFound));
    EXPECT_EQ(missing.error().description,
              "ASR model 'vocab.json' not found at: " + (dir / "parakeet-ja" / "tokens.json").string());
}

TEST_F(CtcHubTest, DownloadFetchesOnceThenFindsTheSetAndLoadsEitherEncoder) {
    auto& hub = publishZh(testing::zhVocabularyJson());
    const fs::path folder = zhFolder();
    // With these arguments, a single fetch is made for the preprocessor, the decoder and only the
    // int8 encoder, in that order.
    auto downloaded = run(CtcZhCnModels::download(source(), std::nullopt, true, false, false));
    ASSERT_TRUE(downloaded) << downloaded.error().description;
    EXPECT_EQ(*downloaded, folder);
    ASSERT_EQ(script_->calls.size(), 1u);
    EXPECT_EQ(script_->calls[0].names,
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v2-int8.mlmodelc"}));
    // The fetch receives the parent of the set's folder as its root, not the folder itself.
    EXPECT_EQ(script_->calls[0].root, folder.parent_path());
    EXPECT_EQ(script_->calls[0].units, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(lines("CtcZhCnModels"), (std::vector<std::string>{"Preparing CTC zh-CN models at: " + folder.string(),
                                                                "Successfully downloaded CTC zh-CN models"}));
    log_->clear();
    const auto requests = hub.fileRequests();
    // With the set already on disk, this call logs that it is present and sends no file request to
    // the hub.
    ASSERT_TRUE(run(CtcZhCnModels::download(source(), std::nullopt, true, true, false)));
    EXPECT_EQ(lines("CtcZhCnModels").back(), "CTC zh-CN models already present at: " + folder.string());
    EXPECT_EQ(hub.fileRequests(), requests);

    // The same downloaded folder serves both precisions. Only the encoder bundle changes with the
    // flag.
    for (const bool int8 : {true, false}) {
        log_->clear();
        platform::ml::ModelConfiguration cpu;
        cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
        auto models = run(CtcZhCnModels::load(source(), folder, int8, cpu));
        ASSERT_TRUE(models) << models.error().description;
        const std::string encoder = int8 ? "Encoder-v2-int8.mlmodelc" : "Encoder-v1-fp32.mlmodelc";
        EXPECT_EQ(models->encoder.bundlePath(), folder / encoder);
        EXPECT_EQ(models->decoder.bundlePath(), folder / "Decoder.mlmodelc");
        EXPECT_EQ(models->configuration, cpu);
        EXPECT_EQ(models->blankId, 7000);
        EXPECT_FALSE(models->joint);
        // Id 1 is "▁你" in zhVocabularyJson. Its eight entries (ids 1 to 6, 9 and 7000) give the "8
        // tokens" in the log lines below.
        EXPECT_EQ(models->vocabulary.at(1), "\u2581\u4f60");
        // On load, the names reach the fetch in preprocessor, encoder, decoder order, and the
        // caller's cpu-only units are passed through.
        EXPECT_EQ(script_->calls.back().names,
                  (std::vector<std::string>{"Preprocessor.mlmodelc", encoder, "Decoder.mlmodelc"}));
        EXPECT_EQ(script_->calls.back().units, platform::ml::ComputeUnits::cpuOnly);
        EXPECT_EQ(lines("CtcZhCnModels"),
                  (std::vector<std::string>{
                      "Loading CTC zh-CN models from: " + folder.string(),
                      std::string("Loaded preprocessor, encoder (") + (int8 ? "int8" : "fp32") + "), decoder",
                      "Loaded CTC zh-CN vocabulary with 8 tokens from " + (folder / "vocab.json").string(),
                      "Successfully loaded CTC zh-CN models with 8 tokens"}));
    }
}

TEST_F(CtcHubTest, ForceRemovesTheSetsFolderOrNothingAndFetchesBothEncodersWhenAsked) {
    publishZh(testing::zhVocabularyJson());
    const fs::path folder = zhFolder();
    // No folder yet: nothing to remove, everything fetched.
    ASSERT_TRUE(run(CtcZhCnModels::download(source(), std::nullopt, false, true, true)));
    // When both encoders are fetched, fp32 is listed before int8, after the preprocessor and the
    // decoder.
    EXPECT_EQ(script_->calls.back().names,
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v1-fp32.mlmodelc",
                                        "Encoder-v2-int8.mlmodelc"}));
    // The first download created the folder, so this file can only disappear if the next forced
    // call removes the set's folder.
    std::ofstream(folder / "stale.txt") << "from before";
    // A directory with another name: the set's own folder is the one removed and filled.
    const fs::path elsewhere = folder.parent_path() / "elsewhere";
    touch(elsewhere, {"keep.txt"});
    // The returned folder is still the set's own folder. The forced removal leaves the directory
    // that was passed in untouched.
    auto again = run(CtcZhCnModels::download(source(), elsewhere, true, false, true));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(*again, folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(CtcHubTest, AFailedFirstLoadIsRepairedOnceAndAFolderAlreadyGoneIsNoWarning) {
    publishZh(testing::zhVocabularyJson());
    // The scripted fetch fails once. downloadAndLoad then logs the failure, tries to delete the
    // cache and downloads again.
    script_->failuresLeft = 1;
    auto models = run(CtcZhCnModels::downloadAndLoad(source(), std::nullopt, true));
    ASSERT_TRUE(models) << models.error().description;
    const auto downloadLines = lines("DownloadUtils");
    ASSERT_GE(downloadLines.size(), 2u);
    EXPECT_EQ(downloadLines[0], "First load failed: scripted failure");
    EXPECT_EQ(downloadLines[1], "Deleting cache and re-downloading\u2026");
    // Neither deletion message appears, because no folder existed when the first load failed.
    EXPECT_FALSE(log_->contains("Failed to delete cache"));  // the folder was not there yet
    EXPECT_FALSE(log_->contains("Successfully deleted"));
    EXPECT_EQ(script_->calls.size(), 3u);  // the download twice, then the load

    // Two failures in a row: the second is the answer.
    log_->clear();
    script_->failuresLeft = 2;
    auto failed = run(CtcZhCnModels::load(source(), zhFolder(), true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "scripted failure");
    // This time the folder existed, so the retry between the two failures logs a successful
    // deletion, unlike the first case above.
    EXPECT_TRUE(log_->contains("Successfully deleted corrupted cache at " + zhFolder().string()));
}

TEST_F(CtcHubTest, ModelsAndVocabularyComeFromTheSetsFolderBesideAnotherDirectory) {
    const fs::path folder = zhFolder();
    // The set is written straight to disk and never published, so the hub has nothing to serve.
    testing::writeZhSet(folder, testing::zhVocabularyJson());
    const fs::path elsewhere = folder.parent_path() / "my-models";
    touch(elsewhere, {});
    // A three-entry vocabulary here would give size 3. The loaded size of 8 shows that the set's
    // own folder was read.
    std::ofstream(elsewhere / "vocab.json") << R"(["not", "this", "one"])";
    auto models = run(CtcZhCnModels::load(source(), elsewhere, true));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->preprocessor.bundlePath(), folder / "Preprocessor.mlmodelc");
    EXPECT_EQ(models->vocabulary.size(), 8u);
    // Loading files already on disk makes no request to the local server.
    EXPECT_EQ(server_.requestCount(), 0u);

    // A set the loader's answer lacks a model of fails with the set's name.
    auto s = source();
    // The source's fetch is replaced with one that succeeds but returns an empty LoadedModels, so
    // every model is absent.
    s.fetch = [](Repo, std::vector<std::string>, fs::path, platform::ml::ComputeUnits, std::optional<std::string>,
                 DownloadUtils::ProgressHandler) -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
        // The inner coroutine lambda captures nothing and is called at once. Its frame therefore
        // does not depend on a closure that ends with this statement.
        return []() -> platform::Task<platform::Result<DownloadUtils::LoadedModels>> {
            co_return DownloadUtils::LoadedModels{};
        }();
    };
    auto incomplete = run(CtcZhCnModels::load(s, folder, true));
    ASSERT_FALSE(incomplete);
    // The error names the set's display name and lists the three models it requires.
    EXPECT_EQ(incomplete.error().description,
              "Failed to load ASR models: Failed to load CTC zh-CN models (preprocessor, encoder, or decoder missing)");
}

}  // namespace
}  // namespace auralith
