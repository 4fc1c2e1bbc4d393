#include "platform/workspace/ProcessInfo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "platform/testsupport/TempHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessInfo, ReadsTheProgramNameAndMappingsOfALiveProcess) {
    pid_t self = ::getpid();
    EXPECT_TRUE(processIsAlive(self));
    EXPECT_EQ(processExecutablePath(self), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(processName(self), "workspace_test");
    auto maps = processMappedFiles(self);
    EXPECT_THAT(maps, ::testing::Contains(::testing::HasSubstr("libc.so")));
    EXPECT_EQ(std::count(maps.begin(), maps.end(), maps.front()), 1) << "each file once";
}

TEST(ProcessInfo, AnEndedProcessIsNotAliveEvenBeforeItIsReaped) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // A zombie keeps its /proc entry until reaped.
    for (int i = 0; i < 2000 && processIsAlive(child); ++i) ::usleep(1000);
    EXPECT_FALSE(processIsAlive(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(processIsAlive(child));
    EXPECT_FALSE(processIsAlive(0));
    EXPECT_FALSE(processIsAlive(-1));
    EXPECT_EQ(processExecutablePath(child), std::nullopt);
}

// A child process that keeps the descriptors `kept` of this one open, and
// no other, until it is let go; it opens `newer` files after them. Made once
// the child holds just those: until then it holds every descriptor of this
// process, and a search would name it the reader of any pipe.
class Holder {
public:
    explicit Holder(const std::vector<int>& kept, int newer = 0) {
        int release[2], ready[2];
        if (::pipe2(release, O_CLOEXEC) != 0) return;
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test has threads.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != release[0] && fd != ready[1] && std::find(kept.begin(), kept.end(), fd) == kept.end())
                    ::close(fd);
            for (int i = 0; i < newer; ++i) ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(ready[1]);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(ready[1]);
        // The end of `ready`: the child has closed the rest.
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        release_ = release[1];
    }
    ~Holder() { letGo(); }
    void letGo() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// A process holding a pipe's read end is named, whichever holds the write
// end (this one among them), and wherever the read end is among its
// descriptors; one pass looks for several pipes, and where two processes
// hold a read end (a child inherited it) the likely one is named.
TEST(PipeReaders, AreProcessesHoldingTheReadEnd) {
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    const auto nameA = pipeName(a[1]), nameB = pipeName(b[1]);
    ASSERT_TRUE(nameA && nameB);
    EXPECT_THAT(*nameA, ::testing::StartsWith("pipe:["));
    EXPECT_NE(*nameA, *nameB);
    EXPECT_EQ(pipeName(a[0]), nameA) << "both ends are the one pipe";
    using Readers = std::vector<std::optional<pid_t>>;

    // Two children hold a's read end under many newer descriptors, one of
    // them b's write end; another child holds both write ends, and this
    // process a's write end and b's read end.
    Holder first({a[0], b[1]}, 64);
    Holder second({a[0]}, 64);
    Holder writer({a[1], b[1]});
    ::close(a[0]);
    const auto found = pipeReaders({*nameA, *nameB});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_THAT(found[0], ::testing::AnyOf(first.pid(), second.pid()));
    EXPECT_EQ(found[1], ::getpid());
    for (const Holder* likely : {&first, &second})
        EXPECT_EQ(pipeReaders({*nameA, *nameB}, {writer.pid(), likely->pid()}), (Readers{likely->pid(), ::getpid()}));

    first.letGo();
    second.letGo();
    EXPECT_EQ(pipeReaders({*nameA, *nameB}), (Readers{std::nullopt, ::getpid()})) << "no reader holds a any more";
    ::close(b[0]);
    EXPECT_EQ(pipeReaders({*nameB}, {::getpid()}), Readers{std::nullopt});
    EXPECT_EQ(pipeReaders({}), Readers{});
    ::close(a[1]);
    ::close(b[1]);
}

TEST(PipeReaders, OnlyAnonymousPipesHaveAName) {
    testsupport::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int named = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    for (int fd : {named, sockets[0], file, -1}) EXPECT_EQ(pipeName(fd), std::nullopt) << fd;
    for (int fd : {named, sockets[0], sockets[1], file}) ::close(fd);
}

TEST(ChromiumClassProgram, IsRecognisedByNameLibrariesOrFilesBesideIt) {
    testsupport::TempDir dir;
    auto touch = [&](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    touch(dir / "Slack/slack");
    touch(dir / "Slack/v8_context_snapshot.bin");
    touch(dir / "Teams/teams");
    touch(dir / "Teams/resources/electron.asar");
    touch(dir / "Game/game");
    touch(dir / "Game/libcef.so");
    touch(dir / "Plain/editor");
    touch(dir / "Plain/resources/app.txt");

    struct Case {
        std::string exe;
        std::vector<std::string> maps;
        bool expected;
    };
    const Case cases[] = {
        {"/usr/lib/chromium/chromium", {}, true},
        {"/opt/google/chrome/chrome", {}, true},
        {"/opt/brave.com/brave/brave", {}, true},
        {"/usr/lib/electron/electron", {}, true},
        {(dir / "Slack/slack").string(), {}, true},
        {(dir / "Teams/teams").string(), {}, true},
        {(dir / "Game/game").string(), {"/lib/libc.so.6", (dir / "Game/libcef.so").string()}, true},
        {"/usr/bin/steam", {"/home/u/.steam/libcef.so.1"}, true},
        {(dir / "Plain/editor").string(), {"/lib/libc.so.6", "/lib/libcefx.so"}, false},
        {"/usr/bin/chromium-wrapper", {}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isChromiumClassProgram(c.exe, c.maps), c.expected) << c.exe;
}

// Falkon (Qt 5) and Qt 6 browsers map WebEngine's core; a Qt program without
// it, or a library of a similar name, is not one.
TEST(ProcessInfo, AQtWebEngineProgramIsKnownByTheWebEngineCoreItMapped) {
    struct Case {
        std::vector<std::string> maps;
        bool expected;
    };
    const Case cases[] = {
        {{"/lib/libc.so.6", "/usr/lib/x86_64-linux-gnu/libQt5WebEngineCore.so.5.15.13"}, true},
        {{"/usr/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6"}, true},
        {{"/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5", "/usr/lib/x86_64-linux-gnu/libQt5WebEngineWidgets.so.5"},
         false},
        {{"/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isQtWebEngineProgram(c.maps), c.expected) << (c.maps.empty() ? "nothing" : c.maps.back());
}

// Two processes are one instance of an application when they share an
// application's own systemd unit (in either hierarchy that systemd keeps)
// that is a sandbox (Flatpak's, or one a bus proxy stands in for) or a
// Flatpak sandbox's instance: a sandboxed terminal and the proxy through
// which accessibility names it. Two programs that merely share a unit (an
// editor started from a terminal's shell) are two. A unit of another kind, another
// instance of the same application, the same path under another
// controller, or nothing readable joins nothing. Read from a fixture /proc.
TEST(ApplicationInstance, IsOneApplicationUnitOrOneSandbox) {
    const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    const std::string term = user + "app-flatpak-org.example.Term-1234.scope";
    // What /proc tells of one process: its cgroups, and its sandbox's /.flatpak-info.
    struct Process {
        std::string cgroup;
        std::optional<std::string> flatpakInfo = std::nullopt;
        std::string comm = "program\n";
    };
    struct Case {
        const char* name;
        Process a, b;
        bool same;
    };
    const std::string hybrid = "12:pids:/user.slice/user-1000.slice/user@1000.service\n"
                               "1:name=systemd:" + term + "\n0::/user.slice/user-1000.slice/user@1000.service\n";
    const Case cases[] = {
        {"one Flatpak scope", {"0::" + term + "\n"}, {"0::" + term + "\n"}, true},
        {"one scope in systemd's named hierarchy", {hybrid}, {"1:name=systemd:" + term + "\n0::/\n"}, true},
        {"named among other names", {"3:cpu,name=systemd:" + term + "\n"}, {"1:name=systemd:" + term + "\n"}, true},
        // A unit of a program that no proxy stands in for is no sandbox: a
        // terminal's shell starts other programs in the terminal's unit.
        {"a terminal and an editor started from its shell", {"0::" + user + "app-xterm-4242.scope\n"},
         {"0::" + user + "app-xterm-4242.scope\n"}, false},
        {"one application service", {"0::" + user + "app-gnome-org.gnome.Terminal-88.service\n"},
         {"0::" + user + "app-gnome-org.gnome.Terminal-88.service\n"}, false},
        {"a program and its bus proxy in its unit", {"0::" + user + "app-org.example.Term-88.scope\n"},
         {"0::" + user + "app-org.example.Term-88.scope\n", std::nullopt, "xdg-dbus-proxy\n"}, true},
        {"a proxy in another unit", {"0::" + user + "app-org.example.Term-88.scope\n"},
         {"0::" + user + "app-org.example.Edit-89.scope\n", std::nullopt, "xdg-dbus-proxy\n"}, false},
        {"a program named like the proxy's unit but no proxy", {"0::" + user + "app-org.example.Term-88.scope\n"},
         {"0::" + user + "app-org.example.Term-88.scope\n", std::nullopt, "xdg-dbus-proxy-x\n"}, false},
        {"another instance of the same program", {"0::" + term + "\n"},
         {"0::" + user + "app-flatpak-org.example.Term-5678.scope\n"}, false},
        {"a clipboard manager's own scope", {"0::" + term + "\n"}, {"0::" + user + "app-copyq-77.scope\n"}, false},
        {"one login session", {"0::/user.slice/user-1000.slice/session-2.scope\n"},
         {"0::/user.slice/user-1000.slice/session-2.scope\n"}, false},
        {"one slice", {"0::" + user + "\n"}, {"0::" + user + "\n"}, false},
        {"one unit of the root", {"0::/\n"}, {"0::/\n"}, false},
        {"a unit that names no application", {"0::" + user + "app-.scope\n"}, {"0::" + user + "app-.scope\n"}, false},
        {"the same unit under another user's manager", {"0::" + term + "\n"},
         {"0::/user.slice/user-1001.slice/user@1001.service/app.slice/app-flatpak-org.example.Term-1234.scope\n"},
         false},
        {"the same path in another controller's hierarchy", {"4:memory:" + term + "\n"}, {"4:memory:" + term + "\n"},
         false},
        {"the scope in different hierarchies", {"1:name=systemd:" + term + "\n0::/\n"}, {"0::" + term + "\n"}, false},
        {"one unreadable", {"0::" + term + "\n"}, {""}, false},
        {"one sandbox without a unit", {"0::/\n", "[Application]\nname=org.example.Term\n\n[Instance]\ninstance-id=1234\n"},
         {"0::/\n", "[Application]\nname=org.example.Term\n[Instance]\n instance-id = 1234 \nbranch=stable\n"}, true},
        {"two sandboxes", {"0::/\n", "[Instance]\ninstance-id=1234\n"}, {"0::/\n", "[Instance]\ninstance-id=99\n"},
         false},
        {"a sandbox and a process outside any", {"0::/\n", "[Instance]\ninstance-id=1234\n"}, {"0::/\n"}, false},
        {"an id outside the instance", {"0::/\n", "[Application]\ninstance-id=1\n"},
         {"0::/\n", "[Application]\ninstance-id=1\n"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir proc;
        for (const auto& [pid, process] : {std::pair{"10", c.a}, std::pair{"20", c.b}}) {
            fs::create_directories(proc / pid / "root");
            if (!process.cgroup.empty()) std::ofstream(proc / pid / "cgroup") << process.cgroup;
            if (process.flatpakInfo) std::ofstream(proc / pid / "root" / ".flatpak-info") << *process.flatpakInfo;
            std::ofstream(proc / pid / "comm") << process.comm;
        }
        EXPECT_EQ(sameApplicationInstance(10, 20, proc.path()), c.same);
        EXPECT_EQ(sameApplicationInstance(20, 10, proc.path()), c.same);
        EXPECT_TRUE(sameApplicationInstance(20, 20, proc.path()));
        EXPECT_FALSE(sameApplicationInstance(10, 30, proc.path())) << "a process that has gone";
    }
    // No process at all.
    EXPECT_FALSE(sameApplicationInstance(0, 10));
    EXPECT_TRUE(sameApplicationInstance(::getpid(), ::getpid()));
}

}  // namespace
}  // namespace platform
