#pragma once

// Synthetic keystrokes sent to whatever application has the keyboard focus:
// the copy and paste chords that borrow another application's clipboard
// handling. The X11 implementation lives in XTestKeystrokePoster.h; the
// scripted double is in FakeKeystrokePoster.h.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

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

// How a chord's keys go out. Programs take a chord in one burst, and a burst
// holds no key longer than it takes to send (a key the user types then is
// never turned into a command). Qt WebEngine programs need the chord's own
// key (the letter, or Insert) to come a moment after its modifiers: a Qt
// program that assistive technology follows (this program follows it) holds
// each key event back until the accessibility registry has seen it and
// handles the held-back copies later, and Qt WebEngine ties Ctrl+V's paste
// to the next key down it handles; with the letter in the same burst that is
// the late copy of Control, which pastes, and the letter pastes once more.
enum class KeyPacing { burst, ownKeyLate };
// How long the own key waits after the modifiers with KeyPacing::ownKeyLate:
// the shortest wait after which Falkon pasted once on a busy machine. How
// long Qt holds the modifier back is the registry's answer time: with the
// letter in the same burst Falkon pasted twice 8 times of 8, 40 ms after
// Control still 5 times of 40 at two to five times the cores' load, 60 ms
// after it never in 70.
inline constexpr std::chrono::milliseconds kKeyAfterModifiers{60};
// How long a chord waits for the user to let go of the modifier keys they
// still hold (the end of the gesture that asked for it): held, they would
// make the chord another command. A person lets go within a few hundred
// milliseconds.
inline constexpr std::chrono::milliseconds kUserKeysBound{1000};
// How long a caller waits at most for a chord's own key to go out.
inline constexpr std::chrono::milliseconds kOwnKeyBound = kUserKeysBound + kKeyAfterModifiers + std::chrono::milliseconds(900);

// One event of a chord, and how long it waits after the event before it.
template <class Event>
struct TimedEvent {
    Event event;
    std::chrono::milliseconds wait{0};
    friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};
// A chord's `events` as they are sent: with KeyPacing::ownKeyLate the one at
// `ownKey` (the chord's own key going down) waits kKeyAfterModifiers, all
// else goes at once. A chord of one key (`ownKey` 0 or past the end) has
// nothing to wait for.
template <class Event>
std::vector<TimedEvent<Event>> withOwnKeyWait(const std::vector<Event>& events, std::size_t ownKey,
                                              KeyPacing pacing) {
    std::vector<TimedEvent<Event>> schedule;
    for (const auto& event : events) schedule.push_back({event});
    if (pacing == KeyPacing::ownKeyLate && ownKey > 0 && ownKey < schedule.size())
        schedule[ownKey].wait = kKeyAfterModifiers;
    return schedule;
}

// Failures of post(), so callers can say which step broke.
enum class KeystrokeErrorCode : int {
    noEventSource = 1,  // no connection to the display, or no XTest there
    cannotBuildEvent = 2,  // the keyboard map has no key for the chord
    modifiersHeld = 3,  // a modifier stayed held that would make the chord another command
};
inline constexpr const char* kKeystrokeErrorDomain = "Keystrokes";
Error keystrokeError(KeystrokeErrorCode code, std::string description);

// What became of a chord once post() has returned: its keys may still wait
// for the user to let go of keys, or for the chord's own key's turn. Shared
// by the caller and the poster's thread.
class ChordDelivery {
public:
    enum class State {
        waiting,    // the chord's own key has not gone out yet
        sent,       // it has: the focused program has the chord
        failed,     // it never will (failure() says why); no key of it is held
        abandoned,  // the caller gave up before it went out; none of it will
    };
    State state() const;
    std::optional<Error> failure() const;
    // The caller no longer wants the chord: what has not gone out never
    // does. False when the own key was out already.
    bool abandon();

    // The poster's side. Claims the moment the own key goes out: false when
    // the caller gave up first (the poster then lets go of what it pressed).
    bool claimOwnKey();
    void fail(Error error);

private:
    mutable std::mutex mutex_;
    State state_ = State::waiting;
    std::optional<Error> error_;
};

class KeystrokePoster {
public:
    virtual ~KeystrokePoster() = default;
    // Presses and releases the chord, modifiers first, once the user has let
    // go of the modifiers they hold (at most kUserKeysBound). Returns at
    // once; the delivery tells when the chord's own key went out, and the
    // focused application handles the keys after that. A failure known at
    // once (no display, no key for the chord) is returned here.
    virtual Result<std::shared_ptr<ChordDelivery>> post(SyntheticChord chord,
                                                        KeyPacing pacing = KeyPacing::burst) = 0;
};

// Waits until the chord's own key went out: true then; false when it failed,
// or (the chord then abandoned) after `bound`. Looks every few milliseconds
// on the caller's executor, so the main thread never blocks on it.
Task<bool> ownKeySent(std::shared_ptr<ChordDelivery> delivery, Duration bound = kOwnKeyBound);

}  // namespace platform
