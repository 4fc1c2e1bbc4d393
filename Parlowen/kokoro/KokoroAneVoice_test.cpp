// The on-device voice's first launch on a new profile through the
// production wiring (the speech package's manager, download service and
// HTTP client), against a model hub on the loopback server that offers the
// voice only compiled for another platform's runtime.

#include "Parlowen/kokoro/KokoroAneVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "Parlowen/kokoro/KokoroVoiceAvailability.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using Status = KokoroEngine::InitializationStatus;

constexpr const char* kCannotRun = "kokoro: the voice's models cannot run on this computer";

class KokoroFirstLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stage bundles as the hub serves them for another platform: no manifest, a compiled model's files.
        const std::string payload(64 * 1024, 'w');
        for (const auto stage : auralith::allKokoroAneStages) {
            const std::string bundle = "ANE/" + std::string(auralith::modelFileName(stage)) + "/";
            hub.addFile(bundle + "coremldata.bin", "c");
            hub.addFile(bundle + "model.mil", "m");
            hub.addFile(bundle + "weights/weight.bin", payload);
        }
        hub.addFile("ANE/vocab.json", "{}");
        hub.addFile("ANE/af_heart.bin", payload);
        hub.publish();
    }

    struct Launch {
        Status status;
        std::optional<platform::Error> failure;
    };
    // One run of the program: a new voice model factory and engine, started
    // as the read-aloud coordinator starts them, to the end of the start-up.
    Launch launch() {
        KokoroAneVoiceModels models(ex, http, env);
        kokorotest::FakePhonemes phonemes;
        platform::FakeAudioFilePlayerFactory players{ex};
        ExecutorClock clock{ex};
        KokoroVoicePackStaging staging(availability.modelsFolder() / "kokoro-82m-coreml/ANE", {});
        KokoroEngine engine({.main = ex, .workers = ex, .models = models, .phonemizer = phonemes, .players = players,
                             .clock = clock, .voicePacks = staging, .availability = &availability});
        (void)testsupport::runToEnd(ex, engine.ensureManager());
        return {engine.initializationStatus(), engine.initializationFailure()};
    }
    std::size_t logged(const std::string& text) {
        const auto messages = log->messages();
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }

    testsupport::TempDir home;
    testsupport::LoopbackServer server;
    auralith::testhub::FakeModelHub hub{server, "Corvexa/kokoro-82m-coreml"};
    platform::Environment env{{{"HOME", home.path().string()},
                               {"XDG_CACHE_HOME", (home / ".cache").string()},
                               {"REGISTRY_URL", server.url("")}}};
    platform::CurlHttpClient http;
    platform::ManualExecutor ex;
    platform::ScopedLogCapture log;
    KokoroVoiceAvailability availability{KokoroVoiceAvailability::recordFileFor(env),
                                         KokoroVoiceAvailability::modelsFolderFor(env)};
};

