// The renderers on the real voice models of the speech package. With a tiny
// generated bundle in the model cache (seven stages whose tones follow the
// phonemes and the voice pack, on the test runtime and as ONNX graphs on ONNX
// Runtime), an article and a two-host podcast are written with the model's
// tones, and the article plays them in order from the queue into a private
// sound server's null sink. With no bundle and a model hub
// that has none, an article whose engine is Kokoro is read by the system
// voice (espeak-ng) after the dispatcher's fallback line, and a Kokoro podcast
// fails with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/kokoro-ane/KokoroAneOnnxModels.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroAneModels.h"
#include "Parlowen/kokoro/KokoroAneVoice.h"
#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "Parlowen/kokoro/KokoroPodcastRenderer.h"
#include "Parlowen/kokoro/testing/KokoroRenderFixture.h"
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"
#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "Parlowen/podcast/PodcastScript.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/audio/OutputAudioFilePlayer.h"
#include "platform/audio/PulseAudio.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/Model.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/MonitorRecording.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/Spectrum.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioOutput.h"

using namespace parlowen;
using namespace std::chrono_literals;

namespace {

class KokoroRenderWithoutBundleTest : public ::testing::Test {
protected:
    // Without espeak-ng on the machine every test in both fixtures fails here rather than being
    // skipped, since the fallback tests read articles with it.
    void SetUp() override {
        auto status = platform::EspeakSpeechSynthesizer::available();
        ASSERT_TRUE(status) << status.error().description;
    }

    // Spawns the task on the worker pool and pumps the main executor until it finishes, for up to
    // 120 s. The main executor is driven by hand, so the task cannot finish unless this loop runs
    // it. If the deadline passes, a cancellation error is returned instead of reading the value of
    // an unfinished handle.
    template <class T>
    platform::Result<T> run(platform::Task<platform::Result<T>> task) {
        auto h = platform::spawn(pool, std::move(task));
        EXPECT_TRUE(main.runUntil([&] { return h.done(); }, 120'000ms));
        if (!h.done()) return platform::fail(platform::Error::cancelled());
        return h.value();
    }

    // The application's dispatcher: the system voice is espeak-ng.
    std::unique_ptr<DispatchingListenLaterRenderer> makeDispatcher() {
        // The Kokoro factory builds a fresh Kokoro renderer for each requested rate over the
        // fixture's shared services. The system-voice side writes through espeak-ng into the fake
        // audio output.
        return std::make_unique<DispatchingListenLaterRenderer>(
            platform::kSpeechDefaultRate,
            AppleSpeechListenLaterRenderer::Dependencies{
                main, store, cache,
                [this] { return std::make_unique<platform::EspeakSpeechSynthesizer>(output, environment); }},
            [this](float rate) { return std::make_unique<KokoroListenLaterRenderer>(rate, services()); });
    }

    // Every renderer gets the same model loader and the same fake phonemizer, so `phonemes.texts`
    // records each sentence that any renderer phonemized, across the whole test.
    KokoroRenderServices services() {
        return {.main = main, .workers = pool, .progress = store, .cache = cache, .models = models,
                .phonemizer = phonemes};
    }

    testsupport::TempDir home;
    testsupport::LoopbackServer hub;  // no routes: every file is missing
    platform::Environment environment{std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"REGISTRY_URL", hub.url("")}, {"LANG", "en_US.UTF-8"}}};
    // Rendered files land under the temporary home, so the file URLs the tests expect come from
    // this cache.
    ListenLaterCache cache{home.path() / ".cache"};
    platform::ManualExecutor main;
    // Two worker threads run the model loading and synthesis, while `run` pumps `main`.
    platform::WorkerPool pool{2};
    RenderProgressStore store{main};
    platform::CurlHttpClient http;
    KokoroAneVoiceModels models{pool, http, environment};
    kokorotest::FakePhonemes phonemes;
    platform::FakeAudioOutput output;
    platform::ScopedLogCapture log;
};

// Each rendered file must be 16-bit mono at 24 kHz, so a sample count divided by 24000 gives
// seconds.
std::vector<std::int16_t> samplesOf(const std::filesystem::path& path) {
    kokorotest::ReadBack file = kokorotest::readBack(path);
    EXPECT_EQ(file.format, platform::PcmFormat::int16(24000, 1));
    return file.samples;
}

// Selects how the seven stages are executed. `PrintTo` gives parameter values readable names in
// failure messages.
enum class StageRuntime { testRuntime, onnxRuntime };
void PrintTo(StageRuntime runtime, std::ostream* out) {
    *out << (runtime == StageRuntime::onnxRuntime ? "ONNX Runtime" : "test runtime");
}

class KokoroRenderWithTinyBundleTest : public KokoroRenderWithoutBundleTest,
                                       public ::testing::WithParamInterface<StageRuntime> {
protected:
    // The base check runs first. Fake stage kernels are registered on the test runtime before any
    // model can load. The grapheme-to-phoneme files stay on the test runtime in both parameter
    // cases.
    void SetUp() override {
        KokoroRenderWithoutBundleTest::SetUp();
        platform::setRedactPrivate(false);
        fakes.registerWith(*runtime);
        g2pFakes.registerWith(*runtime);
        // The shared grapheme-to-phoneme pair the voice model loads with its
        // stages (on the test runtime either way: the fake phonemizer never asks it).
        const auto g2p = home.path() / ".cache/auralith/Models/kokoro";
        std::filesystem::create_directories(g2p);
        std::ofstream(g2p / "g2p_vocab.json") << R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "a"}})";
        auralith::testmodels::writeEnglishG2PBundles(g2p);
        // The bundle is written where the model loader looks in the cache, so nothing has to be
        // fetched from the empty hub.
        const auto folder = home.path() / ".cache/auralith/Models/kokoro-82m-coreml/ANE";
        // The ONNX case is skipped when ONNX Runtime cannot be registered. The check uses a
        // throwaway registry, so the fixture's own registration is left as it is.
        if (GetParam() == StageRuntime::onnxRuntime) {
            platform::ml::RuntimeRegistry probe;
            PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
            ASSERT_TRUE(auralith::testmodels::writeKokoroAneOnnxFolder(folder));  // with af_heart
        } else {
            auralith::testmodels::writeKokoroAneFolder(folder);  // with af_heart
        }
        // A second voice pack beside the bundle's af_heart. The podcast test expects it to give
        // different samples for the same words.
        std::ofstream(folder / "am_puck.bin", std::ios::binary) << auralith::testmodels::kokoroVoicePackBytes(2.0f);
    }
    // Both members are built before SetUp runs, so the runtime is already registered when the
    // fakes are added to it. The registration lasts as long as the fixture.
    std::shared_ptr<platform::ml::TestModelRuntime> runtime = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration{runtime};
    auralith::testmodels::KokoroAneFakes fakes;
    auralith::testmodels::G2PFakes g2pFakes;
};

