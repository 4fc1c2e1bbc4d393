/*
 * Exercises StyleTTS2Manager against a fixture whose hubs, runtime, server, G2P model and logger
 * record what they are asked. Each test drives the manager's coroutines to completion with run or
 * settle on the fixture's executor. The tests then check load counts, download requests, log
 * lines, the tokens that reach the text encoder, and the errors returned for uninitialised,
 * failing or unsupported input.
 */
#include "Auralith/tts/styletts2/StyleTTS2Manager.h"

#include <gtest/gtest.h>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/styletts2/testing/StyleTTS2Fixture.h"
#include "Auralith/tts/styletts2/StyleTTS2TextCleaner.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using S = StyleTTS2Stage;
using testmodels::StyleTTS2Fixture;

class StyleTTS2ManagerTest : public StyleTTS2Fixture {
protected:
    // The lexicon JSON maps lowercase "cat" to k, æ, t and has no case-sensitive entries. That
    // produces the "1 lower entries, 0 case-sensitive entries" log line and lets "cat" bypass G2P.
    void SetUp() override {
        StyleTTS2Fixture::SetUp();
        hub_.publish();
        kokoroHub_.publish();
        testmodels::writeStyleTTS2Folder(voiceFolder());
        writeKokoroAssets(R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})");
        reference_ = home_ / "reference.wav";
        writeReference(reference_);
    }
    // Reads the tokens input of the call-th textEncoder invocation as floats; each synthesis adds
    // one call, so the index follows call order.
    std::vector<float> tokensSeen(std::size_t call = 0) const {
        return calls(S::textEncoder).at(call).inputs.at("tokens").multiArrayValue()->toFloats();
    }
    // Widens ids to floats so they can be compared with what tokensSeen reads back.
    static std::vector<float> asFloats(const std::vector<std::int32_t>& ids) { return {ids.begin(), ids.end()}; }

    // Built fresh for each test with the default directory and ComputeUnits::all, and left
    // uninitialised until a test calls initialize.
    StyleTTS2Manager manager_{ex_, downloader_, g2p_};
    fs::path reference_;
};

// No server requests before or after initialize shows that the assets already on disk are used as
// they are. The second initialize must add no loads and no log lines, because initialize returns
// early once synthesizer_ is set.
TEST_F(StyleTTS2ManagerTest, AvailabilityFollowsInitializeAndCleanupAndASecondInitializeDoesNothing) {
    EXPECT_FALSE(manager_.isAvailable());
    EXPECT_TRUE(server_.requests().empty());
    ASSERT_TRUE(run(manager_.initialize()));
    EXPECT_TRUE(manager_.isAvailable());
    EXPECT_TRUE(log_->contains("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P "
                               "CoreML for OOV. Pass IPA directly via synthesize(ipa:...) when you have a "
                               "higher-quality phonemizer."));
    EXPECT_TRUE(log_->contains("Loaded Misaki lexicon cache: 1 lower entries, 0 case-sensitive entries"));
    const auto ready = log_->find("StyleTTS2 ready (compute units: ");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->message, "StyleTTS2 ready (compute units: all)");
    EXPECT_TRUE(server_.requests().empty());

    const auto loads = runtime_->loads().size();
    const auto lines = log_->lines().size();
    ASSERT_TRUE(run(manager_.initialize()));
    EXPECT_EQ(runtime_->loads().size(), loads);
    EXPECT_EQ(log_->lines().size(), lines);
    EXPECT_EQ(g2p_.loads, 1);

    run(manager_.cleanup());
    EXPECT_FALSE(manager_.isAvailable());
    // After cleanup even the token-id overload fails, since synthesizer_ is gone.
    auto after = run(manager_.synthesize(std::vector<std::int32_t>{1, 2}, reference_));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().description, StyleTTS2Error::notInitialized().description());
}

// Both initialize calls are spawned before either runs, so the second waits on the first one's
// handle. The checks are the load count of a single store, one ensureModels call and one G2P load.
TEST_F(StyleTTS2ManagerTest, OverlappingInitializeCallsShareOneLoad) {
    auto a = platform::spawn(ex_, manager_.initialize());
    auto b = platform::spawn(ex_, manager_.initialize());
    settle([&] { return a.done() && b.done(); });
    ASSERT_TRUE(a.value());
    ASSERT_TRUE(b.value());
    EXPECT_EQ(runtime_->loads().size(), 8u);
    EXPECT_EQ(downloader_.ensureModelsCalls, 1);
    EXPECT_EQ(g2p_.loads, 1);
}

// The G2P failure occurs after the store has loaded, so the retry builds and loads a second store,
// which doubles the runtime load count. The G2P error's description comes back unchanged.
TEST_F(StyleTTS2ManagerTest, AFailedStepLeavesTheManagerUnavailableAndALaterInitializeStartsOver) {
    g2p_.loadFailure = platform::Error::make("G2PModelError", 1, "modelLoadFailed", "no encoder");
    auto failed = run(manager_.initialize());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "no encoder");
    EXPECT_FALSE(manager_.isAvailable());
    g2p_.loadFailure.reset();
    ASSERT_TRUE(run(manager_.initialize()));
    EXPECT_TRUE(manager_.isAvailable());
    EXPECT_EQ(runtime_->loads().size(), 16u);  // a new store, loaded again
}

