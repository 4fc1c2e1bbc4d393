#include "platform/workspace/X11Workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/FileManagerRecorder.h"
#include "platform/testsupport/Services.h"
#include "platform/workspace/FileManager.h"
#include "platform/x11/X11Connection.h"

// Xlib last: its macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class X11WorkspaceTest : public ::testing::Test {
protected:
    void writeDesktopEntry(const Environment& env) {
        fs::path apps = fs::path(env.value("XDG_DATA_HOME")) / "applications";
        fs::create_directories(apps);
        std::ofstream(apps / "org.parlowen.TestWindow.desktop")
            << "[Desktop Entry]\nType=Application\nName=Parlowen Test Window\n"
               "Exec=parlowen_test_text_window\nStartupWMClass=parlowen_test_text_window\n";
    }

    std::optional<pid_t> frontmostPid(X11Workspace& workspace) {
        auto app = workspace.frontmostApplication();
        return app ? std::optional<pid_t>(app->processIdentifier) : std::nullopt;
    }
};

TEST_F(X11WorkspaceTest, TellsTheFrontmostApplicationAndActivatesThroughTheWindowManager) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    Environment env = wm.environment();
    writeDesktopEntry(env);
    X11Workspace workspace(env);

    auto first = testsupport::openTestTextWindow(wm, "first", {"--title", "first"});
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == first->process.pid(); }, 5s));
    auto second = testsupport::openTestTextWindow(wm, "second", {"--title", "second"});
    ASSERT_TRUE(second) << second.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == second->process.pid(); }, 5s));

    auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, second->window);
    EXPECT_EQ(front->bundleIdentifier, "org.parlowen.TestWindow");
    EXPECT_EQ(front->localizedName, "Parlowen Test Window");
    EXPECT_EQ(front->executablePath, fs::canonical(PARLOWEN_TEST_TEXT_WINDOW).string());
    EXPECT_FALSE(front->isChromiumClass);

    // Activation goes through _NET_ACTIVE_WINDOW, which the window manager answers.
    EXPECT_TRUE(workspace.activate(first->process.pid()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == first->process.pid(); }, 5s));
    auto conn = X11Connection::forThisThread(env);
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->longProperty((*conn)->rootWindow(), "_NET_ACTIVE_WINDOW"), first->window);

    // A GTK application id names the application before WM_CLASS does.
    std::string appId = "org.example.Gtk";
    Display* d = (*conn)->display();
    XChangeProperty(d, second->window, (*conn)->atom("_GTK_APPLICATION_ID"), (*conn)->atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(appId.data()),
                    static_cast<int>(appId.size()));
    (*conn)->sync();
    auto byPid = workspace.runningApplication(second->process.pid());
    ASSERT_TRUE(byPid);
    EXPECT_EQ(byPid->window, second->window);
    EXPECT_EQ(byPid->bundleIdentifier, appId);
    EXPECT_EQ(byPid->localizedName, "parlowen_test_text_window") << "no entry: the window class";

    // A process that has quit is no running application and cannot be activated.
    pid_t gone = second->process.pid();
    second->process.stop();
    EXPECT_EQ(workspace.runningApplication(gone), std::nullopt);
    EXPECT_FALSE(workspace.activate(gone));
}

TEST_F(X11WorkspaceTest, WithoutAWindowManagerTheFocusedWindowIsInFront) {
    testsupport::XvfbDisplay display;
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    X11Workspace workspace(display.environment());
    EXPECT_EQ(workspace.frontmostApplication(), std::nullopt);

    auto first = testsupport::openTestTextWindow(display, "first", {"--title", "first"});
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == first->process.pid(); }, 5s));
    auto second = testsupport::openTestTextWindow(display, "second", {"--title", "second"});
    ASSERT_TRUE(second) << second.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == second->process.pid(); }, 5s));
    EXPECT_EQ(workspace.frontmostApplication()->window, second->window);

    EXPECT_TRUE(workspace.activate(first->process.pid()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == first->process.pid(); }, 5s));
    // No desktop entry: the window class names the application.
    EXPECT_EQ(workspace.frontmostApplication()->bundleIdentifier, "parlowen_test_text_window");
}

