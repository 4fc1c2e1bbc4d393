// Dictation on X11 into programs that a paste reaches only through the
// clipboard: a Chromium-class field (the suite's own, which reads the
// clipboard 0.8 s, 1.9 s or 2 s after its paste key, or never, as a busy,
// hung or key-swallowing browser would) and an xterm that is stopped when
// the paste keys reach it and continued three seconds later. The user has
// text of their own on the clipboard (and, for the terminal, selected)
// before each dictation. Each dictation's words end up in the target, or in
// the Notepad with the user told that the paste could not be confirmed, or
// in both; never nowhere, and the target never gets the user's own text in
// their place. "Dictation pasted" is announced for a paste that counted,
// and never before the target could have read the words. Afterwards the
// user's clipboard is back. The program must not read its own clipboard for
// the road either: the road reads it only once the program has put the
// user's back.
//
// Many X11 users run a clipboard manager, which reads each new clipboard
// as a pasting program does, before and after the paste keys. The same
// roads run beside the suite's stand-in for one (ClipboardManager.cpp:
// one that reads each new clipboard again three times, as CopyQ does, and
// one that polls it, as Parcellite does), which must be seen reading the
// words after the keys; and ordinary dictations into xterm and LXTerminal
// beside each are still confirmed by the terminal's own read.
//
// An X server without the X-Resource extension names no process for any
// read, nor one with it for a program connected over TCP; there the
// terminal's read is known by the X client that asked, and dictations into
// xterm are confirmed all the same.
//
// A user may also leave the Notepad open and dictate on: into a field that
// reads too late each time, each dictation is still taken down, in the
// field and added to the Notepad, with the user told. And xterm, started in
// an application scope as a desktop starts it, beside an editor started
// from its shell in the same scope, gets the words dictated while it is in
// front, though the editor's field had the focus last; the editor keeps its text.
//
// And Debian's Chromium with its defaults, on a page with a textarea that
// has the caret: Chromium builds no accessibility tree unless assistive
// technology asks for one, so the program finds no focused field, only
// Chromium's window in front. Each dictation's words land in the textarea,
// once and in order, pasted and confirmed by Chromium's own read: never in
// the Notepad, never the user's own clipboard, which is back afterwards.
// Idle, beside either clipboard manager, and on two busy cores.
//
// Chromium reads the clipboard on every paste key to hand the page its
// paste event, whether or not a field has the caret. So on a page with no
// field, and on the textarea's page after a click below the field, that
// read is no paste: the words go to the Notepad with the user told that the
// paste could not be confirmed, never announced as pasted, and Chromium
// keeps the keyboard. A single-line input and an editable div still take
// the words, confirmed by Chromium's reads.
//
// And Debian's Falkon, a Qt WebEngine browser, on the same page: it, too,
// shows assistive technology nothing of the page, and as a Qt program
// followed by assistive technology it hands each key back to itself late.
// Each dictation's words land in its textarea once, never twice.
//
// And Debian's Firefox ESR, with a fresh profile, on the same pages. Its
// accessibility names the focused textarea, or the page itself where no
// field has the caret, but takes no write of the words: they are pasted.
// Into the textarea they land once, confirmed by Firefox's own read and
// announced as pasted. On a page without a field, and after a click below
// the textarea, Firefox hands the page its paste event without reading the
// clipboard: the words go to the Notepad with the user told that the paste
// could not be confirmed, never announced as pasted, and Firefox keeps the
// keyboard.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/Audio.h"
#include "e2e/BusyCores.h"
#include "e2e/ChromiumClassField.h"
#include "e2e/Figures.h"
#include "e2e/ReadRecords.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/Toast.h"
#include "e2e/Words.h"
#include "platform/testsupport/AccessibilityTree.h"

// Xlib last: its macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace e2e {
namespace x11paste {
namespace {

constexpr int kRounds = 3;
// A road's dictations: kRounds, or as many as PARLOWEN_E2E_DICTATIONS says,
// for counts made outside the suite.
int dictationsPerRoad() {
    const std::string asked = platform::Environment::fromProcess().value("PARLOWEN_E2E_DICTATIONS", "");
    const int n = asked.empty() ? 0 : std::atoi(asked.c_str());
    return n > 0 ? n : kRounds;
}
constexpr const char* kNotepad = "Quon Notepad";
constexpr const char* kToldUnconfirmed = "The paste could not be confirmed \u2014 your text is in the Notepad.";
// What the program's log says of each dictation's paste.
constexpr const char* kInserted = "insert: chars=";  // the words set on the clipboard, and how many characters
constexpr const char* kPosted = "postCommandV: posted";  // the paste keys went out
constexpr const char* kPastedInTime = "insert: the target read the pasted text (";
constexpr const char* kRerouted = "; rerouting ";
// The keys went out but the target's read was not seen: the words may be in it.
constexpr const char* kUnread = "insert: the target did not read the clipboard within";
constexpr const char* kRestored = "restore: ";
constexpr const char* kRecordingStarted = "recording start session=";  // the gesture was taken: the microphone opens
constexpr const char* kWrittenIntoNotepad = " chars via captured-focus AX";  // written into the focused field, ours here
constexpr const char* kReadByOthers = "by other programs";  // reads the program did not count, where it tells
// Each announcement for a screen reader, at its priority; "Dictation
// pasted" is a high one. The log keeps the text private ("<private>"), so
// a paste's announcement is the high one between its keys and its verdict.
constexpr const char* kAnnounced = "announce priority=90 text=";
constexpr const char* kPastedAnnouncement = "Dictation pasted";

// A clipboard manager beside the program (ClipboardManager.cpp): one that
// reads each new clipboard again three times, or one that polls it.
enum class Manager { rereads, polls };
std::string managerName(Manager manager) {
    return manager == Manager::rereads ? "rereading_manager" : "polling_manager";
}

// Where a browser's page has no field with the caret: a page of words only,
// or the textarea's page after a click below the field.
enum class NoCaret { noFieldPage, clickBelowTheTextarea };

// What became of one dictation.
struct Landing {
    bool reportedPasted = false;     // the program counted the paste
    bool inTarget = false;           // the words reached the target
    bool inNotepad = false;          // the words are in the Notepad
    bool told = false;               // the user was told so
    bool earlierTextPasted = false;  // the target got the user's own text instead
    double seconds = 0;              // from the end of the gesture to the program's verdict
    bool refused = false;            // the gesture was refused: nothing recorded
    std::optional<std::string> notepad;  // what the dictation added to the Notepad's text, when it shows
    std::string notepadBefore;           // what the Notepad, left open, held before the dictation
    bool writtenIntoNotepad = false;     // written straight into the Notepad, which had the keyboard
    std::optional<bool> notepadInView;   // no other program's window hid the Notepad left open afterwards
    bool fieldHadTheKeyboard = false;    // the field had the keyboard afterwards
    // Times of day, as the program's log has them (e2e/ReadRecords.h).
    std::optional<int> keysAt;   // the paste keys went out
    std::vector<int> announced;  // "Dictation pasted", for this paste
    std::optional<int> readFrom;  // the target could read the words from then on, where known
    std::vector<int> managerReads;  // the clipboard manager's reads of the words after the keys: ms after them
    std::optional<double> keysToRead;  // ms from the keys to the target's read that counted, as the program logged it
    std::string logged;  // what the program logged of the target's read and of others'
};

// Whether `text` is the dictation the program set on the clipboard, of
// `chars` characters (PocketSphinx's words: the road goes by where they
// went, not by what was heard).
bool isTheDictation(std::string text, std::size_t chars) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n > 0 && n == chars && text.find("the user's own") == std::string::npos;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string millisAfter(const std::vector<int>& millis) {
    std::string out;
    for (int ms : millis) out += (out.empty() ? "+" : ", +") + std::to_string(ms);
    return out + " ms";
}

// The browser's name in a road's messages.
std::string browserName(TargetKind kind) {
    switch (kind) {
        case TargetKind::falkon: return "Falkon";
        case TargetKind::firefox: return "Firefox";
        default: return "Chromium";
    }
}

class PasteRoadBase {
protected:
    PasteRoadBase() = default;
    explicit PasteRoadBase(testsupport::XvfbOptions display) : session(std::move(display)) {}
    explicit PasteRoadBase(testsupport::WindowManagerKind windowManager) : session(windowManager) {}

    // After the session has started: the user's settings, the speech, the program.
    ::testing::AssertionResult startUp() {
        if (auto written = SettingsFile::afterFirstRun().write(session.settingsPath()); !written)
            return ::testing::AssertionFailure() << written.error().description;
        if (auto spoken = writeSpeech(kSentence, speech); !spoken)
            return ::testing::AssertionFailure() << spoken.error().description;
        screenReader.emplace(session);  // listening before the program starts
        auto launched = launchReady(session, program);
        if (launched) screenReader->follow(program->pid());
        return launched;
    }

    // Whatever the road started, continued and ended; then the program.
    void endAll(bool failed) {
        if (terminal) ::kill(terminal->pid(), SIGCONT);
        terminal.reset();
        sandbox.reset();
        browser.reset();
        if (field) field->stop();
        if (manager) manager->stop();
        endRoad(session, program, failed);
    }

    // The clipboard manager, watching the clipboard before the road goes on.
    ::testing::AssertionResult startManager(Manager kind) {
        const char* mode = kind == Manager::rereads ? "rereads" : "polls";
        auto process = session.spawn({PARLOWEN_E2E_CLIPBOARD_MANAGER, mode, managerReads.string()},
                                     "clipboard-manager");
        if (!process) return ::testing::AssertionFailure() << process.error().description;
        manager.emplace(std::move(*process));
        if (!testsupport::waitUntil(
                [&] { return std::filesystem::exists(managerReads) || !manager->running(); }, 30s) ||
            !manager->running())
            return ::testing::AssertionFailure() << "the clipboard manager did not start\n" << manager->output();
        return ::testing::AssertionSuccess();
    }

