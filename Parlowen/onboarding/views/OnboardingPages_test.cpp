/*
 * Drives the walkthrough's pages through the window controller of the OnboardingViewsTest fixture:
 * a test picks a step, calls settle(), then reads widgets by object name and presses buttons or
 * keys the way a user would. Permissions live in fakes (setState, grant, grantAll, refresh), and a
 * request's answer is primed with answerRequestWith before the press that starts the request.
 * Delays, the accessibility poll and the meter drain move only when main.advance is called, so the
 * order of advance and settle in each test is part of what it checks.
 */
#include "Parlowen/onboarding/views/OnboardingPages.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QPushButton>

#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/services/look/QuonHero.h"
#include "Parlowen/dictation/views/HotkeyBadgeView.h"
#include "Parlowen/onboarding/views/testing/OnboardingViewsFixture.h"
#include "Parlowen/onboarding/OnboardingTexts.h"
#include "Parlowen/preferences/PermissionTexts.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/views/WaveformBarView.h"
#include "Parlowen/services/look/BrandColors.h"
#include "platform/accessibility/OwnWindowsAccessibility.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/testing/ShownTexts.h"

namespace parlowen {
namespace {

using onboardingtest::OnboardingViewsTest;
using S = OnboardingStep;
using K = PermissionKind;
using namespace std::chrono_literals;

// A combination gesture for the tests that check how a tapped combination is worded; its display
// string is read back from the gesture itself, so no expectation spells out the keys.
const Gesture kCombo = Gesture::combo(2, ModifierFlags::shift | ModifierFlags::command);

class OnboardingPagesTest : public OnboardingViewsTest {
protected:
    // Only the first call builds the window and shows it; later calls just set the step on the
    // shared state and settle.
    void showStep(S step) {
        if (!controller) {
            make();
            controller->showAndActivate();
        }
        // A caller that wants a freshly built page of the step already shown first sets another
        // step, as several tests do with welcome.
        state().step.set(step);
        settle();
    }
    // The page the host shows now; each lookup below searches under it, not under the whole
    // window.
    QWidget* current() { return controller->view()->pageHost()->currentPage(); }
    // Collects the text of every QLabel named `name`, in the order findAllNamed returns them;
    // widgets of that name that are not labels are skipped, so the result can be shorter than the
    // match count.
    std::vector<std::string> texts(const char* name) {
        std::vector<std::string> out;
        for (QWidget* w : platform::ui::findAllNamed(current(), name))
            if (auto* label = qobject_cast<QLabel*>(w)) out.push_back(label->text().toStdString());
        return out;
    }
    // While `model`'s request runs, the primary button reads `label` and is
    // disabled, and Return asks for nothing; then the request ends.
    template <class Model>
    void expectBusyWhileAsking(Model& model, const char* label) {
        // The flag is set directly rather than by a real request, so requests() staying at zero
        // shows that the Return press started nothing.
        model.requestInProgress.set(true);
        settle();
        EXPECT_EQ(page()->primaryButton()->text(), label);
        EXPECT_FALSE(page()->primaryButton()->isEnabled());
        pressKey(controller->window(), Qt::Key_Return, Qt::NoModifier, "\r");
        settle();
        EXPECT_EQ(requests(), 0);
        // Cleared again so that the presses after this helper reach the model as usual.
        model.requestInProgress.set(false);
        settle();
    }
};

// The welcome page has no Back, and heroAppeared() is already true here because the page's
// showEvent has run by the time showStep returns. On the overview, "Skip for now" marks the
// permissions deferred and jumps past both permission pages.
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

// Five status rows, the last of which reads "Only if you use it" whether or not anything is
// granted.
TEST_F(OnboardingPagesTest, OverviewRowsFollowThePermissions) {
    showStep(S::permissionsOverview);
    EXPECT_EQ(texts("statusText"),
              (std::vector<std::string>{"Will ask", "Will ask", "Will ask", "Will ask", "Only if you use it"}));
    grantAll();
    // Bouncing through welcome rebuilds the overview so it reads the granted states afresh.
    state().step.set(S::welcome);
    showStep(S::permissionsOverview);
    EXPECT_EQ(texts("statusText"), (std::vector<std::string>{"Already granted", "Already granted", "Already granted",
                                                             "Already granted", "Only if you use it"}));
    // With everything granted, primary skips both the microphone and the accessibility pages.
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::engineHotkey) << "both permission pages passed over";
}

// A 1024-frame mono buffer whose level reads `rms`.
platform::PcmBuffer bufferOf(double rms) {
    // Samples alternate between +rms and -rms, so the root mean square is exactly rms: for 0.1
    // every square is 0.01, the mean is 0.01 and its root is 0.1.
    platform::PcmBuffer b(platform::PcmFormat::float32(48000, 1), 1024);
    for (std::uint32_t f = 0; f < 1024; ++f) b.setSample(0, f, static_cast<float>(f % 2 ? rms : -rms));
    // Marks all 1024 written frames as valid.
    b.setFrameLength(1024);
    return b;
}

// Microphone granted and speech not: the microphone row reads Granted, speech reads Needed, and no
// meter runs, since the meter needs both.
TEST_F(OnboardingPagesTest, MicrophonePageAsksForWhatIsMissing) {
    setState(K::microphone, PermissionState::granted);
    showStep(S::microphone);
    auto* view = static_cast<MicrophoneStepView*>(page());
    EXPECT_EQ(text("title"), "Microphone access");
    EXPECT_EQ(text("microphoneRow/status"), "Granted") << "the read on appearing";
    EXPECT_EQ(text("speechRow/status"), "Needed");
    EXPECT_EQ(text("speechRow/name"), "Speech Recognition");
    EXPECT_EQ(view->hero()->kind(), QuonKind::portraitCurious);
    EXPECT_EQ(page()->primaryButton()->text(), "Grant access");
    EXPECT_FALSE(view->levelPanel()->isVisible());
    EXPECT_FALSE(view->model().meter().running());

    // While a request runs: "Asking…", disabled, and Return does nothing.
    expectBusyWhileAsking(view->model(), "Asking…");

    // Only speech is asked for; granted, the page turns ready and then moves on by itself.
    speech.answerRequestWith(3);
    // The speech answer was primed just before; only speech is asked for because the microphone is
    // already granted.
    pressKey(controller->window(), Qt::Key_Return, Qt::NoModifier, "\r");
    settle();
    EXPECT_EQ(mic.requestCount(), 0);
    EXPECT_EQ(speech.requestCount(), 1);
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_EQ(view->hero()->kind(), QuonKind::success);
    EXPECT_TRUE(view->levelPanel()->isVisible());
    EXPECT_EQ(text("levelPanel/levelText"), "Say something — you should see the bars react.");
    EXPECT_TRUE(view->model().meter().running());
    // The page reads ready at once, but the step changes only after kPermissionAdvanceDelay has
    // passed on the fake main executor.
    main.advance(OnboardingState::kPermissionAdvanceDelay);
    settle();
    EXPECT_EQ(state().step.get(), S::accessibility);
}

TEST_F(OnboardingPagesTest, MicrophonePageReachedWithBackShowsTheMeterWhileShown) {
    // Reaching the microphone page with Back from accessibility builds it afresh with both
    // permissions granted, so it opens already ready, with the meter running.
    grant({K::microphone, K::speech});
    showStep(S::accessibility);
    pressSecondary();
    ASSERT_EQ(state().step.get(), S::microphone);
    auto* view = static_cast<MicrophoneStepView*>(page());
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_EQ(view->hero()->kind(), QuonKind::success);
    EXPECT_EQ(text("microphoneRow/status"), "Granted");
    ASSERT_TRUE(view->levelPanel()->isVisible());
    ASSERT_TRUE(view->model().meter().running());
    EXPECT_EQ(view->bars()->accent(), brandAmber());

    // The bars follow what the microphone hears, newest at the trailing end.
    meterEngine->pushFromWorker({bufferOf(0.1), bufferOf(1.0)});
    // Waits for the worker's pushes to finish, so the drain on main sees both buffers.
    meterEngine->joinWorker();
    // One drain interval moves the buffered levels into the thirty bars, the newest last; the 0.1
    // buffer lands one slot earlier, at index 28.
    main.advance(MicMeter::kDrainInterval);
    ASSERT_EQ(view->bars()->samples().size(), 30u);
    EXPECT_NEAR(view->bars()->samples().back(), 1.0f, 1e-3);
    EXPECT_NEAR(view->bars()->samples()[28], 0.6f, 1e-3);

    // Revoked and redrawn: the panel goes and the meter stops.
    setState(K::speech, PermissionState::denied);
    // setState only changes the fake; refresh() publishes the change to the permissions map, and
    // settle() lets the redraw scheduled a turn later run.
    permissions.refresh();
    settle();
    EXPECT_FALSE(view->levelPanel()->isVisible());
    EXPECT_FALSE(view->model().meter().running());
    // The stopped meter leaves all thirty bars at zero.
    EXPECT_EQ(view->bars()->samples(), std::vector<float>(30, 0.0f));
    EXPECT_EQ(page()->primaryButton()->text(), "Grant access");
    setState(K::speech, PermissionState::granted);
    permissions.refresh();
    settle();
    EXPECT_TRUE(view->model().meter().running());

    // Hidden with its window, the page stops the meter; shown again, it runs again.
    controller->window()->hide();
    settle();
    EXPECT_FALSE(view->model().meter().running());
    controller->showAndActivate();
    settle();
    EXPECT_TRUE(view->model().meter().running());

    // "Continue" leaves the page, and the meter with it.
    const int made = metersMade;
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::accessibility);
    EXPECT_EQ(metersMade, made);
    EXPECT_TRUE(static_cast<AccessibilityStepView*>(page())->model().polling());
}

