/*
 * Exercises MagpieTtsManager end to end against the fake model runtime of MagpieTestHub. SetUp
 * registers the synthesis fakes, writeRepo lays out a model repository with english and german
 * tokenizer files in the test directory, and manager() builds a manager over that directory. The
 * tests cover the whole lifecycle, from calls refused before initialize, through synthesis, to
 * unload. They also cover a warm-up failure that still leaves the manager available, and create
 * passing a download failure on when nothing is cached.
 */
#include "Auralith/tts/magpie/MagpieTtsManager.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieResourceDownloader.h"
#include "Auralith/tts/magpie/MagpieSynthesisTestRepo.h"
#include "Auralith/tts/magpie/MagpieTestHub.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Task;
using Languages = std::set<MagpieLanguage>;

// The arguments are positional, in the constructor's order: temperature 1.0, topK 1, maxSteps 10,
// minFrames 0, cfgScale 1.0 (so no unconditional pass), seed 1, peak normalisation on, IPA
// override off.
const MagpieSynthesisOptions kQuick(1.0f, 1, 10, 0, 1.0f, 1, true, false);

class MagpieTtsManagerTest : public ::testing::Test, protected magpietest::MagpieTestHub {
protected:
    void SetUp() override {
        // Turned off for the length of each test; TearDown turns it back on.
        platform::setRedactPrivate(false);
        magpietest::registerSynthesisFakes(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // The repository with the tokenizer files of english and german in place.
    void writeRepo() {
        magpietest::writeSynthesisRepo(dir_.path(), {.eosStep = 3});
        const auto tokenizer = dir_.path() / "magpie-tts" / "tokenizer";
        fs::create_directories(tokenizer);
        // Only the token2id files get content, a four-entry map covering '.', ' ', 'h' and 'i',
        // which is enough for the text "hi." and the phoneme ids 3 and 4; every other tokenizer
        // file is an empty JSON object.
        for (const auto language : {MagpieLanguage::english, MagpieLanguage::german})
            for (const auto& file : MagpieTokenizerFiles::files(language))
                npytest::writeFile(tokenizer / file,
                                   file.ends_with("_token2id.json") ? R"({".": 1, " ": 2, "h": 3, "i": 4})" : "{}");
    }
    std::unique_ptr<MagpieTtsManager> manager(Languages languages = {MagpieLanguage::english, MagpieLanguage::german}) {
        // The test executor also serves as the decode executor, so codec decoding does not go to
        // the prediction worker pool.
        return std::make_unique<MagpieTtsManager>(services(), ex_, dir_.path(), ml::ComputeUnits::all, languages,
                                                  MagpieNanocodecPrecision::fp32, &ex_);
    }
    std::vector<std::string> messages() { return MagpieTestHub::messages("MagpieTtsManager"); }
    bool logged(std::string_view text) { return MagpieTestHub::logged("MagpieTtsManager", text); }

};

TEST_F(MagpieTtsManagerTest, Lifecycle) {
    writeRepo();
    auto m = manager();
    // Before initialize: nothing to unload, every synthesis refused (a stream at the call).
    EXPECT_FALSE(m->isAvailable());
    run(m->unload());
    auto early = run(m->synthesize("hi.", MagpieSpeaker::john, MagpieLanguage::english, kQuick));
    ASSERT_FALSE(early);
    EXPECT_TRUE(isMagpieError(early.error(), MagpieError::Case::notInitialized));
    auto earlyStream = run(m->synthesizeStream("hi.", MagpieSpeaker::john, MagpieLanguage::english, kQuick));
    ASSERT_FALSE(earlyStream);
    EXPECT_TRUE(isMagpieError(earlyStream.error(), MagpieError::Case::notInitialized));
    // ensureLanguage is refused the same way as synthesis before initialize.
    EXPECT_TRUE(isMagpieError(run(m->ensureLanguage(MagpieLanguage::german)).error(),
                              MagpieError::Case::notInitialized));

    auto initialized = run(m->initialize());
    ASSERT_TRUE(initialized) << initialized.error().description;
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logged("Magpie warmup took ")) << testing::PrintToString(messages());
    // The languages are listed by code, de before en, although english precedes german in the
    // enum.
    EXPECT_TRUE(logged(R"(Magpie TTS ready (languages: ["de", "en"]))"));

    // After the records are cleared, a second initialize on an initialised manager must log
    // nothing and run no prediction.
    log_.sink().clear();
    runtime_->clearRecords();
    ASSERT_TRUE(run(m->initialize()));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(runtime_->predictions().empty());

    auto spoken = run(m->synthesize("hi.", MagpieSpeaker::leo, MagpieLanguage::english, kQuick));
    ASSERT_TRUE(spoken) << spoken.error().description;
    // Matches the eosStep of 3 that writeRepo writes into the repository.
    EXPECT_EQ(spoken->codeCount, 3);
    // Ids 3 and 4 are the entries for 'h' and 'i' in the written token2id maps.
    auto phonemes = run(m->synthesize(MagpiePhonemeTokens{{3, 4}, MagpieLanguage::english}, MagpieSpeaker::jason, kQuick));
    ASSERT_TRUE(phonemes) << phonemes.error().description;
    EXPECT_TRUE(run(m->ensureLanguage(MagpieLanguage::german)));  // its files are there: nothing to fetch

    // After unload the manager is back to its state before initialize and refuses synthesis again.
    run(m->unload());
    EXPECT_FALSE(m->isAvailable());
    auto late = run(m->synthesize("hi.", MagpieSpeaker::john, MagpieLanguage::english, kQuick));
    ASSERT_FALSE(late);
    EXPECT_TRUE(isMagpieError(late.error(), MagpieError::Case::notInitialized));
}

TEST_F(MagpieTtsManagerTest, AFailedWarmUpIsNotFatal) {
    writeRepo();
    // Every codec prediction fails, so the warm-up fails, yet initialize still succeeds.
    runtime_->failPredictions(magpietest::kCodec, ml::mlError(ml::MLErrorCode::generic, "codec broke"));
    // With an empty preferred-language set, the ready message lists no language.
    auto m = manager({});
    ASSERT_TRUE(run(m->initialize()));
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logged("Magpie warmup failed (non-fatal): ")) << testing::PrintToString(messages());
    EXPECT_TRUE(logged("Magpie TTS ready (languages: [])"));
}

TEST_F(MagpieTtsManagerTest, CreatePassesADownloadErrorOn) {
    // Nothing in the cache, and the hub is unreachable.
    auto created = run(MagpieTtsManager::create(services(), ex_, dir_.path(), ml::ComputeUnits::all,
                                                {MagpieLanguage::english}, MagpieNanocodecPrecision::fp32, &ex_));
    ASSERT_FALSE(created);
    EXPECT_FALSE(logged("Magpie TTS ready"));

    // Once the repository is on disk there is nothing to download, and create returns an
    // initialised manager.
    writeRepo();
    auto ready = run(MagpieTtsManager::create(services(), ex_, dir_.path(), ml::ComputeUnits::all,
                                              {MagpieLanguage::english}, MagpieNanocodecPrecision::fp32, &ex_));
    ASSERT_TRUE(ready) << ready.error().description;
    EXPECT_TRUE((*ready)->isAvailable());
}

}  // namespace
}  // namespace auralith
