// The Notepad as a user meets it: its gesture opens it in front of the
// program they were working in, it listens at once, typed and dictated words
// land in it, Copy puts its text on the clipboard, Done closes it and the
// gesture brings the same window back as they left it, its text started
// afresh as every opening does. And dictated words that find no field to go
// into land in it.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/Audio.h"
#include "e2e/DictationRoad.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/Words.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr const char* kNotepadTitle = "Quon Notepad";

class Notepad : public DictationRoad<> {
protected:

    // The Notepad's text as a screen reader reads it.
    std::optional<std::string> transcript() {
        if (!field) field = testsupport::TextFieldReader::find(program->pid());
        return field ? field->text() : std::nullopt;
    }
    // The window with the keyboard, by name.
    std::string focusedWindowName() {
        const auto focused = session.x().focusedWindow();
        for (pid_t pid : {program->pid(), target ? target->pid() : 0})
            for (const auto& w : session.x().windowsOf(pid))
                if (w.id == focused) return "\"" + w.name + "\" (" + std::to_string(w.id) + ")";
        return "window " + std::to_string(focused);
    }
    bool notepadShown() {
        for (const auto& w : session.x().windowsOf(program->pid()))
            if (w.name == kNotepadTitle) return true;
        return false;
    }
    // The user works in a GTK program and opens the Notepad with its gesture:
    // it comes to the front, with the keyboard.
    ::testing::AssertionResult openOverAProgram() {
        auto started = Target::start(session, TargetKind::gtk);
        if (!started) return ::testing::AssertionFailure() << started.error().description;
        target = std::move(*started);
        session.x().chord(gestures::kNotepadKeys);
        window = waitForWindow(session, program->pid(), kNotepadTitle, 20s);
        if (!window)
            return ::testing::AssertionFailure() << "no Notepad window\n" << describeWindows(session, program->pid())
                                                 << program->log();
        if (!testsupport::waitUntil([&] { return session.x().focusedWindow() == window->id; }, 10s))
            return ::testing::AssertionFailure() << "the Notepad is not in front with the keyboard: "
                                                 << focusedWindowName() << " is\n"
                                                 << describeWindows(session, program->pid());
        return ::testing::AssertionSuccess();
    }
    // Waits until the Notepad shows the sentence said, whole and in order,
    // and nothing else; the verdict on the text it shows last.
    ::testing::AssertionResult sentenceShown(std::chrono::milliseconds timeout) {
        auto verdict = landedWhole(kSentence, transcript().value_or(""));
        testsupport::waitUntil([&] { return bool(verdict = landedWhole(kSentence, transcript().value_or(""))); },
                               timeout);
        return verdict;
    }

    std::unique_ptr<testsupport::TextFieldReader> field;
    std::unique_ptr<Target> target;
    std::optional<WindowInfo> window;
};

