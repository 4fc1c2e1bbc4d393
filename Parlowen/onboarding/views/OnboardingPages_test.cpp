#include "Parlowen/onboarding/views/OnboardingPages.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "Parlowen/brand/BrandViews.h"
#include "Parlowen/brand/QuonHero.h"
#include "Parlowen/dictation/views/HotkeyBadgeView.h"
#include "Parlowen/onboarding/views/OnboardingViewsTestSupport.h"
#include "Parlowen/shell/settings/PreferencesStore.h"

namespace parlowen {
namespace {

using onboardingtest::OnboardingViewsTest;
using S = OnboardingStep;
using K = PermissionKind;

const Gesture kCombo = Gesture::combo(2, ModifierFlags::shift | ModifierFlags::command);

class OnboardingPagesTest : public OnboardingViewsTest {
protected:
    void showStep(S step) {
        if (!controller) {
            make();
            controller->showAndActivate();
        }
        state().step.set(step);
        settle();
    }
    QWidget* current() { return controller->view()->pageHost()->currentPage(); }
    std::vector<std::string> texts(const char* name) {
        std::vector<std::string> out;
        for (QWidget* w : platform::ui::findAllNamed(current(), name))
            if (auto* label = qobject_cast<QLabel*>(w)) out.push_back(label->text().toStdString());
        return out;
    }
};

TEST_F(OnboardingPagesTest, WelcomeAndOverviewButtons) {
    showStep(S::welcome);
    EXPECT_EQ(text("title"), "Parlowen listens. Parlowen reads.");
    EXPECT_EQ(page()->primaryButton()->text(), "Get started");
    EXPECT_EQ(page()->secondaryButton(), nullptr) << "no Back on welcome";
    EXPECT_EQ(platform::ui::findAllNamed(current(), "featureText").size(), 3u);
    EXPECT_TRUE(static_cast<WelcomeStepView*>(page())->heroAppeared());

    pressPrimary();
    EXPECT_EQ(page()->objectName(), "permissionsOverviewStep");
    EXPECT_EQ(page()->primaryButton()->text(), "Got it — let's set things up");
    EXPECT_EQ(page()->secondaryButton()->text(), "Skip for now");
    pressSecondary();
    EXPECT_TRUE(state().permissionsDeferred.get());
    EXPECT_EQ(state().step.get(), S::engineHotkey);
}

TEST_F(OnboardingPagesTest, OverviewRowsFollowThePermissions) {
    showStep(S::permissionsOverview);
    EXPECT_EQ(texts("statusText"),
              (std::vector<std::string>{"Will ask", "Will ask", "Will ask", "Will ask", "Only if you use it"}));
    grantAll();
    state().step.set(S::welcome);
    showStep(S::permissionsOverview);
    EXPECT_EQ(texts("statusText"), (std::vector<std::string>{"Already granted", "Already granted", "Already granted",
                                                             "Already granted", "Only if you use it"}));
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::engineHotkey) << "both permission pages passed over";
}

TEST_F(OnboardingPagesTest, PermissionStandInsAcknowledgeOrGoBack) {
    showStep(S::microphone);
    EXPECT_EQ(text("title"), "Microphone access");
    pressSecondary();
    EXPECT_EQ(state().step.get(), S::permissionsOverview);
    showStep(S::accessibility);
    EXPECT_EQ(text("title"), "Accessibility access");
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::engineHotkey);
    EXPECT_TRUE(state().acknowledgedSteps.get().count(S::accessibility));
}

TEST_F(OnboardingPagesTest, SetupCardsShowTheSettings) {
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    preferences.readAloudEngine.set(ReadAloudEngineKind::elevenlabs);
    showStep(S::engineHotkey);
    EXPECT_EQ(text("card1/cardValue"), "Hold Right Option (⌥)");
    EXPECT_EQ(text("card1/cardExplanation"), "Hold to talk, release to paste.");
    EXPECT_EQ(text("card3/cardValue"), "Cloud (Groq)");
    EXPECT_EQ(text("card4/cardValue"), "ElevenLabs (cloud, premium quality, BYOK)");
    EXPECT_EQ(text("card4/cardExplanation"), "Free, on-device. Switch to a cloud voice any time.");
    EXPECT_EQ(page()->secondaryButton()->text(), "Back");

    state().step.set(S::welcome);
    preferences.dictationGesture.set(kCombo);
    showStep(S::engineHotkey);
    EXPECT_EQ(text("card1/cardValue"), "Tap " + kCombo.keyCombo()->displayString());
}

