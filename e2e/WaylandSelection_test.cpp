// Read-aloud and the clipboard on a Wayland desktop (KDE Plasma, headless):
// the selection made in a Wayland-native program is read aloud, found
// through accessibility (the compositor lends its selections only to the
// program with the keyboard, which the program's panels never take); and
// where a text can reach its target only through the clipboard, a terminal,
// the program sets the clipboard from the background through the
// compositor's data-control protocol, pastes, and puts the user's clipboard
// back, also while another program copies at that very moment, or keeps
// copying while the user dictates, or a clipboard manager reads each new
// clipboard meanwhile; and after the desktop's portal back-end crashed and
// came back. xterm under the desktop's Xwayland, which accessibility does
// not know, is pasted into as well, also with the Notepad left open beside it.

#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Sandbox.h"
#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"
#include "e2e/Words.h"
#include "e2e/XDisplay.h"
#include "platform/pasteboard/WaylandDataControlPasteboard.h"
#include "platform/pasteboard/testing/ClipboardWatcher.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

const std::vector<std::string> kSentences{
    "The library opens at nine in the morning.",
    "Please return your books before the end of the month.",
};
constexpr const char* kDictated = "this is a test of the dictation system";
// The read-aloud and dictation combinations of the settings (Ctrl+Shift+S, Super+Shift+D).
const std::vector<std::uint32_t> kReadAloudKeys{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_S};
const std::vector<std::uint32_t> kDictationKeys{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_D};