// With the cache undecodable, the lexicon maps are empty, so "cat" is sent to the G2P table, and
// its "kat" is what gets encoded.
TEST_F(StyleTTS2ManagerTest, AnUndecodableLexiconFallsBackToG2POnly) {
    writeKokoroAssets("not json");
    g2p_.table = {{"cat", "kat"}};
    ASSERT_TRUE(run(manager_.initialize()));
    EXPECT_TRUE(manager_.isAvailable());
    const auto warning = log_->find("Lexicon cache load failed (");
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->message.find("); falling back to G2P-only path"), std::string::npos);
    auto audio = run(manager_.synthesize(std::string("cat"), reference_));
    ASSERT_TRUE(audio) << audio.error().description;
    EXPECT_EQ(g2p_.asked, std::vector<std::string>{"cat"});
    EXPECT_EQ(tokensSeen(), asFloats(StyleTTS2TextCleaner::encode("kat", true)));
}

TEST_F(StyleTTS2ManagerTest, TextIpaAndTokenIdsReachTheTextEncoder) {
    ASSERT_TRUE(run(manager_.initialize()));
    auto text = run(manager_.synthesize(std::string("cat"), reference_));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(text->size(), 47950u);
    // The lexicon pronunciation is used, so g2p_ is never asked.
    EXPECT_EQ(tokensSeen(0), asFloats(StyleTTS2TextCleaner::encode("k\u00E6t", true)));
    EXPECT_TRUE(g2p_.asked.empty());

    // Foreign symbols and the empty string leave the pad id alone.
    ASSERT_TRUE(run(manager_.synthesizeIPA("", reference_)));
    EXPECT_EQ(tokensSeen(1), std::vector<float>{0});
    ASSERT_TRUE(run(manager_.synthesizeIPA("\u4E2D", reference_)));
    EXPECT_EQ(tokensSeen(2), std::vector<float>{0});

    // Token ids, sent here with seed 7, alpha 1 and beta 0, reach the encoder exactly as given.
    ASSERT_TRUE(run(manager_.synthesize(std::vector<std::int32_t>{4, 5, 6}, reference_, 7, 1.0f, 0.0f)));
    EXPECT_EQ(tokensSeen(3), (std::vector<float>{4, 5, 6}));
}

// Each entry point fails with notInitialized before the missing file is looked at, and no model is
// loaded.
TEST_F(StyleTTS2ManagerTest, SynthesisBeforeInitializeNeverReadsTheReference) {
    const fs::path absent = home_ / "absent.wav";
    auto text = run(manager_.synthesize(std::string("cat"), absent));
    auto ipa = run(manager_.synthesizeIPA("k", absent));
    auto mel = run(manager_.referenceMel(absent));
    for (const auto& error : {text.error(), ipa.error(), mel.error()})
        EXPECT_TRUE(isStyleTTS2Error(error, StyleTTS2Error::Case::notInitialized)) << error.description;
    EXPECT_TRUE(runtime_->loads().empty());
}

TEST_F(StyleTTS2ManagerTest, ReferenceAudioIsConvertedToTheMel) {
    ASSERT_TRUE(run(manager_.initialize()));
    auto mel = run(manager_.referenceMel(reference_));
    ASSERT_TRUE(mel) << mel.error().description;
    // The mel holds bands times frames values.
    EXPECT_EQ(mel->frames, 81);
    EXPECT_EQ(mel->mel.size(), 80u * 81u);

    // The mel form of synthesis gives what the file form gives.
    auto fromFile = run(manager_.synthesize(std::vector<std::int32_t>{0, 3, 4}, reference_));
    auto fromMel = run(manager_.synthesize(std::vector<std::int32_t>{0, 3, 4}, mel->mel, mel->frames));
    ASSERT_TRUE(fromFile && fromMel);
    EXPECT_EQ(*fromFile, *fromMel);
    // The mel overload makes no frame check of its own, so 0 frames reaches the synthesizer and
    // comes back as invalidTensorShape.
    auto badFrames = run(manager_.synthesize(std::vector<std::int32_t>{0, 3}, mel->mel, 0));
    ASSERT_FALSE(badFrames);
    EXPECT_TRUE(isStyleTTS2Error(badFrames.error(), StyleTTS2Error::Case::invalidTensorShape));

    const fs::path text = home_ / "notes.txt";
    touch(text, "this is not audio");
    // The expected description comes from the same converter call, so the test does not depend on
    // the converter's wording.
    const auto expected = AudioConverter::withSampleRate(24000).resampleAudioFile(text);
    ASSERT_FALSE(expected);
    auto refused = run(manager_.synthesize(std::vector<std::int32_t>{0, 3}, text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              StyleTTS2Error::unsupportedReferenceAudio(expected.error().description).description());
}

TEST_F(StyleTTS2ManagerTest, LoadInitializesAndReportsTheComputeUnits) {
    auto manager = run(StyleTTS2Manager::load(ex_, downloader_, g2p_, std::nullopt,
                                              platform::ml::ComputeUnits::cpuAndNeuralEngine));
    ASSERT_TRUE(manager) << manager.error().description;
    EXPECT_TRUE((*manager)->isAvailable());
    EXPECT_TRUE(log_->contains("StyleTTS2 ready (compute units: cpuAndNeuralEngine)"));
    // After the bert model folder is deleted and the downloader points at that folder, load fails
    // with modelFileNotFound and yields no manager.
    fs::remove_all(voiceFolder() / "bert_fp16.mlmodelc");
    downloader_.modelFolder = voiceFolder();
    auto failed = run(StyleTTS2Manager::load(ex_, downloader_, g2p_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc").description());
}

}  // namespace
}  // namespace auralith
