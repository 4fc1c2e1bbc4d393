/*
 * Sets up the onboarding view tests over the shared onboarding fixture's preferences, permissions,
 * executor and workspace. make builds a fresh window controller from them. The helpers settle the
 * executor and Qt's events, press the current page's buttons or send keys, and read labels by
 * name. Animations stay off for each test unless the test turns them on itself.
 */
#pragma once

// The onboarding views' tests: the window controller over the shared
// fixture, animations off, and ways to press its buttons and read its texts.

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

#include "Parlowen/services/look/StepFrame.h"
#include "Parlowen/onboarding/testing/OnboardingFixture.h"
#include "Parlowen/onboarding/views/OnboardingWindow.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Finders.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/WindowHost.h"

namespace parlowen::onboardingtest {

// The screenshot directory comes from the build's PARLOWEN_SCREENSHOT_DIR macro.
inline const std::filesystem::path kShots = PARLOWEN_SCREENSHOT_DIR;

class OnboardingViewsTest : public OnboardingFixture {
protected:
    // Declared before controller, so animations are off while the controller is built and are
    // restored only after it is destroyed.
    platform::ui::AnimationsOff noAnimations;
    std::unique_ptr<OnboardingWindowController> controller;

    // Each call replaces any earlier controller with a new one.
    OnboardingWindowController& make() {
        controller = std::make_unique<OnboardingWindowController>(
            OnboardingWindowController::Dependencies{preferences, permissions, dictation, main, workspace, meterCaptures()});
        return *controller;
    }
    OnboardingState& state() { return controller->state(); }
    // Returns null when the current page is not a StepFrame, as at done.
    StepFrame* page() { return dynamic_cast<StepFrame*>(controller->view()->pageHost()->currentPage()); }
    void settle() {
        // The executor runs first so state changes reach the view. Posted deferred deletions are
        // then flushed, so pages and effects already scheduled for deletion are gone before a test
        // looks for children.
        main.runUntilIdle();
        platform::ui::testing::settle();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void pressPrimary() {
        page()->primaryButton()->click();
        settle();
    }
    void pressSecondary() {
        page()->secondaryButton()->click();
        settle();
    }
    std::string text(std::string_view path) {
        auto* label = platform::ui::findNamed<QLabel>(controller->view()->pageHost()->currentPage(), path);
        return label ? label->text().toStdString() : "<none>";
    }
    static void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                         const QString& text = {}) {
        // Both the press and the release are sent synchronously to the target widget.
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(target, &release);
    }
};

}  // namespace parlowen::onboardingtest