    // Counts in the program's log before a dictation, and where it had got
    // to; and how many notifications a screen reader had heard.
    struct LogMarks {
        std::size_t inserted, pasted, rerouted, restored, unread;
        std::size_t length;
        std::size_t heard;
    };
    LogMarks marks() const {
        return {program->logged(kInserted), program->logged(kPastedInTime), program->logged(kRerouted),
                program->logged(kRestored), program->logged(kUnread), program->log().size(),
                screenReader->heardSoFar()};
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

    // One dictation, said again until the program has set the words on the
    // clipboard for a paste (`ended` runs after each end of the gesture,
    // `unheard` after one it heard nothing of). `before` gets the log's
    // counts before the dictation that was heard, `endedAt` the end of its gesture.
    ::testing::AssertionResult dictate(LogMarks& before, Clock::time_point& endedAt,
                                       const std::function<void()>& ended = {},
                                       const std::function<void()>& unheard = {}) {
        return dictateUntilHeard(session, *program, speech,
                                 {.before = [&] { before = marks(); },
                                  .ended =
                                      [&] {
                                          if (ended) ended();
                                          endedAt = Clock::now();
                                      },
                                  .unheard = unheard,
                                  .toTheWords = toTheWords});
    }

    // How long the program may take to hear a dictation once its gesture ended.
    std::chrono::seconds toTheWords{30};

    bool notepadShown() const {
        for (const auto& w : session.x().windowsOf(program->pid()))
            if (w.name == kNotepad) return true;
        return false;
    }
    // The Notepad's text, while it shows.
    std::optional<std::string> notepadText() const {
        if (!notepadShown()) return std::nullopt;
        auto field = testsupport::TextFieldReader::find(program->pid());
        return field ? field->text() : std::nullopt;
    }

    // Follows the dictation whose gesture ended at `ended` to the program's
    // verdict (unless `verdictAt` has it already) and the `restores`
    // puts-back of what the paste borrowed, so that reading the clipboard
    // from here on cannot count as the target's read. Meanwhile, once the
    // words are rerouted, it checks the toast telling the user as the user
    // met it (it shows a few seconds only), then looks for the words in the Notepad.
    ::testing::AssertionResult followVerdict(const LogMarks& before, Clock::time_point ended, std::size_t restores,
                                             Landing& landing, std::optional<Clock::time_point> verdictAt = {}) {
        if (!verdictAt) {
            if (!testsupport::waitUntil([&] { return verdictGiven(before); }, 30s))
                return ::testing::AssertionFailure() << "the program gave no verdict on the paste\n" << program->log();
            verdictAt = Clock::now();
        }
        landing.seconds = secondsBetween(ended, *verdictAt);
        const std::size_t chars = insertedChars();
        const auto restored = [&] { return program->logged(kRestored) >= before.restored + restores; };
        const auto rerouted = [&] { return program->logged(kRerouted) > before.rerouted; };
        testsupport::waitUntil([&] { return restored() || rerouted(); }, 15s);
        std::string told;
        if (rerouted()) {
            const auto met = screenReader->met(kToldUnconfirmed, before.heard);
            landing.told = met;
            told = met.message();
            testsupport::waitUntil(
                [&] {
                    if (!notepadShown()) return false;
                    if (auto held = notepadText()) landing.notepad = textAddedTo(landing.notepadBefore, *held);
                    return landing.inNotepad = landing.notepad && isTheDictation(*landing.notepad, chars);
                },
                15s);
        }
        testsupport::waitUntil(restored, 15s);
        if (!restored())
            return ::testing::AssertionFailure() << "the user's clipboard was not put back\n" << program->log();
        // Where the program says nothing of the target's read, it took the paste as done.
        landing.reportedPasted = program->logged(kRerouted) == before.rerouted;
        if (!landing.reportedPasted && program->logged(kUnread) > before.unread) {
            // The words may be in the user's program: what the user types
            // next still goes there, not into the Notepad beside it; where
            // the Notepad may be in view only with the keyboard, into it, in front.
            const std::uint64_t focused = session.x().focusedWindow();
            const auto ours = session.x().windowsOf(program->pid());
            const bool taken = std::any_of(ours.begin(), ours.end(), [&](const auto& w) { return w.id == focused; });
            if (notepadMayTakeTheKeyboard) {
                EXPECT_TRUE(!taken || session.x().windowsInFrontOf(focused).empty())
                    << "the Notepad took the keyboard, hidden\n" << describeWindows(session, program->pid());
            } else {
                EXPECT_FALSE(taken) << "the Notepad took the keyboard from the user's program after a paste that may "
                                       "have landed\n"
                                    << describeWindows(session, program->pid());
            }
        }
        if (!landing.reportedPasted) {
            EXPECT_TRUE(landing.inNotepad) << "rerouted, but the words are not in the Notepad: \""
                                           << landing.notepad.value_or("") << "\"\n"
                                           << describeWindows(session, program->pid()) << program->log();
            EXPECT_TRUE(landing.told) << "the user was not told \"" << kToldUnconfirmed << "\": " << told;
        }
        seeInLog(before, landing);
        return ::testing::AssertionSuccess();
    }

    // What the program's log tells of the paste since `before`: when its
    // keys went out, and its "Dictation pasted" announcements, made between
    // the keys and the verdict (a reroute's Notepad announces itself after).
    // And when the clipboard manager read the words after the keys, by the
    // verdict.
    void seeInLog(const LogMarks& before, Landing& landing) const {
        const std::string log = program->log();
        std::istringstream lines(log.substr(std::min(before.length, log.size())));
        bool verdict = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(kPastedInTime) != std::string::npos || line.find(kReadByOthers) != std::string::npos)
                landing.logged += "  " + line + "\n";
            if (verdict) continue;
            if (!landing.keysAt) {
                if (line.find(kPosted) != std::string::npos) landing.keysAt = reads::timeOfDayOf(line);
                continue;
            }
            if (line.find(kRerouted) != std::string::npos || line.find(kRestored) != std::string::npos) {
                verdict = true;
                continue;
            }
            const auto said = line.find(kAnnounced);
            if (said == std::string::npos) continue;
            const std::string text = line.substr(said + std::string_view(kAnnounced).size());
            if (text == "<private>" || text.starts_with(kPastedAnnouncement))
                if (auto at = reads::timeOfDayOf(line)) landing.announced.push_back(*at);
        }
        if (!manager || !landing.keysAt) return;
        // Its reads asked before the verdict are written once answered: waited for a little.
        const std::size_t chars = insertedChars();
        testsupport::waitUntil(
            [&] {
                landing.managerReads.clear();
                for (const auto& read : reads::readsIn(managerReads)) {
                    const int after = reads::millisBetween(*landing.keysAt, read.at);
                    if (after >= 0 && isTheDictation(read.text, chars)) landing.managerReads.push_back(after);
                }
                return !landing.managerReads.empty();
            },
            3s);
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
        // A screen reader's user hears "Dictation pasted" once for a paste
        // that counted, and only once the target has read the words.
        if (landing.reportedPasted) {
            EXPECT_EQ(landing.announced.size(), 1u) << "a paste that counted was announced "
                                                    << landing.announced.size() << " times\n" << program->log();
        } else {
            EXPECT_TRUE(landing.announced.empty()) << "a rerouted paste was announced as pasted\n" << program->log();
        }
        for (int at : landing.announced) {
            EXPECT_TRUE(landing.inTarget) << "\"Dictation pasted\" was announced at " << reads::formatTimeOfDay(at)
                                          << ", but the target got \"" << got << "\"";
            if (landing.readFrom) {
                EXPECT_GE(reads::millisBetween(*landing.readFrom, at), 0)
                    << "\"Dictation pasted\" was announced at " << reads::formatTimeOfDay(at)
                    << ", before the target could read the words (from " << reads::formatTimeOfDay(*landing.readFrom)
                    << ")\n" << program->log();
            }
        }
    }

    // Why a road beside a clipboard manager shows nothing of it.
    std::string managerDidNotRead(const Landing& landing) const {
        return "the clipboard manager did not read the words after the paste keys (" +
               (landing.keysAt ? reads::formatTimeOfDay(*landing.keysAt) : std::string("never")) +
               "); it read:\n" + fileText(managerReads) + program->log();
    }

    // One line of what became of a dictation.
    void tell(int round, const Landing& landing, const std::string& what, std::string got) const {
        while (!got.empty() && got.back() == '\n') got.pop_back();
        std::cout << "dictation " << round << ": " << (landing.reportedPasted ? "pasted" : "rerouted") << " after "
                  << landing.seconds << " s; " << what << " \"" << got << "\"; \"" << kPastedAnnouncement
                  << "\" announced " << landing.announced.size() << " time(s)";
        if (landing.keysToRead) std::cout << "; the target's read counted " << *landing.keysToRead << " ms after the keys";
        if (landing.keysAt && !landing.announced.empty()) {
            std::vector<int> after;
            for (int at : landing.announced) after.push_back(reads::millisBetween(*landing.keysAt, at));
            std::cout << " (" << millisAfter(after) << " after the keys)";
        }
        if (manager) {
            std::cout << "; the clipboard manager read the words " << landing.managerReads.size()
                      << " time(s) after the keys";
            if (!landing.managerReads.empty()) std::cout << " (" << millisAfter(landing.managerReads) << ")";
        }
        std::cout << "\n" << landing.logged;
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
        double inTarget = 0, inNotepad = 0, inBoth = 0, earlier = 0, refused = 0, written = 0, inView = 0,
               fieldKept = 0;
        bool leftOpen = false;
        for (const auto& l : landings) {
            refused += l.refused;
            leftOpen = leftOpen || l.notepadInView.has_value();
            inView += l.notepadInView.value_or(false);
            fieldKept += l.fieldHadTheKeyboard;
            written += l.writtenIntoNotepad;
            if (l.refused) continue;
            if (!l.writtenIntoNotepad) seconds.push_back(l.seconds);
            inTarget += l.inTarget && !l.inNotepad;
            inNotepad += l.inNotepad && !l.inTarget;
            inBoth += l.inTarget && l.inNotepad;
            earlier += l.earlierTextPasted;
        }
        std::cout << road << ": " << landings.size() << " dictations: in the target only " << inTarget
                  << ", in the Notepad only " << inNotepad << ", in both " << inBoth
                  << ", the user's own text pasted " << earlier << ", refused " << refused
                  << "; seconds from the gesture's end to the verdict:";
        for (double s : seconds) std::cout << " " << s;
        std::cout << "\n";
        if (leftOpen) {
            std::cout << road << ": written straight into the Notepad " << written << "; afterwards the Notepad in view "
                      << inView << " times, the field with the keyboard " << fieldKept << " times\n";
            recordFigure("x11_paste." + road + ".written_into_notepad", {written});
            recordFigure("x11_paste." + road + ".notepad_in_view", {inView});
            recordFigure("x11_paste." + road + ".field_kept_keyboard", {fieldKept});
        }
        recordFigure("x11_paste." + road + ".to_verdict", seconds);
        recordFigure("x11_paste." + road + ".in_target_only", {inTarget});
        recordFigure("x11_paste." + road + ".in_notepad_only", {inNotepad});
        recordFigure("x11_paste." + road + ".in_both", {inBoth});
        recordFigure("x11_paste.earlier_text_pasted", {earlier});
        recordFigure("x11_paste." + road + ".refused", {refused});
    }

