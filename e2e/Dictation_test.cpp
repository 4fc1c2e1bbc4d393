// Dictation into programs users have: a GTK entry, a Qt field and a
// terminal, by pressing the gesture twice and by holding Right Option. The
// user focuses the program, has something of their own on the clipboard,
// gives the gesture, starts speaking about a second after the microphone
// opens and ends the gesture; the words must arrive in the field, the
// clipboard must come back as it was, and the gesture's own key must never
// reach the field. Each road is dictated three times; the time from the end
// of the gesture to the first text is a figure. One road has a hand-made
// link among the user's desktop entries, which the program reads when it
// asks which application is in front.
//
// A burst of quick presses with nothing said must end as it began: every
// press acted on, as many starts as stops, nothing left recording.
//
// And the default gesture ended with a person's timing, the user typing on
// at once: no key left held, every key arriving as typed.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/Audio.h"
#include "e2e/DictationRoad.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/Words.h"
#include "e2e/XDisplay.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr int kDictations = 3;

enum class GestureKind { pressTwice, hold };

struct Road {
    TargetKind target;
    GestureKind gesture;
    // The user's applications folder holds "a.desktop -> b", a link whose
    // target's name is shorter than ".desktop".
    bool linkedEntry = false;
};

std::string roadName(const Road& road) {
    return targetName(road.target) + (road.gesture == GestureKind::hold ? "_hold" : "_pressTwice") +
           (road.linkedEntry ? "_besideALinkedEntry" : "");
}
void PrintTo(const Road& road, std::ostream* out) { *out << roadName(road); }

// Checks `condition` every 5 ms (tighter than waitUntil: the moment is a figure).
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Dictation : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        if (GetParam().linkedEntry) {
            const std::filesystem::path folder =
                std::filesystem::path(session.environment().value("XDG_DATA_HOME")) / "applications";
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "b") << "notes\n";
            std::filesystem::create_symlink("b", folder / "a.desktop");
        }
        auto settings = SettingsFile::afterFirstRun();
        if (hold()) settings.json("dictationGesture", gestures::kHoldRightOption);
        ASSERT_TRUE(settings.write(session.settingsPath()));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    bool hold() const { return GetParam().gesture == GestureKind::hold; }
    void beginGesture() {
        if (hold()) session.x().keyDown(gestures::kRightOptionKey);
        else session.x().chord(gestures::kDictationKeys);
    }
    void endGesture() {
        if (hold()) session.x().keyUp(gestures::kRightOptionKey);
        else session.x().chord(gestures::kDictationKeys);
    }

    Session session;
    std::optional<Program> program;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
};

TEST_P(Dictation, TheWordsArriveTheClipboardComesBackAndTheGestureKeyNeverReachesTheField) {
    auto started = Target::start(session, GetParam().target);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    std::vector<double> delays;
    for (int i = 1; i <= kDictations; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i) + " of " + std::to_string(kDictations));
        const std::string marker = "the user's own clipboard " + std::to_string(i);
        ASSERT_TRUE(session.setClipboard(marker));
        const std::string before = target.text().value_or("");

        beginGesture();
        ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
            << "the microphone did not open\n" << program->log();
        std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
        ASSERT_TRUE(session.speak(speech));
        // Nothing reaches the field while the gesture lasts: not its key, not the live words.
        EXPECT_EQ(target.text(), before) << "the field changed before the gesture ended";
        endGesture();
        const auto ended = Clock::now();

        std::string first;
        ASSERT_TRUE(pollUntil(
            [&] {
                first = target.text().value_or(before);
                return first != before;
            },
            30s))
            << "no text arrived in the " << targetName(GetParam().target) << " target\n" << program->log();
        delays.push_back(secondsBetween(ended, Clock::now()));
        // The rest of the text, until the field has stayed the same for a second.
        const std::string text = target.settledText(first);
        ASSERT_TRUE(text.starts_with(before)) << "the field's earlier text changed: \"" << text << "\"";
        const std::string inserted = text.substr(before.size());
        // The sentence starts with no "d": one in front of it is the gesture's own key.
        const auto start = inserted.find_first_not_of(' ');
        EXPECT_TRUE(start == std::string::npos || (inserted[start] != 'd' && inserted[start] != 'D'))
            << "the gesture's key reached the field: \"" << inserted << "\"";
        const auto landed = landedWhole(kSentence, inserted);
        EXPECT_TRUE(landed) << "the field did not get the sentence said\n" << program->log();
        noteWords("dictation" + std::to_string(i), landed);
        EXPECT_TRUE(testsupport::waitUntil([&] { return session.clipboard() == marker; }, 10s))
            << "the clipboard holds \"" << session.clipboard() << "\" instead of \"" << marker << "\"";
        EXPECT_EQ(session.x().focusedWindow(), target.window()) << "the target lost the focus";
    }
    recordFigure("gesture_to_text." + targetName(GetParam().target), delays);
    EXPECT_TRUE(program->running()) << program->log();
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM\n" << program->log();
}

