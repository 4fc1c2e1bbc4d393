/*
 * Supports the end-to-end roads. SettingsFile writes the program's settings JSON with each value
 * tagged, artifactsFolder gives each test a folder guarded by a file lock, and Session starts the
 * virtual desktop, sound server and keyring, a virtual microphone and a tray host, then runs
 * helper tools in the environment it built. Program launches the program under test, sends its
 * output to the artifacts folder and waits for its log line and tray icon. The word functions
 * compare recognised text with a reference by longest common subsequence. Session::start sets the
 * environment and X connection the later calls use; until then run falls back to the desktop's
 * environment.
 */
#include "e2e/Session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/Figures.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/values/Bytes.h"

namespace e2e {

// ------------------------------------------------------------ settings file

SettingsFile& SettingsFile::flag(const std::string& key, bool value) {
    // Each entry is kept as JSON text, so write can parse it back and nest it as an object; a
    // second call with the same key replaces the first. flag("a", true) stores {"bool":true}.
    entries_[key] = nlohmann::json{{"bool", value}}.dump();
    return *this;
}

SettingsFile& SettingsFile::json(const std::string& key, const std::string& jsonText) {
    // Other values are JSON text, base64-encoded under "data": json("k", R"("speed")") stores the
    // bytes of the quoted string, which stored decodes back to "\"speed\"".
    entries_[key] = nlohmann::json{{"data", platform::base64Encode(platform::asBytes(jsonText))}}.dump();
    return *this;
}

// The settings of a user who has finished the first run: fixed engines and display mode, and each
// gesture taken from the suite's gesture figures.
SettingsFile SettingsFile::afterFirstRun() {
    SettingsFile s;
    s.flag("hasCompletedFirstRun", true)
        .json("dictationEngineMode", R"("speed")")
        .json("liveDisplayMode", R"("hud")")
        .json("readAloudEngine", R"("appleSpeech")")
        .json("dictationGesture", gestures::kDictationCombo)
        .json("readAloudGesture", gestures::kReadAloudCombo)
        .json("notepadGesture", gestures::kNotepadCombo)
        .json("summarizeReadAloudGesture", gestures::kSummarizeCombo);
    return s;
}

platform::Status SettingsFile::write(const std::filesystem::path& file) const {
    nlohmann::json all = nlohmann::json::object();
    // The texts were produced by dump in flag and json; parsing them again makes the file hold
    // nested objects, not strings.
    for (const auto& [key, value] : entries_) all[key] = nlohmann::json::parse(value);
    std::error_code ec;
    // An error making the folder is not checked here: opening the file would then fail, and the
    // flush check below reports it.
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::trunc);
    out << all.dump(2) << "\n";
    if (!out.flush())
        return platform::fail(platform::Error::make("e2e", 3, "settings", "cannot write " + file.string()));
    return platform::ok();
}

