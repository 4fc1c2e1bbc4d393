/*
 * Queries and drives an EWMH window manager on an X display, each call opening and closing its own
 * Xlib connection. A small reader, longProperty, underlies the probes for a live window manager
 * and its desktops, and the readers of a window's desktop, state, the active window and the
 * stacking list. Desktop count and current desktop are changed with pager-style client messages
 * sent to the root, then polled until the root property shows the asked value. Where a window may
 * already be gone, X errors are ignored between two XSync calls, so only errors from those
 * requests are swallowed.
 */
#include "platform/testsupport/X11Probe.h"

#include <algorithm>
#include <chrono>

#include "platform/testsupport/Process.h"
#include "platform/testsupport/X11Desktops.h"

// After our headers: Xlib's macros would rename what they declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace {
// Returning 0 replaces Xlib's default handler, which would end the process on BadWindow.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }
}  // namespace

namespace testsupport::detail {
namespace {

// A property of one 32-bit item of `expected` type (Xlib hands such items over as longs).
std::optional<unsigned long> longProperty(Display* display, Window window, Atom property, Atom expected) {
    // Reads offset 0, length 1, in 32-bit units. The result is set only when the type, a format of
    // 32 and a count of exactly one all match, so a missing or differently typed property gives
    // nothing.
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> result;
    if (XGetWindowProperty(display, window, property, 0, 1, False, expected, &type, &format, &count, &after,
                           &data) == Success &&
        type == expected && format == 32 && count == 1 && data)
        result = *reinterpret_cast<unsigned long*>(data);
    // Xlib allocates the data even on a type mismatch, so it is freed whatever was read.
    if (data) XFree(data);
    return result;
}

// Gives None when the property is absent or malformed.
Window windowProperty(Display* display, Window window, Atom property) {
    return static_cast<Window>(longProperty(display, window, property, XA_WINDOW).value_or(None));
}

}  // namespace

bool x11HasWindowManager(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    bool found = false;
    // With only_if_exists True, an atom nobody has interned yields None, and no window manager can
    // have set the property.
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check != None) {
        // The named window may be gone (BadWindow): that means no window manager.
        XSync(display, False);
        auto previous = XSetErrorHandler(ignoreXErrors);
        Window window = windowProperty(display, DefaultRootWindow(display), check);
        // The root names window W, and W must name itself; a stale root value pointing at a
        // destroyed or reused window fails this.
        found = window != None && windowProperty(display, window, check) == window;
        // Waits for the server's replies and errors to arrive while errors are still ignored,
        // before restoring the old handler.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(display);
    return found;
}

bool x11HasDesktops(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    // Interning with False creates the atom if needed; the property still counts only when set as
    // one CARDINAL.
    const bool found = longProperty(display, DefaultRootWindow(display),
                                    XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL)
                           .has_value();
    XCloseDisplay(display);
    return found;
}

}  // namespace testsupport::detail

// ------------------------------------------------------- virtual desktops

namespace testsupport {
namespace {

using namespace std::chrono_literals;

platform::Error desktopError(std::string description) {
    return platform::Error::make("testsupport", 1, "x11Desktops", std::move(description));
}

// The root property as a long, or nothing when unset.
std::optional<long> rootCardinal(Display* display, const char* name) {
    const auto value =
        detail::longProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), XA_CARDINAL);
    if (!value) return std::nullopt;
    return static_cast<long>(*value);
}

// Sends the request a pager sends for the root property `name`, then waits
// until the window manager has set that property to `value`. The request is
// sent again every half second: a window manager that has just announced
// itself may still be setting up its desktops, and lose or override it.
platform::Status requestRootValue(const std::string& displayName, const char* name, long value) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return platform::fail(desktopError("cannot open display " + displayName));
    // An EWMH pager request: a client message on the root, sent with the substructure masks so the
    // window manager receives it, with the asked value in l[0] and CurrentTime as its timestamp.
    auto send = [&] {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = DefaultRootWindow(display);
        event.xclient.message_type = XInternAtom(display, name, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = value;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display);
    };
    send();
    auto lastSent = std::chrono::steady_clock::now();
    // Polls through waitUntil with a 20-second limit. Asking for 4 desktops while the root still
    // reads 1 resends the request at 0.5 s, 1 s and so on until it reads 4.
    const bool done = waitUntil(
        [&] {
            // An unset property is an empty optional, which never equals value.
            if (rootCardinal(display, name) == value) return true;
            if (std::chrono::steady_clock::now() - lastSent >= 500ms) {
                send();
                lastSent = std::chrono::steady_clock::now();
            }
            return false;
        },
        20s);
    // Read once more for the message, e.g. "_NET_NUMBER_OF_DESKTOPS stayed 1, not 4", or "stayed
    // unset".
    const auto last = rootCardinal(display, name);
    XCloseDisplay(display);
    if (!done)
        return platform::fail(desktopError(std::string(name) + " stayed " +
                                           (last ? std::to_string(*last) : std::string("unset")) + ", not " +
                                           std::to_string(value)));
    return platform::ok();
}

}  // namespace

// A linear search of the atom names, compared exactly.
bool X11WindowPlace::hasState(const std::string& name) const {
    return std::find(states.begin(), states.end(), name) != states.end();
}

platform::Status x11SetDesktopCount(const std::string& display, int count) {
    return requestRootValue(display, "_NET_NUMBER_OF_DESKTOPS", count);
}

platform::Status x11SwitchToDesktop(const std::string& display, int desktop) {
    return requestRootValue(display, "_NET_CURRENT_DESKTOP", desktop);
}

// A window that is gone, or a display that cannot be opened, gives the default place: no desktop,
// no states, not viewable.
X11WindowPlace x11WindowPlace(const std::string& displayName, unsigned long window) {
    X11WindowPlace place;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return place;
    XSync(display, False);
    auto previous = XSetErrorHandler(ignoreXErrors);  // the window may be gone

    if (auto desktop =
            detail::longProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL))
        place.desktop = static_cast<std::uint32_t>(*desktop);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 atoms; any left over (after) are not read.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data) {
        // Xlib hands over format-32 items as longs, the same width as Atom, so the data reads as
        // an Atom array.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* atomName = XGetAtomName(display, atoms[i]);
            if (atomName) {
                place.states.emplace_back(atomName);
                XFree(atomName);
            }
        }
    }
    if (data) XFree(data);
    XWindowAttributes attributes{};
    // XGetWindowAttributes returns 0 for a window that is gone, leaving viewable false.
    place.viewable = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;

    // Collects any errors from the requests above while they are still ignored.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return place;
}

void x11WithdrawPlace(const std::string& displayName, unsigned long window) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return;
    XDeleteProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False));
    XDeleteProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False));
    // Makes the server apply both deletions before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
}

// Gives 0 (None) when the root has no such property.
unsigned long x11ActiveWindow(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return 0;
    const Window active =
        detail::windowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
    XCloseDisplay(display);
    return active;
}

std::vector<unsigned long> x11Stacking(const std::string& displayName) {
    std::vector<unsigned long> stacking;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return stacking;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 4096 windows from the root's stacking list, bottom first as stored.
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), 0, 4096, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && data) {
        // Items arrive as longs, so they are copied straight into the unsigned long vector.
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        stacking.assign(windows, windows + count);
    }
    if (data) XFree(data);
    XCloseDisplay(display);
    return stacking;
}

void x11Activate(const std::string& displayName, unsigned long window) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a pager, for the user
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // XSync rather than a flush: the request is handled by the server before the connection
    // closes.
    XSync(display, False);
    XCloseDisplay(display);
}

}  // namespace testsupport