TEST_F(OnboardingPagesTest, AccessibilityPageOpensSettingsPerRowAndPollsWhileShown) {
    // Input monitoring is denied and accessibility is not granted, so both rows offer "Open
    // Settings" and the hero looks concerned.
    setState(K::inputMonitoring, PermissionState::denied);
    showStep(S::accessibility);
    auto* view = static_cast<AccessibilityStepView*>(page());
    EXPECT_EQ(text("title"), "Accessibility access");
    EXPECT_EQ(view->hero()->kind(), QuonKind::concerned);
    EXPECT_EQ(page()->primaryButton()->text(), "Grant access");
    EXPECT_FALSE(view->readyCard()->isVisible());
    // A row's button exists only while that row's access is missing; it becomes null once granted.
    auto button = [&](const char* row) {
        return platform::ui::findNamed<QPushButton>(current(), std::string(row) + "/openSettings");
    };
    ASSERT_NE(button("accessibilityRow"), nullptr);
    ASSERT_NE(button("inputMonitoringRow"), nullptr);
    EXPECT_EQ(button("inputMonitoringRow")->text(), "Open Settings");
    EXPECT_NE(button("inputMonitoringRow")->focusPolicy() & Qt::TabFocus, 0) << "Tab reaches it";

    // Clicking opens the system settings through the fake workspace and prompts for nothing.
    button("inputMonitoringRow")->click();
    settle();
    EXPECT_EQ(workspace.openedURLs(),
              (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}));
    EXPECT_EQ(requests(), 0) << "no prompt";

    // The poll: nothing on appearing, a read each half second.
    int reads = 0;
    // dropFirst skips the value delivered on subscribing, so `reads` counts only fresh reads.
    auto counting = permissions.states.stream().dropFirst().subscribe([&](const PermissionStates&) { ++reads; });
    // Nothing at 499 ms and one read at 500 ms: the poll reads every half second and not on
    // appearing.
    main.advance(499ms);
    EXPECT_EQ(reads, 0);
    main.advance(1ms);
    EXPECT_EQ(reads, 1);

    // Switched on outside while shown: the rows follow, then the walkthrough moves on.
    setState(K::accessibility, PermissionState::granted);
    // A grant made outside shows up only at the next poll tick.
    main.advance(500ms);
    settle();
    EXPECT_EQ(text("accessibilityRow/status"), "Granted");
    EXPECT_EQ(button("accessibilityRow"), nullptr);
    setState(K::inputMonitoring, PermissionState::granted);
    main.advance(500ms);
    settle();
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_EQ(view->hero()->kind(), QuonKind::success);
    EXPECT_TRUE(view->readyCard()->isVisible());
    EXPECT_EQ(text("readyCard/readyTitle"), "Parlowen can now type for you.");
    // Once both rows are granted the ready card shows, and the walkthrough moves on after
    // kPermissionAdvanceDelay.
    main.advance(OnboardingState::kPermissionAdvanceDelay);
    settle();
    EXPECT_EQ(state().step.get(), S::engineHotkey);
    const int before = reads;
    // Two further seconds bring no reads, because the poll stopped when its page was left.
    main.advance(2s);
    EXPECT_EQ(reads, before) << "the poll ended with its page";
}

