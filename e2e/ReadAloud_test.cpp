// Read-aloud of a paragraph that the user has selected in another
// program, with the system voice: the speakers are recorded from before the
// gesture to the end of the reading, and every sentence must be in it, in
// order, as the system voice says it (compared sound with sound: a
// recogniser that mishears a third of this voice's words would fail a good
// reading now and then). Then the program must still answer: a second
// reading is heard and SIGTERM ends it within three seconds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "e2e/Audio.h"
#include "e2e/ChromiumClassField.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/UnnamedControls.h"
#include "e2e/Targets.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

const std::vector<std::string> kSentences{
    "The library opens at nine in the morning.",
    "Please return your books before the end of the month.",
    "Thank you for reading with us.",
};

std::string paragraph() {
    std::string out;
    for (const auto& s : kSentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Which of `kSentences` `samples` holds; when espeak-ng cannot say them, none.
SentencesPlayed playedOf(const std::vector<std::int16_t>& samples) {
    auto played = sentencesPlayed(kSentences, samples);
    if (played) return *played;
    return {kSentences, std::vector<double>(kSentences.size(), 0), played.error().description + "\n"};
}

// The measuring itself, on speech whose sentences and pauses are known:
// espeak-ng's voice (the system voice's own engine), a pause of 0.6 s after
// each sentence, and a second of silence before.
TEST(ReadAloudMeasure, FindsEachSentenceOfKnownSpeechAndMeasuresItsPauses) {
    std::vector<std::int16_t> samples(SpeakersRecording::kRate, 0);
    for (const auto& sentence : kSentences) {
        auto speech = speechSamples(sentence);
        ASSERT_TRUE(speech) << speech.error().description;
        samples.insert(samples.end(), speech->begin(), speech->end());
        samples.resize(samples.size() + SpeakersRecording::kRate * 6 / 10, 0);
    }
    const auto played = playedOf(samples);
    EXPECT_THAT(played.missing, ::testing::IsEmpty()) << played.report;
    const Levels levels = levelsOf(samples);
    ASSERT_TRUE(levels.firstAudio());
    EXPECT_NEAR(*levels.firstAudio(), 1.0, 0.05);
    // espeak-ng's own silence at a sentence's edges adds to the pause.
    EXPECT_GE(levels.longestGap(), 0.55);
    EXPECT_LE(levels.longestGap(), 0.9);
    EXPECT_GE(levels.trailingSilence(), 0.55);
}

class ReadAloud : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    // Waits until sound has come after `from` and then stopped for `silence`.
    Levels waitForTheReading(std::size_t from, std::chrono::milliseconds timeout) {
        Levels levels;
        testsupport::waitUntil(
            [&] {
                levels = levelsOf(speakers->samples(from));
                return levels.audible() && levels.trailingSilence() >= 3.0;
            },
            timeout);
        return levels;
    }

    Session session;
    std::optional<Program> program;
    std::unique_ptr<SpeakersRecording> speakers;
};

TEST_F(ReadAloud, EverySentenceOfTheSelectionIsHeardAndTheProgramStillAnswersAfterwards) {
    auto started = Target::start(session, TargetKind::gtk, paragraph());
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    session.x().chord({"Control_L", "a"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return target.allSelected(); }, 10s)) << "the paragraph is not selected";
    const std::string marker = "the user's own clipboard";
    ASSERT_TRUE(session.setClipboard(marker));
    auto recording = SpeakersRecording::start(session, artifactsFolder() / "speakers.raw");
    ASSERT_TRUE(recording) << recording.error().description;
    speakers = std::move(*recording);

    const std::size_t pressed = speakers->position();
    session.x().chord(gestures::kReadAloudKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return levelsOf(speakers->samples(pressed)).audible(); }, 20s))
        << "nothing was heard within 20 s of the gesture\n" << program->log();
    // The panel tells the speed as the user hears it: the voice's normal
    // one; each of its controls carries its name.
    testsupport::ShownElements panel;
    const auto rateShown = [&] {
        panel = testsupport::shownElements(program->pid());
        return testsupport::countShown(panel, "1.00x", "label") > 0;
    };
    EXPECT_TRUE(testsupport::waitUntil(rateShown, 10s)) << testsupport::describeShown(panel);
    EXPECT_TRUE(noUnnamedControls(unnamedControls(panel, "the read-aloud panel")));
    const Levels levels = waitForTheReading(pressed, 90s);
    const auto samples = speakers->samples(pressed);
    writeWav(artifactsFolder() / "reading.wav", samples, SpeakersRecording::kRate);
    EXPECT_GE(levels.trailingSilence(), 3.0) << "the reading did not end within 90 s";

    // Every sentence is heard, in order.
    const auto played = playedOf(samples);
    EXPECT_THAT(played.missing, ::testing::IsEmpty()) << played.report << program->log();
    RecordProperty("sentences", played.report);
    std::stringstream segments;
    for (const auto& [from, to] : levels.segments) segments << " " << from << "-" << to;
    RecordProperty("audible_seconds", segments.str());
    recordFigure("readaloud.first_audio", {*levels.firstAudio()});
    // The longest silence inside the reading (between sentences, where a
    // voice pauses longest), counted only when it read them all.
    if (played.missing.empty()) recordFigure("readaloud.longest_gap", {levelsOf(samples, -45, 0).longestGap()});
    // How far the least similar sentence stood above the line (kPlayedSimilarity).
    recordFigure("readaloud.sentence_match",
                 {*std::min_element(played.similarities.begin(), played.similarities.end())});
    EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == marker; }, 10s))
        << "the clipboard holds \"" << session.clipboard() << "\"";
    EXPECT_EQ(target.text(), paragraph()) << "the selected text changed";

    // Still answering: a second reading is heard, then SIGTERM ends the program.
    ASSERT_TRUE(program->running()) << program->log();
    const std::size_t again = speakers->position();
    session.x().chord(gestures::kReadAloudKeys);
    EXPECT_TRUE(testsupport::waitUntil([&] { return levelsOf(speakers->samples(again)).audible(); }, 20s))
        << "a second reading was not heard\n" << program->log();
    EXPECT_GE(waitForTheReading(again, 90s).trailingSilence(), 3.0) << "the second reading did not end";
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM\n" << program->log();
}

