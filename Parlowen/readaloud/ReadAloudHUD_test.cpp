/*
 * Tests for the read-aloud panel's controller and for the content rules its widgets draw from. The
 * fixture builds a `ReadAloudHUD` with a fake panel factory, a manual main executor, a fake
 * announcer and a log capture. `send` pushes one snapshot and drains the executor, so each check
 * sees the state after the main-thread work has run. The HUD tests cover per-mode announcements,
 * hiding, copying of snapshot fields, the hand-off from other threads, panel placement and the
 * close button. The content tests call the static `ReadAloudHUDContentModel` rules through case
 * tables, and they drive `RateSliderSync` and `SpeechMarkChipModel` by hand, timing the chip with
 * `ManualExecutor::advance`.
 */
#include "Parlowen/readaloud/ReadAloudHUD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Parlowen/readaloud/ReadAloudHUDContentModel.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/testing/FakeAnnouncer.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using Mode = ReadAloudUIState::Mode;
using Rules = ReadAloudHUDContentModel;

// The window system as the HUD sees it: a 520 x 272 panel on a 1920 x 1050 area below a 30 px bar.
struct FakePanel : ReadAloudHUDPanel {
    // Set only by `orderFrontRegardless` and `orderOut`, so it tracks whether the HUD last showed
    // or hid the panel.
    bool visible = false;
    // Empty until the HUD first places the panel; tests also write it to stand for a user dragging
    // the panel.
    std::optional<platform::ui::Point> topLeft;
    // Counts show calls, so a test can prove a hidden snapshot never brought the panel forward.
    int fronts = 0;
    // The screen area starts at y 30 with height 1050, so the corner tests expect a top-left of
    // (1920 - 520 - 24, 30 + 1050 - 272 - 24) = (1376, 784). Resetting it models having no screen.
    std::optional<platform::ui::Rect> frame = platform::ui::Rect{0, 30, 1920, 1050};
    double width() const override { return 520; }
    double height() const override { return 272; }
    void setTopLeft(platform::ui::Point p) override { topLeft = p; }
    void orderFrontRegardless() override {
        visible = true;
        ++fronts;
    }
    void orderOut() override { visible = false; }
    bool isVisible() const override { return visible; }
    std::optional<platform::ui::Rect> mainScreenVisibleFrame() const override { return frame; }
};

// Only the mode and the on-device flag vary; index 4 of 12 would read "5 / 12" in the counter.
ReadAloudUIState snapshot(Mode mode, bool kokoro = false) {
    ReadAloudUIState s;
    s.mode = mode;
    s.kokoroInitializing = kokoro;
    s.sentenceIndex = 4;
    s.totalSentences = 12;
    s.currentText = "The second sentence.";
    return s;
}

class ReadAloudHUDTest : public ::testing::Test {
protected:
    // Work posted here runs only on `runUntilIdle` or `advance`, which lets tests check the state
    // before a later turn, as the close test does.
    platform::ManualExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, PreferencesStore::Dependencies{}};
    platform::ui::FakeAnnouncer announcer;
    platform::ScopedLogCapture logs;
    FakePanel* panel = nullptr;
    // `stops` counts calls to the stop action and `chipCalls` counts requests for the engagement
    // chip.
    int stops = 0, chipCalls = 0;
    std::unique_ptr<ReadAloudHUD> hud;

    void SetUp() override {
        ReadAloudHUD::Actions actions;
        actions.stop = [this] { ++stops; };
        // Always offers the weekly-report chip, so each visible snapshot's request is counted and
        // its result can be compared.
        actions.chipProvider = [this] {
            ++chipCalls;
            return std::optional<EngagementChip>(EngagementChip::weeklyReport());
        };
        // The HUD builds its panel through this factory. The test keeps a raw pointer while
        // ownership passes to the HUD, so `panel` is valid only while `hud` holds it.
        hud = std::make_unique<ReadAloudHUD>(actions, preferences, main, announcer, [this](ReadAloudHUD&) {
            auto p = std::make_unique<FakePanel>();
            panel = p.get();
            return p;
        });
    }

    // `update` only queues the work on the main executor (see the worker-thread test), so draining
    // it is what makes the snapshot take effect.
    void send(const ReadAloudUIState& s) {
        hud->update(s);
        main.runUntilIdle();
    }
    // Also checks that every announcement was made at medium priority.
    std::vector<std::string> announced() const {
        std::vector<std::string> out;
        for (const auto& a : announcer.announcements()) {
            EXPECT_EQ(a.priority, platform::ui::AnnouncementPriority::medium);
            out.push_back(a.text);
        }
        return out;
    }
    // Only messages in the "hud.readaloud" category, in the order they were logged.
    std::vector<std::string> hudLines() {
        std::vector<std::string> out;
        for (const auto& l : logs->linesOfCategory("hud.readaloud")) out.push_back(l.message);
        return out;
    }
};

