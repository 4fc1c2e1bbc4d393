/*
 * Checks the texts from OnboardingTexts: the setup cards for held keys and combinations, the
 * engine and voice cards, the try-it-now instruction and gesture row, the tour badges and the
 * overview's statuses. Most cases use two gestures, a held right Option key and a Shift+Command
 * combination. For the combination, the expectations read its display string back from the gesture
 * instead of spelling it out.
 */
#include "Parlowen/onboarding/OnboardingTexts.h"

#include <gtest/gtest.h>

namespace parlowen {
namespace {

using K = PermissionKind;

// Super+Shift+D: key code 2 with Shift and Command.
const Gesture kCombo = Gesture::combo(2, ModifierFlags::shift | ModifierFlags::command);
// This key displays as Right Alt, which is the name the expectations below use.
const Gesture kHoldRightOption = Gesture::hold(Hotkey::rightOption);

TEST(OnboardingTexts, GestureCardsFollowTheKindOfGesture) {
    // Dictation is held on right Option and read-aloud on right Command, so both card values begin
    // with Hold and both explanations describe holding.
    const auto hold = setupCards(kHoldRightOption, Gesture::hold(Hotkey::rightCommand), DictationEngineMode::speed,
                                 ReadAloudEngineKind::appleSpeech);
    EXPECT_EQ(hold[0].value, "Hold Right Alt");
    EXPECT_EQ(hold[0].explanation, "Hold to talk, release to paste.");
    EXPECT_EQ(hold[1].value, "Hold Right Super");
    EXPECT_EQ(hold[1].explanation, "Select text, hold to read aloud.");

    const auto combo = setupCards(kCombo, kCombo, DictationEngineMode::speed, ReadAloudEngineKind::appleSpeech);
    // A combination's card value is Tap followed by its display string.
    EXPECT_EQ(combo[0].value, "Tap " + kCombo.keyCombo()->displayString());
    EXPECT_EQ(combo[0].explanation, "Tap once to start, tap again to insert.");
    EXPECT_EQ(combo[1].explanation, "Select text, tap once to start reading.");
}

TEST(OnboardingTexts, EngineCardFollowsTheModeAndTheVoiceCardKeepsItsLine) {
    const auto speed = setupCards(kHoldRightOption, kHoldRightOption, DictationEngineMode::speed,
                                  ReadAloudEngineKind::appleSpeech);
    // The speed mode gives the hare symbol and the on-device text, and the groq mode below gives
    // the cloud symbol.
    EXPECT_EQ(speed[2].symbol, "hare.fill");
    EXPECT_EQ(speed[2].value, "Speed");
    EXPECT_EQ(speed[2].explanation,
              "The on-device recognizer. Switch to Cloud in Preferences for Groq's hosted Whisper.");
    const auto groq = setupCards(kHoldRightOption, kHoldRightOption, DictationEngineMode::groq,
                                 ReadAloudEngineKind::appleSpeech);
    EXPECT_EQ(groq[2].symbol, "cloud.fill");
    EXPECT_EQ(groq[2].value, "Cloud (Groq)");
    EXPECT_EQ(groq[2].explanation,
              "Groq's hosted Whisper — needs a free Groq API key. Best for accented English or noisy rooms.");

    // Each voice's label becomes the card's value, while the explanation is the same on-device
    // line for every voice, cloud ones included.
    const std::vector<std::pair<ReadAloudEngineKind, std::string>> voices = {
        {ReadAloudEngineKind::appleSpeech, "System voice — espeak-ng (on-device, free)"},
        {ReadAloudEngineKind::kokoro, "Quon voices (on-device, free)"},
        {ReadAloudEngineKind::openai, "OpenAI TTS (cloud, BYOK)"},
        {ReadAloudEngineKind::cartesia, "Cartesia Sonic (cloud, low-latency, BYOK)"},
        {ReadAloudEngineKind::elevenlabs, "ElevenLabs (cloud, premium quality, BYOK)"}};
    for (const auto& [voice, name] : voices) {
        const auto cards = setupCards(kHoldRightOption, kHoldRightOption, DictationEngineMode::speed, voice);
        EXPECT_EQ(cards[3].value, name);
        EXPECT_EQ(cards[3].explanation, "Free, on-device. Switch to a cloud voice any time.") << name;
    }
}

TEST(OnboardingTexts, TryItNowInstructionsForAHoldAndACombination) {
    EXPECT_EQ(tryItNowSubtitle(kHoldRightOption),
              "Hold Right Alt, say something like 'Hi Quon', then release. Your words appear below.");
    EXPECT_EQ(tryItNowSubtitle(kCombo), "Tap " + kCombo.keyCombo()->displayString() +
                                            ", say something like 'Hi Quon', then tap again to insert. Your words "
                                            "appear below.");
    // The row splits the same choice into verb, keys and what follows: the hotkey's name for a
    // hold, the display string for a combination.
    const auto hold = tryItGestureRow(kHoldRightOption);
    EXPECT_EQ(hold.verb, "Hold");
    EXPECT_EQ(hold.keys, "Right Alt");
    EXPECT_EQ(hold.then, "Speak, then release");
    const auto combo = tryItGestureRow(kCombo);
    EXPECT_EQ(combo.verb, "Tap");
    EXPECT_EQ(combo.keys, kCombo.keyCombo()->displayString());
    EXPECT_EQ(combo.then, "Speak, then tap again");
}

TEST(OnboardingTexts, NotepadBadgeTable) {
    const Gesture holdLeftControl = Gesture::hold(Hotkey::leftControl);
    struct Case {
        Gesture dictation, notepad;
        TourBadge expected;
    };
    // A held dictation key always gives Double-tap on the dictation gesture, whatever the notepad
    // gesture is; when dictation is a combination, the notepad gesture's own Hold or Tap decides.
    const std::vector<Case> cases = {
        {kHoldRightOption, kCombo, {kHoldRightOption, "Double-tap", "to open Quon Notepad"}},
        {kHoldRightOption, holdLeftControl, {kHoldRightOption, "Double-tap", "to open Quon Notepad"}},
        {kCombo, holdLeftControl, {holdLeftControl, "Hold", "to open Quon Notepad"}},
        {kCombo, kCombo, {kCombo, "Tap", "to open Quon Notepad"}},
    };
    for (const auto& c : cases) EXPECT_EQ(notepadTourBadge(c.dictation, c.notepad), c.expected);
    // The read-aloud badge follows only its own gesture's kind.
    EXPECT_EQ(readAloudTourBadge(kHoldRightOption), (TourBadge{kHoldRightOption, "Hold", "to read aloud"}));
    EXPECT_EQ(readAloudTourBadge(kCombo), (TourBadge{kCombo, "Tap", "to read aloud"}));
}

TEST(OnboardingTexts, OverviewStatusesFollowTheMap) {
    const auto& rows = overviewPermissionRows();
    // Runs every overview row against one map, giving five statuses in row order.
    auto statuses = [&](const PermissionStates& states) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(overviewStatus(row, states));
        return out;
    };
    const PermissionStates all = {{K::microphone, PermissionState::granted},
                                  {K::speech, PermissionState::granted},
                                  {K::accessibility, PermissionState::granted},
                                  {K::inputMonitoring, PermissionState::granted}};
    // With all four kinds granted, the result is four Already granted followed by the Documents
    // folder's fixed status.
    EXPECT_EQ(statuses(all), (std::vector<std::string>{"Already granted", "Already granted", "Already granted",
                                                       "Already granted", "Only if you use it"}));
    // An empty map counts every kind as not granted.
    EXPECT_EQ(statuses({}),
              (std::vector<std::string>{"Will ask", "Will ask", "Will ask", "Will ask", "Only if you use it"}));
    // A denied microphone reads Will ask, the same as a missing entry, while a granted speech
    // entry reads Already granted.
    EXPECT_EQ(statuses({{K::microphone, PermissionState::denied}, {K::speech, PermissionState::granted}}),
              (std::vector<std::string>{"Will ask", "Already granted", "Will ask", "Will ask", "Only if you use it"}));
    // The Notepad's saves are files: the row says where they go, and asks nothing.
    EXPECT_EQ(rows[4].name, "Documents folder");
    EXPECT_EQ(rows[4].whenAsked, "Nothing asks: a Notepad transcript you save becomes a file in Documents → Parlowen.");
    EXPECT_FALSE(rows[4].kind.has_value());
}

// Key monitoring on a desktop without a GlobalShortcuts portal is not
// something the walkthrough will ask for: it says so, unless it is granted
// after all. A service that refuses for now is still asked.
TEST(OnboardingTexts, OverviewSaysWhatThisDesktopCannotGive) {
    // Asserts that row 3 is input monitoring, so the cases below test the right row.
    const auto& keys = overviewPermissionRows()[3];
    ASSERT_EQ(keys.kind, K::inputMonitoring);
    const struct {
        PermissionState state;
        PermissionObstacle obstacle;
        const char* status;
    } cases[] = {
        {PermissionState::denied, PermissionObstacle::noGlobalShortcutsPortal, "Not available on this desktop"},
        {PermissionState::denied, PermissionObstacle::shortcutServiceRefused, "Will ask"},
        {PermissionState::notDetermined, PermissionObstacle::none, "Will ask"},
        {PermissionState::granted, PermissionObstacle::noGlobalShortcutsPortal, "Already granted"},
    };
    // Only noGlobalShortcutsPortal gives Not available, and a granted entry still wins over it; a
    // refused shortcut service or no obstacle leaves Will ask.
    for (const auto& c : cases)
        EXPECT_EQ(overviewStatus(keys, {{K::inputMonitoring, c.state}}, c.obstacle), c.status) << c.status;
}

}  // namespace
}  // namespace parlowen
