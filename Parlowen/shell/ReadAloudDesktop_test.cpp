// A whole reading through the program on a real desktop: Xvfb with a window
// manager and AT-SPI, PulseAudio with a null sink, the program's own
// composition in a child. The test window holds a selected sentence pair,
// the read-aloud gesture (Ctrl+Shift+S) comes through the X server, the
// selection through the real clipboard, and the speech is recorded from the
// sink's monitor.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/PublishedModelPins.h"
#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/values/Bytes.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/values/XdgDirs.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/Services.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "Hello there. This is a test.";
constexpr int kRate = 16000;

// 20 ms windows of the recording whose level is above the noise floor.
std::size_t audibleWindows(const std::filesystem::path& raw, std::size_t fromByte = 0) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t window = kRate / 50 * 2;
    std::size_t audible = 0;
    for (std::size_t at = fromByte; at + window <= bytes.size(); at += window) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; i += 2) {
            const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                     (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
            energy += static_cast<double>(s) * s;
        }
        if (energy / (window / 2) > 200.0 * 200.0) ++audible;
    }
    return audible;
}

// The recording's 16-bit samples.
std::vector<float> samplesOf(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)) /
                      32768.0f);
    return out;
}

// The number of zero crossings per second over the audible 20 ms windows: a
// pure tone's frequency, twice over.
double crossingsPerSecond(const std::vector<float>& samples) {
    const std::size_t window = kRate / 50;
    std::size_t crossings = 0, audible = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; ++i) energy += samples[i] * samples[i];
        if (energy / window < 0.01) continue;
        ++audible;
        for (std::size_t i = at + 1; i < at + window; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return audible ? crossings / (audible * 0.02) : 0;
}

std::size_t fileSize(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
}

// The desktop, the sound server and a keyring on the desktop's bus; the test
// window with the sentences selected; a recorder on the sink's monitor.
class ReadAloudDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(pulse.start());
        PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
        env = desktop.environment().with("PULSE_SERVER", pulse.serverPath()).with("LANG", "en_US.UTF-8");
        {
            // The first run is over, so no onboarding window takes the focus from the selection;
            // the voice stays the on-device one a new install starts with (a finished first run
            // alone would make the stored default the system voice).
            platform::JsonFileUserDefaults defaults(platform::JsonFileUserDefaults::pathForDomain(
                platform::XdgDirs(env), platform::JsonFileUserDefaults::kApplicationDomain));
            defaults.set("hasCompletedFirstRun", true);
            parlowen::PreferencesStore(defaults, {}).readAloudEngine.set(parlowen::ReadAloudEngineKind::kokoro);
        }

        // Assistive technology on, as the user grants it; the window starts after, so it is accessible.
        const auto enabled = desktop.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                          "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                          "org.a11y.Status", "IsEnabled", "<true>"});
        ASSERT_TRUE(enabled.ok()) << enabled.describe();

        auto opened = testsupport::openTestTextWindow(desktop, "window", {"--text", kText});
        ASSERT_TRUE(opened) << opened.error().description;
        window = std::move(*opened);
        ASSERT_TRUE(desktop.run({"xdotool", "key", "ctrl+a"}).ok());
        ASSERT_TRUE(window->waitForLine(std::string("selection=") + kText));

        auto spawned = testsupport::Process::spawn(
            {"parec", "-d", std::string(testsupport::PulseAudioServer::kSinkName) + ".monitor", "--raw",
             "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", recording.string()},
            env);
        ASSERT_TRUE(spawned) << spawned.error().description;
        recorder = std::move(*spawned);
    }

    void TearDown() override {
        if (program) program->stop();
        if (recorder) recorder->stop();
    }

    void startProgram(const platform::Environment& programEnv) {
        auto spawned = testsupport::Process::spawn({PARLOWEN_EXECUTABLE}, programEnv.with("PARLOWEN_LOG_STDERR", "1"),
                                                   {.outputFile = desktop.sandbox().root() / "parlowen.log"});
        ASSERT_TRUE(spawned) << spawned.error().description;
        program = std::move(*spawned);
        // The hotkeys are registered once the coordinator has started.
        ASSERT_TRUE(testsupport::waitUntil([&] { return logged("event tap started"); }, 30s)) << program->output();
    }
    bool logged(const std::string& line) const { return program->output().find(line) != std::string::npos; }
    void pressReadAloud() { ASSERT_TRUE(desktop.run({"xdotool", "key", "ctrl+shift+s"}).ok()); }

    testsupport::DesktopSession desktop;
    testsupport::PulseAudioServer pulse;
    testsupport::KeyringService keyring{desktop.bus()};
    platform::Environment env = platform::Environment::fromProcess();
    std::optional<testsupport::TestTextWindow> window;
    std::filesystem::path recording = desktop.sandbox().root() / "speech.raw";
    std::optional<testsupport::Process> recorder, program;
};

