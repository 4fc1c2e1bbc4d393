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
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/shell/ProgramDesktop.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/audio/AudioFile.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/HelperOutput.h"
#include "platform/testsupport/LoopbackServer.h"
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
    AppDesktopTest() = default;
    // `firstRun`: a fresh settings file, on which the program opens onboarding.
    AppDesktopTest(testsupport::WindowManagerKind windowManager, bool firstRun)
        : ProgramDesktopTest(windowManager), firstRun_(firstRun) {}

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
        if (!firstRun_) markFirstRunCompleted();
    }
    bool firstRun_ = false;

    // One dictation into the focused window: `press` starts it, the phrase
    // plays once the capture runs, `release` ends it. `afterwards` runs with
    // the program still up.
    void dictate(const std::vector<std::string>& press, const std::vector<std::string>& release,
                 const std::function<void(testsupport::Process&)>& afterwards = {}) {
        auto window = testsupport::openFocusedTestTextWindow(desktop, "window", {"--focus", "line"});
        ASSERT_TRUE(window) << window.error().description;
        auto program = startProgram();
        ASSERT_TRUE(program) << program.error().description;
        ASSERT_TRUE(gesturesRegistered(*program));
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
        if (program->running()) {
            ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
        }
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

// The program's status item in `trayer`: opened by clicks, walked by keys.
class TrayMenu {
public:
    explicit TrayMenu(const testsupport::ServiceFixture& display) : display_(display) {}

    // The tray moves a new icon about while it makes room: click only once
    // it has stayed in one place for a few reads, with the tray shown.
    // Under load the tray's window now and then stays unmapped after it has
    // taken the icon in (about one start in ten with eight desktops at
    // once), so no click can reach the icon: the tray is asked to map again.
    ::testing::AssertionResult settle() {
        std::optional<Window> last;
        int sameReads = 0;
        auto remapped = std::chrono::steady_clock::now();
        if (testsupport::waitUntil([&] {
                icon_ = statusIconWindow(display_);
                const bool shown = !display_.run({"xdotool", "search", "--onlyvisible", "--name", "^panel$"}).out.empty();
                if (!shown && std::chrono::steady_clock::now() - remapped > 3s) {
                    display_.run({"xdotool", "search", "--name", "^panel$", "windowmap", "%@"});
                    remapped = std::chrono::steady_clock::now();
                }
                sameReads = icon_ && shown && icon_ == last ? sameReads + 1 : 0;
                last = icon_;
                return sameReads >= 3;
            }, 20s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no settled status icon in a shown tray\n"
                                             << display_.run({"xwininfo", "-root", "-tree"}).out;
    }

    // The menu is a mapped window of the program that was not there before
    // (a count would miss it while the dictation panel is still going away).
    // A loaded machine sometimes loses the first click (the tray still
    // busy with the icon): one more follows when no menu came, after a wait
    // long enough that a slow menu is not clicked shut.
    ::testing::AssertionResult open() {
        const auto before = programtest::visibleProgramWindowIds(display_);
        const auto opened = [&] {
            const auto now = programtest::visibleProgramWindowIds(display_);
            return std::any_of(now.begin(), now.end(), [&](const std::string& id) { return !before.contains(id); });
        };
        for (const auto wait : {8s, 12s}) {
            // Where the icon is now: a slow tray may still move it after it looked settled.
            if (auto settled = settle(); !settled) return settled;
            display_.run({"xdotool", "mousemove", std::to_string(icon_->x + icon_->width / 2),
                          std::to_string(icon_->y + icon_->height / 2), "click", "1"});
            if (testsupport::waitUntil(opened, wait)) return ::testing::AssertionSuccess();
        }
        // What the desktop looked like, so that a miss can be told from a program that did not answer.
        programtest::screenshot(display_, "TrayMenuDidNotOpen");
        return ::testing::AssertionFailure()
               << "no menu after two clicks on the icon at " << icon_->x << "," << icon_->y << " (" << icon_->width
               << "x" << icon_->height << ")\npointer: " << display_.run({"xdotool", "getmouselocation"}).out
               << "windows:\n" << display_.run({"xwininfo", "-root", "-tree"}).out;
    }

    void keys(std::vector<std::string> names) const {
        names.insert(names.begin(), {"xdotool", "key", "--delay", "80"});
        auto r = display_.run(names);
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    std::size_t windows() const { return visibleProgramWindows(display_); }

private:
    const testsupport::ServiceFixture& display_;
    std::optional<Window> icon_;
};

// With `trayer` as the tray host: after a dictation, the status menu copies
// it, offers its words as recognition hints and opens the weekly report.
TEST_F(AppDesktopTest, AfterADictationTheStatusMenuCopiesItStoresAHintAndOpensTheReport) {
    auto tray = desktop.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "28"});
    ASSERT_TRUE(tray.has_value()) << tray.error().description;
    dictate({"key", "super+shift+d"}, {"key", "super+shift+d"}, [&](testsupport::Process& program) {
        TrayMenu menu(desktop);
        ASSERT_TRUE(menu.settle());
        const auto initial = menu.windows();

        // Last dictation: "hello world second sentence" → Copy.
        ASSERT_TRUE(menu.open()) << program.output();
        screenshot("StatusMenuAfterADictation");
        menu.keys({"Down", "Right", "Return"});
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return desktop.run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).out == kPhrase;
        }, 15s)) << program.output();
        ASSERT_TRUE(testsupport::waitUntil([&] { return menu.windows() == initial; }, 15s));

        // Add Recognition Hint…: the panel offers the dictation's words; the
        // typed word is stored.
        ASSERT_TRUE(menu.open()) << program.output();
        menu.keys({"Down", "Down", "Down", "Return"});
        ASSERT_TRUE(testsupport::waitUntil([&] { return menu.windows() == initial + 1; }, 15s));
        screenshot("QuickAddHintPanelAfterADictation");
        menu.keys({"K", "u", "b", "e", "r", "n", "e", "t", "e", "s", "Return"});
        EXPECT_TRUE(testsupport::waitUntil([&] { return settingsText().find("Kubernetes") != std::string::npos; }, 15s))
            << settingsText() << program.output();
        ASSERT_TRUE(testsupport::waitUntil([&] { return menu.windows() == initial; }, 15s));

        // Quon Report stamps the moment the report was opened.
        ASSERT_TRUE(menu.open()) << program.output();
        menu.keys({"Down", "Down", "Return"});
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return settingsText().find("lastQuonReportOpenedAt") != std::string::npos; }, 15s))
            << program.output();
        screenshot("QuonReportFromTheStatusMenu");

        // The open menu holds the keyboard, yet Ctrl+Q quits.
        ASSERT_TRUE(menu.open()) << program.output();
        menu.keys({"ctrl+q"});
        EXPECT_TRUE(program.waitForExit(20s)) << program.output();
    });
}

