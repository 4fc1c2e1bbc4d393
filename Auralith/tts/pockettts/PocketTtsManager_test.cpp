/*
 * Exercises PocketTtsManager against the fixture's fake PocketTTS pack, driving each returned task
 * to completion with `run` and counting model loads through `runtime_`. The tests cover several
 * behaviours: guarded calls fail before `initialize` and after `cleanup`; two overlapping
 * `initialize` calls load the models once; an absent voice is resolved when the call is made;
 * sessions outlive `cleanup`. They also cover WAV sizes, file replacement only on success, and
 * cloning that needs only the Mimi encoder. The saved voice files must round-trip through
 * `loadVoice`, except for a predefined voice, which writes an empty file that does not load.
 */
#include "Auralith/tts/pockettts/PocketTtsManager.h"

#include <gtest/gtest.h>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/pockettts/testing/PocketTtsFixture.h"
#include "platform/log/CaptureSink.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using Case = PocketTTSError::Case;
using testing::drain;

// The description of a modelNotFound error wraps the manager's message, so every guarded call is
// expected to report exactly this text.
constexpr const char* kNotInitialized = "Model PocketTTS model not initialized not found";

class PocketTtsManagerTest : public testing::PocketTtsPackTest {
protected:
    void SetUp() override {
        PocketTtsPackTest::SetUp();
        stopRecordingSteps();
        controls_->eosLogit = [](int) { return 0.0f; };  // 5 frames a chunk
    }
    std::unique_ptr<PocketTtsManager> manager() {
        // Default voice "alba", English, and the fixture's root as the cache directory, so each
        // test finds the same fake pack.
        return std::make_unique<PocketTtsManager>(services(), ex_, "alba", PocketTtsLanguage::english, root());
    }
    // Counts recorded loads whose bundle filename matches, so a repeated `initialize` that reloads
    // a model would raise the count above 1.
    int loadsOf(const std::string& file) const {
        int n = 0;
        for (const auto& load : runtime_->loads()) n += load.bundle.filename() == file;
        return n;
    }
    static std::string contents(const fs::path& file) {
        auto bytes = platform::readFile(file);
        // An unreadable file yields "<missing>" so a failed comparison still prints a readable
        // value instead of crashing on an empty result.
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }
    testing::Unredacted unredacted_;
};

// Both calls at once: the second waits for the first.
platform::Task<std::vector<platform::Status>> initializeTwice(PocketTtsManager* m) {
    // Both tasks are created before anything is awaited, so the second `initialize` starts while
    // the first is still pending.
    std::vector<platform::Task<platform::Status>> calls;
    calls.push_back(m->initialize());
    calls.push_back(m->initialize());
    co_return co_await platform::allOf(std::move(calls));
}

TEST_F(PocketTtsManagerTest, GuardedOperationsWaitForInitializeAndStopAfterCleanup) {
    auto m = manager();
    // Runs every guarded operation once and gathers their errors; the file check shows
    // `synthesizeToFile` creates nothing when refused.
    const auto guarded = [&]() {
        std::vector<platform::Error> errors;
        const fs::path file = dir_.path() / "guarded.wav";
        errors.push_back(run(m->synthesize("hi")).error());
        errors.push_back(run(m->synthesize("hi", PocketTtsVoiceData{})).error());
        errors.push_back(run(m->synthesizeDetailed("hi")).error());
        errors.push_back(run(m->synthesizeStreaming("hi")).error());
        errors.push_back(run(m->synthesizeStreaming("hi", PocketTtsVoiceData{})).error());
        errors.push_back(run(m->makeSession()).error());
        errors.push_back(run(m->makeSession(PocketTtsVoiceData{})).error());
        errors.push_back(run(m->synthesizeToFile("hi", file)).error());
        EXPECT_FALSE(fs::exists(file));
        return errors;
    };
    EXPECT_FALSE(m->isReady());
    for (const auto& e : guarded()) {
        EXPECT_TRUE(isPocketTTSError(e, Case::modelNotFound));
        EXPECT_EQ(e.description, kNotInitialized);
    }
    // No bundle was loaded, so the guard refused before reaching the model store.
    EXPECT_TRUE(runtime_->loads().empty());  // the store was not touched

    platform::ScopedLogCapture log;
    const auto both = run(initializeTwice(m.get()));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[0] && both[1]);
    // Two successful results but a single load of `cond_step`: the second call shared the first
    // one's outcome.
    EXPECT_EQ(loadsOf("cond_step.mlmodelc"), 1);
    EXPECT_TRUE(m->isReady());
    EXPECT_TRUE(log->contains("PocketTtsManager initialized", platform::LogLevel::notice));

    m->cleanup();
    EXPECT_FALSE(m->isReady());
    for (const auto& e : guarded()) EXPECT_EQ(e.description, kNotInitialized);
    ASSERT_TRUE(run(m->initialize()));
    EXPECT_TRUE(m->isReady());
    // Still one load after re-initialising, because `cleanup` only clears the ready flag.
    EXPECT_EQ(loadsOf("cond_step.mlmodelc"), 1);  // the store kept its models
    EXPECT_TRUE(run(m->synthesize("hi")));
}