    // ---- The Chromium-class field

    ::testing::AssertionResult startField(const char* readAfter) {
        if (auto started = startChromiumClassField(session, readAfter, fieldReads, field, fieldWindow); !started)
            return started;
        if (!testsupport::waitUntil([&] { return testsupport::TextFieldReader::find(field->pid()) != nullptr; }, 30s))
            return ::testing::AssertionFailure() << "the field is not on the accessibility bus";
        return session.focus(fieldWindow);
    }

    // The user leaves the Notepad open beside the field (see intoField).
    // Where the window manager shows one window at a time, the Notepad is in
    // view only with the keyboard: `fieldKeepsTheKeyboard` false lets it take
    // the keyboard, in front, and the user's next dictations go into it.
    struct NotepadLeftOpen {
        bool fieldKeepsTheKeyboard = true;
    };

    // After a dictation with the Notepad left open: it shows, no window of
    // another program hides it, and the keyboard is with the field or, where
    // that may not be, with the Notepad.
    void seeTheNotepadLeftOpen(int round, const NotepadLeftOpen& leftOpen, Landing& landing) {
        std::optional<WindowInfo> notepad;
        testsupport::waitUntil([&] { return bool(notepad = shownNotepad()); }, 10s);
        ASSERT_TRUE(notepad) << "the Notepad is not open\n" << describeWindows(session, program->pid());
        // The window manager has its say on a new window at once; a moment for it all the same.
        std::vector<WindowInfo> hiding;
        landing.notepadInView =
            testsupport::waitUntil([&] { return (hiding = session.x().windowsInFrontOf(notepad->id)).empty(); }, 3s);
        const std::uint64_t focused = session.x().focusedWindow();
        landing.fieldHadTheKeyboard = focused == fieldWindow;
        const bool notepadHadTheKeyboard = focused == notepad->id;
        session.screenshot("dictation-" + std::to_string(round));
        std::string front;
        for (const auto& w : hiding) front += " \"" + w.name + "\" (" + std::to_string(w.id) + ")";
        EXPECT_TRUE(*landing.notepadInView) << "the Notepad is hidden behind" << front << "\n"
                                            << describeWindows(session, program->pid());
        if (leftOpen.fieldKeepsTheKeyboard) {
            EXPECT_TRUE(landing.fieldHadTheKeyboard) << "the field lost the keyboard (to window " << focused << ")\n"
                                                     << describeWindows(session, program->pid());
        } else {
            EXPECT_TRUE(landing.fieldHadTheKeyboard || notepadHadTheKeyboard)
                << "neither the field nor the Notepad has the keyboard (window " << focused << " has)\n"
                << describeWindows(session, program->pid());
        }
        std::cout << "  the Notepad " << (*landing.notepadInView ? "in view" : "hidden behind" + front) << "; the "
                  << (landing.fieldHadTheKeyboard ? "field" : notepadHadTheKeyboard ? "Notepad" : "neither")
                  << " has the keyboard\n";
    }

    std::optional<WindowInfo> shownNotepad() const {
        for (const auto& w : session.x().windowsOf(program->pid()))
            if (w.name == kNotepad) return w;
        return std::nullopt;
    }

    // A dictation whose words the program wrote straight into the Notepad,
    // which had the keyboard: they show there, after what it held.
    void seeWrittenIntoTheNotepad(int round, const std::size_t written, Landing& landing) {
        const std::string log = program->log();
        std::size_t at = log.size(), chars = 0;
        for (std::size_t n = program->logged(kWrittenIntoNotepad); n > written; --n) at = log.rfind(kWrittenIntoNotepad, at - 1);
        // "insert: <chars> chars via captured-focus AX": the count just before.
        const auto start = log.rfind("insert: ", at);
        if (start != std::string::npos) chars = std::stoul(log.substr(start + 8));
        std::string held;
        landing.inNotepad = testsupport::waitUntil(
            [&] {
                held = notepadText().value_or("");
                landing.notepad = textAddedTo(landing.notepadBefore, held);
                return isTheDictation(*landing.notepad, chars);
            },
            10s);
        landing.writtenIntoNotepad = true;
        EXPECT_TRUE(landing.inNotepad) << "the words written into the Notepad do not show there: it holds \"" << held
                                       << "\"\n" << program->log();
        std::cout << "dictation " << round << ": written into the Notepad, which now holds \"" << held << "\"\n";
    }