TEST_F(OnboardingPagesTest, AccessibilityGrantAccessStaysDisabledWhileAskingAndTurnsAssistiveTechnologyOn) {
    showStep(S::accessibility);
    auto* view = static_cast<AccessibilityStepView*>(page());
    // Unlike the microphone page, this page keeps "Grant access" while it asks; only the disabled
    // state and the ignored Return show it is busy.
    expectBusyWhileAsking(view->model(), "Grant access");

    // Both answers are primed before Return; each permission is asked for once, and the
    // input-monitoring settings open whatever that answer is.
    ax.answerRequestWith(1);
    input.answerRequestWith(0);
    pressKey(controller->window(), Qt::Key_Return, Qt::NoModifier, "\r");
    settle();
    EXPECT_EQ(ax.requestCount(), 1);
    EXPECT_EQ(input.requestCount(), 1);
    EXPECT_EQ(workspace.openedURLs().size(), 1u) << "the input-monitoring settings, whatever the answer";
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_TRUE(page()->primaryButton()->isEnabled());
}

TEST_F(OnboardingPagesTest, SetupCardsShowTheSettings) {
    // card1 shows the dictation gesture, card3 the dictation engine and card4 the read-aloud
    // engine.
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    preferences.readAloudEngine.set(ReadAloudEngineKind::elevenlabs);
    showStep(S::engineHotkey);
    EXPECT_EQ(text("card1/cardValue"), "Hold Right Alt");
    EXPECT_EQ(text("card1/cardExplanation"), "Hold to talk, release to paste.");
    EXPECT_EQ(text("card3/cardValue"), "Cloud (Groq)");
    EXPECT_EQ(text("card4/cardValue"), "ElevenLabs (cloud, premium quality, BYOK)");
    EXPECT_EQ(text("card4/cardExplanation"), "Free, on-device. Switch to a cloud voice any time.");
    EXPECT_EQ(page()->secondaryButton()->text(), "Back");

    state().step.set(S::welcome);
    // With a combination, card1 reads "Tap " before the gesture's display string.
    preferences.dictationGesture.set(kCombo);
    showStep(S::engineHotkey);
    EXPECT_EQ(text("card1/cardValue"), "Tap " + kCombo.keyCombo()->displayString());
}

