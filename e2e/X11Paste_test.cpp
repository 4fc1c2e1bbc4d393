// Dictation on X11 into programs that a paste reaches only through the
// clipboard: a Chromium-class field (the suite's own, which reads the
// clipboard 0.8 s or 2 s after its paste key, or never, as a busy, hung or
// key-swallowing browser would) and an xterm that is stopped when the paste
// keys reach it and continued three seconds later. The user has text of
// their own on the clipboard (and, for the terminal, selected) before each
// dictation. Each dictation's words end up in the target, or in the Notepad
// with the user told that the paste could not be confirmed, or in both; never
// nowhere, and the target never gets the user's own text in their place.
// Afterwards the user's clipboard is back. The program must not read its
// own clipboard for the road either: the road reads it only once the
// program has put the user's back.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace x11paste {
namespace {

constexpr int kRounds = 3;
constexpr const char* kNotepad = "Quon Notepad";
constexpr const char* kToldUnconfirmed = "The paste could not be confirmed \u2014 your text is in the Notepad.";
// What the program's log says of each dictation's paste.
constexpr const char* kInserted = "insert: chars=";  // the words set on the clipboard, and how many characters
constexpr const char* kNothingHeard = "no speech recognized";
constexpr const char* kPastedInTime = "insert: the target read the pasted text (";
constexpr const char* kRerouted = "; rerouting ";
constexpr const char* kRestored = "restore: ";
constexpr int kAttempts = 3;  // a dictation the recogniser heard nothing of is said again

// What became of one dictation.
struct Landing {
    bool reportedPasted = false;     // the program counted the paste
    bool inTarget = false;           // the words reached the target
    bool inNotepad = false;          // the words are in the Notepad
    bool told = false;               // the user was told so
    bool earlierTextPasted = false;  // the target got the user's own text instead
    double seconds = 0;              // from the end of the gesture to the program's verdict
    std::optional<std::string> notepad;  // the Notepad's text, when it opened
};

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether `text` is the dictation the program set on the clipboard, of
// `chars` characters (PocketSphinx's words: the road goes by where they
// went, not by what was heard).
bool isTheDictation(std::string text, std::size_t chars) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n > 0 && n == chars && text.find("the user's own") == std::string::npos;
}

class PasteRoadBase {
protected:
    // After the session has started: the user's settings, the speech, the program.
    ::testing::AssertionResult startUp() {
        if (auto written = SettingsFile::afterFirstRun().write(session.settingsPath()); !written)
            return ::testing::AssertionFailure() << written.error().description;
        if (auto spoken = writeSpeech(kSentence, speech); !spoken)
            return ::testing::AssertionFailure() << spoken.error().description;
        return launchReady(session, program);
    }


    // Counts in the program's log before a dictation.
    struct LogMarks {
        std::size_t inserted, nothingHeard, pasted, rerouted, restored;
    };
    LogMarks marks() const {
        return {program->logged(kInserted), program->logged(kNothingHeard), program->logged(kPastedInTime),
                program->logged(kRerouted), program->logged(kRestored)};
    }
    // Whether the program has given its verdict on the paste since `before`:
    // counted, rerouted, or (where it cannot tell) put the user's clipboard
    // back, which is all it does then.
    bool verdictGiven(const LogMarks& before) const {
        return program->logged(kPastedInTime) > before.pasted || program->logged(kRerouted) > before.rerouted ||
               program->logged(kRestored) > before.restored;
    }
    // How many characters the latest paste set on the clipboard.
    std::size_t insertedChars() const {
        const std::string log = program->log();
        const auto at = log.rfind(kInserted);
        return at == std::string::npos ? 0 : std::stoul(log.substr(at + std::string_view(kInserted).size()));
    }