// Five snapshots give four announcements: the repeated speaking adds none, but speaking after
// paused is a change and is announced. The panel stays shown the whole time, so only one "hud
// show" line is logged.
TEST_F(ReadAloudHUDTest, EachModeIsAnnouncedOnceAndANewSessionAnnouncesAgain) {
    for (auto mode : {Mode::loading, Mode::speaking, Mode::speaking, Mode::paused, Mode::speaking}) send(snapshot(mode));
    EXPECT_EQ(announced(), (std::vector<std::string>{"Reading aloud loading", "Reading aloud started",
                                                     "Reading aloud paused", "Reading aloud started"}));
    EXPECT_EQ(chipCalls, 5) << "every visible snapshot asks for the chip";
    EXPECT_EQ(hud->model().chip.get(), EngagementChip::weeklyReport());
    EXPECT_EQ(hudLines(), (std::vector<std::string>{"hud show: mode=loading"}));

    // Session A ends speaking; session B starts speaking: announced again.
    announcer.clear();
    // Hiding orders the panel out and resets the last announced mode to hidden, but leaves the
    // model's mode at speaking.
    send(snapshot(Mode::hidden));
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(hud->lastAnnouncedMode(), Mode::hidden);
    EXPECT_EQ(hud->model().mode.get(), Mode::speaking) << "hiding leaves the model alone";
    // Because the last announced mode is now hidden, the same speaking mode counts as new and is
    // announced again.
    send(snapshot(Mode::speaking));
    EXPECT_EQ(announced(), (std::vector<std::string>{"Reading aloud started"}));
    EXPECT_EQ(hudLines(), (std::vector<std::string>{"hud show: mode=loading", "hud hide", "hud show: mode=speaking"}));

    // The on-device voice downloading, then loading plainly: one announcement.
    announcer.clear();
    // Only the first loading snapshot announces, using the download wording. The later ones, with
    // fractions or with `kokoroInitializing` false, keep the mode at loading and add nothing.
    send(snapshot(Mode::hidden));
    send(snapshot(Mode::loading, true));
    auto arriving = snapshot(Mode::loading, true);
    for (double arrived : {0.1, 0.5}) {
        arriving.kokoroDownloadFraction = arrived;
        send(arriving);
    }
    send(snapshot(Mode::loading, false));
    EXPECT_EQ(announced(), (std::vector<std::string>{"Quon voices downloading"}));
    // Summarizing is a new mode, so it is announced.
    send(snapshot(Mode::summarizing));
    EXPECT_EQ(announced().back(), "Summarizing");
}

// A first snapshot that is hidden must neither show the panel nor ask for the chip, yet still
// records hidden as the last announced mode.
TEST_F(ReadAloudHUDTest, AFirstHiddenSnapshotShowsNothingAndRecordsHidden) {
    send(snapshot(Mode::hidden));
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(panel->fronts, 0);
    EXPECT_TRUE(announcer.announcements().empty());
    EXPECT_EQ(hud->lastAnnouncedMode(), Mode::hidden);
    EXPECT_EQ(chipCalls, 0);
    EXPECT_TRUE(hudLines().empty());
}