TEST_F(KokoroFirstLaunchTest, ModelsForAnotherPlatformAreNeverFetchedAndNotAskedForAgain) {
    auto first = launch();
    EXPECT_EQ(first.status, Status::failed);
    ASSERT_TRUE(first.failure);
    EXPECT_TRUE(KokoroEngineError::is(*first.failure, KokoroEngineError::Case::cannotRunHere))
        << first.failure->description;
    EXPECT_NE(first.failure->description.find("compiled for another platform"), std::string::npos)
        << first.failure->description;
    EXPECT_EQ(hub.fileRequests(), 0u) << "nothing but the listing is fetched";
    EXPECT_GE(hub.listingRequests(), 1u);
    EXPECT_EQ(logged(kCannotRun), 1u);
    EXPECT_EQ(logged("kokoro: initialize failed"), 0u);
    EXPECT_EQ(availability.status(), std::optional<std::string>(KokoroVoiceAvailability::kStatusText));
    EXPECT_FALSE(fs::exists(availability.modelsFolder() / "kokoro-82m-coreml/ANE/KokoroAlbert.mlmodelc"));

    // The next launches: failed at once, without a request and without saying it again.
    const auto requests = server.requestCount();
    for (int i = 0; i < 2; ++i) {
        auto again = launch();
        EXPECT_EQ(again.status, Status::failed);
        ASSERT_TRUE(again.failure);
        EXPECT_TRUE(KokoroEngineError::is(*again.failure, KokoroEngineError::Case::cannotRunHere));
    }
    EXPECT_EQ(server.requestCount(), requests);
    EXPECT_EQ(logged(kCannotRun), 1u);

    // A change in the models folder (a bundle put there by hand) looks again.
    fs::create_directories(availability.modelsFolder() / "kokoro-82m-coreml/ANE/KokoroAlbert.mlmodelc");
    EXPECT_FALSE(availability.status());
    (void)launch();
    EXPECT_GT(server.requestCount(), requests);
    EXPECT_EQ(hub.fileRequests(), 0u);

    // So does the user's asking.
    const auto before = server.requestCount();
    ASSERT_TRUE(availability.status());
    availability.forget();
    (void)launch();
    EXPECT_GT(server.requestCount(), before);
    EXPECT_TRUE(availability.status());
}

// An unreachable hub is no reason to give the voice up: the next launch tries again.
TEST_F(KokoroFirstLaunchTest, AHubThatCannotBeReachedIsAskedAgainAtTheNextLaunch) {
    testsupport::RefusingPort refusing;
    env = env.with("REGISTRY_URL", refusing.baseUrl());
    auto first = launch();
    EXPECT_EQ(first.status, Status::failed);
    ASSERT_TRUE(first.failure);
    EXPECT_FALSE(KokoroEngineError::is(*first.failure, KokoroEngineError::Case::cannotRunHere));
    EXPECT_FALSE(availability.status());
    EXPECT_EQ(logged("kokoro: initialize failed"), 1u);
    (void)launch();
    EXPECT_EQ(logged("kokoro: initialize failed"), 2u);
}

TEST(KokoroVoiceAvailability, TheRecordHoldsWhileTheModelsFolderStaysAsItWas) {
    testsupport::TempDir dir;
    const fs::path models = dir / "Models";
    fs::create_directories(models / "kokoro-82m-coreml/ANE");
    std::ofstream(models / "kokoro-82m-coreml/ANE/af_heart.bin") << "pack";
    KokoroVoiceAvailability availability(dir / "caches/record.json", models);
    EXPECT_FALSE(availability.cannotRunHere());
    availability.remember("no runtime for coreml");
    EXPECT_EQ(availability.cannotRunHere(), std::optional<std::string>("no runtime for coreml"));
    // Another instance (the next launch) reads the same record.
    EXPECT_EQ(KokoroVoiceAvailability(dir / "caches/record.json", models).cannotRunHere(),
              std::optional<std::string>("no runtime for coreml"));

    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"a file's content", [&] { std::ofstream(models / "kokoro-82m-coreml/ANE/af_heart.bin") << "a longer pack"; }},
        {"a new folder", [&] { fs::create_directories(models / "kokoro-82m-coreml/ANE/KokoroTail.mlmodelc"); }},
        {"a removed file", [&] { fs::remove(models / "kokoro-82m-coreml/ANE/af_heart.bin"); }},
        {"no folder at all", [&] { fs::remove_all(models); }},
    };
    for (const auto& c : changes) {
        availability.remember("no runtime for coreml");
        ASSERT_TRUE(availability.cannotRunHere()) << c.name;
        c.change();
        EXPECT_FALSE(availability.cannotRunHere()) << c.name;
    }

    availability.remember("no runtime for coreml");
    availability.forget();
    EXPECT_FALSE(availability.cannotRunHere());
    EXPECT_FALSE(availability.status());
    // A record that cannot be read counts as none.
    std::ofstream(dir / "caches/record.json") << "{\"reason\":";
    EXPECT_FALSE(availability.cannotRunHere());
}

}  // namespace
}  // namespace parlowen
