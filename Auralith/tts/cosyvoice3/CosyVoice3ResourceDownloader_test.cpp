/*
 * Tests the CosyVoice3 resource downloader against the fixture's fake hub and server. Each case
 * seeds files in the local repository folder, publishes remote files, or both, then runs one
 * ensure call to completion. It then checks the returned paths, log lines, the files requested and
 * what ended up on disk. The cases cover model bundles with their speech table, the tokenizer
 * folder with its runtime embeddings, and voice files, including refusal of malformed voice ids.
 * Remote files are added before hub_.publish(), which every case calls before running the
 * downloader.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"

#include <gtest/gtest.h>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Fixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

// Fixture that adds a helper to lay out the required model bundles locally.
class CosyVoice3DownloaderTest : public testing::CosyVoice3Fixture {
protected:
    // Marks each required bundle as present by creating its coremldata.bin file, which the first
    // test shows is enough for the cache check to count the bundle as found.
    void writeBundles(const fs::path& repo) {
        for (const auto& name : ModelNames::CosyVoice3::requiredModels()) touch(repo / name / "coremldata.bin");
    }
};

// With every bundle and the speech table already on disk, the repository folder is returned
// unchanged and the server receives no request at all.
TEST_F(CosyVoice3DownloaderTest, AWarmCacheLogsOneLineAndMakesNoRequest) {
    writeBundles(repoFolder());
    touch(repoFolder() / "embeddings/speech_embedding-fp16.safetensors");
    hub_.publish();
    auto repo = run(downloader_.ensureModels());
    ASSERT_TRUE(repo) << repo.error().description;
    EXPECT_EQ(*repo, repoFolder());
    EXPECT_TRUE(log_->contains("CosyVoice3 .mlmodelc bundles found in cache"));
    EXPECT_TRUE(server_.requests().empty());
}

// A custom base directory puts the repository at base/Models/cosyvoice3. Only the missing speech
// table is fetched, and its bytes match the published content.
TEST_F(CosyVoice3DownloaderTest, BundlesPresentButTableMissingFetchesOnlyTheTable) {
    const fs::path base = home_.path() / "custom";
    writeBundles(base / "Models/cosyvoice3");
    hub_.addFile("embeddings/speech_embedding-fp16.safetensors", "speech-table");
    hub_.publish();
    auto repo = run(downloader_.ensureModels(base));
    ASSERT_TRUE(repo) << repo.error().description;
    EXPECT_EQ(*repo, base / "Models/cosyvoice3");
    // requestedFiles holds exactly one path, so no bundle file was downloaded again.
    EXPECT_EQ(hub_.requestedFiles(), std::vector<std::string>{"embeddings/speech_embedding-fp16.safetensors"});
    std::ifstream in(*repo / "embeddings/speech_embedding-fp16.safetensors");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "speech-table");
}

// Starting from an empty cache, every bundle file and the speech table are fetched into the
// returned repository.
TEST_F(CosyVoice3DownloaderTest, MissingBundlesAreDownloadedAsARepository) {
    for (const auto& name : ModelNames::CosyVoice3::requiredModels()) hub_.addFile(name + "/coremldata.bin", "m");
    hub_.addFile("embeddings/speech_embedding-fp16.safetensors", "t");
    hub_.publish();
    auto repo = run(downloader_.ensureModels());
    ASSERT_TRUE(repo) << repo.error().description;
    EXPECT_TRUE(log_->contains("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace..."));
    for (const auto& name : ModelNames::CosyVoice3::requiredModels())
        EXPECT_TRUE(fs::exists(*repo / name / "coremldata.bin")) << name;
    EXPECT_TRUE(fs::exists(*repo / "embeddings/speech_embedding-fp16.safetensors"));

}

// Two of three tokenizer files are local. The one missing file triggers the tokenizer download,
// after which merges.txt exists while the existing vocab.json keeps its local content.
TEST_F(CosyVoice3DownloaderTest, TokenizerFolderIsFetchedWhenOneFileIsMissing) {
    const fs::path repo = repoFolder();
    touch(repo / "tokenizer/vocab.json", "local-vocab");
    touch(repo / "tokenizer/special_tokens.json", "{}");
    hub_.addFile("tokenizer/vocab.json", "remote-vocab");
    hub_.addFile("tokenizer/merges.txt", "#version\n");
    hub_.addFile("tokenizer/special_tokens.json", "{}");
    hub_.addFile("embeddings/embeddings-runtime-fp32.safetensors", "runtime");
    hub_.publish();

    auto paths = run(downloader_.ensureTextFrontendAssets(repo));
    ASSERT_TRUE(paths) << paths.error().description;
    // The result holds the tokenizer folder, the fp32 runtime embeddings file and the special
    // tokens file, compared in that order.
    EXPECT_EQ(*paths, (CosyVoice3ResourceDownloader::TextFrontendPaths{
                          repo / "tokenizer", repo / "embeddings/embeddings-runtime-fp32.safetensors",
                          repo / "tokenizer/special_tokens.json"}));
    EXPECT_TRUE(log_->contains("Downloading CosyVoice3 tokenizer assets\u2026"));
    EXPECT_TRUE(fs::exists(repo / "tokenizer/merges.txt"));
    std::ifstream in(repo / "tokenizer/vocab.json");
    std::string vocab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(vocab, "local-vocab");

    // Everything present now: no further request.
    const auto requests = server_.requests().size();
    ASSERT_TRUE(run(downloader_.ensureTextFrontendAssets(repo)));
    EXPECT_EQ(server_.requests().size(), requests);
}

// Checks the id rule directly and then through ensureVoice. Ids built from ASCII or UTF-8 letters,
// digits, hyphens and underscores pass, while the empty id and ids with a space, slash or dot
// fail, as does the last listed case.
TEST_F(CosyVoice3DownloaderTest, VoiceIdsAreCheckedBeforeAnyFolderIsMade) {
    struct Case {
        std::string id;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{{"cosyvoice3-default-zh", true},
                                           {"V_2", true},
                                           {"\xe5\xa5\xb3\xe5\xa3\xb0", true},  // 女声
                                           {"caf\xc3\xa9", true},
                                           {"", false},
                                           {"a b", false},
                                           {"a/b", false},
                                           {"../x", false},
                                           {"a.b", false},
                                           {"\xff", false}})
        EXPECT_EQ(CosyVoice3ResourceDownloader::isValidVoiceId(c.id), c.valid) << c.id;

    hub_.publish();
    const fs::path repo = home_.path() / "fresh";
    // Each bad id is refused as invalidShape with the exact message. The repository folder is
    // never created and the server sees no request.
    for (const std::string id : {"a b", "a/b", "a.b", ""}) {
        auto refused = run(downloader_.ensureVoice(id, repo));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isCosyVoice3Error(refused.error(), CosyVoice3Error::Case::invalidShape));
        EXPECT_EQ(refused.error().description, "CosyVoice3 shape mismatch: invalid voice id: " + id);
    }
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_TRUE(server_.requests().empty());
}

// With the safetensors file already cached, only the missing JSON metadata is requested, and the
// returned path points at the local tensors file.
TEST_F(CosyVoice3DownloaderTest, AVoiceMissingOnlyItsMetadataFetchesOnlyThat) {
    const fs::path repo = repoFolder();
    touch(repo / "voices/cosyvoice3-default-zh.safetensors", "tensors");
    hub_.addFile("voices/cosyvoice3-default-zh.safetensors", "remote");
    hub_.addFile("voices/cosyvoice3-default-zh.json", "{\"voice_id\":\"x\"}");
    hub_.publish();
    auto voice = run(downloader_.ensureVoice("cosyvoice3-default-zh", repo));
    ASSERT_TRUE(voice) << voice.error().description;
    EXPECT_EQ(*voice, repo / "voices/cosyvoice3-default-zh.safetensors");
    EXPECT_EQ(hub_.requestedFiles(), std::vector<std::string>{"voices/cosyvoice3-default-zh.json"});
    EXPECT_TRUE(fs::exists(repo / "voices/cosyvoice3-default-zh.json"));
}

}  // namespace
}  // namespace auralith