std::string paragraph() {
    std::string out;
    for (const auto& s : kSentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

class WaylandSelection : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = sharedWaylandDesktop();
        PARLOWEN_REQUIRE_OR_SKIP(started ? platform::ok() : platform::fail(started.error()));
        desktop = *started;
        const auto settings = std::filesystem::path(desktop->environment.value("XDG_CONFIG_HOME")) /
                              "com.kelvatrum.Parlowen" / "defaults.json";
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(settings));
        screenReader.emplace();  // listening before the program starts
        auto launched = Program::start(desktop->environment);
        ASSERT_TRUE(launched) << launched.error().description;
        program.emplace(std::move(*launched));
        screenReader->follow(program->pid());
    }
    void TearDown() override {
        if (program) program->terminate();
        if (target) target->stop();
    }

    // Waits until the desktop has bound the gesture the settings store as `id`.
    ::testing::AssertionResult bound(const std::string& id) {
        if (testsupport::waitUntil(
                [&] { return program->log().find(id + " is bound to") != std::string::npos || !program->running(); },
                60s) &&
            program->running())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the desktop did not bind " << id << "\n" << program->log();
    }

    // A program of the desktop (in `sandbox`, where given) whose element
    // with `role` has the keyboard.
    ::testing::AssertionResult startTarget(const std::vector<std::string>& argv, const std::string& role,
                                           const Sandbox* sandbox = nullptr) {
        auto process = testsupport::Process::spawn(sandbox ? sandbox->run(argv) : argv, desktop->environment,
                                                   {.outputFile = artifactsFolder() / "target.log"});
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        target.emplace(std::move(*process));
        // Accessibility names a sandboxed program by its proxy.
        const pid_t named = sandbox ? sandbox->proxy() : target->pid();
        if (testsupport::waitUntil([&] { return testsupport::focusedOn(named, role); }, 30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no focused " << role << " in " << argv[0] << "\n"
                                             << testsupport::describeShown(testsupport::shownElements(target->pid()))
                                             << target->output();
    }

    // What the user copied before; this process stands for the program it
    // came from, and reads the clipboard as any program would. Null when it
    // cannot reach the clipboard.
    std::unique_ptr<platform::WaylandDataControlPasteboard> copyAsTheUser(const std::string& text) {
        auto connected = platform::WaylandDataControlPasteboard::connect(desktop->environment);
        if (!connected) {
            ADD_FAILURE() << connected.error().description;
            return nullptr;
        }
        (*connected)->clearContents();
        (*connected)->setString(text);
        return std::move(*connected);
    }

    // A Wayland-native terminal (VTE) whose shell writes each character it
    // gets to a file, read by typedText().
    ::testing::AssertionResult startTerminal(const Sandbox* sandbox = nullptr, bool traceWayland = false) {
        const auto script = artifactsFolder() / "wayland-terminal.sh";
        std::ofstream(typed, std::ios::trunc).close();
        std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nstty -icanon min 1\nexec cat >> '" << typed.string()
                                               << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // A window of its own process, not one of an LXTerminal already running.
        std::vector<std::string> argv = {"lxterminal", "--no-remote", "--title=Terminal", "-e", script.string()};
        // Its Wayland events in its output, for keyboardLeaves().
        if (traceWayland) argv.insert(argv.begin(), {"env", "WAYLAND_DEBUG=client"});
        return startTarget(argv, "terminal", sandbox);
    }
    // How often the terminal started with traceWayland lost the keyboard
    // after the first `from` bytes of its output.
    std::size_t keyboardLeaves(std::size_t from) const {
        static const std::regex leave(R"(wl_keyboard@\d+\.leave\()");
        const std::string output = target->output();
        const std::string since = output.substr(std::min(from, output.size()));
        return static_cast<std::size_t>(
            std::distance(std::sregex_iterator(since.begin(), since.end(), leave), std::sregex_iterator()));
    }
    std::string typedText() const {
        std::ifstream in(typed);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The user dictates `kDictated` with the combination into the program in
    // front (`ended` runs the moment the gesture ends); the moment the
    // gesture ended. What a screen reader hears from here on is the
    // dictation's (heardBefore marks where it begins).
    Clock::time_point dictate(const std::function<void()>& ended = {}) {
        heardBefore = screenReader->heardSoFar();
        const auto speech = artifactsFolder() / "speech.wav";
        EXPECT_TRUE(writeSpeech(kDictated, speech));
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        EXPECT_TRUE(desktop->speakTo(program->pid(), speech)) << program->log();
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        if (ended) ended();
        return Clock::now();
    }

    // Whether the dictated words have reached the terminal's program whole
    // and in order (after its first `from` bytes): they alone, or among
    // other text it got.
    static ::testing::AssertionResult holdsDictation(const std::string& text, bool amongOtherText = false) {
        return amongOtherText ? heldWhole(kDictated, text) : landedWhole(kDictated, text);
    }
    ::testing::AssertionResult wordsTyped(std::size_t from = 0, bool amongOtherText = false) {
        ::testing::AssertionResult verdict = ::testing::AssertionFailure();
        if (testsupport::waitUntil(
                [&] {
                    verdict = holdsDictation(typedText().substr(std::min(from, typedText().size())), amongOtherText);
                    return bool(verdict);
                },
                30s)) {
            noteWords("terminal", verdict);
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the terminal did not get the words said: " << verdict.message() << "\n"
                                             << program->log();
    }

    WaylandDesktop* desktop = nullptr;
    std::optional<ScreenReader> screenReader;
    std::size_t heardBefore = 0;  // notifications heard before the latest dictation
    std::optional<Program> program;
    std::optional<testsupport::Process> target;
    const std::filesystem::path typed = artifactsFolder() / "wayland-terminal.txt";
};

class WaylandReadAloud : public WaylandSelection, public ::testing::WithParamInterface<std::string> {};

TEST_P(WaylandReadAloud, TheSelectionInAWaylandProgramIsReadAloud) {
    ASSERT_TRUE(bound("combo-1-393216"));
    if (GetParam() == "qt")
        ASSERT_TRUE(startTarget({PARLOWEN_E2E_QT_FIELD, paragraph()}, "text"));
    else
        ASSERT_TRUE(startTarget({"zenity", "--entry", "--title=GTK entry", "--text=A GTK entry",
                                 "--entry-text=" + paragraph(), "--width=900"},
                                "text"));
    auto field = testsupport::TextFieldReader::find(target->pid());
    ASSERT_TRUE(field);
    ASSERT_TRUE(desktop->kwin.chord({KEY_LEFTCTRL, KEY_A}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return field->allSelected(); }, 10s)) << "the paragraph is not selected";

    auto recording = SpeakersRecording::start(desktop->environment, artifactsFolder() / "speakers.raw");
    ASSERT_TRUE(recording) << recording.error().description;
    auto& speakers = **recording;
    const std::size_t pressed = speakers.position();
    ASSERT_TRUE(desktop->kwin.chord(kReadAloudKeys));
    ASSERT_TRUE(testsupport::waitUntil([&] { return levelsOf(speakers.samples(pressed)).audible(); }, 20s))
        << "nothing was heard within 20 s of the gesture\n" << program->log();
    // The read-aloud panel is up and the field still has the keyboard.
    const bool fieldFocused = testsupport::focusedOn(target->pid(), "text");
    EXPECT_TRUE(fieldFocused) << "the panel took the keyboard";
    Levels levels;
    testsupport::waitUntil(
        [&] {
            levels = levelsOf(speakers.samples(pressed));
            return levels.trailingSilence() >= 3.0;
        },
        90s);
    const auto samples = speakers.samples(pressed);
    writeWav(artifactsFolder() / "reading.wav", samples, SpeakersRecording::kRate);
    EXPECT_GE(levels.trailingSilence(), 3.0) << "the reading did not end within 90 s";

    // Each sentence is heard, in order, as the system voice says it.
    const auto played = sentencesPlayed(kSentences, samples);
    ASSERT_TRUE(played) << played.error().description;
    EXPECT_THAT(played->missing, ::testing::IsEmpty()) << played->report << program->log();
    if (levels.firstAudio()) recordFigure("wayland_readaloud.first_audio." + GetParam(), {*levels.firstAudio()});
    // Read without a copy: the field keeps its text and its selection.
    EXPECT_EQ(field->text(), paragraph());
    EXPECT_TRUE(field->allSelected());
    EXPECT_TRUE(program->running()) << program->log();
}

INSTANTIATE_TEST_SUITE_P(Fields, WaylandReadAloud, ::testing::Values("qt", "gtk"),
                         [](const auto& info) { return info.param; });

TEST_F(WaylandSelection, WordsForATerminalArePastedThroughTheClipboardWhichIsPutBack) {
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto userCopy = copyAsTheUser("the user's copy");
    ASSERT_TRUE(userCopy);
    ASSERT_TRUE(startTerminal());

    const auto ended = dictate();
    if (HasFailure()) return;
    // The words reach the terminal's program, not the Notepad.
    EXPECT_TRUE(wordsTyped());
    recordFigure("wayland_gesture_to_text.terminal", {secondsBetween(ended, Clock::now())});
    EXPECT_EQ(program->log().find("the clipboard cannot be set"), std::string::npos) << program->log();

    // The user's copy is back on the clipboard: the terminal's own paste brings it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return userCopy->string() == "the user's copy"; }, 10s))
        << "the clipboard holds \"" << userCopy->string().value_or("(nothing)") << "\"\n" << program->log();
    const std::size_t before = typedText().size();
    ASSERT_TRUE(desktop->kwin.chord({KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return typedText().substr(before) == "the user's copy"; }, 10s))
        << "the terminal pasted \"" << typedText().substr(before) << "\"";
    EXPECT_TRUE(program->running()) << program->log();
}

// Another program copies the moment the dictated words reach the clipboard
// (as a clipboard manager sees each new selection): the terminal gets the
// words, never that program's text, and its copy is what the clipboard
// holds afterwards, as if the program had not borrowed it.
TEST_F(WaylandSelection, WordsForATerminalArePastedWhileAnotherProgramCopiesAtThatMoment) {
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto userCopy = copyAsTheUser("the user's copy");
    ASSERT_TRUE(userCopy);
    std::atomic<bool> copied{false};
    auto watcher = platform::ClipboardWatcher::start(desktop->environment, [&](const std::vector<std::string>& mimes) {
        const bool dictated =
            std::find(mimes.begin(), mimes.end(), platform::pasteboard_type::passwordManagerHint) != mimes.end();
        return dictated && !copied.exchange(true) ? std::optional<std::string>("copied meanwhile") : std::nullopt;
    });
    ASSERT_TRUE(watcher) << watcher.error().description;
    ASSERT_TRUE(startTerminal());

    dictate();
    if (HasFailure()) return;
    EXPECT_TRUE(wordsTyped());
    EXPECT_EQ((*watcher)->copies(), 1) << "the other program did not copy while the words were pasted";
    EXPECT_TRUE(testsupport::waitUntil([&] { return userCopy->string() == "copied meanwhile"; }, 10s))
        << "the clipboard holds \"" << userCopy->string().value_or("(nothing)") << "\"\n" << program->log();
    EXPECT_EQ(typedText().find("copied meanwhile"), std::string::npos)
        << "the terminal got the other program's copy: \"" << typedText() << "\"";
    EXPECT_TRUE(program->running()) << program->log();
}

// A clipboard manager of the desktop: it reads each new clipboard's text
// about 60, 220 and 570 ms after it appears, as CopyQ reads a new owner, so
// it reads the words a paste lends the clipboard after the paste keys too.
// This process plays it; `told` hears of each new clipboard's types first.
std::unique_ptr<platform::ClipboardWatcher> startClipboardManager(
    const platform::Environment& environment, std::function<void(const std::vector<std::string>&)> told = {}) {
    auto manager = platform::ClipboardWatcher::start(
        environment,
        [told = std::move(told)](const std::vector<std::string>& mimes) -> std::optional<std::string> {
            if (told) told(mimes);
            return std::nullopt;
        },
        {std::chrono::milliseconds(60), std::chrono::milliseconds(220), std::chrono::milliseconds(570)});
    if (!manager) {
        ADD_FAILURE() << manager.error().description;
        return nullptr;
    }
    return std::move(*manager);
}

// What the program's log says of a dictation's paste (its log from `from` on).
struct PasteVerdict {
    bool given = false;   // the program said whether the target read the words in time
    bool pasted = false;  // it did: the paste counted
    // Announcements between the paste keys and that verdict: a "Dictation
    // pasted" is all that comes there.
    std::size_t announced = 0;
    std::optional<long> readMs;  // how long after the paste keys the counted read came
    // Reads of the words by other programs, which the program did not count.
    std::string othersNotCounted;
};

PasteVerdict pasteVerdict(const std::string& log, std::size_t from) {
    constexpr std::string_view kPosted = "postCommandV: posted";
    constexpr std::string_view kPastedInTime = "insert: the target read the pasted text (";
    constexpr std::string_view kRerouted = "; rerouting ";
    constexpr std::string_view kOthers = "by other programs (pid ";
    constexpr std::string_view kAnnounced = "announce priority=";
    constexpr std::string_view kRestored = "restore: ";
    PasteVerdict out;
    const auto posted = log.find(kPosted, from);
    if (posted == std::string::npos) return out;
    const auto pasted = log.find(kPastedInTime, posted), rerouted = log.find(kRerouted, posted);
    const auto verdict = std::min(pasted, rerouted);
    if (verdict == std::string::npos) return out;
    // A paste that counted is through once the user's clipboard is back;
    // only then has the program said whose reads it did not count.
    if (pasted < rerouted && log.find(kRestored, verdict) == std::string::npos) return out;
    out.given = true;
    out.pasted = pasted < rerouted;
    for (auto at = log.find(kAnnounced, posted); at < verdict; at = log.find(kAnnounced, at + 1)) ++out.announced;
    if (out.pasted) out.readMs = std::stol(log.substr(pasted + kPastedInTime.size()));
    if (const auto others = log.find(kOthers, posted); others != std::string::npos)
        out.othersNotCounted = log.substr(others + kOthers.size(), log.find(')', others) - others - kOthers.size());
    return out;
}

class WaylandClipboardManager : public WaylandSelection {
protected:
    void TearDown() override {
        // A terminal a road stopped goes on, whatever the road did.
        if (target) ::kill(target->pid(), SIGCONT);
        WaylandSelection::TearDown();
    }

    // Waits for the verdict on the paste of the dictation whose log begins at `from`.
    ::testing::AssertionResult verdictOf(std::size_t from, PasteVerdict& verdict) {
        if (testsupport::waitUntil([&] { return (verdict = pasteVerdict(program->log(), from)).given; }, 30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the program neither counted nor rerouted the paste\n"
                                             << program->log().substr(from);
    }

    // Dictations into the terminal beside the clipboard manager, the user's
    // copy `own` on the clipboard: each must be confirmed by the terminal's
    // read and land there alone, never taken for a change of focus, and the
    // user's copy comes back after each. Says what became of them.
    struct Confirmed {
        int pasted = 0, managerReadsNotCounted = 0;
        std::vector<double> readMs;
    };
    Confirmed dictateIntoTheTerminal(const std::string& own) {
        Confirmed out;
        for (int round = 1; round <= kDictations; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            const std::size_t typedFrom = typedText().size(), logFrom = program->log().size();
            dictate();
            if (::testing::Test::HasFailure()) return out;
            PasteVerdict verdict;
            if (!verdictOf(logFrom, verdict)) {
                ADD_FAILURE() << "no verdict\n" << program->log().substr(logFrom);
                return out;
            }
            std::cout << "dictation " << round << ": " << (verdict.pasted ? "confirmed" : "rerouted")
                      << (verdict.readMs ? " by a read " + std::to_string(*verdict.readMs) + " ms after the paste keys"
                                         : std::string())
                      << "; other programs' reads not counted: "
                      << (verdict.othersNotCounted.empty() ? "none" : verdict.othersNotCounted) << "\n";
            EXPECT_TRUE(verdict.pasted) << "the terminal's read did not confirm the paste\n"
                                        << program->log().substr(logFrom);
            EXPECT_EQ(verdict.announced, 1u) << "announced " << verdict.announced << " times before the verdict";
            const std::string got = typedSince(typedFrom, pastedChars(logFrom));
            EXPECT_EQ(got.find(own), std::string::npos) << "the terminal got the user's copy";
            EXPECT_FALSE(notepadShown()) << "the words went to the Notepad as well";
            EXPECT_EQ(program->log().find("insert: focus stolen", logFrom), std::string::npos)
                << "taken for a change of focus\n" << program->log().substr(logFrom);
            out.pasted += verdict.pasted;
            if (verdict.readMs) out.readMs.push_back(static_cast<double>(*verdict.readMs));
            out.managerReadsNotCounted +=
                verdict.othersNotCounted.find(std::to_string(::getpid())) != std::string::npos;
            std::string held;
            EXPECT_TRUE(testsupport::waitUntil([&] { return (held = clipboardText()) == own; }, 10s))
                << "the clipboard holds \"" << held << "\"";
        }
        return out;
    }

    // What another program that pastes now gets from the clipboard: a new
    // connection each time, so that an owner slow to answer on a busy
    // machine is asked again, not skipped.
    std::string clipboardText() const {
        auto reader = platform::WaylandDataControlPasteboard::connect(desktop->environment);
        if (!reader) return "(" + reader.error().description + ")";
        (*reader)->synchronize();
        return (*reader)->string().value_or("(nothing)");
    }

    // How many characters the program lent the clipboard for the paste
    // whose log begins at `from` (0 when it has not).
    std::size_t pastedChars(std::size_t from) const {
        constexpr std::string_view kInserted = "insert: chars=";
        const std::string log = program->log();
        const auto at = log.find(kInserted, from);
        return at == std::string::npos ? 0 : std::stoul(log.substr(at + kInserted.size()));
    }

    // What the terminal got after its first `from` bytes, once that is
    // `chars` characters (the words the program pasted; the road goes by
    // where they went, not by what the recogniser heard), or after 10 s.
    std::string typedSince(std::size_t from, std::size_t chars) const {
        std::string got;
        const auto length = [](const std::string& text) {
            std::size_t n = 0;
            for (unsigned char c : text) n += (c & 0xc0) != 0x80;
            return n;
        };
        testsupport::waitUntil(
            [&] {
                got = typedText().substr(std::min(from, typedText().size()));
                while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
                return length(got) >= chars;
            },
            10s);
        if (length(got) != chars)
            ADD_FAILURE() << "the terminal got \"" << got << "\", not the " << chars << " characters pasted";
        return got;
    }

    // The user is told the paste could not be confirmed: a toast of the
    // latest dictation's, shown for a few seconds.
    void expectTheUserTold() { EXPECT_TRUE(screenReader->met(kToldUnconfirmed, heardBefore)); }

    // Whether the program shows its Notepad, as a screen reader finds it
    // (asking KWin's scripting instead times out on a busy machine).
    bool notepadShown() const {
        const auto shown = testsupport::shownElements(program->pid());
        return std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.name == kNotepad; });
    }
    // The Notepad's text while it shows (the only editable text the program shows); empty otherwise.
    std::string notepadText() const {
        if (!notepadShown()) return {};
        auto notepad = testsupport::TextFieldReader::find(program->pid());
        return notepad ? notepad->text().value_or("") : "";
    }

    // The Notepad shows `words` (among the words of earlier dictations);
    // then the user closes it and goes back to the terminal.
    void expectInTheNotepad(const std::string& words) {
        const auto said = wordsOf(words);
        std::string held;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                // The only editable text the program shows is the Notepad's.
                if (!notepadShown()) return false;
                auto notepad = testsupport::TextFieldReader::find(program->pid());
                held = notepad ? notepad->text().value_or("") : "";
                const auto there = wordsOf(held);
                return !held.empty() && std::search(there.begin(), there.end(), said.begin(), said.end()) != there.end();
            },
            10s))
            << "the Notepad holds \"" << held << "\", not \"" << words << "\"\n"
            << testsupport::describeShown(testsupport::shownElements(program->pid()));
        if (!notepadShown()) return;
        auto done = pressButton(program->pid(), "Done");
        ASSERT_TRUE(done) << done.error().description;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !notepadShown(); }, 10s)) << "the Notepad stayed";
        ASSERT_TRUE(testsupport::waitUntil([&] { return terminalHasTheKeyboard(); }, 10s))
            << "the terminal did not get the keyboard back\n" << describeKWinWindows(*desktop);
    }
    virtual bool terminalHasTheKeyboard() const { return testsupport::focusedOn(target->pid(), "terminal"); }

    static constexpr int kDictations = 3;
    static constexpr const char* kNotepad = "Quon Notepad";
    static constexpr const char* kToldUnconfirmed = "The paste could not be confirmed \u2014 your text is in the Notepad.";
};

