// Read-aloud and the clipboard on a Wayland desktop (KDE Plasma, headless):
// the selection made in a Wayland-native program is read aloud, found
// through accessibility (the compositor lends its selections only to the
// program with the keyboard, which the program's panels never take); and
// where a text can reach its target only through the clipboard, a terminal,
// the program sets the clipboard from the background through the
// compositor's data-control protocol, pastes, and puts the user's clipboard
// back, also while another program copies at that very moment.

#include <linux/input-event-codes.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"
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
        auto launched = Program::start(desktop->environment);
        ASSERT_TRUE(launched) << launched.error().description;
        program.emplace(std::move(*launched));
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

    // A program of the desktop whose element with `role` has the keyboard.
    ::testing::AssertionResult startTarget(const std::vector<std::string>& argv, const std::string& role) {
        auto process = testsupport::Process::spawn(argv, desktop->environment,
                                                   {.outputFile = artifactsFolder() / "target.log"});
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        target.emplace(std::move(*process));
        if (testsupport::waitUntil(
                [&] {
                    for (const auto& e : testsupport::shownElements(target->pid()))
                        if (e.focused && e.role == role) return true;
                    return false;
                },
                30s))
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
    ::testing::AssertionResult startTerminal() {
        const auto script = artifactsFolder() / "wayland-terminal.sh";
        std::ofstream(typed, std::ios::trunc).close();
        std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nstty -icanon min 1\nexec cat >> '" << typed.string()
                                               << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return startTarget({"lxterminal", "--title=Terminal", "-e", script.string()}, "terminal");
    }
    std::string typedText() const {
        std::ifstream in(typed);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The user dictates `kDictated` with the combination into the program in
    // front; the moment the gesture ended.
    Clock::time_point dictate() {
        const auto speech = artifactsFolder() / "speech.wav";
        EXPECT_TRUE(writeSpeech(kDictated, speech));
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        EXPECT_TRUE(desktop->speakTo(program->pid(), speech)) << program->log();
        EXPECT_TRUE(desktop->kwin.chord(kDictationKeys));
        return Clock::now();
    }

    // Whether most of the dictated words have reached the terminal's program.
    ::testing::AssertionResult wordsTyped() {
        const auto words = wordsOf(kDictated);
        std::string text;
        if (testsupport::waitUntil(
                [&] {
                    text = typedText();
                    return wordsHeard(words, wordsOf(text)) * 2 >= words.size();
                },
                30s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the terminal got \"" << text << "\"\n" << program->log();
    }

    WaylandDesktop* desktop = nullptr;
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
    bool fieldFocused = false;
    for (const auto& e : testsupport::shownElements(target->pid())) fieldFocused |= e.focused && e.role == "text";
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

}  // namespace
}  // namespace e2e