TEST_F(OnboardingPagesTest, TryItNowPraisesOnlyWhatDictationWroteAndKeepsReturnInTheField) {
    // A held key, so the subtitle, the caption and the keys all use the hold wording.
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    showStep(S::tryItNow);
    auto* view = static_cast<TryItNowStepView*>(page());
    EXPECT_TRUE(page()->subtitleLabel()->text().contains("Hold Right Alt, say something like 'Hi Quon', then release. Your words appear below."));
    EXPECT_EQ(text("keysCaption"), "Hold");
    EXPECT_EQ(text("keys"), "Right Alt");
    EXPECT_EQ(text("phraseCaption"), "Speak, then release");
    EXPECT_TRUE(view->fieldFocused()) << "focused on appear";
    // Accepts focus in any of three forms, since which one the platform reports can vary.
    EXPECT_EQ(QApplication::focusWidget() == view->practiceField() || view->practiceField()->hasFocus() ||
                  view->window()->focusWidget() == view->practiceField(),
              true);
    auto expectWaiting = [&](const char* why) {
        EXPECT_EQ(page()->primaryButton()->text(), "Skip") << why;
        EXPECT_EQ(view->hero()->kind(), QuonKind::listening) << why;
        EXPECT_TRUE(platform::ui::findNamed(current(), "feedback")->isVisible()) << why;
        EXPECT_FALSE(platform::ui::findNamed(current(), "successText")->isVisible()) << why;
    };
    expectWaiting("on arrival");

    // Keys the user types are no dictation: Return stays a line break in the field.
    pressKey(view->practiceField(), Qt::Key_Space, Qt::NoModifier, " ");
    // Return in the field inserts a line break instead of pressing Continue; the typed text does
    // not count as dictation, so the page keeps waiting.
    pressKey(view->practiceField(), Qt::Key_Return, Qt::NoModifier, "\r");
    settle();
    EXPECT_EQ(state().step.get(), S::tryItNow) << "Return types a line break in the field";
    EXPECT_EQ(view->practiceField()->toPlainText(), " \n");
    expectWaiting("after typed keys");

    // The program's dictation writes into the focused field as into any application's.
    platform::FakeAccessibility system;
    // The program's own-window accessibility over a fake system finds the focused practice field,
    // and setSelectedText writes into it the way dictation writes into any application.
    platform::OwnWindowsAccessibility accessibility{system};
    auto dictate = [&](const std::string& words) {
        auto element = accessibility.focusedElement();
        ASSERT_TRUE(element && *element) << "the practice field is not the focused element";
        ASSERT_TRUE((*element)->setSelectedText(words));
        settle();
    };
    dictate("Hi Quon");
    // The dictated words go after the typed text, at the cursor.
    EXPECT_EQ(view->practiceField()->toPlainText(), " \nHi Quon");
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_EQ(view->hero()->kind(), QuonKind::success);
    EXPECT_EQ(text("successText"), "Nice — you just dictated. The same flow works anywhere on your desktop.");
    EXPECT_FALSE(platform::ui::findNamed(current(), "feedback")->isVisible());

    // Emptied, the field waits for the next dictation; typing into it again is still no dictation.
    view->practiceField()->clear();
    settle();
    expectWaiting("after emptying");
    pressKey(view->practiceField(), Qt::Key_H, Qt::NoModifier, "h");
    settle();
    expectWaiting("typed after emptying");
    dictate("Hi");
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::notepadTour);
}

