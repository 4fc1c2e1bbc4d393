#pragma once

// What the end-to-end tests of the whole program share: a private desktop
// (Xvfb, window manager, session bus, accessibility bus) with a sound
// server, the program under test started in a child process there, its
// settings file, XTest keys through xdotool and screenshots of the root
// window into the build folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Bytes.h"
#include "platform/values/XdgDirs.h"

namespace parlowen::programtest {

// The program's windows carry its executable's name as their class.
inline std::string programClass() {
    return std::filesystem::path(PARLOWEN_PROGRAM_UNDER_TEST).filename().string();
}

// How many of the program's windows are mapped now.
// The program's mapped windows, by id.
inline std::set<std::string> visibleProgramWindowIds(const testsupport::ServiceFixture& display) {
    auto r = display.run({"xdotool", "search", "--onlyvisible", "--classname", programClass()});
    std::set<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.insert(id);
    return ids;
}

inline std::size_t visibleProgramWindows(const testsupport::ServiceFixture& display) {
    return visibleProgramWindowIds(display).size();
}

// The display's whole screen, as <name>.png in the screenshots folder.
inline void screenshot(const testsupport::ServiceFixture& display, const std::string& name) {
    std::filesystem::create_directories(PARLOWEN_SCREENSHOT_DIR);
    display.run({"import", "-window", "root", std::string(PARLOWEN_SCREENSHOT_DIR) + "/" + name + ".png"});
}

class ProgramDesktopTest : public ::testing::Test {
protected:
    explicit ProgramDesktopTest(testsupport::WindowManagerKind windowManager = testsupport::WindowManagerKind::matchbox)
        : desktop(windowManager) {}

    // The settings file's text, with the JSON values it stores as data decoded.
    std::string settingsText() const {
        std::ifstream in(settingsFile());
        std::stringstream s;
        s << in.rdbuf();
        std::string all = s.str();
        const std::string text = all;
        static const std::regex data(R"re("data"\s*:\s*"([A-Za-z0-9+/=]*)")re");
        for (std::sregex_iterator it(text.begin(), text.end(), data), end; it != end; ++it)
            if (auto decoded = platform::base64Decode((*it)[1].str())) all += "\n" + platform::toString(*decoded);
        return all;
    }

    void screenshot(const std::string& name) { programtest::screenshot(desktop, name); }

    std::filesystem::path settingsFile() const {
        return platform::JsonFileUserDefaults::pathForDomain(platform::XdgDirs(environment),
                                                             platform::JsonFileUserDefaults::kApplicationDomain);
    }

    // A settings file whose first run is over, so no onboarding window takes the focus at launch.
    // Only that key is written, but defaults that follow it (the read-aloud voice) change with it.
    void markFirstRunCompleted() {
        platform::JsonFileUserDefaults defaults(settingsFile());
        defaults.set("hasCompletedFirstRun", true);
    }

    platform::Result<testsupport::Process> startProgram(const std::string& log = "program.log") {
        return testsupport::Process::spawn({PARLOWEN_PROGRAM_UNDER_TEST}, environment,
                                           {.outputFile = desktop.sandbox().root() / log});
    }

    // The program has registered its gestures (its log says so) and still runs.
    static ::testing::AssertionResult gesturesRegistered(testsupport::Process& program) {
        const bool registered = testsupport::waitUntil(
            [&] { return program.output().find("event tap started") != std::string::npos || !program.running(); },
            std::chrono::seconds(30));
        if (registered && program.running()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << program.output();
    }

    // Points this process's accessibility reads (libatspi, which reads the
    // process environment) at the desktop's bus.
    void readAccessibilityOfTheDesktop() {
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            ::setenv(name, desktop.environment().value(name).c_str(), 1);
    }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = desktop.run(args);
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    testsupport::DesktopSession desktop;
    testsupport::PulseAudioServer sound;
    testsupport::TempDir dir;
    platform::Environment environment;
};

}  // namespace parlowen::programtest
