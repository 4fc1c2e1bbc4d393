// The Debian package's program as a user who unpacked the package meets it
// (dpkg -x into a folder of their own): it starts from there, says it runs
// from an unexpected place and goes on when asked to, finds the files that
// came with it (its voice packs, ONNX Runtime) rather than those of the
// build it was made from, docks in the tray, answers a second start from its
// menu entry, and quits from its menu. (The voice's start-up itself ends
// wanting its grapheme-to-phoneme models, which this road does not supply.)
//
// Then the package installed into a clean root by the package manager
// (dpkg --root), as a user has it from install to removal: the share entry
// as a file manager and a launcher start it, the login item once the
// package is gone, and the uninstall against every folder the program
// writes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "e2e/VoiceHub.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key` in a desktop entry.
std::string desktopValue(const std::string& entry, const std::string& key) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return {};
}

// The one package the package_build test made from this build.
::testing::AssertionResult findPackage(fs::path& deb) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PARLOWEN_E2E_PACKAGE_DIR, ec))
        if (entry.path().extension() == ".deb") found.push_back(entry.path());
    if (found.size() != 1u)
        return ::testing::AssertionFailure() << found.size() << " packages in " << PARLOWEN_E2E_PACKAGE_DIR << ", not one";
    deb = found[0];
    return ::testing::AssertionSuccess();
}

class UnpackedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        fs::path deb;
        ASSERT_TRUE(findPackage(deb));
        // Outside the build tree, as any folder of a user's is.
        const auto unpacked = session.run({"dpkg-deb", "-x", deb.string(), root.path().string()}, 120s);
        ASSERT_TRUE(unpacked.ok()) << unpacked.describe();
        program = root / "usr/bin/Parlowen";

        // A user's settings with the on-device voice, whose model they
        // downloaded before: the start-up opens it with ONNX Runtime.
        ASSERT_TRUE(SettingsFile::afterFirstRun().json("readAloudEngine", R"("kokoro")").write(session.settingsPath()));
        hub = std::make_unique<VoiceHub>(server, files.path(), false);
        hub->place(session.environment().value("XDG_DATA_HOME"));
        menu.emplace(session);  // listening before the program starts
    }
    void TearDown() override { endRoad(session, running, HasFailure()); }

    bool logged(const std::string& line) const { return running->log().find(line) != std::string::npos; }
    // The files the program has mapped into its memory.
    std::string mappedFiles() const { return readText("/proc/" + std::to_string(running->pid()) + "/maps"); }

    Session session;
    testsupport::TempDir root;
    testsupport::TempDir files;
    std::unique_ptr<VoiceHub> hub;
    testsupport::LoopbackServer server;
    fs::path program;
    std::optional<Program> running;
    std::optional<TrayMenu> menu;
};

