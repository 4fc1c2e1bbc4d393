#pragma once

// The walkthrough's pages, one per step; each is one `StepFrame` over the
// window's single `OnboardingState`, built afresh every time its step is
// shown, so its private state (the hero's appearance, the practice text)
// starts over on each visit.

#include <QWidget>

#include <memory>

#include "Parlowen/services/look/QuonKind.h"
#include "Parlowen/services/look/StepFrame.h"
#include "Parlowen/onboarding/OnboardingState.h"
#include "Parlowen/onboarding/PermissionSteps.h"
#include "platform/runtime/Observable.h"

class QLabel;
class QPlainTextEdit;

namespace platform {
class Workspace;
}

namespace parlowen {

class QuonHero;
class WaveformBarView;

// What the permission pages reach beyond the state.
struct OnboardingPageServices {
    platform::Workspace& workspace;
    // Each microphone page's level meter gets a capture of its own from here.
    MicMeter::CaptureFactory makeMeterCapture;
    platform::Executor& main;
};

// The page of `step`; an empty widget for `done`.
QWidget* makeOnboardingPage(OnboardingState& state, OnboardingStep step, const OnboardingPageServices& services);

class WelcomeStepView : public StepFrame {
public:
    explicit WelcomeStepView(OnboardingState& state);
    bool heroAppeared() const { return heroAppeared_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QuonHero* hero_;
    bool heroAppeared_ = false;
};

class PermissionsOverviewStepView : public StepFrame {
public:
    explicit PermissionsOverviewStepView(OnboardingState& state);
};

// What the two permission pages share: a hero and status rows redrawn a
// turn after the permissions or the page's request flag change (a delivery
// comes before the map holds it), and the page's model told when the page
// is shown and hidden.
class PermissionStepView : public StepFrame {
public:
    ~PermissionStepView() override;
    QuonHero* hero() const { return hero_; }

protected:
    PermissionStepView(StepFrameFields fields, platform::Executor& main);
    // Redraws after each change of `permissions` and `requestInProgress`.
    void watch(PermissionsManager& permissions, platform::Observable<bool>& requestInProgress);
    void showHero(QuonKind pose);
    void setRows(std::initializer_list<QWidget*> rows);
    QWidget* rowsHolder() const { return rows_; }

    virtual void redraw() = 0;
    virtual void appear() = 0;
    virtual void disappear() = 0;

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    platform::SubscriptionSet subscriptions_;

private:
    void scheduleRedraw();

    platform::Executor& main_;
    QWidget* heroSlot_;
    QuonHero* hero_ = nullptr;
    QWidget* rows_;
    bool redrawPending_ = false;
    platform::Lifetime lifetime_;
};

// The microphone page: two status rows, and while both are granted a level
// meter that runs exactly while the page is shown. Children past the
// frame's: "hero", "microphoneRow"/"speechRow" (each with "symbol", "name",
// "status"), "levelPanel" with "levelText" and "bars".
class MicrophoneStepView : public PermissionStepView {
public:
    MicrophoneStepView(OnboardingState& state, const OnboardingPageServices& services);

    MicrophoneStepModel& model() { return *model_; }
    WaveformBarView* bars() const { return bars_; }
    QWidget* levelPanel() const { return levelPanel_; }

private:
    void redraw() override;
    void appear() override { model_->appear(); }
    void disappear() override { model_->disappear(); }

    std::unique_ptr<MicrophoneStepModel> model_;
    QWidget* levelPanel_;
    WaveformBarView* bars_;
};

// The accessibility page: two status rows with "Open Settings" where access
// is missing, what the desktop lacks for key monitoring where it lacks
// something, the ready card, and a half-second poll of the permissions
// while shown. Children past the frame's: "hero", "accessibilityRow"/
// "inputMonitoringRow" (each with "symbol", "name", and "status" or
// "openSettings"), "desktopNote", "readyCard".
class AccessibilityStepView : public PermissionStepView {
public:
    AccessibilityStepView(OnboardingState& state, const OnboardingPageServices& services);

    AccessibilityStepModel& model() { return *model_; }
    QWidget* readyCard() const { return readyCard_; }

private:
    void redraw() override;
    void appear() override { model_->appear(); }
    void disappear() override { model_->disappear(); }

    std::unique_ptr<AccessibilityStepModel> model_;
    QLabel* desktopNote_;
    QWidget* readyCard_;
};

class EngineHotkeyStepView : public StepFrame {
public:
    explicit EngineHotkeyStepView(OnboardingState& state);
};

// Children past the frame's: "hero", "gestureRow", "practiceField" (the
// outline) with "practiceText" (the editor), "feedback". The page praises
// only a real dictation: text the program's dictation wrote into the field
// (through its own-window accessibility), not typed keys or a paste, and
// only while the field is not emptied again. Where no gesture reaches
// Parlowen there is nothing to practise: the page says why and only
// continues.
class TryItNowStepView : public StepFrame {
public:
    explicit TryItNowStepView(OnboardingState& state);
    TryItNowStepView(OnboardingState& state, bool gesturesUnavailable);

    bool fieldFocused() const { return fieldFocused_; }
    QPlainTextEdit* practiceField() const { return field_; }
    QuonHero* hero() const { return hero_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void practiceTextChanged();
    void setFieldFocused(bool focused);

    OnboardingState& state_;
    QPlainTextEdit* field_;
    QWidget* outline_;
    QuonHero* hero_ = nullptr;
    QWidget* heroSlot_;
    QWidget* tip_;
    QWidget* success_;
    bool fieldFocused_ = false;
    bool practised_ = false;
    bool dictated_ = false;  // dictation wrote into the field since it was last empty
    bool focusedOnAppear_ = false;
    bool gesturesUnavailable_ = false;
};

// The Notepad, read-aloud and tones tours. Where no gesture reaches
// Parlowen, the Notepad and read-aloud tours show no gesture to try and say why.
class TourStepView : public StepFrame {
public:
    TourStepView(OnboardingState& state, OnboardingStep step, bool gesturesUnavailable = false);
};

class AIRefinementStepView : public StepFrame {
public:
    explicit AIRefinementStepView(OnboardingState& state);
};

}  // namespace parlowen
