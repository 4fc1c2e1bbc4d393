/*
 * Tests the now-playing panel against a real queue player from PlayerFixture, with fake audio and
 * the manual main executor. Each test builds a panel with panel(), shows it and drains posted work
 * with show(), then reads labels and clicks controls by object name. main.advance moves playback
 * time, so the elapsed and total texts can be checked exactly. Hero images are decoded on Qt's
 * global pool, so tests wait for it before draining the main executor.
 */
#include "Parlowen/listenlater/render/views/MacNowPlayingView.h"

#include <QImage>
#include <QLabel>
#include <QSlider>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "platform/ui/Animations.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/testing/UnnamedControls.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

namespace parlowen {
namespace {

using namespace parlowen::testing;
namespace ui = platform::ui;

using testsupport::kShots;

class NowPlayingViewTest : public PlayerFixture {
protected:
    // No article-voice lookup is passed here, so the voice label comes from the helpers alone.
    // dismiss only counts calls.
    std::unique_ptr<MacNowPlayingView> panel(const QueueItem& item, Theme theme = Theme::hearth) {
        auto view = std::make_unique<MacNowPlayingView>(MacNowPlayingView::Dependencies{main, *player, podcasts},
                                                        item, parlowen::palette(theme), [this] { ++dismissals; });
        setThemePalette(view.get(), parlowen::palette(theme));
        return view;
    }
    void show(MacNowPlayingView& view) {
        view.show();
        // Runs the refreshes that showing and the player's observers posted, so the labels are
        // current.
        main.runUntilIdle();
    }
    template <class W = QWidget>
    W* child(QWidget& root, const char* name) {
        auto* w = root.findChild<W*>(name);
        // Reports which object name was missing.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString text(QWidget& root, const char* name) { return child<QLabel>(root, name)->text(); }
    void click(QWidget& root, const char* name) { child<QToolButton>(root, name)->click(); }

    ui::AnimationsOff noAnimations;
    int dismissals = 0;
};

TEST_F(NowPlayingViewTest, ShowsTheItemWithItsTimesQuoteAndVoice) {
    // 3725 seconds is 62 minutes 5 seconds, hence the total "62:05".
    QueueItem item = article(3725);
    item.title = "A long read";
    item.sourceApp = "Firefox";
    item.text = "Short text.";
    auto view = panel(item);
    show(*view);
    EXPECT_EQ(view->size(), QSize(460, 520));
    EXPECT_EQ(text(*view, "nowPlayingTitle"), "A long read");
    EXPECT_EQ(text(*view, "nowPlayingSource"), "Firefox");
    EXPECT_EQ(text(*view, "nowPlayingVoice"), "af_heart");
    EXPECT_EQ(text(*view, "nowPlayingRate"), QString::fromUtf8("1.0\u00D7"));
    // The quote is wrapped in curly quotes and ends in an ellipsis, even for text this short.
    EXPECT_EQ(text(*view, "nowPlayingQuote"), QString::fromUtf8("\u201CShort text.\u2026\u201D"));
    EXPECT_EQ(text(*view, "nowPlayingElapsed"), "0:00");
    EXPECT_EQ(text(*view, "nowPlayingTotal"), "62:05");
    EXPECT_FALSE(view->showsHeroImage());
    EXPECT_EQ(child<QToolButton>(*view, "nowPlayingClose")->toolTip(),
              "Close the player (audio keeps playing in the background)");

    // Dropping the source hides both the source label and its dot.
    item.sourceApp.reset();
    view->setItem(item);
    EXPECT_FALSE(child(*view, "nowPlayingSource")->isVisible());  // the caption starts with the voice
    EXPECT_TRUE(child(*view, "nowPlayingVoice")->isVisible());
}

// The article's voice is named as the listener hears it, looked up again
// only when the item's voice changes.
TEST_F(NowPlayingViewTest, TheVoiceIsTheNameOfTheVoiceHeard) {
    std::vector<std::string> asked;
    // Records every lookup. "af_heart" gets no name, and the other two voice IDs each get a
    // language name.
    auto named = [&](const QueueItem& item) -> std::optional<std::string> {
        asked.push_back(item.voiceID);
        if (item.voiceID == "af_heart") return std::nullopt;
        return item.voiceID == "gmw/en" ? "English (Great Britain)" : "English (America)";
    };
    QueueItem item = article(60);
    item.voiceEngine = "appleSpeech";
    item.voiceID = "com.apple.voice.premium.en-US.Zoe";
    // The lookup runs once, in the constructor.
    MacNowPlayingView view({main, *player, podcasts, named}, item, palette(Theme::hearth), [] {});
    show(view);
    EXPECT_EQ(text(view, "nowPlayingVoice"), "English (America)");
    item.title = "Renamed";
    // Only the title changed, so no new lookup runs.
    view.setItem(item);
    EXPECT_EQ(asked.size(), 1u) << "the same voice is not looked up again";
    item.voiceID = "gmw/en";
    view.setItem(item);
    EXPECT_EQ(text(view, "nowPlayingVoice"), "English (Great Britain)");
    item.voiceEngine = "kokoro";
    item.voiceID = "af_heart";
    view.setItem(item);
    // When the lookup gives no name, the label shows the voice ID itself.
    EXPECT_EQ(text(view, "nowPlayingVoice"), "af_heart");
    EXPECT_EQ(asked, (std::vector<std::string>{"com.apple.voice.premium.en-US.Zoe", "gmw/en", "af_heart"}));
}

TEST_F(NowPlayingViewTest, AppearingForAnItemHeldInThePodcastVariantResumesThePodcast) {
    const QueueItem item = article(300);
    addPodcast(item, 600);
    // The podcast variant plays for 10 seconds and is paused before the panel exists.
    player->play(item, Variant::podcast);
    platform::FakeAudioFilePlayer* podcast = audio.last();
    main.advance(10s);
    player->pause();
    auto view = panel(item);
    show(*view);
    EXPECT_EQ(view->variant(), Variant::podcast);
    EXPECT_TRUE(player->isPlaying().get());
    // The same fake audio player as before: the panel resumed the held audio instead of opening it
    // again.
    EXPECT_EQ(audio.last(), podcast);  // resumed, not reopened
    EXPECT_EQ(text(*view, "nowPlayingVoice"), "Podcast");
}

TEST_F(NowPlayingViewTest, AppearingForTheArticleVariantPlaysNothing) {
    const QueueItem item = article(300);
    // The article variant equals the panel's default, so appearing changes nothing.
    player->play(item, Variant::article);
    player->pause();
    auto view = panel(item);
    show(*view);
    EXPECT_EQ(view->variant(), Variant::article);
    EXPECT_FALSE(player->isPlaying().get());
    // Still only the one play from before the panel was shown.
    EXPECT_EQ(audio.last()->playCount(), 1);
}

TEST_F(NowPlayingViewTest, APanelForAnotherItemShowsTheLoadedAudioAndPlaysItsOwnItem) {
    const QueueItem loaded = article(200);
    // The second argument is where this item starts when played, as the later check for 42 shows.
    const QueueItem shown = article(300, 42);
    player->play(loaded, Variant::article);
    main.advance(65s);
    auto view = panel(shown);
    show(*view);
    // 65 seconds into a 200-second item reads "1:05" of "3:20".
    EXPECT_EQ(text(*view, "nowPlayingElapsed"), "1:05");
    EXPECT_EQ(text(*view, "nowPlayingTotal"), "3:20");
    click(*view, "nowPlayingBack");  // acts on the loaded audio
    // 65 − 15 = 50, applied to the loaded item and not the shown one.
    EXPECT_EQ(player->currentTime().get(), 50);

    click(*view, "nowPlayingPlayPause");
    // Drains the posted refresh so the labels follow the switch to the shown item.
    main.runUntilIdle();
    EXPECT_EQ(player->currentItemID().get(), shown.id);
    EXPECT_EQ(player->currentTime().get(), 42);
    // 300 seconds is "5:00".
    EXPECT_EQ(text(*view, "nowPlayingTotal"), "5:00");
    EXPECT_EQ(child<QToolButton>(*view, "nowPlayingPlayPause")->accessibleName(), "Pause");
    click(*view, "nowPlayingForward");
    // 42 + 30 = 72.
    EXPECT_EQ(player->currentTime().get(), 72);
}

TEST_F(NowPlayingViewTest, SlidersSeekAndSetTheRate) {
    const QueueItem item = article(300);
    auto view = panel(item);
    show(*view);
    click(*view, "nowPlayingPlayPause");
    main.runUntilIdle();
    // Position 500 is halfway along the slider, so the player seeks to 150 of 300 seconds.
    child<ui::FloatSlider>(*view, "nowPlayingProgress")->moveTo(500);
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 150);

