/*
 * Tests the manager on the fixture's executor, hub, runtime and log, which record requests, loads
 * and predictions. The tests cover construction doing no work, voice choice at extreme speaker
 * ids, refusal before initialisation and after cleanup, and WAV and file output with whole-file
 * replacement. They also check that each voice is fetched once, that defaults are kept when a
 * change fails, and that two managers can run together with their own lexicons and caches.
 */
#include "Auralith/tts/KokoroTtsManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Auralith/tts/testing/KokoroSynthesisFixture.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using V = TtsVariant;
using Options = KokoroSynthesisOptions;

// Reads raw bytes so file contents compare exactly with synthesised bytes; a missing file gives an
// empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class KokoroTtsManagerTest : public testmodels::KokoroSynthesisFixture {
protected:
    KokoroTtsManager::Services managerServices() { return {ex_, services(), synthesisServices()}; }
    // Passes no model cache, so every manager builds its own; the two-manager test relies on this.
    std::unique_ptr<KokoroTtsManager> makeManager(std::string voice = "af_heart", std::int64_t speaker = 0,
                                                  std::optional<TtsCustomLexicon> lexicon = std::nullopt) {
        return std::make_unique<KokoroTtsManager>(managerServices(), std::move(voice), speaker, std::nullopt,
                                                  ml::ComputeUnits::all, nullptr, std::move(lexicon));
    }
    TtsModels downloadModels() {
        auto models = run(TtsModels::download(services(), std::nullopt, std::nullopt, ml::ComputeUnits::all));
        EXPECT_TRUE(models) << models.error().description;
        return *models;
    }
    // Publishing makes ensuring this voice succeed; hub file requests then show when it is
    // fetched.
    void publishVoice(const std::string& voice) {
        hub_.addFile("voices/" + voice + ".json", "{\"embedding\": [0.25, 0, 0, 0, 0, 0, 0, 0]}");
        hub_.publish();
    }
    // Tests pass a dot before the target's name, to show no such file stays after a write.
    bool hasFilesBeginningWith(const fs::path& folder, const std::string& prefix) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(prefix)) return true;
        return false;
    }
};

TEST_F(KokoroTtsManagerTest, ConstructionNormalisesTheDefaultVoiceAndDoesNoWork) {
    // Blank names store af_heart, surrounding whitespace is trimmed, and the speaker id is kept as
    // given.
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"", "af_heart"}, {"   ", "af_heart"}, {" am_adam\n", "am_adam"}, {"bf_emma", "bf_emma"}}) {
        auto manager = makeManager(given, 3);
        EXPECT_EQ(manager->defaultVoice(), stored);
        EXPECT_EQ(manager->defaultSpeakerId(), 3);
        EXPECT_FALSE(manager->isInitialized());
    }
    // No loader, runtime or hub activity shows construction neither downloads nor loads.
    EXPECT_TRUE(loaderCalls_.empty());
    EXPECT_TRUE(runtime_->loads().empty());
    EXPECT_EQ(hub_.fileRequests(), 0u);
}

TEST_F(KokoroTtsManagerTest, VoiceOfACall) {
    constexpr auto most = std::numeric_limits<std::int64_t>::min();
    // Default speaker 7 with voice bf_emma: 7 gives the default, 55 gives index 1, -3 gives 3, and
    // 54 and 0 give 0. The most negative id leaves remainder -26, so index 26, with no overflow.
    struct Case {
        std::optional<std::string> voice;
        std::int64_t speaker;
        std::string expected;
    } cases[] = {
        {std::nullopt, 7, "bf_emma"},  // the default speaker
        {std::nullopt, 55, "af_aoede"},
        {std::nullopt, -3, "af_heart"},
        {std::nullopt, 54, "af_alloy"},
        {std::nullopt, 0, "af_alloy"},
        {std::nullopt, most, "bm_george"},  // |id| mod 54 = 26, with no overflow
        {std::nullopt, std::numeric_limits<std::int64_t>::max(), "bm_fable"},
        {" \n", 55, "af_aoede"},  // a blank voice is no voice
        {" zz_unknown\t", 7, "zz_unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KokoroTtsManager::resolveVoice(c.voice, c.speaker, "bf_emma", 7), c.expected) << c.speaker;
    EXPECT_EQ(TtsConstants::availableVoices[26], "bm_george");
}

TEST_F(KokoroTtsManagerTest, SynthesisNeedsAnInitialisedManager) {
    auto manager = makeManager();
    const auto target = home_.path() / "earlier.wav";
    std::ofstream(target) << "earlier";
    // modelNotFound wraps its message as Model … not found.
    const std::string expected = "Model Kokoro model not initialized not found";
    auto bytes = run(manager->synthesize("c c"));
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(isTTSError(bytes.error(), TTSError::Case::modelNotFound));
    EXPECT_EQ(bytes.error().description, expected);
    auto written = run(manager->synthesizeToFile("c c", target));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().description, expected);
    // A refused synthesis leaves the target untouched.
    EXPECT_EQ(readFile(target), "earlier");

    ASSERT_TRUE(run(manager->initialize(downloadModels())));
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_TRUE(log_->contains("KokoroTtsManager initialized with provided models"));
    ASSERT_TRUE(run(manager->synthesize("c c")));
    // After cleanup the same manager refuses with the same error until initialised again.
    manager->cleanup();
    EXPECT_FALSE(manager->isInitialized());
    auto detailed = run(manager->synthesizeDetailed("c c"));
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().description, expected);
}

