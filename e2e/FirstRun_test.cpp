// The first run: a brand-new profile (no settings at all) starts the program,
// whose walkthrough opens by itself and is walked to its end with the
// keyboard alone, as its pages are read by a screen reader. On "Try it now"
// the user first types a few words and Return, which is no dictation and is
// not praised; then dictates a sentence into the microphone with the
// gesture the page names, and only that turns the page to its praise and
// "Continue". Every control of every page carries its name for the screen
// reader. Finishing is remembered in the settings.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/Audio.h"
#include "e2e/Session.h"
#include "e2e/UnnamedControls.h"
#include "e2e/Words.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr const char* kWelcomeTitle = "Welcome to Parlowen";
constexpr const char* kPraise = "Nice — you just dictated. The same flow works anywhere on your desktop.";
constexpr const char* kPracticeField = "Practice field";

class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_FALSE(std::filesystem::exists(session.settingsPath())) << "not a brand-new profile";
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        ASSERT_TRUE(launchReady(session, program));
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    bool has(const std::string& name, const std::string& role = {}) const {
        return testsupport::countShown(shown, name, role) > 0;
    }
    // Waits until the walkthrough shows step `number` (its progress caption)
    // in a whole reading, whose controls are checked for names.
    ::testing::AssertionResult reach(int number, std::chrono::milliseconds timeout = 20s) {
        const std::string caption = "Step " + std::to_string(number) + " of 10";
        if (testsupport::waitUntil(
                [&] {
                    shown = testsupport::shownElements(program->pid());
                    return shown.whole() && has(caption, "label");
                },
                timeout)) {
            const auto now = unnamedControls(shown, caption);
            unnamed.insert(unnamed.end(), now.begin(), now.end());
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the walkthrough did not reach \"" << caption << "\"; shown:\n"
                                             << testsupport::describeShown(shown) << program->log();
    }
    // The page's primary button reads `label` (and the other one is not there).
    ::testing::AssertionResult primaryReads(const std::string& label, const std::string& other) {
        shown = testsupport::shownElements(program->pid());
        if (has(label, "push button") && testsupport::showsNone(shown, other, "push button"))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the primary button does not read \"" << label << "\"; shown:\n"
                                             << testsupport::describeShown(shown);
    }
    void press(const std::string& key) { session.x().chord({key}); }
    void type(const std::string& word) {
        for (char c : word) press(std::string(1, c));
    }

    Session session;
    std::optional<Program> program;
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
    testsupport::ShownElements shown;
    std::vector<std::string> unnamed;  // the controls without a name on each step reached
};

TEST_F(FirstRun, TheWalkthroughIsWalkedByKeyboardAndPraisesOnlyRealDictation) {
    // The walkthrough opens by itself and has the keyboard.
    const auto window = waitForWindow(session, program->pid(), kWelcomeTitle, 30s);
    ASSERT_TRUE(window) << describeWindows(session, program->pid()) << program->log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.x().focusedWindow() == window->id; }, 10s))
        << "the walkthrough did not get the keyboard by itself";
    ASSERT_TRUE(reach(1));

    // Welcome and the permissions overview; this desktop grants all four
    // permissions, so their pages are passed over and "Setup" follows.
    press("Return");
    ASSERT_TRUE(reach(2));
    press("Return");
    ASSERT_TRUE(reach(5));
    press("Return");
    ASSERT_TRUE(reach(6));

    // "Try it now": the practice field has the keyboard; typed words and
    // Return stay in it and are not praised.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            shown = testsupport::shownElements(program->pid());
            const auto* field = testsupport::findShown(shown, kPracticeField, "text");
            return field && field->focused;
        },
        10s))
        << "the practice field is not focused\n" << testsupport::describeShown(shown);
    type("hello");
    press("Return");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::shownText(program->pid(), kPracticeField, "text") == "hello\n"; }, 10s))
        << "the field holds \"" << testsupport::shownText(program->pid(), kPracticeField, "text").value_or("")
        << "\"";
    EXPECT_TRUE(reach(6)) << "Return left the page";
    EXPECT_TRUE(primaryReads("Skip", "Continue")) << "typed text was praised";
    EXPECT_TRUE(testsupport::showsNone(shown, kPraise)) << "typed text was praised";

    // A real dictation with the gesture the page names (a new profile's: Super+Shift+D).
    session.x().chord(gestures::kDictationKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the microphone did not open\n" << program->log();
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    ASSERT_TRUE(session.speak(speech));
    session.x().chord(gestures::kDictationKeys);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            shown = testsupport::shownElements(program->pid());
            return has(kPraise) && has("Continue", "push button");
        },
        30s))
        << "the dictation was not praised; shown:\n" << testsupport::describeShown(shown) << program->log();
    const std::string text = testsupport::shownText(program->pid(), kPracticeField, "text").value_or("");
    ASSERT_TRUE(text.starts_with("hello\n")) << "the field's typed text changed: \"" << text << "\"";
    const auto landed = landedWhole(kSentence, text.substr(6));
    EXPECT_TRUE(landed) << "the practice field did not get the sentence said\n" << program->log();
    noteWords("practice_field", landed);
    EXPECT_EQ(session.x().focusedWindow(), window->id) << "the walkthrough lost the keyboard";

    // Tab leaves the field for the buttons; Return continues.
    press("Tab");
    press("Return");
    ASSERT_TRUE(reach(7));
    // The three tours and the privacy page.
    for (int step = 8; step <= 10; ++step) {
        press("Return");
        ASSERT_TRUE(reach(step));
    }
    EXPECT_TRUE(primaryReads("Finish", "Continue"));
    press("Return");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !waitForWindow(session, program->pid(), kWelcomeTitle, 0ms).has_value(); }, 10s))
        << "the walkthrough stayed open\n" << describeWindows(session, program->pid());

    // Finishing is remembered, so the next start does not show the walkthrough again.
    std::ifstream in(session.settingsPath());
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << "no settings were written";
    EXPECT_EQ(settings.value("hasCompletedFirstRun", nlohmann::json()), (nlohmann::json{{"bool", true}}))
        << settings.dump(2);
    EXPECT_TRUE(program->running()) << program->log();
    EXPECT_TRUE(noUnnamedControls(unnamed));
}

}  // namespace
}  // namespace e2e