// Every field is set away from its default, so a field left uncopied would fail its own check. The
// `applied` signal fires once per snapshot.
TEST_F(ReadAloudHUDTest, ApplyWritesEverySnapshotField) {
    ReadAloudUIState s = snapshot(Mode::paused);
    // The second value is what the chip shows and the third what it copies, matching the chip test
    // below.
    s.currentMarks = {SpeechMark{SpeechMark::Kind::link, "example.com", "https://example.com/a", {3, 9}}};
    s.voiceName = "Ava";
    s.voiceIdentifier = "ava";
    s.availableVoices = {{"ava", "Ava"}, {"tom", "Tom"}};
    s.rate = 0.62f;
    s.activeEngine = ReadAloudEngineKind::openai;
    s.downgradedFromEngine = ReadAloudEngineKind::cartesia;
    s.kokoroInitializing = true;
    s.kokoroDownloadFraction = 0.37;
    s.isSummary = true;
    int applied = 0;
    auto sub = hud->model().applied.subscribe([&](const int&) { ++applied; });
    send(s);
    auto& m = hud->model();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(m.mode.get(), Mode::paused);
    EXPECT_EQ(m.sentenceIndex.get(), 4);
    EXPECT_EQ(m.totalSentences.get(), 12);
    EXPECT_EQ(m.currentText.get(), s.currentText);
    EXPECT_EQ(m.currentMarks.get(), s.currentMarks);
    EXPECT_EQ(m.voiceName.get(), "Ava");
    EXPECT_EQ(m.voiceIdentifier.get(), "ava");
    EXPECT_EQ(m.availableVoices.get(), s.availableVoices);
    EXPECT_FLOAT_EQ(m.rate.get(), 0.62f);
    EXPECT_EQ(m.activeEngine.get(), ReadAloudEngineKind::openai);
    EXPECT_EQ(m.downgradedFromEngine.get(), ReadAloudEngineKind::cartesia);
    EXPECT_TRUE(m.kokoroInitializing.get());
    EXPECT_EQ(m.kokoroDownloadFraction.get(), 0.37);
    EXPECT_TRUE(m.isSummary.get());
    // An unchanged field is still written (its observers hear it).
    int rateWrites = 0;
    auto rateSub = m.rate.subscribe([&](const float&) { ++rateWrites; });
    send(s);
    EXPECT_EQ(rateWrites, 2) << "the current value, then the repeated write";
}

// The snapshot is sent from another thread; nothing changes until the main executor runs.
TEST_F(ReadAloudHUDTest, UpdateFromAWorkerThreadIsAppliedOnTheMainExecutor) {
    std::thread worker([&] { hud->update(snapshot(Mode::speaking)); });
    worker.join();
    EXPECT_FALSE(panel->visible) << "nothing happens on the caller's thread";
    main.runUntilIdle();
    EXPECT_TRUE(panel->visible);
    EXPECT_EQ(hud->model().mode.get(), Mode::speaking);
}

// The first show sets the top-left to (1376, 784). A panel the user moves to (100, 100) stays
// there through paused and speaking. Only a hidden snapshot followed by a new one puts it back in
// the corner.
TEST_F(ReadAloudHUDTest, ShowsAtTheBottomRightAndAMovedPanelStaysForTheSession) {
    send(snapshot(Mode::speaking));
    ASSERT_TRUE(panel->topLeft);
    EXPECT_DOUBLE_EQ(panel->topLeft->x, 1920 - 520 - 24);
    EXPECT_DOUBLE_EQ(panel->topLeft->y, 30 + 1050 - 272 - 24);
    panel->topLeft = platform::ui::Point{100, 100};  // the user drags it
    send(snapshot(Mode::paused));
    send(snapshot(Mode::speaking));
    EXPECT_DOUBLE_EQ(panel->topLeft->x, 100);
    send(snapshot(Mode::hidden));
    send(snapshot(Mode::loading));
    EXPECT_DOUBLE_EQ(panel->topLeft->x, 1920 - 520 - 24) << "the next session starts in the corner";

    // No screen: shown where it is.
    send(snapshot(Mode::hidden));
    // With no visible frame the HUD shows the panel but leaves it at (5, 6).
    panel->frame.reset();
    panel->topLeft = platform::ui::Point{5, 6};
    send(snapshot(Mode::speaking));
    EXPECT_TRUE(panel->visible);
    EXPECT_DOUBLE_EQ(panel->topLeft->x, 5);
}

