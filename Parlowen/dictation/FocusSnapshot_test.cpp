/*
 * Unit tests for FocusSnapshot against fake accessibility and workspace objects, with the log
 * captured so each branch can be checked by the line it writes. The fixture focuses an editable
 * element of process 4242 holding "Dear " with the caret at offset 5, registers that process and a
 * second one, 7, and puts 4242 in front. Each test then changes one fake at a time and calls
 * capture, insertViaAX or reactivate. The tests at the end need no fixture: they check the
 * framework path walk, the search in a temporary folder and the identifier prefix match.
 */
#include "Parlowen/dictation/FocusSnapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::RunningApplication;
using platform::FakeAccessibility;
using platform::FakeAccessibleElement;
using platform::FakeWorkspace;

class FocusSnapshotTest : public ::testing::Test {
protected:
    FocusSnapshotTest() {
        element->pid = 4242;
        element->text = "Dear ";
        // Selection {5, 5} is an empty selection at the end of "Dear ", so a write appends.
        element->selection = {5, 5};
        // The fixture keeps its own typed pointer to the element so tests can change its fields
        // after capture; the snapshot shares the same object.
        ax.focused = std::shared_ptr<platform::AccessibleElement>(element);
        workspace.addApplication({.processIdentifier = 4242, .bundleIdentifier = "org.gnome.TextEditor",
                                  .localizedName = "Text Editor"});
        workspace.addApplication({.processIdentifier = 7, .bundleIdentifier = "org.example.Other"});
        // With 4242 in front, reactivate starts out with nothing to do.
        workspace.setFrontmost(4242);
    }

    platform::ScopedLogCapture log;
    std::shared_ptr<FakeAccessibleElement> element = std::make_shared<FakeAccessibleElement>();
    FakeAccessibility ax;
    FakeWorkspace workspace;
};

TEST_F(FocusSnapshotTest, WithoutTrustNothingIsCaptured) {
    ax.trusted = false;
    EXPECT_EQ(FocusSnapshot::capture(ax, workspace), std::nullopt);
    EXPECT_TRUE(log->contains("capture skipped: AX not trusted", LogLevel::debug));
    // No focus query is made at all when trust is missing.
    EXPECT_EQ(ax.focusQueries, 0);
}

TEST_F(FocusSnapshotTest, CapturesTheFocusedElementItsOwnerAndTheSecureFlag) {
    auto snapshot = FocusSnapshot::capture(ax, workspace);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->element, element);
    EXPECT_EQ(snapshot->processIdentifier, 4242);
    EXPECT_EQ(snapshot->bundleIdentifier, "org.gnome.TextEditor");
    EXPECT_FALSE(snapshot->isLikelyChromiumApp);
    EXPECT_FALSE(snapshot->isSecureField);
    // Exactly one timeout is set per capture, and it is 500 ms.
    EXPECT_EQ(ax.timeouts, std::vector<platform::Duration>{std::chrono::milliseconds(500)});
    EXPECT_TRUE(log->contains("captured focus (pid=4242, bundle=org.gnome.TextEditor, isChromium=false, secure=false)",
                              LogLevel::info));

    struct Case {
        platform::Result<std::string> role;
        bool secure;
    };
    // Only the password text role is secure; an ordinary text role, an entry role and a failed
    // role read all give false.
    const Case cases[] = {
        {std::string("password text"), true},
        {std::string("text"), false},
        {std::string("entry"), false},
        {platform::fail(platform::accessibilityError(platform::AccessibilityErrorCode::noValue, "none")), false},
    };
    for (const auto& c : cases) {
        element->role = c.role;
        // The same element is reused, and only its role changes between captures.
        EXPECT_EQ(FocusSnapshot::capture(ax, workspace)->isSecureField, c.secure);
    }
}

