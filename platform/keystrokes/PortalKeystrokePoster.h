#pragma once

// Copy and paste chords on a Wayland desktop, where no program may type into
// another's window by itself: the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop) opens a session with a keyboard
// device once the user allows it, and each chord goes to it as keysyms
// (Control and Shift down, the letter down and up, the modifiers up), in a
// burst.
//
// The portal asks the user the first time. It hands back a restore token
// with the allowed session; the token is kept in a file, so the next session
// (after a restart of the program or of the desktop) is allowed without
// asking again. A token is good for one session: each start keeps the new one.
//
// Whether the desktop's portal serves RemoteDesktop at all is asked as soon
// as the poster is made (a portal installed without a back-end for it says
// so at once), and a "no" is kept: each chord then fails without waiting,
// until another portal takes the portal's name on the bus.
//
// The bus connection and the session live on a thread of the poster's own,
// which sleeps until a request or a message from the bus wakes it. post()
// starts the session when there is none and waits for it only briefly: when
// the user still has to answer the desktop's question, the chord fails with
// a plain reason (callers then put the text elsewhere), and the session is
// ready for the next one. A chord counts as posted once the portal has
// taken its keys; they go out from the poster's thread, before any later
// chord, and its own key never once the caller has given up on it (its
// delivery abandoned): a late one would paste whatever the clipboard holds
// by then.
//
// The session lives in the desktop's service behind the portal
// (xdg-desktop-portal-kde on Plasma). When that service dies, the portal
// still takes keys for the session and hands them to nobody: the poster
// watches the service, fails chords while it is gone, and makes a new
// session as soon as it is back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Executor.h"

namespace platform {

class PortalKeystrokePoster : public KeystrokePoster {
public:
    struct Options {
        // Where the portal's restore token is kept; empty: the user is asked
        // for every session.
        std::filesystem::path restoreTokenFile;
        // How long post() waits for a session it had to start.
        Duration startBound = std::chrono::milliseconds(1000);
    };

    PortalKeystrokePoster(Environment env, Options options);
    ~PortalKeystrokePoster() override;
    PortalKeystrokePoster(const PortalKeystrokePoster&) = delete;
    PortalKeystrokePoster& operator=(const PortalKeystrokePoster&) = delete;

    // Starts the session ahead of the first chord, without waiting. With a
    // kept token the desktop allows it without a question.
    void prepare();
    // Whether a restore token is kept (the user allowed a session before).
    bool hasRestoreToken() const;

    // noEventSource when there is no portal, the user has not allowed (or
    // refused) keyboard input, the session could not be started in time, or
    // its keys could not be handed to the desktop.
    Result<std::shared_ptr<ChordDelivery>> post(SyntheticChord chord) override;

    struct KeysymEvent {
        std::uint32_t keysym = 0;
        bool press = false;
        friend bool operator==(const KeysymEvent&, const KeysymEvent&) = default;
    };
    // The keysym events of a chord, in the order they are sent.
    static std::vector<KeysymEvent> chordEvents(SyntheticChord chord);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
