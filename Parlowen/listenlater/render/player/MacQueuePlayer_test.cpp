/*
 * Drives MacQueuePlayer through PlayerFixture, which supplies the player, a manually advanced main
 * executor, a fake audio factory, fake queue and podcast stores, and captured logs. Time moves
 * only when a test advances the executor, so each 500 ms progress tick and each posted finish
 * report runs at a chosen point, and fake audio positions follow that clock. The tests cover
 * resuming, publishing order, files that are missing or fail to open, saving on pause and on
 * variant switches, finish and end handling, late reports, and the limits of seek, rate and stop.
 */
#include <gtest/gtest.h>

#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

using namespace parlowen;
using namespace parlowen::testing;

namespace {

using MacQueuePlayerTest = PlayerFixture;

// Raw values are case-sensitive: Podcast and an empty string give no variant.
TEST_F(MacQueuePlayerTest, VariantRawValues) {
    EXPECT_EQ(MacQueuePlayer::variantFromRaw("article"), Variant::article);
    EXPECT_EQ(MacQueuePlayer::variantFromRaw("podcast"), Variant::podcast);
    EXPECT_EQ(MacQueuePlayer::variantFromRaw("Podcast"), std::nullopt);
    EXPECT_EQ(MacQueuePlayer::variantFromRaw(""), std::nullopt);
    EXPECT_EQ(MacQueuePlayer::rawValue(Variant::podcast), "podcast");
}

TEST_F(MacQueuePlayerTest, StartsIdle) {
    EXPECT_EQ(player->currentItemID().get(), std::nullopt);
    EXPECT_EQ(player->currentVariant().get(), std::nullopt);
    EXPECT_FALSE(player->isPlaying().get());
    EXPECT_EQ(player->currentTime().get(), 0);
    EXPECT_EQ(player->duration().get(), 0);
    EXPECT_EQ(player->rate().get(), 1.0f);
    EXPECT_FALSE(player->hasAudio());
}

TEST_F(MacQueuePlayerTest, ResumesAtTheStoredPositionOnlyWhenItLiesInsideTheAudio) {
    struct Case { double stored; double expected; };
    // play resumes only when 0 < playedThru < duration. A stored 42.5 in a 300 s audio is kept,
    // while 0, 300 (exactly the end) and 310 all start at 0. Each pass plays a new item, so each
    // opens its own file.
    for (const Case c : {Case{42.5, 42.5}, Case{0, 0}, Case{300, 0}, Case{310, 0}}) {
        SCOPED_TRACE(c.stored);
        const QueueItem item = article(300, c.stored);
        player->play(item, Variant::article);
        EXPECT_EQ(player->currentTime().get(), c.expected);
        EXPECT_EQ(audioNow().currentTime(), c.expected);
        EXPECT_TRUE(player->isPlaying().get());
    }
    // A podcast resumes from its own record's position (120 of 600), not from the item's
    // playedThru.
    const QueueItem item = article(300);
    addPodcast(item, 600, 120);
    player->play(item, Variant::podcast);
    EXPECT_EQ(player->currentTime().get(), 120);
    EXPECT_EQ(player->duration().get(), 600);
}

TEST_F(MacQueuePlayerTest, PublishesInOrderAndLogsThePlayLine) {
    const QueueItem item = article(300, 10);
    std::vector<std::string> order;
    platform::SubscriptionSet subs;
    // dropFirst skips each observable's current value, so only the changes made by play are
    // recorded. The expected order matches play setting item, variant, duration and time before
    // isPlaying.
    subs += player->currentItemID().stream().dropFirst().subscribe([&](auto) { order.push_back("item"); });
    subs += player->currentVariant().stream().dropFirst().subscribe([&](auto) { order.push_back("variant"); });
    subs += player->duration().stream().dropFirst().subscribe([&](auto) { order.push_back("duration"); });
    subs += player->currentTime().stream().dropFirst().subscribe([&](auto) { order.push_back("time"); });
    subs += player->isPlaying().stream().dropFirst().subscribe([&](auto) { order.push_back("playing"); });
    player->play(item, Variant::article);
    EXPECT_EQ(order, (std::vector<std::string>{"item", "variant", "duration", "time", "playing"}));
    EXPECT_TRUE(audioNow().prepared());
    EXPECT_TRUE(audioNow().rateEnabled());
    const auto line = logs->find("play ");
    ASSERT_TRUE(line);
    // The duration is logged with six decimals, so 300 reads as 300.000000s.
    EXPECT_EQ(line->message, "play " + item.id.uuidString() + " variant=article duration=300.000000s");
    EXPECT_EQ(line->category, "queue-player");
}

TEST_F(MacQueuePlayerTest, NoAudioLeavesThePlayingAudioAlone) {
    const QueueItem playing = article(300);
    player->play(playing, Variant::article);
    main.advance(2s);

    QueueItem gone = article(300);
    fs::remove(gone.audioFileURL->filePath());
    const QueueItem noPodcast = article(300);
    // Both ways of finding no file (a deleted article file and an item with no podcast record) log
    // one error and return before anything changes, so the first item keeps playing.
    for (const auto& [item, variant] : {std::pair{gone, Variant::article}, std::pair{noPodcast, Variant::podcast}}) {
        logs->clear();
        player->play(item, variant);
        EXPECT_EQ(logs->messages(), std::vector<std::string>{"can't play " + item.id.uuidString() + " variant=" +
                                                             std::string(MacQueuePlayer::rawValue(variant)) +
                                                             " — no audio file"});
        EXPECT_EQ(player->currentItemID().get(), playing.id);
        EXPECT_TRUE(player->isPlaying().get());
    }
    main.advance(500ms);
    // Two seconds before the failed plays plus 500 ms after them gives 2.5, so the progress timer
    // was never stopped.
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 2.5);  // the timer still runs
    EXPECT_EQ(audio.opened().size(), 1u);
}