// Gives the decoded text of a "data" entry, and for any other tag the dump of its first value, so
// a flag gives "true" or "false". It gives nothing for a missing file, unparsable JSON (with
// exceptions off, parse returns a discarded value, not an object), a missing key, an empty or
// non-object entry, or bad base64.
std::optional<std::string> SettingsFile::stored(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const auto all = nlohmann::json::parse(in, nullptr, false);
    if (!all.is_object() || !all.contains(key) || !all[key].is_object() || all[key].empty()) return std::nullopt;
    const auto& tagged = all[key];
    if (tagged.contains("data") && tagged["data"].is_string()) {
        auto bytes = platform::base64Decode(tagged["data"].get<std::string>());
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    return tagged.begin().value().dump();
}

// ---------------------------------------------------------------- artifacts

namespace {

// Takes `folder` for this process until it ends: a lock on a file in it,
// which the system lets go of when the process goes. False when another
// process holds it.
bool claimFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const int fd = ::open((folder / ".run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // If the lock file cannot be opened, the folder counts as claimed.
    if (fd < 0) return true;  // nothing to tell a run beside it by
    // On success the descriptor is never closed: closing it would release the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open: the claim lasts as long as the process
    ::close(fd);
    return false;
}

}  // namespace

// Each test gets "<suite>.<name>" under the base folder, with slashes replaced by dashes, so
// "Suite/Case.Name/0" becomes "Suite-Case.Name-0"; "outside-a-test" is used when no test is
// running. The base comes from the environment, with a build-time default.
std::filesystem::path artifactsFolder() {
    const auto base = platform::Environment::fromProcess().value("PARLOWEN_E2E_ARTIFACTS", PARLOWEN_E2E_ARTIFACTS_DIR);
    std::string test = "outside-a-test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '-');
    // A second run of the suite from this build beside the first runs the
    // same road at the same time: sharing the folder, each road would read
    // the other's program log (a road's start deletes the one there) and its
    // terminal's output as its own. The run that comes second writes to a
    // folder of its own.
    static std::mutex mutex;
    // Caches this process's answer per folder. Later calls for the same test must not claim again:
    // flock on a fresh descriptor in the same process is refused, and the lock would send this run
    // to a folder of its own.
    static std::map<std::filesystem::path, std::filesystem::path> claimed;  // the road's folder -> this run's
    const auto ownFolder = std::filesystem::path(base) / test;
    std::lock_guard lock(mutex);
    auto it = claimed.find(ownFolder);
    if (it == claimed.end()) {
        auto folder = ownFolder;
        if (!claimFolder(folder)) {
            // The second run takes "<folder>.<pid>"; the result of that claim is not checked.
            folder += "." + std::to_string(::getpid());
            claimFolder(folder);
        }
        it = claimed.emplace(ownFolder, std::move(folder)).first;
    }
    std::error_code ec;
    // Created on every call, so a folder removed since it was claimed comes back.
    std::filesystem::create_directories(it->second, ec);
    return it->second;
}

std::filesystem::path pathOfFileUrl(std::string_view url) {
    if (url.starts_with("file://")) url.remove_prefix(7);
    return std::filesystem::path(url);
}

// ------------------------------------------------------------------ session

namespace {

platform::Error missing(const std::string& what) { return platform::Error::make("e2e", 4, "missing", what); }

bool onPath(const std::string& program, const platform::Environment& env) {
    // When env has no PATH, a default search path is used; empty entries are skipped, and a match
    // needs the execute permission.
    std::stringstream path(env.value("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

platform::Status setUpSpeechMicrophone(const testsupport::PulseAudioServer& sound) {
    // A null sink named speech whose monitor is remapped as the source speech_mic, which is then
    // made the default, so audio played to the device speech is what recording programs hear.
    // Stops at the first failing command.
    for (std::vector<std::string> command : {
             std::vector<std::string>{"pactl", "load-module", "module-null-sink", "sink_name=speech"},
             {"pactl", "load-module", "module-remap-source", "source_name=speech_mic", "master=speech.monitor"},
             {"pactl", "set-default-source", "speech_mic"},
         }) {
        auto r = sound.run(command);
        if (!r.ok()) return platform::fail(missing("the virtual microphone: " + r.describe()));
    }
    return platform::ok();
}

bool recordingFrom(const testsupport::PulseAudioServer& sound, pid_t pid) {
    auto r = sound.run({"pactl", "list", "source-outputs"});
    if (!r.ok()) return false;
    // One block per recording stream.
    std::stringstream in(r.out);
    // pactl prints a block per stream, each starting with "Source Output #". A block counts only
    // if it carries the pid line and says "Corked: no". corked starts true, so a block without a
    // Corked line does not count. Each header settles the block before it, and the return settles
    // the last one.
    bool corked = true, ours = false, found = false;
    const std::string pidLine = "application.process.id = \"" + std::to_string(pid) + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Source Output #")) {
            found = found || (ours && !corked);
            corked = true;
            ours = false;
        } else if (line.find("Corked: no") != std::string::npos) {
            corked = false;
        } else if (line.find(pidLine) != std::string::npos) {
            ours = true;
        }
    }
    return found || (ours && !corked);
}

Session::Session() : Session(testsupport::XvfbOptions{}) {}
Session::Session(testsupport::XvfbOptions display)
    : Session(testsupport::WindowManagerKind::openbox, std::move(display)) {}
Session::Session(testsupport::WindowManagerKind windowManager, testsupport::XvfbOptions display)
    : desktop(windowManager, std::move(display)) {
    forgetFigures();
}
Session::~Session() {
    // Only the tray host is stopped here; tray_ is empty if start failed before spawning it.
    if (tray_) tray_->stop();
}

std::filesystem::path programUnderTest() {
    // The program's path, overridable from the environment, with a build-time default.
    return platform::Environment::fromProcess().value("PARLOWEN_E2E_PROGRAM_PATH", PARLOWEN_E2E_PROGRAM);
}

platform::Status Session::start() {
    const auto here = platform::Environment::fromProcess();
    // Every tool is checked before any server starts, so a missing one fails at once with its
    // name.
    for (const char* tool : {"xdotool", "xclip", "pactl", "paplay", "parec", "gdbus", "trayer", "zenity", "xterm",
                             "import"})
        if (!onPath(tool, here)) return platform::fail(missing(std::string(tool) + " is not installed"));
    if (!std::filesystem::exists(programUnderTest()))
        return platform::fail(missing("the program is not built: " + programUnderTest().string()));
    if (auto s = desktop.start(); !s) return s;
    if (auto s = sound.start(); !s) return s;
    if (auto s = keyring.start(); !s) return s;

    if (auto mic = setUpSpeechMicrophone(sound); !mic) return mic;
    // The sound server's variables are joined to the desktop's, with a fixed locale and the
    // program's log on stderr; run, spawn and Program::start all use this environment.
    environment_ = sound.joinedTo(desktop.environment()).with("LANG", "en_US.UTF-8").with("PARLOWEN_LOG_STDERR", "1");

    // The user has switched assistive technology on (the accessibility permission).
    auto enabled = run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                        "<true>"});
    if (!enabled.ok()) return platform::fail(missing("assistive technology could not be enabled: " + enabled.describe()));

    // This process reads the accessibility bus too (libatspi reads the process environment).
    desktop.exportToProcess();
    auto x = XDisplay::open(desktop.display().displayName());
    if (!x) return platform::fail(x.error());
    x_ = std::move(*x);

    // Full width along the top edge, as a panel.
    auto tray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "percent", "--width", "100",
                       "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--SetPartialStrut",
                       "true", "--expand", "true", "--tint", "0x404040", "--transparent", "true", "--alpha", "0"},
                      "trayer");
    if (!tray) return platform::fail(tray.error());
    tray_ = std::move(*tray);
    // The second trayHostRunning check fails the start when trayer exits before the tray host
    // appears, even though the wait itself returned true.
    if (!testsupport::waitUntil([&] { return x_->trayHostRunning() || !tray_->running(); }, 15s) ||
        !x_->trayHostRunning())
        return platform::fail(missing("the tray host did not start: " + tray_->output()));
    return platform::ok();
}

