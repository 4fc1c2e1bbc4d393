// The published models as a user meets them, from a model hub of the road's
// own on 127.0.0.1 that serves stand-ins of the published files (pinned for
// the program as a mirror's are) and counts what it is asked:
//   - a brand-new profile's first start asks the hub for nothing until the
//     user presses Download under the on-device voice;
//   - choosing the on-device voice's card fetches nothing; a voice model that
//     Download brings but cannot be opened is told under the voice's card,
//     with Download Again and Remove, and Remove takes it away;
//   - a dictation model that arrives but cannot be opened is told in its row
//     as soon as it arrives, and the Speed card names the desktop's recogniser;
//   - a hub that stops sending halfway through the dictation model ends the
//     download with what happened after the configured wait, and Download
//     resumes it where it stopped.

#include <gtest/gtest.h>

#include <algorithm>

#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "e2e/VoiceHub.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {
namespace {

using testsupport::AccessibleElement;

constexpr const char* kVoiceModelId = "kokoro-82m-v1.0-q8";
constexpr const char* kSpeechModelId = "parakeet-tdt-0.6b-v2-int8";
constexpr const char* kSpeechEncoder = "encoder-model.int8.onnx";

class ModelDownloads : public ::testing::Test {
protected:
    void SetUp() override { PARLOWEN_REQUIRE_OR_SKIP(session.start()); }
    void TearDown() override {
        if (stall) stall->open();
        endRoad(session, program, HasFailure());
    }

    void writeVoicePacks() { writeLoudVoicePacks(files.path() / "resources"); }
    // The program, with the hub's variables and the voice packs written here.
    ::testing::AssertionResult start() {
        return start(hub->environment().with("PARLOWEN_RESOURCE_DIR", (files.path() / "resources").string()));
    }
    ::testing::AssertionResult start(const platform::Environment& environment) {
        menu.emplace(session);  // listening before the program starts
        auto started = Program::start(session, environment);
        if (!started) return ::testing::AssertionFailure() << started.error().description;
        program.emplace(std::move(*started));
        if (auto ready = program->waitUntilReady(session); !ready) return ready;
        menu->follow(program->pid());
        return ::testing::AssertionSuccess();
    }

    testsupport::ShownElements shown() const { return testsupport::shownElements(program->pid()); }
    // The first element of `role` in `elements` whose name starts with `prefix`.
    static std::optional<std::string> starting(const std::vector<AccessibleElement>& elements,
                                               const std::string& prefix, const std::string& role) {
        for (const auto& e : elements)
            if (e.role == role && e.name.starts_with(prefix)) return e.name;
        return std::nullopt;
    }
    // The first shown element of `role` whose name starts with `prefix`.
    std::optional<std::string> shownStarting(const std::string& prefix, const std::string& role = "label") const {
        return starting(shown(), prefix, role);
    }
    // Whether a whole reading shows no label whose name starts with `prefix`.
    bool showsNoneStarting(const std::string& prefix) const {
        const auto now = shown();
        return now.whole() && !starting(now, prefix, "label");
    }
    bool button(const std::string& name) const { return testsupport::countShown(shown(), name, "push button") > 0; }

    ::testing::AssertionResult openReadAloudTab() { return openPreferencesTab(*menu, session, program->pid(), 3); }
    ::testing::AssertionResult openDictationTab() { return openPreferencesTab(*menu, session, program->pid(), 2); }

    Session session;
    std::optional<Program> program;
    std::optional<TrayMenu> menu;
    testsupport::TempDir files;
    testsupport::LoopbackServer server;
    std::unique_ptr<PublishedModelHub> hub;
    std::shared_ptr<testsupport::LoopbackGate> stall;
};

TEST_F(ModelDownloads, AFreshProfileAsksTheHubForNothingUntilTheUserPressesDownload) {
    ASSERT_FALSE(std::filesystem::exists(session.settingsPath())) << "not a brand-new profile";
    hub = std::make_unique<VoiceHub>(server, files.path(), false);
    writeVoicePacks();
    ASSERT_TRUE(start());

    // The walkthrough opens, and the on-device voice, a new profile's
    // choice, says its model is not here yet.
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Welcome to Parlowen", 30s))
        << describeWindows(session, program->pid()) << program->log();
    ASSERT_TRUE(openReadAloudTab());
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (status = shownStarting("Quon voices aren't downloaded yet")).has_value(); }, 15s))
        << testsupport::describeShown(shown()) << program->log();
    EXPECT_NE(status->find("until then the system voice reads aloud"), std::string::npos) << *status;
    EXPECT_EQ(server.requestCount(), 0u) << "the hub was asked before the user asked: "
                                          << (server.requests().empty() ? "" : server.requests().front().path);

    // The user asks: the download starts, and its model arrives.
    ASSERT_TRUE(pressButton(program->pid(), "Download"));
    ASSERT_TRUE(server.waitForRequests(1, 20s)) << program->log();
    EXPECT_NE(server.requests().front().path.find("/resolve/"), std::string::npos) << server.requests().front().path;
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsNoneStarting("Quon voices aren't downloaded yet"); }, 30s));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return program->log().find("kokoro: the voice's model is downloaded") != std::string::npos; }, 30s))
        << program->log();
}

