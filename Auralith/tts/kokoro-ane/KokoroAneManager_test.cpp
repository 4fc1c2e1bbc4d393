/*
 * Tests the manager against the fixture's fakes, checking results through their counters. The
 * downloader counts model fetches and voice-pack requests, the G2P records the words it was asked
 * about, and the runtime records model loads and predictions. SetUp writes the English model
 * folder plus an extra "af_sky" pack whose values sit 2 above the default. Each test builds
 * managers with makeManager and drives their coroutines to completion with run.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneManager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Case = KokoroAneError::Case;

class KokoroAneManagerTest : public testmodels::KokoroAneFixture {
protected:
    void SetUp() override {
        KokoroAneFixture::SetUp();
        testmodels::writeKokoroAneFolder(englishFolder());
        // The 2.0 offset is what the voice-choice test later reads back from the noise stage's
        // style_timbre input.
        std::ofstream(englishFolder() / "af_sky.bin", std::ios::binary) << testmodels::kokoroVoicePackBytes(2.0f);
    }
    std::unique_ptr<KokoroAneManager> makeManager(KokoroAneManager::Options options = {}) {
        return std::make_unique<KokoroAneManager>(ex_, downloader_, g2p_, std::move(options));
    }
};

// The default voice comes from the variant unless the options name one. Building three managers
// must neither fetch models nor load any, and isReady must stay false without triggering a load.
TEST_F(KokoroAneManagerTest, DefaultVoicesAndConstructionWithoutIO) {
    KokoroAneManager::Options mandarin;
    mandarin.variant = KokoroAneVariant::mandarin;
    EXPECT_EQ(makeManager(mandarin)->defaultVoice(), "zf_001");
    EXPECT_EQ(makeManager()->defaultVoice(), "af_heart");
    KokoroAneManager::Options chosen;
    chosen.defaultVoice = "am_puck";
    auto manager = makeManager(chosen);
    EXPECT_EQ(manager->defaultVoice(), "am_puck");
    EXPECT_EQ(downloader_.ensureModelsCalls, 0);
    EXPECT_TRUE(runtime_->loads().empty());
    EXPECT_FALSE(run(manager->isReady()));
}

TEST_F(KokoroAneManagerTest, InitializeThenSpeakAndUnload) {
    KokoroAneManager::Options options;
    options.directory = modelsRoot();  // the shared G2P files ignore it
    auto manager = makeManager(options);
    ASSERT_TRUE(run(manager->initialize()));
    EXPECT_TRUE(run(manager->isReady()));
    // The shared G2P assets are requested with no directory even though the options set one.
    EXPECT_EQ(downloader_.sharedG2PDirectories, (std::vector<std::optional<fs::path>>{std::nullopt}));
    EXPECT_EQ(g2p_.loads, 1);

    // The expected size is 44 header bytes plus 2 bytes per sample: 8 × 600 = 4800 samples, so
    // 9644 bytes.
    auto wav = run(manager->synthesizeWavPhonemes("abc", std::nullopt, 1.0f));
    ASSERT_TRUE(wav) << wav.error().description;
    // "abc" → ids 0 1 2 3 0, durations 1 + id mod 3 → 8 frames of 600 samples.
    EXPECT_EQ(wav->size(), 44u + 8u * 600u * 2u);
    EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");

    // After unload, synthesis reloads the models by itself. That is why isReady is true again and
    // the model fetch count reaches 2. "ab" encodes to 0 1 2 0, which is 4 encoder tokens.
    run(manager->unload());
    EXPECT_FALSE(run(manager->isReady()));
    auto again = run(manager->synthesizePhonemes("ab"));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->encoderTokens, 4);
    EXPECT_TRUE(run(manager->isReady()));
    EXPECT_EQ(downloader_.ensureModelsCalls, 2);
}

// A second initialize with a preload list fetches only the new pack: no runtime loads and no model
// fetch are added. An invalid voice name fails the call but leaves the loaded models in place.
TEST_F(KokoroAneManagerTest, ASecondInitializeLoadsOnlyTheVoicePacks) {
    auto manager = makeManager();
    ASSERT_TRUE(run(manager->initialize()));
    const auto loads = runtime_->loads().size();
    ASSERT_TRUE(run(manager->initialize(std::set<std::string>{"af_sky"})));
    EXPECT_EQ(runtime_->loads().size(), loads);
    EXPECT_EQ(downloader_.ensureModelsCalls, 1);
    EXPECT_EQ(downloader_.voicePackRequests, (std::vector<std::string>{"af_heart", "af_sky"}));

    auto bad = run(manager->initialize(std::set<std::string>{"!!!"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description, "KokoroAne download failed: Invalid voice name: !!!");
    EXPECT_TRUE(run(manager->isReady()));
}

TEST_F(KokoroAneManagerTest, VoiceChoiceAndTheLengthCheckAfterThePack) {
    auto manager = makeManager();
    // The new default takes effect on the next call without an explicit voice.
    manager->setDefaultVoice("af_sky");
    auto sky = run(manager->synthesizePhonemes("a"));
    ASSERT_TRUE(sky) << sky.error().description;
    EXPECT_EQ(downloader_.voicePackRequests.back(), "af_sky");
    // af_sky's values are 2 higher, which the noise stage's timbre input carries.
    const auto noise = runtime_->predictions(testmodels::KokoroAneFakes::behaviour(KokoroAneStage::noise));
    EXPECT_EQ(noise.back().inputs.at("style_timbre").multiArrayValue()->getAt({0, 0}), 2.0f);

    // The maximum is 510, so 511 characters is one too many. With a missing voice, the 404 from
    // the pack download wins over the length error. With af_heart, whose pack is cached, no
    // request is added and the length error is reported.
    const std::string tooLong(511, 'a');
    auto missingVoice = run(manager->synthesizePhonemes(tooLong, std::string("af_missing")));
    ASSERT_FALSE(missingVoice);
    EXPECT_EQ(missingVoice.error().description,
              "Unexpected response (status 404) while downloading af_missing voice pack");
    auto long511 = run(manager->synthesizePhonemes(tooLong, std::string("af_heart")));
    ASSERT_FALSE(long511);
    EXPECT_TRUE(isKokoroAneError(long511.error(), Case::phonemeSequenceTooLong));
    EXPECT_EQ(long511.error().description, "KokoroAne phoneme sequence has 511 characters (max 510).");
    EXPECT_EQ(downloader_.voicePackRequests.back(), "af_missing") << "af_heart was cached";

    // Characters the vocabulary lacks leave only the two boundary ids.
    auto unknown = run(manager->synthesizePhonemes("123"));
    ASSERT_TRUE(unknown) << unknown.error().description;
    EXPECT_EQ(unknown->encoderTokens, 2);
}

TEST_F(KokoroAneManagerTest, NoSamplesGiveTheBareHeader) {
    {
        // The fakes are shared with the code under test, so their settings are changed under their
        // mutex.
        std::lock_guard lock(fakes_.mutex);
        fakes_.silentTail = true;
    }
    // With no samples from the fake, the WAV is only the 44-byte header.
    auto wav = run(makeManager()->synthesizeWavPhonemes("a"));
    ASSERT_TRUE(wav) << wav.error().description;
    EXPECT_EQ(wav->size(), 44u);
}

TEST_F(KokoroAneManagerTest, EnglishPhonemisation) {
    g2p_.table = {{"hello", {"h", "ə", "l", "oʊ"}}, {"world", {"w", "ɜː", "l", "d"}}};
    auto manager = makeManager();
    struct Row {
        const char* text;
        const char* phonemes;  // or the error text
        bool ok;
    };
    // Rows cover whitespace only (empty input), punctuation only (no phonemes), and mixed case
    // with quotes plus one word the G2P has no entry for. g2p_.asked then shows that only
    // stripped, lower-cased words reach the G2P.
    const Row rows[] = {
        {"   ", "KokoroAne input processing failed: (empty input)", false},
        {"...", "KokoroAne input processing failed: G2P produced no phonemes for input '...'", false},
        {"  \"Hello,\" skipped WORLD!  ", "həloʊ wɜːld", true},
    };
    for (const auto& r : rows) {
        auto result = run(manager->phonemizeEnglish(r.text));
        ASSERT_EQ(result.has_value(), r.ok) << r.text;
        EXPECT_EQ(r.ok ? *result : result.error().description, r.phonemes);
    }
    EXPECT_TRUE(log_->contains("G2P returned nil for word 'skipped' \u2014 skipping"));
    EXPECT_EQ(g2p_.asked, (std::vector<std::string>{"hello", "skipped", "world"}));

    // A G2P error on "fail" aborts the whole call, and its description is logged and returned
    // unchanged.
    auto failed = run(manager->phonemizeEnglish("hello fail world"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "G2P decoder prediction failed.");
    EXPECT_TRUE(log_->contains("G2P failed on word 'fail': G2P decoder prediction failed."));
}

// A 10 ms download wait lets the two calls interleave on the strand. Both fetch models (2 calls)
// and both load (14 runtime loads), and both succeed.
TEST_F(KokoroAneManagerTest, TwoOverlappingInitializeCallsBothLoad) {
    downloader_.modelFolder = englishFolder();
    downloader_.modelWait = std::chrono::milliseconds(10);
    auto manager = makeManager();
    auto first = platform::spawn(ex_, manager->initialize());
    auto second = platform::spawn(ex_, manager->initialize());
    settle([&] { return first.done() && second.done(); });
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(second.value());
    EXPECT_EQ(downloader_.ensureModelsCalls, 2);
    EXPECT_EQ(runtime_->loads().size(), 14u);
    EXPECT_TRUE(run(manager->isReady()));
}

}  // namespace
}  // namespace auralith
