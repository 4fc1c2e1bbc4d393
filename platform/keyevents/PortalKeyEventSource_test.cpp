#include <linux/input-event-codes.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/keyevents/KeyEventSource.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/LogSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/GlobalShortcutsPortal.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/Services.h"

namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::KeyEventType;
namespace Flag = platform::KeyEventFlag;

TEST(PortalTrigger, NamesCombinationsAsThePortalWritesThem) {
    struct Case {
        std::uint16_t keyCode;
        std::uint64_t modifiers;
        const char* expected;
    } cases[] = {
        {2, Flag::control | Flag::option, "CTRL+ALT+d"},
        {49, Flag::command, "LOGO+space"},
        {1, Flag::shift | Flag::command | Flag::control, "CTRL+SHIFT+LOGO+s"},
        {96, Flag::option, "ALT+F5"},
        {18, 0, "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::portalTrigger(c.keyCode, c.modifiers), c.expected) << c.expected;
    EXPECT_EQ(platform::portalTrigger(63, Flag::control), std::nullopt);  // the Function key
}

// Events the source hands over, for the test thread to wait on.
class Recorder {
public:
    platform::KeyEventSource::Handler handler() {
        return [this](const KeyEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            changed_.notify_all();
            return platform::KeyEventVerdict::pass;
        };
    }
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<KeyEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyEvent> events_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
    return testsupport::waitUntil(f, timeout);
}

std::string triggerOf(const platform::KeyEventSource& source, const std::string& id) {
    for (const auto& t : source.desktopTriggers())
        if (t.id == id) return t.trigger;
    return "(unreported)";
}

// Counts the source's reports that its problem changed. A report comes on
// the source's thread once its state has changed, so a moment after the
// state reads changed: reached() waits for it.
struct ProblemReports {
    std::atomic<int> count{0};
    void watch(platform::KeyEventSource& source) { source.setOnProblemChanged([this] { ++count; }); }
    ::testing::AssertionResult reached(int n) {
        if (eventually([&] { return count.load() == n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << count.load() << " reports, expected " << n;
    }
};

class PortalKeyEventSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kwin_ = new testsupport::KWinSession; }
    static void TearDownTestSuite() {
        delete kwin_;
        kwin_ = nullptr;
    }
    void SetUp() override { PARLOWEN_REQUIRE_OR_SKIP(kwin_->start()); }

    // The session's daemon logs, for a failure's message.
    static std::string logs() {
        std::string out;
        for (const auto& entry : std::filesystem::directory_iterator(kwin_->sandbox().root())) {
            if (entry.path().extension() != ".log") continue;
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
            out += "\n--- " + entry.path().filename().string() + "\n" + text;
        }
        return out;
    }

    static testsupport::KWinSession* kwin_;
};
testsupport::KWinSession* PortalKeyEventSourceTest::kwin_ = nullptr;

// A combination is bound with its preferred trigger; pressing it gives one
// key-down with its key and modifiers, held keys no second trigger.
TEST_F(PortalKeyEventSourceTest, ACombinationFiresOncePerPress) {
    auto source = platform::makePortalKeyEventSource(kwin_->environment());
    ASSERT_TRUE(source->canOpen());
    Recorder recorder;
    const platform::KeyBinding combo{"combo-2-786432", "Dictation", 2, Flag::control | Flag::option, false};
    source->setBindings({combo});
    ASSERT_TRUE(source->open(recorder.handler()));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, combo.id) != "(unreported)"; }))
        << "the desktop never reported the binding" << logs();
    EXPECT_EQ(triggerOf(*source, combo.id), "Ctrl+Alt+D");

    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}));
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.events().front(), (KeyEvent{KeyEventType::keyDown, 2, Flag::control | Flag::option, false}));
    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}));
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_FALSE(recorder.events()[1].autorepeat);
    source->close();
}

