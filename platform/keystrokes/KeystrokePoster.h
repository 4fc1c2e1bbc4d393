#pragma once

// Synthetic keystrokes sent to whatever application has the keyboard focus:
// the copy and paste chords that borrow another application's clipboard
// handling. The X11 implementation lives in XTestKeystrokePoster.h; the
// scripted double is in FakeKeystrokePoster.h.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace platform {

// Ctrl+C, Ctrl+V; terminals take Ctrl+Shift+C and Ctrl+Shift+V (their Ctrl+C
// interrupts the running program); Shift+Insert is the paste of xterm and the
// rxvt family, from the PRIMARY selection.
// The chords a paste or copy may need: Ctrl+C and Ctrl+V; a terminal's
// Ctrl+Shift+C and Ctrl+Shift+V; Shift+Insert, from PRIMARY in xterm
// (primaryPaste) or from the clipboard where a program pastes that way
// (clipboardShiftInsert): the same keys, read from another selection.
enum class SyntheticChord { copy, paste, terminalCopy, terminalPaste, primaryPaste, clipboardShiftInsert };
inline bool isCopy(SyntheticChord chord) { return chord == SyntheticChord::copy || chord == SyntheticChord::terminalCopy; }
std::string_view chordName(SyntheticChord chord);

// How long a chord's own key (the letter, or Insert) waits after its
// modifiers went down, on every desktop. A Qt program that assistive
// technology follows (this program follows it) holds each key event back
// until the accessibility registry has seen it, for up to 100 ms, and
// handles the held-back copies later. Qt WebEngine ties Ctrl+V's paste
// command to the next key down it handles: with the letter in the same
// burst, that is the late copy of Control, which pastes, and the letter
// pastes once more (Falkon got most dictations twice on X11, and half of
// them on Wayland, where the keys go through the remote-desktop portal).
inline constexpr std::chrono::milliseconds kKeyAfterModifiers{120};

// One event of a chord, and how long it waits after the event before it.
template <class Event>
struct TimedEvent {
    Event event;
    std::chrono::milliseconds wait{0};
    friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};
// A chord's `events` as they are sent: the one at `ownKey` (the chord's own
// key going down) waits kKeyAfterModifiers, all else goes at once. A chord
// of one key (`ownKey` 0 or past the end) has nothing to wait for.
template <class Event>
std::vector<TimedEvent<Event>> withOwnKeyWait(const std::vector<Event>& events, std::size_t ownKey) {
    std::vector<TimedEvent<Event>> schedule;
    for (const auto& event : events) schedule.push_back({event});
    if (ownKey > 0 && ownKey < schedule.size()) schedule[ownKey].wait = kKeyAfterModifiers;
    return schedule;
}

// Failures of post(), so callers can say which step broke.
enum class KeystrokeErrorCode : int {
    noEventSource = 1,  // no connection to the display, or no XTest there
    cannotBuildEvent = 2,  // the keyboard map has no key for the chord
};
inline constexpr const char* kKeystrokeErrorDomain = "Keystrokes";
Error keystrokeError(KeystrokeErrorCode code, std::string description);

class KeystrokePoster {
public:
    virtual ~KeystrokePoster() = default;
    // Presses and releases the chord, modifier first. Returns once the
    // events are on their way; the focused application handles them later.
    virtual Status post(SyntheticChord chord) = 0;
};

}  // namespace platform
