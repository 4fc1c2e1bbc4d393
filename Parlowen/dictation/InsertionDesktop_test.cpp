// Text insertion and selection capture against a real desktop: Xvfb with a
// window manager, a Qt window with a focused line edit, the X clipboard
// through Qt and keystrokes through XTest. Accessibility is off, so both go
// through the pasteboard: the paths that touch the user's clipboard.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Parlowen/services/selection/SelectionCapture.h"
#include "Parlowen/dictation/TextInserter.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/keystrokes/XTestKeystrokePoster.h"
#include "platform/pasteboard/PrimarySelection.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/testsupport/Files.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/workspace/Workspace.h"
#include "platform/pasteboard/testing/FakePrimarySelection.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using testsupport::readText;

// Where the parent tells the child to find the window's output, and its process.
constexpr const char* kWindowOutput = "PARLOWEN_TEST_WINDOW_OUTPUT";
constexpr const char* kWindowProcess = "PARLOWEN_TEST_WINDOW_PID";

TEST(InsertionOnTheDesktop, PastesIntoAFocusedLineEditThenCapturesItsSelectionAndTheClipboardComesBack) {
    if (!testsupport::onDisplayChild()) {
        testsupport::WindowManager wm;
        PARLOWEN_REQUIRE_OR_SKIP(wm.start());
        auto window = testsupport::openFocusedTestTextWindow(wm, "window");
        ASSERT_TRUE(window) << window.error().description;
        testsupport::runCurrentTestOnDisplay(wm.environment()
                                                 .with(kWindowOutput, (wm.sandbox().root() / "window.log").string())
                                                 .with(kWindowProcess, std::to_string(window->process.pid())),
                                             60s);
        EXPECT_TRUE(window->waitForLine("line=dictated text")) << window->process.output();
        return;
    }

    const std::string windowOutput = platform::Environment::fromProcess().value(kWindowOutput);
    const pid_t windowProcess = std::stoi(platform::Environment::fromProcess().value(kWindowProcess));
    testsupport::xclipWrite("the user's clipboard");

    platform::QtMainExecutor main;
    PasteboardArbiter arbiter(main);
    // As the program has it on X11: it learns of the window's read of the text.
    platform::QtPasteboard pasteboard(platform::Environment::fromProcess());
    platform::FakeAccessibility accessibility;
    accessibility.trusted = false;
    platform::FakeWorkspace workspace;
    // The window in front, which the paste is for.
    workspace.addApplication({.processIdentifier = windowProcess, .bundleIdentifier = "window"});
    workspace.setFrontmost(windowProcess);
    platform::XTestKeystrokePoster keystrokes(platform::Environment::fromProcess());
    TextInserter inserter(arbiter, pasteboard, accessibility, workspace, keystrokes);
    std::vector<std::string> rerouted;
    inserter.setOnPasteFailed([&](const std::string& text, PasteFailure) { rerouted.push_back(text); });
    inserter.setOnNoFocusedField([&](const std::string& text) { rerouted.push_back(text); });
    platform::FakePrimarySelection primary;  // held by nobody: the copy chord is the way
    SelectionCapture capture(arbiter, pasteboard, accessibility, keystrokes, workspace, primary);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return pasteboard.string() == "the user's clipboard"; }));

    inserter.insert("dictated text", std::nullopt);
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] { return readText(windowOutput).find("line=dictated text\n") != std::string::npos; }, 30s))
        << readText(windowOutput);
    // After the window's read the user's clipboard is back, for every program,
    // and the paste counted.
    EXPECT_TRUE(testsupport::pumpUntil([&] { return pasteboard.string() == "the user's clipboard"; }, 30s))
        << pasteboard.string().value_or("<no text>");
    EXPECT_TRUE(rerouted.empty()) << "the window's read of the paste was not seen";
    EXPECT_EQ(testsupport::xclipRead("UTF8_STRING"), "the user's clipboard");

    auto selectAll = testsupport::runProcess({"xdotool", "key", "--clearmodifiers", "ctrl+a"},
                                             platform::Environment::fromProcess());
    ASSERT_TRUE(selectAll.ok()) << selectAll.describe();
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return readText(windowOutput).find("selection=dictated text\n") != std::string::npos; }, 30s))
        << readText(windowOutput);
    auto captured = platform::spawn(main, capture.capture());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return captured.done(); }, 30s));
    EXPECT_EQ(captured.value(), std::optional<std::string>("dictated text"));
    EXPECT_EQ(testsupport::xclipRead("UTF8_STRING"), "the user's clipboard");
}

}  // namespace
}  // namespace parlowen