const std::string kArticle = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>The River Survey</title>
<meta property="og:image" content="/images/river.png">
</head><body>
<nav><a href="/">Home</a> <a href="/news">News</a></nav>
<article>
<h1>The River Survey</h1>
<p>The river survey began on a cold morning in March, when the first team set out from the old mill with nets, notebooks and a borrowed boat that leaked at the stern.</p>
<p>Over the following weeks the volunteers counted fish, measured the water at eleven places along the bank, and wrote down every bird that came to the shallows near the bridge.</p>
<p>By the end of the spring they had filled four notebooks, and the town council agreed to publish the results so that anyone could compare them with the counts of earlier years.</p>
</article>
<footer>Contact us</footer>
</body></html>)";

// A 1 × 1 PNG.
const std::string kHeroPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\rIDATx\x9c" "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    70);

// Files of the cache folder whose names end in `suffix`.
std::vector<std::filesystem::path> cachedFiles(const std::filesystem::path& root, const std::string& suffix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(it->path());
    }
    return out;
}

// The loudest sample so far of a raw mono float recording that is still growing.
float peakOfRawFloats(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    float peak = 0, sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) peak = std::max(peak, std::abs(sample));
    return peak;
}

// What another program reads from the X clipboard as text.
std::string clipboardText(const testsupport::ServiceFixture& display) {
    return display.run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).out;
}

