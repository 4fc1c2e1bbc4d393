/*
 * Tests the Kokoro resource code against a fake model hub served on a loopback HTTP server, with a
 * temporary HOME as the cache location. Each test drives the coroutines to completion on a manual
 * executor through `run` and checks the resulting map or files, the error texts, the captured log
 * lines and how many requests reached the hub.
 */
#include "Auralith/tts/KokoroResources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the error is that TTSError case carrying a text that begins with `prefix`.
::testing::AssertionResult isTTSErrorStarting(const platform::Error& error, TTSError::Case kind,
                                              const std::string& prefix) {
    // Checks the error's case first, so a wrong kind is reported separately from a wrong text.
    if (!isTTSError(error, kind)) return ::testing::AssertionFailure() << "other error: " << error.description;
    const auto wrapped = TTSError{kind, prefix}.description();
    // Builds the description that `kind` would give for `prefix` and keeps it only up to the end
    // of `prefix`, so any wrapping text the case puts before the message is part of the expected
    // head.
    const auto head = wrapped.substr(0, wrapped.find(prefix) + prefix.size());
    // `rfind(head, 0)` only matches at position 0, which makes this a starts-with test.
    if (error.description.rfind(head, 0) != 0) return ::testing::AssertionFailure() << error.description;
    return ::testing::AssertionSuccess();
}

class KokoroResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redaction is off for each test and restored in TearDown, so log lines can be matched
        // with full paths such as the one in the unreadable-folder check.
        platform::setRedactPrivate(false);
        fs::create_directories(kokoroFolder());
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // This is where the code under test puts the Kokoro folder when HOME is the temp dir.
    fs::path kokoroFolder() const { return home_ / ".cache/auralith/Models/kokoro"; }
    void writeLocal(const std::string& name, const std::string& text) { std::ofstream(kokoroFolder() / name) << text; }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // Drives the executor, and with it each strand, until the task finishes or 20 seconds
        // pass.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        if constexpr (!std::is_void_v<T>) return h.value();
    }

    // Declaration order matters: `hub_` needs `server_`, and `registry_` needs both `home_` and
    // `server_`, so they are constructed after them.
    testsupport::LoopbackServer server_;
    testhub::FakeModelHub hub_{server_, "Corvexa/kokoro-82m-coreml"};
    testsupport::TempDir home_;
    ModelRegistry registry_{platform::Environment(
        {{"HOME", home_.path().string()}, {"REGISTRY_URL", server_.url("")}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
};

TEST_F(KokoroResourcesTest, VocabularyForms) {
    struct Case {
        const char* json;
        KokoroVocabularyMap expected;
        const char* line;
    };
    // The expected maps trace the conversions: 2.9 becomes 2 and -2.9 becomes -2 (truncation
    // toward zero), 1.5 becomes 1, "x" and null are dropped, and a single non-integer id turns the
    // log text to "generic map".
    const Case cases[] = {
        {R"({"vocab": {"a": 1, "b": 2}})", {{"a", 1}, {"b", 2}}, "Loaded 2 vocabulary entries from integer map"},
        {R"({"vocab": {"a": 1, "b": 2.9, "c": "x", "d": null}, "other": 1})", {{"a", 1}, {"b", 2}},
         "Loaded 2 vocabulary entries from generic map"},
        {R"({"vocab": {"a": -2.9}})", {{"a", -2}}, "Loaded 1 vocabulary entries from generic map"},
        {R"({"vocab": {}})", {}, "Loaded 0 vocabulary entries from integer map"},
        // Ids a 32-bit map cannot hold are skipped with a warning, never wrapped.
        {R"({"vocab": {"a": 1, "b": 4294967297}})", {{"a", 1}}, "Loaded 1 vocabulary entries from integer map"},
        {R"({"vocab": {"a": 1, "b": 1e300, "c": 1.5}})", {{"a", 1}, {"c", 1}},
         "Loaded 2 vocabulary entries from generic map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        log_->clear();
        // The file is written locally in every case, so no case may reach the hub, as checked
        // after the loop.
        writeLocal("vocab_index.json", c.json);
        // A fresh instance per case keeps the map from one case out of the next.
        KokoroVocabulary vocabulary(ex_, registry_, http_);
        ASSERT_TRUE(run(vocabulary.load()));
        EXPECT_TRUE(vocabulary.isLoaded());
        EXPECT_EQ(vocabulary.vocabulary(), c.expected);
        EXPECT_TRUE(log_->contains(c.line));
    }
    // The log is cleared at the start of each case, so this only sees the last case, where "b" is
    // 1e300.
    EXPECT_TRUE(log_->contains("Skipping vocabulary entry b"));
    EXPECT_EQ(hub_.fileRequests(), 0u);
}

TEST_F(KokoroResourcesTest, VocabularyFailuresKeepWhatWasLoaded) {
    struct Case {
        const char* content;
        const char* error;
        const char* line;
    };
    const Case cases[] = {
        {"[1]", "Unexpected Kokoro vocabulary format", "Unexpected vocabulary JSON structure"},
        {"", "Unexpected Kokoro vocabulary format", "Unexpected vocabulary JSON structure"},
        {R"({"other": {}})", "Missing 'vocab' key in Kokoro vocabulary", "Missing 'vocab' key in vocabulary JSON"},
        {R"({"vocab": [1]})", "Missing 'vocab' key in Kokoro vocabulary", "Missing 'vocab' key in vocabulary JSON"},
    };
    KokoroVocabulary vocabulary(ex_, registry_, http_);
    // A good map is loaded first so each failing case can show that the earlier map survives.
    writeLocal("vocab_index.json", R"({"vocab": {"a": 1}})");
    ASSERT_TRUE(run(vocabulary.load()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Even empty content counts as present, so every case fails in parsing, never in download.
        writeLocal("vocab_index.json", c.content);
        auto r = run(vocabulary.load());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, TTSError::processingFailed(c.error).description());
        EXPECT_TRUE(log_->contains(c.line));
        EXPECT_EQ(vocabulary.vocabulary(), (KokoroVocabularyMap{{"a", 1}}));
        EXPECT_TRUE(vocabulary.isLoaded());
    }
    // A present file, even an empty one, is never fetched again.
    EXPECT_EQ(hub_.fileRequests(), 0u);
    // A folder in the file's place cannot be read.
    fs::remove(kokoroFolder() / "vocab_index.json");
    // A directory passes the existence check, so `load` skips downloading and fails in `readFile`
    // instead.
    fs::create_directory(kokoroFolder() / "vocab_index.json");
    auto unreadable = run(vocabulary.load());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(isTTSErrorStarting(unreadable.error(), TTSError::Case::processingFailed,
                                   "Failed to read Kokoro vocabulary: "));
    EXPECT_TRUE(log_->contains("Failed to read vocabulary at " + (kokoroFolder() / "vocab_index.json").string()));
}

TEST_F(KokoroResourcesTest, MissingVocabularyIsDownloadedOnceThenServedFromMemory) {
    // The hub serves the file that `load` finds missing and downloads.
    hub_.addFile("vocab_index.json", R"({"vocab": {"ə": 83, "k": 53}})");
    hub_.publish();
    KokoroVocabulary vocabulary(ex_, registry_, http_);
    auto map = run(vocabulary.getVocabulary());
    ASSERT_TRUE(map) << map.error().description;
    // The map is ordered by byte value, so "k" sorts before the UTF-8 "ə".
    EXPECT_EQ(*map, (KokoroVocabularyMap{{"k", 53}, {"ə", 83}}));
    EXPECT_TRUE(log_->contains("Vocabulary file not found in cache, downloading..."));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "vocab_index.json"));
    // Loaded: neither disk nor network is touched.
    fs::remove(kokoroFolder() / "vocab_index.json");
    // Succeeds without the file because `getVocabulary` skips `load` once loaded; the request
    // count stays at 1.
    EXPECT_TRUE(run(vocabulary.getVocabulary()));
    EXPECT_EQ(hub_.fileRequests(), 1u);
}

TEST_F(KokoroResourcesTest, FailedVocabularyDownload) {
    hub_.addFile("vocab_index.json", "{}");
    // The file exists on the hub but every request for it gets a 500 reply.
    hub_.setFileReply("vocab_index.json", testsupport::LoopbackReply::text(500, "no"));
    hub_.publish();
    KokoroVocabulary vocabulary(ex_, registry_, http_);
    auto r = run(vocabulary.load());
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTTSErrorStarting(r.error(), TTSError::Case::downloadFailed,
                                   "Failed to obtain Kokoro vocabulary: Unexpected response (status 500)"));
    EXPECT_TRUE(log_->contains("Failed to download vocabulary: "));
    // The failed download leaves no map loaded and no file behind.
    EXPECT_FALSE(vocabulary.isLoaded());
    EXPECT_FALSE(fs::exists(kokoroFolder() / "vocab_index.json"));
}