// Twenty quick presses of the dictation gesture into an empty GTK entry,
// nothing said, as a user who taps by mistake, taps again, and again. Each
// press starts or ends a dictation in turn, so an even number ends idle: the
// live panel gone, the microphone closed, the field empty, and the program's
// own log counting as many starts as stops, one for every press.
class DictationPresses : public ::testing::Test {
protected:
    static constexpr int kPresses = 20;
    static constexpr auto kBetweenPresses = 330ms;

    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    bool panelShown() const {
        return testsupport::countShown(testsupport::shownElements(program->pid()), "listening\u2026") > 0;
    }
    // Whether a whole reading shows no live panel.
    bool panelGone() const {
        return testsupport::showsNone(testsupport::shownElements(program->pid()), "listening\u2026");
    }

    Session session;
    std::optional<Program> program;
};

TEST_F(DictationPresses, TwentyQuickPressesWithNothingSaidEndIdleWithEveryPressActedOn) {
    auto started = Target::start(session, TargetKind::gtk);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;

    // On a schedule, so a slow moment does not bunch the presses up.
    const auto first = Clock::now();
    for (int i = 0; i < kPresses; ++i) {
        std::this_thread::sleep_until(first + i * kBetweenPresses);
        session.x().chord(gestures::kDictationKeys);
    }
    const auto last = Clock::now();

    const std::string start = "recording start session=";
    const std::string stop = "recording stop \u2014 finalizing";
    const std::string nothing = "no speech recognized";
    const auto settled = [&] {
        return program->logged(start) == kPresses / 2 && program->logged(stop) == kPresses / 2 &&
               program->logged(nothing) == kPresses / 2 &&
               !session.recordingFrom(program->pid()) && panelGone();
    };
    const bool ended = testsupport::waitUntil(settled, 30s);
    const double toIdle = secondsBetween(last, Clock::now());
    EXPECT_TRUE(ended) << "starts " << program->logged(start) << ", stops " << program->logged(stop) << ", finished "
                       << program->logged(nothing) << " of " << kPresses / 2 << "; microphone open "
                       << session.recordingFrom(program->pid()) << ", panel shown " << panelShown()
                       << "\n" << program->log();
    // And it stays so: no press is still on its way to a start.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(program->logged(start), program->logged(stop));
    EXPECT_FALSE(session.recordingFrom(program->pid())) << "still recording";
    EXPECT_TRUE(panelGone()) << "the live panel is still up";
    EXPECT_EQ(target.text().value_or(""), "") << "text in the field with nothing said";
    if (ended) recordFigure("presses.last_to_idle", {toIdle});
    EXPECT_TRUE(program->running()) << program->log();
}

// The default gesture, Super+Shift+D pressed twice, ended as a person
// ends it: D let go, then Super and Shift a moment later (150 ms, 400 ms),
// or held until the words are on the clipboard and let go 60 ms after, as
// the paste begins. The user, still in their terminal, types on at once:
// one key the moment the paste's first key reaches the desktop, one once
// the words are in. Each dictation's words land in the terminal; afterwards
// no key is left held, and both keys arrive as typed (a Control or Shift
// the program still held would make them a command or another character).
enum class LetGo { after150ms, after400ms, asThePasteBegins };

struct PersonsTiming {
    TargetKind target;
};
void PrintTo(const PersonsTiming& road, std::ostream* out) { *out << targetName(road.target); }

class DictationEndedWithAPersonsTiming : public DictationRoad<::testing::TestWithParam<PersonsTiming>> {};