// Dictation after dictation into a terminal while a clipboard manager reads
// each new clipboard: the terminal's own read confirms each paste, the words
// are in the terminal and nowhere else, and the manager's reads of them
// count for nothing.
TEST_F(WaylandClipboardManager, EachDictationIntoATerminalIsConfirmedByTheTerminalsOwnRead) {
    ASSERT_TRUE(bound("combo-2-1179648"));
    const std::string own = "the user's copy";
    auto userCopy = copyAsTheUser(own);
    ASSERT_TRUE(userCopy);
    auto manager = startClipboardManager(desktop->environment);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(startTerminal());

    const Confirmed c = dictateIntoTheTerminal(own);
    std::cout << "dictations " << kDictations << ": confirmed by the terminal's read " << c.pasted
              << ", with the manager's reads of the words (not counted) " << c.managerReadsNotCounted
              << "; the manager read " << manager->reads() << " times\n";
    recordFigure("wayland_clipboard_manager.confirmed", {static_cast<double>(c.pasted)});
    recordFigure("wayland_clipboard_manager.read_ms", c.readMs);
    // The manager read the lent words after the paste keys, as the fault needs.
    EXPECT_GE(c.managerReadsNotCounted, 1) << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

// A terminal run as Flatpak runs a program (e2e/Sandbox.h): it reaches the
// accessibility bus through xdg-dbus-proxy, so the bus names the proxy's
// process for it, while the terminal itself reads the clipboard; both are in
// the sandbox's application scope. The terminal's read is the target's:
// each dictation is confirmed by it and lands in the terminal alone, and a
// clipboard manager's reads (in no such scope) still count for nothing.
class WaylandSandboxedTerminal : public WaylandClipboardManager {
protected:
    void TearDown() override {
        WaylandClipboardManager::TearDown();
        sandbox.reset();
    }
    std::unique_ptr<Sandbox> sandbox;
};

TEST_F(WaylandSandboxedTerminal, EachDictationIsConfirmedByTheTerminalsOwnReadThoughAccessibilityNamesItsProxy) {
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto started = Sandbox::start("org.parlowen.Terminal", desktop->environment);
    PARLOWEN_REQUIRE_OR_SKIP(started ? platform::ok() : platform::fail(started.error()));
    sandbox = std::move(*started);
    const std::string own = "the user's copy";
    auto userCopy = copyAsTheUser(own);
    ASSERT_TRUE(userCopy);
    auto manager = startClipboardManager(desktop->environment);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(startTerminal(sandbox.get()));
    const auto inScope = sandbox->processes();
    ASSERT_NE(std::find(inScope.begin(), inScope.end(), target->pid()), inScope.end())
        << "the terminal is not in the sandbox's scope: " << sandbox->describe();
    ASSERT_FALSE(testsupport::focusedOn(target->pid(), "terminal")) << "accessibility names the terminal, not its proxy";

    const Confirmed c = dictateIntoTheTerminal(own);
    std::cout << "dictations " << kDictations << ": confirmed by the sandboxed terminal's read " << c.pasted
              << ", with the manager's reads of the words (not counted) " << c.managerReadsNotCounted
              << "; the manager read " << manager->reads() << " times\n";
    recordFigure("wayland_sandboxed_terminal.confirmed", {static_cast<double>(c.pasted)});
    recordFigure("wayland_sandboxed_terminal.read_ms", c.readMs);
    EXPECT_TRUE(program->running()) << program->log();
}

// The terminal stops the moment the program lends the clipboard the words,
// before the paste keys reach it, and goes on only once the program has
// given its verdict on the paste (it waits two seconds for the read), while
// a clipboard manager reads each new clipboard: the manager's reads confirm
// nothing, so the words go to the Notepad with the user told and no
// "pasted" is announced; they stay on the clipboard long enough that the
// terminal, going on, pastes them too, never the user's own clipboard; and
// afterwards the user's clipboard is back. (Stopped earlier, at the end of
// the gesture, the terminal would hold the program's questions about the
// focus until they time out.)
TEST_F(WaylandClipboardManager, ATerminalThatReadsTooLateGetsTheWordsAndTheNotepadHasThemNeverTheUsersClipboard) {
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto userCopy = copyAsTheUser("the user's copy");
    ASSERT_TRUE(userCopy);
    std::atomic<pid_t> stopOnTheWords{0};
    std::atomic<bool> stopped{false};
    auto manager = startClipboardManager(desktop->environment, [&](const std::vector<std::string>& mimes) {
        // The words, with the marker the program writes beside them.
        if (std::find(mimes.begin(), mimes.end(), platform::pasteboard_type::passwordManagerHint) == mimes.end())
            return;
        if (const pid_t terminal = stopOnTheWords.exchange(0)) {
            ::kill(terminal, SIGSTOP);
            stopped = true;
        }
    });
    ASSERT_TRUE(manager);
    ASSERT_TRUE(startTerminal(nullptr, true));
    const std::size_t traceFrom = target->output().size();

    int inBoth = 0;
    for (int round = 1; round <= kDictations; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        const std::string own = "the user's copy " + std::to_string(round);
        userCopy->clearContents();
        userCopy->setString(own);
        const std::size_t typedFrom = typedText().size(), logFrom = program->log().size();
        stopped = false;
        stopOnTheWords = target->pid();
        dictate();
        if (HasFailure()) return;
        ASSERT_TRUE(testsupport::waitUntil([&] { return stopped.load(); }, 30s))
            << "the program did not lend the clipboard the words\n" << program->log().substr(logFrom);
        PasteVerdict verdict;
        ASSERT_TRUE(verdictOf(logFrom, verdict));
        ASSERT_EQ(typedText().size(), typedFrom) << "the terminal pasted before it was stopped: the road did not "
                                                    "hold it back";
        const std::size_t continuedAt = program->log().size();
        ::kill(target->pid(), SIGCONT);

        EXPECT_FALSE(verdict.pasted) << "counted a paste the stopped terminal could not have read\n"
                                     << program->log().substr(logFrom);
        EXPECT_EQ(verdict.announced, 0u) << "\"Dictation pasted\" announced without the terminal's read";
        expectTheUserTold();
        // What the terminal pasted once it went on: the words, never the user's own clipboard.
        const std::string got = typedSince(typedFrom, pastedChars(logFrom));
        EXPECT_EQ(got.find("the user's copy"), std::string::npos)
            << "the terminal pasted the user's own clipboard as the words\n" << program->log().substr(logFrom);
        expectInTheNotepad(got);
        if (HasFatalFailure()) return;
        // Once the program has put the user's clipboard back: the reads it saw to the end.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->log().find("restore: ", logFrom) != std::string::npos; }, 10s))
            << "the user's clipboard was not put back\n" << program->log().substr(logFrom);
        std::string held;
        EXPECT_TRUE(testsupport::waitUntil([&] { return (held = clipboardText()) == own; }, 10s))
            << "the clipboard holds \"" << held << "\"";
        verdict = pasteVerdict(program->log(), logFrom);
        const bool readLate =
            program->log().find("insert: the target read the pasted text late", continuedAt) != std::string::npos;
        // The Notepad showed beside the terminal: never with the keyboard, not even for a moment.
        const std::size_t leaves = keyboardLeaves(traceFrom);
        EXPECT_EQ(leaves, 0u) << "the terminal lost the keyboard " << leaves << " times while the Notepad showed";
        std::cout << "dictation " << round << ": " << (verdict.pasted ? "confirmed" : "rerouted")
                  << ", the terminal lost the keyboard " << leaves << " times"
                  << ", the terminal's late read " << (readLate ? "seen" : "not seen")
                  << "; other programs' reads not counted: "
                  << (verdict.othersNotCounted.empty() ? "none" : verdict.othersNotCounted) << "\n";
        if (HasFailure()) return;
        ++inBoth;
    }
    std::cout << "dictations " << kDictations << ": in the Notepad with the user told and in the terminal " << inBoth
              << "; the manager read " << manager->reads() << " times\n";
    recordFigure("wayland_clipboard_manager.stopped_terminal.in_both", {static_cast<double>(inBoth)});
    EXPECT_TRUE(program->running()) << program->log();
}

// xterm, an X11 program under KWin's Xwayland that is not on the
// accessibility bus: a window in front that accessibility does not know is
// still a place to paste. Each dictation is pasted into it with its own
// chord (Shift+Insert, which reads PRIMARY: the program sets the
// compositor's, which hands it to Xwayland). The compositor reads the words
// for Xwayland, which names no program, so a paste is not confirmed: the
// words are in xterm and in the Notepad, the user is told so (never that
// there was no text field), and xterm keeps the keyboard meanwhile.
class WaylandXterm : public WaylandClipboardManager {
protected:
    // xterm running `cat`, which writes each character it gets to the file
    // typedText() reads; once KWin has made it the active window.
    ::testing::AssertionResult startXterm() {
        const std::string display = desktop->environment.value("DISPLAY");
        if (display.empty()) return ::testing::AssertionFailure() << "the desktop runs no Xwayland";
        auto x = XDisplay::open(display);
        if (!x) return ::testing::AssertionFailure() << x.error().description;
        xwayland = std::move(*x);
        std::ofstream(typed, std::ios::trunc).close();
        auto process = testsupport::Process::spawn(
            {"xterm", "-title", "xterm", "-geometry", "100x12", "-e", "sh", "-c",
             "stty -icanon min 1; exec cat >> \"$1\"", "sh", typed.string()},
            desktop->environment, {.outputFile = artifactsFolder() / "xterm.log"});
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        target.emplace(std::move(*process));
        if (!testsupport::waitUntil(
                [&] {
                    const auto windows = xwayland->windowsOf(target->pid());
                    if (!windows.empty()) xtermWindow = windows.back().id;
                    return xtermWindow != 0 && xwayland->focusedWindow() == xtermWindow;
                },
                30s))
            return ::testing::AssertionFailure() << "xterm is not the active window\n"
                                                 << describeKWinWindows(*desktop) << target->output();
        return ::testing::AssertionSuccess();
    }

    // Whether xterm is the window KWin names active on Xwayland's root.
    bool xtermActive() const { return xwayland->focusedWindow() == xtermWindow; }
    // Once KWin has the Notepad, xterm still has the keyboard.
    bool xtermKeptTheKeyboard() {
        std::optional<testsupport::KWinSession::Workspace> shown;
        testsupport::waitUntil(
            [&] {
                auto now = desktop->kwin.workspace();
                if (now) shown = *now;
                return now && now->window(kNotepad);
            },
            10s);
        const bool kept = shown && shown->window(kNotepad) && shown->activeCaption == "xterm" && xtermActive();
        EXPECT_TRUE(kept) << "the Notepad took the keyboard from xterm: KWin's active window is \""
                          << (shown ? shown->activeCaption : std::string("(no answer)")) << "\"\n"
                          << describeKWinWindows(*desktop);
        return kept;
    }
    bool terminalHasTheKeyboard() const override { return xtermActive(); }

    // Whether the user is told, within a while, that the paste could not be
    // confirmed, and nothing else; `told` gets the notices shown.
    bool toldUnconfirmedPaste(std::vector<std::string>& told) const {
        testsupport::waitUntil([&] { return !(told = notices()).empty(); }, 10s);
        const bool truthful = !told.empty() && std::all_of(told.begin(), told.end(), [](const std::string& notice) {
            return notice.find(kToldUnconfirmed) != std::string::npos;
        });
        EXPECT_TRUE(truthful) << "told: " << ::testing::PrintToString(told);
        return truthful;
    }

    // The notices of the latest dictation a screen reader heard.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& notice : screenReader->heardSince(heardBefore))
            if (notice.find("your text is in the Notepad") != std::string::npos &&
                std::find(out.begin(), out.end(), notice) == out.end())
                out.push_back(notice);
        return out;
    }

    // The failures the road has met so far.
    static int failures() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    std::unique_ptr<XDisplay> xwayland;
    std::uint64_t xtermWindow = 0;
};

