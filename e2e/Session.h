#pragma once

// The suite's private desktop and the built program on it.
//
// A Session is what a user's desktop has: an X display with a window
// manager, a session bus with the accessibility bus on it (assistive
// technology switched on), a sound server whose default microphone hears
// what is played into its "speech" sink while the program's sound goes to
// the speakers (the default sink), an unlocked keyring and a tray host. The
// Program is the executable the build made, started as a child there with
// a settings file written beforehand as a user's would be. The suite drives
// it only as a user does: keys and clicks through XTest, speech into the
// microphone, the selection and the clipboard, and it reads what the user
// would see or get: windows, text in other programs' fields, sound on the
// speakers, files.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/XDisplay.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/Services.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds between two moments.
inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The program's gestures as its settings file stores them, and the keys a
// user presses for them on this desktop (Command is Super, Option is Alt).
namespace gestures {
inline constexpr const char* kDictationCombo = R"({"combo":{"_0":{"keyCode":2,"modifiers":1179648}}})";
inline constexpr const char* kReadAloudCombo = R"({"combo":{"_0":{"keyCode":1,"modifiers":393216}}})";
inline constexpr const char* kNotepadCombo = R"({"combo":{"_0":{"keyCode":45,"modifiers":1179648}}})";
inline constexpr const char* kSummarizeCombo = R"({"combo":{"_0":{"keyCode":1,"modifiers":917504}}})";
inline constexpr const char* kHoldRightOption = R"({"hold":{"_0":{"rightOption":{}}}})";
inline const std::vector<std::string> kDictationKeys{"Super_L", "Shift_L", "d"};
inline const std::vector<std::string> kReadAloudKeys{"Control_L", "Shift_L", "s"};
inline const std::vector<std::string> kNotepadKeys{"Super_L", "Shift_L", "n"};
inline constexpr const char* kRightOptionKey = "Alt_R";
}  // namespace gestures

// The settings file, in the program's own format: each value tagged with
// its kind, settings kept as JSON stored as data holding the JSON text.
class SettingsFile {
public:
    SettingsFile& flag(const std::string& key, bool value);
    SettingsFile& json(const std::string& key, const std::string& jsonText);
    // A user's settings after the first run: the walkthrough done, the
    // system recogniser and voice, the live panel, the four gestures.
    static SettingsFile afterFirstRun();
    platform::Status write(const std::filesystem::path& file) const;
    // What the program stored under `key`: the JSON text of a setting kept
    // as JSON ("\"summit\""), else the JSON of the plain value ("true");
    // none when the file or the key is missing.
    static std::optional<std::string> stored(const std::filesystem::path& file, const std::string& key);

private:
    std::map<std::string, std::string> entries_;  // key -> JSON of the tagged value
};

// The sound server's microphone hears what is played into its "speech" sink;
// its speakers stay the default sink.
platform::Status setUpSpeechMicrophone(const testsupport::PulseAudioServer& sound);
// Whether the program with `pid` has the microphone open (a running
// recording stream on the sound server).
bool recordingFrom(const testsupport::PulseAudioServer& sound, pid_t pid);

// Where a test keeps what helps to see why it failed (the program's log,
// recordings, screenshots): <build>/e2e/artifacts/<suite>.<test>/, or
// <suite>.<test>.<pid>/ for a run of the test while another run of it from
// the same build (a second suite run beside the first) holds that folder.
std::filesystem::path artifactsFolder();

// The file a URL the program stores in its records names ("file:///…");
// any other text is taken as a path already.
std::filesystem::path pathOfFileUrl(std::string_view url);

class Session {
public:
    // Openbox, as on a user's desktop: windows keep their own size and
    // place, stacked, and a window that asks for the keyboard gets it.
    Session();
    // The same on an X server that differs as `display` says (one without
    // the X-Resource extension, say).
    explicit Session(testsupport::XvfbOptions display);
    // A desktop with another window manager (see WindowManagerKind).
    explicit Session(testsupport::WindowManagerKind windowManager, testsupport::XvfbOptions display = {});
    ~Session();

    // Starts every service, checks the tools the suite drives them with and
    // switches assistive technology on. Use with PARLOWEN_REQUIRE_OR_SKIP.
    platform::Status start();

    // The environment of every program started on this desktop.
    const platform::Environment& environment() const { return environment_; }
    XDisplay& x() const { return *x_; }
    std::filesystem::path settingsPath() const;
    // Whether the program's cache holds rendered Listen Later audio (a
    // ".caf" file) of more than `bytes`.
    bool hasRenderedAudio(std::uintmax_t bytes) const;

