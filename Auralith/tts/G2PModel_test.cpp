/*
 * Runs G2PModel against scripted fakes on the test runtime, with a vocabulary file and the English
 * bundles written under a temporary HOME. Each test builds a model on the manual executor and runs
 * phonemize or ensureModelsLoaded to completion. It then checks the result against what the fakes
 * recorded (encoder and decoder inputs for each call, and loads) and against the captured log.
 * When the fakes' script is set, it supplies the decoder's scores step by step; without a script,
 * "abc" decodes to its own graphemes' phonemes. The tests cover the vocabulary's parsing rules,
 * the greedy choice, the 64-step limit, reloading after a failed load, behaviour under CI, and how
 * failures become the model's errors.
 */
#include "Auralith/tts/G2PModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "Auralith/tts/testing/G2PModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Phonemes = std::optional<std::vector<std::string>>;

// ids: a 4, b 5, c 6; phonemes for 4 … 6 and "+7".
constexpr const char* kVocabulary = R"({
  "grapheme_to_id": {"a": 4, "b": 5, "c": 6, "ab": 9, "": 10},
  "id_to_phoneme": {"4": "æ", "5": "b", "6": "k", "+7": "ʃ", "7a": "x", "0": "zero", "1": "bos"}
})";

// One temporary HOME, the test runtime registered for the test's scope, the scripted fakes and a
// captured log; SetUp creates the model folder empty, and each test writes the files it needs.
class G2PModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps logged values such as the word in plain text for the log checks; TearDown sets
        // redaction back to true.
        platform::setRedactPrivate(false);
        fakes_.registerWith(*runtime_);
        fs::create_directories(folder());
    }
    void TearDown() override { platform::setRedactPrivate(true); }
    fs::path folder() const { return home_ / ".cache/auralith/Models/kokoro"; }
    void writeVocabulary(const std::string& text) { std::ofstream(folder() / "g2p_vocab.json") << text; }
    // Writes the vocabulary first and then the fake English encoder and decoder bundles.
    void writeAll(const std::string& vocabulary = kVocabulary) {
        writeVocabulary(vocabulary);
        testmodels::writeEnglishG2PBundles(folder());
    }
    platform::Environment environment(bool ci) const {
        platform::Environment e({{"HOME", home_.path().string()}});
        // With ci, the environment adds CI=true, which makes phonemize return no value instead of
        // failing when files are missing.
        return ci ? e.with("CI", "true") : e;
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }
    // One recorded prediction per decoding step, indexed by step in the tests.
    std::vector<platform::ml::RecordedPrediction> decoderCalls() const { return runtime_->predictions("g2p-decoder"); }

    testsupport::TempDir home_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    testmodels::G2PFakes fakes_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
};

TEST_F(G2PModelTest, EchoedWordDecodesThroughTheWholeWiring) {
    writeAll();
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("abc"));
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(*r, Phonemes({"æ", "b", "k"}));
    // Without special ids in the file: begin 1, end 2.
    const auto encoder = runtime_->predictions("g2p-encoder");
    ASSERT_EQ(encoder.size(), 1u);
    // With no special ids in the file, "abc" is framed by begin 1 and end 2 around 4, 5, 6.
    EXPECT_EQ(encoder[0].inputs.at("input_ids").multiArrayValue()->toFloats(), (std::vector<float>{1, 4, 5, 6, 2}));
    // Three graphemes because "ab" and "" are dropped; six phonemes because "7a" alone of the
    // seven keys is dropped.
    EXPECT_TRUE(log_->contains("Loaded G2P vocab (3 graphemes, 6 phonemes)"));
    EXPECT_TRUE(log_->contains("Loaded G2P CoreML models"));
    EXPECT_EQ(runtime_->loads()[0].configuration.computeUnits, platform::ml::ComputeUnits::cpuOnly);
}