TEST_F(UnpackedPackage, TheProgramRunsFromItsFolderWithWhatCameWithItDocksAndQuits) {
    // A voice pack an older version copied into the user's cache, since
    // upgraded: the program reads the one installed now.
    const fs::path staged = fs::path(session.environment().value("HOME")) /
                            ".cache/auralith/Models/kokoro-82m-coreml/ANE/af_heart.bin";
    fs::create_directories(staged.parent_path());
    std::ofstream(staged, std::ios::binary) << "the pack of an older version";
    auto started = Program::startCopy(session, program, hub->environment());
    ASSERT_TRUE(started) << started.error().description;
    running.emplace(std::move(*started));
    menu->follow(running->pid());

    // Not an install location: the program says so, naming where it runs from.
    const std::string path = fs::canonical(program).string();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const auto& e : testsupport::shownElements(running->pid()))
                if (e.name.find(path) != std::string::npos) return true;
            return !running->running();
        },
        60s))
        << "no alert names " << path << "\n" << testsupport::describeShown(testsupport::shownElements(running->pid()))
        << running->log();
    ASSERT_TRUE(pressButton(running->pid(), "Continue anyway"));
    ASSERT_TRUE(running->waitUntilReady(session));

    // Its voice packs come from its own share/parlowen (a program outside its
    // build tree never reads the sources' resources).
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("kokoro: voice pack staging"); }, 60s)) << running->log();
    EXPECT_TRUE(logged("kokoro: voice pack staging — found 28/28")) << running->log();
    EXPECT_EQ(readText(staged), readText(root / "usr/share/parlowen/voices/af_heart.bin")) << "the stale copy is read";
    // The voice's start-up loads its models with ONNX Runtime: the package's
    // copy, not the one of the machine the package was built on.
    const std::string packaged = (fs::canonical(root.path()) / "usr/lib/parlowen/onnxruntime/libonnxruntime.so").string();
    ASSERT_TRUE(testsupport::waitUntil([&] { return mappedFiles().find(packaged) != std::string::npos; }, 60s))
        << "ONNX Runtime is not loaded from " << packaged << "\n" << mappedFiles() << running->log();
    EXPECT_EQ(mappedFiles().find("/opt/parlowen/"), std::string::npos) << mappedFiles();
    EXPECT_EQ(running->log().find("ONNX models cannot run"), std::string::npos) << running->log();

    // The menu entry's program, started again, hands the running one a
    // reopen request and ends.
    const auto entry = readText(root / "usr/share/applications/com.kelvatrum.Parlowen.desktop");
    const std::string exec = desktopValue(entry, "Exec");
    ASSERT_EQ(exec, "/usr/bin/Parlowen");
    const auto second = session.run({(root / fs::path(exec).relative_path()).string()}, 60s);
    EXPECT_TRUE(second.ok()) << second.describe();
    EXPECT_TRUE(running->running());

    ASSERT_TRUE(menu->choose("Quit Parlowen"));
    ASSERT_TRUE(running->process().waitForExit(10s)) << "still running 10 s after Quit\n" << running->log();
    EXPECT_EQ(running->process().exitStatus()->code, 0) << running->log();
}

// The package as the package manager installs it, into a root of the
// road's own: its files, and its database that says which are the package's.
class InstalledPackage : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        fs::path deb;
        ASSERT_TRUE(findPackage(deb));
        for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root / folder);
        for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) std::ofstream(root / file);
        // The root has none of the package's dependencies: the machine's are what the program loads.
        const auto installed = dpkg({"--force-depends", "--install", deb.string()});
        ASSERT_TRUE(installed.ok()) << installed.describe();
        home = session.environment().value("HOME");
    }
    void TearDown() override { endRoad(session, running, HasFailure()); }

    testsupport::RunResult dpkg(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"dpkg", "--root=" + root.path().string(), "--force-not-root",
                                      "--force-script-chrootless", "--log=/dev/null"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return session.run(argv, 120s);
    }
    fs::path installed(const std::string& path) const { return root / fs::path(path).relative_path(); }
    bool logged(const std::string& line) const { return running->log().find(line) != std::string::npos; }

    // The installed program started as a user starts it; it runs from a
    // root of the road's, which it says is no install location.
    ::testing::AssertionResult startProgram() {
        auto started = Program::startCopy(session, installed("/usr/bin/Parlowen"));
        if (!started) return ::testing::AssertionFailure() << started.error().description;
        running.emplace(std::move(*started));
        if (!testsupport::waitUntil(
                [&] {
                    return testsupport::findShown(testsupport::shownElements(running->pid()), "Continue anyway",
                                                  "push button") ||
                           !running->running();
                },
                60s) ||
            !pressButton(running->pid(), "Continue anyway"))
            return ::testing::AssertionFailure() << "no start-up alert\n" << running->log();
        return running->waitUntilReady(session);
    }

    Session session;
    testsupport::TempDir root;
    fs::path home;
    std::optional<Program> running;
};

