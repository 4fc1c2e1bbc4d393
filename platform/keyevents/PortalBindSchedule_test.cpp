#include "platform/keyevents/PortalBindSchedule.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"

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
        if (step != Step::bind) return ::testing::AssertionFailure() << "step " << static_cast<int>(step);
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

}  // namespace
