// The onboarding's two permission pages through the whole program on a real
// desktop: a fresh settings file, assistive technologies off and a sound
// server without any microphone at launch. Keys and clicks go through XTest,
// the pages are read over the accessibility bus and the level bars from
// grabs of the window.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "Parlowen/shell/ProgramDesktop.h"
#include "platform/audio/AudioFile.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/SpokenMicrophone.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using Element = testsupport::AccessibleElement;
using testsupport::countShown;
using testsupport::findShown;
using testsupport::shownElements;

class OnboardingPermissionsDesktopTest : public programtest::ProgramDesktopTest {
protected:
    OnboardingPermissionsDesktopTest() : ProgramDesktopTest(testsupport::WindowManagerKind::openbox) {}

    static constexpr const char* kTitle = "Welcome to Parlowen";

    void SetUp() override {
        if (!platform::PocketSphinxModel::forLocale("en-US")) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
        PARLOWEN_REQUIRE_OR_SKIP(platform::EspeakSpeechSynthesizer::available());
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(sound.start());
        // No microphone: the server's own input goes, and "speech" has only its monitor for now.
        for (std::vector<std::string> cmd : {std::vector<std::string>{"pactl", "unload-module", "module-null-source"},
                                             std::vector<std::string>{"pactl", "load-module", "module-null-sink",
                                                                      "sink_name=speech"}}) {
            auto r = sound.run(cmd);
            ASSERT_TRUE(r.ok()) << r.describe();
        }
        ASSERT_FALSE(accessibilityOn());
        auto spoken = writeSpeech(speech);
        ASSERT_TRUE(spoken) << spoken.error().description;
        environment = desktop.environment().with("PULSE_SERVER", sound.serverPath()).with("PARLOWEN_LOG_STDERR", "1");
        readAccessibilityOfTheDesktop();
        // A fresh settings file: the first run, so onboarding shows.
    }

    // Several seconds of espeak-ng speech.
    static platform::Status writeSpeech(const std::filesystem::path& wav) {
        const auto buffers =
            testsupport::espeakBuffers("one two three four five six seven eight nine ten, and again, one two three");
        if (buffers.empty()) return platform::fail(platform::Error::make("test", 1, "noSpeech", "espeak-ng gave no audio"));
        auto writer = platform::AudioFileWriter::create(wav, platform::AudioFileType::wav,
                                                        buffers.front().format().sampleRate, 1);
        if (!writer) return platform::fail(writer.error());
        for (const auto& b : buffers)
            if (auto s = writer->write(b); !s) return s;
        return writer->close();
    }

    bool accessibilityOn() {
        auto r = desktop.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
        return r.out.find("true") != std::string::npos;
    }
    std::optional<std::string> onboardingWindow() {
        auto r = desktop.run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
        if (!r.ok() || r.out.empty()) return std::nullopt;
        return r.out.substr(0, r.out.find('\n'));
    }
    bool waitForShown(const std::function<bool(const std::vector<Element>&)>& condition,
                      std::chrono::milliseconds timeout = 20s) {
        return testsupport::waitUntil([&] { return condition(shown = shownElements(pid)); }, timeout);
    }
    static bool has(const std::vector<Element>& e, const std::string& name, const std::string& role = {}) {
        return countShown(e, name, role) > 0;
    }
    // The "Back" button's place in the 660 × 700 window.
    void clickBack() { xdotool({"mousemove", "--window", window, "76", "659", "click", "1"}); }
    // A grab of the window, written to the screenshot folder.
    std::filesystem::path grab(const std::string& name) {
        std::filesystem::create_directories(PARLOWEN_SCREENSHOT_DIR);
        const auto file = std::filesystem::path(PARLOWEN_SCREENSHOT_DIR) / (name + ".png");
        desktop.run({"import", "-window", window, file.string()});
        return file;
    }
    // How many pixels of the two grabs differ within `crop` ("WxH+X+Y").
    long differingPixels(const std::filesystem::path& a, const std::filesystem::path& b, const std::string& crop) {
        auto r = desktop.run({"sh", "-c",
                              "compare -metric AE \"$0\"[" + crop + "] \"$1\"[" + crop + "] null: 2>&1; true",
                              a.string(), b.string()});
        try {
            return std::stol(r.out);
        } catch (...) {
            ADD_FAILURE() << "compare: " << r.describe();
            return -1;
        }
    }

