/*
 * Tests drive AppDelegate through launch, reopen and termination using fakes in place of its
 * services. The fixture builds delegates whose terminate and coordinator-factory callbacks bump
 * counters in shared fields, so counts stay readable after the delegate owns the coordinator.
 * FakeAlertPresenter records each alert and replays a queued button index, and ScopedLogCapture
 * collects log lines. An answer must be queued with answerNext before launch, because the alert is
 * shown inside launch. One test routes reopen requests from later starts through SingleInstance
 * and a ManualExecutor to the delegate.
 */
#include <gtest/gtest.h>

#include "Parlowen/shell/AppDelegate.h"
#include "Parlowen/shell/SingleInstance.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/testing/FakeAlertPresenter.h"

namespace parlowen {
namespace {

using Status = BundleLocation::Status;

// One counter per coordinator event, shared by every FakeCoordinator a test builds.
struct CoordinatorCalls {
    int created = 0;
    int started = 0;
    int shutdowns = 0;
    int preferences = 0;
};

// Forwards each DelegateCoordinator call to a counter it only references, so the counts outlive
// the coordinator the delegate destroys.
class FakeCoordinator final : public DelegateCoordinator {
public:
    explicit FakeCoordinator(CoordinatorCalls& calls) : calls_(calls) {}
    void start() override { ++calls_.started; }
    void shutdown() override { ++calls_.shutdowns; }
    void openGeneralPreferences() override { ++calls_.preferences; }

private:
    CoordinatorCalls& calls_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    // Leaves createSettings and startCrashReporter empty; the tests below show launch still
    // finishes with them unset.
    AppDelegate makeDelegate(ExecutableLocation location) {
        return AppDelegate({
            .alerts = alerts,
            .terminate = [this] { ++terminations; },
            .location = std::move(location),
            .makeCoordinator =
                [this] {
                    // Counted at creation, so a test can tell "never created" (quit or
                    // termination) apart from "created but not started".
                    ++calls.created;
                    return std::make_unique<FakeCoordinator>(calls);
                },
            .hideMenuBarIcon = [this] { return hideMenuBarIcon; },
        });
    }