TEST_F(FocusSnapshotTest, ChromiumClassComesFromTheProgramOrTheBundleIdentifier) {
    struct Case {
        std::optional<std::string> bundle;
        bool chromiumProgram;
        bool expected;
    };
    const Case cases[] = {
        {"org.gnome.TextEditor", false, false},
        {"slack", true, true},                   // an Electron program not in the prefix list
        {"com.Google.Chrome.canary", false, true},  // capitals, another release channel
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // Re-adds process 4242 with each case's record; the expectations rely on capture seeing
        // the latest one.
        workspace.addApplication({.processIdentifier = 4242, .bundleIdentifier = c.bundle,
                                  .isChromiumClass = c.chromiumProgram});
        auto snapshot = FocusSnapshot::capture(ax, workspace);
        ASSERT_TRUE(snapshot);
        // Either source is enough: the program flag alone marks the second case, and lowering
        // makes the capitalised identifier with a channel suffix match. A missing identifier with
        // no flag stays false.
        EXPECT_EQ(snapshot->isLikelyChromiumApp, c.expected) << c.bundle.value_or("nil");
        EXPECT_EQ(snapshot->bundleIdentifier, c.bundle);
    }
    // An element whose process has no application record.
    workspace.terminate(4242);
    // The element still yields a snapshot; only the program facts are missing, and the log shows
    // the empty identifier as nil.
    auto orphan = FocusSnapshot::capture(ax, workspace);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->bundleIdentifier, std::nullopt);
    EXPECT_FALSE(orphan->isLikelyChromiumApp);
    EXPECT_TRUE(log->contains("bundle=nil"));
}

// LibreOffice's editors may show an accessibility write and then drop it
// (Calc's cell editor, once the edit ends): the snapshot knows LibreOffice
// by its program or its desktop entry, with an element or by its window in
// front alone, and never writes into it.
TEST_F(FocusSnapshotTest, LibreOfficeIsKnownByItsProgramOrDesktopEntryAndNeverWritten) {
    struct Case {
        std::optional<std::string> bundle, executable;
        bool libreOffice;
    };
    // The first two cases are known by their executable paths, one with no identifier at all, and
    // the third by its identifier alone; the text editor is the negative case.
    const Case cases[] = {
        {"libreoffice-calc", "/usr/lib/libreoffice/program/soffice.bin", true},
        {std::nullopt, "/opt/libreoffice7.6/program/soffice.bin", true},
        {"org.libreoffice.LibreOffice.calc", std::nullopt, true},
        {"org.gnome.TextEditor", "/usr/bin/gnome-text-editor", false},
    };
    for (const auto& c : cases) {
        // Each case runs once with an element and once with none, the second taking the
        // front-window path, so the flag must come from the program record both times.
        for (bool withElement : {true, false}) {
            SCOPED_TRACE(c.bundle.value_or(c.executable.value_or("?")) + (withElement ? ", element" : ", window"));
            workspace.addApplication({.processIdentifier = 4242, .bundleIdentifier = c.bundle,
                                      .executablePath = c.executable});
            ax.focused = withElement ? std::shared_ptr<platform::AccessibleElement>(element) : nullptr;
            element->writes.clear();
            auto snapshot = FocusSnapshot::capture(ax, workspace);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(snapshot->isLibreOfficeApp, c.libreOffice);
            EXPECT_FALSE(snapshot->isLikelyChromiumApp);
            // Only a program without isLibreOfficeApp that has an element is written, and then
            // exactly once. The writes list is cleared on each run so the counts do not add up.
            EXPECT_EQ(snapshot->insertViaAX("words"), withElement && !c.libreOffice);
            EXPECT_EQ(element->writes.size(), withElement && !c.libreOffice ? 1u : 0u);
        }
    }
    EXPECT_TRUE(log->contains("insertViaAX: skipping captured-focus path — LibreOffice (bundle=libreoffice-calc) may "
                              "show an AX write and then drop it; falling through to the paste",
                              LogLevel::info));
}

