// Dictation with a file manager's view of files in front: Thunar's, on a
// folder of three files, its view with the keyboard. A view of files takes
// no text (Thunar answers a paste there with a dialog that there is nothing
// on the clipboard to paste, which takes the keyboard), so nothing may be
// pasted: the words go to the Notepad, and the user is told there is no text
// field to type into. The file manager shows no dialog of its own. Said
// twice, the user going back to the file manager in between. (Dolphin, whose
// package brings 79 others, is left to the accessibility tests' frames
// around a list, which stand for its view of files.)

#include <gtest/gtest.h>

#include <iostream>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/Words.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace fileviews {
namespace {

constexpr int kDictations = 2;
constexpr const char* kNotepadTitle = "Quon Notepad";
constexpr const char* kToldNoField = "No text field to type into";
// What the program's log says of a dictation's end.
constexpr const char* kRerouted = "rerouting ";
constexpr const char* kNoField = "takes no text; rerouting ";
constexpr const char* kPasted = "insert: chars=";
constexpr const char* kNothingHeard = "no speech recognized";

class DictationIntoAFileView : public ::testing::TestWithParam<TargetKind> {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(installed(GetParam()));
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    // One dictation, said again when the program heard nothing of it,
    // followed until the program has put the words somewhere; `logBefore`
    // gets the log's length before the dictation that was heard.
    ::testing::AssertionResult dictateToTheEnd(std::size_t& logBefore) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            logBefore = program->log().size();
            if (auto dictated = dictate(session, *program, speech); !dictated) return dictated;
            const auto since = [&](const char* what) { return program->log().find(what, logBefore) != std::string::npos; };
            if (!testsupport::waitUntil([&] { return since(kRerouted) || since(kPasted) || since(kNothingHeard); }, 30s))
                return ::testing::AssertionFailure() << "the program did not end the dictation\n" << program->log();
            if (!since(kNothingHeard) || since(kRerouted) || since(kPasted)) return ::testing::AssertionSuccess();
            std::cout << "the program heard nothing of the dictation; said again\n";
        }
        return ::testing::AssertionFailure() << "the program heard nothing of three dictations\n" << program->log();
    }

    // What the program shows that tells where the words went, as a screen reader reads it.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& e : testsupport::shownElements(program->pid()))
            if (e.name.find("your text is in the Notepad") != std::string::npos &&
                std::find(out.begin(), out.end(), e.name) == out.end())
                out.push_back(e.name);
        return out;
    }

    Session session;
    std::optional<Program> program;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
};

TEST_P(DictationIntoAFileView, TheWordsGoToTheNotepadAndTheUserIsToldThereIsNoTextField) {
    const std::string name = targetName(GetParam());
    auto started = Target::start(session, GetParam());
    ASSERT_TRUE(started) << started.error().description;
    Target& manager = **started;
    std::unique_ptr<testsupport::TextFieldReader> notepad;
    std::string notepadText;
    int inNotepad = 0, toldNoField = 0, pasted = 0;
    for (int i = 1; i <= kDictations; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i) + " of " + std::to_string(kDictations));
        // Back in the file manager, its view with the keyboard as it had it.
        ASSERT_TRUE(session.focus(manager.window()));
        std::size_t logBefore = 0;
        ASSERT_TRUE(dictateToTheEnd(logBefore));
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

        std::vector<std::string> told;
        testsupport::waitUntil([&] { return !(told = notices()).empty(); }, 10s);
        const bool toldTheTruth = !told.empty() && std::all_of(told.begin(), told.end(), [](const std::string& n) {
            return n.find(kToldNoField) != std::string::npos;
        });
        EXPECT_TRUE(toldTheTruth) << "told: " << ::testing::PrintToString(told);
        toldNoField += toldTheTruth;
        // No dialog of the file manager's: it was not pasted into.
        const auto windows = session.x().windowsOf(manager.pid());
        EXPECT_EQ(windows.size(), 1u) << describeWindows(session, manager.pid());
        std::cout << name << ", dictation " << i << ": " << (landed ? "in the Notepad" : "not in the Notepad")
                  << (told.empty() ? std::string(", told nothing") : ", told \"" + told.front() + "\"")
                  << (noField ? "" : ", pasted") << "\n";
    }
    std::cout << name << ": " << kDictations << " dictations: in the Notepad " << inNotepad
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
}  // namespace fileviews
}  // namespace e2e
