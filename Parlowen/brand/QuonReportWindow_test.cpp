/*
 * Tests for the weekly report view and its opener. Each test seeds a UsageLog, backed by a
 * temporary file, with a fixed clock in UTC, builds a view or opener over it, and reads labels by
 * their object names. Rebuilds and re-tints are posted to a manual executor, so a change shows
 * only after runUntilIdle drains it. One test grabs a screenshot of every theme and checks that
 * the symbols and the fire emoji are really drawn.
 */
#include "Parlowen/brand/QuonReportWindow.h"

#include <QLabel>

#include <gtest/gtest.h>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::text::Calendar;
using platform::text::TimeZone;

using testsupport::kShots;

class QuonReportWindowTest : public ::testing::Test {
protected:
    // The view's main executor is the fixture's manual one, so any rebuild the view posts waits
    // for an explicit runUntilIdle.
    QuonReportDependencies deps() { return {executor, clock, "en_US"}; }
    // Moves the clock to noon of the given day and records one dictation session; each "w " adds
    // one white-space separated word, so words = 3 records 3 words.
    void dictate(int y, int mo, int d, int words) {
        clock.set(*calendar.date(y, mo, d, 12));
        std::string text;
        for (int i = 0; i < words; ++i) text += "w ";
        log.recordDictation(text);
    }
    // Fixes the month to June 2025 and lets the caller pick the hour, so each session also lands
    // in that hour's slot of the hourly activity.
    void record(int d, int hour, int words, bool readAloud = false) {
        clock.set(*calendar.date(2025, 6, d, hour));
        std::string text;
        for (int i = 0; i < words; ++i) text += "w ";
        if (readAloud)
            log.recordReadAloud(text);
        else
            log.recordDictation(text);
    }
    QColor colour(QWidget* root, const char* name) {
        return root->findChild<QLabel*>(name)->palette().color(QPalette::WindowText);
    }
    // A missing label yields "<absent>", so a failed lookup shows up as a readable mismatch in
    // EXPECT_EQ.
    QString text(QWidget* root, const char* name) {
        auto* l = root->findChild<QLabel*>(name);
        return l ? l->text() : QString("<absent>");
    }
    bool has(QWidget* root, const char* name) { return root->findChild<QWidget*>(name) != nullptr; }

    testsupport::TempDir dir;
    TimeZone zone = TimeZone::utc();
    Calendar calendar{zone};
    // The start clock, noon on 9 June 2025, is the report's "today" in every test that does not
    // move it.
    platform::FixedClock clock{*calendar.date(2025, 6, 9, 12)};
    platform::ui::AnimationsOff noAnimations;
    platform::ManualExecutor executor;
    // Passed to the log as its background executor and never drained here, so the log's file
    // writes never run during these tests.
    platform::ManualExecutor pool;
    UsageLog log{{executor, pool, clock, zone}, dir / "usage.json"};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, PreferencesStore::Dependencies{}};
};

// Ten sessions of 200 words on 9 June give the 2,000 headline and the 10 sessions, and the range
// covers the seven days ending on 9 June, from the 3rd. With the 1,000 milestone passed, the next
// line counts 10,000 - 2,000 = 8,000 to go.
TEST_F(QuonReportWindowTest, WeekOfDictationShowsTheCards) {
    for (int i = 0; i < 10; ++i) dictate(2025, 6, 9, 200);
    QuonReportView view(log, preferences, deps());
    EXPECT_EQ(text(&view, "quonReportTitle"), "Your week with Quon");
    EXPECT_EQ(text(&view, "quonReportDateRange"), QString::fromUtf8("Jun 3 \u2013 Jun 9, 2025"));
    EXPECT_EQ(text(&view, "quonReportHeadlineValue"), "2,000");
    EXPECT_EQ(text(&view, "quonReportSessions"), "10 dictations");
    EXPECT_EQ(text(&view, "quonReportTail"), "Quon's tail is wagging.");
    auto* reclaimed = view.findChild<QWidget*>("quonReportTimeReclaimed");
    ASSERT_NE(reclaimed, nullptr);
    EXPECT_EQ(text(reclaimed, "tileTitle"), "TIME RECLAIMED");
    EXPECT_EQ(text(reclaimed, "tileValue"), "~37 minutes");
    EXPECT_EQ(text(view.findChild<QWidget*>("quonReportAudioListened"), "tileValue"), "Less than a minute");
    EXPECT_EQ(text(&view, "quonReportMilestoneLine"), "A thousand words with Quon.");
    EXPECT_EQ(text(&view, "quonReportMilestoneNext"), "8,000 to go until 10,000");
    EXPECT_FALSE(has(&view, "quonReportStreak"));  // one day only
    EXPECT_FALSE(has(&view, "quonReportTimeOfDayRow"));
    EXPECT_FALSE(has(&view, "quonReportEmptyState"));
}

