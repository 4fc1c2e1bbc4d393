// The whole program on a real desktop: Xvfb with a window manager, a private
// bus with AT-SPI, and PulseAudio with a "speech" sink whose monitor is the
// default microphone ("espeak_mic"). The program runs as `main` builds it, in
// a child process; its recogniser is narrowed to a small grammar. The test
// presses the gesture through XTest, plays the phrase (synthesised by
// espeak-ng) into "speech" once the capture runs, and reads what the focused
// test window received.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

#include "Parlowen/shell/ProgramDesktop.h"
#include "Parlowen/shell/settings/PreferencesStore.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/audio/AudioFile.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/SpokenMicrophone.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/XdgDirs.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhrase = "hello world second sentence";

// The phrase as espeak-ng speaks it, with a second of silence before and
// after, so the recogniser hears it start and end.
platform::Status writeSpokenPhrase(const std::filesystem::path& wav) {
    const auto buffers = testsupport::espeakBuffers(kPhrase);
    if (buffers.empty()) return platform::fail(platform::Error::make("test", 1, "noSpeech", "espeak-ng gave no audio"));
    const auto format = buffers.front().format();
    auto writer = platform::AudioFileWriter::create(wav, platform::AudioFileType::wav, format.sampleRate, 1);
    if (!writer) return platform::fail(writer.error());
    platform::PcmBuffer silence(format, static_cast<std::uint32_t>(format.sampleRate));
    silence.setFrameLength(silence.frameCapacity());
    if (auto s = writer->write(silence); !s) return s;
    for (const auto& b : buffers)
        if (auto s = writer->write(b); !s) return s;
    if (auto s = writer->write(silence); !s) return s;
    return writer->close();
}

class AppDesktopTest : public programtest::ProgramDesktopTest {
protected:
    void SetUp() override {
        if (!platform::PocketSphinxModel::forLocale("en-US")) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
        PARLOWEN_REQUIRE_OR_SKIP(platform::EspeakSpeechSynthesizer::available());
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(sound.start());
        auto routed = testsupport::routeSpeechSinkToMicrophone(sound);
        ASSERT_TRUE(routed.ok()) << routed.describe();
        // The user has turned assistive technology on (the accessibility permission).
        auto trusted = desktop.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                    "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                    "org.a11y.Status", "IsEnabled", "<true>"});
        ASSERT_TRUE(trusted.ok()) << trusted.describe();
        std::ofstream(grammar) << "#JSGF V1.0;\ngrammar phrases;\n"
                                  "public <phrase> = hello world second sentence | hello there | help me please;\n";
        auto spoken = writeSpokenPhrase(phrase);
        ASSERT_TRUE(spoken) << spoken.error().description;
        environment = desktop.environment()
                          .with("PULSE_SERVER", sound.serverPath())
                          .with("PARLOWEN_TEST_GRAMMAR", grammar.string())
                          .with("PARLOWEN_LOG_STDERR", "1");
    }

    // One dictation into the focused window: `press` starts it, the phrase
    // plays once the capture runs, `release` ends it. `afterwards` runs with
    // the program still up.
    void dictate(const std::vector<std::string>& press, const std::vector<std::string>& release,
                 const std::function<void(testsupport::Process&)>& afterwards = {}) {
        auto window = testsupport::openFocusedTestTextWindow(desktop, "window", {"--focus", "line"});
        ASSERT_TRUE(window) << window.error().description;
        auto program = startProgram();
        ASSERT_TRUE(program) << program.error().description;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->output().find("event tap started") != std::string::npos || !program->running(); },
            30s))
            << program->output();
        ASSERT_TRUE(program->running()) << program->output();

        xdotool(press);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->output().find("audio input format") != std::string::npos; }, 30s))
            << "the microphone never started\n" << program->output();
        // The panel shows without taking the focus from the window.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return desktop.run({"xdotool", "search", "--onlyvisible", "--pid",
                                      std::to_string(program->pid())}).ok(); },
            10s))
            << "no panel of the program is visible";
        auto active = desktop.run({"xdotool", "getactivewindow"});
        EXPECT_EQ(active.out, std::to_string(window->window) + "\n");

        // The desktop as the user sees it now (for a look by hand).
        std::filesystem::create_directories(PARLOWEN_SCREENSHOT_DIR);
        desktop.run({"import", "-window", "root",
                     std::string(PARLOWEN_SCREENSHOT_DIR) + "/" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"});
        auto played = sound.run({"paplay", "--device=speech", phrase.string()}, {.timeout = 60s});
        ASSERT_TRUE(played.ok()) << played.describe();
        xdotool(release);
        EXPECT_TRUE(window->waitForLine(std::string("line=") + kPhrase, 60s))
            << window->process.output() << "\n" << program->output();
        active = desktop.run({"xdotool", "getactivewindow"});
        EXPECT_EQ(active.out, std::to_string(window->window) + "\n");

        // A second start hands the running one a reopen request and ends at once.
        auto second = testsupport::runProcess({PARLOWEN_PROGRAM_UNDER_TEST}, environment, {.timeout = 20s});
        EXPECT_EQ(second.exitCode, 0) << second.describe();
        EXPECT_NE(second.err.find("another instance is running"), std::string::npos) << second.describe();
        EXPECT_TRUE(program->running());
        if (afterwards) afterwards(*program);

        // Ended here unless `afterwards` quit it.
        if (program->running()) ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
        ASSERT_TRUE(program->waitForExit(20s)) << program->output();
        auto status = program->exitStatus();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << program->output();
        EXPECT_NE(program->output().find("exit code=0"), std::string::npos) << program->output();

        platform::JsonFileUserDefaults settings(settingsFile());
        EXPECT_TRUE(settings.readBool("hasAutoSelectedInputDevice").hasValue());
        EXPECT_TRUE(settings.boolForKey("hasAutoSelectedInputDevice"));
    }

    std::filesystem::path grammar = dir / "phrases.gram";
    std::filesystem::path phrase = dir / "phrase.wav";
};