    // Dictations into the field that reads `readAfter` ms after its paste
    // key (or never); with a clipboard manager, each shows it reading the
    // words after the keys. The user closes the Notepad after each dictation
    // that opened it, or, with `leftOpen`, dictates on beside it: then each
    // dictation's copy is added to what the Notepad holds, or, where the
    // Notepad has the keyboard, the words go into it.
    void intoField(const std::string& road, const char* readAfter,
                   std::optional<NotepadLeftOpen> leftOpen = std::nullopt) {
        ASSERT_TRUE(startField(readAfter));
        const bool willRead = std::string_view(readAfter) != "never";
        notepadMayTakeTheKeyboard = leftOpen && !leftOpen->fieldKeepsTheKeyboard;
        std::vector<Landing> landings;
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            const std::string own = "the user's own clipboard " + std::to_string(round);
            ASSERT_TRUE(session.setClipboard(own));
            const std::size_t readBefore = reads::readsIn(fieldReads).size();
            const auto fieldRead = [&] { return reads::readsIn(fieldReads).size() > readBefore; };
            LogMarks before{};
            Clock::time_point ended;
            Landing landing;
            landing.notepadBefore = notepadText().value_or("");
            const std::size_t recordings = program->logged(kRecordingStarted), heard = screenReader->timesHeard("");
            const std::size_t written = program->logged(kWrittenIntoNotepad);
            if (const auto dictated = dictate(before, ended); !dictated) {
                if (leftOpen && program->logged(kWrittenIntoNotepad) > written) {
                    seeWrittenIntoTheNotepad(round, written, landing);
                    seeTheNotepadLeftOpen(round, *leftOpen, landing);
                    landings.push_back(landing);
                    if (::testing::Test::HasFatalFailure()) return;
                    continue;
                }
                // A gesture the program did not take: nothing recorded.
                ASSERT_TRUE(program->logged(kRecordingStarted) == recordings) << dictated.message();
                landing.refused = true;
                ADD_FAILURE() << "the dictation gesture was refused: nothing recorded, the words went nowhere, and "
                              << (screenReader->timesHeard("") > heard ? "a screen reader heard:\n" +
                                                                             screenReader->describeHeard()
                                                                       : std::string("the user was told nothing"))
                              << (notepadShown() ? " (the Notepad is open)\n" : "\n") << dictated.message();
                std::cout << "dictation " << round << ": refused, nothing recorded"
                          << (notepadShown() ? ", the Notepad open" : "") << "\n";
                landings.push_back(landing);
                continue;
            }
            ASSERT_TRUE(followVerdict(before, ended, 1, landing));
            // What the field read: at once when the paste counted; a late read
            // after the verdict has come by the restore, which waits for it.
            // A field that reads is waited for all the same: its read after
            // the restore would paste the user's own text.
            if (willRead) testsupport::waitUntil(fieldRead, 10s);
            if (landing.reportedPasted) {
                EXPECT_TRUE(testsupport::waitUntil(fieldRead, 5s)) << "reported as pasted, but the field read nothing";
            }
            const std::size_t chars = insertedChars();
            std::string got;
            std::vector<int> asked;  // ms after the keys
            const auto all = reads::readsIn(fieldReads);
            for (std::size_t i = readBefore; i < all.size(); ++i) {
                got += all[i].text + "\n";
                if (!landing.readFrom && isTheDictation(all[i].text, chars)) landing.readFrom = all[i].at;
                if (landing.keysAt) asked.push_back(reads::millisBetween(*landing.keysAt, all[i].at));
            }
            landing.inTarget = isTheDictation(got, chars);
            landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
            tell(round, landing, asked.empty() ? "the field read" : "the field read (" + millisAfter(asked) + " after the keys)",
                 got);
            check(landing, got);
            if (manager) {
                EXPECT_FALSE(landing.managerReads.empty()) << managerDidNotRead(landing);
            }
            EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 5s))
                << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
            if (leftOpen)
                seeTheNotepadLeftOpen(round, *leftOpen, landing);
            else if (notepadShown())
                backTo(fieldWindow);
            landings.push_back(landing);
            if (::testing::Test::HasFatalFailure()) return;
        }
        report(road, landings);
        if (!willRead) {
            for (const auto& l : landings) EXPECT_FALSE(l.reportedPasted) << "a paste nothing read was counted";
        }
        EXPECT_TRUE(program->running()) << program->log();
    }

    // ---- Terminals

    // Dictations into `kind`, stopped as each dictation ends and continued
    // three seconds after the program set the clipboard, or not stopped.
    // xterm pastes PRIMARY (Shift+Insert), which the user has their own
    // selection in; LXTerminal the clipboard (Ctrl+Shift+V). With `display`
    // the terminal connects there (see Target::start). `meanwhile` runs at
    // the start of each dictation's round (its number given), before the
    // user's clipboard and selection are set: what the user does elsewhere
    // before coming back to the terminal.
    void intoTerminal(const std::string& road, TargetKind kind, bool stopped, int rounds = kRounds,
                      const std::string& display = {}, const std::function<void(int)>& meanwhile = {}) {
        auto started = Target::start(session, kind, {}, {}, display, sandbox.get());
        ASSERT_TRUE(started) << started.error().description;
        terminal = std::move(*started);
        const bool primary = kind == TargetKind::terminal;
        const std::size_t lent = primary ? 2 : 1;  // PRIMARY as well as the clipboard
        std::vector<Landing> landings;
        std::vector<double> continuedToText;
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            if (meanwhile) meanwhile(round);
            if (::testing::Test::HasFatalFailure()) return;
            const std::string own = "the user's own clipboard " + std::to_string(round);
            const std::string selected = "the user's own selection " + std::to_string(round);
            ASSERT_TRUE(session.setClipboard(own));
            if (primary) {
                auto selection = testsupport::xclipWriteAndConfirm(selected, session.environment(), "primary");
                ASSERT_TRUE(selection.ok()) << selection.describe();
            }
            const std::string earlier = terminal->text().value_or("");
            LogMarks before{};
            Clock::time_point ended;
            const auto stop = [&] { ::kill(terminal->pid(), SIGSTOP); };
            const auto resume = [&] { ::kill(terminal->pid(), SIGCONT); };
            // The program sets the selection, then sends the keys.
            if (stopped) ASSERT_TRUE(dictate(before, ended, stop, resume));
            else ASSERT_TRUE(dictate(before, ended));
            const auto set = Clock::now();

            Landing landing;
            std::optional<Clock::time_point> verdictAt;
            std::optional<Clock::time_point> continued;
            if (stopped) {
                // Continued three seconds later; the program's verdict may come meanwhile.
                while (Clock::now() < set + 3s) {
                    if (!verdictAt && verdictGiven(before)) verdictAt = Clock::now();
                    std::this_thread::sleep_for(5ms);
                }
                // Taken before the terminal can run again: it reads nothing earlier.
                landing.readFrom = reads::timeOfDay();
                resume();
                continued = Clock::now();
            }
            ASSERT_TRUE(followVerdict(before, ended, lent, landing, verdictAt));
            landing.keysToRead = millisToRead(before);
            std::string first = earlier;
            const bool changed = testsupport::waitUntil(
                [&] { return (first = terminal->text().value_or(earlier)) != earlier; }, 5s);
            const auto arrived = Clock::now();
            const std::string text = terminal->settledText(first);
            ASSERT_TRUE(text.starts_with(earlier)) << "the terminal's earlier text changed: \"" << text << "\"";
            const std::string got = text.substr(earlier.size());
            landing.inTarget = isTheDictation(got, insertedChars());
            if (continued && changed && landing.inTarget)
                continuedToText.push_back(secondsBetween(*continued, arrived));
            landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
            tell(round, landing, "the terminal got", got);

            if (stopped) {
                // Counted only after the terminal could read (a stall of the
                // program's may put its verdict after the continue).
                EXPECT_FALSE(landing.reportedPasted && verdictAt)
                    << "a paste the stopped terminal could not have read was counted";
                if (manager) {
                    EXPECT_FALSE(landing.managerReads.empty()) << managerDidNotRead(landing);
                }
            } else {
                // The terminal reads at once: its read confirms the paste.
                EXPECT_GT(program->logged(kPastedInTime), before.pasted)
                    << "the terminal's read did not confirm the paste\n" << program->log();
                EXPECT_TRUE(landing.reportedPasted) << "a paste the terminal read was rerouted";
                EXPECT_FALSE(landing.inNotepad || notepadShown()) << "the Notepad opened for a paste that landed";
                EXPECT_TRUE(landing.inTarget) << "the terminal got \"" << got << "\"";
            }
            check(landing, got);
            EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 5s))
                << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
            if (primary) {
                auto selection = session.run({"xclip", "-selection", "primary", "-o"}, 5s);
                EXPECT_EQ(selection.out, selected) << "the user's selection did not come back";
            }
            landings.push_back(landing);
            if (notepadShown()) backTo(terminal->window());
            if (::testing::Test::HasFatalFailure()) return;
        }
        report(road, landings);
        if (stopped) recordFigure("x11_paste." + road + ".continued_to_text", continuedToText);
        if (!stopped) {
            std::vector<double> keysToRead;
            for (const auto& l : landings)
                if (l.keysToRead) keysToRead.push_back(*l.keysToRead);
            recordFigure("x11_paste." + road + ".keys_to_read", keysToRead);
        }
        if (manager && !stopped) {
            // The terminal reads at once, so the manager's read may come
            // before the keys now and then; over the road it came after them.
            const bool readAfterKeys =
                std::any_of(landings.begin(), landings.end(), [](const auto& l) { return !l.managerReads.empty(); });
            EXPECT_TRUE(readAfterKeys) << "over " << landings.size() << " dictations, " << managerDidNotRead(landings.back());
        }
        EXPECT_TRUE(program->running()) << program->log();
    }

    // ---- Debian's browsers

    // `rounds` dictations into the field of a page (of the kind given) in a
    // browser as Debian ships it; with `busy`, the browser and the program
    // run on its two busy cores.
    // How a browser road's dictations may end: each lands in the field and
    // is counted, or, where the machine is loaded past what the read's bound
    // allows for, may instead be in the Notepad with the user told (the
    // field may have the words as well, once).
    enum class Landings { inTheField, inTheFieldOrTold };

    // `stopAtSecondRead`: the browser is stopped for that long the moment
    // it asks for the clipboard's text the second time in a dictation, as a
    // starved browser stalls part way through its paste.
    void intoBrowser(TargetKind kind, const std::string& road, const BusyCores* busy = nullptr,
                     int rounds = kRounds, ChromiumPage page = ChromiumPage::textarea,
                     PasteListener listener = PasteListener::counts, Landings may = Landings::inTheField,
                     std::optional<std::chrono::milliseconds> stopAtSecondRead = std::nullopt) {
        const std::string name = browserName(kind);
        const std::string cores = busy ? busy->cores() : std::string();
        auto started = Target::startBrowser(session, kind, page, {}, cores, listener);
        ASSERT_TRUE(started) << name << " could not be started: " << started.error().description;
        browser = std::move(*started);
        std::vector<Landing> landings;
        std::vector<double> keysToRead;
        for (int round = 1; round <= rounds; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            const std::string own = "the user's own clipboard " + std::to_string(round);
            ASSERT_TRUE(session.setClipboard(own));
            ASSERT_TRUE(testsupport::waitUntil([&] { return browser->caretInField() == true; }, 10s))
                << "the page's textarea does not have the caret";
            const std::string earlier = browser->text().value_or("");
            const long pastesBefore = browser->pasteEvents().value_or(0);
            LogMarks before{};
            Clock::time_point ended;
            Landing landing;
            std::unique_ptr<StopBetweenReads> stop;
            if (stopAtSecondRead) {
                auto armed = StopBetweenReads::arm(session.environment().value("DISPLAY"), browser->window(), 2,
                                                   browser->pid(), *stopAtSecondRead);
                ASSERT_TRUE(armed) << armed.error().description;
                stop = std::move(*armed);
            }
            if (const auto dictated = dictate(before, ended); !dictated) {
                // Words sent elsewhere without a paste: told, and the next dictation made.
                ASSERT_GT(program->logged(kRerouted), before.rerouted) << dictated.message();
                landing.inNotepad = testsupport::waitUntil([&] { return notepadShown(); }, 10s);
                landing.told = screenReader->heard("your text is in the Notepad", 10s);
                ADD_FAILURE() << "the words went to the "
                              << (landing.inNotepad ? "Notepad" : "program (no Notepad showed)")
                              << " instead of " << name << "'s textarea; a screen reader heard:\n"
                              << screenReader->describeHeard() << dictated.message();
                std::cout << "dictation " << round << ": not pasted; "
                          << (landing.inNotepad ? "the Notepad opened" : "no Notepad") << "\n";
                landings.push_back(landing);
                if (notepadShown()) backTo(browser->window());
                if (::testing::Test::HasFatalFailure()) return;
                continue;
            }
            ASSERT_TRUE(followVerdict(before, ended, 1, landing));
            // The page reports its field once the paste has taken the words in
            // (a busy browser reports late); a paste the keys never made
            // reports nothing. A page without a paste listener reports its
            // field's change alone.
            if (listener == PasteListener::none)
                testsupport::waitUntil([&] { return browser->text().value_or(earlier) != earlier; }, 30s);
            else
                testsupport::waitUntil([&] { return browser->pasteEvents().value_or(0) > pastesBefore; }, 30s);
            const std::string text = browser->settledText(browser->text().value_or(earlier), stopAtSecondRead ? 3s : 1s);
            ASSERT_TRUE(text.starts_with(earlier)) << "the textarea's earlier text changed: \"" << text << "\"";
            const std::string got = text.substr(earlier.size());
            landing.inTarget = isTheDictation(got, insertedChars());
            landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
            if (stop) {
                EXPECT_TRUE(stop->fired()) << name << " did not read the clipboard's text twice";
                std::cout << "  " << name << " was " << (stop->fired() ? "" : "never ")
                          << "stopped at its second read of the text\n";
            }
            tell(round, landing, "the textarea got", got);
            check(landing, got);

            if (const auto ms = millisToRead(before)) keysToRead.push_back(*ms);
            if (may == Landings::inTheField || landing.reportedPasted) {
                // Counted on the browser's own read, and only once.
                EXPECT_EQ(program->logged(kPastedInTime), before.pasted + 1)
                    << name << "'s read did not confirm the paste once\n" << program->log();
                EXPECT_FALSE(landing.inNotepad || notepadShown()) << "the Notepad opened for a paste that landed";
            }
            // What the desktop's recogniser heard of the sentence on cores this
            // loaded is its own matter: there the field must hold the words the
            // program pasted, once (check() has it), whatever they are.
            if (may == Landings::inTheField) {
                const auto landed = landedWhole(kSentence, got);
                EXPECT_TRUE(landed) << "the field did not get the words said once, in order; the page reported:\n"
                                    << browser->pageReports() << program->log();
                noteWords(targetName(kind) + " dictation " + std::to_string(round), landed);
            }
            EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 5s))
                << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
            // Words kept in the Notepad because the keys never went out (a
            // starved paste) have it take the keyboard; else the browser keeps it.
            if (may == Landings::inTheField || landing.reportedPasted)
                EXPECT_EQ(session.x().focusedWindow(), browser->window()) << name << " lost the keyboard focus";
            landings.push_back(landing);
            if (notepadShown()) backTo(browser->window());
            if (::testing::Test::HasFatalFailure()) return;
        }
        report(road, landings);
        const auto confirmed = static_cast<double>(keysToRead.size());
        std::cout << road << ": " << confirmed << " of " << landings.size()
                  << " dictations confirmed by " << name << "'s read; ms from the keys to its read:";
        for (double ms : keysToRead) std::cout << " " << ms;
        std::cout << "\n";
        recordFigure("x11_paste." + road + ".confirmed", {confirmed});
        recordFigure("x11_paste." + road + ".keys_to_read", keysToRead);
        if (manager) {
            // The browser reads at once, so the manager's read may come before
            // the keys now and then; over the road it came after them.
            const bool readAfterKeys =
                std::any_of(landings.begin(), landings.end(), [](const auto& l) { return !l.managerReads.empty(); });
            EXPECT_TRUE(readAfterKeys) << "over " << landings.size() << " dictations, "
                                       << managerDidNotRead(landings.back());
        }
        EXPECT_TRUE(program->running()) << program->log();
    }

    // Where a browser's page has no field with the caret (see NoCaret).
    void withoutAField(TargetKind kind, const std::string& road, NoCaret how) {
        const std::string name = browserName(kind);
        auto started = Target::startBrowser(
            session, kind, how == NoCaret::noFieldPage ? ChromiumPage::noField : ChromiumPage::textarea,
            how == NoCaret::noFieldPage ? "Only words here." : "");
        ASSERT_TRUE(started) << name << " could not be started: " << started.error().description;
        browser = std::move(*started);
        std::vector<Landing> landings;
        double keyboardKept = 0, pageHadItsPaste = 0, announcedPasted = 0;
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            const std::string own = "the user's own clipboard " + std::to_string(round);
            ASSERT_TRUE(session.setClipboard(own));
            if (how == NoCaret::clickBelowTheTextarea) {
                const auto [x, y] = browser->belowThePagesField(session);
                session.x().click(x, y);
                ASSERT_TRUE(testsupport::waitUntil([&] { return browser->caretInField() == false; }, 10s))
                    << "the textarea kept the caret after a click below it";
            }
            const std::string earlier = browser->text().value_or("");
            const long pastesBefore = browser->pasteEvents().value_or(0);
            LogMarks before{};
            Clock::time_point ended;
            Landing landing;
            if (const auto dictated = dictate(before, ended); !dictated) {
                // Rerouted before any paste: the words must be in the Notepad.
                ASSERT_GT(program->logged(kRerouted), before.rerouted) << dictated.message();
            }
            ASSERT_TRUE(followVerdict(before, ended, 0, landing));
            const bool pasteEvent = testsupport::waitUntil(
                [&] { return browser->pasteEvents().value_or(0) > pastesBefore; }, 3s);
            const std::string got = browser->settledText(browser->text().value_or(earlier));
            landing.inTarget = got != earlier;
            tell(round, landing, "the page's field holds", got);
            std::cout << "  the page had " << (pasteEvent ? "its" : "no") << " paste event\n";
            pageHadItsPaste += pasteEvent;
            announcedPasted += !landing.announced.empty();
            EXPECT_FALSE(landing.reportedPasted) << "a paste with no field to take it was counted\n" << program->log();
            EXPECT_TRUE(landing.announced.empty()) << "\"" << kPastedAnnouncement << "\" was announced\n"
                                                   << program->log();
            EXPECT_EQ(got, earlier) << "the page changed";
            EXPECT_TRUE(landing.inNotepad) << "the words are not in the Notepad\n" << program->log();
            // The Notepad shows beside the browser, which keeps the keyboard.
            ASSERT_TRUE(testsupport::waitUntil([&] { return notepadShown(); }, 10s));
            const bool kept = session.x().focusedWindow() == browser->window();
            keyboardKept += kept;
            EXPECT_TRUE(kept) << "the Notepad took the keyboard from " << name << "\n"
                              << describeWindows(session, program->pid());
            EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 10s))
                << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
            landings.push_back(landing);
            if (notepadShown()) backTo(browser->window());
            if (::testing::Test::HasFatalFailure()) return;
        }
        report(road, landings);
        std::cout << road << ": " << name << " kept the keyboard " << keyboardKept << " of " << landings.size()
                  << " times; the page had its paste event " << pageHadItsPaste << " times; \""
                  << kPastedAnnouncement << "\" announced for " << announcedPasted << "\n";
        recordFigure("x11_paste." + road + ".keyboard_kept", {keyboardKept});
        recordFigure("x11_paste." + road + ".page_paste_events", {pageHadItsPaste});
        recordFigure("x11_paste." + road + ".announced_pasted", {announcedPasted});
        EXPECT_TRUE(program->running()) << program->log();
    }

    // Dictations into Chromium's address bar (Ctrl+L), read back the way a
    // user copies it: Ctrl+L, Ctrl+C.
    void intoChromiumsAddressBar(const std::string& road) {
        auto started = Target::startChromium(session, ChromiumPage::textarea);
        ASSERT_TRUE(started) << "Chromium could not be started: " << started.error().description;
        browser = std::move(*started);
        std::vector<Landing> landings;
        double keyboardKept = 0;
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("dictation " + std::to_string(round));
            const std::string own = "the user's own clipboard " + std::to_string(round);
            ASSERT_TRUE(session.setClipboard(own));
            session.x().chord({"Control_L", "l"});
            ASSERT_TRUE(testsupport::waitUntil([&] { return browser->caretInField() == false; }, 10s))
                << "the address bar did not take the keyboard";
            LogMarks before{};
            Clock::time_point ended;
            Landing landing;
            const auto dictated = dictate(before, ended);
            ASSERT_TRUE(dictated) << dictated.message();
            ASSERT_TRUE(followVerdict(before, ended, 1, landing));
            if (landing.inNotepad) {
                const bool kept = session.x().focusedWindow() == browser->window();
                keyboardKept += kept;
                EXPECT_TRUE(kept) << "the Notepad took the keyboard from Chromium\n"
                                  << describeWindows(session, program->pid());
            }
            EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 10s))
                << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
            // What the address bar holds, copied as a user copies it.
            session.x().chord({"Control_L", "l"});
            session.x().chord({"Control_L", "c"});
            std::string got;
            testsupport::waitUntil([&] { return (got = session.clipboard()) != own; }, 10s);
            landing.inTarget = isTheDictation(got, insertedChars());
            landing.earlierTextPasted = got.find("the user's own") != std::string::npos;
            tell(round, landing, "the address bar holds", got);
            check(landing, got);
            landings.push_back(landing);
            if (notepadShown()) backTo(browser->window());
            if (::testing::Test::HasFatalFailure()) return;
        }
        report(road, landings);
        const auto confirmed = static_cast<double>(
            std::count_if(landings.begin(), landings.end(), [](const auto& l) { return l.reportedPasted; }));
        std::cout << road << ": " << confirmed << " of " << landings.size()
                  << " dictations confirmed; Chromium kept the keyboard beside the Notepad " << keyboardKept
                  << " times\n";
        recordFigure("x11_paste." + road + ".confirmed", {confirmed});
        EXPECT_TRUE(program->running()) << program->log();
    }

    // How long after the keys the target read the words, as the program
    // logged it for the paste since `before`.
    std::optional<double> millisToRead(const LogMarks& before) const {
        const std::string log = program->log();
        const auto at = log.find(kPastedInTime, std::min(before.length, log.size()));
        if (at == std::string::npos) return std::nullopt;
        try {
            return std::stod(log.substr(at + std::string_view(kPastedInTime).size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    Session session;
    std::optional<ScreenReader> screenReader;
    std::optional<Program> program;
    // Where the window manager shows one window at a time (NotepadLeftOpen).
    bool notepadMayTakeTheKeyboard = false;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
    std::optional<testsupport::Process> field;
    std::uint64_t fieldWindow = 0;
    std::filesystem::path fieldReads = session.desktop.sandbox().root() / "field-reads.txt";
    std::unique_ptr<Target> terminal;
    // Where the terminal runs as Flatpak runs a program (e2e/Sandbox.h).
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<Target> browser;
    std::optional<testsupport::Process> manager;
    std::filesystem::path managerReads = session.desktop.sandbox().root() / "clipboard-manager-reads.txt";
};

// A road's test: the program up on a session of its own; whatever the road
// started ends with it.
template <class Test>
class X11PasteRoad : public PasteRoadBase, public Test {
protected:
    X11PasteRoad() = default;
    explicit X11PasteRoad(testsupport::XvfbOptions display) : PasteRoadBase(std::move(display)) {}
    explicit X11PasteRoad(testsupport::WindowManagerKind windowManager) : PasteRoadBase(windowManager) {}

    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(startUp());
    }
    void TearDown() override { endAll(this->HasFailure()); }
};

// ---- The Chromium-class field

struct LateReader {
    const char* name;
    const char* readAfter;  // milliseconds, or "never"
};
void PrintTo(const LateReader& reader, std::ostream* out) { *out << reader.name; }

class X11PasteIntoChromiumClassField : public X11PasteRoad<::testing::TestWithParam<LateReader>> {};

TEST_P(X11PasteIntoChromiumClassField, TheWordsLandInTheFieldOrInTheNotepadWithTheUserToldNeverTheUsersOwnText) {
    intoField(GetParam().name, GetParam().readAfter);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumClassField,
                         ::testing::Values(LateReader{"reads_after_0_8s", "800"},
                                           LateReader{"reads_after_2s", "2000"},
                                           LateReader{"never_reads", "never"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A stopped terminal

class X11PasteIntoStoppedTerminal : public X11PasteRoad<::testing::Test> {};

// xterm pastes PRIMARY with Shift+Insert. Stopped as the dictation ends, it
// reads nothing until it is continued three seconds after the program set
// the selection: past the two seconds the program waits, so the words go to
// the Notepad with the user told; the terminal, continued, pastes them too
// (never the user's own selection), and no paste is counted before it could read.
TEST_F(X11PasteIntoStoppedTerminal, TheWordsLandInTheNotepadWithTheUserToldAndTheTerminalNeverPastesTheUsersOwnText) {
    intoTerminal("stopped_terminal", TargetKind::terminal, true);
}

// ---- Beside a clipboard manager

// The same targets beside a clipboard manager that reads the words after
// the paste keys, before the target does or instead of it. Its read is not
// the target's: it neither counts the paste (nor has it announced) nor
// brings the user's clipboard back while the target has yet to read, which
// would have the target paste the user's own text, or nothing at all with
// nobody told.
struct BesideManager {
    const char* target;
    const char* readAfter;  // the field's milliseconds, or "never"; null for the stopped xterm
    Manager manager;
};
void PrintTo(const BesideManager& road, std::ostream* out) {
    *out << road.target << "_beside_" << managerName(road.manager);
}

class X11PasteBesideAClipboardManager : public X11PasteRoad<::testing::TestWithParam<BesideManager>> {};

TEST_P(X11PasteBesideAClipboardManager, AReadByTheManagerNeitherCountsThePasteNorBringsTheUsersClipboardBackEarly) {
    ASSERT_TRUE(startManager(GetParam().manager));
    const std::string road = std::string(GetParam().target) + ".beside_" + managerName(GetParam().manager);
    if (GetParam().readAfter) intoField(road, GetParam().readAfter);
    else intoTerminal(road, TargetKind::terminal, true);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteBesideAClipboardManager,
                         ::testing::Values(BesideManager{"reads_after_0_8s", "800", Manager::rereads},
                                           BesideManager{"reads_after_0_8s", "800", Manager::polls},
                                           BesideManager{"reads_after_1_9s", "1900", Manager::rereads},
                                           BesideManager{"reads_after_1_9s", "1900", Manager::polls},
                                           BesideManager{"never_reads", "never", Manager::rereads},
                                           BesideManager{"never_reads", "never", Manager::polls},
                                           BesideManager{"stopped_xterm", nullptr, Manager::rereads},
                                           BesideManager{"stopped_xterm", nullptr, Manager::polls}),
                         [](const auto& info) {
                             return std::string(info.param.target) + "_beside_" + managerName(info.param.manager);
                         });

// Ordinary dictations into terminals beside a clipboard manager: the
// terminal reads the words at once, and that read, not the manager's,
// confirms the paste; nothing goes to the Notepad.
struct TerminalBesideManager {
    TargetKind terminal;
    Manager manager;
};
std::string roadName(const TerminalBesideManager& road) {
    return (road.terminal == TargetKind::terminal ? std::string("xterm") : targetName(road.terminal)) + "_beside_" +
           managerName(road.manager);
}
void PrintTo(const TerminalBesideManager& road, std::ostream* out) { *out << roadName(road); }

class X11PasteIntoATerminalBesideAClipboardManager
    : public X11PasteRoad<::testing::TestWithParam<TerminalBesideManager>> {};

TEST_P(X11PasteIntoATerminalBesideAClipboardManager, TheTerminalsOwnReadConfirmsThePasteAndTheWordsLandThere) {
    ASSERT_TRUE(startManager(GetParam().manager));
    std::string road = roadName(GetParam());
    road.replace(road.find("_beside_"), 8, ".beside_");
    intoTerminal(road, GetParam().terminal, false);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoATerminalBesideAClipboardManager,
                         ::testing::Values(TerminalBesideManager{TargetKind::terminal, Manager::rereads},
                                           TerminalBesideManager{TargetKind::terminal, Manager::polls},
                                           TerminalBesideManager{TargetKind::lxterminal, Manager::rereads},
                                           TerminalBesideManager{TargetKind::lxterminal, Manager::polls}),
                         [](const auto& info) { return roadName(info.param); });

// ---- Where the server names no reader's process

// An X server without the X-Resource extension names no process for a read
// of the clipboard, nor does one with it for a program connected over TCP
// (as through ssh -X). The terminal's read is told from any other by the X
// client that asked, the one that made the terminal's window: each
// dictation into xterm is confirmed by that read, its words land there
// once, and nothing goes to the Notepad.
class X11PasteWithoutXResource : public X11PasteRoad<::testing::Test> {
protected:
    X11PasteWithoutXResource() : X11PasteRoad(testsupport::XvfbOptions{.withoutExtensions = {"X-Resource"}}) {}
};

TEST_F(X11PasteWithoutXResource, TheTerminalsOwnReadConfirmsEachPaste) {
    ASSERT_FALSE(session.x().hasExtension("X-Resource")) << "the server was started with X-Resource";
    intoTerminal("xterm.without_x_resource", TargetKind::terminal, false);
}

// A clipboard manager's read is no more the terminal's there than where
// the server names processes: it comes through a client of its own. Beside
// an xterm stopped as each dictation ends, the manager's reads after the
// keys neither count the paste nor bring the user's clipboard back early.
TEST_F(X11PasteWithoutXResource, AClipboardManagersReadIsNotTheStoppedTerminals) {
    ASSERT_FALSE(session.x().hasExtension("X-Resource")) << "the server was started with X-Resource";
    ASSERT_TRUE(startManager(Manager::rereads));
    intoTerminal("stopped_xterm.beside_rereading_manager.without_x_resource", TargetKind::terminal, true);
}

class X11PasteOverTcp : public X11PasteRoad<::testing::Test> {
protected:
    X11PasteOverTcp() : X11PasteRoad(testsupport::XvfbOptions{.tcp = true}) {}
};

TEST_F(X11PasteOverTcp, TheTerminalsOwnReadConfirmsEachPaste) {
    intoTerminal("xterm.over_tcp", TargetKind::terminal, false, kRounds,
                 "127.0.0.1:" + std::to_string(session.desktop.display().displayNumber()));
}

// ---- A sandboxed terminal

// LXTerminal run as Flatpak runs a program: accessibility reaches it through
// an xdg-dbus-proxy, so the accessibility bus names the proxy's process,
// while the window in front and the read of the clipboard are the
// terminal's own; both are in the sandbox's application scope. Each
// dictation is confirmed by the terminal's read and lands there alone,
// beside a clipboard manager; none is taken for a change of focus, also
// where the focus query answers nothing for a moment: the terminal's window
// in front is the program's own, no focus that went elsewhere.
class X11PasteIntoASandboxedTerminal : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteIntoASandboxedTerminal, EachDictationIsConfirmedByTheTerminalsReadAndNoneIsTakenForAFocusChange) {
    auto started = Sandbox::start("org.parlowen.Terminal", session.environment());
    PARLOWEN_REQUIRE_OR_SKIP(started ? platform::ok() : platform::fail(started.error()));
    sandbox = std::move(*started);
    ASSERT_TRUE(startManager(Manager::polls));
    constexpr int kDictations = 5;
    intoTerminal("sandboxed_lxterminal.beside_polling_manager", TargetKind::lxterminal, false, kDictations);
    if (HasFatalFailure()) return;
    const auto inScope = sandbox->processes();
    EXPECT_NE(std::find(inScope.begin(), inScope.end(), terminal->pid()), inScope.end())
        << "the terminal is not in the sandbox's scope: " << sandbox->describe();
    EXPECT_TRUE(testsupport::focusedOn(sandbox->proxy(), "terminal"))
        << "accessibility does not name the proxy for the terminal";
    EXPECT_EQ(program->logged("insert: focus stolen"), 0u) << "a dictation was taken for a change of focus\n"
                                                            << program->log();
}

// ---- The Notepad left open

// The field reads 3 s after its paste key, past the two seconds the program
// waits for the read: each dictation's words go to the field and to the
// Notepad, with the user told. The Notepad opens beside the field without
// the keyboard, and the user leaves it open and dictates on in the field:
// each dictation is recorded and its words land in the field, a copy is
// added to the Notepad and the user told again; none is refused with
// nothing shown, and the field keeps the keyboard.
class X11PasteWithTheNotepadLeftOpen : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteWithTheNotepadLeftOpen, EachDictationIntoAFieldThatReadsLateIsTakenDownNoneRefused) {
    intoField("reads_after_3s.notepad_left_open", "3000", NotepadLeftOpen{});
}

// ---- The Notepad left open where the window manager has its own way

// The same where the window manager does not leave the keyboard with the
// field when the Notepad opens without it: IceWM gives every new window the
// keyboard (as Fluxbox does), matchbox fills the screen with each window
// and gives the Notepad the keyboard under the field. The user stays in the
// field and dictates twice more. Each dictation is recorded and taken down
// with the user told: in the field and added to the Notepad, or, where the
// Notepad has the keyboard, written into it. None is refused with nothing
// shown; the Notepad stays in view, and the keyboard stays with the field
// where the window manager stacks windows (IceWM). matchbox shows one window
// at a time: there the Notepad is in view only in front with the keyboard.
struct UnderWindowManager {
    const char* name;
    testsupport::WindowManagerKind kind;
    bool fieldKeepsTheKeyboard;
};
void PrintTo(const UnderWindowManager& road, std::ostream* out) { *out << road.name; }

class X11PasteWithTheNotepadLeftOpenUnder : public X11PasteRoad<::testing::TestWithParam<UnderWindowManager>> {
protected:
    X11PasteWithTheNotepadLeftOpenUnder() : X11PasteRoad(GetParam().kind) {}
};

TEST_P(X11PasteWithTheNotepadLeftOpenUnder, EachDictationIsTakenDownOrToldAndTheNotepadIsInView) {
    intoField(std::string("reads_after_3s.notepad_left_open.") + GetParam().name, "3000",
              NotepadLeftOpen{.fieldKeepsTheKeyboard = GetParam().fieldKeepsTheKeyboard});
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteWithTheNotepadLeftOpenUnder,
                         ::testing::Values(UnderWindowManager{"icewm", testsupport::WindowManagerKind::icewm, true},
                                           UnderWindowManager{"matchbox", testsupport::WindowManagerKind::matchbox,
                                                              false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A terminal and a program started from its shell

// xterm in an application scope, as a desktop starts a terminal, and a GTK
// editor started from its shell, which shares that scope without being
// sandboxed with it: they are two programs. Before each dictation the user
// adds an item to the list in the editor and selects the list, then goes
// back to xterm and dictates there. The editor's field had the focus last,
// but xterm is in front: each dictation's words are pasted into xterm and
// confirmed by its read ("Dictation pasted" told for that alone), and the
// editor keeps what the user wrote.
class X11PasteIntoATerminalBesideAProgramStartedFromIt : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteIntoATerminalBesideAProgramStartedFromIt, TheWordsLandInTheTerminalAndTheEditorKeepsItsText) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::gtk));  // zenity's editor
    auto scope = Sandbox::appScope("xterm");
    PARLOWEN_REQUIRE_OR_SKIP(scope ? platform::ok() : platform::fail(scope.error()));
    sandbox = std::move(*scope);
    const auto list = session.desktop.sandbox().root() / "shopping-list.txt";
    std::ofstream(list, std::ios::trunc) << "Shopping list:";
    const std::vector<std::string> items{"milk", "eggs", "bread"};
    std::optional<testsupport::Process> editor;
    std::uint64_t editorWindow = 0;
    std::unique_ptr<testsupport::TextFieldReader> editorField;
    std::string written;  // what the user last saw in the editor
    const auto writeInTheEditor = [&](int round) {
        const std::string& item = items[static_cast<std::size_t>(round - 1) % items.size()];
        if (!editor) {
            // Started from the terminal's shell: in its scope.
            auto started = session.spawn(sandbox->run({"zenity", "--text-info", "--editable", "--title=Shopping list",
                                                       "--filename=" + list.string(), "--width=500", "--height=300"}),
                                         "editor");
            ASSERT_TRUE(started) << started.error().description;
            editor.emplace(std::move(*started));
            ASSERT_TRUE(testsupport::waitUntil(
                [&] {
                    const auto windows = session.x().windowsOf(editor->pid());
                    if (!windows.empty()) editorWindow = windows.back().id;
                    return editorWindow != 0 && (editorField = testsupport::TextFieldReader::find(editor->pid()));
                },
                30s))
                << "the editor's text is not on the accessibility bus\n" << editor->output();
            const auto inScope = sandbox->processes();
            for (pid_t pid : {terminal->pid(), editor->pid()})
                ASSERT_NE(std::find(inScope.begin(), inScope.end(), pid), inScope.end())
                    << "process " << pid << " is not in the scope: " << sandbox->describe();
        } else {
            EXPECT_EQ(editorField->text().value_or("(unreadable)"), written)
                << "the editor's text changed while the user dictated into the terminal";
        }
        ASSERT_TRUE(session.focus(editorWindow));
        session.x().chord({"Control_L", "End"});
        ASSERT_TRUE(session.run({"xdotool", "type", "--delay", "30", " " + item}).ok());
        session.x().chord({"Control_L", "a"});
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                written = editorField->text().value_or("");
                return written.ends_with(item) && editorField->allSelected();
            },
            10s))
            << "the editor holds \"" << written << "\", " << (editorField->allSelected() ? "" : "not ")
            << "all selected";
        // Back to the terminal.
        ASSERT_TRUE(session.focus(terminal->window()));
    };
    intoTerminal("xterm.beside_an_editor_in_its_scope", TargetKind::terminal, false, kRounds, {}, writeInTheEditor);
    if (!editorField) return;
    const std::string now = editorField->text().value_or("(unreadable)");
    std::cout << "the editor holds \"" << now << "\" (\"" << written << "\" as the user left it)\n";
    recordFigure("x11_paste.xterm.beside_an_editor_in_its_scope.editor_kept", {now == written ? 1.0 : 0.0});
    EXPECT_EQ(now, written) << "the dictations changed the editor's text";
    EXPECT_TRUE(now.starts_with("Shopping list:")) << now;
}