// A hold has no trigger the portal can name: it is bound without one, and
// once the user gives it one in the desktop's settings, holding that gives
// its key's down edge and letting go the up edge.
TEST_F(PortalKeyEventSourceTest, AHoldTheUserBoundInTheDesktopGivesPressAndRelease) {
    auto source = platform::makePortalKeyEventSource(kwin_->environment());
    Recorder recorder;
    std::atomic<int> reports{0};
    source->setOnDesktopTriggersChanged([&] { ++reports; });
    const platform::KeyBinding hold{"hold-61", "Dictation (hold to talk)", 61, 0, true};
    const platform::KeyBinding combo{"combo-1-786432", "Read aloud", 1, Flag::control | Flag::option, false};
    source->setBindings({hold, combo});
    ASSERT_TRUE(source->open(recorder.handler()));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, hold.id) != "(unreported)"; })) << logs();
    EXPECT_EQ(triggerOf(*source, hold.id), "");
    const int before = reports.load();

    constexpr int ctrlAltJ = 0x04000000 | 0x08000000 | 0x4A;
    ASSERT_TRUE(kwin_->assignGlobalShortcut("parlowen", hold.id, ctrlAltJ));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, hold.id) == "Ctrl+Alt+J"; }))
        << "now " << triggerOf(*source, hold.id) << logs();
    // The report is told after the trigger is stored, from the source's own thread.
    EXPECT_TRUE(eventually([&] { return reports.load() > before; })) << logs();

    for (auto code : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_J}) ASSERT_TRUE(kwin_->key(code, true));
    ASSERT_TRUE(recorder.waitForCount(1)) << logs();
    EXPECT_EQ(recorder.events()[0], (KeyEvent{KeyEventType::flagsChanged, 61, platform::modifierKeyFlags(61), false}));
    for (auto code : {KEY_J, KEY_LEFTALT, KEY_LEFTCTRL}) ASSERT_TRUE(kwin_->key(code, false));
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.events()[1], (KeyEvent{KeyEventType::flagsChanged, 61, 0, false}));
    EXPECT_EQ(recorder.events().size(), 2u);
}

// A changed gesture is bound anew: the new trigger fires, the old one no
// longer does.
TEST_F(PortalKeyEventSourceTest, ChangedGesturesAreBoundAnew) {
    auto source = platform::makePortalKeyEventSource(kwin_->environment());
    Recorder recorder;
    const platform::KeyBinding first{"combo-3-786432", "Notepad", 3, Flag::control | Flag::option, false};
    const platform::KeyBinding second{"combo-5-786432", "Notepad", 5, Flag::control | Flag::option, false};
    source->setBindings({first});
    ASSERT_TRUE(source->open(recorder.handler()));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, first.id) == "Ctrl+Alt+F"; })) << logs();

    source->setBindings({second});
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, second.id) == "Ctrl+Alt+G"; })) << logs();
    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_F}));
    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_G}));
    ASSERT_TRUE(recorder.waitForCount(1));
    // The old trigger, pressed first, would have arrived first.
    EXPECT_EQ(recorder.events().front().keyCode, 5);
}

// The desktop's shortcut service (the portal's KDE back-end) crashes while
// the gestures are bound: the portal keeps their session, which nothing
// serves any more. The source says so, and binds them again as soon as the
// service is back, with no retry due; a press then arrives again.
TEST_F(PortalKeyEventSourceTest, AShortcutServiceThatCrashesIsReportedAndBindsAgainWhenBack) {
    // Outlives the source, which reports to it.
    ProblemReports reports;
    // No retry comes by itself while the test runs.
    auto source = platform::makePortalKeyEventSource(kwin_->environment(), {std::chrono::minutes(10),
                                                                            std::chrono::minutes(10)});
    Recorder recorder;
    reports.watch(*source);
    const platform::KeyBinding combo{"combo-40-786432", "Read aloud", 40, Flag::control | Flag::option, false};
    source->setBindings({combo});
    ASSERT_TRUE(source->open(recorder.handler()));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, combo.id) == "Ctrl+Alt+K"; })) << logs();
    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_K}));
    ASSERT_TRUE(recorder.waitForCount(1)) << logs();

    ASSERT_TRUE(kwin_->crashPortalBackEnd());
    EXPECT_TRUE(eventually([&] { return source->problem() == platform::KeySourceProblem::shortcutsRefused; }))
        << "the crash went unnoticed" << logs();
    EXPECT_TRUE(reports.reached(1));

    ASSERT_TRUE(kwin_->startPortalBackEnd());
    EXPECT_TRUE(eventually([&] { return source->problem() == platform::KeySourceProblem::none; }))
        << "not bound again" << logs();
    EXPECT_TRUE(reports.reached(2));
    ASSERT_TRUE(kwin_->chord({KEY_LEFTCTRL, KEY_LEFTALT, KEY_K}));
    EXPECT_TRUE(recorder.waitForCount(2)) << "the gesture stayed dead" << logs();
    source->close();
}

// ---- against a scripted portal on a private bus ----

using testsupport::GlobalShortcutsPortal;
using platform::KeySourceProblem;

class PortalRefusalTest : public ::testing::Test {
protected:
    void SetUp() override { PARLOWEN_REQUIRE_OR_SKIP(bus.start()); }

    std::unique_ptr<platform::KeyEventSource> opened(platform::PortalKeyEventSourceOptions options) {
        auto source = platform::makePortalKeyEventSource(bus.environment(), options);
        reports.watch(*source);
        source->setBindings({combo});
        EXPECT_TRUE(source->open(recorder.handler()));
        return source;
    }

