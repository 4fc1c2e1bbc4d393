/*
 * Tests theme selection and the Appearance tab built around it. selectTheme must store the theme,
 * write it as a JSON string and leave a breadcrumb even when the theme does not change, and the
 * row table must follow Theme's order with the default on hearth only. Tab tests put the tab in a
 * window painted in hearth and check picking by click, Space and Return, the badge, the selected
 * row's tint in the window's palette while the mock already draws dusk, wrapping at a narrow
 * width, and a screenshot per theme. The fixture reads breadcrumbs back from a fake crash
 * reporter.
 */
#include "Parlowen/brand/AppearanceTab.h"

#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "Parlowen/brand/AppearanceRules.h"
#include "Parlowen/brand/testing/BrandViewsFixture.h"
#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"
#include "platform/crashreporter/testing/FakeCrashReporter.h"

namespace parlowen {
namespace {

using platform::ui::toQColor;

using testsupport::kShots;

class AppearanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Crash reports are switched on before lookout.start is handed the preferences, so the
        // client starts with reporting on and the breadcrumb checks have something to read.
        preferences.sendCrashReports.set(true);
        lookout.start(preferences);
    }
    std::string storedTheme() const {
        auto bytes = defaults.dataForKey("selectedTheme");
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
    }
    std::vector<platform::Breadcrumb> themeCrumbs() const {
        std::vector<platform::Breadcrumb> out;
        // Only theme breadcrumbs count, so whatever else the client records does not change the
        // sizes the tests expect.
        for (auto& b : reporter.breadcrumbs())
            if (b.category == "theme.switched") out.push_back(b);
        return out;
    }
    platform::ReportData switched(const char* from, const char* to) {
        return {{"previous_theme", std::string(from)}, {"theme", std::string(to)}};
    }

    platform::ScopedLogCapture logs;
    // Declaration order is construction order: defaults before the store that reads it, and
    // reporter before the client that takes it.
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeCrashReporter reporter;
    LookoutClient lookout{reporter, BundleInfo{.crashReporterEndpoint = "https://r.example/1"}, "/home/ada"};
};

TEST_F(AppearanceTest, SelectingStoresWritesAndRecordsEvenTheSameTheme) {
    preferences.selectedTheme.set(Theme::summit);
    selectTheme(preferences, lookout, Theme::alpineDawn);
    EXPECT_EQ(preferences.selectedTheme(), Theme::alpineDawn);
    EXPECT_EQ(storedTheme(), "\"alpineDawn\"");
    // Picking the theme that is already selected still has to record a breadcrumb.
    selectTheme(preferences, lookout, Theme::alpineDawn);

    auto crumbs = themeCrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0].message, "theme switched in Appearance tab");
    EXPECT_EQ(crumbs[0].data, switched("summit", "alpineDawn"));
    EXPECT_EQ(crumbs[1].data, switched("alpineDawn", "alpineDawn")) << "re-selecting records equal values";
    // A fresh store on the same defaults proves the theme reached storage and not only the
    // in-memory setting.
    EXPECT_EQ(PreferencesStore(defaults, {}).selectedTheme(), Theme::alpineDawn) << "read back by a new store";
}

TEST(AppearanceRules, RowsInThemeOrderWithTheDefaultOnHearthOnly) {
    const char* names[] = {"Hearth", "Summit", "Alpine Dawn", "Dusk", "Chestnut"};
    // i walks names in step with allCases, which is the order kThemeRows has to keep for themeRow
    // to index it.
    int i = 0;
    for (Theme theme : allCases<Theme>()) {
        EXPECT_EQ(themeRow(theme).theme, theme);
        EXPECT_EQ(themeRow(theme).name, names[i++]);
        EXPECT_EQ(themeRow(theme).isDefault, theme == Theme::hearth);
    }
    EXPECT_EQ(themeRow(Theme::dusk).description, "Deep indigo — the night-owl dictation theme");
}