// All the activity is in May, outside the seven days ending on 9 June, so only the header and the
// empty state are built, however long the streak or large the lifetime total.
TEST_F(QuonReportWindowTest, QuietWeekShowsTheEmptyStateWhateverTheHistory) {
    for (int d = 1; d <= 5; ++d) dictate(2025, 5, d, 5000);  // long streak, big lifetime, 5 weeks back
    // dictate left the clock on 5 May, so it is put back to 9 June.
    clock.set(*calendar.date(2025, 6, 9, 12));
    QuonReportView view(log, preferences, deps());
    EXPECT_TRUE(has(&view, "quonReportEmptyState"));
    EXPECT_TRUE(has(&view, "quonReportHeader"));
    EXPECT_FALSE(has(&view, "quonReportCards"));
    EXPECT_FALSE(has(&view, "quonReportMilestone"));
}

// Days 1 to 7 make a longest run of 7. Day 8 is skipped, so on the 10th the current run is only
// days 9 and 10, which is too short for the streak row.
TEST_F(QuonReportWindowTest, StreakRowAndRedrawOnChange) {
    for (int d : {1, 2, 3, 4, 5, 6, 7}) dictate(2025, 6, d, 1);  // longest 7
    for (int d : {9, 10}) dictate(2025, 6, d, 1);
    clock.set(*calendar.date(2025, 6, 10, 12));
    QuonReportView view(log, preferences, deps());
    EXPECT_FALSE(has(&view, "quonReportStreak"));  // 2 days

    // This moves the clock to the 11th and changes the log's days, but the view only posts its
    // rebuild, so the old layout stays until the executor runs.
    dictate(2025, 6, 11, 1);
    EXPECT_FALSE(has(&view, "quonReportStreak"));  // redrawn in a later turn
    executor.runUntilIdle();
    EXPECT_EQ(text(&view, "quonReportStreakCurrent"), "3-day streak");
    EXPECT_EQ(text(&view, "quonReportStreakLongest"), QString::fromUtf8("\u00B7 longest 7 days"));
}

// Pixels of a widget's rectangle in a grab that are strongly coloured and
// bright: a colour emoji has many, a missing-glyph box drawn in the text
// colour has none.
int vividPixels(const QImage& shot, QWidget* root, QWidget* w) {
    // The widget's origin is mapped into the root's coordinates because the grab is of the root.
    const QRect r(w->mapTo(root, QPoint(0, 0)), w->size());
    int vivid = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = shot.pixelColor(x, y).toHsv();
            // A pixel counts only when both its saturation and its value exceed 0.6.
            vivid += c.hsvSaturationF() > 0.6 && c.valueF() > 0.6;
        }
    return vivid;
}