TEST_F(KokoroTtsManagerTest, SynthesisesTextIntoWavDetailsAndFiles) {
    auto manager = makeManager();
    // An engaged empty preload set still ensures the default voice.
    ASSERT_TRUE(run(manager->initialize(std::optional<std::set<std::string>>{})));
    ASSERT_EQ(loaderCalls_.size(), 1u);  // both variants downloaded and loaded

    // The front end writes the number out; brackets are dropped.
    auto detailed = run(manager->synthesizeDetailed("(ab) c c c", {.speed = 0.5f}));
    ASSERT_TRUE(detailed) << detailed.error().description;
    ASSERT_EQ(detailed->chunks.size(), 1u);
    EXPECT_EQ(detailed->chunks[0].text, "ab c c c");
    // One chunk of 2000 samples; the WAV is 44 header bytes plus two bytes per sample.
    EXPECT_EQ(detailed->chunks[0].samples.size(), 2000u);
    EXPECT_EQ(detailed->audio.size(), 44u + 2 * 2000u);

    auto bytes = run(manager->synthesize("ab c c c", {.variantPreference = V::fifteenSecond}));
    ASSERT_TRUE(bytes);
    // Asking for fifteenSecond makes the model input as long as the fixture's kLong.
    EXPECT_EQ(runtime_->predictions("kokoro").back().inputs.at("input_ids").multiArrayValue()->count(), kLong);

    // Onto an existing file: replaced whole, and no temporary file stays.
    const auto target = home_.path() / "out" / "speech.wav";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "earlier";
    // Same text and options as above, so the file must equal those bytes.
    ASSERT_TRUE(run(manager->synthesizeToFile("ab c c c", target, {.variantPreference = V::fifteenSecond})));
    EXPECT_EQ(readFile(target), std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(log_->contains("Saved synthesized audio to: speech.wav"));
    EXPECT_FALSE(hasFilesBeginningWith(target.parent_path(), ".speech.wav"));
}

TEST_F(KokoroTtsManagerTest, AFailedSynthesisOrWriteLeavesTheEarlierFile) {
    auto manager = makeManager();
    ASSERT_TRUE(run(manager->initialize(downloadModels())));
    const auto target = home_.path() / "speech.wav";
    std::ofstream(target) << "earlier";

    // Nothing to speak: the synthesis fails before anything is written.
    auto empty = run(manager->synthesizeToFile("  ()  ", target));
    // Text reduced to nothing fails as processingFailed.
    ASSERT_FALSE(empty);
    EXPECT_TRUE(isTTSError(empty.error(), TTSError::Case::processingFailed));
    EXPECT_EQ(readFile(target), "earlier");

    // The model fails mid-way.
    runtime_->failPredictions("kokoro", platform::Error::make("test", 1, "boom", "the model broke"), 1);
    auto broken = run(manager->synthesizeToFile("c c", target));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().description, "the model broke");
    EXPECT_EQ(readFile(target), "earlier");

    // The write fails: a folder stands where the file should go, and keeps its content.
    const auto folder = home_.path() / "taken.wav";
    fs::create_directories(folder);
    std::ofstream(folder / "inside") << "kept";
    // A directory holds the name, so the write fails; its content survives and no dot-named file
    // stays for either target.
    auto unwritable = run(manager->synthesizeToFile("c c", folder));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(readFile(folder / "inside"), "kept");
    EXPECT_FALSE(hasFilesBeginningWith(home_.path(), ".taken.wav"));
    EXPECT_FALSE(hasFilesBeginningWith(home_.path(), ".speech.wav"));
}