// A Notepad that opened by itself beside the program the user is in (a
// copy of a dictation's words whose paste was not seen read, shown without
// the keyboard) leaves read-aloud to the user: in their program, the
// paragraph they select is read aloud, the Notepad still open.
TEST_F(ReadAloud, TheSelectionIsReadBesideANotepadThatOpenedByItself) {
    const auto root = session.desktop.sandbox().root();
    ASSERT_TRUE(writeSpeech(kSentence, root / "speech.wav"));
    std::optional<testsupport::Process> field;
    std::uint64_t fieldWindow = 0;
    ASSERT_TRUE(startChromiumClassField(session, "never", root / "field-reads.txt", field, fieldWindow));
    ASSERT_TRUE(session.focus(fieldWindow));
    // The field never reads its paste: the program keeps the words in the Notepad too.
    const auto dictated = dictateUntilHeard(session, *program, root / "speech.wav");
    ASSERT_TRUE(dictated) << dictated.message();
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Quon Notepad", 30s))
        << "the words did not go to the Notepad\n" << describeWindows(session, program->pid()) << program->log();

    auto started = Target::start(session, TargetKind::gtk, paragraph());
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    ASSERT_TRUE(session.focus(target.window()));
    session.x().chord({"Control_L", "a"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return target.allSelected(); }, 10s)) << "the paragraph is not selected";
    auto recording = SpeakersRecording::start(session, artifactsFolder() / "speakers.raw");
    ASSERT_TRUE(recording) << recording.error().description;
    speakers = std::move(*recording);
    const std::size_t pressed = speakers->position();
    session.x().chord(gestures::kReadAloudKeys);
    const bool heard = testsupport::waitUntil([&] { return levelsOf(speakers->samples(pressed)).audible(); }, 20s);
    recordFigure("readaloud.beside_notepad.heard", {heard ? 1.0 : 0.0});
    ASSERT_TRUE(heard) << "nothing was heard within 20 s of the gesture\n" << program->log();
    EXPECT_GE(waitForTheReading(pressed, 90s).trailingSilence(), 3.0) << "the reading did not end within 90 s";
    const auto played = playedOf(speakers->samples(pressed));
    EXPECT_THAT(played.missing, ::testing::IsEmpty()) << played.report << program->log();
    EXPECT_TRUE(waitForWindow(session, program->pid(), "Quon Notepad", 1s)) << "the Notepad closed";
}

}  // namespace
}  // namespace e2e
