// The Gemini renderer against a loopback server through the libcurl client:
// the render works on a real worker thread and reports progress to a manual
// main executor that the test runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Parlowen/listenlater/render/GeminiPodcastRenderer.h"
#include "platform/audio/AudioFile.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Bytes;
using testsupport::LoopbackReply;
using testsupport::LoopbackRequest;

// Written out here rather than read from GeminiPodcastRenderer::kPath, so a test that expects a
// request at this route fails if the renderer asks for another path; baseURL supplies only scheme,
// host and port.
constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";

// Host A has the prompt label QUON and host B has NELL. The script lines and the
// speakerVoiceConfigs use these labels, not the display names Quon and Nell.
PodcastDialogue dialogue(std::vector<PodcastTurn> turns) {
    return {{PodcastHostRole::a, "Quon", "QUON"}, {PodcastHostRole::b, "Nell", "NELL"}, std::move(turns)};
}

// Three turns alternate A, B, A, so the expected script has three lines and the begin log line
// shows turns=3.
PodcastDialogue threeTurns() {
    return dialogue({{PodcastHostRole::a, "Why salmon?"},
                     {PodcastHostRole::b, "They smell home."},
                     {PodcastHostRole::a, "Wait, really?"}});
}

// A reply whose first candidate's first part carries `pcm`.
std::string audioReply(const Bytes& pcm) {
    // Builds the nesting that extractPCM reads, candidates[0].content.parts[0].inlineData.data,
    // holding base64 PCM. The mimeType and usageMetadata fields show that extra members are
    // accepted.
    return R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/L16;rate=24000","data":")" +
           platform::base64Encode(pcm) + R"("}}]}}],"usageMetadata":{"totalTokenCount":5}})";
}

// Produces non-silent bytes that are the same on every run: byte i is (i*7+3) mod 256, giving 3,
// 10, 17, and so on, while i=40 gives 283, which wraps to 27. Because neighbouring bytes differ,
// the sample checks catch a swapped byte order or a shifted offset.
Bytes ramp(std::size_t bytes) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

class GeminiRenderTest : public ::testing::Test {
protected:
    // The default reply holds 4800 bytes, which is 2400 16-bit samples or 0.1 s at 24 kHz. Tests
    // that need only a successful render rely on it.
    void SetUp() override { setReply(LoopbackReply::text(200, audioReply(ramp(4800)))); }

    // The reply is captured by value and served for every request. A later call takes over the
    // route, which the tests that override SetUp's reply rely on.
    void setReply(LoopbackReply reply) {
        server.route("POST", kPath, [this, reply](const LoopbackRequest&) { return reply; });
    }

    // An empty baseURL means the loopback server's address; a caller passes another URL to aim at
    // a refusing port. The key provider runs on the worker thread, so it reads key and counts
    // keyReads under keyMutex.
    GeminiPodcastRenderer renderer(std::string baseURL = {}) {
        return GeminiPodcastRenderer(
            [this]() -> platform::Result<std::string> {
                std::lock_guard lock(keyMutex);
                ++keyReads;
                // Fails the way a keychain lookup fails; the renderer must report any provider
                // failure as missingKey.
                if (!key) return platform::fail(platform::Error::make("KeychainStore.Error", 2, "missing", "missing"));
                return *key;
            },
            {main, pool, progress, cache, http, baseURL.empty() ? server.baseUrl() : baseURL});
    }

    // Runs one render to its end. It records every progress value for itemID into reported, spawns
    // the task on the manual main executor and pumps that executor for up to 20 s. It then returns
    // the task's result.
    platform::Result<ListenLaterRenderResult> render(GeminiPodcastRenderer& r, PodcastDialogue d = threeTurns(),
                                                     std::string voiceA = "Puck", std::string voiceB = "Charon") {
        progress.clear(itemID);  // as the queue does when a render ends
        // Each published Progress maps items to values; only the entry for itemID is recorded, in
        // arrival order.
        auto sub = progress.progressStream().subscribe([this](const RenderProgressStore::Progress& p) {
            if (auto it = p.find(itemID); it != p.end()) reported.push_back(it->second);
        });
        auto h = platform::spawn(main, r.render(std::move(d), voiceA, voiceB, itemID));
        // The render stores each progress value on main before going on, so main must be pumped
        // here or the worker would wait indefinitely.
        EXPECT_TRUE(main.runUntil([&] { return h.done(); }, 20s)) << "the render did not end";
        // Drains work queued on main after the task finished, so the last progress values reach
        // reported before the checks.
        main.runUntilIdle();
        return h.value();
    }

