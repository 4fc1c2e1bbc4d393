// Dictation into editors as Debian installs them, each with an empty
// document and the caret in it: LibreOffice Writer drawn with KDE's toolkit,
// with GTK 3 and with its own X11 toolkit (which shows assistive technology
// no text field: the words go in with the paste keys of the window in
// front), and KWrite. The user has text of their own on the clipboard before
// each dictation. Each dictation's words must land in the document exactly
// once, read back as a user checks it (all of the document selected and
// copied), and the user's clipboard must be back after each. Several
// dictations in a row: a word put down twice shows as the sentence twice.
// Kate and KWrite with the word-completion list they open by themselves shown
// before each dictation (below). LibreOffice Calc, as desktops start it and
// drawn with KDE's toolkit: each dictation goes into a cell in edit mode,
// whose words must still be there once the edit has ended. And a file
// manager's view of files, which takes no text: the words go to the Notepad.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>

#include "e2e/Audio.h"
#include "e2e/DictationRoad.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/Toast.h"
#include "e2e/Words.h"

namespace e2e {
namespace editors {
namespace {

constexpr int kDictations = 3;
// What the program's log says of a dictation's end.
constexpr const char* kViaAccessibility = " chars via ";  // "insert: N chars via AX …", set into the field
constexpr const char* kPastedInTime = "insert: the target read the pasted text (";
constexpr const char* kRerouted = "rerouting ";
constexpr const char* kRestored = "restore: ";
constexpr const char* kNothingHeard = "no speech recognized";

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \n");
    return text.substr(first, last - first + 1);
}

class DictationIntoAnEditor : public DictationRoad<::testing::TestWithParam<TargetKind>> {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(installed(GetParam()));
        DictationRoad::SetUp();
    }

    // Whether the program has ended the dictation since `before` (the log's
    // length then): set the words in, counted the paste, or rerouted them.
    bool ended(std::size_t before) const {
        const std::string log = program->log().substr(before);
        return log.find(kViaAccessibility) != std::string::npos || log.find(kPastedInTime) != std::string::npos ||
               log.find(kRerouted) != std::string::npos;
    }

