// Dictation on the on-device model: the user downloads it from the Dictation
// tab of Preferences (a model hub on this machine serves generated stand-ins
// of the published files, pinned for the program through
// AURALITH_PUBLISHED_MODEL_PINS), follows the download's progress, then
// dictates into a GTK entry. The stand-in graphs carry no speech knowledge,
// so the road checks where the text came from, not what it says: the
// program loaded the model, and every word typed is a piece of the
// stand-in vocabulary ("t<id>"), which PocketSphinx can never produce.
// The stand-in recogniser gives pieces in step with the audio it hears, so
// their count tells how much of a dictation it heard, and the live panel
// shows them while the user speaks.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "e2e/Audio.h"
#include "e2e/BusyCores.h"
#include "e2e/Figures.h"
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
        auto environment = hub->environment();
        const auto extra = extraEnvironment();
        for (const auto& [name, value] : extra.all()) environment = environment.with(name, value);
        auto started = Program::start(session, environment);
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitUntilReady(session));
        menu->follow(program->pid());
    }
    void TearDown() override {
        if (hub) hub->release();
        endRoad(session, program, HasFailure());
    }

    virtual platform::Environment extraEnvironment() const { return {}; }

    // The stand-ins on the hub, the encoder's body held back until the road
    // has seen the download under way; their sizes and SHA-256 in the pins file.
    void serveModel() {
        const auto* row = auralith::findPublishedModel(kDictationModelId);
        ASSERT_NE(row, nullptr);
        hub = std::make_unique<PublishedModelHub>(server, pins, kDictationModelId, auralith::standin::files(*row),
                                                  kDictationHeldBack);
    }

    testsupport::ShownElements shown() const { return testsupport::shownElements(program->pid()); }
    // The words the live panel's transcript shows, when they are stand-in pieces.
    std::optional<std::string> panelWords() const {
        static const std::regex transcript("Transcript: (t[0-9]+( t[0-9]+)*)");
        std::smatch words;
        for (const auto& e : shown())
            if (e.role == "label" && std::regex_match(e.name, words, transcript)) return words[1].str();
        return std::nullopt;
    }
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

    // Downloads the model from the Dictation tab of Preferences, all at once.
    ::testing::AssertionResult download() {
        if (auto opened = openDictationTab(); !opened) return opened;
        if (auto pressed = pressButton(program->pid(), "Download"); !pressed)
            return ::testing::AssertionFailure() << pressed.error().description;
        hub->release();
        if (testsupport::waitUntil([&] { return testsupport::findShown(shown(), "Remove", "push button"); }, 60s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the download did not finish\n" << testsupport::describeShown(shown())
                                             << program->log();
    }

    // One dictation into `target` as a user makes it: the gesture, a moment,
    // the sentence, the gesture again. `whileRecording` runs before the end.
    ::testing::AssertionResult dictate(const std::function<void()>& whileRecording = {}) {
        return e2e::dictate(session, *program, speech, whileRecording);
    }

    // The model downloaded, and a GTK field in front to dictate into; null
    // (the failure added) when either could not be had.
    std::unique_ptr<Target> fieldAfterDownload() {
        if (auto downloaded = download(); !downloaded) {
            ADD_FAILURE() << downloaded.message();
            return nullptr;
        }
        auto started = Target::start(session, TargetKind::gtk);
        if (!started) {
            ADD_FAILURE() << started.error().description;
            return nullptr;
        }
        return std::move(*started);
    }
    // Every word of `text` is one of the stand-in decoder's pieces ("t" and
    // a number), or, with `pieces` false, none is.
    static void expectStandInPieces(const std::string& text, bool pieces) {
        static const std::regex piece("t[0-9]+");
        for (const auto& word : wordsOf(text))
            EXPECT_EQ(std::regex_match(word, piece), pieces)
                << "\"" << word << (pieces ? "\" is not" : "\" is") << " a stand-in piece in \"" << text << "\"";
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
    EXPECT_TRUE(testsupport::showsNone(during, "Download", "push button")) << testsupport::describeShown(during);

    hub->release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::findShown(shown(), "Remove", "push button"); }, 60s))
        << "the download did not finish\n" << testsupport::describeShown(shown()) << program->log();
    EXPECT_TRUE(labelStarting("Downloaded"));

    auto started = Target::start(session, TargetKind::gtk);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;

    // The words show in the live panel while the user speaks, before the gesture ends.
    session.x().chord(gestures::kDictationKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.recordingFrom(program->pid()); }, 20s))
        << "the microphone did not open\n" << program->log();
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    const auto speaking = Clock::now();
    auto spoken = std::async(std::launch::async, [&] { return session.speak(speech); });
    std::optional<std::string> live;
    const bool liveWords = testsupport::waitUntil([&] { return (live = panelWords()).has_value(); }, 30s);
    const double firstLiveWords = secondsBetween(speaking, Clock::now());
    ASSERT_TRUE(spoken.get());
    EXPECT_TRUE(liveWords) << "no words in the live panel while the gesture lasted\n"
                           << testsupport::describeShown(shown()) << program->log();
    session.x().chord(gestures::kDictationKeys);
    if (liveWords) recordFigure("on_device_speech_to_live_words", {firstLiveWords});

    std::string text;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(text = target.text().value_or("")).empty(); }, 60s))
        << "no text arrived\n" << program->log();
    text = target.settledText(text);  // the rest of it
    if (live) {
        EXPECT_TRUE(text.starts_with(*live)) << "the panel showed \"" << *live << "\", the field got \"" << text
                                             << "\"";
    }
    EXPECT_NE(program->log().find("on-device model loaded"), std::string::npos) << program->log();
    ASSERT_FALSE(wordsOf(text).empty()) << "\"" << text << "\"";
    expectStandInPieces(text, true);
    EXPECT_TRUE(program->running()) << program->log();
}