// "Open With" of a file manager hands the entry's program file links, a
// launcher hands it web addresses; from the menu, where it would start with
// nothing to share, it is hidden.
TEST_F(InstalledPackage, TheShareEntryTakesWhatADesktopHandsItAndStaysOutOfTheMenu) {
    const std::string entry = readText(installed("/usr/share/applications/parlowen-share-extension.desktop"));
    EXPECT_EQ(desktopValue(entry, "NoDisplay"), "true");
    EXPECT_EQ(desktopValue(entry, "Icon"), "com.kelvatrum.Parlowen");
    EXPECT_TRUE(fs::exists(installed("/usr/share/icons/hicolor/48x48/apps/com.kelvatrum.Parlowen.png")));
    const std::set<std::string> mainCategories{"AudioVideo", "Audio",   "Video",    "Development", "Education",
                                               "Game",       "Graphics", "Network", "Office",      "Science",
                                               "Settings",   "System",   "Utility"};
    int main = 0;
    std::istringstream categories(desktopValue(entry, "Categories"));
    for (std::string c; std::getline(categories, c, ';');) main += mainCategories.contains(c);
    EXPECT_EQ(main, 1) << desktopValue(entry, "Categories");
    // Only what nothing else opens: the user's text, pages, desktop entries
    // and shortcuts keep their own program (a file manager still lists it
    // among all programs).
    EXPECT_EQ(desktopValue(entry, "MimeType"), "application/x-mimearchive;");

    // Started as its Exec says, with %U the addresses the desktop hands over.
    const std::string exec = desktopValue(entry, "Exec");
    ASSERT_EQ(exec, "/usr/bin/ParlowenMacShareExtension %U");
    const auto share = [&](std::vector<std::string> addresses) {
        std::vector<std::string> argv{installed("/usr/bin/ParlowenMacShareExtension").string()};
        argv.insert(argv.end(), addresses.begin(), addresses.end());
        return session.run(argv, 30s);
    };
    const fs::path database = home / ".local/share/iCloud.com.kelvatrum.Parlowen";
    // What the database holds (its text is stored as it is), with its journal.
    const auto saved = [&] {
        std::string bytes;
        std::error_code ec;
        for (const auto& file : fs::recursive_directory_iterator(database, ec))
            if (file.is_regular_file()) bytes += readText(file.path());
        return bytes;
    };

    const auto nothing = share({});
    EXPECT_EQ(nothing.exitCode, 1) << nothing.describe();
    EXPECT_FALSE(nothing.timedOut);

    const fs::path shortcut = home / "Downloads/An article.url";
    fs::create_directories(shortcut.parent_path());
    std::ofstream(shortcut) << "[InternetShortcut]\r\nURL=https://example.com/2026/from-a-file\r\n";
    const auto fromFile = share({"file://" + (home / "Downloads/An%20article.url").string()});
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.describe();
    EXPECT_NE(saved().find("https://example.com/2026/from-a-file"), std::string::npos);

    const auto fromAddress = share({"https://example.com/2026/an-address"});
    EXPECT_EQ(fromAddress.exitCode, 0) << fromAddress.describe();
    EXPECT_NE(saved().find("https://example.com/2026/an-address"), std::string::npos);
}