// `windowShouldClose` answers yes at once, but the stop action is posted and runs exactly once
// when the executor drains.
TEST_F(ReadAloudHUDTest, CloseHidesAtOnceAndStopsOnceOnALaterTurn) {
    send(snapshot(Mode::speaking));
    announcer.clear();
    ASSERT_TRUE(hud->windowShouldClose());
    // The fake panel does not close itself, so the test hides it to model the window system acting
    // on the yes.
    panel->orderOut();  // the window closes itself when told yes
    EXPECT_EQ(stops, 0) << "the stop runs on a later turn";
    main.runUntilIdle();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(hudLines().back(), "hud close button pressed \u2014 stopping speak session");

    // The coordinator's hidden snapshot finds the panel closed: no log, no announcement.
    const auto linesBefore = hudLines().size();
    // The panel is already hidden, so the coordinator's hidden snapshot logs no "hud hide",
    // announces nothing and does not stop again.
    send(snapshot(Mode::hidden));
    EXPECT_EQ(hudLines().size(), linesBefore);
    EXPECT_TRUE(announcer.announcements().empty());
    EXPECT_EQ(hud->lastAnnouncedMode(), Mode::hidden);
    EXPECT_EQ(stops, 1);

    // A later reading shows it again in the corner.
    panel->topLeft = platform::ui::Point{1, 1};
    send(snapshot(Mode::speaking));
    EXPECT_TRUE(panel->visible);
    EXPECT_DOUBLE_EQ(panel->topLeft->x, 1920 - 520 - 24);
    EXPECT_EQ(announced(), (std::vector<std::string>{"Reading aloud started"}));
}

// ---- content rules ----

TEST(ReadAloudHUDContentRules, TextsPerMode) {
    // The index is zero-based, so 4 of 12 shows as "5 / 12". With zero sentences there is no
    // counter.
    EXPECT_EQ(Rules::counterText(4, 12), "5 / 12");
    EXPECT_EQ(Rules::counterText(0, 0), std::nullopt);
    EXPECT_EQ(Rules::sentenceText(""), "\u2026");
    EXPECT_EQ(Rules::sentenceText("Hi."), "Hi.");
    EXPECT_DOUBLE_EQ(Rules::mascotOpacity(Mode::paused), 0.55);
    EXPECT_DOUBLE_EQ(Rules::mascotOpacity(Mode::speaking), 1.0);
    EXPECT_EQ(Rules::mascotLabel(Mode::paused), "Quon paused");
    EXPECT_EQ(Rules::mascotLabel(Mode::speaking), "Quon reading");

    struct Case {
        Mode mode;
        bool kokoro;
        std::optional<double> downloaded;
        Rules::Status status;
    };
    // The fields are text, progress, accent and percent. The percent is truncated, not rounded
    // (0.426 gives 42, 0.999 gives 99), and clamped (1.5 gives 100, -0.5 gives 0). NaN gives no
    // percent, so the indicator spins. A fraction is used only while loading with the on-device
    // voice preparing.
    const Case cases[] = {
        {Mode::summarizing, false, {}, {"summarizing\u2026", true, true}},
        {Mode::loading, false, {}, {"loading\u2026", true, true}},
        {Mode::loading, true, {}, {"downloading Quon voices\u2026", true, true}},
        // The voice's model downloading: the indicator shows how much has arrived, the text stays.
        {Mode::loading, true, 0.0, {"downloading Quon voices\u2026", true, true, 0}},
        {Mode::loading, true, 0.426, {"downloading Quon voices\u2026", true, true, 42}},
        {Mode::loading, true, 0.999, {"downloading Quon voices\u2026", true, true, 99}},
        {Mode::loading, true, 1.0, {"downloading Quon voices\u2026", true, true, 100}},
        {Mode::loading, true, 1.5, {"downloading Quon voices\u2026", true, true, 100}},
        {Mode::loading, true, -0.5, {"downloading Quon voices\u2026", true, true, 0}},
        {Mode::loading, true, std::nan(""), {"downloading Quon voices\u2026", true, true}},
        // Only the voice's preparation has a measure.
        {Mode::loading, false, 0.5, {"loading\u2026", true, true}},
        {Mode::summarizing, false, 0.5, {"summarizing\u2026", true, true}},
        {Mode::paused, false, {}, {"paused", false, false}},
        {Mode::speaking, false, {}, {"reading", false, true}},
        {Mode::speaking, true, 0.5, {"reading", false, true}},
    };
    // The streamed text and fraction (-1 when none) name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(Rules::status(c.mode, c.kokoro, c.downloaded), c.status)
            << c.status.text << " " << c.downloaded.value_or(-1);
}

