#pragma once

// Test double: records every chord posted and plays the frontmost
// application on a pasteboard double. On a copy the application takes the
// pasteboard `copyWrites` times (0: it had nothing to copy; 2: a clipboard
// manager or another program wrote right after it), leaving `selection`;
// on a paste it reads the pasteboard as another program and records what it
// held (for the PRIMARY paste, the pasteboard's primary selection).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/pasteboard/testing/FakePasteboard.h"

namespace platform {

class FakeKeystrokePoster : public KeystrokePoster {
public:
    FakeKeystrokePoster() = default;
    explicit FakeKeystrokePoster(FakePasteboard& pasteboard) : pasteboard_(&pasteboard) {}

    // Records the chord (failed posts too, in `attempts`) and reacts, at
    // once unless `holdOwnKey` is set.
    Result<std::shared_ptr<ChordDelivery>> post(SyntheticChord chord) override;

    // The chords that were posted, in order.
    std::vector<SyntheticChord> posted;
    // Each chord's own key waits (the user still holds keys) until
    // sendHeldOwnKey(); the application reacts then.
    bool holdOwnKey = false;
    // Sends the held chord's own key: false when its caller gave up on it
    // first (nothing reaches the application then).
    bool sendHeldOwnKey();
    // The chord waiting in sendHeldOwnKey(), if any.
    std::shared_ptr<ChordDelivery> held;
    // Every call, including those that failed.
    std::vector<SyntheticChord> attempts;
    // post() fails with this error and the application sees nothing.
    std::optional<Error> failure;
    // The keyboard map has no key for this chord: its post() fails so.
    std::optional<SyntheticChord> withoutKey;

    std::string selection;
    int copyWrites = 1;
    // The pasteboard's plain text and types at each paste.
    struct Paste {
        std::optional<std::string> text;
        std::vector<std::string> types;
    };
    std::vector<Paste> pastes;
    // Whether the application reads the pasteboard on a paste (false: the
    // keys reach nobody, or it reads later, when a test makes it).
    bool targetReads = true;
    // The processes the desktop names as the reader of that read (the
    // application's own; none: it cannot tell).
    std::vector<pid_t> readers;
    // The X client the desktop names for it (0: not on X11).
    std::uint64_t readerClient = 0;
    // Runs after the built-in reaction, for anything else a test wants to happen.
    std::function<void(SyntheticChord)> reaction;

private:
    void react(SyntheticChord chord);
    FakePasteboard* pasteboard_ = nullptr;
    SyntheticChord heldChord_ = SyntheticChord::paste;
};

}  // namespace platform