TEST_F(G2PModelTest, StepThreeSeesPositionsFromTwoAndTheCausalMask) {
    writeAll();
    G2PModel model(ex_, environment(false));
    ASSERT_TRUE(run(model.phonemize("abc")));
    const auto calls = decoderCalls();
    ASSERT_EQ(calls.size(), 4u);  // a, b, c, then the end id
    const auto& step3 = calls[2].inputs;
    // Step three feeds the begin id and the two ids chosen so far.
    EXPECT_EQ(step3.at("decoder_input_ids").multiArrayValue()->toFloats(), (std::vector<float>{1, 4, 5}));
    // Positions start at 2 and rise by one per token.
    EXPECT_EQ(step3.at("position_ids").multiArrayValue()->toFloats(), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(step3.at("causal_mask").multiArrayValue()->shape(), (platform::ml::Shape{1, 3, 3}));
    // Row-major 3 × 3, with -10000 above the diagonal so each row sees itself and earlier tokens.
    EXPECT_EQ(step3.at("causal_mask").multiArrayValue()->toFloats(),
              (std::vector<float>{0, -10000, -10000, 0, 0, -10000, 0, 0, 0}));
    EXPECT_EQ(step3.at("decoder_input_ids").multiArrayValue()->dataType(), platform::ml::DataType::int32);
}

TEST_F(G2PModelTest, VocabularyRules) {
    // Special ids from the file; an unknown character becomes the unknown id;
    // the two-character key and the empty key are not graphemes.
    writeAll(R"({"grapheme_to_id": {"a": 4, "ab": 9, "": 10}, "id_to_phoneme": {"4": "æ", "+7": "ʃ", "7a": "x"},
                 "bos_token_id": 11, "eos_token_id": 12, "unk_token_id": 7})");
    G2PModel model(ex_, environment(false));
    // a is 4; q and b (which appears only inside "ab") both become the unknown id 7; begin 11 and
    // end 12 frame them.
    auto r = run(model.phonemize("aqb"));
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(runtime_->predictions("g2p-encoder")[0].inputs.at("input_ids").multiArrayValue()->toFloats(),
              (std::vector<float>{11, 4, 7, 7, 12}));
    // The unknown id 7 is skipped on output although "+7" maps it.
    EXPECT_EQ(*r, Phonemes({"æ"}));
    EXPECT_EQ(model.bosTokenId(), 11);
    // One grapheme, a; two phonemes, 4 and "+7".
    EXPECT_TRUE(log_->contains("Loaded G2P vocab (1 graphemes, 2 phonemes)"));
}

TEST_F(G2PModelTest, PlusSevenMapsIdSeven) {
    writeAll();
    fakes_.script = {{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 1}};  // 7, then the end id
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("a"));
    ASSERT_TRUE(r);
    // Id 7 reaches "ʃ" through the "+7" key.
    EXPECT_EQ(*r, Phonemes({"ʃ"}));
}