// Each TEST_P runs once per runtime, with the suffix Onnx or TestRuntime.
INSTANTIATE_TEST_SUITE_P(Runtimes, KokoroRenderWithTinyBundleTest,
                         ::testing::Values(StageRuntime::testRuntime, StageRuntime::onnxRuntime),
                         [](const auto& info) {
                             return info.param == StageRuntime::onnxRuntime ? "Onnx" : "TestRuntime";
                         });

TEST_P(KokoroRenderWithTinyBundleTest, APodcastSpeaksEachHostInItsVoiceWithPausesBetweenTurns) {
    KokoroPodcastRenderer renderer(platform::kSpeechDefaultRate, services());
    PodcastDialogue dialogue;
    dialogue.turns = {{PodcastHostRole::a, "hello world"}, {PodcastHostRole::b, "hello world"},
                      {PodcastHostRole::a, "hello world"}};
    const auto id = platform::Uuid::random();
    auto result = run(renderer.render(dialogue, "af_heart", "am_puck", id));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.podcastAudioFileURL(id));

    // The same words take as long in either voice: three equal turns and two pauses.
    const auto samples = samplesOf(result->fileURL.filePath());
    // The expected layout is turn, 8400 zero samples, turn, 8400 zeros, turn. For example, 52800
    // samples give turn = (52800 − 16800) / 3 = 12000. At 24 kHz, 8400 samples are 0.35 s.
    ASSERT_GT(samples.size(), 2 * 8400u);
    ASSERT_EQ((samples.size() - 2 * 8400) % 3, 0u);
    const std::size_t turn = (samples.size() - 2 * 8400) / 3;
    ASSERT_GT(turn, 0u);
    const auto at = [&](std::size_t begin, std::size_t n) {
        return std::vector<std::int16_t>(samples.begin() + begin, samples.begin() + begin + n);
    };
    // The second turn starts after the first turn and one pause (turn + 8400). The third starts
    // after two turns and two pauses (2·turn + 16800).
    const auto first = at(0, turn), second = at(turn + 8400, turn), third = at(2 * turn + 2 * 8400, turn);
    EXPECT_EQ(at(turn, 8400), std::vector<std::int16_t>(8400, 0));
    EXPECT_EQ(at(2 * turn + 8400, 8400), std::vector<std::int16_t>(8400, 0));
    EXPECT_EQ(first, third) << "host A's voice both times";
    EXPECT_NE(first, second) << "host B's voice differs";
    // The reported duration must match the file, e.g. 52800 samples / 24000 = 2.2 s.
    EXPECT_NEAR(result->durationSec, samples.size() / 24000.0, 1e-6);
}