    // One dictation, said again when the program heard nothing of it (the
    // recogniser on a busy machine), followed to its end: `logBefore` gets
    // the log's length before the dictation that was heard, `gestureEnded`
    // the end of its gesture.
    ::testing::AssertionResult dictateToTheEnd(std::size_t& logBefore, Clock::time_point& gestureEnded) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            logBefore = program->log().size();
            if (auto dictated = dictate(session, *program, speech); !dictated) return dictated;
            gestureEnded = Clock::now();
            const auto heardNothing = [&] { return program->log().find(kNothingHeard, logBefore) != std::string::npos; };
            if (!testsupport::waitUntil([&] { return ended(logBefore) || heardNothing(); }, 30s))
                return ::testing::AssertionFailure() << "the program did not end the dictation\n" << program->log();
            if (ended(logBefore)) return ::testing::AssertionSuccess();
            std::cout << "the program heard nothing of the dictation; said again\n";
        }
        return ::testing::AssertionFailure() << "the program heard nothing of three dictations\n" << program->log();
    }

    // One dictation into the editor, whose verdict is not the Notepad, with
    // the user's clipboard (`own`) back afterwards: a paste puts it back once
    // the editor has read the words, and it is read only then (a read before
    // would be one of the dictated words by another program). `pasted`: the
    // words were pasted, not set through accessibility.
    void dictateInto(const std::string& name, const std::string& own, std::vector<double>& toEnd, bool& pasted) {
        std::size_t logBefore = 0;
        Clock::time_point gestureEnded;
        ASSERT_TRUE(dictateToTheEnd(logBefore, gestureEnded));
        toEnd.push_back(secondsBetween(gestureEnded, Clock::now()));
        const std::string log = program->log().substr(logBefore);
        pasted = log.find(kPastedInTime) != std::string::npos;
        EXPECT_EQ(log.find(kRerouted), std::string::npos)
            << "the words went to the Notepad, not into " << name << "\n" << program->log();
        if (pasted) {
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return program->log().find(kRestored, logBefore) != std::string::npos; }, 10s))
                << program->log();
        }
        EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == own; }, 10s))
            << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << own << "\"";
    }

    // The road's figures: how often the words landed once, and how long each took.
    void summarise(const std::string& name, const std::vector<double>& toEnd, const std::vector<double>& copies) {
        const auto once = std::count(copies.begin(), copies.end(), 1.0);
        std::cout << name << ": " << copies.size() << " dictations: the words once " << once
                  << ", more or less often " << copies.size() - static_cast<std::size_t>(once)
                  << "; seconds from the gesture's end to the words in:";
        for (double s : toEnd) std::cout << " " << s;
        std::cout << "\n";
        recordFigure("editor." + name + ".to_end", toEnd);
        recordFigure("editor." + name + ".copies", copies);
        EXPECT_TRUE(program->running()) << program->log();
    }

    // What the user does around each dictation `i`: `before(i)` ahead of it,
    // which tells what the user typed into the document then; `after(i)` once
    // it has ended, before the user looks at the document.
    struct AroundEach {
        std::function<std::string(int)> before;
        std::function<void(int)> after;
    };

    // kDictations dictations into `editor`'s document, the road's figures
    // under `name`: each one's words must land in the document once, right
    // after what it held and what the user typed, and the user's clipboard
    // must be back after each. Nothing may come late.
    void dictateIntoTheDocument(const std::string& name, Target& editor, const AroundEach& around = {}) {
        const std::size_t sentenceWords = wordsOf(kSentence).size();
        std::string document;  // as copied after the last dictation
        std::vector<double> toEnd, copies;
        for (int i = 1; i <= kDictations; ++i) {
            SCOPED_TRACE("dictation " + std::to_string(i) + " of " + std::to_string(kDictations));
            const std::string typed = around.before ? around.before(i) : std::string();
            if (HasFatalFailure()) return;
            const std::string own = "the user's own clipboard " + std::to_string(i);
            ASSERT_TRUE(session.setClipboard(own));
            bool pasted = false;
            const std::size_t logBefore = program->log().size();
            dictateInto(name, own, toEnd, pasted);
            if (HasFatalFailure()) return;
            const bool rerouted = program->log().find(kRerouted, logBefore) != std::string::npos;
            if (around.after) around.after(i);

            const auto now = editor.documentText(session);
            ASSERT_TRUE(now) << "nothing could be copied from " << name << "'s document\n" << program->log();
            // Where the words went elsewhere, what the user typed may have followed them there.
            const bool kept = now->starts_with(document + typed);
            EXPECT_TRUE(kept) << "the document does not hold what it held and what the user typed: \"" << *now
                              << "\"";
            const std::string inserted = kept ? trimmed(now->substr(document.size() + typed.size())) : std::string();
            document = *now;
            const double times = static_cast<double>(wordsOf(inserted).size()) / static_cast<double>(sentenceWords);
            copies.push_back(std::round(times));
            std::cout << name << ", dictation " << i << ": "
                      << (rerouted ? "sent to the Notepad" : pasted ? "pasted" : "set through accessibility")
                      << " after " << toEnd.back() << " s; the document got \"" << inserted << "\"\n";
            const auto landed = landedWhole(kSentence, inserted);
            EXPECT_TRUE(landed) << "the document did not get the sentence said once\n" << program->log();
            noteWords("dictation" + std::to_string(i), landed);
        }
        EXPECT_EQ(editor.documentText(session), document);
        summarise(name, toEnd, copies);
    }
};

TEST_P(DictationIntoAnEditor, EachDictationsWordsLandInTheDocumentOnceAndTheClipboardComesBack) {
    auto started = Target::start(session, GetParam());
    ASSERT_TRUE(started) << started.error().description;
    dictateIntoTheDocument(targetName(GetParam()), **started);
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationIntoAnEditor,
                         ::testing::Values(TargetKind::writerKf5, TargetKind::writerGtk3, TargetKind::writerGen,
                                           TargetKind::kwrite),
                         [](const auto& info) { return targetName(info.param); });

// KDE's editor component (Kate, KWrite) lists the words that complete the
// one being typed as soon as it begins like a longer word of the document,
// by itself; the list never takes the keyboard, though it tells assistive
// technology that its items have the focus. Before each dictation the user
// types a word that begins like one just above it, and the list shows: the
// first and third dictations come while it still shows, the second once the
// user has closed it (Escape). Each dictation's words must land in the
// document once, right after what the user typed, and the user's clipboard
// must be back after each.
class DictationAfterWordCompletion : public DictationIntoAnEditor {
protected:
    // Whether the editor shows a window beside its document's: the list.
    bool listShown(const Target& editor) const {
        for (const auto& w : session.x().windowsOf(editor.pid()))
            if (w.id != editor.window()) return true;
        return false;
    }
};