std::filesystem::path Session::settingsPath() const {
    // Under the session's XDG_CONFIG_HOME; before start sets the environment, the value read from
    // it is empty.
    return std::filesystem::path(environment_.value("XDG_CONFIG_HOME")) / "com.kelvatrum.Parlowen" / "defaults.json";
}

// True when any .caf file under the session's cache folder is larger than `bytes`; an error while
// walking ends the walk with the answer so far.
bool Session::hasRenderedAudio(std::uintmax_t bytes) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(environment_.value("XDG_CACHE_HOME"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".caf" && it->is_regular_file() && it->file_size() > bytes) return true;
    return false;
}

testsupport::RunResult Session::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    // Falls back to the desktop's environment while start has not yet built the session's own.
    return testsupport::runProcess(argv, environment_.all().empty() ? desktop.environment() : environment_,
                                   {.timeout = timeout});
}

platform::Result<testsupport::Process> Session::spawn(const std::vector<std::string>& argv,
                                                      const std::string& name) const {
    const auto log = artifactsFolder() / (name + ".log");
    std::error_code ec;
    // Removes the previous log of this name first, so the log holds only this process's output.
    std::filesystem::remove(log, ec);
    return testsupport::Process::spawn(argv, environment_, {.outputFile = log});
}

::testing::AssertionResult Session::focus(std::uint64_t window) const {
    // The result of xdotool is not checked; success is judged only by the window X reports as
    // focused.
    run({"xdotool", "windowactivate", "--sync", std::to_string(window)}, 10s);
    if (testsupport::waitUntil([&] { return x_->focusedWindow() == window; }, 10s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "window " << window << " did not get the focus (focused: "
                                         << x_->focusedWindow() << ")";
}

bool Session::recordingFrom(pid_t pid) const { return e2e::recordingFrom(sound, pid); }

std::string Session::clipboard() const {
    return run({"xclip", "-selection", "clipboard", "-o"}, 5s).out;
}

::testing::AssertionResult Session::setClipboard(const std::string& text) const {
    auto r = testsupport::xclipWriteAndConfirm(text, environment_);
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the clipboard could not be set: " << r.describe();
}

::testing::AssertionResult Session::speak(const std::filesystem::path& wav) const {
    // A deep buffer: a busy machine may then delay the speech, but not cut
    // gaps into it, which the recogniser hears as other words.
    auto r = run({"paplay", "--latency-msec=1000", "--device=speech", wav.string()}, 60s);
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "playing into the microphone failed: " << r.describe();
}

// The capture's result is ignored: a missing screenshot does not fail the road.
void Session::screenshot(const std::string& name) const {
    run({"import", "-window", "root", (artifactsFolder() / (name + ".png")).string()}, 20s);
}

// ------------------------------------------------------------------ program

namespace {
platform::Environment sessionWith(const Session& session, const platform::Environment& extra) {
    auto env = session.environment();
    // A value in `extra` replaces the session's value of the same name.
    for (const auto& [name, value] : extra.all()) env = env.with(name, value);
    return env;
}
}  // namespace

platform::Result<Program> Program::start(const Session& session, const platform::Environment& extra) {
    return start(sessionWith(session, extra));
}

platform::Result<Program> Program::start(const platform::Environment& env) {
    return startExecutable(programUnderTest(), env);
}

platform::Result<Program> Program::startCopy(const Session& session, const std::filesystem::path& executable,
                                             const platform::Environment& extra) {
    return startExecutable(executable, sessionWith(session, extra));
}

platform::Result<Program> Program::startExecutable(const std::filesystem::path& executable,
                                                   const platform::Environment& env) {
    const auto log = artifactsFolder() / "program.log";
    std::error_code ec;
    // Removing the old log first keeps only this start's output in program.log.
    std::filesystem::remove(log, ec);
    auto p = testsupport::Process::spawn({executable.string()}, env, {.outputFile = log});
    if (!p) return platform::fail(p.error());
    return Program(std::move(*p));
}

::testing::AssertionResult Program::waitUntilReady(const Session& session, std::chrono::milliseconds timeout) {
    // Both waits share one deadline: the tray icon gets whatever time the log wait left, clamped
    // at zero.
    const auto end = Clock::now() + timeout;
    const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()); };
    // Also stops early if the program exits; the running() check after it turns that into a
    // failure.
    if (!testsupport::waitUntil(
            [&] { return log().find("event tap started") != std::string::npos || !running(); }, left()) ||
        !running())
        return ::testing::AssertionFailure() << "the program did not register its gestures"
                                             << (running() ? "" : " (it exited)") << "\n" << log();
    std::optional<TrayIcon> icon;
    if (!testsupport::waitUntil(
            [&] {
                icon = session.x().trayIconOf(kProgramClass);
                return icon && icon->docked;
            },
            std::max(left(), std::chrono::milliseconds(0))))
        return ::testing::AssertionFailure() << "the program's icon did not dock in the tray\n" << log();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult launchReady(const Session& session, std::optional<Program>& program) {
    // Emplaces the program before waiting, so the caller can still end it even when it never
    // becomes ready.
    auto started = Program::start(session);
    if (!started) return ::testing::AssertionFailure() << started.error().description;
    program.emplace(std::move(*started));
    return program->waitUntilReady(session);
}

void endRoad(const Session& session, std::optional<Program>& program, bool failed) {
    // The screenshot comes before the program ends, so it still shows the program's windows.
    if (failed) session.screenshot("at-the-end");
    if (program) program->terminate();
}

std::optional<double> Program::terminate(std::chrono::milliseconds limit) {
    // Gives 0 when the program has already exited, the seconds it took to exit after SIGTERM, or
    // nothing when it outlived `limit` and was stopped without further waiting.
    if (!running()) return 0.0;
    const auto t0 = Clock::now();
    ::kill(pid(), SIGTERM);
    if (process_->waitForExit(limit)) return secondsBetween(t0, Clock::now());
    process_->stop(std::chrono::milliseconds(0));
    return std::nullopt;
}

std::optional<WindowInfo> waitForWindow(const Session& session, pid_t pid, const std::string& name,
                                        std::chrono::milliseconds timeout) {
    std::optional<WindowInfo> found;
    testsupport::waitUntil(
        [&] {
            for (const auto& w : session.x().windowsOf(pid))
                if (w.name == name) found = w;
            return found.has_value();
        },
        timeout);
    return found;
}

platform::Status pressButton(pid_t pid, const std::string& name) {
    const auto shown = testsupport::shownElements(pid);
    // Roles are tried in this order, and the action goes to the first role under which a shown
    // element of that name is found.
    for (const char* role : {"push button", "toggle button", "check box"})
        if (testsupport::findShown(shown, name, role)) return testsupport::doAccessibleAction(pid, name, role);
    return platform::fail(platform::Error::make("e2e", 7, "noButton",
                                                "no button \"" + name + "\" is shown; shown:\n" +
                                                    testsupport::describeShown(shown)));
}

std::string describeWindows(const Session& session, pid_t pid) {
    std::string out;
    // One line per window, such as "  window 123 \"Notes\" 640x480+0+32": its id, name and frame
    // size and position.
    for (const auto& w : session.x().windowsOf(pid))
        out += "  window " + std::to_string(w.id) + " \"" + w.name + "\" " + std::to_string(w.frame.width) + "x" +
               std::to_string(w.frame.height) + "+" + std::to_string(w.frame.x) + "+" + std::to_string(w.frame.y) +
               "\n";
    return out.empty() ? "  (no windows)\n" : out;
}

// -------------------------------------------------------------------- words

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The appended space closes the last word. Letters, digits and apostrophes form words,
    // lowercased, so "Don't stop, OK?" gives don't, stop, ok.
    for (char c : text + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '\'') {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

std::size_t wordsHeard(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    // Length of the longest common subsequence, using two rows: for reference a b c and hypothesis
    // a c, the result is 2.
    std::vector<std::size_t> previous(hypothesis.size() + 1, 0), current(hypothesis.size() + 1, 0);
    for (const auto& r : reference) {
        for (std::size_t j = 0; j < hypothesis.size(); ++j)
            current[j + 1] = r == hypothesis[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        std::swap(previous, current);
    }
    return previous.back();
}

std::vector<bool> referenceWordsHeard(const std::vector<std::string>& reference,
                                      const std::vector<std::string>& hypothesis) {
    const std::size_t n = reference.size(), m = hypothesis.size();
    std::vector<std::vector<std::size_t>> table(n + 1, std::vector<std::size_t>(m + 1, 0));
    // table[i][j] is the longest common subsequence of reference from i and hypothesis from j,
    // filled from the ends backwards.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            table[i][j] = reference[i] == hypothesis[j] ? table[i + 1][j + 1] + 1
                                                        : std::max(table[i + 1][j], table[i][j + 1]);
    std::vector<bool> heard(n, false);
    // Walks forward, marking matches. On a mismatch it skips whichever word keeps the longer
    // subsequence, preferring to skip a reference word on a tie. For reference [a, b, c] and
    // hypothesis [a, c], table[2][1]=1 beats table[1][2]=0, so b is skipped, giving true, false,
    // true.
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (reference[i] == hypothesis[j]) heard[i++] = true, ++j;
        else if (table[i + 1][j] >= table[i][j + 1]) ++i;
        else ++j;
    }
    return heard;
}

std::size_t Program::logged(const std::string& line) const {
    const std::string log = this->log();
    std::size_t n = 0;
    // Counts occurrences that do not overlap: searching resumes after each match, so "aa" in "aaa"
    // counts once.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
    return n;
}

}  // namespace e2e
