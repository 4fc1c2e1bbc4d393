/*
 * Tests the podcast side of the Listen Later window against real stores, a queue and a queue
 * player. Everything runs on a manual executor with a fixed clock and a temporary home. The
 * renderers and script clients are test classes, and their factories record what was asked for.
 * Time moves only when a test advances the executor, so render states and playback positions are
 * exact. The ReRenderedPodcast fixture rewrites the same audio file to check that both the player
 * and the row buttons follow the store's record.
 */
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"

#include <gtest/gtest.h>

#include "Parlowen/notepad/RefinementClient.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include <fstream>

#include "Parlowen/listenlater/window/QueueRowRules.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"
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
    // Ignores its inputs; every call returns the same two-turn script, so the script step always
    // succeeds.
    Task<Result<std::string>> refine(std::string, std::string, double) override { return answer(); }
    std::string displayName() const override { return "Two turns"; }
    bool isOnDevice() const override { return false; }

private:
    // Completes without suspending.
    static Task<Result<std::string>> answer() { co_return std::string("NELL: Salmon smell home.\n\nQUON: Really?"); }
};

struct PodcastsFixture : ::testing::Test {
    platform::ManualExecutor main;
    // A fixed clock keeps record times independent of when the tests run.
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    testsupport::TempDir home;
    // The stores and the queue file live in a fresh temporary home, so tests share no state.
    PodcastRenderStore store{main, clock, home / "podcast-renders.json"};
    RenderProgressStore progress{main};
    ListenLaterCache cache{home / "caches"};
    // Removing an item from the queue also removes its podcast record.
    QueueService queue{{main, clock, progress, cache, [this](const Uuid& id) { store.remove(id); }}, home / "queue.json"};
    platform::FakeNotificationCenter center{platform::NotificationAuthorizationStatus::authorized};
    MacUserNotifier notifier{center};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    // Filled by the factories below, so tests can check what a request asked for and when it
    // asked.
    std::vector<PodcastEngineKind> enginesAsked;
    std::vector<CleanUpModel> modelsAsked;

    ListenLaterPodcastRequests requests{{
        .preferences = preferences, .store = store, .queue = queue,
        .makeRenderer = [this](PodcastEngineKind engine) -> std::unique_ptr<PodcastRenderer> {
            enginesAsked.push_back(engine);
            // Every render fails at once, so the record ends in the error state.
            return std::make_unique<UnavailablePodcastRenderer>("Kokoro voice not available");
        },
        .services = {main, main, clock, notifier, [this](CleanUpModel model) -> std::unique_ptr<RefinementClient> {
                         modelsAsked.push_back(model);
                         // Records the script model and always returns a client that writes the
                         // same two turns.
                         return std::make_unique<TwoTurnClient>();
                     }}}};