TEST_F(Notepad, ItsGestureOpensItTypedAndDictatedWordsLandCopyWorksAndItComesBackAsTheUserLeftIt) {
    ASSERT_TRUE(openOverAProgram());
    session.screenshot("notepad-open");
    // It listens as soon as it opens.
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the Notepad did not open the microphone\n" << program->log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return transcript().has_value(); }, 10s))
        << "the Notepad shows no text to a screen reader";
    EXPECT_EQ(transcript(), "");

    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session.speak(speech));
    const auto dictated = sentenceShown(30s);
    EXPECT_TRUE(dictated) << "the dictated words did not land\n" << program->log();
    noteWords("dictated", dictated);
    // Typed words join them, where the caret is: at the end, behind every
    // dictated word (some may still be settling in front of them).
    auto typed = session.run({"xdotool", "type", "--delay", "30", " typed words"});
    ASSERT_TRUE(typed.ok()) << typed.describe();
    const std::string kTyped = " typed words";
    ::testing::AssertionResult joined = ::testing::AssertionFailure();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const std::string text = transcript().value_or("");
            if (!text.ends_with(kTyped)) {
                joined = ::testing::AssertionFailure() << "the text does not end with the typed words: \"" << text
                                                       << "\"";
                return false;
            }
            joined = landedWhole(kSentence, text.substr(0, text.size() - kTyped.size()));
            return bool(joined);
        },
        10s))
        << "typing lost or moved the dictated words: " << joined.message();

    // Copy: what another program reads from the clipboard is the Notepad's text.
    // The words said before the keys may still be settling in front of them:
    // the user copies what is shown, and again when it has changed.
    std::string copiedWhenShown;
    std::string pressFailed;
    const auto copiedWhatIsShown = [&] {
        if (const auto shown = transcript().value_or(""); shown != copiedWhenShown) {
            copiedWhenShown = shown;
            if (auto copied = pressButton(program->pid(), "Copy"); !copied) {
                pressFailed = copied.error().description;
                return true;
            }
        }
        return !session.clipboard().empty() && session.clipboard() == transcript();
    };
    EXPECT_TRUE(testsupport::waitUntil(copiedWhatIsShown, 20s))
        << "clipboard: \"" << session.clipboard() << "\", Notepad: \"" << transcript().value_or("") << "\"";
    ASSERT_EQ(pressFailed, "");

    // The user switches the rewrite bar to the agents, then Done closes it and the microphone.
    auto agents = pressButton(program->pid(), "Agents");
    ASSERT_TRUE(agents) << agents.error().description;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto shownNow = testsupport::shownElements(program->pid());
            return std::any_of(shownNow.begin(), shownNow.end(),
                               [](const auto& e) { return e.name.starts_with("Run agent: "); });
        },
        10s))
        << testsupport::describeShown(testsupport::shownElements(program->pid()));
    auto done = pressButton(program->pid(), "Done");
    ASSERT_TRUE(done) << done.error().description;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !notepadShown(); }, 10s)) << "Done left the Notepad open";
    EXPECT_TRUE(testsupport::waitUntil([&] { return !session.recordingFrom(program->pid()); }, 10s))
        << "the microphone stayed open after Done";

    // The gesture brings the same window back with the rewrite bar as it was;
    // the text starts afresh, as every opening of the Notepad does.
    field.reset();
    session.x().chord(gestures::kNotepadKeys);
    ASSERT_TRUE(waitForWindow(session, program->pid(), kNotepadTitle, 20s))
        << "the gesture did not open the Notepad again\n" << program->log();
    EXPECT_TRUE(testsupport::waitUntil([&] { return transcript() == ""; }, 10s))
        << "the reopened Notepad holds \"" << transcript().value_or("") << "\"";
    const auto shownNow = testsupport::shownElements(program->pid());
    EXPECT_TRUE(std::any_of(shownNow.begin(), shownNow.end(),
                            [](const auto& e) { return e.name.starts_with("Run agent: "); }))
        << "the rewrite bar forgot the agents\n" << testsupport::describeShown(shownNow);
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM\n" << program->log();
}