TEST_F(ReadAloudDesktop, TheGestureReadsTheSelectionAloudWithTheSystemVoiceAndASecondPressStopsIt) {
    // What the user had on the clipboard (xclip keeps serving it in the background).
    ASSERT_TRUE(desktop.run({"xclip", "-selection", "clipboard"}, {.input = "user clip"}).ok());

    startProgram(env);
    if (HasFatalFailure()) return;

    // The new install's on-device voice is not downloaded (and no hub answers
    // here): the system voice reads while its model is asked for.
    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("read-aloud engine swap: kokoro → appleSpeech"); }, 20s))
        << program->output();
    EXPECT_TRUE(logged("the on-device voice's model is not here yet")) << program->output();
    // The two sentences take about two seconds; at least a second of speech is heard, then the reading ends.
    EXPECT_TRUE(testsupport::waitUntil([&] { return audibleWindows(recording) >= 50; }, 15s))
        << "audible 20 ms windows: " << audibleWindows(recording) << "\n" << program->output();
    EXPECT_TRUE(testsupport::waitUntil([&] { return logged("read-aloud finished naturally"); }, 15s))
        << program->output();
    EXPECT_TRUE(logged("capture: chars=28")) << program->output();
    EXPECT_EQ(desktop.run({"xclip", "-selection", "clipboard", "-o"}).out, "user clip");

    // Read again, and stop it with a second press as soon as it is heard.
    const std::size_t before = audibleWindows(recording);
    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil([&] { return audibleWindows(recording) >= before + 5; }, 15s));
    pressReadAloud();
    const std::size_t atStop = audibleWindows(recording);
    // Well under the rest of the reading is heard after the stop (what was already buffered).
    const std::size_t end = fileSize(recording) + kRate * 2 * 3;
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileSize(recording) >= end; }, 15s));
    EXPECT_LT(audibleWindows(recording), atStop + 20) << "heard after the stop";
    // The second reading was stopped, not finished.
    const std::string out = program->output();
    std::size_t finishes = 0;
    for (auto at = out.find("read-aloud finished naturally"); at != std::string::npos;
         at = out.find("read-aloud finished naturally", at + 1))
        ++finishes;
    EXPECT_EQ(finishes, 1u) << out;
}

TEST_F(ReadAloudDesktop, ACloudVoiceThatFailsIsHeardThroughTheSystemVoiceAfterTheFallback) {
    testsupport::LoopbackServer openAI;
    openAI.route("POST", "/v1/audio/speech", testsupport::LoopbackReply::text(500, "{\"error\":\"boom\"}"));
    {
        // The user picked OpenAI and stored a key.
        keyring.exportToProcess();
        auto secrets = platform::makeLibsecretStore();
        platform::ManualExecutor unused;
        ASSERT_TRUE(parlowen::KeychainStore(*secrets, unused).write(parlowen::KeychainStore::Key::openAI, "sk-test"));
        platform::JsonFileUserDefaults defaults(platform::JsonFileUserDefaults::pathForDomain(
            platform::XdgDirs(env), platform::JsonFileUserDefaults::kApplicationDomain));
        parlowen::PreferencesStore(defaults, {}).readAloudEngine.set(parlowen::ReadAloudEngineKind::openai);
    }
    startProgram(env.with("PARLOWEN_OPENAI_BASE_URL", openAI.baseUrl()));
    if (HasFatalFailure()) return;

    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("read-aloud: speaking 28 chars via openai"); }, 20s))
        << program->output();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return logged("read-aloud auto-fallback: openai → appleSpeech after engine error; re-speaking 28 chars");
        },
        20s))
        << program->output();
    EXPECT_TRUE(testsupport::waitUntil([&] { return audibleWindows(recording) >= 50; }, 15s))
        << "audible 20 ms windows: " << audibleWindows(recording) << "\n" << program->output();
    EXPECT_GE(openAI.requestCount(), 1u);
}

// The published voice's files on a model hub of the test's own, stand-ins
// of the catalogue row's (the onnx-community graph gives a 440 Hz tone as
// loud as the style row's mean, 300 samples per id), pinned for the
// program through a file as a mirror's would be; and the voice packs the
// application ships, every row 0.25, so the tone is plainly heard.
struct PublishedVoiceHub {
    testsupport::LoopbackServer server;
    std::unique_ptr<auralith::testhub::FakeModelHub> hub;