    std::filesystem::path speech = dir / "speech.wav";
    pid_t pid = 0;
    std::string window;
    std::vector<Element> shown;
};

TEST_F(OnboardingPermissionsDesktopTest, PermissionPagesMoveOnByThemselvesAndTheBarsFollowTheVoice) {
    auto program = startProgram();
    ASSERT_TRUE(program) << program.error().description;
    pid = program->pid();
    ASSERT_TRUE(testsupport::waitUntil([&] { return onboardingWindow().has_value(); }, 30s)) << program->output();
    window = *onboardingWindow();

    // 1. Welcome, the overview, then the microphone page: nothing to capture from.
    xdotool({"key", "--delay", "300", "Return", "Return"});
    // The page reads the permissions after it shows: wait for its rows too.
    ASSERT_TRUE(waitForShown([](const auto& e) {
        return has(e, "Microphone access") && has(e, "Needed", "label") && has(e, "Grant access", "push button");
    })) << testsupport::describeShown(shown) << program->output();
    EXPECT_TRUE(has(shown, "Needed", "label")) << testsupport::describeShown(shown);
    EXPECT_TRUE(has(shown, "Grant access", "push button")) << testsupport::describeShown(shown);
    EXPECT_TRUE(has(shown, "quon-portrait-curious")) << testsupport::describeShown(shown);
    screenshot("onboarding-microphone-needed");
    // Linux asks nothing: "Grant access" reads again and still finds no microphone.
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown([](const auto& e) {
        return has(e, "Microphone access") && has(e, "Needed", "label") && has(e, "Grant access", "push button");
    })) << testsupport::describeShown(shown);

    // 2. A microphone appears: within a poll of the coordinator the meter shows, then the page moves on.
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"pactl", "load-module", "module-remap-source", "source_name=espeak_mic",
                                   "master=speech.monitor"},
          std::vector<std::string>{"pactl", "set-default-source", "espeak_mic"}}) {
        auto r = sound.run(cmd);
        ASSERT_TRUE(r.ok()) << r.describe();
    }
    ASSERT_TRUE(waitForShown([](const auto& e) { return has(e, "Say something — you should see the bars react."); },
                             10s))
        << testsupport::describeShown(shown) << program->output();
    const auto silent = grab("onboarding-microphone-ready-silent");
    // Its rows come with the page's first poll, half a second after it shows.
    ASSERT_TRUE(waitForShown([](const auto& e) {
        return has(e, "Accessibility access") && countShown(e, "Open Settings", "push button") == 1 &&
               has(e, "Granted", "label");
    }, 10s)) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Open Settings", "push button"), 1u) << testsupport::describeShown(shown);
    EXPECT_TRUE(has(shown, "Granted", "label")) << "input monitoring\n" << testsupport::describeShown(shown);
    screenshot("onboarding-accessibility-needed");

    // 3. "Grant access" switches assistive technologies on; the page moves on without another key.
    xdotool({"key", "Return"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return accessibilityOn(); }, 10s)) << program->output();
    ASSERT_TRUE(waitForShown([](const auto& e) { return has(e, "Pick your defaults"); }, 4s))
        << testsupport::describeShown(shown);

    // 4. Back twice, with the user already talking: the microphone page's bars rise.
    testsupport::Process talking = *testsupport::Process::spawn(
        {"paplay", "--device=speech", speech.string()}, sound.joinedTo(desktop.environment()), {});
    screenshot("onboarding-setup");
    clickBack();
    const bool back = waitForShown([](const auto& e) { return has(e, "Accessibility access"); }, 4s);
    screenshot("onboarding-after-back");
    ASSERT_TRUE(back) << testsupport::describeShown(shown);
    clickBack();
    std::optional<std::filesystem::path> speaking;
    for (int i = 0; i < 20 && !speaking; ++i) {
        auto file = grab("onboarding-microphone-ready-speaking");
        // The same page as the silent grab above everything but the bars.
        if (differingPixels(silent, file, "660x380+0+80") == 0 && differingPixels(silent, file, "660x120+0+440") > 0)
            speaking = file;
        else
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(speaking) << "the bars never rose\n" << program->output();
    talking.waitForExit(30s);

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
}

}  // namespace
}  // namespace parlowen
