#pragma once

// Global key events for the gesture tap: a source that watches every key
// press, release and modifier change on the desktop, hands each one to a
// handler on the source's own thread, and swallows the combinations it is
// told to, so the focused application never sees them. Key codes and flags
// are the stored (macOS-style) values; implementations translate at the edge.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"

namespace platform {

// Event flag bits. The device-dependent ones tell left and right apart.
namespace KeyEventFlag {
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftOption = 0x20;
inline constexpr std::uint64_t rightOption = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace KeyEventFlag

// The flags a held modifier key contributes (its side's bit and the
// device-independent bit), by macOS key code; 0 for any other key.
std::uint64_t modifierKeyFlags(std::uint16_t macKeyCode);

enum class KeyEventType {
    keyDown,        // an ordinary key went down (or repeats)
    flagsChanged,   // a modifier key went down or up
    disabledByTimeout,    // the source stopped delivering (too slow); enable it again
    disabledByUserInput,
};

struct KeyEvent {
    KeyEventType type = KeyEventType::keyDown;
    std::uint16_t keyCode = 0;  // macOS virtual key code
    std::uint64_t flags = 0;    // KeyEventFlag bits held after the event
    bool autorepeat = false;    // keyDown only: the key was already down
    // The X server's time of the event in milliseconds (it wraps every 49
    // days); 0 where the source has no such clock. Orders the events of two
    // connections to the same server.
    std::uint32_t serverTime = 0;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class KeyEventVerdict { pass, drop };

// A combination the source keeps from applications: key code plus exact
// device-independent modifier bits (Caps Lock and Num Lock do not matter).
struct KeyChord {
    std::uint16_t keyCode = 0;
    std::uint64_t modifiers = 0;
    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// A gesture as a source binds it where the desktop owns the global keys
// (Wayland): the desktop is told what to watch, and may bind it to another
// trigger of the user's choosing.
struct KeyBinding {
    std::string id;               // stable across runs while the gesture stays
    std::string description;      // what the desktop's shortcut settings show
    std::uint16_t keyCode = 0;    // the key (for a hold, the modifier key)
    std::uint64_t modifiers = 0;  // device-independent bits of a combination
    bool hold = false;            // a modifier key held alone: press and release
    friend bool operator==(const KeyBinding&, const KeyBinding&) = default;
};

// What the desktop bound a binding to, in the desktop's own words; empty
// when the desktop has no trigger for it.
struct DesktopTrigger {
    std::string id;
    std::string trigger;
    friend bool operator==(const DesktopTrigger&, const DesktopTrigger&) = default;
};

// Why the gestures cannot reach the program now.
enum class KeySourceProblem {
    none,
    cannotWatch,        // the display lets no program watch the keys
    noShortcutsPortal,  // a Wayland desktop without the GlobalShortcuts portal
    shortcutsRefused,   // the portal is there, but the desktop's shortcut service
                        // refused the gestures or stopped answering
};

class KeyEventSource {
public:
    // Called on the source's thread, one event at a time, in order.
    using Handler = std::function<KeyEventVerdict(const KeyEvent&)>;

    virtual ~KeyEventSource() = default;

    // Starts watching. Fails when the source cannot be opened (no display,
    // no permission); nothing is kept then.
    virtual Status open(Handler handler) = 0;
    // Stops watching; once it returns the handler is never called again.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Delivery on or off while open (a disabled source lets every event pass).
    virtual void setEnabled(bool enabled) = 0;
    // The combinations to swallow, replacing the previous set. Takes effect
    // before it returns while open, else at the next open.
    virtual void setSwallowed(std::vector<KeyChord> chords) = 0;
    // Whether a source could be opened now.
    virtual bool canOpen() = 0;