TEST_F(WaylandXterm, DictationsIntoXtermUnderXwaylandArePastedThereAndTheUserIsToldTheTruth) {
    constexpr const char* kToldNoField = "No text field";
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto userCopy = copyAsTheUser("the user's copy");
    ASSERT_TRUE(userCopy);
    ASSERT_TRUE(startXterm());

    int inXterm = 0, confirmed = 0, toldUnconfirmed = 0, toldNoField = 0, keptKeyboard = 0;
    std::vector<double> toVerdict;
    for (int round = 1; round <= kDictations; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        ASSERT_TRUE(testsupport::waitUntil([&] { return xtermActive(); }, 10s))
            << "xterm is not in front\n" << describeKWinWindows(*desktop);
        const std::size_t typedFrom = typedText().size(), logFrom = program->log().size();
        const int failuresBefore = failures();
        const auto ended = dictate();
        if (failures() > failuresBefore) return;
        PasteVerdict verdict;
        ASSERT_TRUE(verdictOf(logFrom, verdict));
        toVerdict.push_back(secondsBetween(ended, Clock::now()));
        const std::string got = typedSince(typedFrom, pastedChars(logFrom));
        const bool landed = bool(holdsDictation(got));
        EXPECT_TRUE(landed) << "xterm got \"" << got << "\"\n" << program->log().substr(logFrom);
        EXPECT_EQ(got.find("the user's copy"), std::string::npos) << "xterm pasted the user's own clipboard";
        inXterm += landed;
        confirmed += verdict.pasted;
        std::vector<std::string> told;
        if (!verdict.pasted) {
            // Told at once (the toast and what a screen reader hears of it).
            toldUnconfirmed += toldUnconfirmedPaste(told);
            keptKeyboard += xtermKeptTheKeyboard();
            expectInTheNotepad(got);
            if (HasFatalFailure()) return;
        } else {
            told = notices();
        }
        for (const auto& notice : told) toldNoField += notice.find(kToldNoField) != std::string::npos;
        EXPECT_EQ(program->log().find("no text-accepting focused element", logFrom), std::string::npos)
            << program->log().substr(logFrom);
        std::cout << "dictation " << round << ": " << (landed ? "in xterm" : "not in xterm") << ", "
                  << (verdict.pasted ? "confirmed" : "not confirmed")
                  << (told.empty() ? std::string() : ", told \"" + told.front() + "\"") << "\n";
    }
    std::cout << "dictations " << kDictations << ": in xterm " << inXterm << ", confirmed " << confirmed
              << ", told the paste could not be confirmed " << toldUnconfirmed << ", told there was no text field "
              << toldNoField << ", xterm kept the keyboard " << keptKeyboard << " of " << kDictations - confirmed
              << "\n";
    recordFigure("wayland_xterm.in_xterm", {static_cast<double>(inXterm)});
    recordFigure("wayland_xterm.told_no_field", {static_cast<double>(toldNoField)});
    recordFigure("wayland_xterm.to_verdict", toVerdict);
    EXPECT_EQ(toldNoField, 0);
    EXPECT_TRUE(program->running()) << program->log();
}