TEST_F(FocusSnapshotTest, NoElementOrNoOwnerGivesNoSnapshot) {
    // No front application, so the front-window fallback cannot rescue a missing element.
    workspace.setFrontmost(std::nullopt);
    ax.focused = std::shared_ptr<platform::AccessibleElement>();
    EXPECT_EQ(FocusSnapshot::capture(ax, workspace), std::nullopt);
    // A query that succeeded with a null element logs status 0.
    EXPECT_TRUE(log->contains("capture: no focused element (status=0)", LogLevel::debug));

    ax.focused = platform::fail(platform::accessibilityError(platform::AccessibilityErrorCode::cannotComplete, "x"));
    EXPECT_EQ(FocusSnapshot::capture(ax, workspace), std::nullopt);
    // A failed query logs the error's own code instead.
    EXPECT_TRUE(log->contains("capture: no focused element (status=-25204)", LogLevel::debug));

    ax.focused = std::shared_ptr<platform::AccessibleElement>(element);
    // The element is present but its owner cannot be read, which also gives no snapshot.
    element->pid = platform::fail(platform::accessibilityError(platform::AccessibilityErrorCode::invalidElement, "x"));
    EXPECT_EQ(FocusSnapshot::capture(ax, workspace), std::nullopt);
    EXPECT_TRUE(log->contains("capture: failed to read owning pid", LogLevel::debug));
}

// A window in front may show accessibility no element: a terminal, a
// Chromium-class program whose accessibility is off, a toolkit with none. Its program is kept, so the text can go back to it and
// a switch to another program is noticed; this program's own window, or
// none, leaves nothing to go back to.
TEST_F(FocusSnapshotTest, AWindowInFrontWithoutAnAccessibleElementIsCapturedByItsProcess) {
    // Every case here has no accessible element, so capture can only take the front program.
    ax.focused = std::shared_ptr<platform::AccessibleElement>();
    workspace.addApplication({.processIdentifier = 31, .bundleIdentifier = "xterm",
                              .terminalPaste = platform::TerminalPaste::primaryShiftInsert});
    workspace.addApplication({.processIdentifier = 32, .bundleIdentifier = "chromium", .isChromiumClass = true});
    workspace.addApplication({.processIdentifier = ::getpid(), .bundleIdentifier = "com.kelvatrum.Parlowen"});
    struct Case {
        std::optional<pid_t> front;
        std::optional<std::string> bundle;  // none: no snapshot
        bool chromium;
    };
    // Terminal, Chromium-class and plain programs are each captured; this test process in front,
    // or no front window, gives no snapshot.
    const Case cases[] = {
        {31, "xterm", false},
        {32, "chromium", true},
        {7, "org.example.Other", false},
        {::getpid(), std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.front.value_or(0));
        workspace.setFrontmost(c.front);
        auto snapshot = FocusSnapshot::capture(ax, workspace);
        if (!c.bundle) {
            EXPECT_EQ(snapshot, std::nullopt);
            continue;
        }
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->element, nullptr);
        EXPECT_EQ(snapshot->processIdentifier, *c.front);
        EXPECT_EQ(snapshot->bundleIdentifier, c.bundle);
        EXPECT_EQ(snapshot->isLikelyChromiumApp, c.chromium);
        EXPECT_FALSE(snapshot->isSecureField);
        // None of these snapshots has an element, so insertion through accessibility always
        // returns false.
        EXPECT_FALSE(snapshot->insertViaAX("text"));
    }
}

TEST_F(FocusSnapshotTest, InsertsThroughAccessibilityOnlyWhereWritesWork) {
    // Captures the fixture's element; the dereference relies on capture succeeding with the
    // fixture as set up.
    auto snapshot = *FocusSnapshot::capture(ax, workspace);
    // Writes at the caret, offset 5, giving "Dear Sir".
    EXPECT_TRUE(snapshot.insertViaAX("Sir"));
    EXPECT_EQ(element->text, "Dear Sir");

    // The copy shares the same element, so the write count shows whether the Chromium-class check
    // stopped the write.
    auto chromium = snapshot;
    chromium.isLikelyChromiumApp = true;
    chromium.bundleIdentifier = std::nullopt;
    EXPECT_FALSE(chromium.insertViaAX("x"));
    EXPECT_EQ(element->writes.size(), 1u) << "a Chromium-class element is never written";
    EXPECT_TRUE(log->contains("insertViaAX: skipping captured-focus path — bundle=nil is Chromium-class (AX writes "
                              "silently no-op there); falling through to Ctrl+V",
                              LogLevel::info));

    // A false answer and a failed settability query are both treated as not settable, and neither
    // writes.
    element->settable = false;
    EXPECT_FALSE(snapshot.insertViaAX("x"));
    element->settable = platform::fail(platform::accessibilityError(platform::AccessibilityErrorCode::failure, "x"));
    EXPECT_FALSE(snapshot.insertViaAX("x"));
    EXPECT_TRUE(log->contains("insertViaAX: attribute not settable on captured element (bundle=org.gnome.TextEditor)",
                              LogLevel::debug));
    EXPECT_EQ(element->writes.size(), 1u);

    element->settable = true;
    // The element is settable but the write itself fails, which returns false and logs the error's
    // code.
    element->setFailure = platform::accessibilityError(platform::AccessibilityErrorCode::cannotComplete, "x");
    EXPECT_FALSE(snapshot.insertViaAX("x"));
    EXPECT_TRUE(log->contains("insertViaAX: set failed status=-25204 bundle=org.gnome.TextEditor", LogLevel::debug));
}