    // Collects the renderer's own log messages in the order they were logged.
    std::vector<std::string> geminiLines() {
        std::vector<std::string> out;
        for (const auto& l : log.sink().linesOfCategory("podcast-render-gemini")) out.push_back(l.message);
        return out;
    }

    // Temporary root of the render cache; the tests count the files in it.
    testsupport::TempDir caches;
    ListenLaterCache cache{caches.path()};
    platform::ManualExecutor main;
    // A single worker thread, so the render runs off the thread that pumps main.
    platform::WorkerPool pool{1};
    // Bound to main, so its updates and notifications happen only while the test runs main.
    RenderProgressStore progress{main};
    // The server outlives the client, whose closed connections let it stop at once.
    testsupport::LoopbackServer server;
    platform::CurlHttpClient http;
    platform::ScopedLogCapture log;
    // Guards key and keyReads, which the worker thread reads while the test thread may change
    // them.
    std::mutex keyMutex;
    std::optional<std::string> key = "AIza-test-key";
    int keyReads = 0;
    // A fixed item id, so file names and log lines can be compared exactly.
    platform::Uuid itemID = *platform::Uuid::fromString("6A1C2E3F-0000-4000-8000-00000000AB01");
    std::vector<double> reported;
};

// A voice name outside any catalogue is still sent as given. The key travels only in
// x-goog-api-key, never in the query. The body is compact JSON with contents before
// generationConfig and host A's speaker first.
TEST_F(GeminiRenderTest, SendsTheDialogueAsOneRequestWithTheKeyInTheHeaderOnly) {
    auto r = renderer();
    ASSERT_TRUE(render(r, threeTurns(), "Puck", "Not-A-Catalogue-Voice"));
    ASSERT_EQ(server.requestCount(), 1u);
    const LoopbackRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, kPath);
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("x-goog-api-key"), "AIza-test-key");
    EXPECT_EQ(req.body,
              R"({"contents":[{"parts":[{"text":"QUON: Why salmon?\nNELL: They smell home.\nQUON: Wait, really?"}]}],)"
              R"("generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"multiSpeakerVoiceConfig":)"
              R"({"speakerVoiceConfigs":[{"speaker":"QUON","voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Puck"}}},)"
              R"({"speaker":"NELL","voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Not-A-Catalogue-Voice"}}}]}}}})");

    // Neither the key nor the script reaches the log.
    for (const auto& line : log->messages()) {
        // Scans every captured message, whatever its category.
        EXPECT_EQ(line.find("AIza-test-key"), std::string::npos) << line;
        EXPECT_EQ(line.find("salmon"), std::string::npos) << line;
    }
}

// An empty dialogue gives an empty script rather than an error. A turn's text is kept as it is: "
// spaced  text " becomes "NELL:", the separator space, then the text with its own leading space.
TEST_F(GeminiRenderTest, AnEmptyDialogueSendsAnEmptyScript) {
    EXPECT_EQ(GeminiPodcastRenderer::makeScriptText(dialogue({})), "");
    auto body = nlohmann::json::parse(GeminiPodcastRenderer::requestBody(dialogue({}), "Puck", "Charon"));
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "");
    EXPECT_EQ(GeminiPodcastRenderer::makeScriptText(dialogue({{PodcastHostRole::b, " spaced  text "}})),
              "NELL:  spaced  text ");
}