TEST_P(DictationAfterWordCompletion, EachDictationsWordsLandInTheDocumentOnceAfterTheTypedWords) {
    const std::string name = targetName(GetParam()) + "_completion";
    auto started = Target::start(session, GetParam());
    ASSERT_TRUE(started) << started.error().description;
    Target& editor = **started;
    const auto typeUntilTheListShows = [&](int i) -> std::string {
        // A word of its own each time: the editor does not list the same word again once it has been closed.
        static const char* const kWords[] = {"information infor", "keyboards keybo", "microphone microp"};
        const std::string typed = (i == 1 ? "" : " ") + std::string(kWords[(i - 1) % 3]);
        EXPECT_TRUE(session.focus(editor.window()));
        auto typing = session.run({"xdotool", "type", "--delay", "60", typed});
        EXPECT_TRUE(typing.ok()) << typing.describe();
        if (!testsupport::waitUntil([&] { return listShown(editor); }, 10s)) {
            ADD_FAILURE() << name << " showed no completion list for \"" << typed << "\"\n"
                          << describeWindows(session, editor.pid());
            return typed;
        }
        const bool closed = i == 2;
        if (closed) {
            session.x().chord({"Escape"});
            EXPECT_TRUE(testsupport::waitUntil([&] { return !listShown(editor); }, 10s))
                << "the completion list stayed after Escape";
        }
        std::cout << name << ", dictation " << i << ": the list " << (closed ? "closed" : "showing") << "\n";
        return typed;
    };
    // The user closes a list still shown before looking: it would take the keys that copy.
    const auto closeTheList = [&](int) {
        if (!listShown(editor)) return;
        session.x().chord({"Escape"});
        EXPECT_TRUE(testsupport::waitUntil([&] { return !listShown(editor); }, 10s));
    };
    dictateIntoTheDocument(name, editor, {.before = typeUntilTheListShows, .after = closeTheList});
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationAfterWordCompletion, ::testing::Values(TargetKind::kate, TargetKind::kwrite),
                         [](const auto& info) { return targetName(info.param); });

// Each cell of the sheet's first column holds a label; dictation i goes into
// cell i, put in edit mode with F2 (the caret after its label). Calc's cell
// editor may show words that the cell does not keep: once the edit has ended
// (Return), the cell must hold its label and then the words once, read back
// as a user checks it (the cell selected and copied).
class DictationIntoACalcCell : public DictationIntoAnEditor {};

TEST_P(DictationIntoACalcCell, EachDictationsWordsStayInItsCellOnceAndTheClipboardComesBack) {
    const std::string name = targetName(GetParam());
    const std::vector<std::string> labels{"one:", "two:", "three:"};
    std::string sheet;
    for (const auto& label : labels) sheet += label + "\n";
    auto started = Target::start(session, GetParam(), sheet);
    ASSERT_TRUE(started) << started.error().description;
    Target& calc = **started;
    std::cout << name << ": Calc draws with " << calc.toolkit() << "\n";
    const std::size_t sentenceWords = wordsOf(kSentence).size();
    std::vector<std::string> cells = labels;  // as copied after each cell's dictation
    std::vector<double> toEnd, copies;
    for (int i = 1; i <= kDictations; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i) + " of " + std::to_string(kDictations));
        const std::string own = "the user's own clipboard " + std::to_string(i);
        ASSERT_TRUE(session.setClipboard(own));
        ASSERT_TRUE(calc.editCell(session, i));
        bool pasted = false;
        dictateInto(name, own, toEnd, pasted);
        if (HasFatalFailure()) return;

        calc.endCellEdit(session);
        const auto cell = calc.cellText(session, i);
        ASSERT_TRUE(cell) << "nothing could be copied from " << name << "'s cell\n" << program->log();
        const std::string& label = labels[i - 1];
        ASSERT_TRUE(cell->starts_with(label)) << "the cell's label changed: \"" << *cell << "\"";
        const std::string inserted = trimmed(cell->substr(label.size()));
        cells[i - 1] = *cell;
        const double times = static_cast<double>(wordsOf(inserted).size()) / static_cast<double>(sentenceWords);
        copies.push_back(std::round(times));
        std::cout << name << ", dictation " << i << ": " << (pasted ? "pasted" : "set through accessibility")
                  << " after " << toEnd.back() << " s; the cell got \"" << inserted << "\"\n";
        const auto landed = landedWhole(kSentence, inserted);
        EXPECT_TRUE(landed) << "the cell did not keep the sentence said once\n" << program->log();
        noteWords("dictation" + std::to_string(i), landed);
    }
    // Nothing came late, and no cell got another's words: the sheet copied
    // whole holds each cell as it was read after its dictation.
    std::string copied;
    for (const auto& cell : cells) copied += cell + "\n";
    EXPECT_EQ(calc.documentText(session), copied);
    summarise(name, toEnd, copies);
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationIntoACalcCell, ::testing::Values(TargetKind::calc, TargetKind::calcKf5),
                         [](const auto& info) { return targetName(info.param); });

