// The Debian package's program as a user who unpacked the package meets it
// (dpkg -x into a folder of their own): it starts from there, says it runs
// from an unexpected place and goes on when asked to, finds the files that
// came with it (its voice packs, ONNX Runtime) rather than those of the
// build it was made from, docks in the tray, answers a second start from its
// menu entry, and quits from its menu. (The voice's start-up itself ends
// wanting its grapheme-to-phoneme models, which this road does not supply.)

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "e2e/VoiceHub.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file);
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

class UnpackedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(PARLOWEN_E2E_PACKAGE_DIR, ec))
            if (entry.path().extension() == ".deb") found.push_back(entry.path());
        ASSERT_EQ(found.size(), 1u) << "one package expected in " << PARLOWEN_E2E_PACKAGE_DIR;
        // Outside the build tree, as any folder of a user's is.
        const auto unpacked = session.run({"dpkg-deb", "-x", found[0].string(), root.path().string()}, 120s);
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

}  // namespace
}  // namespace e2e