// ---- Debian's Chromium

// Chromium with its defaults: idle, beside either clipboard manager (whose
// reads confirm nothing), and sharing two cores with two loops that keep
// them busy.
enum class ChromiumBeside { nothing, rereadingManager, pollingManager, busyCores };
std::string roadName(ChromiumBeside beside) {
    switch (beside) {
        case ChromiumBeside::nothing: return "chromium";
        case ChromiumBeside::rereadingManager: return "chromium_beside_rereading_manager";
        case ChromiumBeside::pollingManager: return "chromium_beside_polling_manager";
        case ChromiumBeside::busyCores: return "chromium_on_busy_cores";
    }
    return "?";
}
void PrintTo(ChromiumBeside beside, std::ostream* out) { *out << roadName(beside); }

class X11PasteIntoChromium : public X11PasteRoad<::testing::TestWithParam<ChromiumBeside>> {};

TEST_P(X11PasteIntoChromium, ChromiumsOwnReadConfirmsThePasteAndTheWordsLandInItsTextareaOnce) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    std::string road = roadName(GetParam());
    if (const auto under = road.find('_'); under != std::string::npos) road[under] = '.';
    switch (GetParam()) {
        case ChromiumBeside::nothing: intoBrowser(TargetKind::chromium, road); break;
        case ChromiumBeside::rereadingManager:
        case ChromiumBeside::pollingManager:
            ASSERT_TRUE(startManager(GetParam() == ChromiumBeside::rereadingManager ? Manager::rereads
                                                                                      : Manager::polls));
            intoBrowser(TargetKind::chromium, road);
            break;
        case ChromiumBeside::busyCores: {
            BusyCores busy(1);
            ASSERT_TRUE(busy.running()) << "no two cores to keep busy";
            ASSERT_TRUE(busy.pin(program->pid())) << "the program was not moved onto cores " << busy.cores();
            intoBrowser(TargetKind::chromium, road, &busy);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromium,
                         ::testing::Values(ChromiumBeside::nothing, ChromiumBeside::rereadingManager,
                                           ChromiumBeside::pollingManager, ChromiumBeside::busyCores),
                         [](const auto& info) { return roadName(info.param); });

// The page's other fields: a single-line input and an editable div.
std::string roadName(ChromiumPage page) { return "chromium_" + chromiumPageName(page); }

class X11PasteIntoChromiumsOtherFields : public X11PasteRoad<::testing::TestWithParam<ChromiumPage>> {};

TEST_P(X11PasteIntoChromiumsOtherFields, ChromiumsOwnReadsConfirmThePasteAndTheWordsLandInTheFieldOnce) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    std::string road = roadName(GetParam());
    road[road.find('_')] = '.';
    intoBrowser(TargetKind::chromium, road, nullptr, kRounds, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumsOtherFields,
                         ::testing::Values(ChromiumPage::input, ChromiumPage::contentEditable),
                         [](const auto& info) { return roadName(info.param); });

// ---- Chromium on a busy machine

// Chromium's three fields, its page with a paste listener that counts, one
// that also reads the pasted text from the event as rich editors do, or
// none, beside a clipboard manager that reads each new clipboard again, the
// program and Chromium on two cores that ten loops that never rest keep
// busy: five times the cores' load. Chromium's reads for one paste then
// spread over a second or more, and it takes the words in only with its
// last. Every dictation lands in the field once, counted and announced, or
// is in the Notepad with the user told; none is told as pasted and lost,
// and the user's clipboard is back afterwards. More dictations a road:
// PARLOWEN_E2E_DICTATIONS (e2e/counts/paste-counts runs them so).
struct OnBusyCores {
    ChromiumPage page;
    PasteListener listener;
};
std::string roadName(const OnBusyCores& road) {
    return "chromium_" + chromiumPageName(road.page) + pasteListenerName(road.listener) + "_on_loaded_cores";
}
void PrintTo(const OnBusyCores& road, std::ostream* out) { *out << roadName(road); }

class X11PasteIntoChromiumOnLoadedCores : public X11PasteRoad<::testing::TestWithParam<OnBusyCores>> {};

TEST_P(X11PasteIntoChromiumOnLoadedCores, EveryDictationLandsOnceOrIsToldToBeInTheNotepad) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    std::string road = roadName(GetParam());
    road[road.find('_')] = '.';
    ASSERT_TRUE(startManager(Manager::rereads));
    BusyCores busy(5);
    ASSERT_TRUE(busy.running()) << "no two cores to keep busy";
    ASSERT_TRUE(busy.pin(program->pid())) << "the program was not moved onto cores " << busy.cores();
    // The desktop's recogniser shares the cores with the loops as well.
    toTheWords = 120s;
    intoBrowser(TargetKind::chromium, road, &busy, dictationsPerRoad(), GetParam().page, GetParam().listener,
                Landings::inTheFieldOrTold);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumOnLoadedCores,
                         ::testing::Values(OnBusyCores{ChromiumPage::textarea, PasteListener::none},
                                           OnBusyCores{ChromiumPage::input, PasteListener::counts},
                                           OnBusyCores{ChromiumPage::contentEditable, PasteListener::readsTheText}),
                         [](const auto& info) { return roadName(info.param); });

