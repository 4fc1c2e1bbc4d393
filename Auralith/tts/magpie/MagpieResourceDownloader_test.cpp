/*
 * Tests the Magpie resource downloader against a local loopback server acting as the model hub,
 * with HOME pointed at a temporary folder so the default model cache lives there. The fixture
 * wires a registry whose environment points at the server, a real curl client, a manual executor
 * that drives each task to completion, and a log capture for checking messages. The cases cover
 * the tokenizer file table, runs where everything is present, the optional prefill model, fetch
 * order and skipping of present files, a partial failure, and a full download into the default
 * cache.
 */
#include "Auralith/tts/magpie/MagpieResourceDownloader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

// Returns a marker string instead of failing, so a missing file shows up as a mismatch in the
// assertion message.
std::string readText(const fs::path& p) {
    auto bytes = platform::readFile(p);
    return bytes ? platform::toString(*bytes) : "<unreadable>";
}

class MagpieResourceDownloaderTest : public ::testing::Test {
protected:
    // Private parts of log lines such as URLs stay unredacted so assertions can match them, as the
    // check of the fetch address needs; TearDown turns redaction back on.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    fs::path base() const { return dir_.path() / "base"; }
    fs::path repo() const { return base() / "magpie-tts"; }
    // Empty folders are enough, since the downloader only checks that each path exists.
    void makeRequiredPresent() {
        for (const char* name : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc",
                                 "constants"})
            fs::create_directories(repo() / name);
    }
    // Every tokenizer file on the hub, its content its own name.
    void serveTokenizerFiles(const std::set<std::string>& except = {}) {
        // Each file's body is JSON naming the file, so a read-back shows which file was served;
        // names in except are left off the hub to force a failure.
        for (const auto language : allMagpieLanguages())
            for (const auto& name : MagpieTokenizerFiles::files(language))
                if (!except.contains(name)) hub_.addFile("tokenizer/" + name, "{\"" + name + "\": 1}");
    }
    // The tokenizer files requested, in order.
    std::vector<std::string> tokenizerRequests() const {
        // Only request paths carrying this marker count, so model downloads and other requests are
        // ignored.
        const std::string marker = "/resolve/main/tokenizer/";
        std::vector<std::string> names;
        for (const auto& request : server_.requests())
            if (const auto at = request.path.find(marker); at != std::string::npos)
                names.push_back(request.path.substr(at + marker.size()));
        return names;
    }
    platform::Result<fs::path> ensure(std::set<MagpieLanguage> languages, bool includePrefill = true,
                                      std::optional<fs::path> directory = std::nullopt) {
        // Publishing before each call makes files added since the last call visible on the hub.
        hub_.publish();
        // Defaults to base() so runs stay inside the temporary folder instead of the default model
        // cache.
        if (!directory) directory = base();
        return run(MagpieResourceDownloader::ensureAssets(services(), std::move(languages), directory, includePrefill));
    }
    MagpieDownloadServices services() { return {downloads_, registry_, http_}; }
    template <class T>
    T run(platform::Task<T> task) {
        // The manual executor runs only when driven, so runUntil steps it until the task ends or
        // 20 seconds pass.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // Members are built in declaration order: the server comes before the hub and registry that
    // use its address, and downloads_ comes after the client, registry and reporter it refers to.
    testsupport::LoopbackServer server_;
    testhub::FakeModelHub hub_{server_, "Corvexa/magpie-tts-multilingual-357m-coreml"};
    testsupport::TempDir dir_;
    // HOME moves the default model cache into the temporary folder and REGISTRY_URL sends hub
    // lookups to the loopback server.
    ModelRegistry registry_{
        platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", server_.baseUrl()}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    platform::ScopedLogCapture log_;
};

TEST_F(MagpieResourceDownloaderTest, TokenizerFileTable) {
    EXPECT_EQ(MagpieTokenizerFiles::prefix(MagpieLanguage::french), "french_chartokenizer");
    // English uses the default two-file layout: token table, then phoneme dictionary.
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::english),
              (std::vector<std::string>{"english_phoneme_token2id.json", "english_phoneme_phoneme_dict.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::german),
              (std::vector<std::string>{"german_phoneme_token2id.json", "german_phoneme_phoneme_dict.json",
                                        "german_phoneme_heteronyms.json"}));
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::hindi),
              std::vector<std::string>{"hindi_chartokenizer_token2id.json"});
    // Mandarin's seven files end with the jieba dictionary, so it is the last one fetched.
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin).size(), 7u);
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin).back(), "mandarin_jieba_dict.json");
    EXPECT_EQ(MagpieResourceDownloader::constantsDirectory("/r"), fs::path("/r/constants"));
    EXPECT_EQ(MagpieResourceDownloader::tokenizerDirectory("/r"), fs::path("/r/tokenizer"));
}

