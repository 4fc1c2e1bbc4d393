/*
 * Exercises the microphone and accessibility page models over a real permissions manager whose
 * sources answer each request one second of virtual time after it starts and write every request
 * to a shared log, beside a workspace that logs each URL it opens. PermissionStepTest builds the
 * walkthrough state over those slow sources, and standAt puts it at a step, lets every delivery
 * settle and clears the log, so each test sees only its own calls in order. The microphone tests
 * cover when the level meter runs, which requests "Grant access" makes and how a running request
 * blocks the button. The accessibility tests cover the poll's timing and timer count, the order of
 * requests and settings panes, what the desktop obstacle codes change and advancing without a
 * click.
 */
#include "Parlowen/onboarding/PermissionSteps.h"

#include <gtest/gtest.h>

#include "Parlowen/onboarding/testing/OnboardingFixture.h"
#include "Parlowen/preferences/PermissionTexts.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using onboardingtest::OnboardingFixture;
using K = PermissionKind;
using S = OnboardingStep;

// A source whose request answers a second (of virtual time) after it is made,
// so a test can look at a page while its request runs. Each call is written
// to `log`.
class SlowPermissionSource : public platform::FakePermissionSource {
public:
    // `raw` is the source's starting raw status; `log` is held by reference, so all four sources
    // and the workspace append to one list in the order things happen.
    SlowPermissionSource(std::int64_t raw, std::vector<std::string>& log, std::string name)
        : FakePermissionSource(raw), log_(log), name_(std::move(name)) {}
    platform::Task<void> request() override { return slow(this); }

private:
    // The log line is written when the request starts, before the wait, so two requests running
    // side by side still show the order in which they were started.
    static platform::Task<void> slow(SlowPermissionSource* self) {
        self->log_.push_back("request " + self->name_);
        (void)co_await platform::sleepFor(1s);
        // Only after the wait does the fake's own request run, so whatever it reports reaches the
        // manager a second after the log line.
        co_await self->FakePermissionSource::request();
    }
    std::vector<std::string>& log_;
    std::string name_;
};

// A workspace that writes each URL it opens to `log`.
class LoggingWorkspace : public platform::FakeWorkspace {
public:
    explicit LoggingWorkspace(std::vector<std::string>& log) : log_(log) {}
    bool openURL(const std::string& url) override {
        // Logs only what follows the first '?':
        // ".../com.apple.preference.security?Privacy_ListenEvent" is logged as "open
        // Privacy_ListenEvent". Without a '?', find returns npos and npos + 1 wraps to 0, so the
        // whole URL is logged.
        log_.push_back("open " + url.substr(url.find('?') + 1));
        // Still forwarded, so openedURLs() keeps the full URL for the tests that compare it.
        return FakeWorkspace::openURL(url);
    }

private:
    std::vector<std::string>& log_;
};

// The walkthrough over sources whose requests take a second and report in
// order, standing at `step`.
class PermissionStepTest : public OnboardingFixture {
protected:
    // Declared before the sources and the workspace because they keep references to it and members
    // are built in declaration order.
    std::vector<std::string> log;
    // Input monitoring starts at raw 2, which the mapping test below shows reads as notDetermined
    // for that kind; setSlow changes any of them later through rawStatus.
    SlowPermissionSource slowMic{0, log, "microphone"}, slowSpeech{0, log, "speech"}, slowAx{0, log, "accessibility"},
        slowInput{2, log, "inputMonitoring"};
    // A manager of its own, apart from the fixture's `permissions`; the state below and every page
    // in these tests read only this one.
    PermissionsManager slowPermissions{PermissionSources{slowMic, slowSpeech, slowAx, slowInput}, main};
    LoggingWorkspace loggingWorkspace{log};
    OnboardingState state{preferences, slowPermissions, dictation, main};
    // Each change of the input-monitoring entry (a delivery comes before the map holds it).
    platform::Subscription stored = slowPermissions.states.stream().dropFirst().subscribe([this](const PermissionStates& s) {
        // At delivery `get()` still holds the previous map, so comparing the two finds real
        // changes; a refresh that reads the same value again logs nothing.
        auto now = s.find(K::inputMonitoring);
        const auto before = slowPermissions.states.get();
        auto was = before.find(K::inputMonitoring);
        if (now != s.end() && (was == before.end() || was->second != now->second))
            log.push_back("states inputMonitoring=" + text(now->second));
    });