TEST_F(KokoroResourcesTest, KokoroAssetPresentOrFetched) {
    writeLocal("us_lexicon_cache.json", "anything");
    // No hub at all: a present file needs no URL.
    ModelRegistry offline(platform::Environment({{"HOME", home_.path().string()}, {"REGISTRY_URL", "not a url"}}));
    auto present = run(TtsResourceDownloader::ensureKokoroAsset("us_lexicon_cache.json", offline, http_));
    ASSERT_TRUE(present) << present.error().description;
    EXPECT_EQ(*present, kokoroFolder() / "us_lexicon_cache.json");

    hub_.addFile("extra.bin", "data");
    hub_.publish();
    auto fetched = run(TtsResourceDownloader::ensureKokoroAsset("extra.bin", registry_, http_));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(readText(*fetched), "data");
    // "absent.json" is never added to the hub, so its download fails.
    auto missing = run(TtsResourceDownloader::ensureKokoroAsset("absent.json", registry_, http_));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isTTSErrorStarting(missing.error(), TTSError::Case::modelNotFound, "Failed to download absent.json: "));
    EXPECT_FALSE(fs::exists(kokoroFolder() / "absent.json"));
}

TEST_F(KokoroResourcesTest, VoiceEmbeddings) {
    hub_.addFile("voices/af_heart.json", R"({"x": [1]})");
    hub_.publish();
    ASSERT_TRUE(run(TtsResourceDownloader::ensureVoiceEmbedding("af_heart", registry_, http_)));
    EXPECT_EQ(readText(kokoroFolder() / "voices/af_heart.json"), R"({"x": [1]})");
    EXPECT_TRUE(log_->contains("Downloaded voice embedding JSON for af_heart"));
    EXPECT_TRUE(log_->contains("Voice embedding cached: af_heart"));
    // Present now: not fetched again.
    ASSERT_TRUE(run(TtsResourceDownloader::ensureVoiceEmbedding("af_heart", registry_, http_)));
    EXPECT_EQ(hub_.fileRequests(), 1u);

    // "xx_none" passes id validation but the hub answers 404 for it.
    auto missing = run(TtsResourceDownloader::ensureVoiceEmbedding("xx_none", registry_, http_));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isTTSErrorStarting(missing.error(), TTSError::Case::modelNotFound,
                                   "Voice embedding JSON unavailable for xx_none: Unexpected response (status 404)"));
    EXPECT_FALSE(fs::exists(kokoroFolder() / "voices/xx_none.json"));
}

TEST_F(KokoroResourcesTest, VoiceIdsThatAreNotPlainNamesReachNoPathOrURL) {
    // Covers parent-directory steps, a slash, the empty id, a space, a dot, a bare "..", and a
    // non-ASCII letter, each of which fails the ASCII letter, digit and "_" check.
    for (const char* id : {"../x", "a/b", "", "af heart", "af.heart", "..", "ä"}) {
        SCOPED_TRACE(id);
        auto stored = run(TtsResourceDownloader::ensureVoiceEmbedding(id, registry_, http_));
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), toError(TTSError::modelNotFound(std::string("Voice embedding JSON unavailable for ") +
                                                                  id + ": invalid voice id")));
        auto fetched = run(TtsResourceDownloader::fetchVoiceEmbeddingJSON(id, registry_, http_));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().description, stored.error().description);
    }
    // No request reached the server at all, so each rejection happened before any URL was used.
    EXPECT_EQ(server_.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(kokoroFolder() / "x.json"));
}

TEST_F(KokoroResourcesTest, CoreAssetsOfflineWarnOnce) {
    // Port 1 on loopback is expected to refuse the connection, so the lexicon download fails.
    ModelRegistry offline(platform::Environment({{"HOME", home_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:1"}}));
    LexiconAssetManager manager(ex_, offline, http_);
    run(manager.ensureCoreAssets());
    const auto lines = log_->linesOfCategory("LexiconAssetManager");
    // Exactly one line from this category shows a single warning for the failure.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.find("Failed to download lexicon cache: "), 0u) << lines[0].message;
    EXPECT_FALSE(fs::exists(kokoroFolder() / "us_lexicon_cache.json"));

    hub_.addFile("us_lexicon_cache.json", "{}");
    hub_.publish();
    // The same steps against the real fake hub now store the lexicon file.
    LexiconAssetManager online(ex_, registry_, http_);
    run(online.ensureCoreAssets());
    EXPECT_EQ(readText(kokoroFolder() / "us_lexicon_cache.json"), "{}");
}

}  // namespace
}  // namespace auralith
