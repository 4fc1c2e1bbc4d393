#pragma once

// The Appearance tab's rules, without widgets: the theme rows with their
// names and descriptions, the tab's fixed texts, and what picking a theme
// does (store it, write it, leave a breadcrumb).

#include <array>
#include <string_view>

#include "Parlowen/model/Theme.h"

namespace parlowen {

class LookoutClient;
class PreferencesStore;

struct ThemeRow {
    Theme theme;
    std::string_view name;
    std::string_view description;
    bool isDefault;  // carries the "Default" badge
};

// In the order of Theme's cases.
inline constexpr std::array<ThemeRow, 5> kThemeRows{{
    {Theme::hearth, "Hearth", "Warm honey and parchment — the cabin you dictate by", true},
    {Theme::summit, "Summit", "Clean and minimal, snow-light", false},
    {Theme::alpineDawn, "Alpine Dawn", "Cool morning blues — the hour you draft your hardest emails", false},
    {Theme::dusk, "Dusk", "Deep indigo — the night-owl dictation theme", false},
    {Theme::chestnut, "Chestnut", "Quon's coat — cream and chestnut", false},
}};

constexpr const ThemeRow& themeRow(Theme theme) { return kThemeRows[static_cast<std::size_t>(theme)]; }

struct AppearanceTexts {
    static constexpr std::string_view title = "Appearance";
    static constexpr std::string_view header =
        "Pick a look for Parlowen's own windows: Settings, onboarding and your weekly report. "
        "The dictation and read-aloud panels keep their own look.";
    static constexpr std::string_view defaultBadge = "Default";
    static constexpr std::string_view previewCaption = "Preview";
    static constexpr std::string_view previewNote =
        "The whole window retints as you pick — try a couple to see them in real chrome, not just the swatch.";
    static constexpr std::string_view footer =
        "Themes shape the Preferences window, onboarding and the weekly report. The live dictation and "
        "read-aloud panels stay dark so they keep out of your way while you work.";
    // The weekly report mock's fixed sample values.
    static constexpr std::string_view mockTitle = "Your week with Quon";
    static constexpr std::string_view mockWords = "12,400 words";
    static constexpr std::string_view mockReclaimed = "≈ 3.5 hours of typing reclaimed";
};

// Picks `theme` (also when it is already the selected one): remembers the
// selected theme, sets `selectedTheme`, writes it under "selectedTheme" as a
// JSON string, and records "theme.switched" with the previous and new raw values.
void selectTheme(PreferencesStore& preferences, LookoutClient& lookout, Theme theme);

}  // namespace parlowen