TEST_F(AppDesktopTest, SuperShiftDTwiceAroundSpeechTypesThePhraseIntoTheFocusedWindow) {
    dictate({"key", "super+shift+d"}, {"key", "super+shift+d"});
}

using programtest::programClass;
using programtest::visibleProgramWindows;

struct Window {
    int x, y, width, height;
    bool operator==(const Window&) const = default;
};

// The status item's window inside the tray, in root coordinates. Until the
// tray takes it in it sits at the origin; the tray is at the right edge.
std::optional<Window> statusIconWindow(const testsupport::ServiceFixture& display) {
    auto r = display.run({"xwininfo", "-root", "-tree"});
    static const std::regex line("\\(\"" + programClass() + "\" \"" + programClass() +
                                 R"("\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
        const Window w{std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])};
        if (w.width > 1 && w.width < 64 && w.x > 100) return w;
    }
    return std::nullopt;
}

// With `trayer` as the tray host: after a dictation, the status menu copies
// it, offers its words as recognition hints and opens the weekly report.
TEST_F(AppDesktopTest, AfterADictationTheStatusMenuCopiesItStoresAHintAndOpensTheReport) {
    auto tray = desktop.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "28"});
    ASSERT_TRUE(tray.has_value()) << tray.error().description;
    dictate({"key", "super+shift+d"}, {"key", "super+shift+d"}, [&](testsupport::Process& program) {
        // The tray moves a new icon about while it makes room: click once it
        // has stayed in one place for a few reads.
        std::optional<Window> icon, last;
        int sameReads = 0;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            icon = statusIconWindow(desktop);
            sameReads = icon && icon == last ? sameReads + 1 : 0;
            last = icon;
            return sameReads >= 3;
        }, 20s)) << "no settled status icon\n" << desktop.run({"xwininfo", "-root", "-tree"}).out;
        auto openMenu = [&] {
            const auto before = visibleProgramWindows(desktop);
            xdotool({"mousemove", std::to_string(icon->x + icon->width / 2),
                     std::to_string(icon->y + icon->height / 2), "click", "1"});
            // The menu is one more mapped window of the program.
            return testsupport::waitUntil([&] { return visibleProgramWindows(desktop) > before; }, 15s);
        };
        auto keys = [&](std::vector<std::string> names) {
            names.insert(names.begin(), {"key", "--delay", "80"});
            xdotool(names);
        };
        const auto initial = visibleProgramWindows(desktop);

        // Last dictation: "hello world second sentence" → Copy.
        ASSERT_TRUE(openMenu()) << program.output();
        screenshot("StatusMenuAfterADictation");
        keys({"Down", "Right", "Return"});
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return desktop.run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).out == kPhrase;
        }, 15s)) << program.output();
        ASSERT_TRUE(testsupport::waitUntil([&] { return visibleProgramWindows(desktop) == initial; }, 15s));

        // Add Recognition Hint…: the panel offers the dictation's words; the
        // typed word is stored.
        ASSERT_TRUE(openMenu()) << program.output();
        keys({"Down", "Down", "Down", "Return"});
        ASSERT_TRUE(testsupport::waitUntil([&] { return visibleProgramWindows(desktop) == initial + 1; }, 15s));
        screenshot("QuickAddHintPanelAfterADictation");
        keys({"K", "u", "b", "e", "r", "n", "e", "t", "e", "s", "Return"});
        EXPECT_TRUE(testsupport::waitUntil([&] { return settingsText().find("Kubernetes") != std::string::npos; }, 15s))
            << settingsText() << program.output();
        ASSERT_TRUE(testsupport::waitUntil([&] { return visibleProgramWindows(desktop) == initial; }, 15s));

        // Quon Report stamps the moment the report was opened.
        ASSERT_TRUE(openMenu()) << program.output();
        keys({"Down", "Down", "Return"});
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return settingsText().find("lastQuonReportOpenedAt") != std::string::npos; }, 15s))
            << program.output();
        screenshot("QuonReportFromTheStatusMenu");

        // The open menu holds the keyboard, yet Ctrl+Q quits.
        ASSERT_TRUE(openMenu()) << program.output();
        keys({"ctrl+q"});
        EXPECT_TRUE(program.waitForExit(20s)) << program.output();
    });
}

TEST_F(AppDesktopTest, HoldingRightOptionFromTheSettingsFileTypesThePhraseIntoTheFocusedWindow) {
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    }
    dictate({"keydown", "108"}, {"keyup", "108"});
}

}  // namespace
}  // namespace parlowen