// Only the three cloud engines get a badge, carrying the engine's name; the system voice and the
// on-device voice get none.
TEST(ReadAloudHUDContentRules, BadgesVoiceAndSwitchedNote) {
    const std::vector<VoicePickerEntry> three = {{"a", "Ava"}, {"b", "Bo"}, {"c", "Cy"}};
    using K = ReadAloudEngineKind;
    struct Case {
        K engine;
        std::optional<std::string> badge;
    };
    for (const auto& c : std::vector<Case>{{K::appleSpeech, std::nullopt},
                                           {K::kokoro, std::nullopt},
                                           {K::openai, "OpenAI"},
                                           {K::cartesia, "Cartesia"},
                                           {K::elevenlabs, "ElevenLabs"}})
        EXPECT_EQ(Rules::statusExtras(Mode::speaking, false, "Ava", three, c.engine, std::nullopt).cloudBadge, c.badge);
    EXPECT_EQ(Rules::engineName(K::kokoro), "Quon voices");
    EXPECT_EQ(Rules::engineName(K::appleSpeech), "System voice");
    EXPECT_EQ(Rules::cloudBadgeHelp("OpenAI"), "This engine sends your selection to OpenAI's servers. Click for details.");
    EXPECT_EQ(Rules::cloudBadgeAccessibilityLabel("OpenAI"), "Cloud engine: OpenAI. Tap for privacy details.");

    // While speaking, a summary shows the badge. A name plus voices gives the voice menu, and the
    // note names the engine the reading was switched from.
    auto extras = Rules::statusExtras(Mode::speaking, true, "Ava", three, K::openai, K::cartesia);
    EXPECT_TRUE(extras.summaryBadge);
    EXPECT_TRUE(extras.voicePart && extras.voiceMenu);
    EXPECT_EQ(extras.switchedNote, "\u00B7 switched from Cartesia");
    EXPECT_EQ(Rules::switchedNoteHelp("Cartesia"),
              "This selection was large \u2014 Parlowen used the system voice to keep your Cartesia bill predictable. "
              "Disable in Preferences \u2192 Read-Aloud.");
    // Paused: only the summary badge follows the status.
    extras = Rules::statusExtras(Mode::paused, true, "Ava", three, K::openai, K::cartesia);
    // The designated initializer leaves every other field at its default, so this also checks that
    // no voice part, cloud badge or note appears.
    EXPECT_EQ(extras, (Rules::StatusExtras{.summaryBadge = true}));
    // No voice name: neither dot nor control; a name without voices: plain text.
    EXPECT_FALSE(Rules::statusExtras(Mode::speaking, false, "", three, K::appleSpeech, std::nullopt).voicePart);
    extras = Rules::statusExtras(Mode::speaking, false, "Ava", {}, K::appleSpeech, std::nullopt);
    EXPECT_TRUE(extras.voicePart);
    EXPECT_FALSE(extras.voiceMenu);

    // With no chosen identifier the menu selects the first entry's id. With no entries and no
    // identifier there is no selection.
    EXPECT_EQ(Rules::voiceSelection(std::nullopt, three), "a");
    EXPECT_EQ(Rules::voiceSelection("c", three), "c");
    EXPECT_EQ(Rules::voiceSelection(std::nullopt, {}), std::nullopt);
}