// The Notepad that xterm's first unconfirmed paste opened stays open: it
// opened without the keyboard, and the user goes on in xterm, as a user
// does with a window beside their work. Each next dictation is the user's in
// xterm all the same: recorded, pasted into xterm, and, unconfirmed again,
// added to the Notepad with the user told so. None is refused with nothing
// shown, and xterm keeps the keyboard throughout.
TEST_F(WaylandXterm, WithTheNotepadLeftOpenEachDictationIsRecordedAndPastedIntoXterm) {
    constexpr const char* kRecordingStarted = "recording start session=";
    forgetFigures();  // this run's alone
    ASSERT_TRUE(bound("combo-2-1179648"));
    auto userCopy = copyAsTheUser("the user's copy");
    ASSERT_TRUE(userCopy);
    ASSERT_TRUE(startXterm());

    int recorded = 0, inXterm = 0, copiedToNotepad = 0, toldUnconfirmed = 0, keptKeyboard = 0, unconfirmed = 0;
    for (int round = 1; round <= kDictations; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        ASSERT_TRUE(testsupport::waitUntil([&] { return xtermActive(); }, 10s))
            << "xterm is not in front\n" << describeKWinWindows(*desktop);
        const std::string notepadBefore = notepadText();
        const std::size_t typedFrom = typedText().size(), logFrom = program->log().size(),
                          recordings = program->logged(kRecordingStarted);
        const int failuresBefore = failures();
        const auto ended = dictate();
        if (program->logged(kRecordingStarted) == recordings) {
            const bool open = notepadShown();
            ADD_FAILURE() << "the dictation gesture was refused: nothing recorded, the words went nowhere, and the "
                             "user was shown " << ::testing::PrintToString(notices())
                          << (open ? " (the Notepad is open)" : "") << "\n" << program->log().substr(logFrom);
            std::cout << "dictation " << round << ": refused, nothing recorded" << (open ? ", the Notepad open" : "")
                      << "\n";
            continue;
        }
        ++recorded;
        if (failures() > failuresBefore) return;
        PasteVerdict verdict;
        ASSERT_TRUE(verdictOf(logFrom, verdict));
        const double seconds = secondsBetween(ended, Clock::now());
        const std::string got = typedSince(typedFrom, pastedChars(logFrom));
        const bool landed = bool(holdsDictation(got));
        EXPECT_TRUE(landed) << "xterm got \"" << got << "\"\n" << program->log().substr(logFrom);
        EXPECT_EQ(got.find("the user's copy"), std::string::npos) << "xterm pasted the user's own clipboard";
        inXterm += landed;
        std::string copy;
        if (!verdict.pasted) {
            ++unconfirmed;
            std::vector<std::string> told;
            toldUnconfirmed += toldUnconfirmedPaste(told);
            // This dictation's copy, beside what the Notepad held.
            const bool copied = testsupport::waitUntil(
                [&] {
                    copy = textAddedTo(notepadBefore, notepadText());
                    return !copy.empty() && wordsOf(copy) == wordsOf(got);
                },
                10s);
            copiedToNotepad += copied;
            EXPECT_TRUE(copied) << "the Notepad holds \"" << notepadText() << "\": no copy of \"" << got
                                << "\" added to \"" << notepadBefore << "\"";
            keptKeyboard += xtermKeptTheKeyboard();
        }
        std::cout << "dictation " << round << ": recorded, " << (landed ? "in xterm" : "not in xterm") << ", "
                  << (verdict.pasted ? "confirmed" : "not confirmed")
                  << (verdict.pasted ? std::string() : copy.empty() ? ", no copy in the Notepad" : ", a copy in the Notepad")
                  << " after " << seconds << " s\n";
    }
    std::cout << "dictations " << kDictations << " with the Notepad left open: recorded " << recorded << ", in xterm "
              << inXterm << ", unconfirmed " << unconfirmed << " (a copy in the Notepad " << copiedToNotepad
              << ", told the paste could not be confirmed " << toldUnconfirmed << ", xterm kept the keyboard "
              << keptKeyboard << ")\n";
    recordFigure("wayland_xterm.notepad_left_open.recorded", {static_cast<double>(recorded)});
    recordFigure("wayland_xterm.notepad_left_open.in_xterm", {static_cast<double>(inXterm)});
    recordFigure("wayland_xterm.notepad_left_open.in_notepad", {static_cast<double>(copiedToNotepad)});
    EXPECT_EQ(recorded, kDictations);

    // Shown beside the user all along, it is an ordinary window: a click into it gives it the keyboard.
    const auto shown = desktop->kwin.workspace();
    ASSERT_TRUE(shown && shown->window(kNotepad)) << "the Notepad is not open\n" << describeKWinWindows(*desktop);
    const auto frame = shown->window(kNotepad)->frame;
    ASSERT_EQ(frame.size(), 4u);
    ASSERT_TRUE(desktop->kwin.click(frame[0] + frame[2] / 2, frame[1] + frame[3] / 2));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto now = desktop->kwin.workspace();
            return now && now->activeCaption == kNotepad;
        },
        10s))
        << "a click into the Notepad did not give it the keyboard\n" << describeKWinWindows(*desktop);
    EXPECT_TRUE(program->running()) << program->log();
}