    // Maps a kind to its slow source; inputMonitoring breaks out of the switch to the final
    // return, so every path returns a source.
    SlowPermissionSource& slow(K kind) {
        switch (kind) {
            case K::microphone: return slowMic;
            case K::speech: return slowSpeech;
            case K::accessibility: return slowAx;
            case K::inputMonitoring: break;
        }
        return slowInput;
    }
    // Changes only the source's raw status; the manager sees it on its next refresh, whether from
    // a test, a request or the accessibility page's poll.
    void setSlow(K kind, PermissionState s) {
        slow(kind).setRawStatus(permissionstest::rawStatus(kind, s));
    }
    // observePermissions comes before the refresh so the state sees the read it causes;
    // runUntilIdle lets every delivery land, and clearing the log afterwards leaves only what the
    // test itself does.
    void standAt(S step) {
        state.observePermissions();
        state.step.set(step);
        slowPermissions.refresh();
        main.runUntilIdle();
        log.clear();
    }
    // rfind(prefix, 0) == 0 is a prefix test, and substr(8) cuts the 8 characters of "request ":
    // "request speech" becomes "speech".
    std::vector<std::string> requestsMade() {
        std::vector<std::string> made;
        for (const auto& line : log)
            if (line.rfind("request ", 0) == 0) made.push_back(line.substr(8));
        return made;
    }
};

// ---- microphone ----

class MicrophoneStepTest : public PermissionStepTest {
protected:
    // Kept in a unique_ptr so a test can end a visit with reset() and check what outlives the
    // page.
    std::unique_ptr<MicrophoneStepModel> page;
    // Each call builds a new model, so calling show again destroys the previous page first;
    // runUntilIdle lets the appear's read and meter start settle.
    void show() {
        page = std::make_unique<MicrophoneStepModel>(state, meterCaptures(), main);
        page->appear();
        main.runUntilIdle();
    }
    // A fresh read of the permissions, then the redraw it causes.
    void reread() {
        // A refresh alone leaves the meter as it is: only the page's redraw makes the model
        // compare `ready` with the value it saw last.
        slowPermissions.refresh();
        page->redraw();
    }
};

// Meter counts: one start at show; speech denied stops it (stopCount 1); speech granted again
// starts it a second time (startCount 2); after disappear a redraw does not start it, as the page
// is no longer shown.
TEST_F(MicrophoneStepTest, TheMeterRunsExactlyWhileThePageIsShownAndReady) {
    setSlow(K::microphone, PermissionState::granted);
    setSlow(K::speech, PermissionState::granted);
    standAt(S::microphone);
    show();
    EXPECT_TRUE(page->ready());
    EXPECT_TRUE(page->meter().running()) << "shown and ready";
    EXPECT_EQ(page->primaryLabel(), "Continue");

    setSlow(K::speech, PermissionState::denied);
    reread();
    EXPECT_FALSE(page->meter().running()) << "ready went false";
    EXPECT_EQ(meterEngine->stopCount(), 1);
    setSlow(K::speech, PermissionState::granted);
    reread();
    EXPECT_TRUE(page->meter().running()) << "ready again";
    EXPECT_EQ(meterEngine->startCount(), 2);

    page->disappear();
    EXPECT_FALSE(page->meter().running()) << "left";
    page->redraw();
    EXPECT_FALSE(page->meter().running()) << "a redraw of a page not shown";

}