TEST_F(ModelDownloads, AVoiceModelThatCannotBeOpenedIsToldUnderTheCardWithAWayOut) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    const auto* row = auralith::findPublishedModel(kVoiceModelId);
    ASSERT_NE(row, nullptr);
    // The graph breaks off after its first hundred bytes, as a damaged copy on a mirror would.
    auto contents = auralith::testing::kokoroStandInFiles(*row);
    auto& graph = contents.at(VoiceHub::kGraphPath);
    graph.resize(100);
    hub = std::make_unique<PublishedModelHub>(server, files.path() / "pins.json", kVoiceModelId, contents);
    writeVoicePacks();
    ASSERT_TRUE(start());

    // The user chooses the voice on the Read-Aloud tab: the choice fetches
    // nothing, as its footer says; Download does, and the model does not open.
    ASSERT_TRUE(openReadAloudTab());
    std::optional<std::string> card;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (card = shownStarting("Quon voices, ", "push button")).has_value(); }, 10s))
        << testsupport::describeShown(shown());
    const std::string size = auralith::standin::withFiles(*row, contents).downloadSizeText();
    EXPECT_EQ(*card, "Quon voices, Free \u00b7 On-device \u00b7 " + size);
    ASSERT_TRUE(testsupport::focusShown(program->pid(), *card));
    session.x().chord({"space"});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return SettingsFile::stored(session.settingsPath(), "readAloudEngine") == "\"kokoro\""; }, 10s))
        << SettingsFile::stored(session.settingsPath(), "readAloudEngine").value_or("(nothing)");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->log().find("read-aloud engine swap: appleSpeech") != std::string::npos; }, 10s))
        << program->log();
    EXPECT_FALSE(testsupport::waitUntil([&] { return hub->requestCount() > 0; }, 3s))
        << "choosing the card fetched the model: " << server.requests().front().path;
    EXPECT_TRUE(shownStarting("Quon voices aren't downloaded yet")) << testsupport::describeShown(shown());
    const auto pressed = Clock::now();
    ASSERT_TRUE(pressButton(program->pid(), "Download"));
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (status = shownStarting("Quon voices couldn't be loaded")).has_value(); }, 60s))
        << testsupport::describeShown(shown()) << program->log();
    recordFigure("voice_model_download_to_cannot_load", {secondsBetween(pressed, Clock::now())});
    EXPECT_EQ(*status,
              "Quon voices couldn't be loaded: the downloaded model can't be opened. The system voice reads "
              "aloud instead.");
    EXPECT_TRUE(button("Download Again")) << testsupport::describeShown(shown());
    ASSERT_TRUE(button("Remove")) << testsupport::describeShown(shown());

    // Remove takes the files away; the voice offers its download again.
    ASSERT_TRUE(pressButton(program->pid(), "Remove"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return shownStarting("Quon voices aren't downloaded yet").has_value(); },
                                       15s))
        << testsupport::describeShown(shown());
    EXPECT_TRUE(button("Download")) << testsupport::describeShown(shown());
    EXPECT_TRUE(program->running());
}