// The desktop's portal back-end (xdg-desktop-portal-kde) crashes after a
// dictation went into a terminal, and comes back: the next dictation's words
// arrive in the terminal, with no restart of the program. (The keys of the
// keyboard session made before the crash are taken by the portal and reach
// nobody.)
class WaylandPortalCrash : public WaylandSelection {
protected:
    void TearDown() override {
        WaylandSelection::TearDown();
        // The next road has the desktop's portals, whatever this one did to them.
        if (desktop) {
            EXPECT_TRUE(desktop->kwin.startPortals());
        }
    }
};

TEST_F(WaylandPortalCrash, AfterThePortalBackEndCrashesAndComesBackTheWordsReachTheTerminal) {
    const std::string dictationBound = "combo-2-1179648 is bound to";
    ASSERT_TRUE(bound("combo-2-1179648"));
    ASSERT_TRUE(startTerminal());
    dictate();
    if (HasFailure()) return;
    ASSERT_TRUE(wordsTyped()) << "before the crash";
    const std::size_t before = typedText().size();
    const std::size_t bindings = program->logged(dictationBound);

    ASSERT_TRUE(desktop->kwin.crashPortalBackEnd());
    ASSERT_TRUE(desktop->kwin.startPortalBackEnd());
    // The gesture works again once the desktop has bound it anew.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->logged(dictationBound) > bindings || !program->running(); }, 60s))
        << "the gesture was not bound again\n" << program->log();

    // The desktop may bind the gestures more than once as its service comes
    // back: the user presses the dictation gesture until the program listens.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        ASSERT_TRUE(desktop->kwin.chord(kDictationKeys));
        listening = testsupport::waitUntil([&] { return recordingFrom(desktop->sound, program->pid()); }, 5s);
    }
    ASSERT_TRUE(listening) << "the dictation gesture stayed dead\n" << program->log();
    const auto speech = artifactsFolder() / "speech.wav";
    ASSERT_TRUE(writeSpeech(kDictated, speech));
    ASSERT_TRUE(desktop->speakTo(program->pid(), speech)) << program->log();
    ASSERT_TRUE(desktop->kwin.chord(kDictationKeys));
    const auto ended = Clock::now();
    EXPECT_TRUE(wordsTyped(before)) << "after the back-end came back";
    recordFigure("wayland_gesture_to_text.terminal_after_portal_crash", {secondsBetween(ended, Clock::now())});
    EXPECT_EQ(program->log().find("paste-target reroute"), std::string::npos)
        << "the words went to the Notepad\n" << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