TEST_F(OnboardingPagesTest, TryItNowTurnsToContinueOnAnyTextAndKeepsReturnInTheField) {
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    showStep(S::tryItNow);
    auto* view = static_cast<TryItNowStepView*>(page());
    EXPECT_TRUE(page()->subtitleLabel()->text().contains("Hold Right Option (⌥), say something like 'Hi Quon', then release. Your words appear below."));
    EXPECT_EQ(text("keysCaption"), "Hold");
    EXPECT_EQ(text("keys"), "Right Option (⌥)");
    EXPECT_EQ(text("phraseCaption"), "Speak, then release");
    EXPECT_TRUE(view->fieldFocused()) << "focused on appear";
    EXPECT_EQ(QApplication::focusWidget() == view->practiceField() || view->practiceField()->hasFocus() ||
                  view->window()->focusWidget() == view->practiceField(),
              true);
    EXPECT_EQ(view->hero()->kind(), QuonKind::listening);
    EXPECT_EQ(page()->primaryButton()->text(), "Skip");
    EXPECT_TRUE(platform::ui::findNamed(current(), "feedback")->isVisible());

    pressKey(view->practiceField(), Qt::Key_Space, Qt::NoModifier, " ");
    settle();
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_EQ(view->hero()->kind(), QuonKind::success);
    EXPECT_EQ(text("successText"), "Nice — you just dictated. The same flow works anywhere on your Mac.");

    pressKey(view->practiceField(), Qt::Key_Return, Qt::NoModifier, "\r");
    settle();
    EXPECT_EQ(state().step.get(), S::tryItNow) << "Return types a line break in the field";
    EXPECT_EQ(view->practiceField()->toPlainText(), " \n");

    view->practiceField()->clear();
    settle();
    EXPECT_EQ(page()->primaryButton()->text(), "Skip");
    EXPECT_EQ(view->hero()->kind(), QuonKind::listening);
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::notepadTour) << "Skip completes the step as Continue does";
}

TEST_F(OnboardingPagesTest, TryItNowWithACombination) {
    preferences.dictationGesture.set(kCombo);
    showStep(S::tryItNow);
    const std::string combo = kCombo.keyCombo()->displayString();
    EXPECT_TRUE(page()->subtitleLabel()->text().contains(
        QString::fromStdString("Tap " + combo + ", say something like 'Hi Quon', then tap again to insert.")));
    EXPECT_EQ(text("keysCaption"), "Tap");
    EXPECT_EQ(text("keys"), combo);
    EXPECT_EQ(text("phraseCaption"), "Speak, then tap again");
}

TEST_F(OnboardingPagesTest, ToursShowTheirBadgesAndHints) {
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.notepadGesture.set(kCombo);
    showStep(S::notepadTour);
    EXPECT_EQ(text("title"), "Open the Quon Notepad");
    auto labelsOf = [&](QWidget* badge) {
        std::vector<std::string> out;
        for (auto* l : badge->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
        return out;
    };
    auto* badge = platform::ui::findNamed(current(), "badge");
    ASSERT_NE(badge, nullptr);
    const auto notepadLabels = labelsOf(badge);
    EXPECT_NE(std::find(notepadLabels.begin(), notepadLabels.end(), "Double-tap"), notepadLabels.end());
    EXPECT_NE(std::find(notepadLabels.begin(), notepadLabels.end(), "to open Quon Notepad"), notepadLabels.end());
    EXPECT_EQ(static_cast<BrandTryItCard*>(platform::ui::findNamed(current(), "tryItCard"))->hint(),
              "Try the shortcut now — a floating window will appear.");

    pressPrimary();
    EXPECT_EQ(page()->objectName(), "readAloudTourStep");
    ASSERT_NE(platform::ui::findNamed(current(), "badge"), nullptr);
    pressPrimary();
    EXPECT_EQ(page()->objectName(), "tonesTourStep");
    EXPECT_EQ(platform::ui::findNamed(current(), "badge"), nullptr) << "the tones tour has no badge";
    EXPECT_EQ(dynamic_cast<QuonHero*>(platform::ui::findNamed(current(), "hero"))->kind(), QuonKind::thinking);
    pressPrimary();
    EXPECT_EQ(page()->objectName(), "aiRefinementStep");
    EXPECT_EQ(text("card1/cardTitle"), "Everything Quon does, he does here");
    EXPECT_EQ(page()->primaryButton()->text(), "Finish");
}

TEST_F(OnboardingPagesTest, TabLeavesThePracticeFieldForTheButtons) {
    showStep(S::tryItNow);
    auto* view = static_cast<TryItNowStepView*>(page());
    view->practiceField()->setFocus();
    pressKey(view->practiceField(), Qt::Key_Tab, Qt::NoModifier, "\t");
    settle();
    EXPECT_EQ(view->practiceField()->toPlainText(), "") << "no tab typed";
}

}  // namespace
}  // namespace parlowen
