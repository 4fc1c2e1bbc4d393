// The size and cost guard with the scripted alert presenter.

#include <gtest/gtest.h>

#include "Parlowen/readaloud/ReadAloudCostGuard.h"
#include "platform/log/CaptureSink.h"
#include "platform/ui/testing/FakeAlertPresenter.h"

namespace parlowen {
namespace {

using EngineKind = ReadAloudEngineKind;

// Each test gets a new presenter, guard and log capture, so alert counts and log lines start at
// zero.
class CostGuardTest : public ::testing::Test {
protected:
    // What the guard decided: "zoe", "engine" or "end".
    std::string run(std::int64_t count, EngineKind kind, bool autoDowngrade = false) {
        // "none" stays only if the guard calls none of the three callbacks before returning; the
        // test expects the fake presenter to answer at once.
        std::string outcome = "none";
        // The callbacks go in the order free voice, chosen engine, end; this matches the alert's
        // button order, where button 0 is the free voice.
        guard.guard({count, kind, "Nova", autoDowngrade},
                    {[&] { outcome = "zoe"; }, [&] { outcome = "engine"; }, [&] { outcome = "end"; }});
        return outcome;
    }

    platform::ui::FakeAlertPresenter alerts{1};  // unscripted alerts answer "use the chosen engine"
    ReadAloudCostGuard guard{alerts, "en_US"};
    platform::ScopedLogCapture logs;
};

// OpenAI asks from 5,000 characters, Cartesia and ElevenLabs from 2,000, and the on-device engines
// never ask, even at 500,000; every case ends in "engine", either unasked or through the default
// answer 1.
TEST_F(CostGuardTest, ThresholdsByEngineKind) {
    struct Case {
        std::int64_t count;
        EngineKind kind;
        bool asks;
    };
    const Case cases[] = {
        {4'999, EngineKind::openai, false},         {5'000, EngineKind::openai, true},
        {1'999, EngineKind::cartesia, false},       {2'000, EngineKind::cartesia, true},
        {2'000, EngineKind::elevenlabs, true},      {1'999, EngineKind::elevenlabs, false},
        {400'000, EngineKind::appleSpeech, false},  {400'000, EngineKind::kokoro, false},
        {500'000, EngineKind::appleSpeech, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " " << rawValue(c.kind));
        // Counted before each run, so each case checks that exactly zero or one new alert was
        // shown.
        const auto shown = alerts.shown().size();
        EXPECT_EQ(run(c.count, c.kind), "engine");
        EXPECT_EQ(alerts.shown().size(), shown + (c.asks ? 1 : 0));
    }
}

TEST_F(CostGuardTest, TheQuestionAndItsAnswers) {
    // Button 2 is Cancel, and -1, meaning no button was pressed, also ends the reading.
    const std::pair<int, std::string> answers[] = {{0, "zoe"}, {1, "engine"}, {2, "end"}, {-1, "end"}};
    for (const auto& [button, outcome] : answers) {
        alerts.answerNext(button);
        EXPECT_EQ(run(2'000, EngineKind::cartesia), outcome) << button;
    }
    // All four runs asked the same question, so the last alert stands for them all.
    const auto& alert = alerts.shown().back();
    // 2,000 characters come to $0.60 on Cartesia, and 12,345 on ElevenLabs come to $3.70 below,
    // which is 0.03 cents a character for both.
    EXPECT_EQ(alert.messageText, "Big read \u2014 about $0.60 on Cartesia");
    EXPECT_EQ(alert.informativeText,
              "That's about 2,000 characters. Parlowen can read this with the system voice (free, on-device) or with the "
              "Cartesia voice you've picked.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Use the system voice (free)", "Use Cartesia anyway", "Cancel"}));
    // Escape presses Cancel, the third button.
    EXPECT_EQ(alert.escapeButton, 2u);
    EXPECT_EQ(alert.style, platform::ui::AlertStyle::informational);
}

// With the flag on, OpenAI at 30,000 characters switches to the free voice without asking, 29,999
// still asks, and ElevenLabs switches by 10,000; with the flag off it always asks.
TEST_F(CostGuardTest, VeryLargeReadsMoveToTheFreeVoiceOnlyWhenAllowed) {
    EXPECT_EQ(run(30'000, EngineKind::openai, true), "zoe");
    EXPECT_TRUE(alerts.shown().empty());
    // The log shows the raw count without grouping, unlike the alert text; 30,000 characters on
    // OpenAI come to $0.45.
    EXPECT_EQ(logs->messages(),
              (std::vector<std::string>{"read-aloud auto-downgraded: 30000 chars \u2192 Zoe; would have cost about $0.45 on OpenAI"}));
    EXPECT_EQ(logs->lines()[0].category, "readaloud");

    EXPECT_EQ(run(30'000, EngineKind::openai, false), "engine");
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(run(29'999, EngineKind::openai, true), "engine");  // below the automatic threshold: asked
    EXPECT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(run(10'000, EngineKind::elevenlabs, true), "zoe");
}

// Above 500,000 characters the guard ends the reading for any engine, even with auto-downgrade on,
// after a single-button alert.
TEST_F(CostGuardTest, TextsAboveHalfAMillionAreRefusedWithEveryVoice) {
    EXPECT_EQ(run(600'000, EngineKind::appleSpeech), "end");
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "That's a lot of text");
    EXPECT_EQ(alerts.shown()[0].informativeText, guard.tooLargeMessage(600'000));
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(guard.tooLargeMessage(600'000),
              "This selection is huge \u2014 about 600,000 characters. Even the system voice would take all night. Try a "
              "smaller piece, or use Selection \u2192 Export to save it as an audio file.");
    EXPECT_EQ(run(500'001, EngineKind::openai, true), "end");
}

TEST_F(CostGuardTest, CountsFollowTheUsersLocale) {
    // This presenter answers 2 (Cancel) by default; the call passes no callbacks and only the
    // alert it shows is checked.
    platform::ui::FakeAlertPresenter german(2);
    ReadAloudCostGuard guardDE(german, "de_DE");
    EXPECT_EQ(guardDE.tooLargeMessage(12'345).find("about 12.345 characters") != std::string::npos, true);
    EXPECT_NE(guard.tooLargeMessage(12'345).find("about 12,345 characters"), std::string::npos);
    guardDE.guard({12'345, EngineKind::elevenlabs, "", false}, {});
    ASSERT_EQ(german.shown().size(), 1u);
    // The cost keeps its point; only the count is grouped by the locale.
    EXPECT_EQ(german.shown()[0].messageText, "Big read \u2014 about $3.70 on ElevenLabs");
    // The first 33 characters cover the locale-grouped count and the start of the next sentence.
    EXPECT_EQ(german.shown()[0].informativeText.substr(0, 33), "That's about 12.345 characters. P");
}

TEST(CostGuardFormatCost, CentsOrLessThanAPenny) {
    EXPECT_EQ(ReadAloudCostGuard::formatCost(2'000, EngineKind::cartesia), "about $0.60");
    // The test expects 0.075 dollars to show as $0.07, not $0.08.
    EXPECT_EQ(ReadAloudCostGuard::formatCost(5'000, EngineKind::openai), "about $0.07");  // 0.075
    // 666 × 0.0015 cents comes to just under one cent, so it shows as "less than a penny"; 667
    // characters reach a cent.
    EXPECT_EQ(ReadAloudCostGuard::formatCost(666, EngineKind::openai), "less than a penny");  // 0.00999
    EXPECT_EQ(ReadAloudCostGuard::formatCost(667, EngineKind::openai), "about $0.01");
    // The on-device engines stay under a cent even at 100,000 characters.
    EXPECT_EQ(ReadAloudCostGuard::formatCost(100'000, EngineKind::appleSpeech), "less than a penny");
    EXPECT_EQ(ReadAloudCostGuard::formatCost(100'000, EngineKind::kokoro), "less than a penny");
}

}  // namespace
}  // namespace parlowen
