// A dictation that cannot be inserted goes to the Notepad, which opens with
// the words, and the toast says why. Here the target is the suite's
// Chromium-class field that never reads its paste (a browser whose paste key
// was swallowed), so the program cannot confirm the paste: "The paste could
// not be confirmed — your text is in the Notepad." On the suite's desktop
// (openbox) that reason must be seen in front of the Notepad for as long as
// it shows, on the screen's pixels too, and a screen reader must hear it.
// The user closes the Notepad and dictates again: the Notepad shown again
// must not cover it either.

#include <gtest/gtest.h>

#include <iostream>

#include "e2e/Audio.h"
#include "e2e/ChromiumClassField.h"
#include "e2e/Session.h"
#include "e2e/Toast.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr int kRounds = 2;
constexpr const char* kNotepad = "Quon Notepad";
constexpr const char* kToldUnconfirmed = "The paste could not be confirmed \u2014 your text is in the Notepad.";
constexpr const char* kRerouted = "; rerouting ";

class ToastOverTheNotepad : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        screenReader.emplace(session);  // listening before the program starts
        ASSERT_TRUE(launchReady(session, program));
        screenReader->follow(program->pid());
        ASSERT_TRUE(startChromiumClassField(session, "never", reads, field, window));
    }
    void TearDown() override {
        if (field) field->stop();
        endRoad(session, program, HasFailure());
    }

    bool notepadShown() const { return waitForWindow(session, program->pid(), kNotepad, 0s).has_value(); }


    Session session;
    std::optional<ScreenReader> screenReader;
    std::optional<Program> program;
    std::optional<testsupport::Process> field;
    std::uint64_t window = 0;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
    std::filesystem::path reads = session.desktop.sandbox().root() / "field-reads.txt";
};

TEST_F(ToastOverTheNotepad, TheReasonADictationWentToTheNotepadIsSeenInFrontOfItAndHeardByAScreenReader) {
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("dictation " + std::to_string(round));
        ASSERT_TRUE(session.focus(window));
        ASSERT_TRUE(session.setClipboard("the user's own clipboard " + std::to_string(round)));
        const std::size_t rerouted = program->logged(kRerouted), told = screenReader->heardSoFar();
        ASSERT_TRUE(dictateUntilHeard(session, *program, speech));
        ASSERT_TRUE(testsupport::waitUntil([&] { return program->logged(kRerouted) > rerouted; }, 30s))
            << "the words were not rerouted to the Notepad\n" << program->log();

        const auto met = screenReader->met(kToldUnconfirmed, told);
        EXPECT_TRUE(met);
        if (met) std::cout << "dictation " << round << ": the toast was " << met.message() << "\n";
        EXPECT_TRUE(notepadShown()) << describeWindows(session, program->pid());

        // The user closes the Notepad.
        auto done = pressButton(program->pid(), "Done");
        ASSERT_TRUE(done) << done.error().description;
        ASSERT_TRUE(testsupport::waitUntil([&] { return !notepadShown(); }, 10s))
            << describeWindows(session, program->pid());
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