TEST_F(PocketTtsManagerTest, AFailedInitializeLeavesTheManagerNotReady) {
    // Emptying the pack's constants folder makes loading fail, and the manager must then stay not
    // ready.
    fs::remove_all(pack() / "constants_bin");
    fs::create_directories(pack() / "constants_bin");
    auto m = manager();
    EXPECT_FALSE(run(m->initialize()));
    EXPECT_FALSE(m->isReady());
}

TEST_F(PocketTtsManagerTest, AnAbsentVoiceIsTheDefaultVoiceAtTheTimeOfTheCall) {
    testmodels::writeFakeVoice(pack(), "bella", kLayers, 2);
    auto m = manager();
    ASSERT_TRUE(run(m->initialize()));
    platform::ScopedLogCapture log;
    ASSERT_TRUE(run(m->makeSession()));
    // The prefill position logged for the second session differs from alba's, proving the default
    // voice is read when `makeSession` is called.
    EXPECT_TRUE(log->contains("Session voice prefill at position 1"));
    m->setDefaultVoice("bella");
    EXPECT_EQ(m->defaultVoice(), "bella");
    auto session = run(m->makeSession());
    ASSERT_TRUE(session);
    EXPECT_TRUE(log->contains("Session voice prefill at position 2"));

    // The session speaks, and lives on after cleanup.
    m->cleanup();
    (*session)->enqueue("hello");
    (*session)->finish();
    // `drain` collects every frame plus whether the stream ended; 5 frames matches the chunk
    // length set in SetUp.
    const auto out = run(drain((*session)->frames()));
    EXPECT_TRUE(out.end);
    EXPECT_EQ(out.frames.size(), 5u);
}

TEST_F(PocketTtsManagerTest, SpeaksAsWavBytesAndAsAStream) {
    auto m = manager();
    ASSERT_TRUE(run(m->initialize()));
    auto detailed = run(m->synthesizeDetailed("hello", std::nullopt, 0.7f, false));
    ASSERT_TRUE(detailed) << detailed.error().description;
    EXPECT_EQ(detailed->frameCount, 5);
    // The detailed audio must equal the WAV encoding of its own samples at 24 kHz.
    EXPECT_EQ(detailed->audio, *AudioWAV::data(detailed->samples, 24000));
    auto bytes = run(m->synthesize("hello"));
    ASSERT_TRUE(bytes);
    // 44-byte WAV header plus 5 frames × 1920 samples × 2 bytes per 16-bit sample = 19244 bytes.
    EXPECT_EQ(bytes->size(), 44u + 5 * 1920 * 2);
    // An explicit voice name takes the named-voice overload rather than the default.
    auto stream = run(m->synthesizeStreaming("hello", std::string("alba")));
    ASSERT_TRUE(stream);
    EXPECT_EQ(run(drain(*stream)).frames.size(), 5u);
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyWithNewAudio) {
    const fs::path out = dir_.path() / "out" / "speech.wav";
    // A pre-existing file lets each step check whether it was replaced.
    ASSERT_TRUE(platform::writeFileAtomically(out, std::string_view("old audio")));
    auto m = manager();

    // Uninitialised: nothing written, the old file intact.
    EXPECT_EQ(run(m->synthesizeToFile("hello", out)).error().description, kNotInitialized);
    EXPECT_EQ(contents(out), "old audio");

    // A synthesis that fails after the guard (an unreadable voice) leaves it too.
    ASSERT_TRUE(run(m->initialize()));
    // A 7-byte file that is not a valid voice makes synthesis fail after the guard has passed.
    testmodels::writeBytes(pack() / "constants_bin" / "broken.safetensors", "garbage", 7);
    EXPECT_FALSE(run(m->synthesizeToFile("hello", out, std::string("broken"))));
    EXPECT_EQ(contents(out), "old audio");

    platform::ScopedLogCapture log;
    ASSERT_TRUE(run(m->synthesizeToFile("hello", out)));
    const auto written = contents(out);
    EXPECT_EQ(written.size(), 44u + 5 * 1920 * 2);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    // Exactly one entry in the folder: the temporary file was renamed over the destination, not
    // left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator{}), 1);
    EXPECT_TRUE(log->contains("Saved synthesized audio to: speech.wav", platform::LogLevel::notice));
}

