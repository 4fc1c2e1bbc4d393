#pragma once

// Copy and paste chords posted through the XTest extension on the display
// that DISPLAY names, as if typed on the keyboard: Control (and Shift for a
// terminal) down, the letter down and up, then up again, in one burst. The
// keys go out from a thread of the poster's own, with a connection of its
// own, so the caller never waits: first, for at most kUserKeysBound, until
// the user has let go of the modifier keys they hold (the end of the
// gesture that asked for the chord). A user who holds a modifier past the
// bound has it lifted for the chord and pressed again in the same burst; a
// modifier another keyboard holds, which XTest cannot lift, fails the chord
// rather than making it another command. The key source of the same
// display is told of each event first (SyntheticKeyGate), so it ignores
// them. Chords go out in the order they were posted.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/runtime/Environment.h"
#include "platform/x11/SyntheticKeys.h"

namespace platform {

class XTestKeystrokePoster : public KeystrokePoster {
public:
    explicit XTestKeystrokePoster(Environment environment);
    // Lets the chords already posted go out first.
    ~XTestKeystrokePoster() override;
    XTestKeystrokePoster(const XTestKeystrokePoster&) = delete;
    XTestKeystrokePoster& operator=(const XTestKeystrokePoster&) = delete;

    // noEventSource when the display cannot be reached or lacks XTest;
    // cannotBuildEvent when its keyboard map has no Control or letter key.
    // The delivery fails with noEventSource when the poster's own connection
    // cannot be had, or heldByUser when a modifier stays held that cannot be
    // lifted.
    Result<std::shared_ptr<ChordDelivery>> post(SyntheticChord chord) override;

    // The key events posted for `chord` (its keys, modifiers first) when the
    // modifier keys `lifted` had to be lifted for it: they go up first and
    // down again last.
    static std::vector<KeyTransition> chordEvents(const std::vector<std::uint8_t>& lifted,
                                                  const std::vector<std::uint8_t>& chord);

    struct Worker;

private:
    Environment environment_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace platform