// Each button carries a pointer to a member of `ReadAloudHUDActions`, so the test calls it through
// `actions.*` on its own action set.
TEST(ReadAloudHUDContentRules, TransportTableAndKeys) {
    std::vector<std::string> calls;
    ReadAloudHUDActions actions;
    // Each recorder pushes the name it was made with; the names equal the buttons' object names,
    // so the loop can tie each button to its own action.
    auto record = [&](const char* name) { return [&calls, name] { calls.push_back(name); }; };
    actions.skipBack15s = record("skipBack15s");
    actions.skipBackParagraph = record("skipBackParagraph");
    actions.skipBackSentence = record("skipBackSentence");
    actions.togglePause = record("togglePause");
    actions.skipForwardSentence = record("skipForwardSentence");
    actions.skipForwardParagraph = record("skipForwardParagraph");
    actions.skipForward30s = record("skipForward30s");
    actions.stop = record("stop");

    const auto speaking = Rules::transport(false);
    const std::vector<std::string> symbols = {"gobackward.15", "backward.end.fill", "backward.fill", "pause.fill",
                                              "forward.fill", "forward.end.fill", "goforward.30", "stop.fill"};
    for (std::size_t i = 0; i < speaking.size(); ++i) {
        EXPECT_EQ(speaking[i].symbol, symbols[i]);
        (actions.*speaking[i].action)();
        EXPECT_EQ(calls.back(), speaking[i].objectName) << "each button calls its own action";
    }
    EXPECT_STREQ(speaking[1].help, "Jump back to the start of the previous paragraph (Shift+\u2190)");
    EXPECT_STREQ(speaking[4].help, "Skip to the next sentence (\u2192)");
    EXPECT_STREQ(speaking[3].help, "Pause reading (Space)");
    EXPECT_STREQ(speaking[3].label, "Pause read-aloud");
    EXPECT_STREQ(speaking[7].label, "Stop read-aloud");
    // While paused only the fourth button changes: it shows the play symbol, help text and label.
    const auto paused = Rules::transport(true);
    EXPECT_STREQ(paused[3].symbol, "play.fill");
    EXPECT_STREQ(paused[3].help, "Resume reading (Space)");
    EXPECT_STREQ(paused[3].label, "Resume read-aloud");

    using Key = Rules::Key;
    calls.clear();
    // Shift turns the left and right arrows from sentence skips into paragraph skips; space
    // toggles pause with or without Shift.
    for (auto [key, shift] : std::vector<std::pair<Key, bool>>{
             {Key::right, true}, {Key::right, false}, {Key::left, true}, {Key::left, false}, {Key::space, false},
             {Key::space, true}})
        (actions.*Rules::keyAction(key, shift))();
    EXPECT_EQ(calls, (std::vector<std::string>{"skipForwardParagraph", "skipForwardSentence", "skipBackParagraph",
                                               "skipBackSentence", "togglePause", "togglePause"}));
}

