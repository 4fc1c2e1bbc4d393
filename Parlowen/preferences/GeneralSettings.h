#pragma once

// What the General tab shows, apart from its widgets: the four shortcut rows,
// the live-feedback texts, the audio-device pickers' entries and the state of
// the system dictation shortcut section. Qt-free; main thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "Parlowen/dictation/DictationShortcutChecker.h"
#include "Parlowen/model/Gesture.h"
#include "Parlowen/model/LiveDisplayMode.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/PickerModel.h"

namespace platform {
class ForeignPreferences;
class Workspace;
}  // namespace platform

namespace parlowen {

class PreferencesStore;
template <class T>
class Setting;

// ---- shortcuts ----

struct GestureRowSpec {
    std::string_view symbol;
    std::string_view title;
    std::string_view subtitle;
    Setting<Gesture> PreferencesStore::*gesture;
    // The gestures the row refuses, in the order the row is given them.
    std::array<Setting<Gesture> PreferencesStore::*, 3> others;
};

// The four rows, in order: dictation, read aloud, summarise, notepad.
const std::array<GestureRowSpec, 4>& generalGestureRows();
// The current values of a row's other three gestures.
std::vector<Gesture> otherGestures(const GestureRowSpec& row, const PreferencesStore& preferences);

inline constexpr std::string_view kShortcutsFooter =
    "Click a shortcut to change it. Press any combo, or press and release a single Super / Alt / Ctrl key for walkie-talkie "
    "style.";

// ---- live feedback ----

std::string_view liveFeedbackLabel(LiveDisplayMode mode);   // the picker's entry
std::string_view liveFeedbackFooter(LiveDisplayMode mode);  // the section's footer

// ---- audio devices ----

enum class AudioDeviceRole { microphone, speakers };

// The entries of one device picker: the system default (tag absent), one per
// device of `devices` (tagged with its UID; microphones labelled as the
// microphone menu labels them), and "Saved device (not connected)" with the
// stored UID when no device of `devices` has it. `deviceName` resolves the
// system default's name (the catalogue's own look-up).
std::vector<platform::ui::PickerEntry<std::string>> audioDeviceEntries(
    AudioDeviceRole role, const std::vector<AudioDeviceCatalog::Device>& devices,
    const std::optional<std::string>& systemDefaultUID,
    const std::function<std::optional<std::string>(const std::string&)>& deviceName,
    const std::optional<std::string>& storedUID);

inline constexpr const char* kSystemDefaultLabel = "System default";
inline constexpr const char* kSavedDeviceLabel = "Saved device (not connected)";
inline constexpr std::array<std::string_view, 4> kAudioDevicesFooter{
    "Default uses whichever mic and speakers your desktop's sound server is currently routing through. Pick a "
    "specific device to lock Parlowen to it regardless of the system default — useful when Parlowen should use "
    "headphones while everything else stays on desk speakers.",
    "Bluetooth mics work but take roughly 1 second to wake up each session (the sound server has to switch the "
    "headphones from playback into mic-capable mode). Parlowen prefers your built-in or wired mic by default for that "
    "reason — flip the picker if you want to use Bluetooth headphones or similar.",
    "The system voice (espeak-ng) always reads aloud through the system default — it plays where the "
    "sound server sends it. The cloud engines (OpenAI / Cartesia / ElevenLabs) honor the selection.",
    "Changes apply on the next dictation session or read-aloud, not mid-session.",
};

// ---- the system dictation shortcut ----

// The hold keys the hygiene section watches: the dictation, read-aloud and
// summarise gestures that are holds, in that order. Holds the store weakly:
// once `alive` has expired the list is empty.
std::function<std::vector<Hotkey>()> watchedHotkeys(const PreferencesStore& preferences, std::weak_ptr<void> alive);

// What the section's status shows for a state.
struct HygieneStatus {
    enum class Kind { reading, off, bound };
    Kind kind = Kind::reading;
    bool colliding = false;
    std::string symbol;
    std::string title;
    std::string detail;
    friend bool operator==(const HygieneStatus&, const HygieneStatus&) = default;
};
HygieneStatus hygieneStatus(const std::optional<DictationShortcutChecker::State>& state);

// The section's model: the last state read and the last failed switch-off.
// Re-reads on creation, on a change of the three watched gestures, on every
// "com.apple.symbolichotkeys.changed" notification, on refresh() and 0.2 s
// after a successful switch-off; the timer and the observers end with it.
class DictationHygiene {
public:
    static constexpr platform::Duration kRereadDelay = std::chrono::milliseconds(200);

    DictationHygiene(PreferencesStore& preferences, platform::ForeignPreferences& foreign,
                     platform::Workspace& workspace, platform::Executor& main);
    ~DictationHygiene();
    DictationHygiene(const DictationHygiene&) = delete;
    DictationHygiene& operator=(const DictationHygiene&) = delete;

    std::optional<DictationShortcutChecker::State> state() const { return state_.get(); }
    std::optional<std::string> disableError() const { return disableError_.get(); }
    // Emits after every change of either.
    platform::Stream<int> changes() const { return changes_.stream(); }

    void refresh();
    void disableShortcut();
    void openKeyboardSettings() { checker_.openKeyboardSettings(); }

    DictationShortcutChecker& checker() { return checker_; }
    int reads() const { return reads_; }

private:
    platform::Executor& main_;
    platform::Lifetime lifetime_;
    DictationShortcutChecker checker_;
    platform::Observable<std::optional<DictationShortcutChecker::State>> state_{std::nullopt};
    platform::Observable<std::optional<std::string>> disableError_{std::nullopt};
    platform::Signal<int> changes_;
    platform::ScopedTimer reread_;
    platform::SubscriptionSet subscriptions_;
    int reads_ = 0;
};

inline constexpr std::string_view kHygieneFooter =
    "A desktop's own dictation shortcut can stay bound even when its dictation is off — pressing it makes the "
    "desktop prompt to re-enable. Parlowen works fine either way, but turning the shortcut off stops the nags.";
inline constexpr std::string_view kHygieneRefreshHelp =
    "Re-check the system dictation shortcut state. The desktop usually broadcasts changes automatically, but this is "
    "the manual fallback.";

}  // namespace parlowen
