#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"

#include <gtest/gtest.h>

#include "Parlowen/notepad/RefinementClient.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/notifications/testing/FakeNotificationCenter.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Task;
using platform::Uuid;

// A script model that always writes the same two turns.
class TwoTurnClient final : public RefinementClient {
public:
    Task<Result<std::string>> refine(std::string, std::string, double) override { return answer(); }
    std::string displayName() const override { return "Two turns"; }
    bool isOnDevice() const override { return false; }

private:
    static Task<Result<std::string>> answer() { co_return std::string("NELL: Salmon smell home.\n\nQUON: Really?"); }
};

struct PodcastsFixture : ::testing::Test {
    platform::ManualExecutor main;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    testsupport::TempDir home;
    PodcastRenderStore store{main, clock, home / "podcast-renders.json"};
    RenderProgressStore progress{main};
    ListenLaterCache cache{home / "caches"};
    QueueService queue{{main, clock, progress, cache, [this](const Uuid& id) { store.remove(id); }}, home / "queue.json"};
    platform::FakeNotificationCenter center{platform::NotificationAuthorizationStatus::authorized};
    MacUserNotifier notifier{center};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    std::vector<PodcastEngineKind> enginesAsked;
    std::vector<CleanUpModel> modelsAsked;

    ListenLaterPodcastRequests requests{{
        .preferences = preferences, .store = store, .queue = queue,
        .makeRenderer = [this](PodcastEngineKind engine) -> std::unique_ptr<PodcastRenderer> {
            enginesAsked.push_back(engine);
            return std::make_unique<UnavailablePodcastRenderer>("Kokoro voice not available");
        },
        .services = {main, main, clock, notifier, [this](CleanUpModel model) -> std::unique_ptr<RefinementClient> {
                         modelsAsked.push_back(model);
                         return std::make_unique<TwoTurnClient>();
                     }}}};

    QueueItem article() {
        return queue.add({.text = "Salmon find their home river by smell.", .title = "How salmon find home",
                          .voiceEngine = "appleSpeech", .voiceID = "en"});
    }
};

TEST_F(PodcastsFixture, ConfirmationShowsTheEnginesVoicesAndModel) {
    const auto item = article();
    preferences.podcastEngine.set(PodcastEngineKind::gemini);
    preferences.cleanUpModel.set(CleanUpModel::opus47);
    auto v = listen_later::podcastConfirmValues(item, preferences);
    EXPECT_EQ(v, (PodcastConfirmValues{"How salmon find home", "Gemini multi-speaker (cloud, BYOK)", "Claude Opus 4.7",
                                       "Puck \u2014 Upbeat", "Charon \u2014 Informative"}));

    preferences.podcastGeminiHostAVoiceName.set("Nobody");  // not in the catalogue: as stored
    preferences.podcastGeminiHostBVoiceName.set("");        // empty: no default
    v = listen_later::podcastConfirmValues(item, preferences);
    EXPECT_EQ(v.hostAVoiceName, "Nobody");
    EXPECT_EQ(v.hostBVoiceName, "");

    preferences.podcastEngine.set(PodcastEngineKind::kokoro);
    preferences.podcastHostAVoiceID.set("af_heart");
    preferences.podcastHostBVoiceID.set("zz_unknown");
    v = listen_later::podcastConfirmValues(item, preferences);
    EXPECT_EQ(v.engineName, "Quon voices (on-device)");
    EXPECT_EQ(v.hostAVoiceName, std::string(KokoroVoiceCatalog::voice("af_heart")->displayName));
    EXPECT_EQ(v.hostBVoiceName, "zz_unknown");
}

TEST_F(PodcastsFixture, ARequestReadsTheSettingsWhenConfirmedAndRecordsTheOutcome) {
    const auto item = article();
    preferences.podcastEngine.set(PodcastEngineKind::gemini);
    preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    // The sheet opened with these; the user changes them before confirming.
    preferences.podcastEngine.set(PodcastEngineKind::kokoro);
    preferences.cleanUpModel.set(CleanUpModel::opus47);
    requests.requestPodcast(item.id);
    EXPECT_EQ(enginesAsked, std::vector{PodcastEngineKind::kokoro});
    main.runUntilIdle();
    EXPECT_EQ(modelsAsked, std::vector{CleanUpModel::opus47});
    auto record = store.render(item.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, PodcastRender::State::error);
    EXPECT_EQ(record->error, "Audio render failed: Engine unavailable: Kokoro voice not available");
}

TEST_F(PodcastsFixture, PlaybackSourceReadsAndWritesTheStore) {
    const auto item = article();
    PodcastStorePlaybackSource source(store);
    EXPECT_EQ(source.render(item.id), std::nullopt);
    int changes = 0;
    auto sub = source.onChange([&] { ++changes; });
    store.set({.state = PodcastRender::State::ready, .audioURL = cache.podcastAudioFileURL(item.id),
               .hostAVoiceID = "Puck"},
              item.id);
    source.updatePlayedThru(item.id, 12.5);
    auto info = source.render(item.id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ready);
    EXPECT_EQ(info->playedThru, 12.5);
    EXPECT_EQ(info->hostAVoiceID, "Puck");
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace parlowen
