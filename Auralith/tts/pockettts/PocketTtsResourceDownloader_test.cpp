/*
 * Tests the PocketTTS resource downloader against a fake model hub served over a loopback HTTP
 * server. A temporary home directory holds the cache, and a manual executor runs each task until
 * it finishes. A log capture lets the tests check what was found, fetched or removed. Each test
 * builds local pack entries and hub files, runs one downloader call, and then checks the returned
 * path, the files on disk, the log lines and the number of requests.
 */
#include "Auralith/tts/pockettts/PocketTtsResourceDownloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Auralith/foundation/AssetDownloader.h"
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
namespace Downloader = PocketTtsResourceDownloader;
using P = PocketTtsPrecision;

// A one-layer voice: cache [2, 1, 1, 16, 64] of zeros and offset `offset`.
std::string voiceBytes(std::int64_t offset) {
    const std::string header =
        R"({"transformer.layers.0.self_attn/cache":{"dtype":"F32","shape":[2,1,1,16,64],"data_offsets":[0,8192]},)"
        R"("transformer.layers.0.self_attn/offset":{"dtype":"I64","shape":[1],"data_offsets":[8192,8200]}})";
    std::string bytes(8, '\0');
    // Writes the header length one byte at a time, least significant first, as the format's 8-byte
    // length prefix requires.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(header.size() >> (8 * i));
    bytes += header + std::string(8192, '\0');
    std::string value(8, '\0');
    // Copies the offset's raw bytes, which equal the little-endian int64 the header declares only
    // on a little-endian host.
    std::memcpy(value.data(), &offset, 8);
    return bytes + value;
}

