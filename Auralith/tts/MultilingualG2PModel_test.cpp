/*
 * Checks the language lookups and the `phonemize` pipeline against fake encoder and decoder
 * bundles served by a test model runtime, driving each coroutine on a manual executor. The fixture
 * points HOME at a temporary directory holding an empty Kokoro model folder, so each test writes
 * or removes bundles itself. `fakes_` decides what the fake decoder emits (`reply`, `endless`),
 * and the runtime records every load and prediction for inspection. Private log redaction is
 * turned off so that logged words and paths can be matched in the captured log.
 */
#include "Auralith/tts/MultilingualG2PModel.h"

#include <gtest/gtest.h>

#include "Auralith/tts/testing/G2PModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Phonemes = std::optional<std::vector<std::string>>;
using Lang = MultilingualG2PLanguage;

// Voice ids that are too short, empty, upper-case or have an unknown prefix ("kf") all give
// nothing; raw values round-trip for every language and match case-sensitively.
TEST(MultilingualG2PLanguageTest, RawValuesPrefixesAndPrompt) {
    struct Case {
        const char* voice;
        std::optional<Lang> expected;
    };
    const Case cases[] = {{"ef_dora", Lang::spanish},   {"zm_yunxi", Lang::mandarinChinese},
                          {"a", std::nullopt},          {"AF_heart", std::nullopt},
                          {"kf_x", std::nullopt},       {"pm_alex", Lang::brazilianPortuguese},
                          {"", std::nullopt},           {"bf", Lang::britishEnglish}};
    for (const auto& c : cases) EXPECT_EQ(multilingualG2PLanguageFromVoiceID(c.voice), c.expected) << c.voice;
    EXPECT_EQ(rawValue(Lang::brazilianPortuguese), "por-bz");
    EXPECT_EQ(promptPrefix(Lang::spanish), "<spa>: ");
    for (const auto language : allMultilingualG2PLanguages)
        EXPECT_EQ(multilingualG2PLanguageFromRawValue(rawValue(language)), language);
    EXPECT_EQ(multilingualG2PLanguageFromRawValue("SPA"), std::nullopt);
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // The fakes are registered before any model is built so that bundle loads and predictions
    // reach them.
    void SetUp() override {
        platform::setRedactPrivate(false);
        fakes_.registerWith(*runtime_);
        fs::create_directories(folder());
    }
    // Restores the redaction turned off in `SetUp`.
    void TearDown() override { platform::setRedactPrivate(true); }
    fs::path folder() const { return home_ / ".cache/auralith/Models/kokoro"; }
    // Only HOME is set, so the model folder resolves under the temporary home; `ci` adds "CI" for
    // the missing-bundle path.
    platform::Environment environment(bool ci) const {
        platform::Environment e({{"HOME", home_.path().string()}});
        return ci ? e.with("CI", "1") : e;
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    testsupport::TempDir home_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    testmodels::G2PFakes fakes_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
};

// "<spa>: casa" is 11 bytes, each sent shifted by 3, with an all-ones mask of the same length.
TEST_F(MultilingualG2PModelTest, CasaInSpanish) {
    testmodels::writeMultilingualG2PBundles(folder());
    MultilingualG2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("casa", Lang::spanish));
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(*r, Phonemes({"c", "a", "s", "a"}));
    const auto encoder = runtime_->predictions("mg2p-encoder");
    ASSERT_EQ(encoder.size(), 1u);
    std::vector<float> expected;
    for (unsigned char b : std::string("<spa>: casa")) expected.push_back(b + 3.0f);
    EXPECT_EQ(expected.size(), 11u);
    EXPECT_EQ(encoder[0].inputs.at("input_ids").multiArrayValue()->toFloats(), expected);
    EXPECT_EQ(encoder[0].inputs.at("attention_mask").multiArrayValue()->toFloats(), std::vector<float>(11, 1.0f));
    const auto decoder = runtime_->predictions("mg2p-decoder");
    // Five decoder calls: four letters and one more that returns the end id; the third call sends
    // pad, 'c' and 'a'.
    ASSERT_EQ(decoder.size(), 5u);
    EXPECT_EQ(decoder[2].inputs.at("decoder_input_ids").multiArrayValue()->toFloats(),
              (std::vector<float>{0, 'c' + 3, 'a' + 3}));
    EXPECT_TRUE(log_->contains("Loaded multilingual G2P CoreML models from " + folder().string()));
    // The bundles are loaded with CPU-only compute units.
    EXPECT_EQ(runtime_->loads()[0].configuration.computeUnits, platform::ml::ComputeUnits::cpuOnly);
}