TEST_P(DictationEndedWithAPersonsTiming, NoKeyStaysHeldAndTheKeysTypedOnArriveAsTyped) {
    auto started = Target::start(session, GetParam().target);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    int typedRight = 0, heldAfter = 0;
    for (LetGo letGo : {LetGo::after150ms, LetGo::after400ms, LetGo::asThePasteBegins}) {
        const std::string name = letGo == LetGo::after150ms   ? "let go 150 ms after D"
                                 : letGo == LetGo::after400ms ? "let go 400 ms after D"
                                                              : "let go as the paste begins";
        SCOPED_TRACE(name);
        ASSERT_TRUE(session.setClipboard("the user's own clipboard"));
        const std::string before = target.text().value_or("");
        ASSERT_TRUE(speakIntoANewDictation(session, *program, speech));
        const std::uint64_t usersClipboard = session.x().clipboardOwner();
        session.x().keyDown("Super_L");
        session.x().keyDown("Shift_L");
        // The user types on: "7" the moment the paste's first key is down
        // (their own Super and Shift are down already, and only let go of).
        auto typist = KeyAfterKey::arm(session.environment().value("DISPLAY"), {"Control_L", "Shift_L"}, "7");
        ASSERT_TRUE(typist) << typist.error().description;
        session.x().chord({"d"});
        if (letGo == LetGo::asThePasteBegins) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return session.x().clipboardOwner() != usersClipboard; }, 30s))
                << "the words never reached the clipboard\n" << program->log();
            std::this_thread::sleep_for(60ms);
        } else {
            std::this_thread::sleep_for(letGo == LetGo::after150ms ? 150ms : 400ms);
        }
        session.x().keyUp("Shift_L");
        session.x().keyUp("Super_L");
        std::string first;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                first = target.text().value_or(before);
                return first != before;
            },
            30s))
            << "no text arrived in the terminal\n" << program->log();
        const std::string landed = target.settledText(first);
        const bool sevenTyped = (*typist)->fired();
        typist->reset();
        const auto held = session.x().heldModifiers();
        if (!held.empty()) ++heldAfter;
        EXPECT_TRUE(held.empty()) << "keys left held after the dictation: " << fmt::format("{}", fmt::join(held, ", "));
        // Then "9", and Return: the terminal's line goes to the file.
        session.x().chord({"9"});
        session.x().chord({"Return"});
        const std::string text = target.settledText(landed);
        ASSERT_TRUE(text.starts_with(before)) << "the terminal's earlier text changed";
        const std::string added = text.substr(before.size());
        EXPECT_TRUE(landedWhole(kSentence, added)) << "the terminal did not get the words said: \"" << added << "\"";
        bool asTyped = added.find('9') != std::string::npos && (!sevenTyped || added.find('7') != std::string::npos);
        for (char c : added)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '(' || c == '&') asTyped = false;
        std::cout << name << ": the terminal got \"" << added << "\"; 7 typed at the paste's first key: "
                  << (sevenTyped ? "yes" : "no") << "; keys held afterwards: " << held.size() << "\n";
        if (asTyped) ++typedRight;
        EXPECT_TRUE(sevenTyped) << "the paste's keys were not seen";
        EXPECT_TRUE(asTyped) << "the keys typed on did not arrive as typed (7 " << (sevenTyped ? "typed" : "not typed")
                             << "): \"" << added << "\"";
    }
    recordFigure("persons_timing.keys_as_typed." + targetName(GetParam().target), {static_cast<double>(typedRight)});
    recordFigure("persons_timing.keys_left_held." + targetName(GetParam().target), {static_cast<double>(heldAfter)});
}

INSTANTIATE_TEST_SUITE_P(Roads, DictationEndedWithAPersonsTiming,
                         ::testing::Values(PersonsTiming{TargetKind::terminal}, PersonsTiming{TargetKind::lxterminal}),
                         [](const auto& info) { return targetName(info.param.target); });

INSTANTIATE_TEST_SUITE_P(Roads, Dictation,
                         ::testing::Values(Road{TargetKind::gtk, GestureKind::pressTwice},
                                           Road{TargetKind::gtk, GestureKind::hold},
                                           Road{TargetKind::qt, GestureKind::pressTwice},
                                           Road{TargetKind::qt, GestureKind::hold},
                                           Road{TargetKind::terminal, GestureKind::pressTwice},
                                           Road{TargetKind::terminal, GestureKind::hold},
                                           Road{TargetKind::qt, GestureKind::pressTwice, true}),
                         [](const auto& info) { return roadName(info.param); });

}  // namespace
}  // namespace e2e