    platform::Environment serve(const platform::Environment& env, const std::filesystem::path& resources,
                                const std::filesystem::path& pinsFile) {
        const auto* row = auralith::findPublishedModel(parlowen::KokoroPublishedVoiceModels::kDefaultModelId);
        EXPECT_NE(row, nullptr);
        if (!row) return env;
        const auto contents = auralith::testing::kokoroStandInFiles(*row);
        hub = std::make_unique<auralith::testhub::FakeModelHub>(server, row->repository, row->revision);
        nlohmann::json pins = nlohmann::json::object();
        for (const auto& [path, content] : contents) {
            hub->addLfsFile(path, content);
            pins[row->id][path] = {{"size", content.size()}, {"sha256", platform::sha256Hex(std::string_view(content))}};
        }
        hub->publish();
        std::ofstream(pinsFile) << pins.dump();

        std::filesystem::create_directories(resources / "voices");
        const std::vector<float> rows(510 * 256, 0.25f);
        const std::string pack(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float));
        for (const auto& voice : parlowen::KokoroVoiceCatalog::voices())
            std::ofstream(resources / "voices" / (std::string(voice.id) + ".bin"), std::ios::binary) << pack;
        return env.with("REGISTRY_URL", server.baseUrl())
            .with(auralith::kPublishedModelPinsVariable, pinsFile.string())
            .with("PARLOWEN_RESOURCE_DIR", resources.string());
    }
};

TEST_F(ReadAloudDesktop, TheOnDeviceVoiceReadsTheSelectionWithGeneratedModelsAndASecondPressStopsIt) {
    platform::ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
    const auto resources = desktop.sandbox().root() / "resources";
    PublishedVoiceHub published;
    const auto programEnv = published.serve(env, resources, desktop.sandbox().root() / "pins.json");
    if (HasFailure()) return;

    // The new install's voice is the on-device one, fetched only when asked
    // for: the first reading asks for its model and the system voice reads
    // it meanwhile; once the model is here, the voice loads and reads.
    startProgram(programEnv);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(logged("kokoro: downloading the voice's model")) << program->output();
    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("read-aloud engine swap: kokoro → appleSpeech"); }, 20s))
        << program->output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("kokoro: the voice's model is downloaded"); }, 60s))
        << program->output();
    EXPECT_TRUE(logged("kokoro: downloading the voice's model kokoro-82m-v1.0-q8")) << program->output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("read-aloud finished naturally"); }, 30s))
        << program->output();
    // What the system voice read stays out of what is measured below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileSize(recording) >= kRate * 2; }, 15s));
    const std::size_t fromByte = fileSize(recording) / 2 * 2;
    const std::size_t logFrom = program->output().size();

    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("read-aloud: speaking 28 chars via kokoro", logFrom) != std::string::npos; },
        60s))
        << program->output();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("read-aloud finished naturally", logFrom) != std::string::npos; }, 60s))
        << program->output();
    const std::string out = program->output().substr(logFrom);
    EXPECT_EQ(out.find("falling back"), std::string::npos) << out;
    // Both sentences were synthesised and played, in order.
    const auto first = out.find("kokoro: playAudio invoked, player started (sentence=0)");
    const auto second = out.find("kokoro: playAudio invoked, player started (sentence=1)");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    // What was heard is the graph's 440 Hz tone, about as long as the two WAVs together.
    const auto bytesOf = [&](int sentence) {
        const std::string key = "kokoro: synthesized ";
        const std::string tail = " bytes (sentence=" + std::to_string(sentence) + ")";
        const auto end = out.find(tail);
        if (end == std::string::npos) return 0.0;
        const auto start = out.rfind(key, end) + key.size();
        return std::stod(out.substr(start, end - start));
    };
    const double seconds = (bytesOf(0) - 44 + bytesOf(1) - 44) / 48000.0;
    ASSERT_GT(seconds, 0.1) << out;
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return fileSize(recording) >= fromByte + kRate * 2 * (seconds + 1.0); }, 15s));
    EXPECT_NEAR(audibleWindows(recording, fromByte) * 0.02, seconds, 0.3) << out;
    const auto heard = samplesOf(recording);
    const double hz = crossingsPerSecond({heard.begin() + static_cast<std::ptrdiff_t>(fromByte / 2), heard.end()}) / 2;
    EXPECT_NEAR(hz, 440, 60);

    // Read again and stop it with a second press.
    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("kokoro: speakCurrent awaiting synthesis", logFrom + second) != std::string::npos; },
        15s));
    const std::size_t pressedAt = program->output().size();
    pressReadAloud();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("hud hide", pressedAt) != std::string::npos; }, 15s))
        << program->output();
    // Two seconds later the second reading has not run to its end.
    const std::size_t end = fileSize(recording) + kRate * 2 * 2;
    ASSERT_TRUE(testsupport::waitUntil([&] { return fileSize(recording) >= end; }, 15s));
    const std::string after = program->output().substr(logFrom);
    EXPECT_EQ(after.find("read-aloud finished naturally"), after.rfind("read-aloud finished naturally")) << after;
}

}  // namespace