TEST_F(MagpieResourceDownloaderTest, EverythingPresentMakesNoRequest) {
    makeRequiredPresent();
    // With the prefill folder present too, the default includePrefill has nothing to fetch.
    fs::create_directories(repo() / "decoder_prefill.mlmodelc");
    // An empty language set means no tokenizer files are considered.
    auto folder = ensure({});
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, repo());
    EXPECT_TRUE(log_->contains("Magpie TTS models found in cache"));
    EXPECT_FALSE(log_->contains("Downloading Magpie TTS models"));
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(MagpieResourceDownloaderTest, PrefillIsOptional) {
    makeRequiredPresent();
    // Not asked for: nothing fetched.
    auto skipped = ensure({}, false);
    ASSERT_TRUE(skipped) << skipped.error().description;
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_FALSE(log_->contains("Fetching optional decoder_prefill model"));

    // Asked for but not on the hub: a warning, and the folder all the same.
    auto failed = ensure({});
    ASSERT_TRUE(failed) << failed.error().description;
    EXPECT_EQ(*failed, repo());
    EXPECT_TRUE(log_->contains("Fetching optional decoder_prefill model"));
    auto warning = log_->find("decoder_prefill unavailable; falling back to step-by-step prefill: ");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, platform::LogLevel::error);
    EXPECT_FALSE(fs::exists(repo() / "decoder_prefill.mlmodelc/coremldata.bin"));

    // On the hub: fetched into the repository folder.
    hub_.addFile("decoder_prefill.mlmodelc/coremldata.bin", "prefill");
    // ensure publishes again, so the newly added file is served and the still-missing prefill
    // folder is fetched.
    auto fetched = ensure({});
    ASSERT_TRUE(fetched) << fetched.error().description;
    EXPECT_EQ(readText(repo() / "decoder_prefill.mlmodelc/coremldata.bin"), "prefill");
}

TEST_F(MagpieResourceDownloaderTest, TokenizerFilesInTableOrderAndOnlyWhenMissing) {
    makeRequiredPresent();
    serveTokenizerFiles();
    // Pre-existing English files, one with its own content and one empty, must both survive
    // untouched and never be requested.
    fs::create_directories(repo() / "tokenizer");
    std::ofstream(repo() / "tokenizer/english_phoneme_token2id.json") << "mine";
    std::ofstream(repo() / "tokenizer/english_phoneme_phoneme_dict.json") << "";
    // The languages are passed as french, german, english, but std::set orders them; german's
    // three files are requested before french's one, and english makes no request.
    auto folder = ensure({MagpieLanguage::french, MagpieLanguage::german, MagpieLanguage::english}, false);
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(tokenizerRequests(),
              (std::vector<std::string>{"german_phoneme_token2id.json", "german_phoneme_phoneme_dict.json",
                                        "german_phoneme_heteronyms.json", "french_chartokenizer_token2id.json"}));
    EXPECT_EQ(readText(repo() / "tokenizer/german_phoneme_heteronyms.json"), "{\"german_phoneme_heteronyms.json\": 1}");
    EXPECT_EQ(readText(repo() / "tokenizer/english_phoneme_token2id.json"), "mine");
    EXPECT_TRUE(log_->contains("Downloading Magpie tokenizer file: tokenizer/german_phoneme_token2id.json"));
    // This message comes from the asset fetch and shows the file came from the loopback server's
    // address.
    EXPECT_TRUE(log_->contains("Fetching magpie tokenizer french_chartokenizer_token2id.json from " +
                               server_.baseUrl()));

    // A second call finds every file and asks for none.
    const auto before = server_.requestCount();
    ASSERT_TRUE(run(MagpieResourceDownloader::ensureTokenizerFiles(services(), MagpieLanguage::german, repo())));
    EXPECT_EQ(server_.requestCount(), before);
}