    testsupport::RunResult run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = 20s) const;
    // A long-running program of the session, its output in `<name>.log` of the test's artifacts folder.
    platform::Result<testsupport::Process> spawn(const std::vector<std::string>& argv, const std::string& name) const;

    // The window gets the keyboard focus through the window manager.
    ::testing::AssertionResult focus(std::uint64_t window) const;
    // Whether the program with `pid` has the microphone open (a running
    // recording stream on the sound server).
    bool recordingFrom(pid_t pid) const;
    // What another program reads from the clipboard.
    std::string clipboard() const;
    // Another program owns the clipboard with `text`.
    ::testing::AssertionResult setClipboard(const std::string& text) const;
    // Plays a sound file into the microphone; returns once it has been heard.
    ::testing::AssertionResult speak(const std::filesystem::path& wav) const;
    // A screenshot of the whole screen into the test's artifacts folder.
    void screenshot(const std::string& name) const;

    testsupport::DesktopSession desktop;
    testsupport::PulseAudioServer sound;
    testsupport::KeyringService keyring{desktop.bus()};

private:
    platform::Environment environment_;
    std::optional<testsupport::Process> tray_;
    std::unique_ptr<XDisplay> x_;
};

// The program the roads drive: the one this build made, or the one
// PARLOWEN_E2E_PROGRAM_PATH names (to set another build's against the same
// roads, as e2e/counts does).
std::filesystem::path programUnderTest();

// The built program, running on a session.
class Program {
public:
    // Starts it; its output goes to program.log in the test's artifacts folder.
    static platform::Result<Program> start(const Session& session, const platform::Environment& extra = {});
    // Starts it in `environment` (a desktop of another kind).
    static platform::Result<Program> start(const platform::Environment& environment);
    // Starts another copy of the program, `executable` (one a package put
    // elsewhere), on the session.
    static platform::Result<Program> startCopy(const Session& session, const std::filesystem::path& executable,
                                               const platform::Environment& extra = {});

    pid_t pid() const { return process_->pid(); }
    bool running() const { return process_->running(); }
    std::string log() const { return process_->output(); }
    // How many times its log has `line` so far.
    std::size_t logged(const std::string& line) const;
    testsupport::Process& process() { return *process_; }

    // Up and answering as a user meets it: its gestures are registered (its
    // log says so) and its icon has docked in the tray.
    ::testing::AssertionResult waitUntilReady(const Session& session, std::chrono::milliseconds timeout = 60s);
    // SIGTERM, as the session's end sends it: the seconds it took to exit,
    // none when it still ran after `limit` (it is then killed).
    std::optional<double> terminate(std::chrono::milliseconds limit = 3s);

private:
    static platform::Result<Program> startExecutable(const std::filesystem::path& executable,
                                                     const platform::Environment& environment);
    explicit Program(testsupport::Process p) : process_(std::make_unique<testsupport::Process>(std::move(p))) {}
    std::unique_ptr<testsupport::Process> process_;
};

// Every road's start: the built program started on `session` into `program`
// and waited for until it is ready.
::testing::AssertionResult launchReady(const Session& session, std::optional<Program>& program);
// Every road's end: a screenshot when the road failed, then SIGTERM.
void endRoad(const Session& session, std::optional<Program>& program, bool failed);

// The program's windows carry its executable's name as their class.
inline constexpr const char* kProgramClass = "Parlowen";

// Waits for a window of `pid` whose name is `name`; none within `timeout`.
std::optional<WindowInfo> waitForWindow(const Session& session, pid_t pid, const std::string& name,
                                        std::chrono::milliseconds timeout);
// Presses the button (push or toggle) that the program with `pid` shows as
// `name`, as a screen reader's user does.
platform::Status pressButton(pid_t pid, const std::string& name);
// One line per window of `pid`, for failure messages.
std::string describeWindows(const Session& session, pid_t pid);

// The words of a text as recognisers compare them: lower case, letters,
// digits and apostrophes.
std::vector<std::string> wordsOf(const std::string& text);
// How many words of `reference` a hypothesis has, in order (longest common subsequence).
std::size_t wordsHeard(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);
// Which words of `reference` one such common subsequence holds.
std::vector<bool> referenceWordsHeard(const std::vector<std::string>& reference,
                                      const std::vector<std::string>& hypothesis);

}  // namespace e2e