TEST_F(FocusSnapshotTest, ReactivatesTheOwnerUnlessItIsInFrontOrGone) {
    auto snapshot = *FocusSnapshot::capture(ax, workspace);
    // The owner is already in front, so no activation is requested.
    EXPECT_TRUE(snapshot.reactivate(workspace));
    EXPECT_TRUE(workspace.activations().empty()) << "already frontmost: nothing to do";

    workspace.setFrontmost(7);
    // With process 7 in front, the owner is activated once.
    EXPECT_TRUE(snapshot.reactivate(workspace));
    EXPECT_EQ(workspace.activations(), std::vector<pid_t>{4242});
    EXPECT_TRUE(log->contains("reactivate: pid=4242 bundle=org.gnome.TextEditor didActivate=true", LogLevel::info));

    workspace.setFrontmost(7);
    workspace.setActivationSucceeds(false);
    // Activation is still requested but refused, so reactivate returns false; it counts as the
    // second activation.
    EXPECT_FALSE(snapshot.reactivate(workspace));

    workspace.terminate(4242);
    // After the owner quits, reactivate returns false before any activation, leaving the count at
    // two.
    EXPECT_FALSE(snapshot.reactivate(workspace));
    EXPECT_TRUE(log->contains("reactivate: original app gone (pid=4242)", LogLevel::debug));
    EXPECT_EQ(workspace.activations().size(), 2u);
}

// Accessibility names a sandboxed program by the proxy through which it
// reaches the buses; the window in front is the program's own, one instance
// of the application with the proxy: it is in front, with nothing to bring
// back. Another instance's window is not.
TEST_F(FocusSnapshotTest, TheWindowOfTheCapturedApplicationsInstanceIsInFront) {
    auto snapshot = *FocusSnapshot::capture(ax, workspace);
    workspace.addApplication({.processIdentifier = 5151, .bundleIdentifier = "org.gnome.TextEditor"});
    workspace.addApplication({.processIdentifier = 6161, .bundleIdentifier = "org.gnome.TextEditor"});
    // Processes 4242 and 5151 share one instance name; 6161 has another.
    workspace.setApplicationInstance(4242, "app-flatpak-org.gnome.TextEditor-1.scope");
    workspace.setApplicationInstance(5151, "app-flatpak-org.gnome.TextEditor-1.scope");
    workspace.setApplicationInstance(6161, "app-flatpak-org.gnome.TextEditor-2.scope");
    // Activation is made to fail, so a true result can only come from the same-instance check.
    workspace.setActivationSucceeds(false);
    workspace.setFrontmost(5151);
    EXPECT_TRUE(snapshot.reactivate(workspace));
    EXPECT_TRUE(workspace.activations().empty());
    workspace.setFrontmost(6161);
    EXPECT_FALSE(snapshot.reactivate(workspace));
    // A window of another instance triggers an activation of the captured process, which fails
    // here.
    EXPECT_EQ(workspace.activations(), std::vector<pid_t>{4242});
}

