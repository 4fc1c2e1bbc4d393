#include "platform/keystrokes/XTestKeystrokePoster.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/x11/SyntheticKeys.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Keys.h"

namespace platform {

namespace {
// Defined at the end, after Xlib (whose macros clash with our names).
struct HeldKeys {
    std::vector<std::uint8_t> modifiers;  // of the modifier map, the locks left out
    std::vector<std::uint8_t> others;
    // The modifiers first.
    std::vector<std::uint8_t> all() const {
        std::vector<std::uint8_t> keys = modifiers;
        keys.insert(keys.end(), others.begin(), others.end());
        return keys;
    }
};
HeldKeys heldKeys(_XDisplay* display);
void fakeKeys(_XDisplay* display, std::span<const KeyTransition> keys);
unsigned long keyKeysym(SyntheticChord chord);
unsigned long controlKeysym(bool right);
unsigned long shiftKeysym();
bool withInsert(SyntheticChord chord) {
    return chord == SyntheticChord::primaryPaste || chord == SyntheticChord::clipboardShiftInsert;
}
bool withControl(SyntheticChord chord) { return !withInsert(chord) && chord != SyntheticChord::pasteKey; }
bool withShift(SyntheticChord chord) {
    return chord == SyntheticChord::terminalCopy || chord == SyntheticChord::terminalPaste || withInsert(chord);
}

// How often the worker looks whether the user has let go of their keys.
constexpr std::chrono::milliseconds kUserKeysLook{10};

const Logger& keysLog() {
    static const Logger log("com.kelvatrum.Parlowen", "keystrokes");
    return log;
}

// Each of `keys` going down (or up), in the order given.
std::vector<KeyTransition> transitions(const std::vector<std::uint8_t>& keys, bool press) {
    std::vector<KeyTransition> out;
    for (auto k : keys) out.push_back({k, press});
    return out;
}

std::vector<std::uint8_t> without(std::vector<std::uint8_t> keys, const std::vector<std::uint8_t>& gone) {
    std::erase_if(keys, [&](std::uint8_t k) { return std::find(gone.begin(), gone.end(), k) != gone.end(); });
    return keys;
}
}  // namespace

// The poster's thread and its connection, and the chords waiting for it.
struct XTestKeystrokePoster::Worker {
    struct Job {
        std::vector<std::uint8_t> chord;  // modifiers first, its own key last
        std::shared_ptr<ChordDelivery> delivery;
    };

    explicit Worker(std::string display) : displayName(std::move(display)), thread([this] { run(); }) {}
    ~Worker() {
        {
            // What has not begun never does; a chord under way ends whole.
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& job : jobs) job.delivery->abandon();
            if (current) current->abandon();
        }
        changed.notify_all();
        thread.join();
    }

    void add(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        changed.notify_all();
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) break;
                job = std::move(jobs.front());
                jobs.pop_front();
                current = job.delivery;
            }
            deliver(job);
            std::lock_guard lock(mutex);
            current.reset();
        }
        // A connection whose server went away cannot be closed (Xlib keeps
        // it locked after the I/O error): it is let go.
        if (connection && connection->broken()) (void)connection.release();
    }

    // Opens the connection when it has none, or a new one after the last broke.
    X11Connection* connect() {
        if (connection && !connection->checkAlive()) (void)connection.release();
        if (!connection) {
            auto opened = X11Connection::open(displayName);
            if (opened) connection = std::move(*opened);
        }
        return connection.get();
    }

    void send(X11Connection& conn, const std::vector<KeyTransition>& events) {
        SyntheticKeyGate::forDisplay(displayName).announce(events);
        fakeKeys(conn.display(), events);
        conn.sync();
    }

    void deliver(const Job& job) {
        X11Connection* conn = connect();
        if (!conn) {
            job.delivery->fail(keystrokeError(KeystrokeErrorCode::noEventSource,
                                              fmt::format("cannot connect to {} to post keys", displayName)));
            return;
        }
        // The user may still hold the end of their gesture: the chord waits
        // until they let go, so it is neither another command nor has to lift
        // their keys and press them again behind their back.
        HeldKeys held = heldKeys(conn->display());
        const auto until = std::chrono::steady_clock::now() + kUserKeysBound;
        while (!held.modifiers.empty() && std::chrono::steady_clock::now() < until) {
            if (job.delivery->state() != ChordDelivery::State::waiting) return;
            std::this_thread::sleep_for(kUserKeysLook);
            held = heldKeys(conn->display());
        }
        if (job.delivery->state() != ChordDelivery::State::waiting) return;
        std::vector<std::uint8_t> lifted;
        if (!held.modifiers.empty()) {
            // Held past the bound: lifted for the chord. A key that another
            // keyboard holds stays down whatever XTest says, and would turn
            // the chord into another command: then no chord at all. The
            // gesture's own key, held with them, is lifted too: it repeats
            // while held, and a repeat between the lift and the chord would
            // type it into the user's program, its modifiers gone.
            const auto toLift = held.all();
            send(*conn, transitions(toLift, false));
            lifted = without(toLift, heldKeys(conn->display()).all());
            const auto stuck = without(toLift, lifted);
            if (!stuck.empty()) {
                if (!lifted.empty()) send(*conn, transitions(lifted, true));
                job.delivery->fail(keystrokeError(
                    KeystrokeErrorCode::modifiersHeld,
                    fmt::format("{} key(s) stayed held that a synthetic chord cannot lift", stuck.size())));
                return;
            }
            keysLog().info("keys: the user held {} key(s) past {} ms; lifted around the chord",
                           lifted.size(), kUserKeysBound.count());
        }
        // One burst, after the lifts that went already: nothing of it can be
        // held when we end.
        if (!job.delivery->claimOwnKey()) {
            if (!lifted.empty()) send(*conn, transitions(lifted, true));
            return;
        }
        const auto events = chordEvents(lifted, job.chord);
        send(*conn, {events.begin() + static_cast<std::ptrdiff_t>(lifted.size()), events.end()});
    }

    const std::string displayName;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::shared_ptr<ChordDelivery> current;  // the chord being delivered
    bool stopping = false;
    // The thread's own.
    std::unique_ptr<X11Connection> connection;
    std::thread thread;  // last: it starts once everything above is there
};