TEST_P(KokoroRenderWithTinyBundleTest, AKokoroArticleIsWrittenByTheOnDeviceVoiceThroughTheDispatcher) {
    auto dispatcher = makeDispatcher();
    QueueItem item;
    item.id = platform::Uuid::random();
    item.text = "hello world\n\ngood day";
    item.voiceEngine = "kokoro";
    item.voiceID = "am_puck";
    auto result = run(dispatcher->render(item));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
    EXPECT_EQ(phonemes.texts, (std::vector<std::string>{"hello world", "good day"}));
    EXPECT_FALSE(log->contains("falling back"));
    // Only three render lines appear, and none of them mentions a fallback, so the Kokoro path
    // alone wrote the file.
    EXPECT_EQ(log->linesOfCategory("listen-later-render").size(), 3u);  // begin, model kept, done
    const auto article = samplesOf(result->fileURL.filePath());

    // Its first sentence alone gives the start of the article's samples.
    QueueItem first = item;
    first.id = platform::Uuid::random();
    first.text = "hello world";
    auto alone = run(dispatcher->render(first));
    ASSERT_TRUE(alone) << alone.error().description;
    const auto opening = samplesOf(alone->fileURL.filePath());
    ASSERT_GT(opening.size(), 0u);
    ASSERT_GT(article.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), article.begin()));
}

