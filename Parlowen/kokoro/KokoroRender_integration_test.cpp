// The renderers on the real voice models of the speech package with no
// Kokoro bundle in the model cache and a model hub that has none: an article
// whose engine is Kokoro is read by the system voice (espeak-ng) after the
// dispatcher's fallback line, and a Kokoro podcast fails with the reason.

#include <gtest/gtest.h>

#include "Parlowen/kokoro/KokoroAneVoice.h"
#include "Parlowen/kokoro/KokoroEngineTesting.h"
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "Parlowen/kokoro/KokoroPodcastRenderer.h"
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"
#include "Parlowen/podcast/PodcastScript.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

using namespace parlowen;
using namespace std::chrono_literals;

namespace {

class KokoroRenderWithoutBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto status = platform::EspeakSpeechSynthesizer::available();
        ASSERT_TRUE(status) << status.error().description;
    }

    template <class T>
    platform::Result<T> run(platform::Task<platform::Result<T>> task) {
        auto h = platform::spawn(pool, std::move(task));
        EXPECT_TRUE(main.runUntil([&] { return h.done(); }, 120'000ms));
        if (!h.done()) return platform::fail(platform::Error::cancelled());
        return h.value();
    }

    KokoroRenderServices services() {
        return {.main = main, .workers = pool, .progress = store, .cache = cache, .models = models,
                .phonemizer = phonemes};
    }

    testsupport::TempDir home;
    testsupport::LoopbackServer hub;  // no routes: every file is missing
    platform::Environment environment{std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"REGISTRY_URL", hub.url("")}, {"LANG", "en_US.UTF-8"}}};
    ListenLaterCache cache{home.path() / ".cache"};
    platform::ManualExecutor main;
    platform::WorkerPool pool{2};
    RenderProgressStore store{main};
    platform::CurlHttpClient http;
    KokoroAneVoiceModels models{pool, http, environment};
    kokorotest::FakePhonemes phonemes;
    platform::FakeAudioOutput output;
    platform::ScopedLogCapture log;
};

TEST_F(KokoroRenderWithoutBundleTest, TheArticleIsReadByTheSystemVoiceAfterTheFallbackLine) {
    DispatchingListenLaterRenderer dispatcher(
        platform::kSpeechDefaultRate,
        AppleSpeechListenLaterRenderer::Dependencies{
            main, store, cache,
            [this] { return std::make_unique<platform::EspeakSpeechSynthesizer>(output, environment); }},
        [this](float rate) { return std::make_unique<KokoroListenLaterRenderer>(rate, services()); });
    QueueItem item;
    item.id = platform::Uuid::random();
    item.text = "An article for later. It has two sentences.";
    item.voiceEngine = "kokoro";
    item.voiceID = "af_heart";

    auto result = run(dispatcher.render(item));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
    EXPECT_GT(result->durationSec, 0.5);
    auto line = log->find("kokoro failed for " + item.id.uuidString() + ": Engine unavailable: Kokoro init failed: ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->message.ends_with(" — falling back to Apple Speech")) << line->message;
    EXPECT_TRUE(phonemes.texts.empty());
}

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
