#pragma once

// The read-aloud panel: while a reading runs, a small floating panel at the
// bottom right of the screen shows what is being read and offers pause,
// skip, stop, rate and voice controls. It knows nothing of engines or
// sessions: the application coordinator makes it on the first snapshot of
// the read-aloud coordinator, hands it every snapshot, and gives it the
// callbacks its controls call. Showing it never takes the focus from the
// application the user reads from; clicking into it does (its keys then
// work). Its close button stops the reading.
//
// The window itself is a ReadAloudHUDPanel made by a factory (the Qt panel
// in views/ReadAloudHUDWindow.h, a scripted one in tests), so everything
// here runs without widgets. Main thread only, except `update`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/brand/EngagementChip.h"
#include "Parlowen/readaloud/ReadAloudUIState.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/Coordinates.h"

namespace platform::ui {
class Announcer;
}

namespace parlowen {

class PreferencesStore;

// What the panel's controls do. The panel calls them on the main thread and
// learns their outcome from the next snapshot.
struct ReadAloudHUDActions {
    std::function<void()> togglePause;
    std::function<void()> stop;
    std::function<void()> skipBack15s;
    std::function<void()> skipBackParagraph;
    std::function<void()> skipBackSentence;
    std::function<void()> skipForwardSentence;
    std::function<void()> skipForwardParagraph;
    std::function<void()> skipForward30s;
    std::function<void(float)> setRate;
    std::function<void(const std::string&)> setVoice;
    // Asked once per snapshot that shows the panel.
    std::function<std::optional<EngagementChip>()> chipProvider;
    std::function<void()> openQuonReport;
};

// What the panel shows. Every property is written on each snapshot that
// shows the panel, changed or not; none is reset when it hides.
class ReadAloudHUDModel {
public:
    using Mode = ReadAloudUIState::Mode;

    ReadAloudHUDModel() = default;
    ReadAloudHUDModel(const ReadAloudHUDModel&) = delete;
    ReadAloudHUDModel& operator=(const ReadAloudHUDModel&) = delete;

    platform::Observable<Mode> mode{Mode::hidden};
    platform::Observable<std::int64_t> sentenceIndex{0};
    platform::Observable<std::int64_t> totalSentences{0};
    platform::Observable<std::string> currentText;
    platform::Observable<std::string> voiceName;
    platform::Observable<std::optional<std::string>> voiceIdentifier;
    platform::Observable<std::vector<VoicePickerEntry>> availableVoices;
    // The system voice's default utterance rate.
    platform::Observable<float> rate{0.5f};
    platform::Observable<ReadAloudEngineKind> activeEngine{ReadAloudEngineKind::appleSpeech};
    platform::Observable<std::optional<ReadAloudEngineKind>> downgradedFromEngine;
    platform::Observable<bool> kokoroInitializing{false};
    platform::Observable<std::optional<double>> kokoroDownloadFraction;
    platform::Observable<std::optional<EngagementChip>> chip;
    platform::Observable<bool> isSummary{false};
    platform::Observable<std::vector<SpeechMark>> currentMarks;

    // Sent once after `apply` has stored every property, so a view can draw
    // the whole snapshot at once.
    platform::Signal<int> applied;

    void apply(const ReadAloudUIState& state, std::optional<EngagementChip> chip);
};

// What the panel needs of the window system.
class ReadAloudHUDPanel {
public:
    virtual ~ReadAloudHUDPanel() = default;
    virtual double width() const = 0;
    virtual double height() const = 0;
    // Moves the panel's top-left corner (top-left screen coordinates).
    virtual void setTopLeft(platform::ui::Point topLeft) = 0;
    // Puts the panel in front without activating the application or taking
    // the keyboard from the user's window.
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // The main screen's available area (top-left coordinates), if there is a screen.
    virtual std::optional<platform::ui::Rect> mainScreenVisibleFrame() const = 0;
};

class ReadAloudHUD {
public:
    using Actions = ReadAloudHUDActions;
    using Mode = ReadAloudUIState::Mode;
    using PanelFactory = std::function<std::unique_ptr<ReadAloudHUDPanel>(ReadAloudHUD& hud)>;

    static constexpr double kWidth = 520;
    static constexpr double kHeight = 272;
    static constexpr double kScreenInset = 24;
    static constexpr const char* kTitle = "Parlowen Read-Aloud";

    // Builds the model and the panel, hidden.
    ReadAloudHUD(Actions actions, PreferencesStore& preferences, platform::Executor& main,
                 platform::ui::Announcer& announcer, const PanelFactory& makePanel);
    ~ReadAloudHUD();
    ReadAloudHUD(const ReadAloudHUD&) = delete;
    ReadAloudHUD& operator=(const ReadAloudHUD&) = delete;

    // Any thread; returns at once. The snapshot is applied on a later turn
    // of the main executor: shown (placed at the bottom right when it was
    // hidden) or hidden, then announced when its mode is new.
    void update(ReadAloudUIState state);

    // The panel's close button: answers yes at once (the panel orders itself
    // out); on a later turn logs and calls `actions.stop`.
    bool windowShouldClose();

    ReadAloudHUDModel& model() { return model_; }
    const ReadAloudHUDModel& model() const { return model_; }
    const Actions& actions() const { return actions_; }
    PreferencesStore& preferences() const { return preferences_; }
    ReadAloudHUDPanel& panel() const { return *panel_; }
    std::optional<Mode> lastAnnouncedMode() const { return lastAnnouncedMode_; }

    // The mode's case name, as the log shows it.
    static const char* caseName(Mode mode);
    // What a screen reader hears when the mode starts; none for `hidden`.
    static std::optional<std::string> announcement(Mode mode, bool kokoroInitializing);

private:
    void apply(const ReadAloudUIState& state);
    void announce(const ReadAloudUIState& state);

    ReadAloudHUDModel model_;
    Actions actions_;
    std::optional<Mode> lastAnnouncedMode_;
    PreferencesStore& preferences_;
    platform::Executor& main_;
    platform::ui::Announcer& announcer_;
    std::unique_ptr<ReadAloudHUDPanel> panel_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