TEST(FocusSnapshotChromium, FrameworkPathsWalkUpThroughApplicationBundles) {
    auto frameworks = [](const std::string& app) {
        std::vector<fs::path> out;
        for (const char* name : FocusSnapshot::chromiumFrameworkNames) out.push_back(fs::path(app) / "Contents/Frameworks" / name);
        return out;
    };
    // A trailing separator and a ".." component give the same candidates as the plain path.
    EXPECT_EQ(FocusSnapshot::chromiumFrameworkPaths("/Applications/Slack.app"), frameworks("/Applications/Slack.app"));
    EXPECT_EQ(FocusSnapshot::chromiumFrameworkPaths("/Applications/Slack.app/"), frameworks("/Applications/Slack.app"));
    EXPECT_EQ(FocusSnapshot::chromiumFrameworkPaths("/Applications/x/../Slack.app"),
              frameworks("/Applications/Slack.app"));

    // A helper inside the main application's frameworks: its own candidates first, then the host's.
    std::string host = "/Applications/Code.app";
    std::string helper = host + "/Contents/Frameworks/Code Helper.app";
    // Both the helper and its host are application bundles, so the list holds two sets, helper
    // first.
    auto nested = FocusSnapshot::chromiumFrameworkPaths(helper);
    auto expected = frameworks(helper);
    for (auto& p : frameworks(host)) expected.push_back(p);
    EXPECT_EQ(nested, expected);

    // A path with no ".app" folder, and the root itself, give no candidates.
    EXPECT_TRUE(FocusSnapshot::chromiumFrameworkPaths("/usr/bin/gedit").empty());
    EXPECT_TRUE(FocusSnapshot::chromiumFrameworkPaths("/").empty());
    EXPECT_EQ(FocusSnapshot::chromiumFrameworkNames[0], std::string("Electron Framework.framework"));

    // The bundle itself and at most 11 ancestors are looked at.
    std::string deep = "/Outer.app";
    for (int i = 0; i < 11; ++i) deep += "/d" + std::to_string(i);
    // From /Outer.app followed by d0 through d10, the walk reaches /Outer.app on its twelfth pass;
    // one more level puts it out of reach.
    EXPECT_EQ(FocusSnapshot::chromiumFrameworkPaths(deep), frameworks("/Outer.app")) << "the 11th ancestor";
    deep += "/d11";
    EXPECT_TRUE(FocusSnapshot::chromiumFrameworkPaths(deep).empty()) << "the 12th is too far";
}

TEST(FocusSnapshotChromium, FindsFrameworksOnDisk) {
    testsupport::TempDir dir;
    auto make = [&](const fs::path& p, bool asFile = false) {
        fs::create_directories(asFile ? p.parent_path() : p);
        if (asFile) std::ofstream(p) << "x";
    };
    make(dir / "Electron App.app/Contents/Frameworks/Electron Framework.framework");
    // A plain file with a framework's name counts too, since only existence is tested.
    make(dir / "Host.app/Contents/Frameworks/Chromium Embedded Framework.framework", true);
    make(dir / "Host.app/Contents/Frameworks/Helper.app/Contents/MacOS");
    make(dir / "Plain.app/Contents/Frameworks/Sparkle.framework");

    EXPECT_TRUE(FocusSnapshot::hasChromiumFramework(dir / "Electron App.app"));
    // The helper has no frameworks of its own and is found through its host's.
    EXPECT_TRUE(FocusSnapshot::hasChromiumFramework(dir / "Host.app/Contents/Frameworks/Helper.app"));
    EXPECT_FALSE(FocusSnapshot::hasChromiumFramework(dir / "Plain.app"));
    // A bundle path that does not exist gives false, without an exception.
    EXPECT_FALSE(FocusSnapshot::hasChromiumFramework(dir / "Missing.app"));
}

TEST(FocusSnapshotChromium, BundleIdentifiersMatchByLowerCasedPrefix) {
    // Case-insensitive prefix matching: an identifier with an added channel suffix still matches,
    // while one that is only the start of a prefix, or empty, matches nothing.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"com.google.Chrome", true},
        {"com.google.Chrome.beta", true},
        {"Company.TheBrowser.Browser", true},
        {"com.naver.whale", true},
        {"org.mozilla.firefox", false},
        {"com.google", false},
        {"", false},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(FocusSnapshot::isChromiumBundleIdentifier(id), expected) << id.value_or("nil");
}

}  // namespace
}  // namespace parlowen