constexpr const char* kShareTooltip =
    "Share for the web \u2014 generates a public link anyone can listen to in their browser";
constexpr const char* kShareLink = "https://share.example/r1";

// An article link on the clipboard, "Add URL to Listen Later…" in the status
// menu and Return on the prefilled dialog: the article is cleaned by the web
// engine, its hero fetched and its audio rendered into the cache. The
// Listen Later window then lists it, its play button is heard on the sound
// server, and its share button gives a link that "Copy link" puts on the
// clipboard. Every step waits for what the program shows over the
// accessibility bus, never for a time.
TEST_F(AppDesktopTest, AnArticleLinkOnTheClipboardIsQueuedFromTheStatusMenuWithItsHeroAndAudio) {
    testsupport::LoopbackServer site;
    auto page = testsupport::LoopbackReply::text(200, kArticle);
    page.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    site.route("GET", "/story", page);
    auto hero = testsupport::LoopbackReply::text(200, kHeroPng);
    hero.headers.push_back({"Content-Type", "image/png"});
    site.route("GET", "/images/river.png", hero);
    testsupport::LoopbackServer shareService;
    shareService.route("POST", "/api/share",
                       testsupport::LoopbackReply::text(
                           200, std::string(R"({"id":"r1","shareURL":")") + kShareLink +
                                    R"(","audioURL":"https://cdn.share.example/r1.m4a"})"));
    // The share secret lives in the keyring; one written into the settings moves there.
    testsupport::KeyringService keyring(desktop.bus());
    PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore(defaults, {}).enableListenLater.set(true);
        defaults.set("shareUploadSecret", std::string("e2e-share-secret"));
    }
    environment = environment.with("PARLOWEN_SHARE_BASE_URL", shareService.baseUrl());
    readAccessibilityOfTheDesktop();
    auto tray = desktop.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "28"});
    ASSERT_TRUE(tray.has_value()) << tray.error().description;
    auto program = startProgram();
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(gesturesRegistered(*program));
    const pid_t pid = program->pid();
    auto copied = testsupport::xclipWriteAndConfirm(site.url("/story"), environment);
    ASSERT_TRUE(copied.ok()) << copied.describe();

    TrayMenu menu(desktop);
    ASSERT_TRUE(menu.settle());
    // Add selection to Listen Later, Add URL to Listen Later… (Qt leaves
    // pop-up menus out of the accessibility tree: what the keys chose shows
    // in the window that opens.)
    ASSERT_TRUE(menu.open()) << program->output();
    menu.keys({"Down", "Down", "Return"});
    // Return goes to the dialog only once its field holds the keyboard.
    std::vector<testsupport::AccessibleElement> shown;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        shown = testsupport::shownElements(pid);
        return testsupport::findShown(shown, "Queue", "push button") &&
               std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.role == "text" && e.focused; });
    }, 30s)) << testsupport::describeShown(shown) << program->output();
    screenshot("AddURLToListenLaterDialog");
    menu.keys({"Return"});

    const auto cache = platform::XdgDirs(environment).cacheHome();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !cachedFiles(cache, "-hero.png").empty(); }, 60s))
        << site.requests().size() << " requests\n" << program->output();
    // The audio is written where it lies as the speech comes: done only once the render says so.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("apple render done") != std::string::npos; }, 90s))
        << program->output();
    ASSERT_FALSE(cachedFiles(cache, ".caf").empty());
    const auto audio = cachedFiles(cache, ".caf").front();
    const auto heroFile = cachedFiles(cache, "-hero.png").front();
    EXPECT_EQ(heroFile.filename().string(), audio.stem().string() + "-hero.png");
    EXPECT_EQ(audio.stem().string().size(), 36u) << audio;
    EXPECT_GT(std::filesystem::file_size(audio), 10'000u);

    // The queue window lists the article, ready, with its listening time.
    // … Open Listen Later queue…
    ASSERT_TRUE(menu.open()) << program->output();
    menu.keys({"Down", "Down", "Down", "Return"});
    ASSERT_TRUE(testsupport::waitUntil([&] {
        shown = testsupport::shownElements(pid);
        return testsupport::findShown(shown, "Play article", "push button") != nullptr;
    }, 30s)) << testsupport::describeShown(shown) << program->output();
    EXPECT_EQ(testsupport::countShown(shown, "The River Survey", "label"), 1u) << testsupport::describeShown(shown);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& e) {
        return e.role == "label" && std::regex_match(e.name, std::regex(R"(\d+ (sec|min) listen)"));
    })) << testsupport::describeShown(shown);
    EXPECT_EQ(testsupport::countShown(shown, "1 item", "label"), 1u) << testsupport::describeShown(shown);
    screenshot("ListenLaterWindowWithTheQueuedArticle");

    // Play is heard: the null sink's monitor records speech-level audio.
    const auto recording = dir / "played.f32";
    auto recorder = sound.spawn({"sh", "-c",
                                 std::string("exec parec --device=") + testsupport::PulseAudioServer::kSinkName +
                                     ".monitor --format=float32le --channels=1 --rate=16000 --raw > '" +
                                     recording.string() + "'"});
    ASSERT_TRUE(recorder) << recorder.error().description;
    auto played = testsupport::doAccessibleAction(pid, "Play article", "push button");
    ASSERT_TRUE(played) << played.error().description;
    EXPECT_TRUE(testsupport::waitUntil([&] { return peakOfRawFloats(recording) > 0.05f; }, 30s))
        << "peak " << peakOfRawFloats(recording) << "\n" << program->output();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        shown = testsupport::shownElements(pid);
        return testsupport::findShown(shown, "Pause", "push button") != nullptr;
    }, 15s)) << testsupport::describeShown(shown);
    recorder->stop();

    // Share: the loopback service answers, "Share link ready" shows the
    // link, and "Copy link" puts it on the X clipboard.
    auto shared = testsupport::doAccessibleAction(pid, kShareTooltip, "push button");
    ASSERT_TRUE(shared) << shared.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        shown = testsupport::shownElements(pid);
        return testsupport::findShown(shown, "Copy link", "push button") != nullptr;
    }, 30s)) << testsupport::describeShown(shown) << program->output();
    EXPECT_EQ(testsupport::countShown(shown, "Share link ready", "alert"), 1u) << testsupport::describeShown(shown);
    ASSERT_EQ(shareService.requestCount(), 1u);
    EXPECT_EQ(shareService.requests()[0].header("X-Share-Secret"), "e2e-share-secret");
    screenshot("ShareLinkReady");
    auto copiedLink = testsupport::doAccessibleAction(pid, "Copy link", "push button");
    ASSERT_TRUE(copiedLink) << copiedLink.error().description;
    EXPECT_TRUE(testsupport::waitUntil([&] { return clipboardText(desktop) == kShareLink; }, 15s))
        << clipboardText(desktop) << "\n" << program->output();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return testsupport::countShown(shown = testsupport::shownElements(pid), "Copy link", "push button") == 0;
    }, 15s)) << testsupport::describeShown(shown);
    program->stop();
}