// The first dictation after the model was let go (or the first ever) finds
// it still loading, here from a disk that makes the encoder's first read
// wait until the road lets it go. The panel says the model is loading while
// the user speaks and after the gesture ends; the words wait for it, longer
// than any recogniser that has its model takes to finish, and then they all
// arrive: as many stand-in pieces as the same dictation gives once the model
// is loaded.
class OnDeviceDictationWhileTheModelLoads : public OnDeviceDictation {
protected:
    platform::Environment extraEnvironment() const override {
        return platform::Environment({{"LD_PRELOAD", PARLOWEN_E2E_SLOW_DISK},
                                      {"PARLOWEN_E2E_SLOW_FILE", std::string("/") + kDictationHeldBack},
                                      {"PARLOWEN_E2E_SLOW_UNTIL", diskReady.string()}});
    }
    bool panelSaysLoading() const {
        const auto now = shown();
        return std::any_of(now.begin(), now.end(),
                           [](const auto& e) { return e.name.starts_with("Loading the speech model"); });
    }
    // A dictation during which the panel says the model is loading.
    ::testing::AssertionResult dictateSeeingItLoad() {
        bool loading = false;
        if (auto dictated = dictate([&] { loading = testsupport::waitUntil([&] { return panelSaysLoading(); }, 10s); });
            !dictated)
            return dictated;
        if (loading) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the panel did not say the model was loading\n"
                                             << testsupport::describeShown(shown()) << program->log();
    }

    std::filesystem::path diskReady = session.desktop.sandbox().root() / "disk-ready";
};

TEST_F(OnDeviceDictationWhileTheModelLoads, TheWordsOfADictationMadeWhileTheModelLoadsAllArrive) {
    auto field = fieldAfterDownload();
    ASSERT_TRUE(field);
    Target& target = *field;

    ASSERT_TRUE(dictateSeeingItLoad());
    // Longer than a dictation waits for a recogniser that has its model.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(target.text().value_or(""), "") << "text before the model had loaded";
    EXPECT_TRUE(panelSaysLoading()) << "the panel no longer says the model is loading\n"
                                    << testsupport::describeShown(shown());
    std::ofstream(diskReady) << "ready";

    std::string text;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(text = target.text().value_or("")).empty(); }, 60s))
        << "the dictation made while the model loaded was lost\n" << program->log();
    text = target.settledText(text);
    EXPECT_NE(program->log().find("on-device model loaded"), std::string::npos) << program->log();
    const auto whileLoading = wordsOf(text);
    expectStandInPieces(text, true);

    // The same dictation with the model loaded: as many pieces, give or take
    // the moments the gestures add or take away.
    ASSERT_TRUE(dictate());
    std::string both;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (both = target.text().value_or("")).size() > text.size(); }, 60s))
        << "the second dictation typed nothing\n" << program->log();
    both = target.settledText(both);
    const auto loaded = wordsOf(both.substr(text.size()));
    ASSERT_FALSE(loaded.empty());
    EXPECT_GE(whileLoading.size() * 10, loaded.size() * 8)
        << whileLoading.size() << " pieces while the model loaded, " << loaded.size() << " once it was loaded";
    EXPECT_TRUE(program->running()) << program->log();
}