TEST_F(PocketTtsManagerTest, ClonesVoicesWithoutInitializeAndSavesOnlyTheirFrames) {
    testmodels::registerMimiEncoderFakes(*runtime_);
    ASSERT_TRUE(testmodels::writeMimiEncoderBundle(root() / "Models" / "pocket-tts" / "mimi_encoder.mlmodelc",
                                                   testmodels::kMimiEncoderF32));
    auto m = manager();
    EXPECT_FALSE(m->isMimiEncoderAvailable());  // the store has not found its folder yet

    // One second of constant samples at 24 kHz, cloned while the manager is still uninitialised.
    auto cloned = run(m->cloneVoice(std::vector<float>(24000, 0.5f)));
    ASSERT_TRUE(cloned) << cloned.error().description;
    EXPECT_EQ(cloned->promptLength, 13);
    EXPECT_FALSE(cloned->cacheSnapshot);
    EXPECT_FALSE(m->isReady());

    const fs::path reference = dir_.path() / "reference.wav";
    ASSERT_TRUE(platform::writeFileAtomically(reference, *AudioWAV::data(std::vector<float>(36000, 0.25f), 24000)));
    const fs::path saved = dir_.path() / "voice.bin";
    auto fromFile = run(m->cloneVoice(reference, saved));
    ASSERT_TRUE(fromFile) << fromFile.error().description;
    auto loaded = PocketTtsManager::loadVoice(saved);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->audioPrompt, fromFile->audioPrompt);
    EXPECT_EQ(loaded->promptLength, fromFile->promptLength);

    // A write failure returns no voice.
    EXPECT_FALSE(run(m->cloneVoice(reference, dir_.path() / "missing" / "voice.bin")));

    ASSERT_TRUE(run(m->initialize()));
    EXPECT_TRUE(m->isMimiEncoderAvailable());
    // Seed 1 fixes the session's random draws so the frame count is reproducible.
    auto session = run(m->makeSession(*cloned, 0.7f, 1));
    ASSERT_TRUE(session);
    (*session)->enqueue("hello");
    (*session)->finish();
    EXPECT_EQ(run(drain((*session)->frames())).frames.size(), 5u);
}

TEST_F(PocketTtsManagerTest, APredefinedVoiceSavesAsAnEmptyFileThatDoesNotLoad) {
    auto m = manager();
    ASSERT_TRUE(run(m->initialize()));
    auto alba = run(m->modelStore().voiceData("alba"));
    ASSERT_TRUE(alba);
    ASSERT_TRUE(alba->cacheSnapshot);
    const fs::path file = dir_.path() / "alba.bin";
    ASSERT_TRUE(PocketTtsManager::saveVoice(*alba, file));
    // A zero-byte file shows this predefined voice carries its state only in the snapshot, which
    // `saveVoice` does not write.
    EXPECT_EQ(fs::file_size(file), 0u);
    auto refused = PocketTtsManager::loadVoice(file);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isPocketTTSError(refused.error(), Case::processingFailed));
    EXPECT_NE(refused.error().description.find("Invalid voice file size: 0 bytes"), std::string::npos);
}

}  // namespace
}  // namespace auralith
