#include "platform/keystrokes/XTestKeystrokePoster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Keys.h"

namespace platform {

namespace {
// Defined at the end, after Xlib (whose macros clash with our names).
std::vector<std::uint8_t> heldModifierKeys(_XDisplay* display);
void fakeKeys(_XDisplay* display, std::span<const XTestKeystrokePoster::TimedKey> keys);
unsigned long keyKeysym(SyntheticChord chord);
unsigned long controlKeysym(bool right);
unsigned long shiftKeysym();
bool withInsert(SyntheticChord chord) {
    return chord == SyntheticChord::primaryPaste || chord == SyntheticChord::clipboardShiftInsert;
}
bool withControl(SyntheticChord chord) { return !withInsert(chord); }

// The events after the chord's own key's wait go out from a worker of the
// posting thread, on a connection of its own, so the caller never waits.
// XTest's own delay is no use: while a client records the keyboard (the
// key source does), the server leaves the delayed client asleep until
// another client's request wakes it, seconds later on a quiet desktop.
struct LateKeys {
    std::unique_ptr<X11Connection> connection;
    std::thread worker;
    ~LateKeys() {
        if (worker.joinable()) worker.join();
    }
};

LateKeys& lateKeys(const std::string& displayName) {
    thread_local std::map<std::string, LateKeys> perDisplay;
    LateKeys& late = perDisplay[displayName];
    // The chord posted before ends first (at most the rest of its wait).
    if (late.worker.joinable()) late.worker.join();
    if (!late.connection || !late.connection->checkAlive()) {
        // A connection whose server went away while its worker wrote to it
        // cannot be closed (Xlib keeps it locked after the I/O error): it is
        // let go, once per server that ended.
        if (late.connection) (void)late.connection.release();
        auto opened = X11Connection::open(displayName);
        late.connection = opened ? std::move(*opened) : nullptr;
    }
    return late;
}
bool withShift(SyntheticChord chord) {
    return chord == SyntheticChord::terminalCopy || chord == SyntheticChord::terminalPaste || withInsert(chord);
}
}  // namespace

XTestKeystrokePoster::XTestKeystrokePoster(Environment environment) : environment_(std::move(environment)) {}

std::vector<KeyTransition> XTestKeystrokePoster::chordEvents(const std::vector<std::uint8_t>& held,
                                                              const std::vector<std::uint8_t>& chord) {
    // The user's held modifiers would turn Ctrl+C into Ctrl+Shift+C (or
    // worse): let go of them, post the chord alone, press them again.
    std::vector<KeyTransition> events;
    for (auto k : held) events.push_back({k, false});
    for (auto k : chord) events.push_back({k, true});
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) events.push_back({*it, false});
    for (auto k : held) events.push_back({k, true});
    return events;
}

std::vector<XTestKeystrokePoster::TimedKey> XTestKeystrokePoster::chordSchedule(
    const std::vector<std::uint8_t>& held, const std::vector<std::uint8_t>& chord) {
    // After the held keys' releases and the chord's modifiers: its own key
    // (a chord of one key waits for nothing).
    return withOwnKeyWait(chordEvents(held, chord), chord.size() > 1 ? held.size() + chord.size() - 1 : 0);
}

Status XTestKeystrokePoster::post(SyntheticChord chord) {
    auto connection = X11Connection::forThisThread(environment_);
    if (!connection) return fail(keystrokeError(KeystrokeErrorCode::noEventSource, connection.error().description));
    X11Connection& conn = **connection;
    if (conn.broken() || !conn.hasExtension("XTEST"))
        return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                   fmt::format("no XTest extension on {}", conn.displayName())));

    // Read afresh each time: the user may switch layouts between two posts.
    X11KeyTable keys(conn);
    auto control = keys.keycodeForKeysym(controlKeysym(false));
    if (!control) control = keys.keycodeForKeysym(controlKeysym(true));
    auto shift = keys.keycodeForKeysym(shiftKeysym());
    auto key = keys.keycodeForKeysym(keyKeysym(chord));
    if ((withControl(chord) && !control) || !key || (withShift(chord) && !shift))
        return fail(keystrokeError(KeystrokeErrorCode::cannotBuildEvent,
                                   fmt::format("no key for the {} chord in the keyboard map", chordName(chord))));

    std::vector<std::uint8_t> chordKeys;
    if (withControl(chord)) chordKeys.push_back(*control);
    if (withShift(chord)) chordKeys.push_back(*shift);
    chordKeys.push_back(*key);

    LateKeys& late = lateKeys(conn.displayName());
    const auto schedule = chordSchedule(heldModifierKeys(conn.display()), chordKeys);
    std::vector<KeyTransition> events;
    for (const auto& timed : schedule) events.push_back(timed.event);
    SyntheticKeyGate::forDisplay(conn.displayName()).announce(events);
    // Up to the first event that waits, on this connection and handled by
    // the server before the rest is sent; the rest on the waiting one, not
    // waited for here.
    const auto waits =
        std::find_if(schedule.begin(), schedule.end(), [](const auto& timed) { return timed.wait.count() > 0; });
    const auto split = static_cast<std::size_t>(waits - schedule.begin());
    {
        X11ErrorTrap trap(conn);
        fakeKeys(conn.display(), std::span(schedule).first(split));
        if (auto e = trap.check())
            return fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                       fmt::format("XTest request failed: {}", e->text)));
    }
    if (split < schedule.size()) {
        std::vector<TimedKey> rest(schedule.begin() + static_cast<std::ptrdiff_t>(split), schedule.end());
        if (!late.connection) {
            // No second connection: the rest at once, as a burst.
            fakeKeys(conn.display(), rest);
            conn.flush();
            return {};
        }
        late.worker = std::thread([connection = late.connection.get(), rest = std::move(rest)] {
            std::this_thread::sleep_for(rest.front().wait);
            if (!connection->checkAlive()) return;  // the display has ended meanwhile
            fakeKeys(connection->display(), rest);
            connection->sync();
        });
    }
    return {};
}

}  // namespace platform

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {
namespace {

// Keys of the modifier map that are down now. Lock keys stay as they are:
// pressing one again would toggle its state.
std::vector<std::uint8_t> heldModifierKeys(_XDisplay* display) {
    std::vector<std::uint8_t> held;
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return held;
    for (int row = 0; row < 8; ++row) {
        if (row == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (code == 0 || !(keymap[code / 8] & (1 << (code % 8)))) continue;
            KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock) continue;
            if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}

// At once: the waits are the worker's (see LateKeys).
void fakeKeys(_XDisplay* display, std::span<const XTestKeystrokePoster::TimedKey> keys) {
    for (const auto& k : keys) XTestFakeKeyEvent(display, k.event.keycode, k.event.press ? True : False, 0);
}

unsigned long keyKeysym(SyntheticChord chord) {
    if (withInsert(chord)) return XK_Insert;
    return isCopy(chord) ? XK_c : XK_v;
}
unsigned long controlKeysym(bool right) { return right ? XK_Control_R : XK_Control_L; }
unsigned long shiftKeysym() { return XK_Shift_L; }

}  // namespace
}  // namespace platform