// The hourly counts come to 28 + 9 + 1 = 38 in the evening, 2 in the morning, 2 in the afternoon
// and 0 at night. Evening therefore dominates, which is why the time-of-day symbol must be
// "sunset".
TEST_F(QuonReportWindowTest, EveryThemeIsReadableWithRealSymbolsAndTheFireEmoji) {
    // A longest run of seven days, a current one of three, evenings mostly,
    // and some reading aloud: every card shows.
    for (int d = 1; d <= 7; ++d)
        for (int i = 0; i < 4; ++i) record(d, 19, 50);
    for (int d : {9, 10, 11})
        for (int i = 0; i < 3; ++i) record(d, 20, 80);
    record(11, 21, 400, true);
    for (int hour : {9, 10, 14, 15}) record(1, hour, 20);  // a few daytime sessions, outnumbered
    clock.set(*calendar.date(2025, 6, 11, 22));

    // The theme is set before each view is built, so every view is drawn in its theme from
    // construction, with no posted re-tint to drain.
    for (Theme theme : allCases<Theme>()) {
        const std::string name(rawValue(theme));
        preferences.selectedTheme.set(theme);
        QuonReportView view(log, preferences, deps());
        view.resize(520, 980);
        platform::ui::testing::expectScreenshot(
            &view, kShots / ("weekly-report-" + name + ".png"),
            {"quonReportTitle", "quonReportDateRange", "quonReportHeadline", "quonReportStreakFire",
             "quonReportStreakCurrent", "quonReportStreakLongest", "quonReportTimeReclaimed", "quonReportAudioListened",
             "quonReportMilestone", "quonReportSessionsSymbol", "quonReportTimeOfDaySymbol", "quonReportTail"});
        const QImage shot = view.grab().toImage();
        // More than 12 vivid pixels inside the fire label are taken as a colour emoji, not a box
        // drawn in the text colour.
        EXPECT_GT(vividPixels(shot, &view, view.findChild<QWidget*>("quonReportStreakFire")), 12)
            << name << ": the fire is drawn as a colour emoji";
        auto* symbol = view.findChild<QLabel*>("quonReportTimeOfDaySymbol");
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->property("symbolName").toString(), "sunset");
        EXPECT_EQ(platform::ui::IconRegistry::shared().sourceOf("sunset"), platform::ui::IconRegistry::Source::theme);
        EXPECT_NE(platform::ui::IconRegistry::shared().sourceOf("waveform"),
                  platform::ui::IconRegistry::Source::placeholder);
    }
}

TEST_F(QuonReportWindowTest, DarkThemesDrawThePalettesTextAndLightThemesTheBrandInk) {
    dictate(2025, 6, 9, 200);
    QuonReportView view(log, preferences, deps());
    const QColor ink = platform::ui::toQColor(brandInk());
    EXPECT_EQ(colour(&view, "quonReportTitle"), ink) << "hearth: the brand ink as it is";

    // The theme change is applied only once the posted work runs, hence the runUntilIdle before
    // any colour is read.
    preferences.selectedTheme.set(Theme::dusk);
    executor.runUntilIdle();
    const QColor title = colour(&view, "quonReportTitle");
    EXPECT_GT(title.lightnessF(), 0.8) << "dusk: light text on the dark backdrop";
    EXPECT_EQ(colour(&view, "quonReportHeadlineValue"), ink) << "the brand card stays linen, so its ink stays";
    EXPECT_GE(platform::ui::contrastRatio(platform::ui::fromQColor(colour(&view, "quonReportDateRange")),
                                          duskPalette().dimSurface),
              4.5);
}

// The opener builds nothing until the first open. Each open writes the clock's current time to
// lastQuonReportOpenedAt.
TEST_F(QuonReportWindowTest, OpeningTwiceKeepsOneWindowAndStampsEachTime) {
    QuonReportOpener opener(log, preferences, deps());
    EXPECT_FALSE(opener.isBuilt());
    opener.openQuonReport();
    auto* window = opener.quonReportWindowController().window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Your week with Quon");
    EXPECT_EQ(window->minimumSize(), QSize(480, 480));
    EXPECT_EQ(window->size(), QSize(520, 720));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(preferences.lastQuonReportOpenedAt.get(), clock.now());

    // After the close the same window object must come back, and advancing the clock by 60 seconds
    // makes the second stamp differ from the first.
    window->close();  // closing only hides
    clock.advance(60);
    opener.openQuonReport();
    EXPECT_EQ(opener.quonReportWindowController().window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(preferences.lastQuonReportOpenedAt.get(), clock.now());
}

}  // namespace
}  // namespace parlowen