// The labels 1.16x, 1.38x and 1.79x show that the system voice's text follows the dragged value on
// each step. Release hands on only the last value, 0.75, once.
TEST(ReadAloudHUDContentRules, SliderCallsSetRateOnceOnReleaseAndIgnoresEchoes) {
    RateSliderSync slider;
    EXPECT_FLOAT_EQ(slider.value(), 0.5f);
    // Taking the model's rate on appearance gives the echo check below something to compare
    // against.
    slider.appear(0.5f);
    std::vector<std::string> labels;
    for (float v : {0.55f, 0.62f, 0.75f}) {
        slider.drag(v);
        labels.push_back(Rules::rateText(slider.value()));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1.16x", "1.38x", "1.79x"}));
    std::vector<float> set;
    slider.release([&](float r) { set.push_back(r); });
    EXPECT_EQ(set, std::vector<float>{0.75f});

    // 0.7504 is within 0.001 of the slider's 0.75, so it counts as an echo and the slider stays
    // put. 0.76 differs by 0.01, so the slider moves.
    EXPECT_FALSE(slider.modelRateChanged(0.7504f)) << "an echo of the user's choice";
    EXPECT_FLOAT_EQ(slider.value(), 0.75f);
    EXPECT_TRUE(slider.modelRateChanged(0.76f));
    EXPECT_FLOAT_EQ(slider.value(), 0.76f);
    // The system voice's normal speed, as the user hears it.
    EXPECT_EQ(Rules::rateAccessibilityValue(0.5f), "1.00 times normal");
    EXPECT_EQ(Rules::rateText(0.5f), "1.00x");
    EXPECT_EQ(Rules::rateText(1.0f), "2.57x");
}

// The on-device voice speaks at twice the stored rate (0.5 is its normal
// speed), within 0.5 to 2: its label says how fast it speaks.
TEST(ReadAloudHUDContentRules, TheOnDeviceVoicesRateReadsAsTheMultipleItSpeaksAt) {
    // The on-device label is twice the rate, clamped to 0.5 through 2: 0.6 gives 1.20x, 0.1 would
    // give 0.2 and is raised to 0.50x, and 1.0 gives 2.00x.
    const struct {
        float rate;
        const char* text;
        const char* spoken;
    } cases[] = {{0.5f, "1.00x", "1.00 times normal"}, {0.6f, "1.20x", "1.20 times normal"},
                 {0.1f, "0.50x", "0.50 times normal"}, {1.0f, "2.00x", "2.00 times normal"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Rules::rateText(c.rate, ReadAloudEngineKind::kokoro), c.text) << c.rate;
        EXPECT_EQ(Rules::rateAccessibilityValue(c.rate, ReadAloudEngineKind::kokoro), c.spoken) << c.rate;
    }
    // A cloud engine shows the stored rate itself: 0.6 reads 0.60x.
    EXPECT_EQ(Rules::rateText(0.6f, ReadAloudEngineKind::openai), "0.60x");
}

// The help text quotes the full literal that will be copied, while the label and text use the
// shorter shown form.
TEST(SpeechMarkChipModel, CopiesTheLiteralAndTheFirstWaitToEndClearsCopied) {
    platform::ManualExecutor main;
    platform::FakePasteboard pasteboard;
    pasteboard.setString("user's own text");
    SpeechMarkChipModel chip(SpeechMark{SpeechMark::Kind::link, "example.com", "https://example.com/a?b=1", {0, 4}},
                             pasteboard, main);
    EXPECT_EQ(chip.help(), "Copy link: https://example.com/a?b=1");
    EXPECT_EQ(chip.accessibilityLabel(), "link, example.com. Tap to copy.");
    EXPECT_EQ(chip.symbol(), "link");
    EXPECT_EQ(chip.text(), "example.com");

    // The change count rising by one, together with a single item, shows one write that replaced
    // the user's text.
    const auto before = pasteboard.changeCount();
    chip.click();
    main.runUntilIdle();
    EXPECT_EQ(pasteboard.string(), "https://example.com/a?b=1");
    EXPECT_EQ(pasteboard.changeCount(), before + 1);
    EXPECT_EQ(pasteboard.itemCount(), 1u);
    EXPECT_TRUE(chip.copied.get());
    EXPECT_EQ(chip.symbol(), "checkmark");
    EXPECT_EQ(chip.text(), "Copied");

    // The first wait ends at 1200 ms. The click at 700 ms starts a second wait ending at 1900 ms;
    // at 1199 ms the chip still says Copied, and at 1200 ms the first wait clears it.
    main.advance(700ms);
    chip.click();  // a second wait starts; the first one still ends at 1.2 s
    main.runUntilIdle();
    main.advance(499ms);
    EXPECT_TRUE(chip.copied.get());
    main.advance(1ms);
    EXPECT_FALSE(chip.copied.get()) << "the first wait to end clears the flag";
    EXPECT_EQ(chip.text(), "example.com");
    // At 3200 ms the second wait has ended too, and it leaves the flag false.
    main.advance(2s);
    EXPECT_FALSE(chip.copied.get());

    struct Kind {
        SpeechMark::Kind kind;
        const char* symbol;
        const char* word;
    };
    // Each kind maps to its own symbol and word; the word is what the accessibility label begins
    // with, as in "link, example.com".
    for (auto k : std::vector<Kind>{{SpeechMark::Kind::link, "link", "link"},
                                    {SpeechMark::Kind::path, "doc", "file path"},
                                    {SpeechMark::Kind::code, "chevron.left.forwardslash.chevron.right", "code"},
                                    {SpeechMark::Kind::email, "envelope", "email"},
                                    {SpeechMark::Kind::opaque, "number", "identifier"}}) {
        EXPECT_EQ(SpeechMarkChipModel::kindSymbol(k.kind), k.symbol);
        EXPECT_EQ(SpeechMarkChipModel::kindWord(k.kind), k.word);
    }
}

}  // namespace
}  // namespace parlowen