// Another program that copies every 100 to 200 ms (a script, a clipboard
// tool): a data-control client of its own, on a thread of its own.
class BusyCopier {
public:
    static constexpr const char* kCopied = "busycopier";

    explicit BusyCopier(std::unique_ptr<platform::WaylandDataControlPasteboard> pasteboard)
        : pasteboard_(std::move(pasteboard)), thread_([this] { run(); }) {}
    ~BusyCopier() {
        stop_ = true;
        thread_.join();
    }
    int copies() const { return copies_; }

private:
    void run() {
        std::mt19937 random(20261215);
        std::uniform_int_distribution<int> pause(100, 200);
        while (!stop_) {
            pasteboard_->clearContents();
            pasteboard_->setString(std::string(kCopied) + " " + std::to_string(++copies_) + " ");
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        }
    }

    std::unique_ptr<platform::WaylandDataControlPasteboard> pasteboard_;
    std::atomic<bool> stop_{false};
    std::atomic<int> copies_{0};
    std::thread thread_;
};

// Dictation after dictation into a terminal while another program copies
// every 100 to 200 ms: the terminal reads the clipboard only after the paste
// keys, and may read that program's copy, or drop ours when that program's
// copy comes while it handles it. Each dictation the program reports as
// pasted is in the terminal, and never as the other program's text; every
// other one is in the Notepad with the user told why (the terminal may have
// it as well).
TEST_F(WaylandSelection, DictationsIntoATerminalWhileAnotherProgramKeepsCopyingAreNeverAnotherProgramsText) {
    constexpr int kDictations = 6;
    constexpr const char* kNotepad = "Quon Notepad";
    constexpr const char* kToldNotepad = "your text is in the Notepad";
    // There was a field each time: the toast says why the paste did not count.
    constexpr const char* kToldCopied = "Another program changed the clipboard during the paste";
    constexpr const char* kToldUnconfirmed = "The paste could not be confirmed";
    constexpr const char* kPasted = "insert: the target read the pasted text";
    constexpr const char* kRerouted = "; rerouting ";
    ASSERT_TRUE(bound("combo-2-1179648"));
    ASSERT_TRUE(startTerminal());
    auto connected = platform::WaylandDataControlPasteboard::connect(desktop->environment);
    ASSERT_TRUE(connected) << connected.error().description;
    BusyCopier copier(std::move(*connected));

    int inTerminal = 0, inNotepad = 0, inBoth = 0, foreignAsPaste = 0, toldCopied = 0;
    for (int round = 1; round <= kDictations; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        const std::size_t from = typedText().size();
        const std::size_t pastedBefore = program->logged(kPasted), reroutedBefore = program->logged(kRerouted);
        dictate();
        if (HasFailure()) return;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->logged(kPasted) > pastedBefore || program->logged(kRerouted) > reroutedBefore; },
            30s))
            << "the program neither pasted nor rerouted the words\n" << program->log();
        if (program->logged(kRerouted) == reroutedBefore) {
            // Reported as pasted: the words are in the terminal, and only they.
            ++inTerminal;
            std::cout << "dictation " << round << ": pasted\n";
            // Among the words of earlier dictations that went to the Notepad, which the terminal may also have got.
            ASSERT_TRUE(wordsTyped(from, true)) << "reported as pasted, but the words never reached the terminal";
            const bool foreign = typedText().substr(from).find(BusyCopier::kCopied) != std::string::npos;
            foreignAsPaste += foreign ? 1 : 0;
            EXPECT_FALSE(foreign) << "the other program's copy was pasted as the words: \"" << typedText().substr(from)
                                  << "\"\n" << program->log();
            continue;
        }
        ++inNotepad;
        std::unique_ptr<testsupport::TextFieldReader> notepad;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                if (!kwinWindow(*desktop, kNotepad)) return false;
                notepad = testsupport::TextFieldReader::find(program->pid());
                // After the words of earlier dictations it took.
                return notepad && holdsDictation(notepad->text().value_or(""), true);
            },
            10s))
            << "rerouted, but the words are not in the Notepad\n" << describeKWinWindows(*desktop) << program->log();
        // Most of them there too, whole or not: a dictation typed twice.
        const auto sentence = wordsOf(kDictated);
        const bool alsoInTerminal = wordsHeard(sentence, wordsOf(typedText().substr(from))) * 2 >= sentence.size();
        inBoth += alsoInTerminal ? 1 : 0;
        std::cout << "dictation " << round << ": in the Notepad" << (alsoInTerminal ? " and the terminal" : "") << "\n";
        EXPECT_TRUE(screenReader->met(kToldNotepad, heardBefore)) << "the user was not told where the words went";
        for (const auto& notice : screenReader->heardSince(heardBefore)) {
            if (notice.find(kToldNotepad) == std::string::npos) continue;
            const bool copied = notice.find(kToldCopied) != std::string::npos;
            toldCopied += copied ? 1 : 0;
            EXPECT_TRUE(copied || notice.find(kToldUnconfirmed) != std::string::npos) << "told \"" << notice << "\"";
        }
        // The user closes the Notepad and goes back to the terminal.
        auto done = pressButton(program->pid(), "Done");
        ASSERT_TRUE(done) << done.error().description;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !kwinWindow(*desktop, kNotepad); }, 10s))
            << describeKWinWindows(*desktop);
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::focusedOn(target->pid(), "terminal"); }, 10s))
            << "the terminal did not get the keyboard back\n" << describeKWinWindows(*desktop);
    }
    std::cout << "dictations " << kDictations << ": reported pasted and in the terminal " << inTerminal
              << ", in the Notepad " << inNotepad << " (" << inBoth << " of them in the terminal as well, "
              << toldCopied << " told another program changed the clipboard), the other program's copy taken for "
              << "the words " << foreignAsPaste << "; it copied " << copier.copies() << " times\n";
    recordFigure("wayland_busy_clipboard.in_terminal", {static_cast<double>(inTerminal)});
    recordFigure("wayland_busy_clipboard.in_notepad", {static_cast<double>(inNotepad)});
    recordFigure("wayland_busy_clipboard.in_both", {static_cast<double>(inBoth)});
    recordFigure("wayland_busy_clipboard.foreign_as_paste", {static_cast<double>(foreignAsPaste)});
    EXPECT_EQ(foreignAsPaste, 0);
    EXPECT_GE(copier.copies(), kDictations * 10) << "the other program hardly copied";
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