// Every field with every listener, for the counts made outside the suite
// (e2e/counts/paste-counts runs them with --gtest_also_run_disabled_tests).
std::vector<OnBusyCores> everyFieldWithEveryListener() {
    std::vector<OnBusyCores> roads;
    for (ChromiumPage page : {ChromiumPage::textarea, ChromiumPage::input, ChromiumPage::contentEditable})
        for (PasteListener listener : {PasteListener::counts, PasteListener::readsTheText, PasteListener::none})
            roads.push_back({page, listener});
    return roads;
}
INSTANTIATE_TEST_SUITE_P(DISABLED_Counts, X11PasteIntoChromiumOnLoadedCores,
                         ::testing::ValuesIn(everyFieldWithEveryListener()),
                         [](const auto& info) { return roadName(info.param); });

// A browser starved part way through its paste: Chromium is stopped for a
// second and a half the moment it asks for the text the second time (the
// read that takes the words in, after which it asks on for the clipboard's
// types), as a busy machine stalls it. A clipboard announced anew meanwhile
// (the user's own, come back) would have it drop the paste after it was
// told as pasted. The words land once, counted and announced.
class X11PasteIntoChromiumStoppedBetweenItsReads : public X11PasteRoad<::testing::TestWithParam<ChromiumPage>> {};

