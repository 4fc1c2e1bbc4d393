/*
 * Supplies the General tab's logic: the gesture rows, the live-feedback and audio-device picker
 * texts, and the system dictation shortcut check. DictationHygiene ties the check together: it
 * gives its DictationShortcutChecker a callback listing the current hotkeys, re-reads the checker
 * when a watched gesture or the foreign shortcut preference changes, and publishes the result in
 * state_ with a running read count on changes_. Gesture changes are read on a later main-executor
 * turn, and once the destructor ends lifetime_, the hotkey callback returns an empty list.
 */
#include "Parlowen/preferences/GeneralSettings.h"

#include "Parlowen/services/audio/MicSelector.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/ForeignPreferences.h"

namespace parlowen {

// Each row names its own gesture setting and the other three by pointer to member, so a row can
// compare its choice with the rest; a new gesture must be added to every row's others list.
const std::array<GestureRowSpec, 4>& generalGestureRows() {
    using P = PreferencesStore;
    static const std::array<GestureRowSpec, 4> rows{{
        {"mic.fill", "Dictation", "Speak and Quon types it at your cursor.", &P::dictationGesture,
         {&P::readAloudGesture, &P::notepadGesture, &P::summarizeReadAloudGesture}},
        {"speaker.wave.2.fill", "Read selection aloud", "Highlight any text and Quon reads it back.",
         &P::readAloudGesture, {&P::dictationGesture, &P::notepadGesture, &P::summarizeReadAloudGesture}},
        {"text.append", "Summarize & read aloud",
         "Hear the gist: Quon summarizes the selection on-device, then reads the summary.",
         &P::summarizeReadAloudGesture, {&P::dictationGesture, &P::readAloudGesture, &P::notepadGesture}},
        {"note.text", "Open Quon Notepad", "Compose with voice. Double-tap dictation also opens it.",
         &P::notepadGesture, {&P::dictationGesture, &P::readAloudGesture, &P::summarizeReadAloudGesture}},
    }};
    return rows;
}

// Reads the current values of the row's other settings, in the row's listed order.
std::vector<Gesture> otherGestures(const GestureRowSpec& row, const PreferencesStore& preferences) {
    std::vector<Gesture> out;
    for (auto member : row.others) out.push_back((preferences.*member).get());
    return out;
}

std::string_view liveFeedbackLabel(LiveDisplayMode mode) {
    // Every mode other than hud gets the off text; liveFeedbackFooter below follows the same
    // split.
    return mode == LiveDisplayMode::hud ? "Floating HUD" : "Off — final text on release";
}

std::string_view liveFeedbackFooter(LiveDisplayMode mode) {
    return mode == LiveDisplayMode::hud ? "Live partial text in a floating window. Final text inserted on release."
                                        : "Cleanest. No live feedback.";
}

// The first entry has no value and stands for the system default, with the default device's name
// appended when both its UID and its name are known. One entry per device follows, microphones
// using MicSelector's label. A stored UID absent from the devices gets a trailing saved-device
// entry so the current choice can still be shown: devices A and B with stored C give four entries.
std::vector<platform::ui::PickerEntry<std::string>> audioDeviceEntries(
    AudioDeviceRole role, const std::vector<AudioDeviceCatalog::Device>& devices,
    const std::optional<std::string>& systemDefaultUID,
    const std::function<std::optional<std::string>(const std::string&)>& deviceName,
    const std::optional<std::string>& storedUID) {
    using Entry = platform::ui::PickerEntry<std::string>;
    std::vector<Entry> out;
    std::string label = kSystemDefaultLabel;
    if (systemDefaultUID)
        if (auto name = deviceName(*systemDefaultUID)) label += " \u2014 " + *name;
    out.push_back(Entry::absent(std::move(label)));
    bool stored = false;
    for (const auto& d : devices) {
        out.push_back(Entry::option(role == AudioDeviceRole::microphone ? MicSelector::deviceLabel(d) : d.name, d.uid));
        stored = stored || (storedUID && d.uid == *storedUID);
    }
    if (storedUID && !stored) out.push_back(Entry::option(kSavedDeviceLabel, *storedUID));
    return out;
}

// The lambda holds a reference to preferences, so the store must outlive it, and once alive
// expires it returns no hotkeys. Only the dictation, read-aloud and summarize gestures are listed,
// and any gesture without a hotkey is skipped.
std::function<std::vector<Hotkey>()> watchedHotkeys(const PreferencesStore& preferences, std::weak_ptr<void> alive) {
    return [&preferences, alive = std::move(alive)]() -> std::vector<Hotkey> {
        if (alive.expired()) return {};
        std::vector<Hotkey> out;
        for (const auto* setting : {&preferences.dictationGesture, &preferences.readAloudGesture,
                                    &preferences.summarizeReadAloudGesture})
            if (auto key = setting->get().hotkey()) out.push_back(*key);
        return out;
    };
}

// No state gives a default-constructed status. A disabled shortcut is the off kind; otherwise it
// is bound, and collidesWith chooses between the conflict text, which joins the colliding keys'
// display names with commas, and the milder warning. An empty description is shown as "(bound)".
HygieneStatus hygieneStatus(const std::optional<DictationShortcutChecker::State>& state) {
    HygieneStatus s;
    if (!state) return s;
    if (!state->isShortcutEnabled) {
        s.kind = HygieneStatus::Kind::off;
        s.symbol = "checkmark.circle.fill";
        s.title = "System dictation shortcut is off";
        s.detail = "Your desktop won't prompt to enable dictation when you press your Parlowen keys.";
        return s;
    }
    s.kind = HygieneStatus::Kind::bound;
    const std::string shortcut =
        state->boundShortcutDescription.empty() ? "(bound)" : state->boundShortcutDescription;
    s.colliding = !state->collidesWith.empty();
    if (s.colliding) {
        s.symbol = "exclamationmark.octagon.fill";
        s.title = "Conflicts with Parlowen: " + shortcut;
        std::string names;
        for (auto key : state->collidesWith) {
            if (!names.empty()) names += ", ";
            names += displayName(key);
        }
        s.detail = "Same modifier as your Parlowen key: " + names +
                   ". Every press will fire both Parlowen and the desktop's dictation prompt.";
    } else {
        s.symbol = "exclamationmark.triangle.fill";
        s.title = "System dictation shortcut: " + shortcut;
        s.detail =
            "Bound but not directly matching your Parlowen keys. The desktop may still prompt to re-enable "
            "dictation when this key is pressed.";
    }
    return s;
}

DictationHygiene::DictationHygiene(PreferencesStore& preferences, platform::ForeignPreferences& foreign,
                                   platform::Workspace& workspace, platform::Executor& main)
    : main_(main), checker_(watchedHotkeys(preferences, lifetime_.weak()), foreign, workspace) {
    // The store hands observers the new value before it holds it: read once
    // the change has landed.
    auto later = [this] { main_.post(lifetime_.guard([this] { refresh(); })); };
    // dropFirst skips each stream's first value, so subscribing triggers no refresh; the
    // constructor's own refresh covers the start.
    for (auto* setting : {&preferences.dictationGesture, &preferences.readAloudGesture,
                          &preferences.summarizeReadAloudGesture})
        subscriptions_ += setting->stream().dropFirst().subscribe([later](const Gesture&) { later(); });
    // The foreign notification refreshes at once rather than through a posted task.
    subscriptions_ += foreign.observe(DictationShortcutChecker::kChangedNotification, [this] { refresh(); });
    refresh();  // the section appearing
}

// Ending the lifetime expires the weak handle held by the checker's callback and the lifetime
// behind the guarded posted refreshes.
DictationHygiene::~DictationHygiene() { lifetime_.end(); }

void DictationHygiene::refresh() {
    // reads_ counts every read of the checker, and listeners receive it with each change.
    ++reads_;
    state_.set(checker_.currentState());
    changes_.send(reads_);
}

// A failure stores the error's case name and notifies without re-reading. Success clears any
// earlier error, notifies, then schedules a guarded second read after kRereadDelay.
void DictationHygiene::disableShortcut() {
    auto done = checker_.disableSystemShortcut();
    if (!done) {
        disableError_.set(done.error().caseName);
        changes_.send(reads_);
        return;
    }
    disableError_.set(std::nullopt);
    changes_.send(reads_);
    reread_ = main_.postAfter(kRereadDelay, lifetime_.guard([this] { refresh(); }));
}

}  // namespace parlowen