    // The `->` operator reaches the capture sink that find, contains and clear are called on.
    platform::ScopedLogCapture capture;
    platform::ui::FakeAlertPresenter alerts;
    CoordinatorCalls calls;
    int terminations = 0;
    // The hideMenuBarIcon lambda reads this on every call, so a test can flip it between reopen
    // calls.
    bool hideMenuBarIcon = false;
};

TEST_F(AppDelegateTest, InstalledLaunchLogsTheLocationAndStartsTheCoordinatorWithoutAlert) {
    // An applications location with the flag true needs no alert; the second launch shows launch
    // runs once, since created and started both stay at 1.
    auto delegate = makeDelegate({"/usr/bin/Parlowen", Status::applications, true});
    EXPECT_EQ(delegate.coordinator(), nullptr);
    delegate.launch();
    delegate.launch();

    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_NE(delegate.coordinator(), nullptr);
    EXPECT_EQ(calls.created, 1);
    EXPECT_EQ(calls.started, 1);
    auto line = capture->find("bundle path=");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, "bundle path=/usr/bin/Parlowen status=applications");
    EXPECT_EQ(line->level, platform::LogLevel::info);
    EXPECT_EQ(line->subsystem, "com.kelvatrum.Parlowen");
    EXPECT_EQ(line->category, "lifecycle");
    // A canonical location logs no error line.
    EXPECT_FALSE(capture->find("non-canonical"));
    EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppDelegateTest, UnexpectedLocationsAlertWithTheirTextAndContinueAnywayGoesOn) {
    const struct {
        Status status;
        const char* path;
        std::string informative;
    } cases[] = {
        {Status::derivedData, "/srv/Build/Products/Parlowen",
         "Parlowen looks like it's running from a development build folder (/srv/Build/Products/Parlowen) other "
         "than the one it was built in. Automatic updates are disabled because they would fail. Run it from its own "
         "build folder, or install Parlowen under /usr, /usr/local, /opt or ~/.local, for normal use."},
        {Status::translocated, "/tmp/AppTranslocation/Parlowen",
         "Parlowen is running from a temporary location (/tmp/AppTranslocation/Parlowen). Automatic updates are "
         "disabled because they would fail. To fix this, install Parlowen under /usr, /usr/local, /opt or ~/.local "
         "and launch it from there."},
        {Status::otherUnknown, "/home/ann/Downloads/Parlowen",
         "Parlowen is running from /home/ann/Downloads/Parlowen, which isn't a normal install location. Automatic "
         "updates are disabled. For normal use, install Parlowen under /usr, /usr/local, /opt or ~/.local, or run "
         "it from the build folder it was built in."},
    };
    // Each case builds a fresh delegate but shares alerts, calls and terminations, so it compares
    // against counts taken before the case.
    for (const auto& c : cases) {
        capture->clear();
        const std::size_t before = alerts.shown().size();
        const int startedBefore = calls.started;
        // Index 1 is the second button; it is queued before launch because the alert runs inside
        // launch.
        alerts.answerNext(1);  // "Continue anyway"
        auto delegate = makeDelegate({c.path, c.status, false});
        delegate.launch();

        ASSERT_EQ(alerts.shown().size(), before + 1);
        const auto& alert = alerts.shown().back();
        EXPECT_EQ(alert.messageText, "Parlowen is running from an unexpected location");
        EXPECT_EQ(alert.informativeText, c.informative);
        EXPECT_EQ(alert.style, platform::ui::AlertStyle::informational);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Quit", "Continue anyway"}));

        // The status name appears both in the info line and, in parentheses, at the end of the
        // error line.
        const std::string name(toString(c.status));
        EXPECT_TRUE(capture->contains("bundle path=" + std::string(c.path) + " status=" + name,
                                      platform::LogLevel::info));
        auto error = capture->find("non-canonical", platform::LogLevel::error);
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(error->message.ends_with("(" + name + ")")) << error->message;

        // Continuing anyway still creates and starts the coordinator and never terminates.
        EXPECT_EQ(calls.started, startedBefore + 1) << name;
        EXPECT_EQ(terminations, 0);
    }
}

TEST_F(AppDelegateTest, QuitTerminatesAtOnceAndNothingIsCreated) {
    // Index 0 is "Quit": terminate is called once and the factory is never reached.
    alerts.answerNext(0);  // "Quit"
    auto delegate = makeDelegate({"/home/ann/Downloads/Parlowen", Status::otherUnknown, false});
    delegate.launch();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(calls.created, 0);
    EXPECT_EQ(delegate.coordinator(), nullptr);

    // The terminate path then finds no coordinator.
    delegate.applicationWillTerminate();
    // Termination with no coordinator has nothing to shut down.
    EXPECT_EQ(calls.shutdowns, 0);
}

// run calls applicationWillTerminate and then returns -1, which matches neither button, so launch
// must notice termination after the alert and create nothing.
TEST_F(AppDelegateTest, TerminationWhileTheAlertIsUpStopsLaunching) {
    // A signal ends the alert's modal loop with no choice after the terminate path ran.
    class InterruptedAlerts final : public platform::ui::AlertPresenter {
    public:
        AppDelegate* delegate = nullptr;
        int run(const platform::ui::Alert&) override {
            delegate->applicationWillTerminate();
            return -1;
        }
    } interrupted;
    AppDelegate delegate({
        .alerts = interrupted,
        .terminate = [this] { ++terminations; },
        .location = {"/home/ann/Downloads/Parlowen", Status::otherUnknown, false},
        .makeCoordinator = [this] {
            ++calls.created;
            return std::make_unique<FakeCoordinator>(calls);
        },
        .hideMenuBarIcon = {},
    });
    // Set after construction, because the delegate needs the presenter first.
    interrupted.delegate = &delegate;
    delegate.launch();
    EXPECT_EQ(calls.created, 0);
    EXPECT_EQ(delegate.coordinator(), nullptr);
}

// Termination that comes first makes any later launch do nothing.
TEST_F(AppDelegateTest, TerminationBeforeLaunchMeansNoLaunch) {
    auto delegate = makeDelegate({"/usr/bin/Parlowen", Status::applications, true});
    delegate.applicationWillTerminate();
    delegate.launch();
    EXPECT_EQ(calls.created, 0);
}

TEST_F(AppDelegateTest, TerminationShutsTheCoordinatorDown) {
    auto delegate = makeDelegate({"/usr/bin/Parlowen", Status::applications, true});
    delegate.launch();
    delegate.applicationWillTerminate();
    EXPECT_EQ(calls.shutdowns, 1);
}

// Reopen returns true in every case here; preferences open only while the icon is hidden and a
// coordinator exists, whatever hasVisibleWindows is.
TEST_F(AppDelegateTest, ReopenOpensGeneralPreferencesOnlyWhileTheStatusItemIsHidden) {
    auto delegate = makeDelegate({"/usr/bin/Parlowen", Status::applications, true});
    hideMenuBarIcon = true;
    // Hidden, but with no coordinator before launch there is nothing to open.
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));  // no coordinator yet
    EXPECT_EQ(calls.preferences, 0);

    delegate.launch();
    hideMenuBarIcon = false;
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
    EXPECT_EQ(calls.preferences, 0);
    hideMenuBarIcon = true;
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_EQ(calls.preferences, 2);
}