// An open failure happens after play has already stopped the progress timer, and play returns
// without restarting it. The test expects isPlaying to stay true while currentTime stays at 1.0,
// and nothing to be stored for the first item.
TEST_F(MacQueuePlayerTest, AnOpenFailureKeepsThePreviousAudioWithItsTimerStopped) {
    const QueueItem first = article(300);
    player->play(first, Variant::article);
    main.advance(1s);
    const QueueItem broken = article(300);
    audio.failOpen(broken.audioFileURL->filePath(), "The file is not audio");
    player->play(broken, Variant::article);
    EXPECT_TRUE(logs->find("AVAudioPlayer failed: The file is not audio", platform::LogLevel::error));
    EXPECT_EQ(player->currentItemID().get(), first.id);
    EXPECT_TRUE(player->isPlaying().get());
    main.advance(3s);
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 1.0);  // no ticks any more
    EXPECT_EQ(stored(first.id).playedThru, 0);           // nothing saved
}

// The second toggle pauses and stores 10. The third finds the same item and variant loaded and
// resumes the held audio, so no second file opens and playCount reaches 2. The 5 s spent paused do
// not count: one more second gives 11.
TEST_F(MacQueuePlayerTest, ToggleSavesOnPauseAndResumesTheSameAudio) {
    const QueueItem item = article(300);
    player->toggle(item, Variant::article);
    platform::FakeAudioFilePlayer* opened = audio.last();
    main.advance(10s);
    player->toggle(item, Variant::article);
    EXPECT_FALSE(player->isPlaying().get());
    EXPECT_DOUBLE_EQ(stored(item.id).playedThru, 10);
    main.advance(5s);
    player->toggle(item, Variant::article);
    EXPECT_EQ(audio.opened().size(), 1u);
    EXPECT_EQ(audio.last(), opened);
    EXPECT_EQ(opened->playCount(), 2);
    EXPECT_TRUE(player->isPlaying().get());
    main.advance(1s);
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 11);
}