// Sends 48001 bytes, which is 24000 samples plus one odd byte that is dropped, so the duration is
// exactly 1.0 s.
TEST_F(GeminiRenderTest, WritesTheReplyAsMonoCafReportingProgressInOrder) {
    // One second of audio and an odd byte, which is dropped.
    const Bytes pcm = ramp(2 * 24000 + 1);
    setReply(LoopbackReply::text(200, audioReply(pcm)));
    // The article's audio and an older podcast sit at their cache paths, to show that a render
    // replaces only the podcast.
    const fs::path articleAudio = cache.audioFileURL(itemID, "caf").filePath();
    ASSERT_TRUE(platform::writeFileAtomically(articleAudio, platform::toBytes("article")));
    const fs::path podcast = cache.podcastAudioFileURL(itemID).filePath();
    ASSERT_TRUE(platform::writeFileAtomically(podcast, platform::toBytes("an older podcast")));

    auto r = renderer();
    auto result = render(r);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.podcastAudioFileURL(itemID));
    EXPECT_EQ(result->fileURL.lastPathComponent(), itemID.uuidString() + "-podcast.caf");
    EXPECT_DOUBLE_EQ(result->durationSec, 1.0);
    // The whole progress sequence arrives in order, ending at 1.0 on success.
    EXPECT_EQ(reported, (std::vector<double>{0.05, 0.1, 0.7, 0.95, 1.0}));

    auto reader = platform::openAudioFileForReading(podcast);
    ASSERT_TRUE(reader) << reader.error().description;
    EXPECT_EQ((*reader)->fileFormat().sampleRate, 24000);
    EXPECT_EQ((*reader)->fileFormat().channelCount, 1u);
    EXPECT_EQ((*reader)->fileFormat().sampleType, platform::PcmSampleType::int16);
    ASSERT_EQ((*reader)->length(), 24000);
    platform::PcmBuffer samples((*reader)->processingFormat(), 24000);
    ASSERT_TRUE((*reader)->read(samples, 24000));
    for (std::uint32_t i : {0u, 1u, 12345u, 23999u}) {
        // Samples are little-endian, low byte first. For i=0, ramp gives bytes 3 and 10, so the
        // sample is 3 | 10<<8 = 2563, which reads back as 2563/32768 ≈ 0.0782.
        const auto expected = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        EXPECT_FLOAT_EQ(samples.floatChannel(0)[i], expected / 32768.0f) << i;
    }
    EXPECT_EQ(platform::readFile(articleAudio), platform::toBytes("article"));
    // No ".rendering" file is left beside the finished podcast.
    EXPECT_FALSE(fs::exists(podcast.string() + ".rendering"));

    const auto lines = geminiLines();
    ASSERT_EQ(lines.size(), 3u);
    // The begin line names only the item, the turn count and the voices, never the script.
    EXPECT_EQ(lines[0], "gemini render begin: " + itemID.uuidString() + " turns=3 voiceA=Puck voiceB=Charon");
    EXPECT_TRUE(lines[1].starts_with("gemini response ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("ms")) << lines[1];
    EXPECT_EQ(lines[2], "gemini render done: " + itemID.uuidString() + " duration=1.000000s");
}

// A missing key ends the render before any progress, logging or request, and the older podcast
// survives.
TEST_F(GeminiRenderTest, WithoutAKeyKeepsTheEarlierPodcastAndDoesNothingElse) {
    key.reset();
    const fs::path podcast = cache.podcastAudioFileURL(itemID).filePath();
    ASSERT_TRUE(platform::writeFileAtomically(podcast, platform::toBytes("an older podcast")));
    auto r = renderer();
    auto result = render(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().caseName, "missingKey");
    EXPECT_EQ(result.error().description, "No Google AI Studio API key configured");
    EXPECT_EQ(platform::readFile(podcast), platform::toBytes("an older podcast"));
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(geminiLines().empty());
    EXPECT_EQ(server.requestCount(), 0u);
}

// A second render with a changed key sends the new key, which shows that the provider is called
// once per render.
TEST_F(GeminiRenderTest, ReadsTheKeyAtEachRender) {
    auto r = renderer();
    ASSERT_TRUE(render(r));
    key = "AIza-second";
    ASSERT_TRUE(render(r));
    EXPECT_EQ(keyReads, 2);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].header("x-goog-api-key"), "AIza-second");
}

// prefixOnly marks JSON decode failures, whose detail after the fixed start is not compared.
struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string description;  // exact, or the start when it ends in "…" below
    bool prefixOnly = false;
};