    QueueItem article() {
        // Each call adds another queue item; the quitting test takes two.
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

    // An unknown name is shown as stored. An empty stored name gets no default, because only an
    // unset setting does.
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
    // A known Kokoro id shows its catalogue display name; an unknown one shows the raw id.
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
    // The renderer is made inside requestPodcast, before the executor runs anything.
    EXPECT_EQ(enginesAsked, std::vector{PodcastEngineKind::kokoro});
    // The script client is asked for only once the spawned task runs.
    main.runUntilIdle();
    EXPECT_EQ(modelsAsked, std::vector{CleanUpModel::opus47});
    auto record = store.render(item.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, PodcastRender::State::error);
    // The stored error wraps the renderer's detail in two prefixes.
    EXPECT_EQ(record->error, "Audio render failed: Engine unavailable: Kokoro voice not available");
}

TEST_F(PodcastsFixture, PlaybackSourceReadsAndWritesTheStore) {
    const auto item = article();
    PodcastStorePlaybackSource source(store);
    // Before any record exists, the item has no podcast.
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
    // One call comes from the set and one from updatePlayedThru; subscribing alone adds none.
    EXPECT_EQ(changes, 2);
}

// Speaks for a minute of virtual time; stopped, it ends with the cancellation.
class MinuteLongPodcastRenderer final : public PodcastRenderer {
public:
    Task<Result<ListenLaterRenderResult>> render(PodcastDialogue, std::string, std::string, Uuid) override {
        // Ignores its inputs; each render is a fresh minute-long sleep.
        return speak();
    }

private:
    static Task<Result<ListenLaterRenderResult>> speak() {
        // A stopped sleep returns its error, which ends the render.
        if (auto slept = co_await platform::sleepFor(60s); !slept) co_return platform::fail(slept.error());
        // Reached only if a full minute of virtual time passed.
        co_return platform::fail(platform::Error::make("test", 1, "unexpected", "the render was not stopped"));
    }
};

// Quitting stops the requests under way, and any asked for after it, so
// that none outlives the objects it writes to.
TEST_F(PodcastsFixture, QuittingStopsTheRequestsUnderWayAndAnyAskedForLater) {
    RenderTasks tasks;
    // The same wiring as the fixture, but the tasks are kept and the renderers run for a minute.
    ListenLaterPodcastRequests tracked{{.preferences = preferences, .store = store, .queue = queue,
                                        .makeRenderer = [](PodcastEngineKind) -> std::unique_ptr<PodcastRenderer> {
                                            return std::make_unique<MinuteLongPodcastRenderer>();
                                        },
                                        .services = {main, main, clock, notifier,
                                                     [](CleanUpModel) { return std::make_unique<TwoTurnClient>(); }},
                                        .tasks = &tasks}};
    const auto startedAt = main.now();
    const auto first = article();
    tracked.requestPodcast(first.id);
    // Runs until the render is asleep, by which point the record reads rendering.
    main.runUntilIdle();
    ASSERT_EQ(store.render(first.id)->state, PodcastRender::State::rendering);
    ASSERT_TRUE(tasks.running());

    // Stops the request under way; a request asked for afterwards must stop as well.
    tasks.stopAll();
    const auto second = article();
    tracked.requestPodcast(second.id);
    main.runUntilIdle();
    // Neither request is left running.
    EXPECT_FALSE(tasks.running());
    // Stopping does not rewrite the first record, so it still reads rendering.
    EXPECT_EQ(store.render(first.id)->state, PodcastRender::State::rendering) << "left for the next start";
    // Virtual time never moved, so no minute-long sleep finished.
    EXPECT_EQ(main.now(), startedAt) << "a render ran its course";
}

// A podcast made again is written over the same file name: what the player
// holds and what the card offers follow the record, never the file the
// player opened first. The stand-in player knows the two versions by their
// lengths (30 s, then 45 s).
struct ReRenderedPodcast : PodcastsFixture {
    // Audio files open through a fake player on the same executor, which reports the durations set
    // for each file.
    platform::FakeAudioFilePlayerFactory audio{main};
    PodcastStorePlaybackSource source{store};
    // The queue player reads podcasts through the store-backed source, the way the window does.
    MacQueuePlayer player{{main, queue, source, audio}};
    QueueItem item = article();
    // Every render of the item writes to this one path.
    std::filesystem::path file = cache.podcastAudioFileURL(item.id).filePath();