TEST_F(AppDesktopTest, HoldingRightOptionFromTheSettingsFileTypesThePhraseIntoTheFocusedWindow) {
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    }
    dictate({"keydown", "108"}, {"keyup", "108"});
}

// The Notepad through the program. A dictation with no text field focused
// lands in it and brings it up paused; typing, Copy, Save to Documents and a
// tone rewrite through the chosen cloud model work; Done hides it,
// and its gesture brings the same window back, empty and recording (every
// opening starts a new text), with the rewrite row the user chose; speech
// and typing then mix in its text.
TEST_F(AppDesktopTest, TheNotepadTakesADictationWithNowhereToGoThenOpensFromItsGestureForSpeechAndTyping) {
    readAccessibilityOfTheDesktop();
    // Rewrites go to the chosen cloud model: a loopback Anthropic with the user's key in the keyring.
    testsupport::KeyringService keyring(desktop.bus());
    PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
    const std::string key = "sk-ant-api03-e2e" + std::string(40, 'k');
    {
        auto secrets = platform::makeLibsecretStore();
        platform::WorkerPool pool(1);
        auto written = KeychainStore(*secrets, pool).write(KeychainStore::Key::anthropic, key);
        ASSERT_TRUE(written) << written.error().description;
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.aiRefinementEnabled.set(true);
        preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    }
    testsupport::LoopbackServer anthropic;
    anthropic.route("POST", "/v1/messages",
                    testsupport::LoopbackReply::text(
                        200, R"({"content":[{"type":"text","text":"Hello world, second sentence."}]})"));
    environment = environment.with("PARLOWEN_ANTHROPIC_BASE_URL", anthropic.baseUrl());
    auto program = startProgram();
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(gesturesRegistered(*program));
    const pid_t pid = program->pid();
    auto occurrences = [&](const std::string& text) {
        std::size_t n = 0;
        const std::string out = program->output();
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    auto notepadWindow = [&]() -> std::optional<std::string> {
        auto r = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quon Notepad$"});
        if (!r.ok() || r.out.empty()) return std::nullopt;
        return r.out.substr(0, r.out.find('\n'));
    };
    auto transcript = [&] { return testsupport::shownText(pid, "Transcript", "text").value_or("<no transcript>"); };
    std::vector<testsupport::AccessibleElement> shown;
    // Any role when `role` is empty.
    auto waitForShown = [&](const std::string& name, const std::string& role) {
        return testsupport::waitUntil(
            [&] { return testsupport::countShown(shown = testsupport::shownElements(pid), name, role) > 0; }, 20s);
    };
    auto press = [&](const std::string& name) {
        auto pressed = testsupport::doAccessibleAction(pid, name, "push button");
        ASSERT_TRUE(pressed) << pressed.error().description << "\n" << testsupport::describeShown(shown);
    };
    auto playPhrase = [&] {
        auto played = sound.run({"paplay", "--device=speech", phrase.string()}, {.timeout = 60s});
        ASSERT_TRUE(played.ok()) << played.describe();
    };

    // Nothing takes text: the dictation is rerouted into the Notepad, which opens paused.
    ASSERT_FALSE(notepadWindow());
    xdotool({"key", "super+shift+d"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return occurrences("audio input format") > 0; }, 30s))
        << "the microphone never started\n" << program->output();
    playPhrase();
    xdotool({"key", "super+shift+d"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return notepadWindow().has_value(); }, 60s)) << program->output();
    const std::string window = *notepadWindow();
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == kPhrase; }, 20s))
        << transcript() << "\n" << program->output();
    EXPECT_NE(program->output().find("rerouting"), std::string::npos) << program->output();
    EXPECT_TRUE(waitForShown("Quon Notepad paused", "")) << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return desktop.run({"xdotool", "getactivewindow"}).out == window + "\n"; }, 10s))
        << "the Notepad is not the active window";
    screenshot("NotepadWithARerouteDictation");

    // Typed at once, the keys join the text, and Copy hands the whole text to other programs.
    xdotool({"type", "--delay", "30", " typed"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == std::string(kPhrase) + " typed"; }, 10s))
        << transcript();
    press("Copy");
    EXPECT_TRUE(testsupport::waitUntil([&] { return clipboardText(desktop) == std::string(kPhrase) + " typed"; }, 10s))
        << clipboardText(desktop) << "\n" << program->output();

    // Save to Documents: the one-time explanation, then a note in the documents folder.
    press("Save to Documents");
    ASSERT_TRUE(waitForShown("Allow & save", "push button")) << testsupport::describeShown(shown);
    press("Allow & save");
    const auto notes = platform::XdgDirs(environment).documentsDir() / "Parlowen";
    auto noteText = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(notes, ec)) {
            std::ifstream in(entry.path());
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        return std::string();
    };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return noteText().find("<div>" + std::string(kPhrase) + " typed</div>") != std::string::npos; }, 10s))
        << noteText() << "\n" << program->output();

    // A tone rewrites the whole text through the small Claude model.
    press("Apply tone: Concise");
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == "Hello world, second sentence."; }, 20s))
        << transcript() << "\n" << program->output();
    ASSERT_EQ(anthropic.requestCount(), 1u);
    EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), key);
    EXPECT_NE(anthropic.requests()[0].body.find("\"claude-haiku-4-5-20251001\""), std::string::npos)
        << anthropic.requests()[0].body;
    EXPECT_NE(anthropic.requests()[0].body.find(std::string(kPhrase) + " typed"), std::string::npos)
        << anthropic.requests()[0].body;

    // The agents row, then Done: the window goes, the Notepad closes.
    ASSERT_TRUE(testsupport::doAccessibleAction(pid, "Agents", "check box"));
    EXPECT_TRUE(waitForShown("Click an agent to transform the whole text", "label")) << testsupport::describeShown(shown);
    press("Done");
    ASSERT_TRUE(testsupport::waitUntil([&] { return !notepadWindow(); }, 10s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return occurrences("notepad close") == 1; }, 10s)) << program->output();

    // Its gesture: the same window (still on the agents row), empty and recording.
    const std::size_t recordings = occurrences("notepad recording started");
    xdotool({"key", "super+shift+n"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return notepadWindow().has_value(); }, 20s)) << program->output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return occurrences("notepad recording started") > recordings; }, 20s))
        << program->output();
    EXPECT_EQ(transcript(), "");
    EXPECT_TRUE(waitForShown("Quon Notepad recording", "")) << testsupport::describeShown(shown);
    EXPECT_EQ(testsupport::countShown(shown, "Click an agent to transform the whole text", "label"), 1u)
        << testsupport::describeShown(shown);
    screenshot("NotepadFromItsGesture");

    // Speech lands in the text; typing mid-recording stays after it.
    playPhrase();
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == kPhrase; }, 30s))
        << transcript() << "\n" << program->output();
    xdotool({"type", "--delay", "30", " typed"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == std::string(kPhrase) + " typed"; }, 10s))
        << transcript();
    press("Copy");
    EXPECT_TRUE(testsupport::waitUntil([&] { return clipboardText(desktop) == std::string(kPhrase) + " typed"; }, 10s))
        << clipboardText(desktop);

    // Done again ends the recording with the Notepad.
    press("Done");
    ASSERT_TRUE(testsupport::waitUntil([&] { return !notepadWindow(); }, 10s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return occurrences("notepad close") == 2; }, 10s)) << program->output();
    EXPECT_GE(occurrences("notepad recording stopped"), 1u) << program->output();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
    EXPECT_EQ(program->exitStatus()->code, 0) << program->output();
}