// `reply` sets the decoded text; an empty string makes the decoder return the end id first.
TEST_F(MultilingualG2PModelTest, DecodedTextRules) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        Phonemes expected;
    };
    const Case cases[] = {
        {"the end id first gives nothing", std::string(), Phonemes{}},
        {"blanks and tabs are dropped, line breaks stay", std::string("a b\tc\n"), Phonemes({"a", "b", "c", "\n"})},
        {"invalid UTF-8 gives nothing", std::string("a\xff"), Phonemes{}},
        {"only blanks give nothing", std::string("  "), Phonemes{}},
        {"characters, not bytes", std::string("ɲe\u0301"), Phonemes({"ɲ", "e\u0301"})},
    };
    testmodels::writeMultilingualG2PBundles(folder());
    // One model serves every case, so the bundles are loaded once and later calls skip loading.
    MultilingualG2PModel model(ex_, environment(false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes_.reply = c.reply;
        auto r = run(model.phonemize("x", Lang::french));
        ASSERT_TRUE(r) << r.error().description;
        EXPECT_EQ(*r, c.expected);
    }
}

// `endless` never yields the end id, so decoding stops at the 128-step cap with one "x" per step.
TEST_F(MultilingualG2PModelTest, StopsAfterOneHundredTwentyEightSteps) {
    testmodels::writeMultilingualG2PBundles(folder());
    fakes_.endless = true;
    MultilingualG2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("x", Lang::italian));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Phonemes(std::vector<std::string>(128, "x")));
    EXPECT_EQ(runtime_->predictions("mg2p-decoder").size(), 128u);
}

// Without bundles, a CI model succeeds with no phonemes and logs the word, while a plain model
// fails naming the encoder first.
TEST_F(MultilingualG2PModelTest, MissingBundlesUnderCIAndOtherwise) {
    MultilingualG2PModel ci(ex_, environment(true));
    auto quiet = run(ci.phonemize("casa", Lang::spanish));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    EXPECT_TRUE(log_->contains("Multilingual G2P unavailable in CI, returning nil for word: casa"));

    MultilingualG2PModel plain(ex_, environment(false));
    auto failed = run(plain.preload());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isMultilingualG2PError(failed.error(), MultilingualG2PError::Case::modelLoadFailed));
    EXPECT_EQ(failed.error().description,
              "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                  (folder() / "MultilingualG2PEncoder.mlmodelc").string());
    // With only the decoder removed, the error names the decoder; once both bundles exist, the
    // same instance loads, showing failures are not cached.
    testmodels::writeMultilingualG2PBundles(folder());
    fs::remove_all(folder() / "MultilingualG2PDecoder.mlmodelc");
    failed = run(plain.ensureModelsLoaded());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().description.find("MultilingualG2PDecoder.mlmodelc not found at "), std::string::npos);
    testmodels::writeMultilingualG2PBundles(folder());
    EXPECT_TRUE(run(plain.ensureModelsLoaded()));
}

TEST_F(MultilingualG2PModelTest, PredictionFailures) {
    testmodels::writeMultilingualG2PBundles(folder());
    MultilingualG2PModel model(ex_, environment(false));
    // The last argument fails just one prediction, so the second run's encoder succeeds and its
    // first decoder call fails.
    runtime_->failPredictions("mg2p-encoder", platform::ml::mlError(platform::ml::MLErrorCode::generic, "x"), 1);
    auto r = run(model.phonemize("a", Lang::hindi));
    ASSERT_FALSE(r);
    // The runtime's own error text is replaced by the fixed description.
    EXPECT_EQ(r.error().description, "Multilingual G2P encoder prediction failed.");
    runtime_->failPredictions("mg2p-decoder", platform::ml::mlError(platform::ml::MLErrorCode::generic, "x"), 1);
    r = run(model.phonemize("a", Lang::hindi));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "Multilingual G2P decoder prediction failed.");
}

}  // namespace
}  // namespace auralith