// The dictation model arrives whole but its encoder cannot be opened: the
// row says so as soon as the download ends, without a dictation, and the
// Speed card names the desktop's recogniser, the one dictation then uses.
TEST_F(ModelDownloads, ADictationModelThatCannotBeOpenedIsToldInItsRowAsSoonAsItArrives) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    const auto* row = auralith::findPublishedModel(kSpeechModelId);
    ASSERT_NE(row, nullptr);
    auto contents = auralith::standin::files(*row);
    contents.at(kSpeechEncoder).resize(100);  // a damaged copy on a mirror
    hub = std::make_unique<PublishedModelHub>(server, files.path() / "pins.json", kSpeechModelId, contents);
    ASSERT_TRUE(start(hub->environment()));

    ASSERT_TRUE(openDictationTab());
    ASSERT_TRUE(testsupport::waitUntil([&] { return button("Download"); }, 10s)) << testsupport::describeShown(shown());
    const auto pressed = Clock::now();
    ASSERT_TRUE(pressButton(program->pid(), "Download"));
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (status = shownStarting("Downloaded, but it can't be loaded")).has_value(); }, 60s))
        << "the row still says: " << shownStarting("Downloaded").value_or("(nothing)") << "\n"
        << testsupport::describeShown(shown()) << program->log();
    recordFigure("dictation_model_download_to_cannot_load", {secondsBetween(pressed, Clock::now())});
    EXPECT_EQ(*status,
              "Downloaded, but it can't be loaded: the downloaded model can't be opened. Dictation and the Notepad "
              "use the desktop's recogniser.");
    EXPECT_TRUE(button("Download Again")) << testsupport::describeShown(shown());
    EXPECT_TRUE(button("Remove")) << testsupport::describeShown(shown());
    // A whole reading: no word of it may name the model.
    testsupport::ShownWords words;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            words = testsupport::shownWords(program->pid());
            return words.whole() &&
                   std::any_of(words.begin(), words.end(),
                               [](const std::string& w) { return w.starts_with("PocketSphinx, on-device."); });
        },
        10s))
        << "the Speed card does not name the desktop's recogniser\n" << testsupport::describeShown(shown());
    for (const auto& w : words) EXPECT_FALSE(w.starts_with(row->displayName + ", on-device")) << w;
    EXPECT_TRUE(program->running()) << program->log();
}

TEST_F(ModelDownloads, AHubThatStallsMidFileEndsTheDownloadWithWhatHappenedAndDownloadResumesIt) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    const auto* row = auralith::findPublishedModel(kSpeechModelId);
    ASSERT_NE(row, nullptr);
    const auto contents = auralith::standin::files(*row);
    hub = std::make_unique<PublishedModelHub>(server, files.path() / "pins.json", kSpeechModelId, contents);
    // The encoder's first half arrives, then nothing more on that connection;
    // a request for the rest is answered in full.
    const std::string encoder = contents.at(kSpeechEncoder);
    const std::size_t half = encoder.size() / 2;
    stall = std::make_shared<testsupport::LoopbackGate>();
    hub->setReply(kSpeechEncoder, [encoder, half, gate = stall](const testsupport::LoopbackRequest& request) {
        testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, ""};
        const auto range = request.header("Range");
        if (!range) {
            reply.chunks = {encoder.substr(0, half), encoder.substr(half)};
            reply.contentLength = encoder.size();
            reply.bodyGate = gate;
            reply.bodyGateBefore = 1;
            return reply;
        }
        const std::size_t first = std::stoul(range->substr(6));
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(encoder.size() - 1) + "/" +
                                                        std::to_string(encoder.size()));
        reply.body = encoder.substr(first);
        return reply;
    });
    ASSERT_TRUE(start(hub->environment().with("AURALITH_DOWNLOAD_STALL_SECONDS", "2")));

    ASSERT_TRUE(openDictationTab());
    ASSERT_TRUE(testsupport::waitUntil([&] { return button("Download"); }, 10s)) << testsupport::describeShown(shown());
    ASSERT_TRUE(pressButton(program->pid(), "Download"));
    std::optional<std::string> status;
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return (status = shownStarting("The download failed: ")).has_value(); }, 30s))
        << testsupport::describeShown(shown()) << program->log();
    EXPECT_EQ(*status,
              "The download failed: The model hub stopped sending encoder-model.int8.onnx for 2 seconds; try again "
              "and it resumes where it stopped.");
    ASSERT_TRUE(testsupport::waitUntil([&] { return button("Download"); }, 10s)) << testsupport::describeShown(shown());

    // Trying again fetches only the rest of the file.
    ASSERT_TRUE(pressButton(program->pid(), "Download"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return button("Remove"); }, 60s))
        << "the download did not finish\n" << testsupport::describeShown(shown()) << program->log();
    EXPECT_TRUE(shownStarting("Downloaded")) << testsupport::describeShown(shown());
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
        if (r.path.ends_with(kSpeechEncoder)) ranges.push_back(r.header("Range").value_or("(whole)"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"(whole)", "bytes=" + std::to_string(half) + "-"}));
}

}  // namespace
}  // namespace e2e
