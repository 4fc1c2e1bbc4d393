#pragma once

// The application coordinator's ports: what it asks of the modes (dictation,
// read-aloud, the Notepad), the windows and panels it raises and the Listen
// Later cloud bridge. The features implement them; the coordinator and the
// composition see only these.

#include <functional>
#include <optional>
#include <string>

#include "Parlowen/model/Gesture.h"
#include "Parlowen/model/PasteFailure.h"
#include "Parlowen/model/PreferencesTab.h"
#include "Parlowen/model/SpeechSynthesisState.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

struct ReadAloudUIState;

// What the dictation coordinator and its text inserter report.
struct DictationCallbacks {
    std::function<void(bool)> onActiveStateChange;
    std::function<void()> onSessionFinalized;
    std::function<void(const std::string&)> onSessionFinalizedWithText;
    std::function<void(const std::string&)> onFinalizeError;
    std::function<void(const std::string&)> onStartError;
    std::function<void()> onNotepadRequested;
    // The inserter found no text field, or the focus moved mid-dictation.
    std::function<void(const std::string&)> onNoFocusedField;
    std::function<void(const std::string&)> onFocusStolen;
    // A paste into a field did not count: the text goes to the Notepad.
    std::function<void(const std::string&, PasteFailure)> onPasteFailed;
    // The text is known to be in the field (never a secure field's).
    std::function<void(const std::string&)> onTextInserted;
};

// What the coordinator asks of the dictation coordinator.
class DictationMode {
public:
    virtual ~DictationMode() = default;
    virtual bool isRecording() const = 0;
    virtual bool isPendingFinalize() const = 0;
    virtual void bindAudioCallbacks() = 0;
    virtual void handleHotkeyPress(Hotkey key) = 0;
    virtual void handleHotkeyRelease(Hotkey key) = 0;
    virtual void toggle() = 0;
    virtual void finalizeForModeArbitration() = 0;
    virtual void cancel() = 0;
    virtual void setCallbacks(DictationCallbacks callbacks) = 0;
    // Runs the microphone for a moment, so the first dictation starts fast.
    virtual void prewarmMicrophone() = 0;
    virtual void prewarmEngine() = 0;
};

// Where a reading stands.
enum class ReadAloudState { idle, capturing, summarizing, speaking, userPaused, pausedForArbitration };

// What the read-aloud coordinator reports.
struct ReadAloudCallbacks {
    std::function<void(const ReadAloudUIState&)> onUIStateChange;
    std::function<void(const std::string&)> onSpeakStarted;
    std::function<void()> onNoSelection;
    std::function<void(const std::string&)> onSummarizeFallback;
};

// What the coordinator asks of the read-aloud coordinator. The operations
// past `handlePress` do nothing until a read-aloud coordinator provides them.
class ReadAloudMode {
public:
    virtual ~ReadAloudMode() = default;
    virtual ReadAloudState state() const = 0;
    // What the current engine last reported.
    virtual const SpeechSynthesisState& engineState() const = 0;
    virtual void pauseForArbitration() = 0;
    virtual void cancel() = 0;
    virtual void handlePress(bool summarize) = 0;
    virtual void setCallbacks(ReadAloudCallbacks /*callbacks*/) {}
    virtual void resumeAfterArbitration() {}
    virtual void togglePause() {}
    virtual void setVoice(const std::string& /*identifier*/) {}
    // The preferences' "Preview voice": the sample in the current voice.
    virtual void previewVoice() {}
    // The preferences' "Try Again" of an on-device voice that could not run here.
    virtual void retryOnDeviceVoice() {}
    // The current speech engine's controls.
    virtual void skipBack(double /*seconds*/) {}
    virtual void skipForward(double /*seconds*/) {}
    virtual void skipBackParagraph() {}
    virtual void skipBackSentence() {}
    virtual void skipForwardSentence() {}
    virtual void skipForwardParagraph() {}
    virtual void setRate(float /*rate*/) {}
};

// The onboarding window's controller.
class OnboardingWindow {
public:
    virtual ~OnboardingWindow() = default;
    virtual void resumeAtFirstIncompleteStep() = 0;
    // Makes the window key and brings it to the front.
    virtual void showAndActivate() = 0;
    // "Replay onboarding": back to the first step with nothing acknowledged.
    virtual void replay() = 0;
};

// The quick-add recognition hint panel.
class QuickAddPanel {
public:
    virtual ~QuickAddPanel() = default;
    virtual void show() = 0;
};

// The weekly report window's controller.
class ReportWindow {
public:
    virtual ~ReportWindow() = default;
    // Makes the window key and brings it to the front.
    virtual void show() = 0;
};

// What the coordinator asks of the Notepad coordinator.
class NotepadMode {
public:
    virtual ~NotepadMode() = default;
    virtual const platform::Observable<bool>& isOpen() const = 0;
    virtual const platform::Observable<bool>& isRecording() const = 0;
    virtual void open() = 0;
    // Opens with the text, or appends it when already open.
    virtual void openWithSeedText(const std::string& text) = 0;
};

// The Notepad window's controller.
class NotepadWindow {
public:
    virtual ~NotepadWindow() = default;
    virtual void show() = 0;
    // Shows it in front without taking the keyboard from the program the
    // user is typing in (a window already shown keeps its state); where the
    // window manager would hide it under that program's window (matchbox
    // shows one window at a time), it comes in front with the keyboard.
    virtual void showWithoutKeyboard() { show(); }
    // Shown without the keyboard and not shown with it since, and the user
    // is not in it now: they are still in their own program.
    virtual bool isBesideTheUser() const { return false; }
    // The user asks for the open window: it comes to the desktop they are on
    // if it is not in view there (it cannot follow the user from desktop to
    // desktop, or the user took it off every desktop), in front of their
    // window, and takes the keyboard.
    virtual void bringToUser() {}
};

// The Listen Later iCloud bridge.
class CloudBridge {
public:
    virtual ~CloudBridge() = default;
    virtual void start() = 0;
    // Picks up items the share extension added.
    virtual void refreshPendingItems() {}
};

// The Listen Later window's controller.
class ListenLaterWindow {
public:
    virtual ~ListenLaterWindow() = default;
    // Brings the window up, activated.
    virtual void show() = 0;
};

// The preferences window's controller.
class PreferencesWindow {
public:
    virtual ~PreferencesWindow() = default;
    virtual void setTab(PreferencesTab tab) = 0;
    // Raises and activates the window through the window manager.
    virtual void showAndActivate() = 0;
};

}  // namespace parlowen