    // The records a request stores on its way; `seconds` long when it ends.
    void request(std::optional<double> seconds, double renderedAt) {
        // Walks a record through generating the script and then rendering, as a request does.
        PodcastRender record{.state = PodcastRender::State::generatingScript, .hostAVoiceID = "Puck",
                             .hostBVoiceID = "Charon"};
        store.set(record, item.id);
        record.state = PodcastRender::State::rendering;
        record.scriptText = "NELL: Salmon smell home.";
        store.set(record, item.id);
        // Without seconds, the request stays under way.
        if (!seconds) return;
        // Writing renderedAt into the file makes each version's contents differ.
        std::ofstream(file) << renderedAt;
        // The duration the fake player will report for this file, e.g. 30, then 45.
        audio.setDuration(file, *seconds);
        record.state = PodcastRender::State::ready;
        record.audioURL = platform::Url::fromFilePath(file);
        record.durationSec = *seconds;
        record.renderedAt = platform::Date::fromTimeIntervalSinceReferenceDate(renderedAt);
        // The ready record names the file, its length and when it was made.
        store.set(record, item.id);
        // Lets the player react to the store change before the test checks it.
        main.runUntilIdle();
    }
    // Builds the row buttons as the window would, for the item shown as ready, with the player's
    // state and both store records.
    queue_row::Buttons card() {
        QueueItem shown = item;
        shown.state = QueueItem::State::ready;
        shown.audioFileURL = cache.audioFileURL(item.id, "caf");
        // isPlaying counts only when this item is the player's current one.
        const bool isCurrent = player.currentItemID().get() == item.id;
        return queue_row::buttons({.item = shown, .isCurrent = isCurrent,
                                   .isPlaying = isCurrent && player.isPlaying().get(),
                                   .currentVariant = player.currentVariant().get(),
                                   .podcast = store.render(item.id),
                                   .earlierPodcast = store.earlierPodcast(item.id)});
    }
    std::string podcastTooltip() {
        auto b = card();
        // Returns a fixed text when there is no podcast button, so a failing check shows that
        // case.
        return b.podcastPlayPause ? b.podcastPlayPause->tooltip : "(no podcast button)";
    }
};

TEST_F(ReRenderedPodcast, APausedOrFinishedPodcastIsLetGoAndTheNextPlayOpensTheNewOne) {
    // Runs once after a pause and once after the podcast has played to its end.
    for (bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "heard to its end" : "paused");
        request(30, 1000);
        player.toggle(item, MacQueuePlayer::Variant::podcast);
        // Ten seconds in, so there is a position to resume from.
        main.advance(10s);
        if (finished)
            audio.last()->finish(true);
        else
            player.toggle(item, MacQueuePlayer::Variant::podcast);
        main.runUntilIdle();
        // Resume shows while the first version has a played-through position.
        EXPECT_EQ(podcastTooltip(), "Resume podcast");

        request(45, 2000);
        // Once the new version is ready, the player lets go of the first, however it stopped.
        EXPECT_FALSE(player.hasAudio()) << "the first version is still held";
        EXPECT_EQ(player.currentItemID().get(), std::nullopt);
        // The new record starts at zero, so the button offers Play.
        EXPECT_EQ(podcastTooltip(), "Play podcast");
        player.toggle(item, MacQueuePlayer::Variant::podcast);
        // A duration of 45 shows the new file was opened, not the old one.
        EXPECT_EQ(player.duration().get(), 45);
        EXPECT_EQ(player.currentTime().get(), 0);
        EXPECT_TRUE(player.isPlaying().get());
        // Clears the player before the next pass.
        player.stop();
    }
}

TEST_F(ReRenderedPodcast, APlayingPodcastGoesOnWithTheNewOneFromItsStart) {
    request(30, 1000);
    player.toggle(item, MacQueuePlayer::Variant::podcast);
    // Twelve seconds into the first version.
    main.advance(12s);
    request(45, 2000);
    EXPECT_TRUE(player.isPlaying().get());
    EXPECT_EQ(player.duration().get(), 45);
    EXPECT_EQ(player.currentTime().get(), 0);
    // The file was opened a second time, for the new version.
    EXPECT_EQ(audio.opened().size(), 2u);
    // The new record's position starts at zero rather than taking over the 12 seconds.
    EXPECT_EQ(store.render(item.id)->playedThru, 0) << "the first version's position went into the new one";
}

// While the new one is made, the earlier podcast stays the one to play, and
// the position it is played to is its own.
TEST_F(ReRenderedPodcast, WhileANewOneIsMadeTheEarlierOnePlaysAndKeepsItsPosition) {
    request(30, 1000);
    // A second request is left under way: the earlier podcast stays, with a rendering record over
    // it.
    request(std::nullopt, 0);
    EXPECT_EQ(podcastTooltip(), "Play podcast");
    // No new podcast can be asked for while one is being made.
    EXPECT_FALSE(card().makePodcast->enabled);
    player.toggle(item, MacQueuePlayer::Variant::podcast);
    ASSERT_TRUE(player.isPlaying().get()) << "the earlier podcast could not be played";
    // 30 seconds is the earlier version's length.
    EXPECT_EQ(player.duration().get(), 30);
    main.advance(8s);
    player.toggle(item, MacQueuePlayer::Variant::podcast);
    main.runUntilIdle();
    // Pausing keeps the audio; the request under way does not replace it.
    EXPECT_TRUE(player.hasAudio()) << "a request under way replaces nothing";
    EXPECT_EQ(podcastTooltip(), "Resume podcast");
    // The position of 8 went to the earlier podcast's record, not to the one being made.
    EXPECT_EQ(store.earlierPodcast(item.id)->playedThru, 8);
    EXPECT_EQ(store.render(item.id)->state, PodcastRender::State::rendering);
}

}  // namespace
}  // namespace parlowen
