/*
 * Tests OnboardingState's walk through its eleven steps. It uses a real permissions manager fed by
 * scripted sources and a manual executor that runs in virtual time. Each test builds a state
 * through makeState, sets the sources' raw statuses, publishes them with refresh and then steps
 * the executor, so a permission delivery reaches the state only when main runs. The walking table
 * calls the step methods directly. The later tests check the 1200 ms pause before a granted
 * permission page moves on, how Back cancels or holds that move, and that a released state ignores
 * its pending work.
 */
#include "Parlowen/onboarding/OnboardingState.h"

#include <gtest/gtest.h>

#include "Parlowen/onboarding/testing/OnboardingFixture.h"

namespace parlowen {
namespace {

using onboardingtest::OnboardingFixture;
using S = OnboardingStep;
using K = PermissionKind;

// Each test gets a fresh state over the fixture's permissions manager, preferences, idle dictation
// and manual executor, and `finished` counts how many times onFinished ran.
class OnboardingStateTest : public OnboardingFixture {
protected:
    // Built in the member initializer, so every test starts on a state that is already subscribed;
    // WalkingTable and the replay checks replace it through makeState.
    std::unique_ptr<OnboardingState> state = makeState();
    int finished = 0;

    std::unique_ptr<OnboardingState> makeState() {
        auto made = std::make_unique<OnboardingState>(preferences, permissions, dictation, main);
        // Finishing is observed through this counter, not through the step: a finished walk stays
        // on the last page it showed.
        made->onFinished = [this] { ++finished; };
        // Subscribes the state to the manager's deliveries; without it, the virtual-time tests
        // below would see no page move after a grant.
        made->observePermissions();
        return made;
    }
    // Publishes a fresh read of the permissions and lets the delivery reach the state.
    void deliver() {
        // refresh publishes a fresh read, and runUntilIdle runs the hop to main so the state has
        // seen it before the test checks or advances time.
        permissions.refresh();
        main.runUntilIdle();
    }
    // Presses each shown page's primary button until `last` is left.
    void acknowledgeUpTo(S last) {
        while (rawValue(state->step.get()) <= rawValue(last)) state->acknowledgeAndAdvance(state->step.get());
    }
};

TEST_F(OnboardingStateTest, StepsKeepTheirOrderRawValuesAndLabels) {
    // Declaration order gives raw values 0 to 10, and a label can differ from its step's name, as
    // engineHotkey's "Setup" does.
    const std::vector<std::pair<S, std::string>> table = {
        {S::welcome, "Welcome"},   {S::permissionsOverview, "Permissions"}, {S::microphone, "Microphone"},
        {S::accessibility, "Accessibility"}, {S::engineHotkey, "Setup"},    {S::tryItNow, "Dictate"},
        {S::notepadTour, "Notepad"}, {S::readAloudTour, "Read aloud"},      {S::tonesTour, "Tones"},
        {S::aiRefinement, "Privacy"}, {S::done, "Done"}};
    ASSERT_EQ(allOnboardingSteps().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(allOnboardingSteps()[i], table[i].first);
        EXPECT_EQ(rawValue(table[i].first), static_cast<int>(i));
        EXPECT_EQ(label(table[i].first), table[i].second);
        EXPECT_EQ(onboardingStepFromRawValue(static_cast<int>(i)), table[i].first);
    }
    // Raw values outside 0…10 give no step, both below welcome and one past done.
    EXPECT_EQ(onboardingStepFromRawValue(-1), std::nullopt);
    EXPECT_EQ(onboardingStepFromRawValue(11), std::nullopt);
}

// Each case starts from its own permissions and a new state, runs one walk, and checks the step it
// ends on and the number of onFinished calls.
TEST_F(OnboardingStateTest, WalkingTable) {
    struct Case {
        std::string name;
        bool allGranted;
        std::function<void(OnboardingState&)> walk;
        S expected;
        int finishedCalls;
    };
    // Setting permissionsDeferred before the overview is acknowledged passes over both permission
    // pages whatever is granted, so both skip cases land on engineHotkey.
    auto skipForNow = [](OnboardingState& s) {
        s.acknowledgeAndAdvance(S::welcome);
        s.permissionsDeferred.set(true);
        s.acknowledgeAndAdvance(S::permissionsOverview);
    };
    // A new state starts on welcome even with everything granted, because nothing is acknowledged
    // yet. Without a deferral the overview moves to the first permission page that is not
    // complete: microphone when nothing is granted, engineHotkey when all is.
    const std::vector<Case> cases = {
        {"a new state", false, [](OnboardingState&) {}, S::welcome, 0},
        {"resume on a new state", false, [](OnboardingState& s) { s.resumeAtFirstIncompleteStep(); }, S::welcome, 0},
        {"resume on a new state, all granted", true, [](OnboardingState& s) { s.resumeAtFirstIncompleteStep(); },
         S::welcome, 0},
        {"overview acknowledged, nothing granted", false,
         [](OnboardingState& s) {
             s.acknowledgeAndAdvance(S::welcome);
             s.acknowledgeAndAdvance(S::permissionsOverview);
         },
         S::microphone, 0},
        {"overview acknowledged, all granted", true,
         [](OnboardingState& s) {
             s.acknowledgeAndAdvance(S::welcome);
             s.acknowledgeAndAdvance(S::permissionsOverview);
         },
         S::engineHotkey, 0},
        {"skip for now, nothing granted", false, skipForNow, S::engineHotkey, 0},
        {"skip for now, all granted", true, skipForNow, S::engineHotkey, 0},
        {"back from setup, all granted", true,
         [](OnboardingState& s) {
             // Jumping with set leaves acknowledgedSteps empty, and Back from engineHotkey lands
             // on accessibility even though it is granted.
             s.step.set(S::engineHotkey);
             s.goBack();
         },
         S::accessibility, 0},
        {"back after skip for now", false,
         [&](OnboardingState& s) {
             // After the skip, two Backs go engineHotkey → accessibility → microphone, so the
             // deferral does not make Back pass over the permission pages.
             skipForNow(s);
             s.goBack();
             s.goBack();
         },
         S::microphone, 0},
        {"back on welcome", false, [](OnboardingState& s) { s.goBack(); }, S::welcome, 0},
        {"finish on the AI page", false,
         [](OnboardingState& s) {
             // Acknowledging aiRefinement finishes instead of moving to done: the step stays on
             // aiRefinement and onFinished runs once.
             s.step.set(S::aiRefinement);
             s.acknowledgeAndAdvance(S::aiRefinement);
         },
         S::aiRefinement, 1},
        {"finish with an earlier step incomplete", false,
         [](OnboardingState& s) {
             // Finishing does not look at earlier steps; every step before tonesTour is
             // unacknowledged, yet acknowledging aiRefinement still finishes once.
             s.step.set(S::tonesTour);
             s.acknowledgeAndAdvance(S::tonesTour);
             s.acknowledgeAndAdvance(S::aiRefinement);
         },
         S::aiRefinement, 1},
        {"all complete: resume gives done, advance finishes", true,
         [](OnboardingState& s) {
             for (S step : allOnboardingSteps())
                 if (step != S::done) {
                     // The set is read, extended and written back whole. With every step but done
                     // acknowledged, resume lands on done, and advance from done finishes.
                     auto acknowledged = s.acknowledgedSteps.get();
                     acknowledged.insert(step);
                     s.acknowledgedSteps.set(acknowledged);
                 }
             s.resumeAtFirstIncompleteStep();
             EXPECT_EQ(s.step.get(), S::done);
             s.advance();
         },
         S::done, 1},
        {"advance without onFinished does nothing past the end", false,
         [](OnboardingState& s) {
             // With no onFinished, advance from aiRefinement neither moves to done nor finishes,
             // so the step and the count both stay.
             s.onFinished = nullptr;
             s.step.set(S::aiRefinement);
             s.advance();
         },
         S::aiRefinement, 0},
    };
    for (const auto& c : cases) {
        // Each source gets either the fixture's granted raw value or the not-granted value it
        // starts with; input monitoring's granted value is 0, so its pair runs the other way
        // round.
        mic.setRawStatus(c.allGranted ? 3 : 0);
        speech.setRawStatus(c.allGranted ? 3 : 0);
        ax.setRawStatus(c.allGranted ? 1 : 0);
        input.setRawStatus(c.allGranted ? 0 : 2);
        // Refreshed before the new state is made, so the state starts with the case's map already
        // stored.
        permissions.refresh();
        state = makeState();
        // Cleared per case so that finishedCalls counts only this case's walk.
        finished = 0;
        c.walk(*state);
        EXPECT_EQ(state->step.get(), c.expected) << c.name;
        EXPECT_EQ(finished, c.finishedCalls) << c.name;
        // Drains whatever the case left queued on main before the next case replaces the state.
        main.runUntilIdle();
    }
}

TEST_F(OnboardingStateTest, AMissingEntryOrAnyOtherStateCountsAsNotGranted) {
    // bothGranted needs a granted entry for both kinds. A missing entry, unknown, denied and
    // notDetermined all count as not granted, and done is never complete.
    permissions.states.set({{K::microphone, PermissionState::granted}});
    EXPECT_FALSE(state->bothGranted(K::microphone, K::speech)) << "no speech entry";
    EXPECT_FALSE(state->isComplete(S::microphone));
    for (auto other : {PermissionState::unknown, PermissionState::denied, PermissionState::notDetermined}) {
        permissions.states.set({{K::microphone, PermissionState::granted}, {K::speech, other}});
        EXPECT_FALSE(state->bothGranted(K::microphone, K::speech));
    }
    permissions.states.set({{K::microphone, PermissionState::granted}, {K::speech, PermissionState::granted}});
    EXPECT_TRUE(state->bothGranted(K::microphone, K::speech));
    EXPECT_TRUE(state->isComplete(S::microphone));
    EXPECT_FALSE(state->isComplete(S::done));
    permissions.states.set({});
    EXPECT_FALSE(state->isComplete(S::accessibility));
    // The deferral makes accessibility complete even with an empty map.
    state->permissionsDeferred.set(true);
    EXPECT_TRUE(state->isComplete(S::accessibility)) << "deferred counts as complete";
}

TEST_F(OnboardingStateTest, AfterAReplayPermissionStepsStayPassedOverAndAcknowledgedOnesAreShownAgain) {
    // With all granted, acknowledgeUpTo(tryItNow) leaves the state on notepadTour. replay returns
    // to welcome and empties acknowledgedSteps, yet the granted permission pages are still passed
    // over.
    grantAll();
    acknowledgeUpTo(S::tryItNow);
    EXPECT_EQ(state->step.get(), S::notepadTour);
    state->replay();
    EXPECT_EQ(state->step.get(), S::welcome);
    EXPECT_TRUE(state->acknowledgedSteps.get().empty());
    state->acknowledgeAndAdvance(S::welcome);
    EXPECT_EQ(state->step.get(), S::permissionsOverview);
    state->acknowledgeAndAdvance(S::permissionsOverview);
    EXPECT_EQ(state->step.get(), S::engineHotkey) << "microphone and accessibility stay passed over";

    // A deferral survives the replay.
    state->permissionsDeferred.set(true);
    state->replay();
    EXPECT_TRUE(state->permissionsDeferred.get());
}

// ---- permission deliveries in virtual time ----

TEST_F(OnboardingStateTest, MicrophoneStepMovesOnOnlyOnceBothItsPermissionsAreGranted) {
    state->step.set(S::microphone);
    main.runUntilIdle();
    // Only the microphone is granted; the page needs speech as well, so five seconds pass with no
    // move.
    grant({K::microphone});
    main.advance(platform::seconds(5));
    EXPECT_EQ(state->step.get(), S::microphone) << "the microphone alone does nothing";

    grant({K::speech});
    // The move waits 1200 ms after the speech delivery: at 1199 ms the page is still shown, and
    // one more millisecond moves it and marks microphone acknowledged.
    main.advance(platform::milliseconds(1199));
    EXPECT_EQ(state->step.get(), S::microphone);
    main.advance(platform::milliseconds(1));
    EXPECT_EQ(state->step.get(), S::accessibility);
    EXPECT_TRUE(state->acknowledgedSteps.get().count(S::microphone));
}

TEST_F(OnboardingStateTest, AccessibilityStepMovesOnAfterItsPause) {
    // The accessibility page needs accessibility and input monitoring, and after the same 1200 ms
    // pause it moves to engineHotkey.
    state->step.set(S::accessibility);
    grant({K::accessibility, K::inputMonitoring});
    main.advance(platform::milliseconds(1200));
    EXPECT_EQ(state->step.get(), S::engineHotkey);
}

TEST_F(OnboardingStateTest, BackWithinThePauseCancelsTheMove) {
    state->step.set(S::microphone);
    grant({K::microphone, K::speech});
    // Back 600 ms into the 1200 ms pause goes from microphone to permissionsOverview; the pending
    // move never lands and microphone stays unacknowledged.
    main.advance(platform::milliseconds(600));
    state->goBack();
    main.advance(platform::seconds(2));
    EXPECT_EQ(state->step.get(), S::permissionsOverview);
    EXPECT_FALSE(state->acknowledgedSteps.get().count(S::microphone));
}

TEST_F(OnboardingStateTest, APermissionPageReachedWithBackStaysUntilLeft) {
    grantAll();
    // Back from engineHotkey with all granted shows accessibility, and neither a delivery nor
    // three seconds move a page reached this way.
    state->step.set(S::engineHotkey);
    state->goBack();
    ASSERT_EQ(state->step.get(), S::accessibility);
    deliver();
    main.advance(platform::seconds(3));
    EXPECT_EQ(state->step.get(), S::accessibility) << "held after Back";
    // Back again shows microphone, which is held the same way through three deliveries.
    state->goBack();
    for (int i = 0; i < 3; ++i) deliver();
    main.advance(platform::seconds(3));
    EXPECT_EQ(state->step.get(), S::microphone);

    // Access lost and given again while shown: the page moves on as on a first visit.
    speech.setRawStatus(1);
    deliver();
    speech.setRawStatus(3);
    deliver();
    main.advance(platform::milliseconds(1200));
    EXPECT_EQ(state->step.get(), S::engineHotkey);

    // A replay walks forward again: the hold is gone.
    state->replay();
    // With the microphone taken away, the walk from welcome stops on its page, where the later
    // grant moves on after the usual pause.
    mic.setRawStatus(0);
    deliver();
    state->acknowledgeAndAdvance(S::welcome);
    state->acknowledgeAndAdvance(S::permissionsOverview);
    ASSERT_EQ(state->step.get(), S::microphone);
    mic.setRawStatus(3);
    deliver();
    main.advance(platform::milliseconds(1200));
    EXPECT_EQ(state->step.get(), S::engineHotkey);
}

TEST_F(OnboardingStateTest, ThreeDeliveriesGiveOneAdvance) {
    // Three deliveries arrive 100 ms apart while microphone is ready, but there is only one move,
    // to the not-granted accessibility page.
    grant({K::microphone, K::speech});
    state->step.set(S::microphone);
    for (int i = 0; i < 3; ++i) {
        deliver();
        main.advance(platform::milliseconds(100));
    }
    main.advance(platform::seconds(2));
    EXPECT_EQ(state->step.get(), S::accessibility) << "the first run moved on, the others found another step";
}

TEST_F(OnboardingStateTest, ADeliveryOnAnotherStepDoesNothing) {
    // Grants shown on other pages neither move the step nor acknowledge anything; on later rounds
    // grantAll changes no source but still publishes a delivery.
    for (S shown : {S::welcome, S::permissionsOverview, S::engineHotkey, S::aiRefinement}) {
        state->step.set(shown);
        grantAll();
        main.advance(platform::seconds(3));
        EXPECT_EQ(state->step.get(), shown);
        EXPECT_TRUE(state->acknowledgedSteps.get().empty());
    }
}

TEST_F(OnboardingStateTest, AReleasedStateIgnoresItsPendingWorkAndDeliveries) {
    state->step.set(S::microphone);
    grant({K::microphone, K::speech});
    main.advance(platform::milliseconds(100));
    // The pending timer shows that the move is scheduled before the state is destroyed; the test
    // passes if that timer and a later delivery run without touching the state.
    ASSERT_GT(main.pendingTimers(), 0u) << "the advance is scheduled";
    state.reset();
    main.advance(platform::seconds(2));  // would touch the freed state
    permissions.refresh();
    main.runUntilIdle();
    SUCCEED();
}

TEST_F(OnboardingStateTest, DeliveriesReadTheMapTheManagerStored) {
    // The manager hands subscribers the new map before storing it: the hop
    // to the main executor makes the state read the new one.
    state->step.set(S::microphone);
    mic.setRawStatus(3);
    speech.setRawStatus(3);
    permissions.refresh();
    // 1200 ms after the single refresh, the state has read the stored map with both grants and
    // moved on.
    main.advance(platform::milliseconds(1200));
    EXPECT_EQ(state->step.get(), S::accessibility);
}

}  // namespace
}  // namespace parlowen
