// Dictation on the on-device model: the user downloads it from the Dictation
// tab of Preferences (a model hub on this machine serves generated stand-ins
// of the published files, pinned for the program through
// AURALITH_PUBLISHED_MODEL_PINS), follows the download's progress, then
// dictates into a GTK entry. The stand-in graphs carry no speech knowledge,
// so the road checks where the text came from, not what it says: the
// program loaded the model, and every word typed is a piece of the
// stand-in vocabulary ("t<id>"), which PocketSphinx can never produce.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "e2e/Audio.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/TrayMenu.h"
#include "e2e/VoiceHub.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

using testsupport::AccessibleElement;

// The English model, as dictation picks it for the desktop's en-US.
constexpr const char* kDictationModelId = "parakeet-tdt-0.6b-v2-int8";
constexpr const char* kDictationHeldBack = "encoder-model.int8.onnx";

class OnDeviceDictation : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
        ASSERT_TRUE(writeSpeech(kSentence, speech));
        serveModel();
        menu.emplace(session);  // listening before the program starts
        auto started = Program::start(session, hub->environment());
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitUntilReady(session));
        menu->follow(program->pid());
    }
    void TearDown() override {
        if (hub) hub->release();
        endRoad(session, program, HasFailure());
    }

    // The stand-ins on the hub, the encoder's body held back until the road
    // has seen the download under way; their sizes and SHA-256 in the pins file.
    void serveModel() {
        const auto* row = auralith::findPublishedModel(kDictationModelId);
        ASSERT_NE(row, nullptr);
        hub = std::make_unique<PublishedModelHub>(server, pins, kDictationModelId, auralith::standin::files(*row),
                                                  kDictationHeldBack);
    }

    std::vector<AccessibleElement> shown() const { return testsupport::shownElements(program->pid()); }
    // The first shown label whose name starts with `prefix`.
    std::optional<std::string> labelStarting(const std::string& prefix) const {
        for (const auto& e : shown())
            if (e.role == "label" && e.name.starts_with(prefix)) return e.name;
        return std::nullopt;
    }

    // Opens Preferences from the tray and moves the sidebar to Dictation
    // (the third tab) with the keyboard.
    ::testing::AssertionResult openDictationTab() {
        if (auto opened = openPreferencesTab(*menu, session, program->pid(), 2); !opened) return opened;
        if (testsupport::waitUntil([&] { return testsupport::findShown(shown(), "Download", "push button"); }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the Dictation tab offers no Download\n"
                                             << testsupport::describeShown(shown());
    }

    Session session;
    std::optional<Program> program;
    std::optional<TrayMenu> menu;
    testsupport::LoopbackServer server;
    std::unique_ptr<PublishedModelHub> hub;
    std::filesystem::path pins = session.desktop.sandbox().root() / "model-pins.json";
    std::filesystem::path speech = session.desktop.sandbox().root() / "speech.wav";
};

TEST_F(OnDeviceDictation, TheModelDownloadedFromPreferencesShowsProgressThenTypesWhatItsDecoderMakes) {
    ASSERT_TRUE(openDictationTab());
    ASSERT_TRUE(pressButton(program->pid(), "Download"));

    // Under way: the status names the share done, the bar and Cancel are shown.
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (status = labelStarting("Downloading: ")).has_value(); }, 30s))
        << testsupport::describeShown(shown()) << program->log();
    const auto during = shown();
    EXPECT_TRUE(testsupport::findShown(during, "Cancel", "push button")) << testsupport::describeShown(during);
    EXPECT_GT(testsupport::countShown(during, "", "progress bar"), 0u) << testsupport::describeShown(during);
    EXPECT_FALSE(testsupport::findShown(during, "Download", "push button"));

    hub->release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::findShown(shown(), "Remove", "push button"); }, 60s))
        << "the download did not finish\n" << testsupport::describeShown(shown()) << program->log();
    EXPECT_TRUE(labelStarting("Downloaded"));

    auto started = Target::start(session, TargetKind::gtk);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    session.x().chord(gestures::kDictationKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the microphone did not open\n" << program->log();
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    ASSERT_TRUE(session.speak(speech));
    session.x().chord(gestures::kDictationKeys);

    std::string text;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(text = target.text().value_or("")).empty(); }, 60s))
        << "no text arrived\n" << program->log();
    text = target.settledText(text);  // the rest of it
    EXPECT_NE(program->log().find("on-device model loaded"), std::string::npos) << program->log();
    const auto words = wordsOf(text);
    ASSERT_FALSE(words.empty()) << "\"" << text << "\"";
    const std::regex piece("t[0-9]+");
    for (const auto& word : words)
        EXPECT_TRUE(std::regex_match(word, piece)) << "\"" << word << "\" is not a stand-in piece in \"" << text << "\"";
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
