// The focus snapshot against a real desktop: Xvfb with a window manager, the
// accessibility bus, and a Qt window with a line edit and a password field.

#include <gtest/gtest.h>

#include "Parlowen/dictation/FocusSnapshot.h"
#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/Services.h"
#include "platform/workspace/X11Workspace.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

// One desktop for the suite: the accessibility client keeps the first bus it
// connects to for the whole process, so every test must use that one.
class FocusSnapshotDesktopTest : public ::testing::Test {
protected:
    // The session is created once for the suite; starting it is left to each test's SetUp.
    static void SetUpTestSuite() { desktop_ = new testsupport::DesktopSession; }
    static void TearDownTestSuite() {
        // The accessibility client and the workspace are released before the session whose
        // environment they were built with is deleted.
        workspace_.reset();
        accessibility_.reset();
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        // Runs for every test; the shared client and workspace are built only the first time,
        // after the session has started.
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        if (!accessibility_) {
            desktop.exportToProcess();  // libatspi reads the process's own variables
            accessibility_ = std::make_unique<platform::AtspiAccessibility>(desktop.environment());
            workspace_ = std::make_unique<platform::X11Workspace>(desktop.environment());
        }
        // Trust is requested in every test, since FocusSnapshot::capture returns nothing without
        // it.
        ASSERT_TRUE(accessibility->requestTrust());
    }

    // A snapshot once the window's field has the focus.
    std::optional<FocusSnapshot> captureOf(pid_t pid) {
        std::optional<FocusSnapshot> snapshot;
        // Focus moves to a new window asynchronously, so capture is retried for up to 20 s until
        // the snapshot names the window's process. On timeout the last attempt is returned,
        // possibly another program's or none, and the caller asserts on it.
        testsupport::waitUntil(
            [&] {
                snapshot = FocusSnapshot::capture(*accessibility, *workspace);
                return snapshot && snapshot->processIdentifier == pid;
            },
            20s);
        return snapshot;
    }

    static testsupport::DesktopSession* desktop_;
    static std::unique_ptr<platform::AtspiAccessibility> accessibility_;
    static std::unique_ptr<platform::X11Workspace> workspace_;
    // Per-test names bound to the suite-wide statics, so the test bodies read them like instance
    // members.
    testsupport::DesktopSession& desktop = *desktop_;
    std::unique_ptr<platform::AtspiAccessibility>& accessibility = accessibility_;
    std::unique_ptr<platform::X11Workspace>& workspace = workspace_;
};
testsupport::DesktopSession* FocusSnapshotDesktopTest::desktop_ = nullptr;
std::unique_ptr<platform::AtspiAccessibility> FocusSnapshotDesktopTest::accessibility_;
std::unique_ptr<platform::X11Workspace> FocusSnapshotDesktopTest::workspace_;

TEST_F(FocusSnapshotDesktopTest, CapturesTheLineEditAndInsertsIntoIt) {
    auto window = testsupport::openTestTextWindow(desktop, "line", {"--focus", "line", "--text", "Dear "});
    ASSERT_TRUE(window) << window.error().description;
    auto snapshot = captureOf(window->process.pid());
    ASSERT_TRUE(snapshot) << "no snapshot of the test window";
    EXPECT_EQ(snapshot->bundleIdentifier, "parlowen_test_text_window");
    EXPECT_FALSE(snapshot->isSecureField);
    EXPECT_FALSE(snapshot->isLikelyChromiumApp);
    // The window opened with "Dear " in its line edit; the insertion lands after it, and the
    // window reports the new line.
    EXPECT_TRUE(snapshot->insertViaAX("Sir"));
    EXPECT_TRUE(window->waitForLine("line=Dear Sir")) << window->process.output();
}

TEST_F(FocusSnapshotDesktopTest, OnlyThePasswordFieldIsSecure) {
    auto window = testsupport::openTestTextWindow(desktop, "password", {"--focus", "password"});
    ASSERT_TRUE(window) << window.error().description;
    auto snapshot = captureOf(window->process.pid());
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->isSecureField);
}

TEST_F(FocusSnapshotDesktopTest, ReactivatesTheCapturedApplicationThroughTheWindowManager) {
    auto first = testsupport::openTestTextWindow(desktop, "first", {"--focus", "line"});
    ASSERT_TRUE(first) << first.error().description;
    auto snapshot = captureOf(first->process.pid());
    ASSERT_TRUE(snapshot);
    // With the first window still in front, reactivate reports success without needing any
    // activation.
    EXPECT_TRUE(snapshot->reactivate(*workspace)) << "already in front";

    auto second = testsupport::openTestTextWindow(desktop, "second", {"--focus", "line"});
    ASSERT_TRUE(second) << second.error().description;
    auto frontmostPid = [&] {
        auto app = workspace->frontmostApplication();
        return app ? app->processIdentifier : 0;
    };
    // Waits until the second window is really in front, so the next reactivate has to go through
    // activation.
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid() == second->process.pid(); }, 10s));
    EXPECT_TRUE(snapshot->reactivate(*workspace));
    EXPECT_TRUE(testsupport::waitUntil([&] { return frontmostPid() == first->process.pid(); }, 10s));

    first->process.stop();
    // Once the process has stopped, the workspace no longer finds it and reactivate gives false.
    EXPECT_FALSE(snapshot->reactivate(*workspace)) << "the application has quit";
}

}  // namespace
}  // namespace parlowen