// A disk slower still: the encoder's read waits longer than the minute and a
// half a dictation once waited for the model before it closed the panel and
// gave the words up in silence. The panel keeps its promise all along, and
// the words arrive once the model is ready.
TEST_F(OnDeviceDictationWhileTheModelLoads, TheWordsWaitForALoadLongerThanAMinuteAndAHalf) {
    constexpr auto kHeld = 96s;
    auto field = fieldAfterDownload();
    ASSERT_TRUE(field);
    Target& target = *field;

    ASSERT_TRUE(dictate());
    const auto ended = Clock::now();
    std::optional<double> stoppedSaying;
    while (Clock::now() - ended < kHeld) {
        std::this_thread::sleep_for(1s);
        if (!panelSaysLoading()) {
            stoppedSaying = secondsBetween(ended, Clock::now());
            break;
        }
    }
    EXPECT_FALSE(stoppedSaying) << "the panel no longer said the model was loading " << *stoppedSaying
                                << " s after the gesture ended\n" << testsupport::describeShown(shown())
                                << program->log();
    EXPECT_EQ(target.text().value_or(""), "") << "text before the model had loaded";
    std::this_thread::sleep_until(ended + kHeld);
    std::ofstream(diskReady) << "ready";
    const auto ready = Clock::now();

    std::string text;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(text = target.text().value_or("")).empty(); }, 60s))
        << "the dictation made while the model loaded was lost\n" << program->log();
    recordFigure("ondevice.slow_load.ready_to_text", {secondsBetween(ready, Clock::now())});
    text = target.settledText(text);
    expectStandInPieces(text, true);
    EXPECT_TRUE(program->running()) << program->log();
}

// The model's files spoilt on disk while it loads for a dictation: the load
// fails, and the words said while it loaded are typed all the same, heard by
// the desktop's recogniser (real words, none of them a stand-in piece), which
// has the whole dictation to hear from its start after the end gesture. On
// a busy machine: the program shares two cores with loops that keep both
// busy, and the dictation is a long one (three sentences), whose last words
// the recogniser reaches well after the end gesture.
TEST_F(OnDeviceDictationWhileTheModelLoads, TheWordsOfADictationWhoseModelFailsToLoadArriveFromTheDesktopRecogniser) {
    const std::string said = std::string(kSentence) + ". " + kSentence + ". " + kSentence + ".";
    ASSERT_TRUE(writeSpeech(said, speech));
    auto field = fieldAfterDownload();
    ASSERT_TRUE(field);
    Target& target = *field;

    BusyCores busy(8);
    ASSERT_TRUE(busy.running()) << "no two cores to keep busy";
    ASSERT_TRUE(busy.pin(program->pid())) << "the program was not moved onto cores " << busy.cores();
    ASSERT_TRUE(dictateSeeingItLoad());
    // The encoder the program waits to read is overwritten with nonsense.
    std::optional<std::filesystem::path> encoder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.desktop.sandbox().root()))
        if (entry.path().filename() == kDictationHeldBack &&
            entry.path().string().find("/.downloads/") == std::string::npos)
            encoder = entry.path();
    ASSERT_TRUE(encoder) << "no downloaded encoder in the sandbox";
    std::ofstream(*encoder, std::ios::trunc) << "not a model";
    std::ofstream(diskReady) << "ready";
    const auto ready = Clock::now();

    std::string text;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(text = target.text().value_or("")).empty(); }, 150s))
        << "the dictation made while the model failed to load was lost\n" << program->log();
    recordFigure("ondevice.failed_load.ready_to_text", {secondsBetween(ready, Clock::now())});
    text = target.settledText(text);
    EXPECT_NE(program->log().find("the on-device model could not be loaded"), std::string::npos) << program->log();
    expectStandInPieces(text, false);
    // Most of what was said, its last sentence too (PocketSphinx gets about
    // a word in three wrong).
    const auto reference = wordsOf(said);
    const auto heard = referenceWordsHeard(reference, wordsOf(text));
    const auto lastSentence = static_cast<std::ptrdiff_t>(wordsOf(kSentence).size());
    EXPECT_GE(std::count(heard.begin(), heard.end(), true) * 2, std::ssize(reference))
        << "typed: \"" << text << "\" for \"" << said << "\"\n" << program->log();
    EXPECT_GE(std::count(heard.end() - lastSentence, heard.end(), true) * 2, lastSentence)
        << "the last sentence is missing from \"" << text << "\"\n" << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e
