/*
 * Implements the router's state rules and the manager that applies them on the key event source's
 * thread. Each event goes through handleEvent: a disabled-source notice re-enables the source, an
 * event that belongs to a shortcut recording passes untouched, a key-down is matched against the
 * watched combinations, and any other event is turned into hold edges. Work for the owner is
 * posted to the main executor wrapped by lifetime_, so it runs later, in order, and does nothing
 * after destruction. Callbacks, router and recording state each have their own mutex, and each is
 * released before another is taken. updateSwallowed brings the source's swallowed chords and
 * desktop bindings in line with the router after every change.
 */
#include "Parlowen/dictation/HotkeyManager.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/log/Log.h"

namespace parlowen {

namespace {

// A function-local static, built once on first use and shared by every call.
const platform::Logger& hotkeyLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "hotkey");
    return log;
}

// Joins the names with ", "; an empty list gives an empty string, so the start log shows "[]".
template <class T, class F>
std::string joined(const std::vector<T>& items, F name) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += name(item);
    }
    return out;
}

}  // namespace

// ---- HotkeyRouter --------------------------------------------------------------

void HotkeyRouter::registerGestures(std::vector<Hotkey> holds, std::vector<KeyCombo> combos) {
    watchedHolds = std::move(holds);
    watchedCombos = std::move(combos);
    // A key dropped from the list loses its held state and gets no up edge; if it is watched again
    // later, it starts from up and its next event gives a fresh down.
    std::erase_if(holdState, [&](const auto& entry) {
        return std::find(watchedHolds.begin(), watchedHolds.end(), entry.first) == watchedHolds.end();
    });
}

std::vector<HoldEdge> HotkeyRouter::edges(std::uint64_t flags) {
    std::vector<HoldEdge> out;
    for (Hotkey key : watchedHolds) {
        // Each watched key is tested against its own device bit, so left and right of one modifier
        // stay apart. A missing state entry counts as up, and only a change yields an edge. With
        // rightOption held and flags still carrying its bit plus shift, down equals previous and
        // nothing is emitted.
        bool down = (flags & deviceFlagMask(key)) != 0;
        auto it = holdState.find(key);
        bool previous = it != holdState.end() && it->second;
        if (down == previous) continue;
        holdState[key] = down;
        out.push_back({key, down});
    }
    return out;
}

std::optional<KeyCombo> HotkeyRouter::match(std::uint16_t keyCode, std::uint64_t flags) const {
    // Only the Shift/Control/Option/Command bits survive the mask, and equality is exact. A
    // Super+Shift+D combo matches with Caps Lock also on, but not with Option added. A combo with
    // modifiers 0 matches only when all four bits are clear.
    std::uint64_t masked = flags & ModifierFlags::comboMask;
    for (const auto& combo : watchedCombos)
        if (combo.keyCode == keyCode && combo.modifiers == masked) return combo;
    return std::nullopt;
}

// ---- HotkeyManager -------------------------------------------------------------

platform::Error HotkeyManager::toError(HotkeyError) {
    // The argument is not read; the one enum case always maps to the case name
    // "eventTapCreateFailed".
    return platform::Error::make("HotkeyManager.HotkeyError", 0, "eventTapCreateFailed",
                                 "eventTapCreateFailed");
}

HotkeyManager::HotkeyManager(platform::KeyEventSource& source, platform::Executor& mainExecutor,
                             std::vector<Hotkey> holds, std::vector<KeyCombo> combos)
    : source_(source), main_(mainExecutor), router_(std::move(holds), std::move(combos)) {
    // These handlers run on the source's thread, so each posts the counter increment to the main
    // executor, where desktopReports_ and problemReports_ are touched. The lifetime guard turns
    // any bump still queued after destruction into a no-op.
    source_.setOnDesktopTriggersChanged([this] {
        main_.post(lifetime_.guard([this] { desktopReports_.set(desktopReports_() + 1); }));
    });
    source_.setOnProblemChanged([this] {
        main_.post(lifetime_.guard([this] { problemReports_.set(problemReports_() + 1); }));
    });
}

HotkeyManager::~HotkeyManager() {
    // The source first: once it is closed no handler on its thread reads the lifetime.
    if (running_) source_.close();
    // Clearing the handlers leaves the source no pointer back into this object. Ending the
    // lifetime afterwards makes every guarded post already queued do nothing.
    source_.setOnDesktopTriggersChanged(nullptr);
    source_.setOnProblemChanged(nullptr);
    lifetime_.end();
}