// Covers the reply cases. A 2000-byte body is cut to 500 characters plus "…", while one of exactly
// 500 is not cut. 500 "é" (1000 bytes) are also kept whole, so the limit counts characters. Only
// the first part is read, so a text part first means no audio. "AA==" decodes to one byte, too few
// for a sample. A missing candidates key is a decode error, whereas an empty array is noAudioData.
// A malformed later candidate fails the whole decode.
TEST_F(GeminiRenderTest, TurnsEachBadReplyIntoItsError) {
    const std::string long500(500, 'x');
    const std::string part = R"({"candidates":[{"content":{"parts":[)";
    const std::vector<ReplyCase> cases = {
        {"long body", 403, std::string(2000, 'e'), "Gemini API 403: " + std::string(500, 'e') + "\u2026"},
        {"500 characters", 400, long500, "Gemini API 400: " + long500},
        {"500 accented characters", 400, [] { std::string s; for (int i = 0; i < 500; ++i) s += "\u00e9"; return s; }(),
         "Gemini API 400: " + [] { std::string s; for (int i = 0; i < 500; ++i) s += "\u00e9"; return s; }()},
        {"non-utf8", 500, "\xff\xfe oops", "Gemini API 500: (non-utf8)"},
        {"text part first", 200,
         part + R"({"text":"hi"},{"inlineData":{"data":"AAAA"}}]}}]})", "Gemini response contained no audio data"},
        {"no candidates", 200, R"({"candidates":[]})", "Gemini response contained no audio data"},
        {"no parts", 200, R"({"candidates":[{"content":{"parts":[]}}]})", "Gemini response contained no audio data"},
        {"empty data", 200, part + R"({"inlineData":{"data":""}}]}}]})", "Gemini response contained no audio data"},
        {"one byte", 200, part + R"({"inlineData":{"data":"AA=="}}]}}]})",
         "Couldn't decode Gemini response: Couldn't create PCM buffer (1 bytes)"},
        {"line break", 200, part + R"({"inlineData":{"data":"AAAA\nAAAA"}}]}}]})",
         "Couldn't decode Gemini response: inlineData.data not valid base64"},
        {"no candidates key", 200, R"({"promptFeedback":{}})",
         "Couldn't decode Gemini response: JSON decode failed: ", true},
        {"not json", 200, "<html>busy</html>", "Couldn't decode Gemini response: JSON decode failed: ", true},
        {"data not a string", 200, part + R"({"inlineData":{"data":12}}]}}]})",
         "Couldn't decode Gemini response: JSON decode failed: ", true},
        {"later candidate malformed", 200, part + R"({"inlineData":{"data":"AAAA"}}]}},{"content":{}}]})",
         "Couldn't decode Gemini response: JSON decode failed: ", true},
    };
    // Each failure keeps the podcast the item already had, and leaves nothing beside it.
    const fs::path podcast = cache.podcastAudioFileURL(itemID).filePath();
    ASSERT_TRUE(platform::writeFileAtomically(podcast, platform::toBytes("an older podcast")));
    auto r = renderer();
    for (const auto& c : cases) {
        setReply(LoopbackReply::text(c.status, c.body));
        reported.clear();
        auto result = render(r);
        ASSERT_FALSE(result) << c.name;
        if (c.prefixOnly)
            EXPECT_TRUE(result.error().description.starts_with(c.description)) << c.name << ": "
                                                                                 << result.error().description;
        else
            EXPECT_EQ(result.error().description, c.description) << c.name;
        EXPECT_EQ(result.error().domain, GeminiRenderError::kDomain) << c.name;
        EXPECT_EQ(platform::readFile(podcast), platform::toBytes("an older podcast")) << c.name;
        // Exactly one entry remains in the cache directory, the older podcast, so no partial
        // ".rendering" file survives a failure.
        EXPECT_EQ(std::distance(fs::directory_iterator(cache.directory()), fs::directory_iterator()), 1) << c.name;
        // Any reply status other than 200 stops progress at 0.1. A 200 reply reaches 0.7 before
        // its body fails to decode.
        const std::vector<double> expected =
            c.status == 200 ? std::vector<double>{0.05, 0.1, 0.7} : std::vector<double>{0.05, 0.1};
        EXPECT_EQ(reported, expected) << c.name;
    }
}

// The new file cannot be written (here a folder stands where it goes, as a
// full disk or a lost permission would stop it): the earlier podcast stays.
TEST_F(GeminiRenderTest, AFailedWriteKeepsTheEarlierPodcast) {
    const fs::path podcast = cache.podcastAudioFileURL(itemID).filePath();
    ASSERT_TRUE(platform::writeFileAtomically(podcast, platform::toBytes("an older podcast")));
    const fs::path blocked = podcast.string() + ".rendering";
    // A non-empty directory occupies the temporary file's path, so writing the new podcast there
    // fails.
    fs::create_directories(blocked / "in-the-way");
    auto r = renderer();
    auto result = render(r);
    ASSERT_FALSE(result);
    // The error comes from the file layer, not the Gemini domain, as writeAudioFile passes file
    // errors on.
    EXPECT_NE(result.error().domain, GeminiRenderError::kDomain) << result.error().description;
    EXPECT_EQ(platform::readFile(podcast), platform::toBytes("an older podcast"));
    // Progress stops at 0.7, the last value before the file is written.
    EXPECT_EQ(reported, (std::vector<double>{0.05, 0.1, 0.7}));

    // Once it can be written, it replaces the earlier one.
    fs::remove_all(blocked);
    result = render(r);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_NE(platform::readFile(podcast), platform::toBytes("an older podcast"));
    // Once the write succeeds, the temporary path is gone and the podcast holds the new audio.
    EXPECT_FALSE(fs::exists(blocked));
}

