/*
 * Applies a theme pick: stores and writes the theme, then leaves a breadcrumb with the old and new
 * raw values.
 */
#include "Parlowen/brand/AppearanceRules.h"

#include <string>

#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {

void selectTheme(PreferencesStore& preferences, LookoutClient& lookout, Theme theme) {
    // Read before the set, so the breadcrumb keeps the old theme; reselecting records two equal
    // values.
    const Theme previous = preferences.selectedTheme.get();
    preferences.selectedTheme.set(theme);
    preferences.persistJSON(theme, preferences.selectedTheme.key());
    lookout.record(LookoutClient::Category::themeSwitched, "theme switched in Appearance tab",
                   platform::ReportData{{"previous_theme", std::string(rawValue(previous))},
                                        {"theme", std::string(rawValue(theme))}});
}

}  // namespace parlowen