    testsupport::DbusSession bus;
    Recorder recorder;
    ProblemReports reports;
    const platform::KeyBinding combo{"combo-2-786432", "Dictation", 2, Flag::control | Flag::option, false};
    static constexpr platform::PortalKeyEventSourceOptions kQuickRetries{std::chrono::milliseconds(100),
                                                                        std::chrono::milliseconds(200)};
    // No retry comes by itself while a test runs.
    static constexpr platform::PortalKeyEventSourceOptions kNoTimelyRetry{std::chrono::minutes(10),
                                                                         std::chrono::minutes(10)};
};

// Without the portal there is nothing to bind with and nothing to grant.
TEST_F(PortalRefusalTest, WithoutThePortalTheSourceCannotOpenAndSaysWhy) {
    auto source = platform::makePortalKeyEventSource(bus.environment());
    EXPECT_FALSE(source->canOpen());
    EXPECT_FALSE(source->open(recorder.handler()));
    EXPECT_EQ(source->problem(), KeySourceProblem::noShortcutsPortal);
    platform::InputMonitoringPermissionSource permission(*source);
    EXPECT_EQ(permission.rawStatus(), 1);
    EXPECT_EQ(permission.rawObstacle(), 1);
}

// The portal lists GlobalShortcuts but its desktop service cannot serve it:
// the source says so (the permission reads as missing, with the reason), and
// binds the gestures by itself once the service serves; a press then arrives.
TEST_F(PortalRefusalTest, ARefusedSessionIsReportedAndBoundOnceTheDesktopServes) {
    for (auto refusal : {GlobalShortcutsPortal::Service::refusing, GlobalShortcutsPortal::Service::failing}) {
        SCOPED_TRACE(refusal == GlobalShortcutsPortal::Service::refusing ? "refused by response" : "call failed");
        GlobalShortcutsPortal portal;
        ASSERT_TRUE(portal.start(bus.address(), refusal));
        reports.count = 0;
        auto source = opened(kQuickRetries);
        platform::InputMonitoringPermissionSource permission(*source);
        ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
        EXPECT_TRUE(reports.reached(1));
        EXPECT_EQ(permission.rawStatus(), 1);
        EXPECT_EQ(permission.rawObstacle(), 2);
        // Asked again, a little later each time, while it refuses.
        ASSERT_TRUE(portal.waitForSessionRequests(3, 10s));
        EXPECT_EQ(reports.count.load(), 1) << "one report per refusal, not per attempt";

        portal.setService(GlobalShortcutsPortal::Service::serving);
        ASSERT_TRUE(portal.waitForBound(10s));
        EXPECT_EQ(portal.bound(), (std::vector<GlobalShortcutsPortal::Shortcut>{
                                      {combo.id, combo.description, "CTRL+ALT+d"}}));
        ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
        EXPECT_TRUE(reports.reached(2));
        EXPECT_EQ(permission.rawStatus(), 0);
        EXPECT_EQ(permission.rawObstacle(), 0);
        EXPECT_TRUE(eventually([&] { return triggerOf(*source, combo.id) == "CTRL+ALT+d"; }))
            << triggerOf(*source, combo.id);

        const std::size_t before = recorder.events().size();
        portal.press(combo.id);
        ASSERT_TRUE(recorder.waitForCount(before + 1));
        EXPECT_EQ(recorder.events().back(), (KeyEvent{KeyEventType::keyDown, 2, Flag::control | Flag::option, false}));
        source->close();
    }
}

// A refused source does not wait for its next turn when the desktop's
// portal comes back, nor when the user asks to try again.
TEST_F(PortalRefusalTest, ANewPortalOrTheUsersTryAgainBindsAtOnce) {
    {
        GlobalShortcutsPortal refusing;
        ASSERT_TRUE(refusing.start(bus.address(), GlobalShortcutsPortal::Service::refusing));
        auto source = opened(kNoTimelyRetry);
        ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
        refusing.stop();
        GlobalShortcutsPortal restarted;
        ASSERT_TRUE(restarted.start(bus.address()));
        EXPECT_TRUE(restarted.waitForBound(10s)) << "a new portal on the bus is asked at once";
        EXPECT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    }
    {
        GlobalShortcutsPortal portal;
        ASSERT_TRUE(portal.start(bus.address(), GlobalShortcutsPortal::Service::refusing));
        auto source = opened(kNoTimelyRetry);
        ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
        portal.setService(GlobalShortcutsPortal::Service::serving);
        platform::InputMonitoringPermissionSource permission(*source);
        platform::ManualExecutor main;
        testsupport::runToEnd(main, permission.request());
        EXPECT_TRUE(portal.waitForBound(10s)) << "the request asks again at once";
        EXPECT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    }
}

