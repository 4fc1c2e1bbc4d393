#include "platform/keyevents/PortalBindSchedule.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"

namespace platform {
void PrintTo(PortalBindSchedule::Step step, std::ostream* out) {
    constexpr const char* names[] = {"wait", "bind", "unbind", "giveUp"};
    *out << names[static_cast<int>(step)];
}
}  // namespace platform

namespace {

using namespace std::chrono_literals;
using platform::PortalBindSchedule;
using Step = PortalBindSchedule::Step;

// A schedule as an open source starts it, on a virtual clock.
class PortalBindScheduleTest : public ::testing::Test {
protected:
    Step next() { return schedule.next(clock.now(), false); }
    // Takes the bind step and sends the request.
    ::testing::AssertionResult binds() {
        const Step step = next();
        if (step != Step::bind) return ::testing::AssertionFailure() << "step " << ::testing::PrintToString(step);
        schedule.started();
        return ::testing::AssertionSuccess();
    }
    // The gestures are asked for and refused.
    void refusedOnce() {
        schedule.changed();
        ASSERT_TRUE(binds());
        schedule.refused(clock.now());
        ASSERT_TRUE(schedule.isRefused());
    }

    platform::ManualExecutor clock;
    PortalBindSchedule schedule{{1s, 4s}};
    void SetUp() override { schedule.restart(); }
};

// Asked again after each refusal, a delay that doubles up to the limit
// later, never before; held, the next refusal waits the first delay again.
TEST_F(PortalBindScheduleTest, ARefusalIsAskedAgainAfterADelayThatDoublesUpToItsLimit) {
    ASSERT_TRUE(binds());
    EXPECT_EQ(next(), Step::wait) << "one request at a time";
    for (auto delay : {1s, 2s, 4s, 4s}) {
        EXPECT_EQ(schedule.refused(clock.now()), delay);
        clock.advance(delay - 1ms);
        EXPECT_EQ(next(), Step::wait) << "asked before its delay of " << delay.count() << " s";
        clock.advance(1ms);
        ASSERT_TRUE(binds()) << "after " << delay.count() << " s";
    }
    EXPECT_TRUE(schedule.held());
    EXPECT_FALSE(schedule.isRefused());
    EXPECT_FALSE(schedule.retryAt());
    EXPECT_EQ(next(), Step::wait);
    schedule.changed();
    ASSERT_TRUE(binds());
    EXPECT_EQ(schedule.refused(clock.now()), 1s);
}

// Asked again at once (the user, the desktop's service back) only while
// refused; changes are bound whether refused or not.
TEST_F(PortalBindScheduleTest, AskingAgainBindsAtOnceOnlyWhileRefused) {
    ASSERT_TRUE(binds());
    EXPECT_FALSE(schedule.held()) << "not refused before";
    schedule.askAgain();
    EXPECT_EQ(next(), Step::wait) << "the gestures are held: nothing to ask";

    refusedOnce();
    schedule.askAgain();
    ASSERT_TRUE(binds()) << "asked again without waiting for the delay";
    schedule.refused(clock.now());
    schedule.changed();
    ASSERT_TRUE(binds()) << "a change is bound without waiting";
}

// A change made while a request is under way is bound once it is answered,
// whatever the answer; without gestures the session is only closed, which
// leaves nothing refused.
TEST_F(PortalBindScheduleTest, AChangeDuringARequestIsBoundAfterItsAnswer) {
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "refused");
        schedule.restart();
        ASSERT_TRUE(binds());
        schedule.changed();
        EXPECT_EQ(next(), Step::wait);
        if (held)
            schedule.held();
        else
            schedule.refused(clock.now());
        ASSERT_TRUE(binds());
    }
    schedule.changed();
    schedule.held();
    EXPECT_EQ(schedule.next(clock.now(), true), Step::unbind);
    EXPECT_EQ(schedule.next(clock.now(), true), Step::wait);
}