TEST_F(G2PModelTest, ChoiceOverTheLastRow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> scores;
        Phonemes expected;
    };
    // Tie: 3 at indices 4, 5 and 6 gives 4 (æ); the NaN case gives 6 (k); NaN first gives 5 (b);
    // 13 has no phoneme; Phonemes{} is an empty optional, so a decoding that yields no phoneme
    // gives no value rather than an empty list.
    const Case cases[] = {
        {"a tie goes to the lower index", {0, 0, 0, 0, 3, 3, 3}, Phonemes({"æ"})},
        {"NaN never wins", {0, 0, 0, 0, 1, nan, 2, nan}, Phonemes({"k"})},
        {"NaN first, then a number", {nan, nan, nan, nan, nan, 5}, Phonemes({"b"})},
        {"an id without a phoneme gives nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, Phonemes{}},
        {"only special ids give nothing", {0, 0, 0, 9}, Phonemes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New files and a new model for each case, so no loaded state carries over.
        writeAll();
        // The second row picks 2, the end id.
        fakes_.script = {c.scores, {0, 0, 1}};
        G2PModel model(ex_, environment(false));
        auto r = run(model.phonemize("abc"));
        ASSERT_TRUE(r) << r.error().description;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST_F(G2PModelTest, StopsAfterSixtyFourTokensWithoutAnEnd) {
    writeAll();
    std::vector<float> four(5, 0.0f);
    four[4] = 1;
    // Seventy rows that each choose id 4, more than the limit, with no end id among them.
    fakes_.script.assign(70, four);
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("a"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->size(), 64u);
    EXPECT_EQ(decoderCalls().size(), 64u);
    // The begin id plus 63 earlier choices give length 64 on the last step.
    EXPECT_EQ(decoderCalls().back().inputs.at("decoder_input_ids").multiArrayValue()->shape(),
              (platform::ml::Shape{1, 64}));
}

TEST_F(G2PModelTest, MissingDecoderFailsWithItsPathThenTheNextCallReloadsEverything) {
    writeAll();
    fs::remove_all(folder() / "G2PDecoder.mlmodelc");
    G2PModel model(ex_, environment(false));
    // The failed load leaves the model unloaded, so the next phonemize loads again by itself.
    auto first = run(model.ensureModelsLoaded());
    ASSERT_FALSE(first);
    EXPECT_TRUE(isG2PModelError(first.error(), G2PModelError::Case::modelLoadFailed));
    EXPECT_EQ(first.error().description, "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                             (folder() / "G2PDecoder.mlmodelc").string());
    testmodels::writeEnglishG2PBundles(folder());
    log_->clear();
    auto second = run(model.phonemize("ab"));
    ASSERT_TRUE(second) << second.error().description;
    EXPECT_EQ(*second, Phonemes({"æ", "b"}));
    // The vocabulary was read again, and both models loaded.
    EXPECT_TRUE(log_->contains("Loaded G2P vocab"));
    EXPECT_EQ(runtime_->loads().size(), 2u);
    // Loaded now: a further call reads nothing.
    log_->clear();
    ASSERT_TRUE(run(model.ensureModelsLoaded()));
    EXPECT_FALSE(log_->contains("Loaded G2P vocab"));
}

TEST_F(G2PModelTest, NoFilesUnderCIGiveNoValueElseTheVocabularyError) {
    G2PModel ci(ex_, environment(true));
    // With no files and CI set, phonemize succeeds without a value.
    auto quiet = run(ci.phonemize("word"));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    EXPECT_TRUE(log_->contains("G2P unavailable in CI, returning nil for word: word"));
    // Called directly, the load still fails under CI.
    EXPECT_FALSE(run(ci.ensureModelsLoaded()));

    // Without CI, the same missing vocabulary is an error.
    G2PModel plain(ex_, environment(false));
    auto failed = run(plain.phonemize("word"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isG2PModelError(failed.error(), G2PModelError::Case::vocabLoadFailed));
    EXPECT_EQ(failed.error().description, "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                              (folder() / "g2p_vocab.json").string());
}

TEST_F(G2PModelTest, MalformedVocabularies) {
    // A top-level array, a missing grapheme_to_id, a fractional id and a phoneme that is not a
    // string.
    const char* invalid[] = {
        "[]",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 2}})",
    };
    for (const auto* text : invalid) {
        SCOPED_TRACE(text);
        writeAll(text);
        G2PModel model(ex_, environment(false));
        auto r = run(model.ensureModelsLoaded());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().description, "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
    // Text that does not parse reports the parser's error domain instead of the structure message.
    writeAll("{not json");
    G2PModel model(ex_, environment(false));
    auto r = run(model.ensureModelsLoaded());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, "JSONSerialization");
}

TEST_F(G2PModelTest, IdsOutsideThirtyTwoBitsAreSkippedWithAWarning) {
    // b is 2^32 + 5, the phoneme key needs more than 32 bits and the begin id is below the 32-bit
    // range; each of the three is dropped with a warning.
    writeAll(R"({"grapheme_to_id": {"a": 4, "b": 4294967301}, "id_to_phoneme": {"4": "æ", "99999999999": "x"},
                 "bos_token_id": -4294967295})");
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("ab"));
    ASSERT_TRUE(r) << r.error().description;
    // The out-of-range begin id falls back to 1.
    EXPECT_EQ(model.bosTokenId(), 1);
    // b is unknown now, never a wrapped 5.
    EXPECT_EQ(runtime_->predictions("g2p-encoder")[0].inputs.at("input_ids").multiArrayValue()->toFloats(),
              (std::vector<float>{1, 4, 3, 2}));
    EXPECT_TRUE(log_->contains("Loaded G2P vocab (1 graphemes, 1 phonemes)"));
    EXPECT_EQ(log_->linesOfCategory("G2PModel").size(), 5u);  // three warnings, two info lines
}

TEST_F(G2PModelTest, LogitsWithoutDimensionsAreADecoderFailure) {
    writeAll();
    // The fake decoder returns logits that have no dimensions.
    fakes_.shapelessLogits = true;
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("a"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(isG2PModelError(r.error(), G2PModelError::Case::decoderPredictionFailed));
    EXPECT_EQ(r.error().description, "G2P decoder prediction failed.");
}

TEST_F(G2PModelTest, PredictionFailuresBecomeTheModelsErrors) {
    writeAll();
    // Only the next encoder prediction fails; the second call on the same model reaches the
    // decoder, which is then made to fail once.
    runtime_->failPredictions("g2p-encoder", platform::ml::mlError(platform::ml::MLErrorCode::generic, "boom"), 1);
    G2PModel model(ex_, environment(false));
    auto r = run(model.phonemize("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "G2P encoder prediction failed.");
    runtime_->failPredictions("g2p-decoder", platform::ml::mlError(platform::ml::MLErrorCode::generic, "boom"), 1);
    r = run(model.phonemize("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "G2P decoder prediction failed.");
}

}  // namespace
}  // namespace auralith