TEST_P(X11PasteIntoChromiumStoppedBetweenItsReads, TheWordsLandOnceAndAreToldSo) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    const std::string road = "chromium." + chromiumPageName(GetParam()) + "_stopped_between_its_reads";
    intoBrowser(TargetKind::chromium, road, nullptr, dictationsPerRoad(), GetParam(), PasteListener::counts,
                Landings::inTheField, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumStoppedBetweenItsReads,
                         ::testing::Values(ChromiumPage::textarea, ChromiumPage::contentEditable),
                         [](const auto& info) { return chromiumPageName(info.param); });
INSTANTIATE_TEST_SUITE_P(DISABLED_Counts, X11PasteIntoChromiumStoppedBetweenItsReads,
                         ::testing::Values(ChromiumPage::textarea, ChromiumPage::input, ChromiumPage::contentEditable),
                         [](const auto& info) { return chromiumPageName(info.param); });

// Chromium's address bar: its read is the browser's own, once, as a page
// without a field reads it; the words land there, and are never lost nor
// told as pasted on that read alone.
class X11PasteIntoChromiumsAddressBar : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteIntoChromiumsAddressBar, TheWordsLandThereAndAreNeverLostNorToldAsPastedOnAReadAlone) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    intoChromiumsAddressBar("chromium.address_bar");
}