TEST_P(KokoroRenderWithTinyBundleTest, AnArticlePlaysItsSentencesTonesInOrderFromTheQueue) {
    testsupport::PulseAudioServer server;
    // Skipped where a private sound server cannot start.
    PARLOWEN_REQUIRE_OR_SKIP(server.start());

    // Two sentences of one letter each: each a steady tone of its own.
    auto dispatcher = makeDispatcher();
    platform::SystemClock clock;
    // Forty repeats of one letter per sentence give each sentence a single steady tone from the
    // tiny bundle.
    QueueItem item = QueueItem::create({.id = platform::Uuid::random(),
                                        .text = std::string(40, 'a') + "\n\n" + std::string(40, 'z'),
                                        .voiceEngine = "kokoro", .voiceID = "af_heart",
                                        .state = QueueItem::State::ready, .createdAt = clock.now()});
    auto result = run(dispatcher->render(item));
    ASSERT_TRUE(result) << result.error().description;
    const auto written = samplesOf(result->fileURL.filePath());
    // Each window is 8192 samples, about 0.34 s at 24 kHz. The file must be longer than four
    // windows, so the first and last windows fall well inside different sentences.
    ASSERT_GT(written.size(), 4 * 8192u);
    std::vector<float> file(written.begin(), written.end());
    const double first = testsupport::strongestFrequency(std::span(file).first(8192), 24000);
    const double second = testsupport::strongestFrequency(std::span(file).last(8192), 24000);
    // The two tones must differ by more than 100 Hz, so the later windows over the recording can
    // tell which sentence is heard.
    ASSERT_GT(std::abs(first - second), 100) << first << " Hz, " << second << " Hz";

    item.audioFileURL = result->fileURL;
    item.durationSec = result->durationSec;
    // The queue stores its state under the temporary home. The ingested item carries the rendered
    // file and duration the player needs.
    QueueService queue{{main, clock, store, cache, {}}, home.path() / "listen-later-queue.json"};
    ASSERT_TRUE(queue.ingest(item));
    platform::PulseAudio pulse(server.environment());
    platform::OutputAudioFilePlayerFactory audio(pulse);
    parlowen::testing::FakePodcastRenders podcasts;
    // The player sends the article to the private server's null sink, and the monitor records what
    // that sink plays.
    MacQueuePlayer player({main, queue, podcasts, audio});
    testsupport::MonitorRecording monitor(pulse);
    ASSERT_TRUE(monitor.start());
    player.play(item, MacQueuePlayer::Variant::article);
    ASSERT_TRUE(player.isPlaying().get());
    ASSERT_TRUE(main.runUntil([&] { return !player.isPlaying().get(); }, 30'000ms));
    // No sound may follow once the player reports it has stopped.
    EXPECT_TRUE(monitor.waitForQuiet(300ms)) << "the monitor still hears the voice after the end";

    // The loud stretch holds the first sentence's tone, then the second's.
    const auto heard = monitor.samples();
    // Samples above 0.2 mark the spoken stretch. The quiet lead-in and tail fall outside it.
    const auto loud = [](float s) { return std::abs(s) > 0.2f; };
    const auto begin = std::find_if(heard.begin(), heard.end(), loud);
    const auto end = std::find_if(heard.rbegin(), heard.rend(), loud).base();
    ASSERT_LT(begin, end);
    const auto length = static_cast<std::size_t>(end - begin);
    // All of it played; a loaded machine may stretch it with an underrun.
    ASSERT_GT(length / monitor.rate(), 0.8 * result->durationSec);
    ASSERT_LT(length / monitor.rate(), 1.5 * result->durationSec);
    // Takes an 8192-sample window centred at a fraction of the loud stretch (start = at·length −
    // 4096). At 0.2 and 0.8 these windows fall in the first and second sentence.
    const auto window = [&](double at) {
        const auto from = static_cast<std::size_t>(at * length) - 4096;
        return testsupport::strongestFrequency(std::span(heard).subspan((begin - heard.begin()) + from, 8192),
                                               monitor.rate());
    };
    EXPECT_NEAR(window(0.2), first, 12);
    EXPECT_NEAR(window(0.8), second, 12);
}

// With no bundle and an empty hub, the Kokoro start-up fails. The dispatcher logs that failure
// with the item's id and writes the file with espeak-ng instead. No sentence reaches the
// phonemizer.
TEST_F(KokoroRenderWithoutBundleTest, TheArticleIsReadByTheSystemVoiceAfterTheFallbackLine) {
    auto dispatcher = makeDispatcher();
    QueueItem item;
    item.id = platform::Uuid::random();
    item.text = "An article for later. It has two sentences.";
    item.voiceEngine = "kokoro";
    item.voiceID = "af_heart";

    auto result = run(dispatcher->render(item));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
    EXPECT_GT(result->durationSec, 0.5);
    // The reason after "init failed: " comes from the failed model fetch, so only the start and
    // end of the line are pinned.
    auto line = log->find("kokoro failed for " + item.id.uuidString() + ": Engine unavailable: Kokoro init failed: ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->message.ends_with(" — falling back to Apple Speech")) << line->message;
    EXPECT_TRUE(phonemes.texts.empty());
}

// A podcast has no fallback voice. The start-up error is returned as is, and no podcast file is
// left in the cache.
TEST_F(KokoroRenderWithoutBundleTest, APodcastFailsWithTheReason) {
    KokoroPodcastRenderer renderer(platform::kSpeechDefaultRate, services());
    PodcastDialogue dialogue;
    dialogue.turns = {{PodcastHostRole::a, "Welcome."}, {PodcastHostRole::b, "Thanks."}};
    const auto id = platform::Uuid::random();
    auto result = run(renderer.render(dialogue, "af_heart", "am_puck", id));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().description.starts_with("Engine unavailable: Kokoro init failed: "))
        << result.error().description;
    EXPECT_FALSE(std::filesystem::exists(cache.podcastAudioFileURL(id).filePath()));
}

}  // namespace