// What a user may be handed and open with the share entry: a page one
// element of which carries 100,000 attributes (0.9 MB), a pipe named like a
// page and a link to it, a link file and addresses whose scheme only begins
// with "http", and a link file whose name is not UTF-8. Each gets its answer
// on the panel within seconds, and the program ends; only the good link is saved.
TEST_F(InstalledPackage, TheShareEntryAnswersEveryFileItIsHandedWithinSeconds) {
    const fs::path folder = home / "Downloads";
    fs::create_directories(folder);
    {
        std::ofstream crowded(folder / "crowded.html");
        crowded << "<html><head><meta";
        for (int i = 0; i < 100'000; ++i) crowded << " a" << i << "=1";
        crowded << "><link rel=canonical href=https://example.com/2026/crowded></head></html>";
    }
    ASSERT_EQ(::mkfifo((folder / "pipe.html").c_str(), 0600), 0);
    fs::create_symlink(folder / "pipe.html", folder / "link.html");
    std::ofstream(folder / "odd.url") << "[InternetShortcut]\r\nURL=httpx://example.com/2026/odd\r\n";
    std::ofstream(folder / "caf\xE9.url") << "[InternetShortcut]\r\nURL=https://example.com/2026/cafe\r\n";

    const std::string refused = "Couldn't add to Quon: Couldn't read a URL from the share.";
    struct Case {
        std::string argument;
        std::string title;  // the panel's window, which shows the answer
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"file://" + (folder / "crowded.html").string(),
         refused + " \u201Ccrowded.html\u201D is too complex a page to read: one of its elements carries more than 64 "
                   "attributes.",
         1},
        {(folder / "pipe.html").string(), refused + " \u201Cpipe.html\u201D is a pipe, not a file, so it was not read.", 1},
        {"file://" + (folder / "link.html").string(),
         refused + " \u201Clink.html\u201D is a pipe, not a file, so it was not read.", 1},
        {(folder / "odd.url").string(), refused, 1},
        {"http-evil:example.com/2026/evil", refused, 1},
        {"https2://example.com/2026/two", refused, 1},
        {"file://" + folder.string() + "/caf%E9.url", "Added to Quon", 0},
    };
    std::vector<double> answered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto started = Clock::now();
        auto program = session.spawn({installed("/usr/bin/ParlowenMacShareExtension").string(), c.argument}, "share");
        ASSERT_TRUE(program) << program.error().description;
        const auto panel = waitForWindow(session, program->pid(), c.title, 20s);
        EXPECT_TRUE(panel) << describeWindows(session, program->pid()) << program->output();
        if (panel) answered.push_back(secondsBetween(started, Clock::now()));
        ASSERT_TRUE(program->waitForExit(20s)) << program->output();
        EXPECT_EQ(program->exitStatus()->code, c.exitCode) << program->output();
    }
    recordFigure("share_entry_answer_s", answered);
    // A generous bound for a loaded two-core machine: the many attributes took 74 s.
    for (const double seconds : answered) EXPECT_LT(seconds, 10.0);

    std::string saved;
    std::error_code ec;
    for (const auto& file : fs::recursive_directory_iterator(home / ".local/share/iCloud.com.kelvatrum.Parlowen", ec))
        if (file.is_regular_file()) saved += readText(file.path());
    EXPECT_NE(saved.find("https://example.com/2026/cafe"), std::string::npos);
    for (const char* never : {"crowded", "/2026/odd", "/2026/evil", "/2026/two"})
        EXPECT_EQ(saved.find(never), std::string::npos) << never;
}

// Launch at login, switched on by an older version whose entry had no
// TryExec: the program brings it up to date, and once the package is
// removed no login tries to start the missing program.
TEST_F(InstalledPackage, TheLoginItemEndsWithThePackage) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    const fs::path autostart = home / ".config/autostart/com.kelvatrum.Parlowen.desktop";
    const std::string program = installed("/usr/bin/Parlowen").string();
    fs::create_directories(autostart.parent_path());
    std::ofstream(autostart) << "[Desktop Entry]\nType=Application\nName=Parlowen\n"
                                "Comment=Starts Parlowen in the menu bar when you log in\nExec="
                             << program << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    ASSERT_TRUE(startProgram());
    EXPECT_EQ(desktopValue(readText(autostart), "TryExec"), program) << readText(autostart);
    EXPECT_EQ(desktopValue(readText(autostart), "Comment"), "Starts Parlowen in the system tray when you log in");
    EXPECT_EQ(desktopValue(readText(autostart), "Exec"), program);
    ASSERT_TRUE(running->terminate(10s));

    const auto removed = dpkg({"--remove", "parlowen"});
    ASSERT_TRUE(removed.ok()) << removed.describe();
    EXPECT_FALSE(fs::exists(program));
    // The session's test: an entry whose TryExec names no program is not started.
    const std::string tryExec = desktopValue(readText(autostart), "TryExec");
    EXPECT_FALSE(tryExec.empty());
    EXPECT_FALSE(fs::exists(tryExec)) << "a login would start " << tryExec;
}