// What comes while a request is under way waits for its answer: the
// desktop's service back (on a desktop the request itself starts it), or
// the retry falling due (the user asked again just before it). Once the
// gestures are held nothing is asked again: a second session would replace
// the first and leave a moment with no gesture bound, in which a press
// types its key into the user's field.
TEST_F(PortalBindScheduleTest, WhatComesWhileARequestIsUnderWayIsNotAskedOnceItHolds) {
    for (bool serviceBack : {true, false}) {
        SCOPED_TRACE(serviceBack ? "the service came back" : "the retry fell due");
        schedule.restart();
        refusedOnce();
        if (serviceBack) {
            clock.advance(1s);
            ASSERT_TRUE(binds());
            schedule.askAgain();
        } else {
            clock.advance(900ms);
            schedule.askAgain();
            ASSERT_TRUE(binds());
            clock.advance(200ms);
        }
        EXPECT_EQ(next(), Step::wait);
        EXPECT_TRUE(schedule.held());
        EXPECT_EQ(next(), Step::wait) << "bound a second time";
        clock.advance(1h);
        EXPECT_EQ(next(), Step::wait);
    }
}

// The request fails after all: the desktop's service that came back
// meanwhile is asked at once; a retry that fell due meanwhile counts for
// nothing, the next waits its own (doubled) delay.
TEST_F(PortalBindScheduleTest, WhatComesWhileARequestIsUnderWayCountsWhenItFails) {
    refusedOnce();
    schedule.askAgain();
    ASSERT_TRUE(binds());
    schedule.askAgain();
    EXPECT_EQ(schedule.refused(clock.now()), 2s);
    ASSERT_TRUE(binds()) << "the service came back while the request was under way";

    clock.advance(2500ms);  // its retry falls due while the request is under way
    EXPECT_EQ(next(), Step::wait);
    EXPECT_EQ(schedule.refused(clock.now()), 4s);
    EXPECT_EQ(next(), Step::wait) << "asked at once for a retry that fell due meanwhile";
    clock.advance(4s - 1ms);
    EXPECT_EQ(next(), Step::wait) << "asked before its delay";
    clock.advance(1ms);
    EXPECT_TRUE(binds());
}

// A request whose call found no answer in time stays under way: the
// desktop's service coming back, or the retry of an earlier refusal, asks
// nothing more, and a late answer holds the gestures. Unanswered for the
// whole bound, it is given up, after which it counts as refused.
TEST_F(PortalBindScheduleTest, AnUnansweredRequestStaysUnderWayUntilItsBound) {
    PortalBindSchedule bounded{{.firstRetry = 1s, .lastRetry = 4s, .answerBound = 10s}};
    schedule = bounded;
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered late" : "never answered");
        schedule.restart();
        refusedOnce();
        clock.advance(1s);
        ASSERT_TRUE(binds());
        schedule.unanswered(clock.now());
        EXPECT_EQ(schedule.retryAt(), clock.now() + 10s);
        schedule.askAgain();
        clock.advance(10s - 1ms);
        EXPECT_EQ(next(), Step::wait) << "asked again while the request was under way";
        if (answered) {
            EXPECT_TRUE(schedule.held());
            clock.advance(1h);
            EXPECT_EQ(next(), Step::wait);
            continue;
        }
        clock.advance(1ms);
        EXPECT_EQ(next(), Step::giveUp);
        schedule.refused(clock.now());
        EXPECT_TRUE(schedule.isRefused());
        clock.advance(2s);
        EXPECT_TRUE(binds());
    }
}

// A desktop that does not answer in time is as good as one that refuses:
// no gesture arrives meanwhile, which the source says, once however long
// the request stays under way. Its late answer ends that, as a binding
// after a refusal does; given up, the request stays refused and is asked
// again, which says nothing new.
TEST_F(PortalBindScheduleTest, AnUnansweredRequestCountsAsRefusedUntilItsAnswer) {
    schedule = PortalBindSchedule{{.firstRetry = 1s, .lastRetry = 4s, .answerBound = 10s}};
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered late" : "never answered");
        schedule.restart();
        ASSERT_TRUE(binds());
        EXPECT_FALSE(schedule.isRefused());
        EXPECT_TRUE(schedule.unanswered(clock.now())) << "not said";
        EXPECT_TRUE(schedule.isRefused());
        clock.advance(5s);
        EXPECT_EQ(next(), Step::wait) << "asked a second time while the first is under way";
        EXPECT_TRUE(schedule.isRefused());
        if (answered) {
            EXPECT_TRUE(schedule.held()) << "the binding that ends it is not said";
            EXPECT_FALSE(schedule.isRefused());
            continue;
        }
        clock.advance(5s);
        ASSERT_EQ(next(), Step::giveUp);
        schedule.refused(clock.now());
        clock.advance(1s);
        ASSERT_TRUE(binds());
        EXPECT_FALSE(schedule.unanswered(clock.now())) << "said a second time";
        EXPECT_TRUE(schedule.isRefused());
    }
}

}  // namespace