    // Presses the gesture, speaks the sentence a second after the microphone
    // opens and presses it again (then `ended` runs), until the program has
    // set the words on the clipboard for a paste; a dictation it heard
    // nothing of (the recogniser on a busy machine) is said again after
    // `unheard` runs. `before` gets the log's counts before the dictation
    // that was heard, `endedAt` the end of its gesture.
    ::testing::AssertionResult dictate(LogMarks& before, Clock::time_point& endedAt,
                                       const std::function<void()>& ended = {},
                                       const std::function<void()>& unheard = {}) {
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            before = marks();
            session.x().chord(gestures::kDictationKeys);
            if (!testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
                return ::testing::AssertionFailure() << "the microphone did not open\n" << program->log();
            std::this_thread::sleep_for(1s);
            if (auto spoken = session.speak(speech); !spoken) return spoken;
            session.x().chord(gestures::kDictationKeys);
            if (ended) ended();
            endedAt = Clock::now();
            if (!testsupport::waitUntil(
                    [&] {
                        return program->logged(kInserted) > before.inserted ||
                               program->logged(kNothingHeard) > before.nothingHeard;
                    },
                    30s))
                return ::testing::AssertionFailure() << "the program did nothing with the words\n" << program->log();
            if (program->logged(kInserted) > before.inserted) return ::testing::AssertionSuccess();
            std::cout << "the program heard nothing of the dictation; said again\n";
            if (unheard) unheard();
        }
        return ::testing::AssertionFailure() << "the program heard nothing of " << kAttempts << " dictations\n"
                                             << program->log();
    }

    bool notepadShown() const {
        for (const auto& w : session.x().windowsOf(program->pid()))
            if (w.name == kNotepad) return true;
        return false;
    }

    // Follows the dictation whose gesture ended at `ended` to the program's
    // verdict (unless `verdictAt` has it already) and the `restores`
    // puts-back of what the paste borrowed, so that reading the clipboard
    // from here on cannot count as the target's read. Meanwhile, once the
    // words are rerouted, it looks for them in the Notepad and for the
    // notice telling the user (shown for a few seconds only).
    ::testing::AssertionResult followVerdict(const LogMarks& before, Clock::time_point ended, std::size_t restores,
                                             Landing& landing, std::optional<Clock::time_point> verdictAt = {}) {
        if (!verdictAt) {
            if (!testsupport::waitUntil([&] { return verdictGiven(before); }, 30s))
                return ::testing::AssertionFailure() << "the program gave no verdict on the paste\n" << program->log();
            verdictAt = Clock::now();
        }
        landing.seconds = secondsBetween(ended, *verdictAt);
        const std::size_t chars = insertedChars();
        std::vector<testsupport::AccessibleElement> shown;
        const auto followed = [&] {
            const bool restored = program->logged(kRestored) >= before.restored + restores;
            if (program->logged(kRerouted) == before.rerouted) return restored;
            if (!landing.told) {
                shown = testsupport::shownElements(program->pid());
                landing.told = std::any_of(shown.begin(), shown.end(), [](const auto& e) {
                    return e.name.find(kToldUnconfirmed) != std::string::npos;
                });
            }
            if (!landing.inNotepad && notepadShown()) {
                if (auto field = testsupport::TextFieldReader::find(program->pid())) landing.notepad = field->text();
                landing.inNotepad = landing.notepad && isTheDictation(*landing.notepad, chars);
            }
            return restored && landing.told && landing.inNotepad;
        };
        testsupport::waitUntil(followed, 15s);
        if (program->logged(kRestored) < before.restored + restores)
            return ::testing::AssertionFailure() << "the user's clipboard was not put back\n" << program->log();
        // Where the program says nothing of the target's read, it took the paste as done.
        landing.reportedPasted = program->logged(kRerouted) == before.rerouted;
        if (!landing.reportedPasted) {
            EXPECT_TRUE(landing.inNotepad) << "rerouted, but the words are not in the Notepad: \""
                                           << landing.notepad.value_or("") << "\"\n"
                                           << describeWindows(session, program->pid()) << program->log();
            EXPECT_TRUE(landing.told) << "the user was not told \"" << kToldUnconfirmed << "\"\n"
                                      << testsupport::describeShown(shown);
        }
        return ::testing::AssertionSuccess();
    }

    // The verdicts every dictation must meet, once the target's text (`got`)
    // is known.
    void check(const Landing& landing, const std::string& got) {
        EXPECT_FALSE(landing.earlierTextPasted) << "the target pasted the user's own text as the words: \"" << got
                                                << "\"\n" << program->log();
        EXPECT_TRUE(landing.inTarget || landing.inNotepad) << "the words went nowhere\n" << program->log();
        if (landing.reportedPasted) {
            EXPECT_TRUE(landing.inTarget) << "reported as pasted, but the target got \"" << got << "\"";
        }
        if (landing.inTarget && landing.inNotepad) {
            // Both hold what the program recognised.
            EXPECT_EQ(wordsOf(got), wordsOf(*landing.notepad));
        }
    }