class PocketTtsResourceDownloaderTest : public ::testing::Test {
protected:
    // Turns off redaction so that captured log messages keep their paths, names and URLs for the
    // assertions; TearDown turns it back on.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    fs::path root() const { return dir_.path() / "root"; }
    fs::path repo() const { return root() / "Models/pocket-tts"; }
    fs::path pack(std::string_view language = "english") const { return repo() / "v2" / language; }
    // Each entry becomes a directory holding a model.bin whose content is the entry's own name.
    // The hub serves "remote <name>" instead, so a file's content tells a local copy from a
    // downloaded one.
    void makeEntries(const fs::path& folder, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            fs::create_directories(folder / name);
            std::ofstream(folder / name / "model.bin") << name;
        }
    }
    // An fp16 pack: the tests show fp16 uses flowlm_step and int8 uses flowlm_stepv2.
    void makeFp16Pack() {
        makeEntries(pack(), {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                             "mimi_decoder.mlmodelc", "constants_bin"});
    }
    // The english pack on the hub, with both LM step variants as the repository has them.
    void serveEnglishPack() {
        for (const char* entry : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
                                  "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"})
            hub_.addFile(std::string("v2/english/") + entry + "/model.bin", std::string("remote ") + entry);
    }
    PocketTtsDownloadServices services() { return {downloads_, registry_, http_}; }
    template <class T>
    T run(platform::Task<T> task) {
        // Publishes the hub before every run, so files added after an earlier run in the same test
        // are served too.
        hub_.publish();
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // Declaration order matters here: the hub registers on the server, the registry reads HOME
    // from the temp dir and the hub's address from the server, and downloads_ needs http_,
    // registry_ and reporter_ already built.
    testsupport::LoopbackServer server_;
    testhub::FakeModelHub hub_{server_, "Corvexa/pocket-tts-coreml"};
    testsupport::TempDir dir_;
    ModelRegistry registry_{
        platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", server_.baseUrl()}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    platform::ScopedLogCapture log_;
};

// Both int8 step forms sit beside a complete fp16 pack. The call must make no request and remove
// nothing.
TEST_F(PocketTtsResourceDownloaderTest, ACompletePackIsUsedAsItIs) {
    makeFp16Pack();
    makeEntries(pack(), {"flowlm_stepv2.mlmodelc", "flowlm_stepv2.mlpackage"});
    auto folder = run(Downloader::ensureModels(services(), root(), PocketTtsLanguage::english, P::fp16));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, pack());
    EXPECT_TRUE(log_->contains("PocketTTS english (fp16) models found in cache"));
    EXPECT_EQ(server_.requestCount(), 0u);
    // Nothing is removed when nothing was downloaded.
    EXPECT_TRUE(fs::exists(pack() / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(pack() / "flowlm_stepv2.mlpackage"));
}

// The pack lacks int8's flowlm_stepv2, so the pack download runs. Only missing entries are
// fetched, and afterwards both fp16 step forms are deleted, including the .mlpackage that the hub
// does not list.
TEST_F(PocketTtsResourceDownloaderTest, SwitchingToInt8FetchesItsStepThenDeletesTheOther) {
    makeFp16Pack();
    makeEntries(pack(), {"flowlm_step.mlpackage"});
    serveEnglishPack();
    std::vector<double> fractions;
    auto folder = run(Downloader::ensureModels(services(), root(), PocketTtsLanguage::english, P::int8,
                                               [&](const DownloadUtils::DownloadProgress& p) {
                                                   fractions.push_back(p.fractionCompleted);
                                               }));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, pack());
    EXPECT_TRUE(log_->contains(
        "Downloading PocketTTS english (int8) language pack from HuggingFace (v2/english)..."));
    EXPECT_EQ(platform::toString(platform::readFile(pack() / "flowlm_stepv2.mlmodelc/model.bin").value()),
              "remote flowlm_stepv2.mlmodelc");
    EXPECT_EQ(platform::toString(platform::readFile(pack() / "cond_step.mlmodelc/model.bin").value()),
              "cond_step.mlmodelc");  // present files are not fetched again
    EXPECT_FALSE(fs::exists(pack() / "flowlm_step.mlmodelc"));
    EXPECT_FALSE(fs::exists(pack() / "flowlm_step.mlpackage"));
    EXPECT_TRUE(log_->contains("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
    EXPECT_TRUE(log_->contains("Removed unused PocketTTS variant on disk: flowlm_step.mlpackage"));
    // The progress handler is reached through the folder download and must end at a fraction of
    // exactly 1.0.
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
}

// Without a directory the pack lands under HOME/.cache/auralith. After a fresh fp16 download, the
// int8 step that came with the pack is deleted.
TEST_F(PocketTtsResourceDownloaderTest, AFreshPackGoesToTheCacheRootAndAFailedDownloadRemovesNothing) {
    for (const char* entry : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
                              "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"})
        hub_.addFile(std::string("v2/french_24l/") + entry + "/model.bin", entry);
    auto folder = run(Downloader::ensureModels(services(), std::nullopt, PocketTtsLanguage::french24L, P::fp16));
    ASSERT_TRUE(folder) << folder.error().description;
    const fs::path expected = dir_.path() / ".cache/auralith/Models/pocket-tts/v2/french_24l";
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(fs::exists(expected / "flowlm_step.mlmodelc/model.bin"));
    EXPECT_FALSE(fs::exists(expected / "flowlm_stepv2.mlmodelc"));

    // The hub fails while the fp16 pack lacks a model: the int8 step stays.
    log_->clear();
    // This english pack lacks flow_decoder and mimi_decoder, so a download is attempted. The
    // listing then fails with 404, and the error keeps the hub download domain.
    makeEntries(pack(), {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc", "constants_bin"});
    hub_.setListingReply("v2/english", testsupport::LoopbackReply{404, {{"Content-Type", "application/json"}},
                                                                  R"({"error":"Repository not found"})"});
    auto failed = run(Downloader::ensureModels(services(), root(), PocketTtsLanguage::english, P::fp16));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, HuggingFaceDownloadError::kDomain) << failed.error().description;
    // Removal happens only after a successful download, so the int8 step survives the failure.
    EXPECT_TRUE(fs::exists(pack() / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(log_->contains("Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));
}

// The injected remover fails for one entry only. The failure is logged with its description, and
// the remaining entry is still removed.
TEST_F(PocketTtsResourceDownloaderTest, AFailedDeleteIsLoggedAndTheRestGoesOn) {
    makeEntries(pack(), {"flowlm_stepv2.mlmodelc", "flowlm_stepv2.mlpackage"});
    Downloader::removeOtherPrecisionFiles(pack(), P::fp16, [](const fs::path& item) -> platform::Status {
        if (item.filename() == "flowlm_stepv2.mlmodelc")
            return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "in use"));
        return Downloader::removeItem(item);
    });
    const auto warning = log_->find("Failed to remove unused PocketTTS variant flowlm_stepv2.mlmodelc: in use");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, platform::LogLevel::error);  // a warning of the package's logger
    EXPECT_TRUE(fs::exists(pack() / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(pack() / "flowlm_stepv2.mlpackage"));
    EXPECT_TRUE(log_->contains("Removed unused PocketTTS variant on disk: flowlm_stepv2.mlpackage"));
}

TEST_F(PocketTtsResourceDownloaderTest, MimiEncoderFromCacheOrHub) {
    // A hub that lists nothing for it leaves the encoder missing.
    hub_.addFolder("mimi_encoder.mlmodelc");
    auto missing = run(Downloader::ensureMimiEncoder(services(), root()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isPocketTTSError(missing.error(), PocketTTSError::Case::downloadFailed));
    EXPECT_EQ(missing.error().description, "Download failed: Failed to download Mimi encoder model");
    EXPECT_TRUE(fs::is_directory(repo()));

    hub_.addFile("mimi_encoder.mlmodelc/model.bin", "encoder");
    auto fetched = run(Downloader::ensureMimiEncoder(services(), root()));
    ASSERT_TRUE(fetched) << fetched.error().description;
    EXPECT_EQ(*fetched, repo() / "mimi_encoder.mlmodelc");
    EXPECT_TRUE(log_->contains("Downloading Mimi encoder for voice cloning..."));
    EXPECT_EQ(platform::toString(platform::readFile(*fetched / "model.bin").value()), "encoder");

    // The third call must find the encoder on disk, leaving the request count unchanged.
    const auto before = server_.requestCount();
    auto cached = run(Downloader::ensureMimiEncoder(services(), root()));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(log_->contains("Mimi encoder found in cache"));
    EXPECT_EQ(server_.requestCount(), before);
}

// Covers four voice cases: a name that is rejected before any request, one that is fetched, one
// refused with a non-2xx reply, and one stored but unparsable. A final case uses a voice already
// on disk.
TEST_F(PocketTtsResourceDownloaderTest, VoicesAreFetchedOnceAndOnlyAfterA2xx) {
    hub_.addFile("v2/english/constants_bin/alba.safetensors", voiceBytes(42));
    hub_.addFile("v2/english/constants_bin/marius.safetensors", "");
    hub_.setFileReply("v2/english/constants_bin/marius.safetensors", testsupport::LoopbackReply::text(404, "gone"));
    hub_.addFile("v2/english/constants_bin/broken.safetensors", "not a voice");

    // An invalid name fails as a processing error and never reaches the hub.
    auto invalid = run(Downloader::ensureVoice(services(), "?!.", pack(), PocketTtsLanguage::english));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().description, "Processing failed: Invalid voice name: ?!.");
    EXPECT_EQ(server_.requestCount(), 0u);

    // "al-ba" is requested and logged as "alba", and only that one file is fetched. The 8 KB in
    // the log matches the roughly 8.2 KB built by voiceBytes(42).
    auto fetched = run(Downloader::ensureVoice(services(), "al-ba", pack(), PocketTtsLanguage::english));
    ASSERT_TRUE(fetched) << fetched.error().description;
    ASSERT_TRUE(fetched->cacheSnapshot);
    EXPECT_EQ(fetched->cacheSnapshot->layers.at(0).offset, 42);
    EXPECT_EQ(hub_.requestedFiles(), std::vector<std::string>{"v2/english/constants_bin/alba.safetensors"});
    EXPECT_TRUE(log_->contains("Downloading voice 'alba' for english from HuggingFace (alba.safetensors)..."));
    EXPECT_TRUE(log_->contains("Fetching alba voice prompt (english) from " + server_.baseUrl() +
                               "/Corvexa/pocket-tts-coreml/resolve/main/v2/english/constants_bin/alba.safetensors"));
    EXPECT_TRUE(log_->contains("Downloaded voice 'alba' (8 KB)"));
    EXPECT_TRUE(fs::exists(pack() / "constants_bin/alba.safetensors"));

    // A 404 reply surfaces its status through the asset downloader and leaves no file behind, so a
    // later call will try again.
    auto refused = run(Downloader::ensureVoice(services(), "marius", pack(), PocketTtsLanguage::english));
    ASSERT_FALSE(refused);
    EXPECT_EQ(AssetDownloader::invalidResponseStatus(refused.error()), 404);
    EXPECT_EQ(refused.error().description,
              "Unexpected response (status 404) while downloading marius voice prompt (english)");
    EXPECT_FALSE(fs::exists(pack() / "constants_bin/marius.safetensors"));

    // A stored body that does not parse stays and fails the same way next time.
    auto broken = run(Downloader::ensureVoice(services(), "broken", pack(), PocketTtsLanguage::english));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().domain, kPocketTtsConstantsLoadErrorDomain);
    EXPECT_TRUE(fs::exists(pack() / "constants_bin/broken.safetensors"));

    // A voice on disk needs no registry at all.
    const auto before = server_.requestCount();
    // A registry with an unparsable URL proves that a voice already in constants_bin is loaded
    // without touching the registry or the network.
    ModelRegistry unusable(platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "::not a url"}}));
    auto local = run(Downloader::ensureVoice({downloads_, unusable, http_}, "alba", pack(), PocketTtsLanguage::english));
    ASSERT_TRUE(local) << local.error().description;
    EXPECT_EQ(local->cacheSnapshot->layers.at(0).offset, 42);
    EXPECT_EQ(server_.requestCount(), before);
}

}  // namespace
}  // namespace auralith