    // Where the desktop owns the global keys, only what is bound ever
    // arrives: a combination as its key-down, a hold as the modifier
    // changes of its key going down and up. Others watch every key and
    // ignore these.
    virtual bool desktopOwnsBindings() const { return false; }
    // The gestures to bind, replacing the previous set (bound again while open).
    virtual void setBindings(std::vector<KeyBinding> bindings) { (void)bindings; }
    // What the desktop made of each binding, as last reported.
    virtual std::vector<DesktopTrigger> desktopTriggers() const { return {}; }
    // Called on any thread whenever the desktop reports its triggers anew.
    virtual void setOnDesktopTriggersChanged(std::function<void()> f) { (void)f; }

    // What keeps the gestures from arriving, read now.
    virtual KeySourceProblem problem() { return canOpen() ? KeySourceProblem::none : KeySourceProblem::cannotWatch; }
    // Where the desktop refused the gestures: asks it again now.
    virtual void retry() {}
    // Called on any thread when problem() changed by itself (a refusal, a recovery).
    virtual void setOnProblemChanged(std::function<void()> f) { (void)f; }
};

// The input-monitoring permission: 0 (granted) while the gestures can reach
// the program, else 1 (denied). There is nothing to ask for on this platform
// but, where the desktop refused the gestures, to ask it again; what stands
// in the way is the obstacle: 1 the desktop has no GlobalShortcuts portal, 2
// its shortcut service refused or does not answer.
class InputMonitoringPermissionSource : public PermissionSource {
public:
    explicit InputMonitoringPermissionSource(KeyEventSource& source) : source_(source) {}
    std::int64_t rawStatus() override { return source_.problem() == KeySourceProblem::none ? 0 : 1; }
    std::int64_t rawObstacle() override;
    Task<void> request() override { return requestImpl(source_); }

private:
    static Task<void> requestImpl(KeyEventSource& source) {
        source.retry();
        co_return;
    }
    KeyEventSource& source_;
};

// The X11 source for the display `env` names in DISPLAY: XRecord on a
// thread of its own watches presses, releases and auto-repeat; XGrabKey on
// the root window (with the Caps Lock and Num Lock variants) swallows the
// chords. It sees only X11 programs (XWayland's, in a Wayland session).
std::unique_ptr<KeyEventSource> makeX11KeyEventSource(const Environment& env);
std::unique_ptr<KeyEventSource> makeX11KeyEventSource(std::string displayName);

// The Wayland source: the desktop's GlobalShortcuts portal on the session bus
// of `env`. One portal session per open (after the portal restarted, a new
// one, asked from a new connection to the bus); the bindings are bound there
// with their preferred triggers (a hold has none the portal can express: the
// user gives it one in the desktop's settings), and Activated/Deactivated
// come as press and release. Nothing is swallowed beyond what the desktop
// binds. Opening fails where the desktop has no such portal. Where the portal
// is there but its desktop service refuses the session (not running,
// crashed, still starting) or does not answer in time, ends it, or dies
// while serving it (which the portal does not notice: the service's name on
// the bus is watched), problem() says so and the source binds again by
// itself, as the options say, and at once when the service is back.
struct PortalKeyEventSourceOptions {
    // After a refusal the gestures are bound again after `firstRetry`, then
    // after twice as long each time, at most `lastRetry` apart; at once when
    // another portal takes the portal's name on the bus.
    Duration firstRetry = std::chrono::seconds(1);
    Duration lastRetry = std::chrono::seconds(60);
    // How long a call to the portal is waited for. A request whose call
    // found no answer in that time is still under way (the desktop may be
    // starting the service that answers it) until its answer comes, or
    // `answerBound` after the call: then it is given up and asked again.
    // Meanwhile the gestures count as refused (the desktop does not answer).
    Duration callTimeout = std::chrono::seconds(5);
    Duration answerBound = std::chrono::seconds(30);
};
std::unique_ptr<KeyEventSource> makePortalKeyEventSource(const Environment& env,
                                                         PortalKeyEventSourceOptions options = {});

// The portal's text for a combination ("CTRL+ALT+d", Command as LOGO), or
// nothing for a key it cannot name.
std::optional<std::string> portalTrigger(std::uint16_t macKeyCode, std::uint64_t modifiers);

}  // namespace platform