XTestKeystrokePoster::XTestKeystrokePoster(Environment environment) : environment_(std::move(environment)) {}

XTestKeystrokePoster::~XTestKeystrokePoster() = default;

std::vector<KeyTransition> XTestKeystrokePoster::chordEvents(const std::vector<std::uint8_t>& lifted,
                                                              const std::vector<std::uint8_t>& chord) {
    // The user's held modifiers would turn Ctrl+C into Ctrl+Shift+C (or
    // worse): let go of them, post the chord alone, press them again.
    std::vector<KeyTransition> events;
    for (auto k : lifted) events.push_back({k, false});
    for (auto k : chord) events.push_back({k, true});
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) events.push_back({*it, false});
    for (auto k : lifted) events.push_back({k, true});
    return events;
}

Result<std::shared_ptr<ChordDelivery>> XTestKeystrokePoster::post(SyntheticChord chord) {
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

    if (!worker_) worker_ = std::make_unique<Worker>(conn.displayName());
    auto delivery = std::make_shared<ChordDelivery>();
    worker_->add({std::move(chordKeys), delivery});
    return delivery;
}

}  // namespace platform

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace platform {
namespace {

// The keys down now: those of the modifier map (Lock keys stay as they are:
// pressing one again would toggle its state), and every other. One look at
// the keyboard.
HeldKeys heldKeys(_XDisplay* display) {
    HeldKeys held;
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return held;
    const auto down = [&](int code) { return (keymap[code / 8] & (1 << (code % 8))) != 0; };
    const KeyCode* slots = map->modifiermap;
    const KeyCode* end = slots + 8 * map->max_keypermod;
    for (int row = 0; row < 8; ++row) {
        if (row == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = slots[row * map->max_keypermod + i];
            if (code == 0 || !down(code)) continue;
            KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock) continue;
            if (std::find(held.modifiers.begin(), held.modifiers.end(), code) == held.modifiers.end())
                held.modifiers.push_back(code);
        }
    }
    for (int code = 8; code < 256; ++code)
        if (down(code) && std::find(slots, end, static_cast<KeyCode>(code)) == end)
            held.others.push_back(static_cast<std::uint8_t>(code));
    XFreeModifiermap(map);
    return held;
}

void fakeKeys(_XDisplay* display, std::span<const KeyTransition> keys) {
    for (const auto& k : keys) XTestFakeKeyEvent(display, k.keycode, k.press ? True : False, 0);
}

unsigned long keyKeysym(SyntheticChord chord) {
    if (withInsert(chord)) return XK_Insert;
    if (chord == SyntheticChord::pasteKey) return XF86XK_Paste;
    return isCopy(chord) ? XK_c : XK_v;
}
unsigned long controlKeysym(bool right) { return right ? XK_Control_R : XK_Control_L; }
unsigned long shiftKeysym() { return XK_Shift_L; }

}  // namespace
}  // namespace platform