    auto* speed = child<ui::FloatSlider>(*view, "nowPlayingSpeed");
    // The far end gives the maximum rate of 2.0; the near end, moved to next, gives 0.5.
    speed->moveTo(1000);
    main.runUntilIdle();
    EXPECT_EQ(player->rate().get(), 2.0f);
    EXPECT_EQ(text(*view, "nowPlayingRate"), QString::fromUtf8("2.0\u00D7"));
    speed->moveTo(0);
    main.runUntilIdle();
    EXPECT_EQ(player->rate().get(), 0.5f);
    EXPECT_EQ(text(*view, "nowPlayingRate"), QString::fromUtf8("0.5\u00D7"));
    speed->moveTo(433);  // 1.1495 → a step of 0.1
    // No drain is needed, because the rate reaches the player directly; only the label waits for
    // the posted refresh.
    EXPECT_FLOAT_EQ(player->rate().get(), 1.1f);
}

TEST_F(NowPlayingViewTest, ControlsNeedAudioAndClosingLeavesItPlaying) {
    QueueItem notReady = article(300);
    // A rendering item cannot play, so every playback control is disabled.
    notReady.state = QueueItem::State::rendering;
    auto view = panel(notReady);
    show(*view);
    for (const char* name : {"nowPlayingProgress", "nowPlayingBack", "nowPlayingPlayPause", "nowPlayingForward",
                             "nowPlayingSpeedRow"})
        EXPECT_FALSE(child(*view, name)->isEnabled()) << name;
    EXPECT_TRUE(child(*view, "nowPlayingClose")->isEnabled());

    const QueueItem ready = article(300);
    auto readyView = panel(ready);
    show(*readyView);
    EXPECT_TRUE(child(*readyView, "nowPlayingPlayPause")->isEnabled());
    click(*readyView, "nowPlayingPlayPause");
    // Close is clicked while the audio plays.
    click(*readyView, "nowPlayingClose");
    EXPECT_EQ(dismissals, 1);
    main.advance(2s);
    EXPECT_TRUE(player->isPlaying().get());
    // Two more seconds pass after closing, and the time has moved from 0 to 2.
    EXPECT_DOUBLE_EQ(player->currentTime().get(), 2);
}

// A screen reader names every control, the two sliders and the close
// button too, which only a picture marks for the eye; disabled ones as well.
TEST_F(NowPlayingViewTest, EveryControlHasAName) {
    // Both states are checked, since disabled controls must be named too.
    for (const auto state : {QueueItem::State::ready, QueueItem::State::rendering}) {
        QueueItem item = article(300);
        item.state = state;
        auto view = panel(item);
        show(*view);
        EXPECT_TRUE(testsupport::everyControlIsNamed(view.get()));
        // The two sliders and the close button are also checked by their exact names.
        const struct {
            const char* object;
            const char* name;
        } named[] = {{"nowPlayingProgress", "Position"}, {"nowPlayingSpeed", "Speed"}, {"nowPlayingClose", "Close"}};
        for (const auto& n : named) {
            auto* element = QAccessible::queryAccessibleInterface(child(*view, n.object));
            EXPECT_EQ(element->text(QAccessible::Name).toStdString(), n.name);
        }
    }
}

TEST_F(NowPlayingViewTest, AHeroImageReplacesTheMascotOnceLoaded) {
    QueueItem item = article(300);
    const fs::path hero = home / "hero.png";
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // ASSERT, so a failed write stops the test instead of showing up as a load failure.
    ASSERT_TRUE(image.save(QString::fromStdString(hero.string())));
    item.heroImageURL = Url::fromFilePath(hero);
    auto view = panel(item);
    // Right after construction nothing has been delivered yet, so the mascot shows.
    EXPECT_FALSE(view->showsHeroImage());
    // Waits for the decode on the global pool; its result then waits on the main executor until
    // runUntilIdle.
    QThreadPool::globalInstance()->waitForDone();
    main.runUntilIdle();
    EXPECT_TRUE(view->showsHeroImage());

    // With a missing file, the panel falls back to the mascot, and the failed read delivers
    // nothing.
    item.heroImageURL = Url::fromFilePath(home / "missing.png");
    view->setItem(item);
    QThreadPool::globalInstance()->waitForDone();
    main.runUntilIdle();
    EXPECT_FALSE(view->showsHeroImage());
}

TEST_F(NowPlayingViewTest, ReadableInEveryTheme) {
    QueueItem item = article(300);
    // The long title and text exercise word wrap and the quote's three-line cap.
    item.title = "How rivers carve their valleys over ten thousand years";
    item.sourceApp = "Firefox";
    item.text = std::string(40, 'x') + " The slow work of water shapes the land in ways we rarely notice, grain by "
                "grain, season by season, until a valley opens where there once was rock and a river runs through it.";
    for (const auto& [theme, raw] : EnumCases<Theme>::cases) {
        SCOPED_TRACE(std::string(raw));
        auto view = panel(item, theme);
        show(*view);
        click(*view, "nowPlayingPlayPause");
        // 30 seconds in, so progress and elapsed time show a non-zero state in each screenshot.
        main.advance(30s);
        ui::testing::expectScreenshot(view.get(), kShots / ("now-playing-" + std::string(raw) + ".png"),
                                      {"nowPlayingArtwork", "nowPlayingTitle", "nowPlayingQuote", "nowPlayingProgress",
                                       "nowPlayingPlayPause", "nowPlayingSpeed", "nowPlayingClose"});
        // Stopped so that the next theme's panel starts with no audio playing.
        player->stop();
    }
}

}  // namespace
}  // namespace parlowen