// On a server without the X-Resource extension a window's process is the one
// its _NET_WM_PID names: the application in front is still found, with the
// X client that made its window (the one whose reads of the clipboard are
// its own), as is the same application by its process.
TEST_F(X11WorkspaceTest, WithoutXResourceTheFrontmostIsFoundWithTheClientOfItsWindow) {
    testsupport::XvfbDisplay display(testsupport::XvfbOptions{.withoutExtensions = {"X-Resource"}});
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    auto conn = X11Connection::forThisThread(display.environment());
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->hasExtension("X-Resource"));
    X11Workspace workspace(display.environment());

    auto window = testsupport::openTestTextWindow(display, "only", {"--title", "only"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frontmostPid(workspace) == window->process.pid(); }, 5s));
    auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, window->window);
    EXPECT_NE(front->x11Client, 0u);
    EXPECT_EQ(front->x11Client, (*conn)->clientOf(window->window));
    auto byPid = workspace.runningApplication(window->process.pid());
    ASSERT_TRUE(byPid);
    EXPECT_EQ(byPid->x11Client, front->x11Client);
}

// A program embedded in the window in front (a terminal in a tabbing host)
// gets the keys when its window has the keyboard focus: the application in
// front then names that program's X client beside its own, and none while
// its own window has the focus.
TEST_F(X11WorkspaceTest, TheFrontmostNamesTheClientOfAProgramEmbeddedInItThatHasTheKeyboard) {
    testsupport::XvfbDisplay display;
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    auto host = X11Connection::open(display.displayName());
    auto embedded = X11Connection::open(display.displayName());
    ASSERT_TRUE(host && embedded);
    Display* h = (*host)->display();
    Display* e = (*embedded)->display();
    const Window top = XCreateSimpleWindow(h, DefaultRootWindow(h), 0, 0, 200, 100, 0, 0, 0);
    long pid = ::getpid();
    XChangeProperty(h, top, (*host)->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(h, top);
    (*host)->sync();
    const Window inside = XCreateSimpleWindow(e, top, 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(e, inside);
    (*embedded)->sync();
    X11Workspace workspace(display.environment());

    XSetInputFocus(e, inside, RevertToParent, CurrentTime);
    (*embedded)->sync();
    auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, top);
    EXPECT_EQ(front->x11Client, (*host)->clientOf(top));
    EXPECT_EQ(front->focusX11Client, (*host)->clientOf(inside));
    EXPECT_NE(front->focusX11Client, front->x11Client);

    XSetInputFocus(h, top, RevertToParent, CurrentTime);
    (*host)->sync();
    front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, top);
    EXPECT_EQ(front->focusX11Client, 0u);
}

TEST(X11WorkspaceWithoutDisplay, AnswersNothingAndOpensURLsOnlyThroughItsOpener) {
    X11Workspace bare(Environment{});
    EXPECT_EQ(bare.frontmostApplication(), std::nullopt);
    EXPECT_FALSE(bare.activate(::getpid()));
    EXPECT_FALSE(bare.openURL("https://example.org/"));
    // Our own process is still a running application, though it has no window.
    auto self = bare.runningApplication(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->window, 0u);
    EXPECT_EQ(self->bundleIdentifier, std::nullopt);
    EXPECT_EQ(self->localizedName, "workspace_test");

    std::vector<std::string> opened;
    X11Workspace withOpener(Environment{}, [&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_TRUE(withOpener.openURL("https://example.org/"));
    EXPECT_THAT(opened, ::testing::ElementsAre("https://example.org/"));
}

// Revealing a file: the file manager on the session bus gets ShowItems with
// the file's URL; with none on the bus the folder goes to the URL opener.
TEST(X11WorkspaceSelectFile, AsksTheFileManagerOnTheBusAndOpensTheFolderWithoutOne) {
    testsupport::DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    std::vector<std::string> opened;
    X11Workspace workspace(bus.environment(), [&](const std::string& url) {
        opened.push_back(url);
        return true;
    });

    EXPECT_TRUE(workspace.selectFile("/opt/Parl owen/bin/Parlowen", "/opt/Parl owen/bin"));
    EXPECT_THAT(opened, ::testing::ElementsAre("file:///opt/Parl%20owen/bin")) << "no file manager on the bus";

    opened.clear();
    testsupport::FileManagerRecorder fileManager;
    ASSERT_TRUE(fileManager.start(bus.address()));
    EXPECT_TRUE(workspace.selectFile("/opt/Parl owen/bin/Parlowen", "/opt/Parl owen/bin"));
    EXPECT_THAT(fileManager.shownItems(),
                ::testing::ElementsAre(::testing::ElementsAre("file:///opt/Parl%20owen/bin/Parlowen")));
    EXPECT_TRUE(opened.empty());
}

TEST(FileURL, PercentEncodesWhatAPathMayHold) {
    EXPECT_EQ(fileURL("/usr/local/bin/Parlowen"), "file:///usr/local/bin/Parlowen");
    EXPECT_EQ(fileURL("/a b/ü#?%"), "file:///a%20b/%C3%BC%23%3F%25");
}

}  // namespace
}  // namespace platform