// No field with the caret: a page of words only, or the textarea's page
// after a click below the field.
std::string roadName(NoCaret how) {
    return how == NoCaret::noFieldPage ? "chromium_page_without_a_field" : "chromium_click_below_the_textarea";
}
void PrintTo(NoCaret how, std::ostream* out) { *out << roadName(how); }

class X11PasteIntoChromiumWithoutAField : public X11PasteRoad<::testing::TestWithParam<NoCaret>> {};

TEST_P(X11PasteIntoChromiumWithoutAField, TheWordsGoToTheNotepadNeverToldAsPastedAndChromiumKeepsTheKeyboard) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::chromium));
    std::string road = roadName(GetParam());
    road[road.find('_')] = '.';
    withoutAField(TargetKind::chromium, road, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoChromiumWithoutAField,
                         ::testing::Values(NoCaret::noFieldPage, NoCaret::clickBelowTheTextarea),
                         [](const auto& info) { return roadName(info.param); });


// ---- Debian's Falkon

class X11PasteIntoFalkon : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteIntoFalkon, FalkonsOwnReadConfirmsThePasteAndTheWordsLandInItsTextareaOnce) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::falkon));
    // More dictations than the other roads: a paste that lands twice does so
    // now and then, not every time.
    intoBrowser(TargetKind::falkon, "falkon", nullptr, 5);
}

// ---- Falkon and a user who goes on typing, or holds the gesture's keys

// A user who types on at once: digits, one every 50 ms from the moment the
// dictation's gesture ends, forty of them, through the paste. Typed through
// a connection of its own, as a keyboard types; digits because the words
// PocketSphinx hears have none, so what the field got tells typed from pasted.
class Typist {
public:
    explicit Typist(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Typist() {
        stop();
        if (display_) XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }
    // What it types, in order.
    static std::string keys() {
        std::string out;
        for (int i = 0; i < 40; ++i) out += static_cast<char>('0' + (i + 1) % 10);
        return out;
    }
    void start() {
        thread_ = std::thread([this] {
            for (char c : keys()) {
                if (stopping_) break;
                const char name[2] = {c, 0};
                const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
                XTestFakeKeyEvent(display_, code, True, 0);
                XTestFakeKeyEvent(display_, code, False, 0);
                XFlush(display_);
                std::this_thread::sleep_for(50ms);
            }
            XSync(display_, False);
        });
    }
    // Once every key is typed.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stopping_ = true;
        finish();
    }

private:
    Display* display_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// Debian's Falkon on its textarea page. The user ends each dictation with
// Super+Shift+D and either types on at once (Typist), or keeps holding
// Super and Shift past the second the paste waits for them to be let go,
// so the program lifts them around its key and presses them again. Each
// dictation's words land in the textarea once; every typed key arrives as
// typed, in order, none turned into a command (a Control held meanwhile
// would make "1" a tab switch, "o" Falkon's Open File dialog), no other
// window of Falkon opens, and no key is left held.
enum class FalkonUser { typesOn, holdsTheGestureKeys };
std::string roadName(FalkonUser user) {
    return user == FalkonUser::typesOn ? "falkon_typing_through_the_paste" : "falkon_gesture_keys_held_past_the_wait";
}
void PrintTo(FalkonUser user, std::ostream* out) { *out << roadName(user); }

class X11PasteIntoFalkonWithTheUser : public X11PasteRoad<::testing::TestWithParam<FalkonUser>> {};

TEST_P(X11PasteIntoFalkonWithTheUser, EachDictationLandsOnceAndEveryTypedKeyArrivesAsTyped) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::falkon));
    const bool typesOn = GetParam() == FalkonUser::typesOn;
    const std::string road = roadName(GetParam());
    auto started = Target::startBrowser(session, TargetKind::falkon, ChromiumPage::textarea);
    ASSERT_TRUE(started) << "Falkon could not be started: " << started.error().description;
    browser = std::move(*started);
    const auto falkonWindows = [&] { return session.x().windowsOf(browser->pid()).size(); };
    const std::size_t windowsAtStart = falkonWindows();
    const int rounds = dictationsPerRoad();
    int once = 0, typedAsTyped = 0, keysHeld = 0, otherWindows = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        ASSERT_TRUE(session.setClipboard("the user's own clipboard " + std::to_string(round)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return browser->caretInField() == true; }, 10s))
            << "the page's textarea does not have the caret\n" << browser->pageReports();
        const std::string earlier = browser->text().value_or("");
        const LogMarks before = marks();
        ASSERT_TRUE(speakIntoANewDictation(session, *program, speech));
        const std::uint64_t usersClipboard = session.x().clipboardOwner();
        Typist typist(session.environment().value("DISPLAY"));
        ASSERT_TRUE(typist.connected());
        session.x().keyDown("Super_L");
        session.x().keyDown("Shift_L");
        session.x().chord({"d"});
        const Clock::time_point ended = Clock::now();
        if (typesOn) {
            std::this_thread::sleep_for(100ms);  // a person lets go
            session.x().keyUp("Shift_L");
            session.x().keyUp("Super_L");
            typist.start();
        } else {
            // Held until the words are on the clipboard, and past the second
            // the paste waits for them.
            const bool set = testsupport::waitUntil([&] { return session.x().clipboardOwner() != usersClipboard; }, 60s);
            std::this_thread::sleep_for(1500ms);
            session.x().keyUp("Shift_L");
            session.x().keyUp("Super_L");
            ASSERT_TRUE(set) << "the words never reached the clipboard\n" << program->log();
        }
        Landing landing;
        ASSERT_TRUE(testsupport::waitUntil([&] { return verdictGiven(before); }, 60s))
            << "the program gave no verdict on the paste\n" << program->log();
        ASSERT_TRUE(followVerdict(before, ended, 1, landing, Clock::now()));
        typist.finish();
        const std::string text = browser->settledText(browser->text().value_or(earlier));
        ASSERT_TRUE(text.starts_with(earlier)) << "the textarea's earlier text changed: \"" << text << "\"";
        const std::string added = text.substr(earlier.size());
        // What the field got of each: the digits the user typed, and the rest.
        std::string digits, words;
        for (char c : added) (std::isdigit(static_cast<unsigned char>(c)) ? digits : words) += c;
        landing.inTarget = isTheDictation(words, insertedChars());
        const bool asTyped = !typesOn || digits == Typist::keys();
        const auto held = session.x().heldModifiers();
        const std::size_t windows = falkonWindows();
        once += landing.inTarget;
        typedAsTyped += asTyped;
        keysHeld += !held.empty();
        otherWindows += windows > windowsAtStart;
        std::cout << "dictation " << round << ": the textarea got \"" << added << "\"; the words "
                  << (landing.inTarget ? "once" : "not once") << (typesOn ? "; the digits typed " : "")
                  << (typesOn ? (asTyped ? "all, in order" : "not as typed") : "") << "; keys held afterwards: "
                  << held.size() << "; Falkon's windows " << windows << "\n";
        check(landing, words);
        EXPECT_TRUE(landing.inTarget) << "the words did not land once: \"" << words << "\"\n" << browser->pageReports();
        EXPECT_TRUE(asTyped) << "the keys typed on did not arrive as typed: \"" << digits << "\" for \""
                             << Typist::keys() << "\"";
        EXPECT_TRUE(held.empty()) << "keys left held after the dictation: " << fmt::format("{}", fmt::join(held, ", "));
        EXPECT_EQ(windows, windowsAtStart) << "another window of Falkon opened (a typed key became a command)\n"
                                           << describeWindows(session, browser->pid());
        EXPECT_EQ(session.x().focusedWindow(), browser->window()) << "Falkon lost the keyboard focus";
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::cout << "x11_paste." << road << ": " << rounds << " tries: the words once " << once
              << ", typed keys as typed " << typedAsTyped << ", keys left held " << keysHeld
              << ", other windows opened " << otherWindows << "\n";
    recordFigure("x11_paste." + road + ".words_once", {static_cast<double>(once)});
    if (typesOn) recordFigure("x11_paste." + road + ".typed_as_typed", {static_cast<double>(typedAsTyped)});
    EXPECT_TRUE(program->running()) << program->log();
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoFalkonWithTheUser,
                         ::testing::Values(FalkonUser::typesOn, FalkonUser::holdsTheGestureKeys),
                         [](const auto& info) { return roadName(info.param); });
// The same, counted outside the suite (e2e/counts/paste-counts falkon).
INSTANTIATE_TEST_SUITE_P(DISABLED_Counts, X11PasteIntoFalkonWithTheUser,
                         ::testing::Values(FalkonUser::typesOn, FalkonUser::holdsTheGestureKeys),
                         [](const auto& info) { return roadName(info.param); });

// ---- Debian's Firefox ESR

class X11PasteIntoFirefox : public X11PasteRoad<::testing::Test> {};

TEST_F(X11PasteIntoFirefox, FirefoxsOwnReadConfirmsThePasteAndTheWordsLandInItsTextareaOnce) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::firefox));
    intoBrowser(TargetKind::firefox, "firefox");
}

// A browser's page with no field that has the caret, named for the browser:
// "firefox_page_without_a_field".
struct WithoutAField {
    TargetKind browser;
    NoCaret how;
};
std::string roadName(const WithoutAField& road) {
    return targetName(road.browser) +
           (road.how == NoCaret::noFieldPage ? "_page_without_a_field" : "_click_below_the_textarea");
}
void PrintTo(const WithoutAField& road, std::ostream* out) { *out << roadName(road); }

class X11PasteIntoFirefoxWithoutAField : public X11PasteRoad<::testing::TestWithParam<WithoutAField>> {};

TEST_P(X11PasteIntoFirefoxWithoutAField, TheWordsGoToTheNotepadNeverToldAsPastedAndFirefoxKeepsTheKeyboard) {
    PARLOWEN_REQUIRE_OR_SKIP(installed(TargetKind::firefox));
    std::string road = roadName(GetParam());
    road[road.find('_')] = '.';
    withoutAField(GetParam().browser, road, GetParam().how);
}

INSTANTIATE_TEST_SUITE_P(Roads, X11PasteIntoFirefoxWithoutAField,
                         ::testing::Values(WithoutAField{TargetKind::firefox, NoCaret::noFieldPage},
                                           WithoutAField{TargetKind::firefox, NoCaret::clickBelowTheTextarea}),
                         [](const auto& info) { return roadName(info.param); });

}  // namespace
}  // namespace x11paste
}  // namespace e2e