void HotkeyManager::setOnHoldDown(std::function<void(Hotkey)> f) {
    std::lock_guard lock(callbacksMutex_);
    onHoldDown_ = std::move(f);
}
void HotkeyManager::setOnHoldUp(std::function<void(Hotkey)> f) {
    std::lock_guard lock(callbacksMutex_);
    onHoldUp_ = std::move(f);
}
void HotkeyManager::setOnComboTrigger(std::function<void(KeyCombo)> f) {
    std::lock_guard lock(callbacksMutex_);
    onComboTrigger_ = std::move(f);
}

platform::Status HotkeyManager::start() {
    if (running_) return platform::ok();
    // The swallowed chords and bindings are handed over before opening, so they are in place when
    // the first event arrives.
    updateSwallowed();
    auto opened = source_.open([this](const platform::KeyEvent& e) { return handleEvent(e); });
    // running_ stays false on failure, so a later start tries to open the source again.
    if (!opened) return platform::fail(toError(HotkeyError::eventTapCreateFailed).withUnderlying(opened.error()));
    running_ = true;
    std::string holds, combos;
    {
        std::lock_guard lock(routerMutex_);
        holds = joined(router_.watchedHolds, [](Hotkey h) { return std::string(displayName(h)); });
        combos = joined(router_.watchedCombos, [](const KeyCombo& c) { return c.displayString(); });
    }
    hotkeyLog().info("event tap started; holds=[{}] combos=[{}]", holds, combos);
    return platform::ok();
}

void HotkeyManager::stop() {
    // Clearing holdState posts no up edges; after the next start a key still held gives a fresh
    // down instead.
    if (running_) source_.close();
    running_ = false;
    std::lock_guard lock(routerMutex_);
    router_.holdState.clear();
}

bool HotkeyManager::isRunning() const { return running_; }

void HotkeyManager::withRouter(const std::function<void(HotkeyRouter&)>& f) {
    {
        std::lock_guard lock(routerMutex_);
        f(router_);
    }
    // This runs only after the router lock is released, because updateSwallowed takes routerMutex_
    // itself and std::mutex is not recursive.
    updateSwallowed();
}

void HotkeyManager::registerGestures(std::vector<Hotkey> holds, std::vector<KeyCombo> combos) {
    withRouter([&](HotkeyRouter& r) { r.registerGestures(std::move(holds), std::move(combos)); });
}

HotkeyRouter HotkeyManager::routerSnapshot() const {
    std::lock_guard lock(routerMutex_);
    return router_;
}

void HotkeyManager::setRecordingMode(bool on, std::optional<platform::KeyEvent> lastSeen) {
    {
        std::lock_guard lock(recordingMutex_);
        recordingMode_ = on;
        lastRecorded_.reset();
        // Turning recording on always clears the mark. Turning it off keeps lastSeen only when it
        // carries a server time, since a time of 0 cannot be compared.
        if (!on && lastSeen && lastSeen->serverTime != 0) lastRecorded_ = lastSeen;
    }
    updateSwallowed();
}

bool HotkeyManager::recorded(const platform::KeyEvent& event) {
    std::lock_guard lock(recordingMutex_);
    if (recordingMode_) return true;
    if (!lastRecorded_ || event.serverTime == 0) return false;
    // The server's clock wraps: compare by the signed distance.
    const auto distance = static_cast<std::int32_t>(event.serverTime - lastRecorded_->serverTime);
    if (distance < 0) return true;
    if (distance == 0 && (event.type != lastRecorded_->type || event.keyCode != lastRecorded_->keyCode))
        return false;  // another key in the same millisecond, after the recording
    // The source reports in the server's order: nothing after this is the recorder's.
    lastRecorded_.reset();
    return distance == 0;
}

bool HotkeyManager::recordingMode() const {
    std::lock_guard lock(recordingMutex_);
    return recordingMode_;
}