// An error reply is logged at error level with "<private>" in place of its body. The returned
// error still carries the body text.
TEST_F(GeminiRenderTest, AnErrorReplyIsLoggedWithItsBodyPrivate) {
    setReply(LoopbackReply::text(403, R"({"error":{"message":"API key not valid"}})"));
    auto r = renderer();
    auto result = render(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().caseName, "http");
    const auto lines = geminiLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "gemini http 403: <private>");
    EXPECT_EQ(log.sink().linesOfCategory("podcast-render-gemini")[1].level, platform::LogLevel::error);
}

// A refused connection is a network error whose description is "Network error: " followed by the
// HTTP layer's own description.
TEST_F(GeminiRenderTest, AFailedConnectionIsANetworkError) {
    testsupport::RefusingPort refusing;
    auto r = renderer(refusing.baseUrl());
    auto result = render(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().caseName, "network");
    EXPECT_TRUE(result.error().description.starts_with("Network error: ")) << result.error().description;
    ASSERT_TRUE(result.error().underlying);
    EXPECT_EQ(result.error().description, "Network error: " + result.error().underlying->description);
}

// Zero bytes gives decodeFailed and creates no file. A missing folder gives the file layer's
// error. The two bytes 0x01, 0x80 make one sample, 0x8001, which is -32767 as int16.
TEST(GeminiPodcastRendererFiles, WriteAudioFileRefusesTooFewBytesAndPassesOnFileErrors) {
    testsupport::TempDir dir;
    auto none = GeminiPodcastRenderer::writeAudioFile({}, dir / "a.caf");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description, "Couldn't decode Gemini response: Couldn't create PCM buffer (0 bytes)");
    EXPECT_FALSE(fs::exists(dir / "a.caf"));

    const Bytes two{0x01, 0x80};
    auto noFolder = GeminiPodcastRenderer::writeAudioFile(two, dir / "missing" / "a.caf");
    ASSERT_FALSE(noFolder);
    EXPECT_NE(noFolder.error().domain, GeminiRenderError::kDomain);

    ASSERT_TRUE(GeminiPodcastRenderer::writeAudioFile(two, dir / "b.caf"));
    auto reader = platform::openAudioFileForReading(dir / "b.caf");
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->length(), 1);
}

// Only the first part of the first candidate is returned. The second part, the second candidate
// and an unrelated top-level "data" are ignored.
TEST(GeminiPodcastRendererFiles, ExtractPCMLooksOnlyAtTheFirstCandidatesFirstPart) {
    const Bytes first{1, 2, 3, 4}, second{9, 9};
    const std::string body = R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" +
                             platform::base64Encode(first) + R"("}},{"inlineData":{"data":")" +
                             platform::base64Encode(second) + R"("}}]}},{"content":{"parts":[{"inlineData":{"data":")" +
                             platform::base64Encode(second) + R"("}}]}}],"extra":[1,{"data":"x"}]})";
    auto pcm = GeminiPodcastRenderer::extractPCM(platform::toBytes(body));
    ASSERT_TRUE(pcm) << pcm.error().description;
    EXPECT_EQ(*pcm, first);
}

// A broken or hostile server: nesting that once overflowed the reader's
// stack, and a reply taken up to a NUL byte.
TEST(GeminiPodcastRendererFiles, ExtractPCMRefusesDeepNestingAndTextAfterANul) {
    // "AAAA" decodes to three zero bytes, the size checked for the accepted case.
    const std::string good = R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"AAAA"}}]}}]})";
    // 70000 open brackets exceed the 256-level limit. A NUL ends the reply, so the text after it
    // is refused at the NUL's offset. Trailing whitespace is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"b":0})",
         "nested deeper than 256 levels"},
        {good + '\0' + "junk", "text after the reply's value (at offset 71)"},
        {good + " \n", ""},
    };
    for (const auto& [body, error] : cases) {
        auto pcm = GeminiPodcastRenderer::extractPCM(platform::toBytes(body));
        if (error.empty()) {
            ASSERT_TRUE(pcm) << pcm.error().description;
            EXPECT_EQ(pcm->size(), 3u);
            continue;
        }
        ASSERT_FALSE(pcm) << error;
        EXPECT_EQ(pcm.error().description, "Couldn't decode Gemini response: JSON decode failed: " + error);
    }
}

}  // namespace
}  // namespace parlowen