class AppearanceTabTest : public AppearanceTest {
protected:
    AppearanceTab* make(int width = 560, int height = 900) {
        // The window gets hearth's palette before the tab exists and does not follow the setting,
        // so later picks leave the window's chrome in hearth.
        platform::ui::ThemeScope::apply(&window, hearthPalette());
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(0, 0, 0, 0);
        tab = new AppearanceTab(preferences, lookout);
        box->addWidget(tab);
        window.resize(width, height);
        window.show();
        // Lets layout and show events run so sizes, geometry and visibility are real before the
        // test reads them.
        platform::ui::testing::settle();
        return tab;
    }
    // isVisible is true only for a shown widget in a shown window, so this also depends on make
    // having shown the window.
    bool showsCheck(Theme theme) { return tab->row(theme)->findChild<QWidget*>("check")->isVisible(); }

    platform::ui::ThemedBackground window;
    AppearanceTab* tab = nullptr;
};

TEST_F(AppearanceTabTest, AClickAnywhereInARowPicksItsTheme) {
    preferences.selectedTheme.set(Theme::summit);
    make();
    auto* row = tab->row(Theme::alpineDawn);
    // The empty part between the texts and where the check mark goes.
    brandtest::clickAt(row, QPointF(row->width() - 40, row->height() / 2.0));
    EXPECT_EQ(preferences.selectedTheme(), Theme::alpineDawn);
    EXPECT_EQ(storedTheme(), "\"alpineDawn\"");
    ASSERT_EQ(themeCrumbs().size(), 1u);
    EXPECT_EQ(themeCrumbs()[0].data, switched("summit", "alpineDawn"));
    EXPECT_TRUE(showsCheck(Theme::alpineDawn));
    EXPECT_FALSE(showsCheck(Theme::summit));

    // On the name, and by keyboard.
    brandtest::clickAt(tab->row(Theme::chestnut), tab->row(Theme::chestnut)->findChild<QWidget*>("name")->geometry().center());
    EXPECT_EQ(preferences.selectedTheme(), Theme::chestnut);
    // Space goes through QAbstractButton's own handling and Return through clickOnReturn; both
    // must pick the theme.
    brandtest::pressKey(tab->row(Theme::dusk), Qt::Key_Space);
    EXPECT_EQ(preferences.selectedTheme(), Theme::dusk);
    brandtest::pressKey(tab->row(Theme::hearth), Qt::Key_Return);
    EXPECT_EQ(preferences.selectedTheme(), Theme::hearth);
    EXPECT_EQ(tab->row(Theme::hearth)->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

TEST_F(AppearanceTabTest, OnlyHearthCarriesDefaultWhateverIsSelected) {
    // Two selections, the default one and another; the tab is deleted at the end of each pass so
    // the next make builds a fresh one.
    for (Theme selected : {Theme::hearth, Theme::chestnut}) {
        preferences.selectedTheme.set(selected);
        make();
        for (Theme theme : allCases<Theme>()) {
            auto* badge = tab->row(theme)->findChild<QLabel*>("badge");
            EXPECT_EQ(badge != nullptr, theme == Theme::hearth) << rawValue(theme);
            if (badge) {
                EXPECT_EQ(badge->text(), "Default");
            }
        }
        delete tab;
    }
}

TEST_F(AppearanceTabTest, DuskSelectedMarksItsRowAndTheMockDrawsDuskBeforeTheWindowRetints) {
    make();
    // The setting changes after the tab exists, with the window still in hearth, so rows must tint
    // from hearth while the mock switches to dusk.
    preferences.selectedTheme.set(Theme::dusk);
    platform::ui::testing::settle();
    const auto hearth = hearthPalette();  // the window's palette has not changed
    for (Theme theme : allCases<Theme>()) {
        auto* row = tab->row(theme);
        const bool dusk = theme == Theme::dusk;
        EXPECT_EQ(showsCheck(theme), dusk) << rawValue(theme);
        EXPECT_EQ(row->fillColor(), dusk ? toQColor(hearth.accent.opacity(0.14)) : QColor(Qt::transparent));
        EXPECT_EQ(row->borderColor(),
                  toQColor(dusk ? hearth.accent.opacity(0.4) : hearth.primaryText.opacity(0.08)));
        // The texts keep their inks inside the row's button.
        auto drawn = [&](const char* name) {
            auto* label = row->findChild<QLabel*>(name);
            return label->palette().color(label->foregroundRole());
        };
        EXPECT_EQ(drawn("name").rgb(), toQColor(hearth.primaryText).rgb());
        // The description must reach at least 4.5 against the selected row's tint over hearth's
        // surface, a background onRow takes into account.
        EXPECT_GE(platform::ui::contrastRatio(platform::ui::fromQColor(drawn("description")),
                                              platform::ui::composite(hearth.accent.opacity(0.14), hearth.surfaceBackground)),
                  4.5);
        EXPECT_NE(drawn("description"), toQColor(hearth.primaryText)) << "quieter than the name";

    }
    EXPECT_EQ(tab->mock()->theme(), Theme::dusk);
    const QImage shot = tab->mock()->grab().toImage();
    // The point (20, height - 6) lies inside the card's rounded corner: from the corner's centre
    // at (14, height - 14) it is 10 away, under the 14 radius; it is scaled because the grabbed
    // image is in device pixels.
    const QColor corner = shot.pixelColor(QPoint(20, tab->mock()->height() - 6) * shot.devicePixelRatio());
    EXPECT_EQ(corner.rgb(), toQColor(duskPalette().surfaceBackground).rgb()) << "the mock's surface is dusk's";
    EXPECT_EQ(tab->mock()->findChild<QLabel*>("mockWords")->palette().color(QPalette::WindowText),
              toQColor(duskPalette().primaryText));
    EXPECT_EQ(tab->mock()->findChild<QLabel*>("mockWords")->text(), "12,400 words");
    // Checks the 380-point cap holds even though the mock's size hint asks for exactly that width.
    EXPECT_LE(tab->mock()->width(), 380);
}

TEST_F(AppearanceTabTest, ANarrowTabWrapsTheDescriptionAndKeepsTheSwatchCentred) {
    // At 300 wide the alpine dawn description no longer fits on one line.
    make(300, 900);
    auto* row = tab->row(Theme::alpineDawn);
    auto* description = row->findChild<QLabel*>("description");
    const int line = QFontMetrics(description->font()).height();
    // One pixel of slack below two full lines allows for rounding in the label's height.
    EXPECT_GE(description->height(), 2 * line - 1) << "the description wraps";
    EXPECT_GT(row->height(), tab->row(Theme::summit)->height()) << "the row grows with it";
    // The swatch is aligned to the vertical centre, so it stays centred within 1.5 points even
    // when the row grows taller.
    EXPECT_NEAR(row->swatch()->geometry().center().y(), row->rect().center().y(), 1.5);
    // The row must fit inside the viewport, which the resizable widget and the disabled horizontal
    // scroll bar ensure.
    EXPECT_LE(row->geometry().right(), tab->viewport()->width());
}

TEST_F(AppearanceTabTest, ScreenshotsWithEachThemeSelected) {
    for (Theme theme : allCases<Theme>()) {
        platform::ui::ThemedBackground frame;
        // The Preferences window follows the setting; so does this frame.
        auto follow = followTheme(&frame, preferences.selectedTheme.stream());
        auto* box = new QVBoxLayout(&frame);
        box->setContentsMargins(0, 0, 0, 0);
        auto* appearance = new AppearanceTab(preferences, lookout);
        box->addWidget(appearance);
        // Picked after the tab exists, so the stored theme reaches both the frame and the tab's
        // subscription.
        selectTheme(preferences, lookout, theme);
        frame.resize(560, 1000);
        platform::ui::testing::expectScreenshot(
            &frame, kShots / ("appearance-" + std::string(rawValue(theme)) + ".png"),
            {"title", "header", "themeRow_hearth", "themeRow_dusk", "themeRow_" + std::string(rawValue(theme)) + "/check",
             "reportMock", "reportMock/mockWords", "previewNote", "footer"});
    }
}

}  // namespace
}  // namespace parlowen
