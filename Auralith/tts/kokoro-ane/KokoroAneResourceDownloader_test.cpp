/*
 * Tests the Kokoro resource downloader against a fake model hub served over a loopback server,
 * both owned by the fixture. The tests cover the warm, partial and cold model cache, the shared
 * English G2P files, hub bundles no local runtime can run, voice packs and the Mandarin assets.
 * They check logged lines, the files on disk and the requests counted through server_.requests()
 * and hub_.requestedFiles(). Calls qualified with KokoroAneResourceDownloader:: use the base
 * class's implementation of the virtual methods whatever the fixture's downloader overrides.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testmodels::KokoroAneFixture;

class KokoroAneDownloaderTest : public KokoroAneFixture {
protected:
    // Every file of a local folder, offered by the hub under `remoteFolder`.
    void publishFolder(const fs::path& local, const std::string& remoteFolder) {
        for (const auto& entry : fs::recursive_directory_iterator(local)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            hub_.addFile(remoteFolder + "/" + fs::relative(entry.path(), local).generic_string(), content);
        }
    }
    // Creates the parent folders first, so any nested path can be written.
    static void touch(const fs::path& p, const std::string& content = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
};

// Every required file is already on disk, so the folder is returned with zero requests and the
// cache-hit line is logged.
TEST_F(KokoroAneDownloaderTest, WarmCacheIsUsedWithoutARequest) {
    testmodels::writeKokoroAneFolder(englishFolder());
    hub_.publish();
    auto folder = run(downloader_.KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, std::nullopt, {}));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, englishFolder());
    EXPECT_TRUE(log_->contains("Ostrel Kokoro models (english) found in cache at " + englishFolder().string()));
    EXPECT_EQ(server_.requests().size(), 0u);
}

// Only vocab.json is removed from a full folder under a custom root. The repository download must
// then request exactly that one file and put it back in the given root.
TEST_F(KokoroAneDownloaderTest, AMissingFileFetchesTheRepositoryIntoTheGivenRoot) {
    testsupport::TempDir source;
    testmodels::writeKokoroAneFolder(source.path());
    publishFolder(source.path(), "ANE");
    hub_.publish();
    const fs::path root = home_ / "elsewhere";
    testmodels::writeKokoroAneFolder(root / "kokoro-82m-coreml/ANE");
    fs::remove(root / "kokoro-82m-coreml/ANE/vocab.json");

    auto folder = run(downloader_.KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, root, {}));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, root / "kokoro-82m-coreml/ANE");
    EXPECT_TRUE(log_->contains("Downloading Ostrel Kokoro models (english) from HuggingFace..."));
    EXPECT_EQ(hub_.requestedFiles(), (std::vector<std::string>{"ANE/vocab.json"}));
    EXPECT_TRUE(fs::exists(*folder / "vocab.json"));
}

// Nothing is cached, so every required name must appear after the repository download.
TEST_F(KokoroAneDownloaderTest, ColdCacheDownloadsEveryRequiredFile) {
    testsupport::TempDir source;
    testmodels::writeKokoroAneFolder(source.path());
    publishFolder(source.path(), "ANE");
    hub_.publish();
    auto folder = run(downloader_.KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, std::nullopt, {}));
    ASSERT_TRUE(folder) << folder.error().description;
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::kokoroAne))
        EXPECT_TRUE(fs::exists(*folder / name)) << name;
}

// The manifests name the test runtime, so the runtime check passes. ANE/vocab.json is published
// but must not be fetched, which shows the "g2p-only" filter leaves the variant's folder alone.
TEST_F(KokoroAneDownloaderTest, SharedEnglishG2PFilesGoToTheKokoroFolder) {
    const std::string manifest = R"({"runtime":")" + std::string(platform::ml::TestModelRuntime::kName) + R"("})";
    hub_.addFile("G2PEncoder.mlmodelc/manifest.json", manifest);
    hub_.addFile("G2PEncoder.mlmodelc/model.bin", "enc");
    hub_.addFile("G2PDecoder.mlmodelc/manifest.json", manifest);
    hub_.addFile("G2PDecoder.mlmodelc/model.bin", "dec");
    hub_.addFile("g2p_vocab.json", "{}");
    hub_.addFile("ANE/vocab.json", "{}");
    hub_.publish();
    ASSERT_TRUE(run(downloader_.KokoroAneResourceDownloader::ensureSharedEnglishG2PAssets(std::nullopt, {})));
    EXPECT_TRUE(log_->contains("Downloading shared kokoro G2P assets from HuggingFace..."));
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(modelsRoot() / "kokoro" / name)) << name;
    EXPECT_FALSE(fs::exists(modelsRoot() / "kokoro/ANE"));

    // A second call finds every G2P file present, so no request is made and no download line is
    // logged.
    const auto before = server_.requests().size();
    log_->clear();
    ASSERT_TRUE(run(downloader_.KokoroAneResourceDownloader::ensureSharedEnglishG2PAssets(std::nullopt, {})));
    EXPECT_EQ(server_.requests().size(), before);
    EXPECT_FALSE(log_->contains("Downloading shared"));
}

// The hub may offer the voice only for another platform's runtime: then
// nothing but the listing and the bundles' manifests is fetched, and the
// error says why the models cannot run here.
TEST_F(KokoroAneDownloaderTest, ModelsNoRuntimeHereCanRunAreNotDownloaded) {
    const std::string payload(4096, 'w');
    // The first bundle in the required names' order.
    const std::string albert(modelFileName(KokoroAneStage::albert));
    // Each case pairs the files of every stage bundle with the part of the error expected, and
    // with whether the check reads albert's manifest before it fails.
    struct Case {
        const char* name;
        std::map<std::string, std::string> bundle;  // files of each stage bundle
        std::string error;                          // a part of the description
        bool readsAManifest;
    };
    // With no manifest, nothing is fetched at all. With a manifest naming an absent runtime, or
    // naming no runtime ("[1]" has no "runtime" key), only albert's manifest is read, because the
    // check stops at the first bundle.
    const std::vector<Case> cases = {
        {"compiled for another platform",
         {{"coremldata.bin", "c"}, {"model.mil", "m"}, {"weights/weight.bin", payload}},
         albert + " on the model hub is compiled for another platform: it has no manifest.json naming a runtime",
         false},
        {"a runtime that is not here",
         {{"manifest.json", R"({"runtime":"coreml","files":["model.bin"]})"}, {"model.bin", payload}},
         albert + " on the model hub needs the runtime \"coreml\", which is not available here (available: ",
         true},
        {"a manifest naming no runtime", {{"manifest.json", "[1]"}, {"model.bin", payload}},
         "the manifest.json of " + albert + " on the model hub names no runtime", true},
    };
    for (const auto& c : cases) {
        testhub::FakeModelHub hub{server_, "Corvexa/kokoro-82m-coreml"};
        for (const auto stage : allKokoroAneStages)
            for (const auto& [file, content] : c.bundle)
                hub.addFile("ANE/" + std::string(modelFileName(stage)) + "/" + file, content);
        hub.addFile("ANE/vocab.json", testmodels::kokoroVocabJson());
        hub.addFile("ANE/af_heart.bin", payload);
        hub.publish();
        // Files requested before this call are counted, so only the requests of this ensureModels
        // call are compared.
        const auto before = hub.requestedFiles().size();

        auto folder = run(downloader_.KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, std::nullopt, {}));
        ASSERT_FALSE(folder) << c.name;
        EXPECT_TRUE(folder.error().is(platform::ml::kMLErrorDomain,
                                      static_cast<int>(platform::ml::MLErrorCode::runtimeUnavailable)))
            << c.name << ": " << folder.error().description;
        EXPECT_NE(folder.error().description.find(c.error), std::string::npos) << c.name << ": "
                                                                               << folder.error().description;
        const auto requested = hub.requestedFiles();
        const std::vector<std::string> fetched(requested.begin() + static_cast<std::ptrdiff_t>(before), requested.end());
        EXPECT_EQ(fetched, c.readsAManifest ? std::vector<std::string>{"ANE/" + albert + "/manifest.json"}
                                            : std::vector<std::string>{})
            << c.name;
        // A failed check must leave no variant folder and log no download.
        EXPECT_FALSE(fs::exists(englishFolder())) << c.name;
        EXPECT_FALSE(log_->contains("Downloading Ostrel Kokoro models")) << c.name;
    }

    // The shared English G2P pair the same way.
    testhub::FakeModelHub hub{server_, "Corvexa/kokoro-82m-coreml"};
    // The G2P bundles hold only coremldata.bin and no manifest, so the check fails without a
    // single request and no kokoro folder is created.
    hub.addFile("G2PEncoder.mlmodelc/coremldata.bin", payload);
    hub.addFile("G2PDecoder.mlmodelc/coremldata.bin", payload);
    hub.addFile("g2p_vocab.json", "{}");
    hub.publish();
    const auto before = hub.requestedFiles().size();
    auto g2p = run(downloader_.KokoroAneResourceDownloader::ensureSharedEnglishG2PAssets(std::nullopt, {}));
    ASSERT_FALSE(g2p);
    EXPECT_TRUE(g2p.error().is(platform::ml::kMLErrorDomain,
                               static_cast<int>(platform::ml::MLErrorCode::runtimeUnavailable)))
        << g2p.error().description;
    EXPECT_EQ(hub.requestedFiles().size(), before);
    EXPECT_FALSE(fs::exists(modelsRoot() / "kokoro"));
}

// The pack for the Mandarin variant comes from ANE-zh/voices/, and its 7 bytes are logged as 0 KB.
TEST_F(KokoroAneDownloaderTest, VoicePacks) {
    hub_.addFile("ANE-zh/voices/af_heart.bin", "zh pack");
    hub_.addFile("ANE/afheart.bin", "cleaned");
    hub_.addFile("ANE/af_bella.bin", "never served");
    hub_.setFileReply("ANE/af_bella.bin", testsupport::LoopbackReply::text(404, "no"));
    hub_.publish();
    const fs::path zh = modelsRoot() / "kokoro-82m-coreml/ANE-zh";
    const fs::path en = englishFolder();

    auto mandarin = run(downloader_.ensureVoicePack("af_heart", zh, KokoroAneVariant::mandarin));
    ASSERT_TRUE(mandarin) << mandarin.error().description;
    EXPECT_EQ(*mandarin, zh / "voices/af_heart.bin");
    EXPECT_EQ(hub_.requestedFiles().back(), "ANE-zh/voices/af_heart.bin");
    EXPECT_TRUE(log_->contains("Downloading voice pack 'af_heart' (mandarin) from HuggingFace..."));
    EXPECT_TRUE(log_->contains("Downloaded voice pack 'af_heart' (0 KB)"));

    // "af heart!" is cleaned to "afheart", so the hub's ANE/afheart.bin is fetched.
    auto cleaned = run(downloader_.ensureVoicePack("af heart!", en, KokoroAneVariant::english));
    ASSERT_TRUE(cleaned) << cleaned.error().description;
    EXPECT_EQ(*cleaned, en / "afheart.bin");

    // A present file is trusted: no request.
    const auto requests = server_.requests().size();
    EXPECT_TRUE(run(downloader_.ensureVoicePack("afheart", en, KokoroAneVariant::english)));
    EXPECT_EQ(server_.requests().size(), requests);

    // "***" cleans to an empty name, which fails before any request.
    auto invalid = run(downloader_.ensureVoicePack("***", en, KokoroAneVariant::english));
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(isKokoroAneError(invalid.error(), KokoroAneError::Case::downloadFailed));
    EXPECT_EQ(invalid.error().description, "KokoroAne download failed: Invalid voice name: ***");
    // "../../x" cleans to "x", which the hub does not offer. The failure must leave no x.bin two
    // folders up.
    auto escape = run(downloader_.ensureVoicePack("../../x", en, KokoroAneVariant::english));
    EXPECT_FALSE(escape);
    EXPECT_FALSE(fs::exists(en.parent_path().parent_path() / "x.bin"));

    // A 404 reply becomes the download error, and no partial af_bella.bin is left.
    auto missing = run(downloader_.ensureVoicePack("af_bella", en, KokoroAneVariant::english));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Unexpected response (status 404) while downloading af_bella voice pack");
    EXPECT_FALSE(fs::exists(en / "af_bella.bin"));
}

// The pinyin files succeed, and 2048 bytes are logged as 2 KB. jieba_hmm_trans.bin always answers
// 500.
TEST_F(KokoroAneDownloaderTest, MandarinAssets) {
    const fs::path zh = modelsRoot() / "kokoro-82m-coreml/ANE-zh";
    hub_.addFile("ANE-zh/assets/pinyin_phrases.bin", std::string(2048, 'p'));
    hub_.addFile("ANE-zh/assets/pinyin_single.bin", "s");
    hub_.addFile("ANE-zh/assets/jieba_hmm_start.bin", "start");
    hub_.addFile("ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    hub_.setFileReply("ANE-zh/assets/jieba_hmm_trans.bin", testsupport::LoopbackReply::text(500, "down"));
    hub_.addFile("ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    hub_.publish();

    auto g2p = run(downloader_.ensureMandarinG2PAssets(zh));
    ASSERT_TRUE(g2p) << g2p.error().description;
    EXPECT_EQ(*g2p, zh / "g2p");
    EXPECT_TRUE(log_->contains("Downloading Mandarin G2P asset 'pinyin_phrases.bin' from Corvexa/kokoro-82m-coreml/ANE-zh/assets/..."));
    EXPECT_TRUE(log_->contains("Cached Mandarin G2P asset pinyin_phrases.bin (2 KB)"));

    // The first jieba call fetches start, fails on trans, and never requests emit.
    EXPECT_EQ(run(downloader_.ensureJiebaHmmAssets(zh)), std::nullopt);
    EXPECT_TRUE(log_->contains("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 500) "
                               "while downloading jieba HMM asset jieba_hmm_trans.bin); HMM segmentation disabled."));
    auto files = hub_.requestedFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "ANE-zh/assets/jieba_hmm_emit.bin"), 0);
    // The second call skips the cached start file, so it is requested once in all, and it fails on
    // trans again.
    EXPECT_EQ(run(downloader_.ensureJiebaHmmAssets(zh)), std::nullopt);
    files = hub_.requestedFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), "ANE-zh/assets/jieba_hmm_start.bin"), 1) << "present: skipped";

    // Both g2pW text files already exist locally, so nothing is fetched. The result depends only
    // on whether g2pw.mlmodelc exists: without it the result is nullopt, and once the folder is
    // created the g2pw folder is returned.
    touch(zh / "g2pw/vocab.txt");
    touch(zh / "g2pw/POLYPHONIC_CHARS.txt");
    EXPECT_EQ(run(downloader_.ensureG2pwAssets(zh)), std::nullopt);
    EXPECT_TRUE(log_->contains("g2pW CoreML bundle missing at " + (zh / "g2pw/g2pw.mlmodelc").string() +
                               " \u2014 Mandarin G2P will run dict-only"));
    fs::create_directories(zh / "g2pw/g2pw.mlmodelc");
    EXPECT_EQ(run(downloader_.ensureG2pwAssets(zh)), zh / "g2pw");
}

}  // namespace
}  // namespace auralith