// Switching to the podcast while the article plays pauses the article and stores 5 + 20 = 25 on
// the queue item before the podcast loads at its record's 100.
TEST_F(MacQueuePlayerTest, TheOtherVariantOpensItsOwnFileAndTheOutgoingPositionIsSaved) {
    const QueueItem item = article(300, 5);
    addPodcast(item, 600, 100);
    player->play(item, Variant::article);
    main.advance(20s);
    player->toggle(item, Variant::podcast);
    EXPECT_EQ(player->currentVariant().get(), Variant::podcast);
    EXPECT_EQ(player->currentTime().get(), 100);
    EXPECT_EQ(audio.opened().size(), 2u);
    EXPECT_DOUBLE_EQ(stored(item.id).playedThru, 25);  // heard since the last pause is kept
    main.advance(30s);
    // Going back to the article sends the podcast's 100 + 30 = 130 to the podcast store as its
    // only write, and the article resumes at the 25 just stored.
    player->play(stored(item.id), Variant::article);  // the window passes the stored item
    ASSERT_EQ(podcasts.writes.size(), 1u);
    EXPECT_DOUBLE_EQ(podcasts.writes[0].second, 130);
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 25);
}

// A successful finish stores the duration published at open (300), not the rewound position, and
// leaves the item loaded; the stored item then also carries completedAt.
TEST_F(MacQueuePlayerTest, ASuccessfulFinishStoresTheLengthAndCompletesTheArticle) {
    const QueueItem item = article(300, 290);
    player->play(item, Variant::article);
    audioNow().finish(true);
    main.runUntilIdle();
    EXPECT_FALSE(player->isPlaying().get());
    EXPECT_EQ(player->currentTime().get(), 300);
    EXPECT_EQ(player->currentItemID().get(), item.id);
    EXPECT_EQ(stored(item.id).playedThru, 300);
    EXPECT_TRUE(stored(item.id).completedAt);
    EXPECT_TRUE(logs->find("playback finished (success=true) for " + item.id.uuidString()));
    EXPECT_EQ(audio.opened().size(), 1u);  // nothing else starts

    // The same item and variant are still loaded, so play resumes the held audio from its start:
    // half a second later the time is 0.5, and no second file opens.
    player->play(item, Variant::article);  // again: from the beginning, same audio
    main.advance(500ms);
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 0.5);
    EXPECT_EQ(audio.opened().size(), 1u);
}

// play skips its save because isPlaying is already false after the finish, so the rewound position
// never overwrites the stored 300.
TEST_F(MacQueuePlayerTest, ReplacingAFinishedAudioKeepsItRecordedAsFullyPlayed) {
    const QueueItem item = article(300, 290);
    player->play(item, Variant::article);
    audioNow().finish(true);
    main.runUntilIdle();
    player->play(article(200), Variant::article);
    EXPECT_EQ(stored(item.id).playedThru, 300);
}

// A failed finish stores the current time (40 s in) through the podcast store, because the loaded
// variant is the podcast.
TEST_F(MacQueuePlayerTest, AFailedFinishSavesTheCurrentPosition) {
    const QueueItem item = article(300);
    addPodcast(item, 600);
    player->play(item, Variant::podcast);
    main.advance(40s);
    audioNow().finish(false);
    main.runUntilIdle();
    EXPECT_FALSE(player->isPlaying().get());
    ASSERT_EQ(podcasts.writes.size(), 1u);
    EXPECT_DOUBLE_EQ(podcasts.writes[0].second, 40);
    EXPECT_TRUE(logs->find("playback finished (success=false) for " + item.id.uuidString()));
}

// stopSilently stops the fake without a finish report. The next tick sees the audio not playing
// while isPlaying is still true, takes the ended path and stores 7.
TEST_F(MacQueuePlayerTest, ATickThatFindsTheAudioStoppedSavesAndLogs) {
    const QueueItem item = article(300);
    player->play(item, Variant::article);
    main.advance(7s);
    audioNow().stopSilently();
    main.advance(500ms);
    EXPECT_FALSE(player->isPlaying().get());
    EXPECT_DOUBLE_EQ(stored(item.id).playedThru, 7);
    EXPECT_TRUE(logs->find("playback ended for " + item.id.uuidString()));
}