// A desktop that starts the service behind the portal on demand may, on a
// busy machine, answer the session's call only after the source stopped
// waiting for the call. The request is still under way: no second session
// is asked for (the desktop would refuse one of two sessions of the same
// name and close the other, leaving the gestures unbound while the user
// presses them). Meanwhile no gesture arrives, which is reported as a
// refusal is; the late answer binds the gestures, which is reported too,
// and a press arrives.
TEST_F(PortalRefusalTest, ASessionCallAnsweredAfterItsTimeoutIsReportedAndBindsTheGesturesWithNoSecondSession) {
    platform::ScopedLogCapture log;
    GlobalShortcutsPortal portal;
    ASSERT_TRUE(portal.start(bus.address(), GlobalShortcutsPortal::Service::answeringLate));
    auto source = opened({.firstRetry = 100ms, .lastRetry = 200ms, .callTimeout = 200ms});
    ASSERT_TRUE(portal.waitForSessionRequests(1, 10s));
    // The call's time runs out.
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }))
        << ::testing::PrintToString(log->messages());
    EXPECT_TRUE(reports.reached(1));

    portal.answerHeldCalls();
    ASSERT_TRUE(portal.waitForBound(10s));
    EXPECT_EQ(portal.sessionRequests(), 1) << ::testing::PrintToString(log->messages());
    EXPECT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    EXPECT_TRUE(reports.reached(2));
    portal.press(combo.id);
    EXPECT_TRUE(recorder.waitForCount(1));
    source->close();
}

// An answer that never comes is given up after its bound: then the request
// counts as refused, which is reported, and the gestures are asked for again.
TEST_F(PortalRefusalTest, ASessionCallThatIsNeverAnsweredIsGivenUpAndAskedAgain) {
    platform::ScopedLogCapture log;
    GlobalShortcutsPortal portal;
    ASSERT_TRUE(portal.start(bus.address(), GlobalShortcutsPortal::Service::answeringLate));
    auto source = opened({.firstRetry = 100ms, .lastRetry = 200ms, .callTimeout = 100ms, .answerBound = 300ms});
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
    EXPECT_TRUE(reports.reached(1));
    ASSERT_TRUE(portal.waitForSessionRequests(2, 10s)) << "not asked again\n"
                                                       << ::testing::PrintToString(log->messages());
    portal.answerHeldCalls();
    ASSERT_TRUE(portal.waitForBound(10s));
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    source->close();
}

// The desktop's portal stops while the gestures are bound (a crash): they
// are gone with its session, which the source says, and the next portal
// binds them again.
TEST_F(PortalRefusalTest, APortalThatGoesAwayTakesTheGesturesAlongAndTheNextOneBindsThem) {
    GlobalShortcutsPortal first;
    ASSERT_TRUE(first.start(bus.address()));
    auto source = opened(kNoTimelyRetry);
    ASSERT_TRUE(first.waitForBound(10s));
    ASSERT_TRUE(eventually([&] { return triggerOf(*source, combo.id) != "(unreported)"; }));
    EXPECT_EQ(source->problem(), KeySourceProblem::none);

    first.stop();
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
    EXPECT_TRUE(reports.reached(1));

    GlobalShortcutsPortal second;
    ASSERT_TRUE(second.start(bus.address()));
    ASSERT_TRUE(second.waitForBound(10s));
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    second.press(combo.id);
    EXPECT_TRUE(recorder.waitForCount(1));
}

// The portal restarts while the desktop's service behind it goes on and
// keeps the session the dead portal made (KDE's does), whose shortcuts
// keep their keys. The new portal would name a session asked by the same
// connection as before after that one, which the service refuses and then
// closes, letting the keys go to the user's program. The source asks the
// new portal at once from a connection of its own: the first session is
// bound while the old one still holds the keys, which are never let go,
// and presses arrive again.
TEST_F(PortalRefusalTest, APortalThatRestartsOverItsServiceBindsAtTheFirstRequestAndNeverLetsTheKeysGo) {
    GlobalShortcutsPortal::BackEnd service;
    GlobalShortcutsPortal first;
    ASSERT_TRUE(first.start(bus.address(), GlobalShortcutsPortal::Service::serving, service));
    auto source = opened(kNoTimelyRetry);
    ASSERT_TRUE(first.waitForBound(10s));

    first.stop();
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::shortcutsRefused; }));
    GlobalShortcutsPortal second;
    ASSERT_TRUE(second.start(bus.address(), GlobalShortcutsPortal::Service::serving, service));
    EXPECT_TRUE(second.waitForBound(10s)) << second.sessionRequests() << " session requests";
    EXPECT_EQ(second.sessionRequests(), 1);
    EXPECT_EQ(service.keysLetGo(), 0);
    ASSERT_TRUE(eventually([&] { return source->problem() == KeySourceProblem::none; }));
    EXPECT_TRUE(reports.reached(2));
    second.press(combo.id);
    EXPECT_TRUE(recorder.waitForCount(1));
}

}  // namespace