TEST_F(KokoroTtsManagerTest, VoicesAreFetchedOncePerManagerLife) {
    publishVoice("am_adam");
    auto manager = makeManager();
    // A blank preload normalises to af_heart and needs no hub request.
    ASSERT_TRUE(run(manager->initialize(downloadModels(), std::set<std::string>{" "})));  // blank: af_heart
    EXPECT_EQ(hub_.fileRequests(), 0u);

    ASSERT_TRUE(run(manager->synthesize("c c", {.voice = "am_adam"})));
    // First use of am_adam fetches and stores it; the second use is served from the ensured set.
    EXPECT_EQ(hub_.fileRequests(), 1u);
    EXPECT_TRUE(fs::exists(modelsFolder() / "kokoro" / "voices" / "am_adam.json"));
    ASSERT_TRUE(run(manager->synthesize("c c", {.voice = "am_adam"})));
    EXPECT_EQ(hub_.fileRequests(), 1u);

    // After cleanup the voice is ensured again; its file is found on disk.
    manager->cleanup();
    ASSERT_TRUE(run(manager->initialize(downloadModels())));
    ASSERT_TRUE(run(manager->synthesize("c c", {.voice = "am_adam"})));
    EXPECT_EQ(hub_.fileRequests(), 1u);
}

TEST_F(KokoroTtsManagerTest, AFailingDefaultVoiceKeepsBothDefaults) {
    auto manager = makeManager("af_heart", 4);
    // A path-like name and an unpublished name both fail, and neither default moves.
    for (const std::string bad : {"../escape", "zz_missing"}) {
        ASSERT_FALSE(run(manager->setDefaultVoice(bad, 9))) << bad;
        EXPECT_EQ(manager->defaultVoice(), "af_heart");
        EXPECT_EQ(manager->defaultSpeakerId(), 4);
    }
    publishVoice("am_adam");
    // Trimmed before it is ensured and stored.
    ASSERT_TRUE(run(manager->setDefaultVoice(" am_adam\n", 9)));
    EXPECT_EQ(manager->defaultVoice(), "am_adam");
    EXPECT_EQ(manager->defaultSpeakerId(), 9);
}

TEST_F(KokoroTtsManagerTest, TwoManagersSynthesiseAtOnceWithTheirOwnLexiconsAndCaches) {
    auto plain = makeManager();
    auto custom = makeManager("af_heart", 0, TtsCustomLexicon(TtsCustomLexicon::Entries{{"c", {"a", "b", "c"}}}));
    ASSERT_TRUE(run(plain->initialize(downloadModels())));
    ASSERT_TRUE(run(custom->initialize(downloadModels())));
    // Separate caches, since makeManager passes none.
    EXPECT_NE(plain->modelCache(), custom->modelCache());
    // Prediction latency makes the two syntheses overlap on one executor.
    runtime_->setLatency("kokoro", std::chrono::milliseconds(50));

    auto first = platform::spawn(ex_, plain->synthesizeDetailed("c c"));
    auto second = platform::spawn(ex_, custom->synthesizeDetailed("c c"));
    // Each round runs the executor up to 5 ms, then advances its clock 1 ms so the 50 ms latency
    // passes; 1000 rounds bound the wait.
    for (int i = 0; i < 1000 && !(first.done() && second.done()); ++i) {
        ex_.runUntil([&] { return first.done() && second.done(); }, std::chrono::milliseconds(5));
        ex_.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(first.done() && second.done());
    ASSERT_TRUE(first.value());
    ASSERT_TRUE(second.value());
    // Only the per-word part differs: plain c takes 1 token, the custom entry's three phonemes
    // take 3, and the other 1 and 2 stay fixed.
    EXPECT_EQ(first.value()->chunks[0].tokenCount, 1 + 1 + 1 + 2);
    EXPECT_EQ(second.value()->chunks[0].tokenCount, 3 + 1 + 3 + 2);

    // A lexicon set later reaches the next synthesis; clearing it too.
    plain->setCustomLexicon(TtsCustomLexicon(TtsCustomLexicon::Entries{{"c", {"a", "b"}}}));
    // The new two-phoneme entry gives 2 per word at the next synthesis.
    ASSERT_NE(plain->customLexicon(), nullptr);
    auto changed = run(plain->synthesizeDetailed("c c"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->chunks[0].tokenCount, 2 + 1 + 2 + 2);
    plain->setCustomLexicon(std::nullopt);
    EXPECT_EQ(plain->customLexicon(), nullptr);
}

}  // namespace
}  // namespace auralith
