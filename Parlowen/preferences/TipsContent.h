#pragma once

// The Tips tab's fixed tour and the badge each gesture tip shows. Qt-free.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Parlowen/model/Gesture.h"

namespace parlowen {

class PreferencesStore;

enum class TipShortcut { dictate, readAloud, openNotepad };

struct Tip {
    std::string id;
    std::string title;
    std::string body;
    std::optional<TipShortcut> shortcut;
    friend bool operator==(const Tip&, const Tip&) = default;
};

// The five tips, in order.
const std::array<Tip, 5>& tips();

// What a tip's badge draws: a verb, the gesture's keycaps, a suffix.
struct TipBadge {
    std::string verb;  // "Hold" for a held key, "Tap" for a combination
    Gesture trigger;
    std::string suffix;
    friend bool operator==(const TipBadge&, const TipBadge&) = default;
};
TipBadge shortcutBadge(TipShortcut shortcut, const PreferencesStore& preferences);
std::string_view badgeSuffix(TipShortcut shortcut);

inline constexpr std::string_view kTipsIntro =
    "A short tour of what Parlowen can do. Each card shows the shortcut for the action — they update if you rebind "
    "keys in the Shortcuts section.";
inline constexpr std::string_view kTipsNote = "More tips will appear here as new features ship.";

}  // namespace parlowen