// The start error is set before show, so the capture factory gives the fake engine a start that
// fails; the meter never runs and startCount stays 0.
TEST_F(MicrophoneStepTest, AFailedStartIsNotRetriedUntilReadyChangesAgain) {
    setSlow(K::microphone, PermissionState::granted);
    setSlow(K::speech, PermissionState::granted);
    standAt(S::microphone);
    meterStartError = platform::Error::make("test", 1, "busy", "device busy");
    show();
    EXPECT_FALSE(page->meter().running());
    EXPECT_EQ(meterEngine->startCount(), 0);
    // Tap installs are counted from here: two rereads with ready still true must not install
    // another.
    const int tapsAfterFirst = meterEngine->tapInstallCount();
    reread();
    reread();
    EXPECT_EQ(meterEngine->tapInstallCount(), tapsAfterFirst) << "no retry on a redraw with the same ready";

    // Clears the failure on the engine made last; ready then goes false and back to true, and only
    // that change tries the start again.
    meterEngine->failStartWith(std::nullopt);
    setSlow(K::speech, PermissionState::denied);
    reread();
    setSlow(K::speech, PermissionState::granted);
    reread();
    EXPECT_TRUE(page->meter().running()) << "ready changed back: started again";
}

// Each case sets both states and the microphone's answer, then expects the requests made in order;
// micAnswer stays empty where the microphone is already granted or only speech is granted and is
// asked anyway, and a refusal of the microphone still goes on to speech.
TEST_F(MicrophoneStepTest, GrantAccessAsksOnlyForWhatIsMissingAndARefusalDoesNotStopIt) {
    struct Case {
        const char* name;
        PermissionState mic, speech;
        std::optional<std::int64_t> micAnswer;
        std::vector<std::string> requests;
    } cases[] = {
        {"nothing granted", PermissionState::notDetermined, PermissionState::notDetermined, 3,
         {"microphone", "speech"}},
        {"only the microphone granted", PermissionState::granted, PermissionState::notDetermined, std::nullopt,
         {"speech"}},
        {"the microphone refused", PermissionState::notDetermined, PermissionState::notDetermined, 2,
         {"microphone", "speech"}},
        {"only speech granted", PermissionState::denied, PermissionState::granted, std::nullopt, {"microphone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSlow(K::microphone, c.mic);
        setSlow(K::speech, c.speech);
        slowMic.answerRequestWith(c.micAnswer);
        standAt(S::microphone);
        show();
        EXPECT_EQ(page->primaryLabel(), "Grant access");
        page->primaryAction();
        // Ten seconds leaves room for two one-second requests run one after the other.
        main.advanceUntilIdle(10s);
        EXPECT_EQ(requestsMade(), c.requests);
        EXPECT_FALSE(page->requestInProgress.get());
        // Ends the visit before the next case; standAt clears the log again.
        page.reset();
    }
}

// Timeline: the microphone request starts at once and answers at 1 s, then speech asks and answers
// at about 2 s. At 600 ms only the microphone was asked despite the second press; by 2.6 s both
// were and the request is over.
TEST_F(MicrophoneStepTest, WhileAskingTheButtonReadsAskingAndDoesNothing) {
    standAt(S::microphone);
    show();
    page->primaryAction();
    main.advance(100ms);
    EXPECT_TRUE(page->requestInProgress.get());
    EXPECT_EQ(page->primaryLabel(), "Asking…");
    page->primaryAction();  // Return while asking
    main.advance(500ms);
    EXPECT_EQ(requestsMade(), (std::vector<std::string>{"microphone"}));
    main.advance(2s);
    EXPECT_FALSE(page->requestInProgress.get());
    EXPECT_EQ(page->primaryLabel(), "Grant access");
    EXPECT_EQ(requestsMade(), (std::vector<std::string>{"microphone", "speech"}));
}

// The page is destroyed 100 ms in, while the microphone request waits; the request still goes on
// to speech.
TEST_F(MicrophoneStepTest, ARequestOutlivesThePageItCameFrom) {
    standAt(S::microphone);
    show();
    page->primaryAction();
    main.advance(100ms);
    page.reset();
    main.advance(3s);
    EXPECT_EQ(requestsMade(), (std::vector<std::string>{"microphone", "speech"}));
}

// ---- accessibility ----

class AccessibilityStepTest : public PermissionStepTest {
protected:
    std::unique_ptr<AccessibilityStepModel> page;
    // Counts deliveries of the slow manager's states after subscribing, i.e. each read the page's
    // poll causes.
    int reads = 0;
    platform::Subscription counting = slowPermissions.states.stream().dropFirst().subscribe(
        [this](const PermissionStates&) { ++reads; });

    void show() {
        page = std::make_unique<AccessibilityStepModel>(state, loggingWorkspace, main);
        page->appear();
        // Zeroed after appear so only the poll's own reads are counted.
        reads = 0;
    }
};

// The first read comes one interval after appearing: none at 499 ms, one at 500 ms, then at 1 s
// and 1.5 s, three in all.
TEST_F(AccessibilityStepTest, ThePollReadsEveryHalfSecondFromOneIntervalAfterAppearing) {
    standAt(S::accessibility);
    show();
    main.runUntilIdle();
    EXPECT_EQ(reads, 0) << "no read on appearing";
    main.advance(499ms);
    EXPECT_EQ(reads, 0);
    main.advance(1ms);
    EXPECT_EQ(reads, 1);
    main.advance(1s);
    EXPECT_EQ(reads, 3);
}

// disappear then appear twice still leaves one pending timer; after a final disappear no read
// happens in 2 s and no timer is pending, and destroying an appeared page removes its timer too.
TEST_F(AccessibilityStepTest, AtMostOneTimerAndNoneOnceLeft) {
    standAt(S::accessibility);
    show();
    page->disappear();
    page->appear();
    page->appear();
    EXPECT_TRUE(page->polling());
    EXPECT_EQ(main.pendingTimers(), 1u);
    main.advance(500ms);
    EXPECT_EQ(reads, 1);
    page->disappear();
    EXPECT_FALSE(page->polling());
    main.advance(2s);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(main.pendingTimers(), 0u);
    page->appear();
    page.reset();  // a released page takes its timer with it
    EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(AccessibilityStepTest, GrantAccessAsksPaneByPaneInOrder) {
    struct Case {
        const char* name;
        PermissionState ax, input;
        std::optional<std::int64_t> axAnswer;
        std::vector<std::string> expected;
    } cases[] = {
        // Accessibility's settings are its request again; started before the input-monitoring
        // request, it runs beside it.
        {"both missing, accessibility refused", PermissionState::denied, PermissionState::notDetermined, std::nullopt,
         {"request accessibility", "request inputMonitoring", "request accessibility",
          "states inputMonitoring=denied", "open Privacy_ListenEvent"}},
        {"both missing, accessibility given", PermissionState::denied, PermissionState::notDetermined, 1,
         {"request accessibility", "request inputMonitoring", "states inputMonitoring=denied",
          "open Privacy_ListenEvent"}},
        {"only input monitoring missing", PermissionState::granted, PermissionState::notDetermined, std::nullopt,
         {"request inputMonitoring", "states inputMonitoring=denied", "open Privacy_ListenEvent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The accessibility answer is empty in the refused case and 1 where it is given; input
        // monitoring always answers 1, which the mapping test shows is stored as denied.
        setSlow(K::accessibility, c.ax);
        setSlow(K::inputMonitoring, c.input);
        slowAx.answerRequestWith(c.axAnswer);
        slowInput.answerRequestWith(1);
        standAt(S::accessibility);
        // Not shown, so no poll reads in between.
        AccessibilityStepModel unshown(state, loggingWorkspace, main);
        unshown.primaryAction();
        main.advanceUntilIdle(10s);
        // In every case the input-monitoring answer is stored before its settings pane opens.
        EXPECT_EQ(log, c.expected);
        EXPECT_FALSE(unshown.requestInProgress.get());
    }
}

// Input monitoring's answer codes map as 0 granted, 1 denied, 2 notDetermined, and any other code,
// such as 7, unknown.
TEST_F(AccessibilityStepTest, TheInputMonitoringAnswerIsMappedAndStored) {
    struct Case {
        std::int64_t code;
        PermissionState state;
    } cases[] = {{0, PermissionState::granted},
                 {1, PermissionState::denied},
                 {2, PermissionState::notDetermined},
                 {7, PermissionState::unknown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        setSlow(K::accessibility, PermissionState::granted);
        setSlow(K::inputMonitoring, PermissionState::notDetermined);
        slowInput.answerRequestWith(c.code);
        standAt(S::accessibility);
        show();
        page->requestAccess();
        // 1100 ms lets the one-second request answer.
        main.advance(1100ms);
        // Stops the poll before advanceUntilIdle, so only the request's own work is left to run.
        page->disappear();
        main.advanceUntilIdle(10s);
        EXPECT_EQ(slowPermissions.states.get().at(K::inputMonitoring), c.state);
        // The input-monitoring settings pane opens whatever the answer was.
        EXPECT_EQ(loggingWorkspace.openedURLs().back(),
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
        page.reset();
    }
}

// For input monitoring the row opens its pane and asks nothing; for accessibility it makes the
// request and opens nothing; once accessibility is granted and read, it does neither.
TEST_F(AccessibilityStepTest, OpenSettingsGoesToEachRowsOwnSettings) {
    standAt(S::accessibility);
    show();
    page->openSettings(K::inputMonitoring);
    main.advance(1100ms);
    EXPECT_EQ(loggingWorkspace.openedURLs(),
              (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}));
    EXPECT_TRUE(requestsMade().empty());
    // Accessibility has no settings pane here: its switch is the request itself.
    page->openSettings(K::accessibility);
    main.advance(1100ms);
    EXPECT_EQ(requestsMade(), (std::vector<std::string>{"accessibility"}));
    EXPECT_EQ(loggingWorkspace.openedURLs().size(), 1u);
    setSlow(K::accessibility, PermissionState::granted);
    slowPermissions.refresh();
    page->openSettings(K::accessibility);
    main.advance(1100ms);
    EXPECT_EQ(requestsMade().size(), 1u) << "nothing once granted";
}

// Where the desktop itself stands in the way of key monitoring, the row's
// action is the one that helps, or there is none: no settings pane opens.
TEST_F(AccessibilityStepTest, TheRowsActionFollowsWhatTheDesktopLacks) {
    struct Case {
        std::int64_t obstacle;
        std::optional<std::string> label;
        std::vector<std::string> requests;
    } cases[] = {{0, "Open Settings", {}}, {1, std::nullopt, {}}, {2, "Try Again", {"inputMonitoring"}}};
    standAt(S::accessibility);
    show();
    setSlow(K::inputMonitoring, PermissionState::denied);
    // One page serves all three cases; the URL count is taken before each so only that case's
    // opening is counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obstacle);
        log.clear();
        const auto opened = loggingWorkspace.openedURLs().size();
        slowInput.setRawObstacle(c.obstacle);
        EXPECT_EQ(page->settingsLabel(K::inputMonitoring), c.label);
        page->openSettings(K::inputMonitoring);
        main.advance(1100ms);
        EXPECT_EQ(requestsMade(), c.requests);
        // Exactly one URL opens only for code 0; the others open nothing.
        EXPECT_EQ(loggingWorkspace.openedURLs().size() - opened, c.obstacle == 0 ? 1u : 0u);
    }
}

// Where the desktop itself lacks what key monitoring needs, the page says
// so as the Permissions tab does; where nothing helps (no GlobalShortcuts
// portal) the user goes on once accessibility is on, and the step then
// counts as done. A shortcut service that merely refuses can still come
// back: its "Try Again" stays the way on.
TEST_F(AccessibilityStepTest, WhatTheDesktopLacksIsSaidAndOnlyWhatNothingHelpsIsLeftBehind) {
    const struct {
        std::int64_t obstacle;
        std::optional<std::string> note;
        bool goesOn;
    } cases[] = {
        {0, std::nullopt, false},
        {1, obstacleText(PermissionObstacle::noGlobalShortcutsPortal)->note, true},
        {2, obstacleText(PermissionObstacle::shortcutServiceRefused)->note, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obstacle);
        setSlow(K::accessibility, PermissionState::denied);
        setSlow(K::inputMonitoring, PermissionState::denied);
        slowInput.setRawObstacle(c.obstacle);
        // Cleared each round so a step acknowledged in an earlier case does not count in this one.
        state.acknowledgedSteps.set({});
        standAt(S::accessibility);
        show();
        EXPECT_EQ(page->desktopNote(), c.note);
        EXPECT_EQ(page->primaryLabel(), "Grant access") << "accessibility is still missing";

        // Granted at the source only; the poll at 500 ms reads it, and the state's advance delay
        // passes, yet input monitoring is still denied, so the step stays.
        setSlow(K::accessibility, PermissionState::granted);
        main.advance(500ms + OnboardingState::kPermissionAdvanceDelay);
        EXPECT_EQ(state.step.get(), S::accessibility) << "the note is read before going on";
        EXPECT_EQ(page->primaryLabel(), c.goesOn ? "Continue" : "Grant access");
        log.clear();
        page->primaryAction();
        // Long enough for a one-second request to answer where the action asks.
        main.advance(1500ms);
        page->disappear();
        EXPECT_EQ(state.step.get(), c.goesOn ? S::engineHotkey : S::accessibility);
        EXPECT_EQ(state.isComplete(S::accessibility), c.goesOn);
        if (c.goesOn) {
            EXPECT_TRUE(requestsMade().empty()) << "nothing asked where nothing helps";
            state.step.set(S::microphone);
            // With accessibility complete, advancing from the microphone step lands on
            // engineHotkey.
            state.advance();
            EXPECT_EQ(state.step.get(), S::engineHotkey) << "the walkthrough passes over it from now on";
        }
        page.reset();
    }
}

// Unlike the microphone page, the label stays "Grant access" while asking; the second press adds
// no second input-monitoring request within 3 s.
TEST_F(AccessibilityStepTest, WhileAskingTheButtonKeepsItsLabelAndDoesNothing) {
    standAt(S::accessibility);
    show();
    page->primaryAction();
    main.advance(100ms);
    EXPECT_TRUE(page->requestInProgress.get());
    EXPECT_EQ(page->primaryLabel(), "Grant access");
    page->primaryAction();
    main.advance(3s);
    EXPECT_FALSE(page->requestInProgress.get());
    EXPECT_EQ(std::count(log.begin(), log.end(), "request inputMonitoring"), 1);
}

// Granted at 200 ms, read by the poll at 500 ms, and the step moves exactly
// kPermissionAdvanceDelay after that read: one millisecond before, it is still at accessibility.
TEST_F(AccessibilityStepTest, GrantsMadeOutsideMoveTheWalkthroughOnWithoutAClick) {
    standAt(S::accessibility);
    show();
    main.advance(200ms);
    setSlow(K::accessibility, PermissionState::granted);
    setSlow(K::inputMonitoring, PermissionState::granted);
    main.advance(300ms + OnboardingState::kPermissionAdvanceDelay - 1ms);
    EXPECT_EQ(state.step.get(), S::accessibility);
    main.advance(1ms);
    EXPECT_EQ(state.step.get(), S::engineHotkey);
    EXPECT_TRUE(page->ready());
    EXPECT_EQ(page->primaryLabel(), "Continue");
}

}  // namespace
}  // namespace parlowen
