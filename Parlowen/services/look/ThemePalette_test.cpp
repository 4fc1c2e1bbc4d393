/*
 * Tests the theme palettes at three levels: exact colour tables per theme, readability and hue
 * rules for each palette's system colours against its surfaces, and how a palette reaches widgets,
 * both set directly and through the preferences store's selected-theme setting. A fixture with
 * animations off and fake user defaults backs the setting-bound tests, which also check that a
 * toggle bound to a setting neither loops nor writes twice.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/testing/ColorPrinting.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/SettingProperty.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Forms.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using testsupport::kShots;

// Shorthand for the table rows, with opacity 1 by default.
Color hex(const char* text, double opacity = 1) { return colorFromHex(text).opacity(opacity); }

TEST(ThemePalette, FiveThemesHaveTheirTableValues) {
    struct Row {
        Theme theme;
        ThemePalette expected;
    };
    const Color white = Color::white();
    // Rows build ThemePalette positionally, so the eight values follow the struct's member order
    // and system is left out; the next test checks it.
    const std::vector<Row> table{
        {Theme::hearth,
         {hex("FAF3E7"), hex("3D2E22"), hex("3D2E22", 0.75), hex("E8A04C"), hex("3D2E22"), hex("F5EBDC"), hex("D17F2A", 0.25), false}},
        {Theme::summit,
         {hex("F4F5F7"), hex("1F2937"), hex("1F2937", 0.65), hex("5A7B5C"), white, hex("E9ECEF"), hex("5A7B5C", 0.18), false}},
        {Theme::alpineDawn,
         {hex("E8EEF4"), hex("1A2A3F"), hex("1A2A3F", 0.7), hex("4A6FA5"), white, hex("D8E2EE"), hex("4A6FA5", 0.22), false}},
        {Theme::dusk,
         {hex("1F1B2E"), hex("F5EBDC"), hex("F5EBDC", 0.7), hex("E8A04C"), hex("1F1B2E"), hex("2A2541"), hex("E8A04C", 0.4), true}},
        {Theme::chestnut,
         {hex("F5EBDC"), hex("4B2412"), hex("4B2412", 0.7), hex("8B4513"), hex("F5EBDC"), hex("EDDCC4"), hex("8B4513", 0.25), false}},
    };
    // Fails at once if a Theme is added without a row, since allCases lists every theme.
    ASSERT_EQ(table.size(), allCases<Theme>().size());
    for (const auto& row : table) {
        const auto name = rawValue(row.theme);
        const ThemePalette& p = palette(row.theme);
        EXPECT_EQ(p.surfaceBackground, row.expected.surfaceBackground) << name;
        EXPECT_EQ(p.primaryText, row.expected.primaryText) << name;
        EXPECT_EQ(p.secondaryText, row.expected.secondaryText) << name;
        EXPECT_EQ(p.accent, row.expected.accent) << name;
        EXPECT_EQ(p.accentForeground, row.expected.accentForeground) << name;
        EXPECT_EQ(p.dimSurface, row.expected.dimSurface) << name;
        EXPECT_EQ(p.dotStroke, row.expected.dotStroke) << name;
        EXPECT_EQ(p.isDark, row.expected.isDark) << name;
        // Comparing addresses checks the function-local static: a second call must return the very
        // same object.
        EXPECT_EQ(&palette(row.theme), &p) << name << " is built once";
        // Only dusk is dark; hearth (ink on amber), dusk and chestnut have a
        // non-white accent foreground.
        EXPECT_EQ(p.isDark, row.theme == Theme::dusk) << name;
        // The expectation is a boolean equality, so it fails both when a listed theme gets white
        // and when another theme loses it.
        EXPECT_EQ(p.accentForeground != white,
                  row.theme == Theme::hearth || row.theme == Theme::dusk || row.theme == Theme::chestnut)
            << name;
    }
    // The hearth palette is the brand's own colours.
    EXPECT_EQ(hearthPalette().surfaceBackground, brandCream());
    EXPECT_EQ(hearthPalette().accent, brandAmber());
    EXPECT_EQ(hearthPalette().dotStroke, brandAmberDeep().opacity(0.25));
    EXPECT_EQ(chestnutPalette().surfaceBackground, brandLinen());
    EXPECT_NE(palette(Theme::summit), palette(Theme::alpineDawn));
}

TEST(ThemePalette, EverySystemColourReadsOnItsPalettesSurfacesAndKeepsItsHue) {
    using platform::ui::contrastRatio;
    using platform::ui::toHsl;
    struct Hue {
        const char* name;
        // A pointer to member lets one loop check green, orange and red of any SystemColors table.
        Color platform::ui::SystemColors::*member;
        double hue;  // of the light-theme system colour
    };
    const std::vector<Hue> hues{{"green", &platform::ui::SystemColors::green, 135},
                                {"orange", &platform::ui::SystemColors::orange, 35},
                                {"red", &platform::ui::SystemColors::red, 3}};
    for (Theme theme : allCases<Theme>()) {
        const auto name = rawValue(theme);
        const ThemePalette& p = palette(theme);
        ASSERT_TRUE(p.system.has_value()) << name << " has its own table";
        const auto& s = *p.system;
        // The platform's derivation of system colours must agree with each hand-written table, so
        // the table cannot drift from what the platform would compute.
        EXPECT_EQ(platform::ui::systemColors(p), s);
        EXPECT_GE(contrastRatio(p.accentForeground, p.accent), 4.5) << name << ": prominent buttons";
        for (const Color& surface : platform::ui::surfaces(p)) {
            for (const auto& [role, colour] :
                 {std::pair{"primary", p.primaryText}, std::pair{"green", s.green}, std::pair{"orange", s.orange},
                  std::pair{"red", s.red}, std::pair{"secondary", s.secondary}, std::pair{"tertiary", s.tertiary},
                  std::pair{"accent text", s.accentText}})
                EXPECT_GE(contrastRatio(colour, surface), 4.5) << name << " " << role;
            EXPECT_GE(contrastRatio(s.focusRing, surface), 3.0) << name << " focus ring";
            EXPECT_GE(contrastRatio(s.separator, surface), 1.3) << name << " separator shows";
        }
        for (const auto& h : hues) {
            const double hue = toHsl(s.*h.member).hue;
            // Hue is circular: the distance is the shorter way round, so 358 and 3 are 5 apart,
            // not 355.
            const double apart = std::min(std::abs(hue - h.hue), 360 - std::abs(hue - h.hue));
            EXPECT_LT(apart, 8) << name << " " << h.name << " keeps its hue";
        }
        EXPECT_LT(std::abs(toHsl(s.accentText).hue - toHsl(p.accent).hue), 2) << name << " accent text";
    }
    // The faults this table mends: white on brand amber, amber text on cream.
    EXPECT_LT(contrastRatio(Color::white(), brandAmber()), 2.3);
    EXPECT_LT(contrastRatio(brandAmber(), brandCream()), 2.1);
}

TEST(ThemePalette, ViewsOutsideThemedWindowsReadHearth) {
    // The label is owned by loose, so it is destroyed with it at the end of the test.
    QWidget loose;
    auto* child = new QLabel("x", &loose);
    EXPECT_EQ(ThemePaletteKey::defaultValue(), hearthPalette());
    EXPECT_EQ(themePalette(child), hearthPalette());
    // Setting a palette on the parent is enough for the child to read it, with no themed window
    // around.
    setThemePalette(&loose, summitPalette());
    EXPECT_EQ(themePalette(child), summitPalette());
}

class SettingsBound : public ::testing::Test {
protected:
    platform::ui::AnimationsOff noAnimations;
    platform::FakeUserDefaults defaults;
    // The store writes through the fake defaults, whose write count the toggle test reads.
    PreferencesStore store{defaults, PreferencesStore::Dependencies{}};
};

TEST_F(SettingsBound, DuskThemeSettingYieldsADarkWindowAndOthersLight) {
    platform::ui::ThemedBackground window;
    auto* text = new QLabel("Appearance", &window);
    // The subscription must live to the end of the test; ending it would stop the window following
    // the setting.
    platform::Subscription follow = followTheme(&window, store.selectedTheme.stream());
    EXPECT_EQ(themePalette(text), hearthPalette()) << "the default theme";
    // Lightness thresholds tell light from dark without pinning exact colours.
    EXPECT_GT(window.palette().color(QPalette::Window).lightnessF(), 0.8);

    store.selectedTheme.set(Theme::dusk);
    EXPECT_EQ(themePalette(text), duskPalette());
    EXPECT_LT(window.palette().color(QPalette::Window).lightnessF(), 0.2) << "the dusk palette yields a dark window";
    EXPECT_GT(text->palette().color(QPalette::WindowText).lightnessF(), 0.8) << "with light text";
    // A fixed size makes the screenshot and the sampled pixel at 120, 110 land inside the window
    // of 240 by 120.
    window.resize(240, 120);
    const QImage dark = platform::ui::testing::saveScreenshot(&window, kShots / "theme-dusk.png");
    platform::ui::testing::expectReadable(&window, dark, "theme-dusk.png");
    EXPECT_LT(dark.pixelColor(120, 110).lightnessF(), 0.25);

    store.selectedTheme.set(Theme::chestnut);
    EXPECT_GT(window.palette().color(QPalette::Window).lightnessF(), 0.8);
}

TEST_F(SettingsBound, BoundToggleAndSettingStayInStepWithoutALoop) {
    platform::ui::ToggleRow row("Hide menu bar icon");
    platform::ui::bindToggle(row.toggle(), settingProperty(store.hideMenuBarIcon));
    int changes = 0;
    // dropFirst skips the current value the stream delivers on subscribe, so changes counts only
    // later sets.
    auto counter = store.hideMenuBarIcon.stream().dropFirst().subscribe([&](const bool&) { ++changes; });
    // Taken after binding, so writes made while binding are not counted.
    const int writesBefore = defaults.writeCount();
    EXPECT_EQ(row.toggle()->isChecked(), store.hideMenuBarIcon.get());

    row.toggle()->click();
    EXPECT_TRUE(store.hideMenuBarIcon.get());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(defaults.writeCount(), writesBefore + 1) << "one write to the user defaults per click";

    store.hideMenuBarIcon.set(false);
    EXPECT_FALSE(row.toggle()->isChecked());
    // A second change and a second write only: a toggle echoing the value back would raise both.
    EXPECT_EQ(changes, 2) << "the toggle did not write the store's value back";
    EXPECT_EQ(defaults.writeCount(), writesBefore + 2);
}

}  // namespace
}  // namespace parlowen