void HotkeyManager::updateSwallowed() {
    std::vector<platform::KeyChord> chords;
    std::vector<platform::KeyBinding> bindings;
    // The recording flag is read under its own lock, which is released before routerMutex_ is
    // taken. While recording, both lists stay empty and nothing is swallowed.
    const bool recording = recordingMode();
    if (!recording) {
        std::lock_guard lock(routerMutex_);
        for (const auto& c : router_.watchedCombos) chords.push_back({c.keyCode, c.modifiers});
        for (Hotkey h : router_.watchedHolds) {
            const auto gesture = Gesture::hold(h);
            // A hold is bound by its key code with modifiers 0 and the hold flag true. For
            // rightOption this gives id "hold-rightOption", name "Hold Right Alt" and key code 61.
            bindings.push_back({bindingId(gesture), gesture.displayName(), keyCode(h), 0, true});
        }
        for (const auto& c : router_.watchedCombos) {
            const auto gesture = Gesture::combo(c);
            bindings.push_back({bindingId(gesture), gesture.displayName(), c.keyCode, c.modifiers, false});
        }
    }
    // Outside both locks: the source may wait for its own thread.
    source_.setSwallowed(std::move(chords));
    // What the desktop binds stays while recording: nothing fires meanwhile
    // (every event passes), and binding anew would ask the desktop twice.
    if (!recording) source_.setBindings(std::move(bindings));
}

std::string HotkeyManager::bindingId(const Gesture& gesture) {
    // A hold's id is "hold-" plus its case name. A combination's id is its key code and modifier
    // bits in decimal, so F5 (0x60, no modifiers) becomes "combo-96-0".
    if (auto h = gesture.hotkey()) return fmt::format("hold-{}", caseName(*h));
    const auto combo = *gesture.keyCombo();
    return fmt::format("combo-{}-{}", combo.keyCode, combo.modifiers);
}

std::optional<std::string> HotkeyManager::desktopTrigger(const Gesture& gesture) const {
    const auto id = bindingId(gesture);
    // Returns nullopt until the desktop's report has an entry with this id. An entry whose trigger
    // is empty is returned as an empty string.
    for (const auto& t : source_.desktopTriggers())
        if (t.id == id) return t.trigger;
    return std::nullopt;
}

platform::KeyEventVerdict HotkeyManager::handleEvent(const platform::KeyEvent& event) {
    using platform::KeyEventType;
    using platform::KeyEventVerdict;
    switch (event.type) {
        // Both kinds of disable notice turn the source back on and pass; only the timeout is
        // logged.
        case KeyEventType::disabledByUserInput:
            source_.setEnabled(true);
            return KeyEventVerdict::pass;
        case KeyEventType::disabledByTimeout:
            hotkeyLog().error("event tap disabled by timeout — re-enabling");
            source_.setEnabled(true);
            return KeyEventVerdict::pass;
        default: break;
    }
    // This check runs before matching and edges, so keys that belong to a recording neither fire
    // nor change hold state.
    if (recorded(event)) return KeyEventVerdict::pass;

    if (event.type == KeyEventType::keyDown) {
        std::optional<KeyCombo> matched;
        {
            std::lock_guard lock(routerMutex_);
            matched = router_.match(event.keyCode, event.flags);
        }
        if (!matched) return KeyEventVerdict::pass;
        // An autorepeat of a matched combo is still swallowed but posts nothing, so holding the
        // keys fires once.
        if (event.autorepeat) return KeyEventVerdict::drop;
        // The combo callback is read when the posted work runs, not now, so a callback replaced
        // before the queue runs receives the trigger.
        main_.post(lifetime_.guard([this, combo = *matched] {
            std::function<void(KeyCombo)> f;
            {
                std::lock_guard lock(callbacksMutex_);
                f = onComboTrigger_;
            }
            if (f) f(combo);
        }));
        return KeyEventVerdict::drop;
    }

    // Any other event type is routed to hold edges and always passes. Unlike the combo callback,
    // each hold callback is copied here, and each edge is posted separately in watchedHolds order.
    std::vector<HoldEdge> edges;
    {
        std::lock_guard lock(routerMutex_);
        edges = router_.edges(event.flags);
    }
    for (const auto& edge : edges) {
        std::function<void(Hotkey)> f;
        {
            std::lock_guard lock(callbacksMutex_);
            f = edge.down ? onHoldDown_ : onHoldUp_;
        }
        main_.post(lifetime_.guard([f = std::move(f), key = edge.key] {
            if (f) f(key);
        }));
    }
    return KeyEventVerdict::pass;
}

}  // namespace parlowen