    // The user closes the Notepad and goes back to `window`.
    void backTo(std::uint64_t window) {
        auto done = pressButton(program->pid(), "Done");
        ASSERT_TRUE(done) << done.error().description;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !notepadShown(); }, 10s))
            << describeWindows(session, program->pid());
        ASSERT_TRUE(session.focus(window));
    }

    void report(const std::string& road, const std::vector<Landing>& landings) {
        std::vector<double> seconds;
        double inTarget = 0, inNotepad = 0, inBoth = 0, earlier = 0;
        for (const auto& l : landings) {
            seconds.push_back(l.seconds);
            inTarget += l.inTarget && !l.inNotepad;
            inNotepad += l.inNotepad && !l.inTarget;
            inBoth += l.inTarget && l.inNotepad;
            earlier += l.earlierTextPasted;
        }
        std::cout << road << ": " << landings.size() << " dictations: in the target only " << inTarget
                  << ", in the Notepad only " << inNotepad << ", in both " << inBoth
                  << ", the user's own text pasted " << earlier << "; seconds from the gesture's end to the verdict:";
        for (double s : seconds) std::cout << " " << s;
        std::cout << "\n";
        recordFigure("x11_paste." + road + ".to_verdict", seconds);
        recordFigure("x11_paste." + road + ".in_target_only", {inTarget});
        recordFigure("x11_paste." + road + ".in_notepad_only", {inNotepad});
        recordFigure("x11_paste." + road + ".in_both", {inBoth});
        recordFigure("x11_paste.earlier_text_pasted", {earlier});
    }

    Session session;
    std::optional<Program> program;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
};

// ---- The Chromium-class field

struct LateReader {
    const char* name;
    const char* readAfter;  // milliseconds, or "never"
};
void PrintTo(const LateReader& reader, std::ostream* out) { *out << reader.name; }

class X11PasteIntoChromiumClassField : public PasteRoadBase, public ::testing::TestWithParam<LateReader> {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(startUp());
    }
    void TearDown() override {
        if (field) field->stop();
        endRoad(session, program, HasFailure());
    }

    ::testing::AssertionResult startField() {
        auto process = session.spawn({PARLOWEN_E2E_CHROMIUM_CLASS_FIELD, GetParam().readAfter, reads.string()},
                                     "chromium-class-field");
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        field.emplace(std::move(*process));
        if (!testsupport::waitUntil(
                [&] {
                    const auto windows = session.x().windowsOf(field->pid());
                    if (!windows.empty()) window = windows.back().id;
                    return window != 0;
                },
                30s))
            return ::testing::AssertionFailure() << "the field's window did not appear\n" << field->output();
        if (!testsupport::waitUntil([&] { return testsupport::TextFieldReader::find(field->pid()) != nullptr; }, 30s))
            return ::testing::AssertionFailure() << "the field is not on the accessibility bus";
        return session.focus(window);
    }

    std::optional<testsupport::Process> field;
    std::uint64_t window = 0;
    std::filesystem::path reads = session.desktop.sandbox().root() / "field-reads.txt";
};

TEST_P(X11PasteIntoChromiumClassField, TheWordsLandInTheFieldOrInTheNotepadWithTheUserToldNeverTheUsersOwnText) {
    ASSERT_TRUE(startField());
    std::vector<Landing> landings;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        const std::string own = "the user's own clipboard " + std::to_string(round);
        ASSERT_TRUE(session.setClipboard(own));
        const std::size_t readBefore = fileText(reads).size();
        LogMarks before{};
        Clock::time_point ended;
        ASSERT_TRUE(dictate(before, ended));
        Landing landing;
        ASSERT_TRUE(followVerdict(before, ended, 1, landing));
        // What the field read: at once when the paste counted; a late read
        // after the verdict has come by the restore, which waits for it.
        if (landing.reportedPasted) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return fileText(reads).size() > readBefore; }, 5s))
                << "reported as pasted, but the field read nothing";
        }
        const std::string got = fileText(reads).substr(readBefore);
        landing.inTarget = isTheDictation(got, insertedChars());
        landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
        std::cout << "dictation " << round << ": " << (landing.reportedPasted ? "pasted" : "rerouted") << " after "
                  << landing.seconds << " s; the field read \"" << got << "\"\n";
        check(landing, got);
        EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 5s))
            << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
        landings.push_back(landing);
        if (notepadShown()) backTo(window);
        if (HasFatalFailure()) return;
    }
    report(GetParam().name, landings);
    if (std::string_view(GetParam().readAfter) == "never") {
        for (const auto& l : landings) EXPECT_FALSE(l.reportedPasted) << "a paste nothing read was counted";
    }
    EXPECT_TRUE(program->running()) << program->log();
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumClassField,
                         ::testing::Values(LateReader{"reads_after_0_8s", "800"},
                                           LateReader{"reads_after_2s", "2000"},
                                           LateReader{"never_reads", "never"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A stopped terminal

class X11PasteIntoStoppedTerminal : public PasteRoadBase, public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(startUp());
    }
    void TearDown() override {
        if (terminal) ::kill(terminal->pid(), SIGCONT);
        terminal.reset();
        endRoad(session, program, HasFailure());
    }
    std::unique_ptr<Target> terminal;
};

