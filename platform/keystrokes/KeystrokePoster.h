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
// (clipboardShiftInsert): the same keys, read from another selection; and
// the keyboard's own Paste key (XF86Paste), one key with no modifier, which
// a web page pastes on (pasteKey).
enum class SyntheticChord { copy, paste, terminalCopy, terminalPaste, primaryPaste, clipboardShiftInsert, pasteKey };
inline bool isCopy(SyntheticChord chord) { return chord == SyntheticChord::copy || chord == SyntheticChord::terminalCopy; }
std::string_view chordName(SyntheticChord chord);

// A chord's keys go out in one burst, which holds no key longer than it
// takes to send: a key the user types then is never turned into a command.
// How long a chord waits for the user to let go of the modifier keys they
// still hold (the end of the gesture that asked for it): held, they would
// make the chord another command. A person lets go within a few hundred
// milliseconds.
inline constexpr std::chrono::milliseconds kUserKeysBound{1000};
// How long a caller waits at most for a chord's own key to go out.
inline constexpr std::chrono::milliseconds kOwnKeyBound = kUserKeysBound + std::chrono::milliseconds(900);

// Failures of post(), so callers can say which step broke.
enum class KeystrokeErrorCode : int {
    noEventSource = 1,  // no connection to the display, or no XTest there
    cannotBuildEvent = 2,  // the keyboard map has no key for the chord
    modifiersHeld = 3,  // a modifier stayed held that would make the chord another command
};
inline constexpr const char* kKeystrokeErrorDomain = "Keystrokes";
Error keystrokeError(KeystrokeErrorCode code, std::string description);

// What became of a chord once post() has returned: its keys may still wait
// for the user to let go of keys, or for the desktop to take them. Shared by
// the caller and the poster's thread.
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
    virtual Result<std::shared_ptr<ChordDelivery>> post(SyntheticChord chord) = 0;
};

// Waits until the chord's own key went out: true then; false when it failed,
// or (the chord then abandoned) after `bound`. Looks every few milliseconds
// on the caller's executor, so the main thread never blocks on it.
Task<bool> ownKeySent(std::shared_ptr<ChordDelivery> delivery, Duration bound = kOwnKeyBound);

}  // namespace platform