TEST_F(OnboardingPagesTest, SkipOnAnEmptyTryItNowCompletesTheStep) {
    // Skip on an untouched page completes the step exactly as Continue does, and acknowledges it.
    showStep(S::tryItNow);
    EXPECT_EQ(page()->primaryButton()->text(), "Skip");
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::notepadTour) << "Skip completes the step as Continue does";
    EXPECT_TRUE(state().acknowledgedSteps.get().contains(S::tryItNow));
}

TEST_F(OnboardingPagesTest, TryItNowWithACombination) {
    // With a combination, the subtitle and the captions switch to the tap wording, "tap again"
    // included.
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
    // The Notepad badge is searched for its labels because the badge is built from several
    // QLabels.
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

    // The read-aloud tour also has a badge; the tones tour has none and shows a thinking hero; the
    // last page reads Finish.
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

// On a desktop without a GlobalShortcuts portal no gesture can reach
// Parlowen: the walkthrough says so where it would ask for keys, and goes
// from its first page to its last with the primary button alone.
TEST_F(OnboardingPagesTest, WithoutTheShortcutsPortalTheWalkthroughSaysSoAndReachesItsEnd) {
    setState(K::inputMonitoring, PermissionState::denied);
    input.setRawObstacle(1);
    // Microphone and speech granted so that the microphone page is passed over.
    grant({K::microphone, K::speech});
    int finished = 0;
    showStep(S::welcome);
    // Counts the calls so that the end can check that Finish calls it exactly once.
    state().onFinished = [&] { ++finished; };
    const std::string lacks = obstacleText(PermissionObstacle::noGlobalShortcutsPortal)->note;
    // Whether a shown label of the page says `words`.
    auto says = [&](const std::string& words) {
        for (auto* label : current()->findChildren<QLabel*>())
            if (label->isVisibleTo(current()) && label->text().toStdString().find(words) != std::string::npos)
                return true;
        return false;
    };

    pressPrimary();
    ASSERT_EQ(state().step.get(), S::permissionsOverview);
    // The fourth overview row reports the desktop lacking the feature instead of "Will ask".
    EXPECT_EQ(texts("statusText")[3], "Not available on this desktop");
    pressPrimary();
    ASSERT_EQ(state().step.get(), S::accessibility) << "the microphone page is passed over";
    EXPECT_TRUE(says(lacks));
    EXPECT_EQ(text("inputMonitoringRow/status"), "Not available on this desktop");
    EXPECT_EQ(page()->primaryButton()->text(), "Grant access");
    // Accessibility is granted by the answer, but input monitoring stays unavailable, so the page
    // stays put with Continue and no ready card.
    ax.answerRequestWith(1);
    pressPrimary();
    EXPECT_EQ(state().step.get(), S::accessibility);
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    EXPECT_FALSE(static_cast<AccessibilityStepView*>(page())->readyCard()->isVisible())
        << "it would say the hotkey works anywhere";
    EXPECT_TRUE(says(lacks));
    // Without a ready state there is no automatic advance; Continue moves on by hand.
    pressPrimary();
    ASSERT_EQ(state().step.get(), S::engineHotkey);
    pressPrimary();

    ASSERT_EQ(state().step.get(), S::tryItNow);
    EXPECT_TRUE(page()->subtitleLabel()->text().contains(QString::fromStdString(tryItNowSubtitleWithoutGestures())));
    // isVisibleTo checks visibility relative to the page, so the result does not depend on whether
    // the window is on screen.
    EXPECT_FALSE(platform::ui::findNamed(current(), "gestureRow")->isVisibleTo(current()));
    EXPECT_FALSE(platform::ui::findNamed(current(), "practiceField")->isVisibleTo(current()));
    EXPECT_EQ(page()->primaryButton()->text(), "Continue");
    pressPrimary();
    // Both the Notepad and the read-aloud tours drop their badge and show the fixed hint for a
    // desktop without gestures.
    for (auto tour : {S::notepadTour, S::readAloudTour}) {
        ASSERT_EQ(state().step.get(), tour);
        EXPECT_EQ(platform::ui::findNamed(current(), "badge"), nullptr) << rawValue(tour);
        EXPECT_EQ(static_cast<BrandTryItCard*>(platform::ui::findNamed(current(), "tryItCard"))->hint(),
                  tourHintWithoutGestures());
        pressPrimary();
    }
    ASSERT_EQ(state().step.get(), S::tonesTour);
    pressPrimary();
    ASSERT_EQ(state().step.get(), S::aiRefinement);
    pressPrimary();
    EXPECT_EQ(finished, 1);
}

// Every page's words (labels, buttons, tooltips, placeholders, names read
// aloud) send the user only where this desktop has something: no other
// platform's place, device, app, engine or feature, whatever the permissions.
TEST_F(OnboardingPagesTest, NoPageNamesAPlaceThisDesktopLacks) {
    showStep(S::welcome);
    // Run twice, first with nothing granted and then with everything granted, because the pages'
    // words change with the permissions.
    for (bool granted : {false, true}) {
        if (granted) grantAll();
        for (auto step : allOnboardingSteps()) {
            // done has no page, only an empty widget.
            if (step == S::done) continue;
            state().step.set(S::welcome);
            showStep(step);
            const auto words = testsupport::shownTexts(current());
            // A non-empty word list keeps the platform check from passing on a page that shows
            // nothing.
            EXPECT_FALSE(words.empty()) << rawValue(step);
            EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(words)) << "step " << rawValue(step);
        }
    }
}

TEST_F(OnboardingPagesTest, TabLeavesThePracticeFieldForTheButtons) {
    showStep(S::tryItNow);
    auto* view = static_cast<TryItNowStepView*>(page());
    view->practiceField()->setFocus();
    // Tab moves focus to the buttons instead of typing a tab; only the field's text is checked
    // here.
    pressKey(view->practiceField(), Qt::Key_Tab, Qt::NoModifier, "\t");
    settle();
    EXPECT_EQ(view->practiceField()->toPlainText(), "") << "no tab typed";
}

}  // namespace
}  // namespace parlowen