// xterm pastes PRIMARY with Shift+Insert. Stopped as the dictation ends, it
// reads nothing until it is continued three seconds after the program set
// the selection: past the two seconds the program waits, so the words go to
// the Notepad with the user told; the terminal, continued, pastes them too
// (never the user's own selection), and no paste is counted before it could read.
TEST_F(X11PasteIntoStoppedTerminal, TheWordsLandInTheNotepadWithTheUserToldAndTheTerminalNeverPastesTheUsersOwnText) {
    auto started = Target::start(session, TargetKind::terminal);
    ASSERT_TRUE(started) << started.error().description;
    terminal = std::move(*started);
    std::vector<Landing> landings;
    std::vector<double> continuedToText;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        const std::string own = "the user's own clipboard " + std::to_string(round);
        const std::string selected = "the user's own selection " + std::to_string(round);
        ASSERT_TRUE(session.setClipboard(own));
        auto primary = testsupport::xclipWriteAndConfirm(selected, session.environment(), "primary");
        ASSERT_TRUE(primary.ok()) << primary.describe();
        const std::string earlier = terminal->text().value_or("");
        LogMarks before{};
        Clock::time_point ended;
        const auto stop = [&] { ::kill(terminal->pid(), SIGSTOP); };
        const auto resume = [&] { ::kill(terminal->pid(), SIGCONT); };
        // The program sets the selection, then sends the keys.
        ASSERT_TRUE(dictate(before, ended, stop, resume));
        const auto set = Clock::now();

        // Continued three seconds later; the program's verdict may come meanwhile.
        std::optional<Clock::time_point> verdictAt;
        while (Clock::now() < set + 3s) {
            if (!verdictAt && verdictGiven(before)) verdictAt = Clock::now();
            std::this_thread::sleep_for(5ms);
        }
        resume();
        const auto continued = Clock::now();

        Landing landing;
        ASSERT_TRUE(followVerdict(before, ended, 2, landing, verdictAt));
        std::string first = earlier;
        const bool changed = testsupport::waitUntil(
            [&] { return (first = terminal->text().value_or(earlier)) != earlier; }, 5s);
        const auto arrived = Clock::now();
        const std::string text = terminal->settledText(first);
        ASSERT_TRUE(text.starts_with(earlier)) << "the terminal's earlier text changed: \"" << text << "\"";
        const std::string got = text.substr(earlier.size());
        landing.inTarget = isTheDictation(got, insertedChars());
        if (changed && landing.inTarget) continuedToText.push_back(secondsBetween(continued, arrived));
        landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
        std::cout << "dictation " << round << ": " << (landing.reportedPasted ? "pasted" : "rerouted") << " after "
                  << landing.seconds << " s; the terminal got \"" << got << "\"\n";

        // Counted only after the terminal could read (a stall of the
        // program's may put its verdict after the continue).
        EXPECT_FALSE(landing.reportedPasted && verdictAt)
            << "a paste the stopped terminal could not have read was counted";
        check(landing, got);
        EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 5s))
            << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
        auto selection = session.run({"xclip", "-selection", "primary", "-o"}, 5s);
        EXPECT_EQ(selection.out, selected) << "the user's selection did not come back";
        landings.push_back(landing);
        if (notepadShown()) backTo(terminal->window());
        if (HasFatalFailure()) return;
    }
    report("stopped_terminal", landings);
    recordFigure("x11_paste.stopped_terminal.continued_to_text", continuedToText);
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace x11paste
}  // namespace e2e