// The first start on a fresh settings file: the onboarding walkthrough, on a
// window manager that keeps windows at their own size and place.
class OnboardingDesktopTest : public AppDesktopTest {
protected:
    OnboardingDesktopTest() : AppDesktopTest(testsupport::WindowManagerKind::openbox, true) {}

    static constexpr const char* kTitle = "Welcome to Parlowen";

    // The visible onboarding window, if any.
    std::optional<std::string> onboardingWindow() {
        auto r = desktop.run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
        if (!r.ok() || r.out.empty()) return std::nullopt;
        return r.out.substr(0, r.out.find('\n'));
    }
    testsupport::Process launch() {
        auto program = startProgram("program-" + std::to_string(++launches_) + ".log");
        EXPECT_TRUE(program) << program.error().description;
        EXPECT_TRUE(gesturesRegistered(*program));
        return std::move(*program);
    }
    void quit(testsupport::Process& program) {
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(program.waitForExit(20s)) << program.output();
    }
    bool firstRunCompleted() {
        platform::JsonFileUserDefaults settings(settingsFile());
        return settings.boolForKey("hasCompletedFirstRun");
    }
    // The practice field's text, copied out through the clipboard.
    std::string fieldText() {
        xdotool({"key", "ctrl+a", "ctrl+c"});
        auto r = desktop.run({"xclip", "-selection", "clipboard", "-o"});
        return r.ok() ? r.out : std::string();
    }
    int launches_ = 0;
};