// Dictation with a file manager's view of files in front: Thunar's, on a
// folder of three files, its view with the keyboard. A view of files takes
// no text (Thunar answers a paste there with a dialog that there is nothing
// on the clipboard to paste, which takes the keyboard), so nothing may be
// pasted: the words go to the Notepad, and the user is told there is no text
// field to type into. The file manager shows no dialog of its own. Said
// twice, the user going back to the file manager in between. (Dolphin, whose
// package brings 79 others, is left to the accessibility tests' frames
// around a list, which stand for its view of files.)
class DictationIntoAFileView : public DictationIntoAnEditor {};

TEST_P(DictationIntoAFileView, TheWordsGoToTheNotepadAndTheUserIsToldThereIsNoTextField) {
    constexpr int kFileViewDictations = 2;
    constexpr const char* kNotepadTitle = "Quon Notepad";
    constexpr const char* kToldNoField = "No text field to type into";
    constexpr const char* kNoField = "takes no text; rerouting ";
    constexpr const char* kPasted = "insert: chars=";
    const std::string name = targetName(GetParam());
    auto started = Target::start(session, GetParam());
    ASSERT_TRUE(started) << started.error().description;
    Target& manager = **started;
    // The notice shows a few seconds: heard as a screen reader hears it, not
    // looked for in a walk of the windows, which a busy machine makes longer.
    ScreenReader screenReader(session);
    screenReader.follow(program->pid());
    std::unique_ptr<testsupport::TextFieldReader> notepad;
    std::string notepadText;
    int inNotepad = 0, toldNoField = 0, pasted = 0;
    for (int i = 1; i <= kFileViewDictations; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i) + " of " + std::to_string(kFileViewDictations));
        // Back in the file manager, its view with the keyboard as it had it.
        ASSERT_TRUE(session.focus(manager.window()));
        std::size_t logBefore = 0;
        Clock::time_point gestureEnded;
        const std::size_t heard = screenReader.heardSoFar();
        ASSERT_TRUE(dictateToTheEnd(logBefore, gestureEnded));
        const std::string log = program->log().substr(logBefore);
        const bool noField = log.find(kNoField) != std::string::npos;
        pasted += log.find(kPasted) != std::string::npos;
        EXPECT_TRUE(noField) << "the words were not kept from " << name << "'s view of files\n" << log;

        ASSERT_TRUE(waitForWindow(session, program->pid(), kNotepadTitle, 20s))
            << "no Notepad\n" << describeWindows(session, program->pid()) << log;
        ::testing::AssertionResult landed = ::testing::AssertionFailure();
        testsupport::waitUntil(
            [&] {
                if (!notepad) notepad = testsupport::TextFieldReader::find(program->pid());
                const std::string now = notepad ? notepad->text().value_or("") : "";
                landed = landedWhole(kSentence, textAddedTo(notepadText, now));
                if (landed) notepadText = now;
                return bool(landed);
            },
            15s);
        EXPECT_TRUE(landed) << "the Notepad does not show the words said\n" << log;
        noteWords("dictation" + std::to_string(i), landed);
        inNotepad += bool(landed);

        const auto met = screenReader.met("your text is in the Notepad", heard);
        std::vector<std::string> told;
        for (const auto& notice : screenReader.heardSince(heard))
            if (notice.find("your text is in the Notepad") != std::string::npos) told.push_back(notice);
        const bool toldTheTruth = met && !told.empty() && std::all_of(told.begin(), told.end(), [&](const std::string& n) {
            return n.find(kToldNoField) != std::string::npos;
        });
        EXPECT_TRUE(toldTheTruth) << met.message() << "; told: " << ::testing::PrintToString(told);
        toldNoField += toldTheTruth;
        // No dialog of the file manager's: it was not pasted into.
        EXPECT_EQ(session.x().windowsOf(manager.pid()).size(), 1u) << describeWindows(session, manager.pid());
        std::cout << name << ", dictation " << i << ": " << (landed ? "in the Notepad" : "not in the Notepad")
                  << (told.empty() ? std::string(", told nothing") : ", told \"" + told.front() + "\"")
                  << (noField ? "" : ", pasted") << "\n";
    }
    std::cout << name << ": " << kFileViewDictations << " dictations: in the Notepad " << inNotepad
              << ", told there was no text field " << toldNoField << ", pasted " << pasted << "\n";
    recordFigure("file_view." + name + ".in_notepad", {static_cast<double>(inNotepad)});
    recordFigure("file_view." + name + ".told_no_field", {static_cast<double>(toldNoField)});
    recordFigure("file_view." + name + ".pasted", {static_cast<double>(pasted)});
    EXPECT_EQ(pasted, 0);
    EXPECT_TRUE(program->running()) << program->log();
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationIntoAFileView, ::testing::Values(TargetKind::thunar),
                         [](const auto& info) { return targetName(info.param); });

}  // namespace
}  // namespace editors
}  // namespace e2e
