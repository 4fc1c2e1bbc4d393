/*
 * Checks the now-playing panel's helpers: time, rate and quote texts, voice labels and
 * playability, then how total time, progress and seek targets follow the audio the player has
 * loaded rather than the item shown. The player tests run on the fixture's manual executor, so
 * `main.advance` is what moves playback forward.
 */
#include "Parlowen/listenlater/render/player/NowPlayingModel.h"

#include <gtest/gtest.h>

#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "platform/text/Unicode.h"

using namespace parlowen;
using namespace parlowen::testing;
using namespace parlowen::now_playing;

namespace {

// Whole seconds are truncated, not rounded: 59.99 gives 0:59, and 3725 s is 62 min 5 s, kept as
// 62:05 because minutes never fold into hours; negative values and NaN both give 0:00.
TEST(NowPlayingModel, FormatTime) {
    struct Case { double seconds; const char* text; };
    for (const Case c : {Case{0, "0:00"}, Case{59.99, "0:59"}, Case{61, "1:01"}, Case{3725, "62:05"},
                         Case{-3, "0:00"}, Case{std::nan(""), "0:00"}}) {
        EXPECT_EQ(formatTime(c.seconds), c.text) << c.seconds;
    }
}

TEST(NowPlayingModel, QuoteAlwaysEndsWithTheEllipsisAndCutsAt160Characters) {
    EXPECT_EQ(quote("Short text."), "\u201CShort text.\u2026\u201D");
    std::string long_;
    // 170 iterations make 170 characters but 340 code points, so the cut has to count graphemes,
    // not code points or bytes.
    for (int i = 0; i < 170; ++i) long_ += "e\u0301";  // one character of two code points
    const std::string q = quote(long_);
    // The 160 kept characters plus the opening quote, the ellipsis and the closing quote make 163.
    EXPECT_EQ(platform::text::graphemeCount(q), 160u + 3u);
    EXPECT_TRUE(q.ends_with("e\u0301\u2026\u201D"));
}

TEST(NowPlayingModel, VoiceLabelAndCanPlay) {
    QueueItem item;
    item.voiceID = "";
    // An empty voiceID falls back to Default voice; a podcast needs both host voices for the
    // joined label, else it reads Podcast.
    EXPECT_EQ(voiceLabel(item, Variant::article, std::nullopt), "Default voice");
    item.voiceID = "af_heart";
    EXPECT_EQ(voiceLabel(item, Variant::article, std::nullopt), "af_heart");
    PodcastPlaybackInfo both{.hostAVoiceID = "Puck", .hostBVoiceID = "Charon"};
    PodcastPlaybackInfo one{.hostAVoiceID = "Puck"};
    EXPECT_EQ(voiceLabel(item, Variant::podcast, both), "Puck + Charon");
    EXPECT_EQ(voiceLabel(item, Variant::podcast, one), "Podcast");
    EXPECT_EQ(voiceLabel(item, Variant::podcast, std::nullopt), "Podcast");
    // The voice heard, when the renderer names it, over any identifier.
    item.voiceID = "com.apple.voice.premium.en-US.Zoe";
    // A named article voice wins over the voiceID, but for a podcast the two host voices still win
    // over it.
    EXPECT_EQ(voiceLabel(item, Variant::article, std::nullopt, "English (America)"), "English (America)");
    EXPECT_EQ(voiceLabel(item, Variant::podcast, both, "English (America)"), "Puck + Charon");
    EXPECT_EQ(rateText(2.0f), "2.0\u00D7");
    EXPECT_EQ(rateText(0.5f), "0.5\u00D7");

    const Url file = Url::fromFilePath("/tmp/a.caf");
    item.state = QueueItem::State::ready;
    // Ready alone is not enough: an article also needs its audioFileURL.
    EXPECT_FALSE(canPlay(item, Variant::article, std::nullopt));  // no file
    item.audioFileURL = file;
    EXPECT_TRUE(canPlay(item, Variant::article, std::nullopt));
    item.state = QueueItem::State::rendering;
    EXPECT_FALSE(canPlay(item, Variant::article, std::nullopt));
    EXPECT_FALSE(canPlay(item, Variant::podcast, std::nullopt));
    EXPECT_FALSE(canPlay(item, Variant::podcast, PodcastPlaybackInfo{.ready = false, .audioURL = file}));
    EXPECT_FALSE(canPlay(item, Variant::podcast, PodcastPlaybackInfo{.ready = true}));
    EXPECT_TRUE(canPlay(item, Variant::podcast, PodcastPlaybackInfo{.ready = true, .audioURL = file}));
}

using NowPlayingModelPlayer = PlayerFixture;

TEST_F(NowPlayingModelPlayer, TimesFollowTheLoadedAudioElseTheItem) {
    // The shown item is 3725 s long; before anything loads, totalTime falls back to its own
    // duration.
    QueueItem shown = article(3725);
    EXPECT_EQ(formatTime(totalTime(*player, shown)), "62:05");
    EXPECT_EQ(progressFraction(*player), 0);
    EXPECT_EQ(seekTarget(*player, 0.5), std::nullopt);  // no audio

    const QueueItem other = article(200);
    player->play(other, Variant::article);
    main.advance(50s);
    // Once another item plays, totalTime reports the loaded 200 s audio, not the shown item.
    EXPECT_EQ(formatTime(totalTime(*player, shown)), "3:20");
    // 50 s of 200 s played gives 0.25.
    EXPECT_DOUBLE_EQ(progressFraction(*player), 0.25);
    EXPECT_TRUE(isPlayingThis(*player, other, Variant::article));
    EXPECT_FALSE(isPlayingThis(*player, other, Variant::podcast));
    EXPECT_FALSE(isPlayingThis(*player, shown, Variant::article));
    // The fraction scales by the 200 s length and is clamped: 0.5 gives 100, 1.5 gives 200, -1
    // gives 0.
    EXPECT_EQ(seekTarget(*player, 0.5), 100);
    EXPECT_EQ(seekTarget(*player, 1.5), 200);
    EXPECT_EQ(seekTarget(*player, -1), 0);
}

TEST_F(NowPlayingModelPlayer, AShortAudioSeeksOnAOneSecondScaleCappedAtItsLength) {
    player->play(article(0.4), Variant::article);
    // Audio under one second maps the fraction onto a one-second scale, capped at the length: 0.25
    // gives 0.25 s, 0.9 is capped to 0.4 s.
    EXPECT_DOUBLE_EQ(*seekTarget(*player, 0.25), 0.25);
    EXPECT_DOUBLE_EQ(*seekTarget(*player, 0.9), 0.4);
    player->stop();  // the audio stays loaded for seeks
    EXPECT_DOUBLE_EQ(*seekTarget(*player, 0.25), 0.25);
}

}  // namespace
