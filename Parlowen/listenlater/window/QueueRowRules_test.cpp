/*
 * Pins the queue card rules and the colour picker with googletest. Most checks are table-driven:
 * each case builds a QueueItem or QueueRowState, calls the pure functions and compares the result
 * with literal symbols, texts, colours or widths. The item() helper makes an item titled "Mail"
 * that has an audio file, so each test changes only the field it probes. Failure texts are
 * compared with a RenderFailureExplanation built from the same error string rather than with
 * literal wording.
 */
#include "Parlowen/listenlater/window/QueueRowRules.h"

#include <gtest/gtest.h>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/listenlater/queue/RenderFailureExplanation.h"
#include "Parlowen/listenlater/window/QueueCardColors.h"

namespace parlowen {
namespace {

using platform::Url;
using State = QueueItem::State;
using Variant = MacQueuePlayer::Variant;
using PodcastState = PodcastRender::State;

TEST(QueueCardColors, PicksByDjb2OnTheUtf8BytesWithAnUnsignedRemainder) {
    // Worked by hand: 5381 × 33 + 97 = 177670, then × 33 + 98 = 5863208, then × 33 + 99 =
    // 193485963.
    EXPECT_EQ(QueueCardColors::hash("abc"), 193485963u);
    // Thirteen bytes take 5381 × 33^13 far past 2^64, so this value checks the wrap-around
    // arithmetic.
    EXPECT_EQ(QueueCardColors::hash("Untitled link"), 9607727486122734940u);
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {{"", "E8A04C"}, {"abc", "8FA47C"}, {"Mail", "D17F2A"}, {"Caf\u00e9", "D17F2A"}, {"Untitled link", "E8A04C"}};
    // Streaming the text names the failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(QueueCardColors::color(c.text), colorFromHex(c.hex)) << c.text;
}

// Only state and duration vary. The title "Mail" and the audio file are fixed, so ready items pass
// the audio check in buttons().
QueueItem item(State state, double duration = 0) {
    return QueueItem::create({.text = "Some text", .title = "Mail", .audioFileURL = Url::fromFilePath("/tmp/a.caf"),
                              .durationSec = duration, .state = state});
}

TEST(QueueRowRules, AnEmptySourceAppKeysThePlaceholderAndShowsNoLabel) {
    auto i = item(State::ready);
    // An empty but present source app still wins over the title, so the empty text's colour is
    // expected, and no label is shown.
    i.sourceApp = "";
    EXPECT_EQ(QueueCardColors::color(queue_row::placeholderKey(i)), brandAmber());
    EXPECT_EQ(queue_row::sourceLabel(i), std::nullopt);
    i.sourceApp.reset();
    // Without a source app the key falls back to the title "Mail".
    EXPECT_EQ(QueueCardColors::color(queue_row::placeholderKey(i)), brandAmberDeep());  // the title's colour
    i.sourceApp = "Safari";
    EXPECT_EQ(queue_row::sourceLabel(i), "SAFARI");
}

TEST(QueueRowRules, BadgeAndStatusFollowTheState) {
    // Only the accent is set, because only the pending and rendering badges read the palette.
    const auto& p = platform::ui::Palette{.accent = colorFromHex("112233")};
    EXPECT_EQ(queue_row::stateBadge(State::pendingRender, p), (queue_row::Badge{"clock", p.accent.opacity(0.7)}));
    EXPECT_EQ(queue_row::stateBadge(State::rendering, p), (queue_row::Badge{"hourglass", p.accent}));
    EXPECT_EQ(queue_row::stateBadge(State::ready, p), std::nullopt);
    EXPECT_EQ(queue_row::stateBadge(State::error, p), (queue_row::Badge{"exclamationmark", brandCoral()}));
    EXPECT_EQ(queue_row::stateBadge(State::archived, p), (queue_row::Badge{"archivebox", brandInk().opacity(0.55)}));

    const struct {
        double duration;
        const char* text;
    } durations[] = {{0, "0 sec listen"}, {59.6, "60 sec listen"}, {60, "1 min listen"}, {600, "10 min listen"}};
    for (const auto& d : durations) EXPECT_EQ(queue_row::statusText(item(State::ready, d.duration)), d.text);
    EXPECT_EQ(queue_row::statusText(item(State::pendingRender)), "Quon will render this when ready\u2026");
    EXPECT_EQ(queue_row::statusText(item(State::rendering)), "Quon is preparing your audio\u2026");
    EXPECT_EQ(queue_row::statusText(item(State::archived)), "archived");

    auto failed = item(State::error);
    failed.renderError = "Engine unavailable: gone";
    // The expected title and message come from the same explanation type the code uses, so a
    // change in wording does not break the test.
    const RenderFailureExplanation why(failed.renderError);
    EXPECT_EQ(queue_row::statusText(failed), why.title);
    EXPECT_EQ(queue_row::errorMessage(failed), why.message);
    EXPECT_EQ(queue_row::errorMessage(item(State::ready)), std::nullopt);
}

TEST(QueueRowRules, ButtonsExistByStateAndAudio) {
    // No podcast record and not current: this is the baseline ready card.
    QueueRowState s{.item = item(State::ready)};
    auto b = queue_row::buttons(s);
    EXPECT_TRUE(b.playPause && b.share && b.makePodcast);
    // With no podcast record there is nothing to play as a podcast. Open-in-browser belongs to
    // failed items only.
    EXPECT_FALSE(b.openInBrowser || b.podcastPlayPause);
    // The full delete button is compared, including its default enabled flag and empty caption.
    EXPECT_EQ(b.remove, (queue_row::SymbolButton{"trash", "Delete this item from the queue"}));

    s.item.audioFileURL.reset();  // ready without audio: neither play nor share
    b = queue_row::buttons(s);
    EXPECT_FALSE(b.playPause || b.share || b.makePodcast);

    s.item = item(State::error);
    EXPECT_FALSE(queue_row::buttons(s).openInBrowser);  // no source URL: only delete
    s.item.sourceURL = Url::parse("https://example.com/a");
    b = queue_row::buttons(s);
    ASSERT_TRUE(b.openInBrowser);
    EXPECT_EQ(b.openInBrowser->symbol, "safari");
    EXPECT_FALSE(b.playPause || b.share);
    // rawValue names the state in a failure message.
    for (State st : {State::pendingRender, State::rendering, State::archived})
        EXPECT_FALSE(queue_row::buttons({.item = item(st)}).playPause) << rawValue(st);
}

TEST(QueueRowRules, PlayTooltipsFollowThePlayersItemAndVariant) {
    const struct {
        bool isCurrent, isPlaying;
        std::optional<Variant> variant;
        const char* symbol;
        const char* tooltip;
    } cases[] = {
        {false, false, std::nullopt, "play.circle.fill", "Play article"},
        {true, true, Variant::article, "pause.circle.fill", "Pause"},
        {true, false, Variant::article, "play.circle.fill", "Resume article"},
        {true, true, Variant::podcast, "play.circle.fill", "Play article"},  // the podcast plays
        {false, true, Variant::article, "play.circle.fill", "Play article"},
    };
    for (const auto& c : cases) {
        auto b = queue_row::buttons({.item = item(State::ready), .isCurrent = c.isCurrent,
                                     .isPlaying = c.isPlaying && c.isCurrent, .currentVariant = c.variant});
        EXPECT_EQ(b.playPause->symbol, c.symbol) << c.tooltip;
        EXPECT_EQ(b.playPause->tooltip, c.tooltip);
    }
}

TEST(QueueRowRules, PodcastButtonsFollowTheRecord) {
    // With playingPodcast set, this item is current and its podcast plays, which drives the pause
    // symbol.
    auto with = [](std::optional<PodcastRender> record, bool playingPodcast = false) {
        return queue_row::buttons({.item = item(State::ready), .isCurrent = playingPodcast, .isPlaying = playingPodcast,
                                   .currentVariant = playingPodcast ? std::optional(Variant::podcast) : std::nullopt,
                                   .podcast = std::move(record)});
    };
    // No record at all leaves the make button enabled.
    EXPECT_TRUE(with(std::nullopt).makePodcast->enabled);
    EXPECT_FALSE(with(PodcastRender{.state = PodcastState::generatingScript}).makePodcast->enabled);
    EXPECT_FALSE(with(PodcastRender{.state = PodcastState::rendering}).makePodcast->enabled);
    auto failed = with(PodcastRender{.state = PodcastState::error, .error = "Audio render failed: no key"});
    EXPECT_TRUE(failed.makePodcast->enabled);
    // The failure text must appear inside the retry tooltip.
    EXPECT_NE(failed.makePodcast->tooltip.find("Audio render failed: no key"), std::string::npos);
    EXPECT_FALSE(with(PodcastRender{.state = PodcastState::ready}).podcastPlayPause);  // no audio file
    PodcastRender ready{.state = PodcastState::ready, .audioURL = Url::fromFilePath("/tmp/p.caf")};
    EXPECT_EQ(with(ready).podcastPlayPause->symbol, "play.circle");
    // The podcast button's pause form needs the podcast variant loaded on the current, playing
    // item.
    EXPECT_EQ(with(ready, true).podcastPlayPause->symbol, "pause.circle");
}

// While a new podcast is made the one it replaces can still be played; a
// request with nothing to replace offers nothing to play.
TEST(QueueRowRules, WhileANewPodcastIsMadeTheEarlierOneStaysPlayable) {
    const PodcastRender earlier{.state = PodcastState::ready, .audioURL = Url::fromFilePath("/tmp/p.caf")};
    const struct {
        PodcastState state;
        std::optional<PodcastRender> earlier;
        bool playable;
    } cases[] = {
        {PodcastState::generatingScript, earlier, true},
        {PodcastState::rendering, earlier, true},
        {PodcastState::rendering, std::nullopt, false},
        {PodcastState::rendering, PodcastRender{.state = PodcastState::ready}, false},  // no audio file
        {PodcastState::error, earlier, false},  // the request ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.state)) + (c.earlier ? " with an earlier podcast" : ""));
        const auto b = queue_row::buttons(
            {.item = item(State::ready), .podcast = PodcastRender{.state = c.state}, .earlierPodcast = c.earlier});
        EXPECT_EQ(b.podcastPlayPause.has_value(), c.playable);
        // A failed request re-enables the make button for a retry, so only the under-way cases
        // expect it disabled.
        if (c.state != PodcastState::error) {
            EXPECT_FALSE(b.makePodcast->enabled);
        }
    }
}

// The two play symbols are alike: with a podcast each play button carries
// its word; an article alone keeps the symbol alone.
TEST(QueueRowRules, WithAPodcastBothPlayButtonsSayWhatTheyPlay) {
    const PodcastRender ready{.state = PodcastState::ready, .audioURL = Url::fromFilePath("/tmp/p.caf")};
    // Three cases: nothing loaded, the article playing and the podcast playing. The captions must
    // not depend on which one plays.
    for (auto variant : {std::optional<Variant>(), std::optional(Variant::article), std::optional(Variant::podcast)}) {
        const auto b = queue_row::buttons(
            {.item = item(State::ready), .isCurrent = variant.has_value(), .isPlaying = variant.has_value(),
             .currentVariant = variant, .podcast = ready});
        EXPECT_EQ(b.playPause->caption, "Article");
        EXPECT_EQ(b.podcastPlayPause->caption, "Podcast");
    }
    // A card without a podcast keeps the empty caption.
    EXPECT_EQ(queue_row::buttons({.item = item(State::ready)}).playPause->caption, "");
}

TEST(QueueRowRules, ProgressBarShowsWhileAudioRendersWithItsMinimum) {
    EXPECT_TRUE(queue_row::showsProgressBar({.item = item(State::rendering)}));
    EXPECT_FALSE(queue_row::showsProgressBar({.item = item(State::ready)}));
    EXPECT_TRUE(queue_row::showsProgressBar(
        {.item = item(State::pendingRender), .podcast = PodcastRender{.state = PodcastState::rendering}}));
    EXPECT_FALSE(queue_row::showsProgressBar(
        {.item = item(State::pendingRender), .podcast = PodcastRender{.state = PodcastState::generatingScript}}));
    EXPECT_EQ(queue_row::progressFillWidth(300, std::nullopt), 4);
    // 300 × 0.001 = 0.3, which is raised to the 4 minimum.
    EXPECT_EQ(queue_row::progressFillWidth(300, 0.001), 4);
    EXPECT_EQ(queue_row::progressFillWidth(300, 0.5), 150);
}

}  // namespace
}  // namespace parlowen
