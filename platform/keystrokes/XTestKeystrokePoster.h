#pragma once

// Copy and paste chords posted through the XTest extension on the display
// that DISPLAY names, as if typed on the keyboard: Control (and Shift for a
// terminal) down, the letter down and up, then up again. Modifiers the user
// still holds are released around the chord and pressed again after it.
// The key source of the same display is told first (SyntheticKeyGate), so
// it ignores these events. Uses this thread's X11 connection, and a worker
// with a connection of its own for the events after the wait (see
// kKeyAfterModifiers); a chord posted next begins once that one has ended.

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/runtime/Environment.h"
#include "platform/x11/SyntheticKeys.h"

namespace platform {

class XTestKeystrokePoster : public KeystrokePoster {
public:
    explicit XTestKeystrokePoster(Environment environment);

    // noEventSource when the display cannot be reached or lacks XTest;
    // cannotBuildEvent when its keyboard map has no Control or letter key.
    Status post(SyntheticChord chord) override;

    // The key events posted for `chord` (its keys, modifiers first) while
    // the modifier keys `held` are down.
    static std::vector<KeyTransition> chordEvents(const std::vector<std::uint8_t>& held,
                                                  const std::vector<std::uint8_t>& chord);

    // How long the chord's own key (the letter, or Insert) waits after its
    // modifiers went down. A Qt program that assistive technology follows
    // (this program follows it) holds each key event back until the
    // accessibility registry has seen it, for up to 100 ms, and handles the
    // held-back copies later. Qt WebEngine ties Ctrl+V's paste command to
    // the next key down it handles: with the letter in the same burst, that
    // is the late copy of Control, which pastes, and the letter pastes once
    // more (Falkon got most dictations twice). A worker waits, not the
    // caller.
    static constexpr std::chrono::milliseconds kKeyAfterModifiers{120};

    // One event of a chord, and how long it waits after the event before it.
    struct TimedKey {
        KeyTransition event;
        std::chrono::milliseconds wait{0};
        friend bool operator==(const TimedKey&, const TimedKey&) = default;
    };
    // chordEvents() as they are posted: the chord's own key goes down
    // kKeyAfterModifiers after the last of its modifiers, all else at once.
    static std::vector<TimedKey> chordSchedule(const std::vector<std::uint8_t>& held,
                                               const std::vector<std::uint8_t>& chord);

private:
    Environment environment_;
};

}  // namespace platform
