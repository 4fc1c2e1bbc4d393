#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "Parlowen/notepad/testing/NotepadFixture.h"
#include "platform/runtime/testing/FakeWorkerPool.h"
#include "platform/speech/testing/FakeSpeechRecognizer.h"

namespace parlowen {
namespace {

using namespace notepadtest;
using platform::LogLevel;
using platform::FakeReply;
using Merged = NotepadCoordinator::Merged;

TEST(NotepadMergePartial, SlotsAndSeparators) {
    struct Case {
        std::string displayed;
        std::optional<std::size_t> slot;
        std::string partial;
        Merged merged;
    };
    const Case cases[] = {
        {"", std::nullopt, "P", {"P", 0}},
        {"Hello", std::nullopt, "P", {"Hello P", 6}},
        {"Hello ", std::nullopt, "P", {"Hello P", 6}},
        {"Hello\n", std::nullopt, "P", {"Hello\nP", 6}},
        {"Hello\t", std::nullopt, "P", {"Hello\tP", 6}},
        {"Hello world", 6, "P", {"Hello P", 6}},          // replaces the slot
        {"Hello world", 11, "there", {"Hello worldthere", 11}},  // a slot at the very end
        {"Hello world", 12, "P", {"Hello world P", 12}},  // past the end: a new slot
        {"Hi 👍🏽 ok", 5, "P", {"Hi 👍🏽 P", 5}},            // one character for the toned emoji
        {"👨‍👩‍👧", std::nullopt, "P", {"👨‍👩‍👧 P", 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotepadCoordinator::mergePartial(c.displayed, c.slot, c.partial), c.merged)
            << c.displayed << " / " << c.slot.value_or(999);
}

TEST_F(NotepadFixture, OpenStartsRecordingAndOpenWhileOpenChangesNothing) {
    openRecording();
    EXPECT_TRUE(notepad->isOpen().get());
    EXPECT_TRUE(logs->contains("notepad open", LogLevel::info));
    EXPECT_TRUE(logs->contains("notepad recording started", LogLevel::info));
    EXPECT_EQ(engine().prepared, microphone->inputFormat());
    EXPECT_TRUE(microphone->isRunning());
    say("hello");
    notepad->open();
    main.runUntilIdle();
    EXPECT_EQ(text(), "hello");
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_EQ(engine().starts, 1);
}

// Successive partials land exactly where the pure merge puts them, also where
// a partial's first character joins the one before the slot.
TEST_F(NotepadFixture, SuccessivePartialsMergeAsThePureMergeDoes) {
    const std::vector<std::vector<std::string>> runs = {
        {"hello", "hello world", "help", "", "hello again"},
        {"caf", "e\u0301 au lait", "cafe", "\u0301"},           // a combining accent starts a partial
        {"line\r", "\nnext", "line\r\nnext", "\xF0\x9F\x87\xAB"},  // CR then LF; a flag half
        {"\xF0\x9F\x87\xB7", "ok", "\xE2\x80\x8D\xF0\x9F\x91\xA6 x"},  // ZWJ start
    };
    openRecording();
    for (const auto& run : runs) {
        type(text() + "Seed \xF0\x9F\x91\xA9");  // an edit, then a pause: a new run in a new slot
        pause();
        std::string expected = text();
        std::optional<std::size_t> slot;
        for (const auto& partial : run) {
            say(partial);
            auto merged = NotepadCoordinator::mergePartial(expected, slot, partial);
            expected = merged.text;
            slot = merged.slotStart;
            ASSERT_EQ(text(), expected) << partial;
        }
    }
}

TEST_F(NotepadFixture, AMissingPermissionKeepsItClosed) {
    speechPermission.setRawStatus(1);  // denied
    permissions.refresh();
    notepad->open();
    notepad->openWithSeedText("seed");
    main.runUntilIdle();
    EXPECT_FALSE(notepad->isOpen().get());
    EXPECT_TRUE(engines.empty());
    EXPECT_TRUE(logs->contains("notepad open refused: permissions missing", LogLevel::error));
    EXPECT_TRUE(logs->contains("notepad openWithSeedText refused: permissions missing", LogLevel::error));
}

TEST_F(NotepadFixture, SeedOpensPausedOrIsAppendedAsAnEdit) {
    notepad->openWithSeedText("first thought");
    main.runUntilIdle();
    EXPECT_TRUE(notepad->isOpen().get());
    EXPECT_FALSE(notepad->isRecording().get());
    EXPECT_EQ(text(), "first thought");
    EXPECT_EQ(notepad->saveState().get(), SaveState::idle());
    EXPECT_TRUE(logs->contains("notepad open with seed: 13 chars"));

    notepad->startRecording();
    main.runUntilIdle();
    say("spoken words");
    EXPECT_EQ(text(), "first thought spoken words");
    // Appended while a partial is on display: the seed is the user's text
    // from now on, as if typed; the words being said finish in front of it.
    notepad->openWithSeedText("second");
    main.runUntilIdle();
    EXPECT_EQ(text(), "first thought spoken words\n\nsecond");
    EXPECT_TRUE(logs->contains("notepad openWithSeedText called while already open; appending", LogLevel::error));
    EXPECT_EQ(engine().newRunsAsked, 1);
    say("spoken words here");
    EXPECT_EQ(text(), "first thought spoken words here\n\nsecond");
    pause();
    say("more");
    EXPECT_EQ(text(), "first thought spoken words here\n\nsecond more");
    EXPECT_TRUE(notepad->isRecording().get());
    EXPECT_EQ(engine().starts, 1) << "one recognition session throughout";

    notepad->close();
    notepad->open();
    main.runUntilIdle();
    EXPECT_EQ(text(), "");
    notepad->openWithSeedText("alone");
    EXPECT_EQ(text(), "alone");  // an empty text takes the seed without an empty line
}

TEST_F(NotepadFixture, TypingDuringAPartialCancelsThePolishAndTheNextPartialLandsAfterIt) {
    languageModel.replyNext(FakeReply::text("Hello world.", 500ms));
    openRecording();
    say("hello world");
    main.advance(1s);  // the pause: the polish starts
    ASSERT_TRUE(polishing());
    type("hello world and typed");
    EXPECT_FALSE(polishing());
    main.runUntilIdle();
    EXPECT_EQ(engine().newRunsAsked, 1);
    EXPECT_TRUE(logs->contains("notepad: user edit detected; partial slot invalidated (chars=21)"));
    EXPECT_TRUE(logs->contains("notepad: restarting engine accumulator (user edit)"));
    main.advance(1s);
    EXPECT_EQ(text(), "hello world and typed");  // the polish's answer never landed

    pause();
    say("next");
    say("next words");
    EXPECT_EQ(text(), "hello world and typed next words");
}

// Until the speaker pauses, the run's words keep coming into the slot: in
// front of what was typed after it, where the user left it when the typing
// came before it; and only the words after those on display when the user
// changed the partial itself.
TEST_F(NotepadFixture, TheWordsUnderWayWhenTheUserEditsFinishBeforeTheNextRunBegins) {
    struct Case {
        const char* name;
        std::string edited;      // the text as the user leaves it
        std::string runGoesOn;   // the run's next partial
        std::string afterRun;    // then the text
        std::string nextRun;     // after the pause, the next run's partial
        std::string afterNext;   // then the text
    };
    const Case cases[] = {
        {"typed after the partial", "Notes: this is a dic (sic)", "this is a dictation system",
         "Notes: this is a dictation system (sic)", "next", "Notes: this is a dictation system (sic) next"},
        {"typed in front of it", "My notes: this is a dic", "this is a dictation system",
         "My notes: this is a dictation system", "next", "My notes: this is a dictation system next"},
        {"the partial itself changed", "Notes: this is a dick", "this is a dictation system",
         "Notes: this is a dick system", "next", "Notes: this is a dick system next"},
        {"all of it deleted", "", "this is a dictation system", "system", "next", "system next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notepad->openWithSeedText("Notes:");
        notepad->startRecording();
        main.runUntilIdle();
        say("this is a");
        say("this is a dic");
        type(c.edited);
        EXPECT_EQ(engine().newRunsAsked, 1);
        say(c.runGoesOn);
        EXPECT_EQ(text(), c.afterRun);
        pause();
        say(c.nextRun);
        EXPECT_EQ(text(), c.afterNext);
        notepad->close();
    }
}

TEST_F(NotepadFixture, APartialQueuedWhenTheUserTypesLandsInFrontOfTheTyping) {
    openRecording();
    say("hello");
    engine().say("hello again");  // queued for the main executor, then the user types
    type("hello, typed");
    main.runUntilIdle();
    EXPECT_EQ(text(), "hello again, typed");
    pause();
    say("new run");
    EXPECT_EQ(text(), "hello again, typed new run");
    // An edit with nothing of the run in the text asks for no new run.
    type("hello again, typed new run.");
    pause();
    type("hello again, typed new run. ");
    EXPECT_EQ(engine().newRunsAsked, 2);
}

TEST_F(NotepadFixture, AnAcceptedPolishReplacesFromTheSlotAndRestartsTheRun) {
    languageModel.replyNext(FakeReply::text(" Second sentence. ", 300ms));
    notepad->openWithSeedText("First line.");
    notepad->startRecording();
    main.runUntilIdle();
    say("second sentence");
    EXPECT_EQ(text(), "First line. second sentence");
    main.advance(999ms);
    EXPECT_FALSE(polishing());
    main.advance(1ms);
    EXPECT_TRUE(polishing());
    main.advance(300ms);
    EXPECT_EQ(text(), "First line. Second sentence.");
    EXPECT_FALSE(polishing());
    EXPECT_EQ(engine().newRunsAsked, 1);
    EXPECT_TRUE(logs->contains("notepad: restarting engine accumulator (pause-boundary polish)"));
    ASSERT_EQ(languageModel.calls().size(), 1u);
    EXPECT_THAT(languageModel.calls()[0].prompt, ::testing::HasSubstr("\nsecond sentence\n"));
    EXPECT_EQ(languageModel.calls()[0].instructions, NotepadCoordinator::punctuationPolishPrompt);

    // Words of the run said after the polished ones follow them; so do the next run's.
    say("second sentence third");
    EXPECT_EQ(text(), "First line. Second sentence. third");
    pause();
    say("fourth");
    EXPECT_EQ(text(), "First line. Second sentence. third fourth");
}

TEST_F(NotepadFixture, APolishIsDroppedWhenThePartialChangedOrTimesOut) {
    languageModel.replyNext(FakeReply::text("Hello.", 500ms));
    openRecording();
    say("hello");
    main.advance(1s);
    say("hello there");  // arrives while the polish runs
    main.advance(500ms);
    EXPECT_EQ(text(), "hello there");
    EXPECT_FALSE(polishing());

    // The next pause polishes the newer partial; this one takes too long.
    languageModel.replyNext(FakeReply::text("Hello there.", 3s));
    main.advance(500ms);
    EXPECT_TRUE(polishing());
    main.advance(2500ms);
    EXPECT_FALSE(polishing());
    EXPECT_EQ(text(), "hello there");
    EXPECT_TRUE(logs->contains("notepad polish bypassed:", LogLevel::debug));
    EXPECT_EQ(languageModel.calls().size(), 2u);
}

TEST_F(NotepadFixture, NoPolishWhenStoppedWithinThePauseOrSwitchedOffOrUnavailable) {
    openRecording();
    say("left as heard");
    main.advance(900ms);
    notepad->stopRecording();
    main.advance(5s);
    EXPECT_EQ(text(), "left as heard");
    EXPECT_TRUE(languageModel.calls().empty());
    EXPECT_EQ(engine().cancels, 1);
    EXPECT_FALSE(notepad->hasEngine());
    EXPECT_TRUE(logs->contains("notepad recording stopped"));

    for (int variant = 0; variant < 3; ++variant) {
        prefs.polishPunctuationEnabled.set(variant != 0);
        prefs.aiRefinementEnabled.set(variant != 1);
        languageModel.setAvailability(variant == 2 ? platform::LanguageModelAvailability::deviceNotEligible
                                                   : platform::LanguageModelAvailability::available);
        notepad->startRecording();
        main.runUntilIdle();
        say("words");
        main.advance(2s);
        EXPECT_FALSE(polishing()) << variant;
        notepad->stopRecording();
    }
    EXPECT_TRUE(languageModel.calls().empty());
    // A partial that arrives after the stop is ignored.
    engines.front()->say("late");
    main.runUntilIdle();
    EXPECT_EQ(text().find("late"), std::string::npos);
}

TEST_F(NotepadFixture, LevelsPublishAtMostEvery67Milliseconds) {
    openRecording();
    int publications = 0;
    auto sub = notepad->amplitudes().stream().dropFirst().subscribe([&](const std::vector<float>& levels) {
        ++publications;
        EXPECT_EQ(levels.size(), 30u);
    });
    platform::PcmBuffer loud(microphone->inputFormat(), 1024);
    for (std::uint32_t f = 0; f < 1024; ++f) loud.setSample(0, f, 0.5f);
    loud.setFrameLength(1024);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(microphone->deliver(loud));
        main.advance(1ms);
    }
    EXPECT_GE(publications, 1);
    EXPECT_LE(publications, 2);
    EXPECT_GT(notepad->amplitudes().get().back(), 0.0f);
    EXPECT_EQ(engine().appended.load(), 100);  // straight from the capture thread

    notepad->stopRecording();
    EXPECT_EQ(notepad->amplitudes().get(), std::vector<float>(30, 0.0f));
    EXPECT_FALSE(microphone->deliver(loud));
}

TEST_F(NotepadFixture, BuffersFromTheCaptureThreadReachTheEngine) {
    openRecording();
    std::vector<platform::PcmBuffer> buffers;
    for (int i = 0; i < 50; ++i) {
        platform::PcmBuffer b(microphone->inputFormat(), 1024);
        b.setFrameLength(1024);
        buffers.push_back(std::move(b));
    }
    microphone->pushFromWorker(std::move(buffers));
    microphone->joinWorker();
    EXPECT_EQ(engine().appended.load(), 50);
    main.runUntilIdle();
}

// Fault mended: each keystroke restarted the recogniser at once. A word said
// across the keystrokes was cut in two: its first half heard by one run, the
// rest by the next, each as other words ("this is a test of a dick days",
// the keys, "so"). Now the run goes on to the speaker's pause: the word, and
// the words after it up to the pause, arrive whole, in front of the typing;
// what is said after the pause comes after it. Here the system recogniser's
// engine runs on a fake recogniser that hears each buffer's mark as a
// syllable, and a word only whole when one task hears all of it.
TEST_F(NotepadFixture, TypingInTheMiddleOfAWordLeavesTheWordWhole) {
    auto recognizer = std::make_shared<platform::FakeSpeechRecognizer>();
    platform::FakeWorkerPool pool;
    systemEngines = NotepadCoordinator::systemRecognizerEngines(
        "en-US", [&](const std::optional<std::string>&) { return recognizer; }, pool);
    constexpr float kHush = 1e-4f;
    const std::map<float, std::string> syllables = {
        {0.25f, "this is a test of the"}, {0.5f, "dic"}, {0.55f, "ta"}, {0.6f, "tion"}, {0.75f, "system"}, {0.8f, "next"}};
    // 21 ms buffers of one syllable's mark, as loud as it.
    auto speak = [&](float mark, int buffers) {
        platform::PcmBuffer buffer(microphone->inputFormat(), 1024);
        for (std::uint32_t f = 0; f < 1024; ++f) buffer.setSample(0, f, mark);
        buffer.setFrameLength(1024);
        for (int i = 0; i < buffers; ++i) ASSERT_TRUE(microphone->deliver(buffer));
    };
    // What a task heard: its syllables in order, those of one word joined,
    // and a part of a word heard as some other word.
    auto heard = [&](int task) {
        const std::map<std::string, std::string> misheard = {
            {"dic", "dick"}, {"dicta", "dictator"}, {"tation", "station"}, {"tion", "shun"}, {"ta", "tar"}};
        std::vector<std::string> words;
        float last = 0;
        for (float mark : recognizer->task(task)->request->marks()) {
            if (mark == last || mark == kHush) continue;
            const bool continuesAWord = (mark == 0.55f || mark == 0.6f) && (last == 0.5f || last == 0.55f);
            if (continuesAWord) words.back() += syllables.at(mark);
            else words.push_back(syllables.at(mark));
            last = mark;
        }
        std::string said;
        for (const auto& w : words) said += (said.empty() ? "" : " ") + (misheard.contains(w) ? misheard.at(w) : w);
        return said;
    };
    auto runPool = [&] {
        while (pool.size() > 0) pool.run(0);
        main.runUntilIdle();
    };

    notepad->open();
    main.runUntilIdle();
    runPool();
    ASSERT_TRUE(notepad->isRecording().get());
    speak(0.25f, 40);
    recognizer->emitResult(0, heard(0));
    main.runUntilIdle();
    speak(0.5f, 10);
    recognizer->emitResult(0, heard(0));
    main.runUntilIdle();
    EXPECT_EQ(text(), "this is a test of the dick");

    // Keys typed as "dic" is said, and on through the rest of the word.
    type("this is a test of the dick (");
    runPool();
    speak(0.55f, 8);
    type("this is a test of the dick (s");
    runPool();
    speak(0.6f, 8);
    type("this is a test of the dick (si");
    type("this is a test of the dick (sic)");
    runPool();
    speak(0.75f, 20);
    speak(kHush, 20);  // the speaker pauses
    speak(0.8f, 10);
    runPool();
    ASSERT_GE(recognizer->taskCount(), 1);
    recognizer->emitResult(0, heard(0), true);
    main.runUntilIdle();
    runPool();
    EXPECT_EQ(text(), "this is a test of the dictation system (sic)");
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_FALSE(recognizer->task(0)->cancelled());
    recognizer->emitResult(1, heard(1));
    main.runUntilIdle();
    EXPECT_EQ(text(), "this is a test of the dictation system (sic) next");
    notepad->close();
}

TEST_F(NotepadFixture, FailuresToStartLeaveItNotRecording) {
    engineInitError = platform::Error::make("AppleSpeechEngine.AppleSpeechError", 0, "recognizerUnavailable",
                                            "The operation couldn't be completed.");
    notepad->open();
    main.runUntilIdle();
    EXPECT_TRUE(notepad->isOpen().get());
    EXPECT_FALSE(notepad->isRecording().get());
    EXPECT_TRUE(logs->contains("notepad engine init failed: The operation couldn't be completed.", LogLevel::error));

    engineInitError.reset();
    microphone->failStartWith(platform::Error::make("audio", 5, "server", "Connection refused"));
    notepad->startRecording();
    main.runUntilIdle();
    EXPECT_FALSE(notepad->isRecording().get());
    EXPECT_FALSE(notepad->hasEngine());
    EXPECT_EQ(engine().cancels, 1);
    EXPECT_TRUE(logs->contains("notepad recording start failed:", LogLevel::error));

    // The next start works.
    microphone->failStartWith(std::nullopt);
    notepad->startRecording();
    main.runUntilIdle();
    EXPECT_TRUE(notepad->isRecording().get());
}

TEST_F(NotepadFixture, AStartThatIsStillPendingRefusesASecondAndAStopLeavesTheMicrophoneOff) {
    nextStartDelay = 200ms;
    notepad->open();
    main.runUntilIdle();
    notepad->startRecording();  // before the first reached the microphone
    main.advance(200ms);
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_TRUE(notepad->isRecording().get());

    notepad->stopRecording();
    notepad->startRecording();
    main.runUntilIdle();
    notepad->stopRecording();  // while the second start is pending
    main.advance(1s);
    EXPECT_FALSE(notepad->isRecording().get());
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_FALSE(notepad->hasEngine());
}

TEST_F(NotepadFixture, ThePerApplicationRuleAddsHintsAndSuggestsItsTone) {
    prefs.dictationContextualPhrases.set({"Parlowen", "Quon"});
    PerAppRule rule;
    rule.bundleId = "org.gnome.Evolution";
    rule.appName = "Evolution";
    rule.toneID = "email";
    rule.extraContextualPhrases = {"Quon", "Kelvatrum", "Kelvatrum"};
    prefs.perAppRules.set({rule});
    workspace.addApplication({.processIdentifier = 42, .bundleIdentifier = "org.gnome.Evolution",
                              .localizedName = "Evolution"});
    workspace.setFrontmost(42);
    openRecording();
    EXPECT_EQ(engine().hints, (std::vector<std::string>{"Parlowen", "Quon", "Kelvatrum"}));
    EXPECT_EQ(notepad->suggestedToneID().get(), "email");
    EXPECT_TRUE(logs->contains("notepad per-app rule active: Evolution toneID=email", LogLevel::info));
    notepad->close();
    EXPECT_EQ(notepad->suggestedToneID().get(), std::nullopt);

    workspace.setFrontmost(std::nullopt);
    notepad->open();
    main.runUntilIdle();
    EXPECT_EQ(engine().hints, (std::vector<std::string>{"Parlowen", "Quon"}));
    EXPECT_EQ(notepad->suggestedToneID().get(), std::nullopt);
}

TEST_F(NotepadFixture, VoiceCommandsApplyToEachPartial) {
    prefs.enabledVoiceCommands.set({VoiceCommand::scratchThat});
    openRecording();
    say("first sentence. second scratch that");
    EXPECT_EQ(text(), "first sentence.");
}

TEST_F(NotepadFixture, CloseLearnsTheTextAndStopsEverything) {
    prefs.learnFromDictation.set(true);
    openRecording();
    say("Kelvatrum Kelvatrum");
    notepad->close();
    EXPECT_FALSE(notepad->isOpen().get());
    EXPECT_FALSE(notepad->isRecording().get());
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_EQ(text(), "Kelvatrum Kelvatrum");  // kept until the next opening
    EXPECT_EQ(prefs.learnedVocabulary.get(), (std::map<std::string, std::int64_t>{{"Kelvatrum", 2}}));
    EXPECT_TRUE(logs->contains("notepad close"));
    logs->clear();
    notepad->close();
    EXPECT_TRUE(logs->lines().empty());
}

TEST_F(NotepadFixture, CopyPutsTheTextOnThePasteboardEvenWhenEmpty) {
    pasteboard.setString("something else");
    notepad->openWithSeedText("");
    notepad->copyToClipboard();
    EXPECT_EQ(pasteboard.string(), "");
    EXPECT_TRUE(logs->contains("notepad copied 0 chars to clipboard"));
    notepad->setDisplayedText("héllo 👍🏽");
    notepad->copyToClipboard();
    EXPECT_EQ(pasteboard.string(), "héllo 👍🏽");
    EXPECT_TRUE(logs->contains("notepad copied 7 chars to clipboard"));
}

TEST_F(NotepadFixture, SaveStatesReturnToIdleAfterTheirTimes) {
    notepad->openWithSeedText("note text");
    std::vector<SaveState> states;
    auto sub = notepad->saveState().stream().dropFirst().subscribe([&](const SaveState& s) { states.push_back(s); });

    auto h = platform::spawn(main, notepad->saveToAppleNotes());
    main.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(states, (std::vector<SaveState>{SaveState::saving(), SaveState::saved()}));
    EXPECT_TRUE(logs->contains("notepad saved to Apple Notes"));
    ASSERT_EQ(notes.scripts().size(), 1u);
    EXPECT_NE(notes.scripts()[0].noteHtml.find("<div>note text</div>"), std::string::npos);
    main.advance(2499ms);
    EXPECT_EQ(notepad->saveState().get(), SaveState::saved());
    main.advance(1ms);
    EXPECT_EQ(notepad->saveState().get(), SaveState::idle());

    // A failure stays 4 s; a save started within them is left alone by the pending reset.
    notes.answerNext(platform::NotesScriptOutcome::failed({-1743, "denied"}));
    platform::spawn(main, notepad->saveToAppleNotes());
    main.runUntilIdle();
    const std::string denied = ExportError::permissionDenied().description();
    EXPECT_EQ(notepad->saveState().get(), SaveState::failed(denied));
    EXPECT_TRUE(logs->contains("notepad save to Notes failed: " + denied, LogLevel::error));
    main.advance(3s);
    platform::spawn(main, notepad->saveToAppleNotes());  // succeeds within the 4 s
    main.runUntilIdle();
    EXPECT_EQ(notepad->saveState().get(), SaveState::saved());
    main.advance(1s);  // the failure's reset finds another state and leaves it
    EXPECT_EQ(notepad->saveState().get(), SaveState::saved());
    main.advance(1500ms);
    EXPECT_EQ(notepad->saveState().get(), SaveState::idle());

    notes.answerNext(platform::NotesScriptOutcome::failed({1, "disk full"}));
    platform::spawn(main, notepad->saveToAppleNotes());
    main.runUntilIdle();
    EXPECT_EQ(notepad->saveState().get(),
              SaveState::failed("Couldn't save the note in Documents → Parlowen: disk full"));
    main.advance(3999ms);
    EXPECT_NE(notepad->saveState().get(), SaveState::idle());
    main.advance(1ms);
    EXPECT_EQ(notepad->saveState().get(), SaveState::idle());

    states.clear();
    notepad->setDisplayedText("");
    platform::spawn(main, notepad->saveToAppleNotes());
    main.runUntilIdle();
    EXPECT_TRUE(states.empty());  // nothing to save
}

}  // namespace
}  // namespace parlowen
