#pragma once

// The walkthrough's pages, one per step; each is one `StepFrame` over the
// window's single `OnboardingState`, built afresh every time its step is
// shown, so its private state (the hero's appearance, the practice text)
// starts over on each visit.

#include <QWidget>

#include "Parlowen/brand/StepFrame.h"
#include "Parlowen/onboarding/OnboardingState.h"

class QPlainTextEdit;

namespace parlowen {

class QuonHero;

// The page of `step`; an empty widget for `done`.
QWidget* makeOnboardingPage(OnboardingState& state, OnboardingStep step);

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

// Stand-in pages for the two permission steps: their titles and texts, a
// button that acknowledges the step, and "Back".
class PermissionStepPlaceholder : public StepFrame {
public:
    PermissionStepPlaceholder(OnboardingState& state, OnboardingStep step);
};

class EngineHotkeyStepView : public StepFrame {
public:
    explicit EngineHotkeyStepView(OnboardingState& state);
};

// Children past the frame's: "hero", "gestureRow", "practiceField" (the
// outline) with "practiceText" (the editor), "feedback".
class TryItNowStepView : public StepFrame {
public:
    explicit TryItNowStepView(OnboardingState& state);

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
    bool focusedOnAppear_ = false;
};

// The Notepad, read-aloud and tones tours.
class TourStepView : public StepFrame {
public:
    TourStepView(OnboardingState& state, OnboardingStep step);
};

class AIRefinementStepView : public StepFrame {
public:
    explicit AIRefinementStepView(OnboardingState& state);
};

}  // namespace parlowen
