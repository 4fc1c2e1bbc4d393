#pragma once

// A global-shortcuts portal for tests: it owns org.freedesktop.portal.Desktop
// on a test's session bus and speaks org.freedesktop.portal.GlobalShortcuts
// as xdg-desktop-portal does for a desktop that binds through BindShortcuts
// (GNOME 48 and later): CreateSession answers with a session, BindShortcuts
// with each shortcut's trigger, and a press of a bound shortcut comes as
// Activated and Deactivated. It serves no other portal.
//
// Its desktop back-end is scripted: it serves, or refuses every session as
// xdg-desktop-portal does when the desktop's service is not running (the
// request's Response says "other error"), or fails the call itself, or
// answers a session's call only when the test says (a desktop that starts
// its service on demand, on a busy machine), then serving.
//
// The service may be one that outlives the portal (a BackEnd shared by the
// portals started on it), as KDE's does: the sessions a portal made stay
// with it after that portal died, their shortcuts still holding their keys.
// A portal refuses a session under a name the service still holds, and then
// closes the service's session of that name, as xdg-desktop-portal does
// after a refusal: the shortcuts of the old session go with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

class GlobalShortcutsPortal {
public:
    enum class Service { serving, refusing, failing, answeringLate };

    // What a BindShortcuts call bound.
    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferredTrigger;
        friend bool operator==(const Shortcut&, const Shortcut&) = default;
    };

    // The desktop's service behind the portals started on it.
    class BackEnd {
    public:
        BackEnd();
        // How many times a bound shortcut lost its keys: its session closed
        // while no other session of the service held it. A press of its keys
        // then reached the focused program.
        int keysLetGo() const;

    private:
        friend class GlobalShortcutsPortal;
        struct Sessions;
        std::shared_ptr<Sessions> sessions_;
    };

    GlobalShortcutsPortal() = default;
    ~GlobalShortcutsPortal();
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Connects to the bus at `busAddress` and takes the portal's name; serves on its own thread.
    platform::Status start(const std::string& busAddress, Service service = Service::serving);
    // The same, serving through `backEnd`.
    platform::Status start(const std::string& busAddress, Service service, const BackEnd& backEnd);
    // Leaves the bus: its sessions end with it (those of its back-end stay there).
    void stop();

    void setService(Service service);
    // Answers the session calls held so far (answeringLate) with their
    // sessions, and serves from now on.
    void answerHeldCalls();
    // CreateSession calls so far, refused ones included.
    int sessionRequests() const;
    bool waitForSessionRequests(int count, std::chrono::milliseconds bound) const;
    // What the last BindShortcuts call bound, once it has answered.
    std::vector<Shortcut> bound() const;
    bool waitForBound(std::chrono::milliseconds bound) const;
    // Every method call the portal has received, property reads included.
    int calls() const;

    // The user presses and lets go of a bound shortcut of the last session.
    void press(const std::string& id);
    void release(const std::string& id);

    struct State;

private:
    platform::Status start(const std::string& busAddress, Service service,
                           std::shared_ptr<BackEnd::Sessions> backEnd);
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