TEST_F(MagpieResourceDownloaderTest, AFailedTokenizerFileKeepsTheEarlierOnes) {
    makeRequiredPresent();
    // Only the third mandarin file is withheld, so the first two download, the third fails, and
    // the error ends the run before hindi.
    serveTokenizerFiles({"mandarin_phoneme_tone_dict.json"});
    auto folder = ensure({MagpieLanguage::mandarin, MagpieLanguage::hindi}, false);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(isMagpieError(folder.error(), MagpieError::Case::tokenizerDataMissing));
    // The error names the language code zh and the missing file.
    EXPECT_EQ(folder.error().description, "Tokenizer data missing for zh: mandarin_phoneme_tone_dict.json");
    EXPECT_TRUE(fs::exists(repo() / "tokenizer/mandarin_phoneme_token2id.json"));
    EXPECT_TRUE(fs::exists(repo() / "tokenizer/mandarin_phoneme_pinyin_dict.json"));
    EXPECT_FALSE(fs::exists(repo() / "tokenizer/mandarin_phoneme_tone_dict.json"));
    EXPECT_EQ(tokenizerRequests().size(), 3u);  // nothing after the failure, no hindi

    // A server error fails the same way.
    hub_.setFileReply("tokenizer/hindi_chartokenizer_token2id.json", testsupport::LoopbackReply::text(500, "no"));
    hub_.publish();
    // Called directly since the earlier run stopped before hindi; this time the error carries the
    // code hi.
    auto hindi = run(MagpieResourceDownloader::ensureTokenizerFiles(services(), MagpieLanguage::hindi, repo()));
    ASSERT_FALSE(hindi);
    EXPECT_EQ(hindi.error().description, "Tokenizer data missing for hi: hindi_chartokenizer_token2id.json");
}

TEST_F(MagpieResourceDownloaderTest, MissingModelsAreDownloadedIntoTheModelCache) {
    // Every required model and the prefill are served while the local repository is absent, so the
    // full download path runs.
    hub_.addFile("text_encoder.mlmodelc/coremldata.bin", "te");
    hub_.addFile("decoder_step.mlmodelc/coremldata.bin", "ds");
    hub_.addFile("nanocodec_decoder_v3.mlmodelc/coremldata.bin", "nc");
    hub_.addFile("constants/constants.json", "{}");
    hub_.addFile("decoder_prefill.mlmodelc/coremldata.bin", "dp");
    serveTokenizerFiles();
    hub_.publish();
    // No directory is passed, so the default model cache under the temporary HOME is used.
    auto folder = run(MagpieResourceDownloader::ensureAssets(services(), {MagpieLanguage::hindi}));
    ASSERT_TRUE(folder) << folder.error().description;
    // The default cache sits at .cache/auralith/Models under HOME, with the repository folder
    // inside it.
    const fs::path expected = dir_.path() / ".cache/auralith/Models/magpie-tts";
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(log_->contains("Downloading Magpie TTS models from HuggingFace…"));
    EXPECT_EQ(readText(expected / "constants/constants.json"), "{}");
    EXPECT_EQ(readText(expected / "decoder_prefill.mlmodelc/coremldata.bin"), "dp");
    EXPECT_TRUE(fs::exists(expected / "tokenizer/hindi_chartokenizer_token2id.json"));
}

}  // namespace
}  // namespace auralith