TEST_F(AppDelegateTest, ASecondStartHandsItsReopenToTheRunningDelegate) {
    platform::ManualExecutor main;
    // A temporary XDG_RUNTIME_DIR keeps the socket away from any real instance.
    testsupport::TempDir runtime;
    const std::string socket =
        SingleInstance::socketPath(platform::Environment().with("XDG_RUNTIME_DIR", runtime.path().string()));
    auto delegate = makeDelegate({"/usr/bin/Parlowen", Status::applications, true});
    // As the program wires it: the reopen requests of later starts reach the delegate.
    std::vector<bool> answers;
    // The first instance on the socket becomes primary, and its callback runs on `main` when a
    // later start connects.
    SingleInstance running(socket, main,
                           [&] { answers.push_back(delegate.applicationShouldHandleReopen(false)); });
    ASSERT_EQ(running.role(), SingleInstance::Role::primary);
    delegate.launch();

    hideMenuBarIcon = true;
    // A second instance finds the primary and sends a reopen; runUntil drives the executor until
    // the callback has recorded an answer.
    EXPECT_EQ(SingleInstance(socket, main, {}).role(), SingleInstance::Role::secondary);
    ASSERT_TRUE(main.runUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(calls.preferences, 1);

    hideMenuBarIcon = false;
    EXPECT_EQ(SingleInstance(socket, main, {}).role(), SingleInstance::Role::secondary);
    ASSERT_TRUE(main.runUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(calls.preferences, 1) << "with the status item shown a reopen opens nothing";
    // Reopen is handled both times, whether or not it opened anything.
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
}

TEST_F(AppDelegateTest, LaunchCreatesSettingsThenReporterThenCoordinatorThenStarts) {
    // The same setup runs twice: 1 continues past the alert, 0 quits.
    for (int choice : {1, 0}) {  // "Continue anyway", then "Quit"
        SCOPED_TRACE(choice);
        std::vector<std::string> order;
        alerts.answerNext(choice);
        class Recording final : public DelegateCoordinator {
        public:
            explicit Recording(std::vector<std::string>& o) : order(o) {}
            void start() override { order.push_back("start"); }
            void shutdown() override {}
            void openGeneralPreferences() override {}
            std::vector<std::string>& order;
        };
        // Every callback appends to the one order vector, so the final sequence shows the call
        // order across all services.
        AppDelegate delegate({
            .alerts = alerts,
            .terminate = [&order] { order.push_back("terminate"); },
            .location = {"/home/ann/Downloads/Parlowen", Status::otherUnknown, false},
            .makeCoordinator = [&order]() -> std::unique_ptr<DelegateCoordinator> {
                order.push_back("coordinator");
                return std::make_unique<Recording>(order);
            },
            .hideMenuBarIcon = {},
            .createSettings = [&order] { order.push_back("settings"); },
            .startCrashReporter = [&order] { order.push_back("reporter"); },
        });
        delegate.launch();
        // After continuing, settings come before the reporter, and both before the coordinator is
        // built and started; after quitting, only terminate runs and none of the others.
        if (choice == 1)
            EXPECT_EQ(order, (std::vector<std::string>{"settings", "reporter", "coordinator", "start"}));
        else
            EXPECT_EQ(order, (std::vector<std::string>{"terminate"}));
    }
}

// With every optional service empty, launch, termination and reopen still complete: no coordinator
// is created and reopen still returns true.
TEST_F(AppDelegateTest, WithoutACoordinatorFactoryLaunchFinishesWithNone) {
    AppDelegate delegate({
        .alerts = alerts,
        .terminate = {},
        .location = {"/usr/bin/Parlowen", Status::applications, true},
        .makeCoordinator = {},
        .hideMenuBarIcon = {},
    });
    delegate.launch();
    EXPECT_EQ(delegate.coordinator(), nullptr);
    delegate.applicationWillTerminate();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
}

}  // namespace
}  // namespace parlowen