// Fault mended: each key typed while the Notepad listened restarted the
// recogniser at once, and a word said across the keys came out cut in two,
// as other words ("this is a test of a dick days", the keys, "so"). The
// user types while saying "dictation": the sentence arrives whole, in front
// of the keys; what is said after the pause comes after them.
TEST_F(Notepad, KeysTypedInTheMiddleOfASpokenWordLeaveTheSentenceWhole) {
    ASSERT_TRUE(openOverAProgram());
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the Notepad did not open the microphone\n" << program->log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return transcript().has_value(); }, 10s));
    const auto sentence = wordsOf(kSentence);
    // Said twice without a pause; the keys fall into the second "dictation".
    const std::string twice = std::string(kSentence) + " " + kSentence;
    const auto twiceSpoken = session.desktop.sandbox().root() / "twice.wav";
    ASSERT_TRUE(writeSpeech(twice, twiceSpoken));
    auto dictationAt = wordStartOf(twice, "dictation");
    auto systemAt = wordStartOf(twice, "system");
    ASSERT_TRUE(dictationAt && systemAt) << "espeak-ng gave no word positions";
    const double dictation = *dictationAt, system = *systemAt;

    // The user says the sentence once, and sees it arrive.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session.speak(speech));
    ASSERT_TRUE(sentenceShown(30s)) << "the dictated words did not land\n" << program->log();
    const std::size_t wordsBefore = wordsOf(transcript().value_or("")).size();

    // Then says it twice over, and once the first words show, types while
    // saying the second "dictation". What the microphone hears tells where
    // in the speech the keys fall.
    auto heard = SpeakersRecording::startMicrophone(session, artifactsFolder() / "microphone.raw");
    ASSERT_TRUE(heard) << heard.error().description;
    const std::size_t from = (*heard)->position();
    // Played with a deep buffer: a busy machine can then delay the speech,
    // but not cut a gap into it that would be a pause of the speaker's.
    auto player = session.spawn({"paplay", "--latency-msec=1000", "--device=speech", twiceSpoken.string()}, "paplay");
    ASSERT_TRUE(player) << player.error().description;
    std::optional<double> onset;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (onset = levelsOf((*heard)->samples(from)).firstAudio()).has_value(); }, 10s))
        << "the speech did not reach the microphone";
    const auto at = [&](double seconds) {
        return from + static_cast<std::size_t>((*onset + seconds) * SpeakersRecording::kRate);
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return wordsOf(transcript().value_or("")).size() >= wordsBefore + 3; }, 10s))
        << "the words said did not show: \"" << transcript().value_or("") << "\"";
    // Two fifths into the second "dictation".
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*heard)->position() >= at(dictation + 0.4 * (system - dictation)); },
                                       10s));
    for (const char* key : {"space", "n", "o", "t", "e"}) session.x().chord({key});
    const std::size_t keysDone = (*heard)->position();
    EXPECT_LT(keysDone, at(system)) << "the keys came after \"dictation\", too late to show anything";
    ASSERT_TRUE(testsupport::waitUntil([&] { return !player->running(); }, 20s));

    // Everything said before the pause is in front of the keys, in order,
    // nothing after them: the sentence three times over, the recogniser's
    // slips forgiven, but not a word cut in two where the keys fell (the
    // recogniser may mishear "dictation" or "system", but a cut leaves
    // neither of them near its spelling).
    const auto said = wordsOf(std::string(kSentence) + " " + twice);
    const std::size_t lastSentence = said.size() - sentence.size();
    std::string text;
    std::string verdict;
    const auto whole = [&] {
        text = transcript().value_or("");
        if (!text.ends_with(" note")) {
            verdict = "words after the keys";
            return false;
        }
        const auto a = alignWords(said, wordsOf(text.substr(0, text.size() - 5)));
        const auto all = a.whole(recogniserSlack(said.size()));
        const auto last = a.whole(recogniserSlack(sentence.size()), lastSentence, said.size());
        const bool wordAtTheKeys = a.heardAsSaid(lastSentence + 6) || a.heardAsSaid(lastSentence + 7);
        verdict = std::string(all.message()) + "; the last sentence: " +
                  std::string(last ? "whole" : "NOT whole") +
                  (wordAtTheKeys ? "" : ", neither \"dictation\" nor \"system\" near its spelling");
        return all && last && wordAtTheKeys;
    };
    const bool arrivedWhole = testsupport::waitUntil(whole, 20s);
    EXPECT_TRUE(arrivedWhole) << "the sentence did not arrive whole in front of the keys (" << verdict << "): \""
                              << text << "\"\n" << program->log();
    if (arrivedWhole) noteWords("before_the_keys", ::testing::AssertionSuccess() << verdict);

    // Said again after the pause: it lands after the keys, whole. A pause
    // the program hears as one: the microphone quiet for a second, well over
    // the shortest pause that ends a run (a busy machine only lengthens it).
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return levelsOf((*heard)->samples(from)).trailingSilence() >= 1.0; }, 10s))
        << "the microphone did not fall quiet after the speech";
    ASSERT_TRUE(session.speak(speech));
    ::testing::AssertionResult after = ::testing::AssertionFailure();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            text = transcript().value_or("");
            const auto keys = text.rfind(" note");
            after = landedWhole(kSentence, keys == std::string::npos ? "" : text.substr(keys + 5));
            return bool(after);
        },
        30s))
        << "the words after the pause did not land after the keys: " << after.message() << "\nthe whole text: \""
        << text << "\"";
    noteWords("after_the_keys", after);
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM\n" << program->log();
}

// A window without a text field has the focus (a message dialog): the
// dictated words must not be lost, they land in the Notepad, which shows them.
TEST_F(Notepad, DictatedWordsThatFindNoFieldLandInTheNotepad) {
    auto dialog = session.spawn({"zenity", "--info", "--title=A message", "--text=Nothing to type into here"},
                                "message");
    ASSERT_TRUE(dialog) << dialog.error().description;
    std::optional<WindowInfo> message;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto windows = session.x().windowsOf(dialog->pid());
            if (!windows.empty()) message = windows.back();
            return message.has_value();
        },
        30s));
    ASSERT_TRUE(session.focus(message->id));

    session.x().chord(gestures::kDictationKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the microphone did not open\n" << program->log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(session.speak(speech));
    session.x().chord(gestures::kDictationKeys);

    window = waitForWindow(session, program->pid(), kNotepadTitle, 30s);
    ASSERT_TRUE(window) << "the words went nowhere: no Notepad\n"
                        << describeWindows(session, program->pid()) << program->log();
    const auto landed = sentenceShown(15s);
    EXPECT_TRUE(landed) << "the Notepad holds other words\n" << program->log();
    noteWords("in_the_notepad", landed);
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM\n" << program->log();
}

}  // namespace
}  // namespace e2e