TEST_F(OnboardingDesktopTest, FirstStartWalksTheOnboardingAndFinishingIsRemembered) {
    auto program = launch();
    ASSERT_TRUE(testsupport::waitUntil([&] { return onboardingWindow().has_value(); }, 20s)) << program.output();
    const std::string window = *onboardingWindow();
    auto geometry = desktop.run({"xdotool", "getwindowgeometry", "--shell", window});
    EXPECT_EQ(testsupport::shellNumber(geometry.out, "WIDTH"), 660) << geometry.out;
    EXPECT_EQ(testsupport::shellNumber(geometry.out, "HEIGHT"), 700) << geometry.out;
    const int centreX = testsupport::shellNumber(geometry.out, "X") + 330;
    const int centreY = testsupport::shellNumber(geometry.out, "Y") + 350;
    EXPECT_NEAR(centreX, 640, 20) << geometry.out;
    EXPECT_NEAR(centreY, 512, 40) << geometry.out;
    auto all = desktop.run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1) << "one window";
    screenshot("onboarding-welcome");

    // Welcome, the overview, then past the granted permission steps to the setup; then the practice field.
    xdotool({"key", "Return", "Return", "Return"});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return desktop.run({"xdotool", "getactivewindow"}).out == window + "\n"; }, 10s));

    // A dictation with the practice field focused lands in it, as in any other application.
    auto occurrences = [&](const std::string& text) {
        std::size_t n = 0;
        const std::string out = program.output();
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    const std::size_t startsBefore = occurrences("audio input format");
    xdotool({"key", "super+shift+d"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return occurrences("audio input format") > startsBefore; }, 30s))
        << "the microphone never started\n" << program.output();
    auto played = sound.run({"paplay", "--device=speech", phrase.string()}, {.timeout = 60s});
    ASSERT_TRUE(played.ok()) << played.describe();
    xdotool({"key", "super+shift+d"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return fieldText() == kPhrase; }, 30s))
        << "field: " << fieldText() << "\n" << program.output();
    screenshot("onboarding-try-it-now");

    // Tab leaves the field; Return then goes through the tours to "Finish".
    xdotool({"key", "Tab"});
    xdotool({"key", "Return", "Return", "Return", "Return", "Return"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return !onboardingWindow(); }, 10s)) << program.output();
    EXPECT_TRUE(testsupport::waitUntil([&] { return program.output().find("onboarding finished") != std::string::npos; }, 5s));
    EXPECT_TRUE(firstRunCompleted());
    quit(program);

    // The next start shows no onboarding.
    auto second = launch();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return second.output().find("prewarmed engine") != std::string::npos; }, 30s))
        << second.output();
    EXPECT_FALSE(onboardingWindow().has_value());
    quit(second);
}

TEST_F(OnboardingDesktopTest, ClosingAtWelcomeLeavesTheFirstRunOpenForTheNextStart) {
    auto program = launch();
    ASSERT_TRUE(testsupport::waitUntil([&] { return onboardingWindow().has_value(); }, 20s)) << program.output();
    xdotool({"key", "ctrl+w"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return !onboardingWindow(); }, 10s));
    quit(program);
    EXPECT_FALSE(firstRunCompleted());

    auto again = launch();
    EXPECT_TRUE(testsupport::waitUntil([&] { return onboardingWindow().has_value(); }, 20s)) << again.output();
    screenshot("onboarding-after-close");
    quit(again);
}

}  // namespace
}  // namespace parlowen