// The first file's finish report carries generation 1. The second play raises the count to 2, so
// handleFinish drops the old report and playback goes on.
TEST_F(MacQueuePlayerTest, AReplacedAudiosLateEndReportAndADestroyedPlayerAreIgnored) {
    const QueueItem first = article(300);
    const QueueItem second = article(200);
    player->play(first, Variant::article);
    platform::FakeAudioFilePlayer* old = audio.last();
    old->finish(true);  // posted, not yet run
    player->play(second, Variant::article);
    main.runUntilIdle();
    EXPECT_TRUE(player->isPlaying().get());
    EXPECT_FALSE(logs->find("playback finished"));

    // After reset, the posted report finds its weak lifetime token expired and returns; the test
    // also expects the progress timer to run nothing.
    audioNow().finish(true);
    player.reset();
    main.advance(5s);  // neither the report nor the timer touches the destroyed player
    EXPECT_FALSE(logs->find("playback finished"));
}

// With nothing loaded, pause still calls persistPosition, which returns because no item is
// current, so the podcast store records no write and the queue has no pending persist.
TEST_F(MacQueuePlayerTest, PauseWithNothingLoadedCallsNoStore) {
    player->pause();
    EXPECT_TRUE(podcasts.writes.empty());
    EXPECT_FALSE(queue.persistPending());
}

TEST_F(MacQueuePlayerTest, SeekAndSkipStayInsideTheAudio) {
    struct Case { const char* what; double at; double seek; double skip; double expected; };
    // Each case first seeks to at; a seek of -1 with a nonzero skip means no extra seek. Seek
    // clamps to [0, duration], so 1000 becomes 300 and -5 becomes 0. Skip adds to the current time
    // and clamps the same way: 10 - 15 gives 0 and 290 + 30 gives 300.
    const Case cases[] = {
        {"seek past the end", 0, 1000, 0, 300}, {"seek before 0", 0, -5, 0, 0},
        {"skip back", 10, -1, -15, 0},          {"skip forward", 290, -1, 30, 300},
    };
    const QueueItem item = article(300);
    // seek returns at once when no audio is held.
    player->seek(50);  // nothing loaded: nothing happens
    EXPECT_EQ(player->currentTime().get(), 0);
    player->play(item, Variant::article);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        player->seek(c.at);
        if (c.seek >= 0 || c.skip == 0) player->seek(c.seek);
        if (c.skip != 0) player->skip(c.skip);
        EXPECT_EQ(player->currentTime().get(), c.expected);
        EXPECT_EQ(audioNow().currentTime(), c.expected);
    }
    // stop keeps the held audio, so seek still moves it and publishes 20 even though no item is
    // current.
    player->stop();  // the audio stays for seeks
    player->seek(20);
    EXPECT_EQ(player->currentTime().get(), 20);
}

TEST_F(MacQueuePlayerTest, RateIsClampedAndCarriedToTheNextFile) {
    struct Case { float set; float published; };
    // setRate clamps into 0.5–2.0: 2.5 becomes 2.0 and 0.3 becomes 0.5. The last rate set, 1.5, is
    // applied to the next file that opens.
    for (const Case c : {Case{2.5f, 2.0f}, Case{0.3f, 0.5f}, Case{1.5f, 1.5f}}) {
        player->setRate(c.set);
        EXPECT_EQ(player->rate().get(), c.published);
    }
    const QueueItem item = article(300);
    player->play(item, Variant::article);
    EXPECT_EQ(audioNow().rate(), 1.5f);
    main.advance(2s);
    // At 1.5×, two seconds of clock move the fake audio three seconds.
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 3);
    player->setRate(2.0f);
    EXPECT_EQ(audioNow().rate(), 2.0f);
}

// stop clears the published state without calling persistPosition, so the 30 s heard are not
// stored, and the rate is left as set.
TEST_F(MacQueuePlayerTest, StopResetsEverythingButTheRateAndSavesNothing) {
    const QueueItem item = article(300);
    player->setRate(1.2f);
    player->play(item, Variant::article);
    main.advance(30s);
    player->stop();
    EXPECT_EQ(player->currentItemID().get(), std::nullopt);
    EXPECT_EQ(player->currentVariant().get(), std::nullopt);
    EXPECT_FALSE(player->isPlaying().get());
    EXPECT_EQ(player->currentTime().get(), 0);
    EXPECT_EQ(player->duration().get(), 0);
    EXPECT_EQ(player->rate().get(), 1.2f);
    EXPECT_EQ(stored(item.id).playedThru, 0);
    main.advance(1s);
    EXPECT_EQ(player->currentTime().get(), 0);  // the timer is gone
}

}  // namespace