// Everything the program keeps goes, but the notes the user saved; the
// package's own program is removed with the package manager, and the
// report says so instead of opening /usr/bin.
TEST_F(InstalledPackage, UninstallLeavesNothingOfTheProgramsButTheUsersNotesAndNamesThePackage) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    // Written first in every folder the program writes, as a user's would hold them.
    const std::vector<std::string> written{
        ".config/com.kelvatrum.Parlowen/defaults.json.corrupt-20260101T000000Z",
        ".local/share/com.kelvatrum.Parlowen/listen-later-queue.json",
        ".local/share/com.kelvatrum.Parlowen/WebEngine/Cookies",
        ".local/share/Parlowen/usage.json",
        ".local/share/iCloud.com.kelvatrum.Parlowen/assets/audio.caf",
        ".local/share/Auralith/Models/parakeet-tdt/model.onnx",
        ".cache/com.kelvatrum.Parlowen/listen-later/item.caf",
        ".cache/auralith/Models/kokoro-82m-coreml/ANE/af_heart.bin",
    };
    for (const auto& file : written) {
        fs::create_directories((home / file).parent_path());
        std::ofstream(home / file) << (file.ends_with(".json") ? "[]" : "x");
    }
    const fs::path note = home / "Documents/Parlowen/A note.html";
    fs::create_directories(note.parent_path());
    std::ofstream(note) << "<p>Mine</p>";
    const auto stored = session.run({"sh", "-c", "printf gsk_road | secret-tool store --label=Groq account Parlowen service groq"});
    ASSERT_TRUE(stored.ok()) << stored.describe();

    TrayMenu menu(session);
    ASSERT_TRUE(startProgram());
    menu.follow(running->pid());
    ASSERT_TRUE(menu.choose("Preferences…"));
    const auto shows = [&](const std::string& name, const std::string& role) {
        return testsupport::findShown(testsupport::shownElements(running->pid()), name, role) != nullptr;
    };
    // The About tab is the sidebar's last.
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Settings sections", "list"); }, 30s))
        << testsupport::describeShown(testsupport::shownElements(running->pid()));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            if (shows("Uninstall Parlowen…", "push button")) return true;
            testsupport::focusShown(running->pid(), "Settings sections");
            session.x().chord({"End"});
            return false;
        },
        30s))
        << testsupport::describeShown(testsupport::shownElements(running->pid()));
    ASSERT_TRUE(pressButton(running->pid(), "Uninstall Parlowen…"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Uninstall", "push button"); }, 20s));
    ASSERT_TRUE(pressButton(running->pid(), "Uninstall"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Quit", "push button"); }, 20s))
        << testsupport::describeShown(testsupport::shownElements(running->pid())) << running->log();
    bool namesThePackage = false;
    for (const auto& e : testsupport::shownElements(running->pid()))
        namesThePackage |= e.name.find("sudo apt remove parlowen") != std::string::npos;
    EXPECT_TRUE(namesThePackage) << testsupport::describeShown(testsupport::shownElements(running->pid()));
    ASSERT_TRUE(pressButton(running->pid(), "Quit"));
    ASSERT_TRUE(running->process().waitForExit(30s)) << running->log();

    // Nothing named after the program or its speech package is left, but the notes.
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().lexically_relative(home).string();
        if (path.starts_with("Documents")) continue;
        for (const char* name : {"Parlowen", "parlowen", "kelvatrum", "auralith", "Auralith"})
            if (path.find(name) != std::string::npos) {
                left.push_back(path);
                break;
            }
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(readText(note), "<p>Mine</p>");
    const auto key = session.run({"secret-tool", "lookup", "account", "Parlowen", "service", "groq"});
    EXPECT_TRUE(key.out.empty()) << "the Groq key is still in the keyring";
}

}  // namespace
}  // namespace e2e
