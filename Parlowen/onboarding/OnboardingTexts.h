#pragma once

// What the walkthrough's pages say that depends on the settings or the
// permissions: the setup page's cards, the try-it-now instructions, the
// tours' gesture badges and the permissions overview's rows. Qt-free, so the
// choices are tested without widgets; the pages only lay them out.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/model/DictationEngine.h"
#include "Parlowen/model/Gesture.h"
#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/services/PermissionsManager.h"

namespace parlowen {

// A symbol, a title, a value and one line of explanation.
struct SetupCard {
    std::string symbol;
    std::string title;
    std::string value;
    std::string explanation;
};

// The setup page's four cards: dictation key, read-aloud key, dictation engine, read-aloud voice.
std::array<SetupCard, 4> setupCards(const Gesture& dictation, const Gesture& readAloud, DictationEngineMode engine,
                                    ReadAloudEngineKind voice);

// The try-it-now page's instruction under its title.
std::string tryItNowSubtitle(const Gesture& dictation);
// Where no gesture reaches Parlowen (the desktop has no GlobalShortcuts
// portal), what the try-it-now page and the Notepad and read-aloud tours say
// in place of asking the user to press keys.
std::string tryItNowSubtitleWithoutGestures();
std::string tourHintWithoutGestures();
// Its gesture row: "Hold"/"Tap", the key or combination, and what follows.
struct TryItGestureRow {
    std::string verb;
    std::string keys;
    std::string then;
};
TryItGestureRow tryItGestureRow(const Gesture& dictation);

// A gesture badge: the keys, the verb before them and the text after them.
struct TourBadge {
    Gesture trigger;
    std::string verb;
    std::string suffix;
    friend bool operator==(const TourBadge&, const TourBadge&) = default;
};
// A held dictation key opens the Notepad with a double tap, whatever the Notepad's own gesture.
TourBadge notepadTourBadge(const Gesture& dictation, const Gesture& notepad);
TourBadge readAloudTourBadge(const Gesture& readAloud);

// One row of the permissions overview; the Notes row has no kind.
struct OverviewPermissionRow {
    std::optional<PermissionKind> kind;
    std::string symbol;
    std::string name;
    std::string whenAsked;
    std::string purpose;
};
const std::array<OverviewPermissionRow, 5>& overviewPermissionRows();
// Granted only with a `granted` entry in the map.
bool isGranted(const PermissionStates& states, PermissionKind kind);
// "Already granted", "Will ask", the Documents folder row's "Only if you use it", or
// "Not available on this desktop" where the desktop itself lacks what the
// permission needs and no question can change that (`obstacle` of the row's kind).
std::string overviewStatus(const OverviewPermissionRow& row, const PermissionStates& states,
                           PermissionObstacle obstacle = PermissionObstacle::none);

}  // namespace parlowen
