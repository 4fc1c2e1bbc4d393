/*
 * Tests of the Cohere recogniser, run against fake encoder and decoder models registered in a test
 * model runtime. They cover loading and its errors, the decoder's step loop (budget, forced
 * prompt, masks, cache hand-over, missing outputs) and the encoder's input checks. They also cover
 * the pure rules: encoder length, repetition penalty, n-gram ban, half-float choice, token merging
 * and detokenising. The fixture builds a fresh runtime, a fake model set and a manual executor for
 * each test. Asynchronous calls are driven to completion by `run`, while `encode` and `decode` are
 * called directly. Throughout, ids placed in the hidden states come back as the generated ids.
 */
#include "Auralith/asr/cohere/CoherePipeline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <random>

#include "Auralith/asr/cohere/testing/CohereModels.h"
#include "platform/accel/testing/KernelPaths.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testing::FakeDecoderStep;

// The mel front end used by the fixture's pipeline and by the tests that recompute features to
// compare with what the fake encoder received.
CohereMelSpectrogram frontEnd() {
    return *CohereMelSpectrogram::make({16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / (1 << 24), 1e-5f});
}

class CoherePipelineTest : public ::testing::Test {
protected:
    // Fake models are registered afresh for each test; `fakes_` exposes the call log and the
    // output-dropping switch that the fakes read.
    void SetUp() override {
        // Private values stay unredacted during a test, so logged paths such as the encoder's in
        // VocabularyKeysValuesAndFormat can be compared as written; TearDown turns redaction back
        // on.
        platform::setRedactPrivate(false);
        fakes_ = testing::registerFakeCohereModels(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    template <class T>
    T run(platform::Task<T> task) {
        // The pipeline's strand also runs on `ex_`, so the whole operation completes inside
        // runUntilIdle; a task still pending afterwards fails the expectation before its value is
        // read.
        auto h = platform::spawn(ex_, std::move(task));
        ex_.runUntilIdle();
        EXPECT_TRUE(h.done());
        return h.value();
    }

    platform::Result<CohereLoadedModels> load(bool fixedMask = true, ml::DataType cacheType = ml::DataType::float16) {
        // The folder is named after the variant, and all three parts load from it; `fixedMask`
        // picks both the files written and the variant asked for, and `cacheType` picks the
        // declared type of the decoder's caches.
        const fs::path folder = dir_ / (fixedMask ? "v2" : "v1");
        testing::writeFakeCohereSet(folder, fixedMask, testing::fakeVocabularyJson(), cacheType);
        return run(CoherePipeline::loadModels(folder, folder, folder,
                                              fixedMask ? CohereDecoderVariant::v2 : CohereDecoderVariant::v1,
                                              ml::ComputeUnits::cpuOnly));
    }

    // Hidden states [1, 438, 2] whose first column holds `tokens` (then zeros).
    static ml::MultiArray hidden(const std::vector<int>& tokens) {
        auto h = *ml::MultiArray::make({1, testing::kFakeEncoderFrames, 2}, ml::DataType::float32);
        for (std::size_t j = 0; j < tokens.size(); ++j) h.setAt({0, static_cast<std::int64_t>(j), 0}, tokens[j]);
        return h;
    }
    static std::vector<int> counting(int from, int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) v.push_back(from + i);
        return v;
    }

    std::vector<FakeDecoderStep> steps() {
        // Copies the fake decoder's step records under the log's mutex, so the checks that follow
        // read a stable snapshot.
        std::lock_guard lock(fakes_.log->mutex);
        return fakes_.log->decoderSteps;
    }

    // Members are built in declaration order: the runtime comes before the registration that
    // installs it and the fakes registered in it, and the manual executor comes before the
    // pipeline whose strand runs on it. Reverse destruction tears the pipeline down before its
    // executor.
    platform::ScopedLogCapture capture_;
    testsupport::TempDir dir_;
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testing::FakeCohereModels fakes_;
    platform::ManualExecutor ex_;
    CoherePipeline pipeline_{frontEnd(), &ex_};
};

// ---- Loading --------------------------------------------------------------

TEST_F(CoherePipelineTest, LoadsEachVariantFromItsOwnFileAndNamesTheMissingOne) {
    for (bool fixed : {true, false}) {
        // Each variant loads from its own folder; the 507 entries and the `▁w5` piece at id 5 come
        // from the fake vocabulary.
        auto models = load(fixed);
        ASSERT_TRUE(models) << models.error().description;
        EXPECT_EQ(models->decoderVariant.usesFixedLengthMask(), fixed);
        EXPECT_EQ(models->vocabulary.size(), 507u);
        EXPECT_EQ(models->vocabulary.at(5), "\u2581w5");
    }
    // Only the v2 file present, v1 asked for (and the other way round).
    for (auto [present, asked] : {std::pair{true, CohereDecoderVariant::v1}, std::pair{false, CohereDecoderVariant::v2}}) {
        // Each folder left by the first loop holds one decoder file, so asking for the other
        // variant fails with an error that names the file and variant asked for.
        const fs::path folder = dir_ / (present ? "v2" : "v1");
        auto missing = run(CoherePipeline::loadModels(folder, folder, folder, asked, ml::ComputeUnits::all));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().description,
                  "Model not found: Decoder not found at " + (folder / CohereDecoderVariant(asked).fileName()).string() +
                      " (variant: " + std::string(CohereDecoderVariant(asked).caseName()) + ").");
    }
    EXPECT_EQ(CohereDecoderVariant(CohereDecoderVariant::v1).fileName(), "cohere_decoder_cache_external.mlmodelc");
    EXPECT_EQ(CohereDecoderVariant(CohereDecoderVariant::v2).fileName(), "cohere_decoder_cache_external_v2.mlmodelc");
    // The failing loads above asked for all compute units, yet the last recorded load is cpuOnly:
    // a missing decoder is reported before any model is loaded.
    const auto loads = runtime_->loads();
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back().configuration.computeUnits, ml::ComputeUnits::cpuOnly);
}

TEST_F(CoherePipelineTest, DecoderIsCheckedBeforeTheEncoderLoadsAndMustBeCacheExternal) {
    const fs::path folder = dir_ / "set";
    fs::create_directories(folder);
    std::ofstream(folder / "vocab.json") << "{}";
    // Neither model: the decoder check speaks first.
    auto none = run(CoherePipeline::loadModels(folder, folder, folder, CohereDecoderVariant::v2, ml::ComputeUnits::all));
    ASSERT_FALSE(none);
    EXPECT_TRUE(isCohereAsrError(none.error(), CohereAsrError::Case::modelNotFound));
    // A decoder but no encoder: the encoder's load error, as it comes.
    const fs::path decoder = folder / "cohere_decoder_cache_external_v2.mlmodelc";
    ASSERT_TRUE(ml::writeTestModelBundle(decoder, testing::fakeDecoderDescription(), "cohere_fake_decoder"));
    auto noEncoder = run(CoherePipeline::loadModels(folder, folder, folder, CohereDecoderVariant::v2, ml::ComputeUnits::all));
    ASSERT_FALSE(noEncoder);
    EXPECT_EQ(noEncoder.error().domain, ml::kMLErrorDomain);
    // A decoder without "k_cache_0".
    ASSERT_TRUE(ml::writeTestModelBundle(folder / "cohere_encoder.mlmodelc", testing::fakeEncoderDescription(),
                                         "cohere_fake_encoder"));
    fs::remove_all(decoder);
    ASSERT_TRUE(ml::writeTestModelBundle(decoder, testing::fakeDecoderDescription(ml::DataType::float16, false),
                                         "cohere_fake_decoder"));
    auto notExternal = run(CoherePipeline::loadModels(folder, folder, folder, CohereDecoderVariant::v2, ml::ComputeUnits::all));
    ASSERT_FALSE(notExternal);
    EXPECT_EQ(notExternal.error().description,
              "Decoding failed: Decoder " + decoder.string() + " is not cache-external (missing k_cache_0).");
}

TEST_F(CoherePipelineTest, VocabularyKeysValuesAndFormat) {
    const fs::path folder = dir_ / "set";
    testing::writeFakeCohereSet(folder, true, "{}");
    auto loadWith = [&](const std::string& json) {
        std::ofstream(folder / "vocab.json", std::ios::trunc) << json;
        return run(CoherePipeline::loadModels(folder, folder, folder, CohereDecoderVariant::v2, ml::ComputeUnits::all));
    };
    // Keys are parsed as whole signed integers, so `0`, `-1` and `+7` survive. A non-number, a
    // double sign, trailing letters and a key beyond 64 bits are dropped without failing the load.
    auto keys = loadWith(R"({"0":"a","x":"b","-1":"c","+7":"d","+-3":"e","12a":"f","99999999999999999999":"g"})");
    ASSERT_TRUE(keys) << keys.error().description;
    EXPECT_EQ(keys->vocabulary, (std::map<std::int64_t, std::string>{{0, "a"}, {-1, "c"}, {7, "d"}}));

    // A non-string value, a top-level array or a bare string is a format error, reported under the
    // model-not-found case.
    for (const char* bad : {R"({"5":"a","6":7})", R"(["a","b"])", R"("text")"}) {
        auto invalid = loadWith(bad);
        ASSERT_FALSE(invalid) << bad;
        EXPECT_EQ(invalid.error().description, "Model not found: Invalid vocab.json format");
    }
    // Text that is not JSON fails with an error of some other case, and a missing file fails as
    // well.
    auto notJson = loadWith("{oops");
    ASSERT_FALSE(notJson);
    EXPECT_FALSE(isCohereAsrError(notJson.error(), CohereAsrError::Case::modelNotFound));
    fs::remove(folder / "vocab.json");
    auto absent = run(CoherePipeline::loadModels(folder, folder, folder, CohereDecoderVariant::v2, ml::ComputeUnits::all));
    ASSERT_FALSE(absent);

    // Cleared so that only this load's lines are captured: the first names the encoder's path, and
    // the last gives the token count, even for an empty vocabulary.
    capture_.sink().clear();
    auto empty = loadWith("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->vocabulary.empty());
    std::vector<std::string> lines;
    for (const auto& line : capture_.sink().linesOfCategory("CoherePipeline")) lines.push_back(line.message);
    EXPECT_EQ(lines.back(), "Loaded vocabulary with 0 tokens");
    EXPECT_EQ(lines.front(), "Loading encoder from " + (folder / "cohere_encoder.mlmodelc").string());
}

// ---- Encoder and decoder steps -----------------------------------------------

TEST_F(CoherePipelineTest, StepLimitFollowsTheBudgetAndTheCacheLength) {
    auto models = load();
    ASSERT_TRUE(models) << models.error().description;
    // The rows read as steps = min(108, max(0, 10 + maxNewTokens)) and ids = max(0, steps − 9).
    // Budget 5 gives 15 steps and 6 ids, and 98 reaches the 108-position cap with 99 ids. Larger
    // budgets, INT_MAX included, stop there too; −1 runs 9 prompt steps with no id.
    struct Row {
        int maxNewTokens;
        std::size_t steps;
        std::size_t tokens;
    };
    // -11 and below would be a negative limit: nothing runs.
    for (const Row& row : {Row{0, 10, 1}, Row{5, 15, 6}, Row{98, 108, 99}, Row{200, 108, 99}, Row{INT_MAX, 108, 99}, Row{-1, 9, 0},
                           Row{-10, 0, 0}, Row{-11, 0, 0}, Row{-1000, 0, 0}}) {
        fakes_.log->clear();
        // The hidden states hold 438 ids, more than any run can emit, so only the step limit ends
        // these runs.
        auto ids = pipeline_.decode(hidden(counting(5, 438)), 438, CohereLanguage::english, row.maxNewTokens, 0,
                                    models->decoder, true, 1.0f);
        ASSERT_TRUE(ids) << ids.error().description;
        EXPECT_EQ(steps().size(), row.steps) << row.maxNewTokens;
        EXPECT_EQ(*ids, counting(5, static_cast<int>(row.tokens))) << row.maxNewTokens;
    }
}

TEST_F(CoherePipelineTest, PromptIsForcedAndTheEndTokenCountsFromStepNine) {
    auto models = load();
    ASSERT_TRUE(models);
    // The fake picks 3 during the prompt; it is ignored there.
    auto ids = pipeline_.decode(hidden({20, 21, 22}), 438, CohereLanguage::german, 50, 0, models->decoder, true, 1.0f);
    ASSERT_TRUE(ids) << ids.error().description;
    EXPECT_EQ(*ids, (std::vector<int>{21, 22, 23}));  // +1: a language other than English
    // Thirteen steps: the ten prompt ids are fed at positions 0 to 9, then the three generated ids
    // are fed back at positions 10 to 12. The step at position 9 yields the first id, and the step
    // at 12 yields the end token.
    const auto seen = steps();
    ASSERT_EQ(seen.size(), 13u);
    const std::vector<int> fed{13764, 7, 4, 16, 76, 76, 5, 9, 11, 13, 21, 22, 23};
    for (std::size_t s = 0; s < seen.size(); ++s) {
        EXPECT_EQ(seen[s].position, static_cast<int>(s));
        EXPECT_EQ(seen[s].inputId, fed[s]);
    }
    // The end token chosen at step 9: nothing generated.
    fakes_.log->clear();
    auto none = pipeline_.decode(hidden({}), 438, CohereLanguage::english, 50, 0, models->decoder, true, 1.0f);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Ten steps: the prompt alone, with its last step already choosing the end token.
    EXPECT_EQ(steps().size(), 10u);
}

TEST_F(CoherePipelineTest, SelfMaskFollowsTheVariantAndCrossMaskTheEncoderLength) {
    for (bool fixed : {true, false}) {
        auto models = load(fixed);
        ASSERT_TRUE(models);
        fakes_.log->clear();
        // Twenty ids under a budget of 30 end the run early, far short of the 108 mask positions.
        auto ids = pipeline_.decode(hidden(counting(5, 20)), 438, CohereLanguage::english, 30, 0, models->decoder,
                                    fixed, 1.0f);
        ASSERT_TRUE(ids) << ids.error().description;
        EXPECT_EQ(*ids, counting(5, 20));
        for (const auto& step : steps()) {
            // The fixed mask always spans 108 entries and the growing one position + 1. Either way
            // the first position + 1 entries are open, and all 438 encoder positions are open in
            // the cross mask.
            EXPECT_EQ(step.attentionMaskLength, fixed ? 108 : step.position + 1);
            EXPECT_EQ(step.attentionMaskOpen, step.position + 1);
            if (fixed) {
                EXPECT_EQ(step.attentionMaskClosedValue, -10000.0f);
            }
            EXPECT_EQ(step.crossMaskOpen, 438);
        }
    }
    auto models = load();
    ASSERT_TRUE(models);
    struct Row {
        int encoderLength;
        int open;
        std::vector<int> ids;
    };
    // The cross mask's open length is the encoder length clamped to 0…438, and the ids follow it.
    // One open position yields one id, three yield three, and 0 yields none; 1000 behaves as 438.
    for (const Row& row : {Row{1, 1, {5}}, Row{3, 3, {5, 6, 7}}, Row{438, 438, counting(5, 6)},
                           Row{1000, 438, counting(5, 6)}, Row{0, 0, {}}}) {
        fakes_.log->clear();
        auto ids = pipeline_.decode(hidden(counting(5, 6)), row.encoderLength, CohereLanguage::english, 30, 0,
                                    models->decoder, true, 1.0f);
        ASSERT_TRUE(ids) << ids.error().description;
        EXPECT_EQ(*ids, row.ids) << row.encoderLength;
        EXPECT_EQ(steps().front().crossMaskOpen, row.open);
        if (row.open < 438) {
            EXPECT_EQ(steps().front().crossMaskClosedValue, -10000.0f);
        }
    }
}

TEST_F(CoherePipelineTest, CachesFollowTheDeclaredTypeAndAreHandedOnAsTheyAre) {
    // The fake fails the prediction when a cache input is not the very array
    // the step before returned, or lacks the earlier steps' marks.
    for (auto type : {ml::DataType::float16, ml::DataType::float32}) {
        auto models = load(true, type);
        ASSERT_TRUE(models);
        fakes_.log->clear();
        // Budget 200 against 200 distinct ids with n-gram size 3: the ban never fires, so the
        // 108-position cap stops the run at 99 ids.
        auto ids = pipeline_.decode(hidden(counting(5, 200)), 438, CohereLanguage::english, 200, 3, models->decoder,
                                    true, 1.0f);
        ASSERT_TRUE(ids) << ids.error().description;
        EXPECT_EQ(ids->size(), 99u);
        for (const auto& step : steps()) {
            ASSERT_EQ(step.cacheType, type);
            // At position 107 all 108 mask entries are open, so no closed value is recorded.
            ASSERT_EQ(step.attentionMaskClosedValue, step.position < 107 ? -10000.0f : 0.0f);
        }
    }
}

TEST_F(CoherePipelineTest, MissingDecoderOutputsAreDecodingErrors) {
    auto models = load();
    ASSERT_TRUE(models);
    struct Row {
        std::string dropped;
        std::string description;
    };
    // Each row removes one output from both the bundle's description and the fake's predictions. A
    // missing logits output and a missing cache output of any layer give different messages, each
    // naming what is absent.
    for (const Row& row : {Row{"logits", "Decoding failed: Decoder output missing 'logits'"},
                           Row{"v_cache_3_out", "Decoding failed: Missing updated cache for layer 3"},
                           Row{"k_cache_0_out", "Decoding failed: Missing updated cache for layer 0"}}) {
        // A decoder whose description lacks the output, and which leaves it out.
        auto description = testing::fakeDecoderDescription();
        std::erase_if(description.outputs, [&](const auto& o) { return o.name == row.dropped; });
        const fs::path bundle = dir_ / ("without_" + row.dropped + ".mlmodelc");
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, description, "cohere_fake_decoder"));
        auto decoder = ml::Model::load(bundle);
        ASSERT_TRUE(decoder) << decoder.error().description;
        *fakes_.dropOutput = row.dropped;
        auto ids = pipeline_.decode(hidden(counting(5, 6)), 438, CohereLanguage::english, 5, 0, *decoder, true, 1.0f);
        ASSERT_FALSE(ids);
        EXPECT_EQ(ids.error().description, row.description);
    }
}

TEST_F(CoherePipelineTest, EncoderRefusesShortFeaturesAndNeedsHiddenStates) {
    auto models = load();
    ASSERT_TRUE(models);
    const std::vector<std::vector<float>> full(128, std::vector<float>(3500, 0.5f));
    // Neither 127 rows nor a single 3499-value row among 128 is accepted, and neither reaches the
    // encoder, as the empty feature-length log then shows.
    auto fewRows = pipeline_.encode(std::vector<std::vector<float>>(127, std::vector<float>(3500)), 3500, models->encoder);
    ASSERT_FALSE(fewRows);
    EXPECT_TRUE(isCohereAsrError(fewRows.error(), CohereAsrError::Case::encodingFailed));
    auto shortRow = full;
    shortRow[64].resize(3499);
    EXPECT_FALSE(pipeline_.encode(shortRow, 3500, models->encoder));
    EXPECT_TRUE(fakes_.log->encoderFeatureLengths.empty());

    // Rows past 128 and values past 3500 are ignored, so the encoder sees the first 3500 values of
    // row 0. The valid frame count of 200 is passed on as given.
    auto extra = full;
    extra.push_back(std::vector<float>(4000, 9.0f));
    extra[0].push_back(9.0f);
    auto encoded = pipeline_.encode(extra, 200, models->encoder);
    ASSERT_TRUE(encoded) << encoded.error().description;
    EXPECT_EQ(encoded->encoderLength, 26);  // ceil(200 × 438 / 3500)
    EXPECT_EQ(fakes_.log->encoderFeatureLengths, std::vector<int>{200});
    EXPECT_EQ(fakes_.log->encoderFirstRows[0], std::vector<float>(3500, 0.5f));

    // A model whose only output is `other` turns the missing `hidden_states` into a named encoding
    // error.
    runtime_->registerBehaviour("no_hidden", [](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
        return ml::FeatureMap{{"other", *ml::MultiArray::make({1}, ml::DataType::float32)}};
    });
    auto description = testing::fakeEncoderDescription();
    description.outputs = {ml::arrayFeature("other", ml::DataType::float32, {1})};
    ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "other.mlmodelc", description, "no_hidden"));
    auto other = ml::Model::load(dir_ / "other.mlmodelc");
    ASSERT_TRUE(other);
    auto missing = pipeline_.encode(full, 3500, *other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Encoding failed: Encoder output missing 'hidden_states'");
}

TEST(CohereDecodingRulesTest, ValidEncoderLength) {
    // ceil(200 × 438 / 3500) = ceil(25.03) = 26. Zero frames still give 1 position, and an encoder
    // with only 400 frames caps a full window at 400.
    EXPECT_EQ(CoherePipeline::validEncoderLength(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::validEncoderLength(3500, 400, 3500, 438), 400);
    EXPECT_EQ(CoherePipeline::validEncoderLength(1, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::validEncoderLength(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::validEncoderLength(200, 438, 3500, 438), 26);
    EXPECT_EQ(CoherePipeline::validEncoderLength(8, 438, 3500, 438), 2);  // 1.0011 rounds up
}

TEST(CohereDecodingRulesTest, RepetitionPenalty) {
    struct Row {
        float penalty;
        std::vector<int> history;
        std::vector<float> expected;
    };
    const std::vector<float> scores{4.0f, -4.0f, 2.0f, 0.0f};
    // Penalty 2 halves 4 to 2 and doubles −4 to −8; repeats of an id are penalised once. Id 3's
    // score of 0 stays 0, and ids 7, −1 and 99 lie outside the four scores.
    for (const Row& row : {Row{1.0f, {0, 1, 2}, scores},
                           Row{2.0f, {}, scores},
                           Row{2.0f, {0, 1}, {2.0f, -8.0f, 2.0f, 0.0f}},
                           Row{2.0f, {0, 0, 0, 1, 1}, {2.0f, -8.0f, 2.0f, 0.0f}},  // each distinct id once
                           Row{2.0f, {3, 7, -1, 99}, scores}}) {                    // 0 stays 0; outside ignored
        auto v = scores;
        cohere_decoding::applyRepetitionPenalty(v, row.history, row.penalty);
        EXPECT_EQ(v, row.expected);
    }
}

TEST(CohereDecodingRulesTest, NoRepeatNgramBan) {
    struct Row {
        int n;
        std::vector<int> history;
        std::vector<int> banned;
    };
    // The last n − 1 ids are matched against earlier runs, and each id that followed such a run is
    // banned: in {5,6,7,5,6,8,5,6} the pair 5,6 was followed by 7 and then by 8. With n = 1 every
    // id already seen is banned, with n = 0 nothing is, and a history shorter than n − 1 bans
    // nothing.
    for (const Row& row : {Row{3, {5, 6, 7, 5, 6}, {7}},
                           Row{3, {5, 6, 7, 5, 6, 8, 5, 6}, {7, 8}},
                           Row{2, {5, 6, 5}, {6}},
                           Row{1, {5, 9, 5}, {5, 9}},
                           Row{0, {5, 6, 7, 5, 6}, {}},
                           Row{4, {5, 6}, {}},
                           Row{3, {5, 6, 20, 5, 6}, {}}}) {  // 20 lies outside the scores
        std::vector<float> v(12, 1.0f);
        cohere_decoding::banRepeatedNgrams(v, row.history, row.n);
        std::vector<int> banned;
        for (int i = 0; i < 12; ++i)
            if (v[i] == -1e9f) banned.push_back(i);
        EXPECT_EQ(banned, row.banned) << row.n;
    }
}

// The plain definition of a step's choice: every score widened, both rules
// applied, then the first highest number (NaN never wins; 0 when none is).
int plainChoice(const std::vector<platform::accel::Half>& row, const std::vector<int>& history, float penalty, int n) {
    std::vector<float> scores(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) scores[i] = platform::accel::halfToFloat(row[i]);
    cohere_decoding::applyRepetitionPenalty(scores, history, penalty);
    cohere_decoding::banRepeatedNgrams(scores, history, n);
    // −1 marks that no number has been found yet, and the final max turns it into 0.
    int best = -1;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (!std::isnan(scores[i]) && (best < 0 || scores[i] > scores[static_cast<std::size_t>(best)]))
            best = static_cast<int>(i);
    return std::max(best, 0);
}

// The chooser's walk over the row runs on its vector and its plain path.
class HalfScoreChooserTest : public platform::accel::testing::KernelPaths {};
PARLOWEN_ON_BOTH_KERNEL_PATHS(HalfScoreChooserTest);

TEST_P(HalfScoreChooserTest, HalfScoreChooserCases) {
    using platform::accel::floatToHalf;
    using H = platform::accel::Half;
    const H nan = 0x7e00, negativeNan = 0xfe00, signallingNan = 0x7c01, negativeZero = 0x8000;
    const H one = floatToHalf(1.0f), two = floatToHalf(2.0f), minusOne = floatToHalf(-1.0f);
    struct Row {
        const char* what;
        std::vector<H> scores;
        std::vector<int> history;
        float penalty;
        int n;
        int expected;
    };
    // Worked rows: in "penalised top ties an earlier id", 2 / 2 = 1 equals id 0's score, so the
    // lower index wins. In "a penalty below 1 lifts", 0.75 / 0.5 = 1.5 beats 1. In "penalised
    // negative falls below", −1 × 2 = −2 drops under −1.5.
    const std::vector<Row> rows{
        {"empty row", {}, {}, 1.0f, 0, 0},
        {"only NaN", {nan, negativeNan, signallingNan}, {}, 1.0f, 0, 0},
        {"NaN never wins", {nan, one, signallingNan, two, negativeNan}, {}, 1.0f, 0, 3},
        {"tie to the lowest index", {one, two, one, two}, {}, 1.0f, 0, 1},
        {"-0 and +0 are equal", {minusOne, negativeZero, 0, minusOne}, {}, 1.0f, 0, 1},
        {"penalised top loses", {one, two, floatToHalf(1.5f)}, {1}, 2.0f, 0, 2},
        {"penalised top ties an earlier id", {one, two}, {1}, 2.0f, 0, 0},
        {"an unpenalised history id still wins", {one, two, one}, {0, 1}, 1.0f, 0, 1},
        {"penalised negative falls below", {minusOne, floatToHalf(-1.5f)}, {0}, 2.0f, 0, 1},
        {"banned top", {one, two, one}, {1}, 1.0f, 1, 0},
        {"everything banned", {one, two}, {0, 1}, 1.0f, 1, 0},
        {"history NaN stays NaN", {nan, minusOne}, {0}, 2.0f, 0, 1},
        {"history outside the row", {one, two}, {-1, 7}, 2.0f, 1, 1},
        {"a banned NaN (-1e9) beats -infinity", {0xfc00, nan}, {1}, 2.0f, 1, 1},
        {"a penalty below 1 lifts a history id", {one, floatToHalf(-0.5f), floatToHalf(0.75f)}, {2}, 0.5f, 0, 2},
    };
    // One chooser serves every row, so whatever a row leaves in its buffers must not affect the
    // next; each row is also checked against plainChoice.
    cohere_decoding::HalfScoreChooser chooser;
    for (const Row& row : rows) {
        EXPECT_EQ(chooser.choose(row.scores, row.history, row.penalty, row.n), row.expected) << row.what;
        EXPECT_EQ(plainChoice(row.scores, row.history, row.penalty, row.n), row.expected) << row.what;
    }
}

// Random rows rich in ties, NaN, infinities and ±0, with histories that
// repeat (so the ban fires) and hold ids outside the row, against the plain
// definition; one chooser for all, as a decode keeps it.
TEST_P(HalfScoreChooserTest, HalfScoreChooserMatchesThePlainChoice) {
    struct Case {
        std::size_t size;
        float penalty;
        int n;
        int distinctValues;  // few values: many ties
        double nanShare;
        float shift = 0.0f;  // below zero: rows of negative scores only
    };
    // A fixed seed makes the random rows the same on every run.
    std::mt19937 rng(7);
    cohere_decoding::HalfScoreChooser chooser;
    for (const Case& c : {Case{16384, 1.2f, 3, 40, 0.0}, Case{16384, 1.2f, 3, 6, 0.01}, Case{1000, 2.0f, 1, 3, 0.3},
                          Case{257, 1.0f, 2, 5, 0.05}, Case{17, 0.5f, 0, 4, 0.5}, Case{300, 1.3f, 3, 2, 0.9},
                          Case{5000, 1.5f, 2, 1000, 0.0}, Case{4096, 1.2f, 3, 20, 0.0, -10.0f},
                          Case{1024, 1.0f, 1, 8, 0.2, -3.0f}}) {
        // Values are quarter steps within ±distinctValues / 2, so few distinct values mean many
        // ties. With shift −10 and 20 values, scores span −12.5 to −7.5.
        std::uniform_int_distribution<int> value(-c.distinctValues / 2, c.distinctValues / 2);
        std::uniform_int_distribution<int> special(0, 9);
        std::bernoulli_distribution isNan(c.nanShare), isSpecial(0.02);
        // Ids run from −2 to size + 2, so some lie outside the row on both sides.
        std::uniform_int_distribution<int> id(-2, static_cast<int>(c.size) + 2);
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<platform::accel::Half> row(c.size);
            for (auto& h : row) {
                if (isNan(rng)) {
                    const platform::accel::Half nans[] = {0x7e00, 0xfe00, 0x7c01, 0xffff};
                    h = nans[special(rng) % 4];
                } else if (isSpecial(rng)) {
                    const platform::accel::Half specials[] = {0x0000, 0x8000, 0x7c00, 0xfc00, 0x0001, 0x8001, 0x7bff};
                    const platform::accel::Half negatives[] = {0x8000, 0xfc00, 0x8001, 0xfbff};
                    h = c.shift < 0 ? negatives[special(rng) % 4] : specials[special(rng) % 7];
                } else {
                    h = platform::accel::floatToHalf(c.shift + 0.25f * static_cast<float>(value(rng)));
                }
            }
            // A short alphabet of ids (some the row's top ones) so n-grams repeat.
            std::vector<int> alphabet;
            for (int k = 0; k < 6; ++k) alphabet.push_back(id(rng));
            // The row's top by float comparison joins the alphabet, so the history often penalises
            // or bans the leading id.
            const auto top = std::max_element(row.begin(), row.end(), [](auto a, auto b) {
                return platform::accel::halfToFloat(a) < platform::accel::halfToFloat(b);
            });
            alphabet.push_back(static_cast<int>(top - row.begin()));
            std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
            // History length grows with the trial, from 0 up to 106 ids (59 × 108 / 60), staying
            // within the decoder's 108 positions.
            std::vector<int> history(static_cast<std::size_t>(trial) * 108 / 60);
            for (auto& h : history) h = alphabet[pick(rng)];
            ASSERT_EQ(chooser.choose(row, history, c.penalty, c.n), plainChoice(row, history, c.penalty, c.n))
                << "size " << c.size << " trial " << trial;
        }
    }
}

TEST_F(CoherePipelineTest, PenaltyAndBanReachTheChoice) {
    auto models = load();
    ASSERT_TRUE(models);
    // The ban looks at the ids fed before the current step: with N = 1 the
    // third choice (20 again) is banned once the first 20 has been fed, and
    // the lowest unbanned id, 0, wins. The prompt's own ids count too (5).
    struct Row {
        std::vector<int> hidden;
        int n;
        float penalty;
        std::vector<int> ids;
    };
    // The last row shows that penalty 2 without a ban leaves the ids of the unpenalised run
    // unchanged.
    for (const Row& row : {Row{{20, 21, 20, 20}, 0, 1.0f, {20, 21, 20, 20}}, Row{{20, 21, 20, 20}, 1, 1.0f, {20, 21, 0, 0}},
                           Row{{5, 21}, 1, 1.0f, {0, 21}}, Row{{20, 21, 20, 20}, 0, 2.0f, {20, 21, 20, 20}}}) {
        auto ids = pipeline_.decode(hidden(row.hidden), 438, CohereLanguage::english, 10, row.n, models->decoder, true,
                                    row.penalty);
        ASSERT_TRUE(ids) << ids.error().description;
        EXPECT_EQ(*ids, row.ids) << row.n;
    }
}

// ---- Pipeline ---------------------------------------------------------------------

std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.1f * std::sin(0.05f * static_cast<float>(i) * (1 + (i / 16000) % 5));
    return v;
}

TEST_F(CoherePipelineTest, TranscribesShortAudioIntoText) {
    auto models = load();
    ASSERT_TRUE(models);
    // Two seconds of audio under a budget of 200.
    auto result = run(pipeline_.transcribe(tone(32000), *models, CohereLanguage::english, 200, 1.0f, 0));
    ASSERT_TRUE(result) << result.error().description;
    // 200 valid frames → 26 encoder positions → ids 5 … 30.
    EXPECT_EQ(result->tokenIds, counting(5, 26));
    EXPECT_TRUE(result->text.starts_with("w5 w6 w7 "));
    EXPECT_TRUE(result->text.ends_with(" w30"));
    EXPECT_GE(result->encoderSeconds, 0);
    EXPECT_GE(result->totalSeconds, result->decoderSeconds);

    // 100 samples are too few for mel features, and the long path also refuses 159 samples.
    auto tooShort = run(pipeline_.transcribe(tone(100), *models, CohereLanguage::english, 5, 1.0f, 0));
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().description, "Invalid input: Audio too short to extract mel features");
    EXPECT_FALSE(run(pipeline_.transcribeLong(tone(159), *models, CohereLanguage::english, 5, 1.0f, 0)));
}

TEST_F(CoherePipelineTest, SixtySecondsThroughTranscribeCoverTheFirstThirtyFive) {
    auto models = load();
    ASSERT_TRUE(models);
    const auto audio = tone(60 * 16000);
    // Budget 0 keeps decoding short, since only the encoder's input matters here.
    auto result = run(pipeline_.transcribe(audio, *models, CohereLanguage::english, 0, 1.0f, 0));
    ASSERT_TRUE(result) << result.error().description;
    ASSERT_EQ(fakes_.log->encoderFeatureLengths, std::vector<int>{3500});
    // Normalised over all 6000 frames, then cut.
    const auto full = pipeline_.melExtractor().compute(audio);
    EXPECT_EQ(fakes_.log->encoderFirstRows[0], std::vector<float>(full.mel[0].begin(), full.mel[0].begin() + 3500));
    const auto cut = pipeline_.melExtractor().compute(std::span(audio).first(560000));
    // Features computed from the first 35 s alone differ, which shows the window was cut after
    // normalising.
    EXPECT_NE(fakes_.log->encoderFirstRows[0], std::vector<float>(cut.mel[0].begin(), cut.mel[0].begin() + 3500));
}

TEST_F(CoherePipelineTest, LongAudioWindows) {
    auto models = load();
    ASSERT_TRUE(models);
    struct Row {
        std::size_t samples;
        std::vector<int> featureLengths;
    };
    // Window k covers k × 480000 … min(n, k × 480000 + 560000).
    for (const Row& row : {Row{559999, {3499}}, Row{560000, {3500}}, Row{560001, {3500, 500}},
                           Row{1040000, {3500, 3500}}, Row{1040001, {3500, 3500, 500}}}) {
        // 559999 samples give 3499 frames and 560000 exactly 3500, in one window. One more sample
        // opens a second window at 480000 holding 80001 samples, which gives 500 frames. 1040000
        // ends exactly with the second window, and one sample more opens a third at 960000.
        fakes_.log->clear();
        auto audio = tone(row.samples);
        auto result = run(pipeline_.transcribeLong(audio, *models, CohereLanguage::english, 0, 1.0f, 0));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(fakes_.log->encoderFeatureLengths, row.featureLengths) << row.samples;
        // Each window normalised on its own: the last window's first row is its own mel.
        if (row.featureLengths.size() > 1) {
            // The last window starts at (windows − 1) × 480000, and only its valid frames are
            // compared.
            const std::size_t start = (row.featureLengths.size() - 1) * 480000;
            const auto own = pipeline_.melExtractor().compute(std::span(audio).subspan(start));
            EXPECT_EQ(std::vector<float>(fakes_.log->encoderFirstRows.back().begin(),
                                         fakes_.log->encoderFirstRows.back().begin() + own.validFrames),
                      std::vector<float>(own.mel[0].begin(), own.mel[0].begin() + own.validFrames));
        }
        // Every window yields [5]; one id never reaches the minimum overlap.
        EXPECT_EQ(result->tokenIds, std::vector<int>(row.featureLengths.size(), 5));
    }
}

TEST(CoherePipelineRulesTest, MergeOverlappingTokens) {
    using V = std::vector<int>;
    struct Row {
        V a, b, merged;
    };
    V longA, longB;
    for (int i = 0; i < 40; ++i) longA.push_back(100 + i);  // 100 … 139
    // An overlap with a's head (outside its last 32) does not count.
    longB = {100, 101, 102, 103, 104, 7};
    V outsideMerged = longA;
    outsideMerged.insert(outsideMerged.end(), longB.begin(), longB.end());
    // An overlap in b past its first 32 ids does not count either.
    V lateB(32, 1);
    lateB.insert(lateB.end(), {136, 137, 138, 139, 8});
    V lateMerged = longA;
    lateMerged.insert(lateMerged.end(), lateB.begin(), lateB.end());
    V insideB{136, 137, 138, 139, 9};
    V insideMerged = longA;
    insideMerged.push_back(9);
    // Row 1 shares only 4,5,6, three ids and under the minimum of 4, so b is appended whole; row 2
    // shares 3,4,5,6, so b's copy is dropped. Rows 5 and 6 share runs outside the 32-id windows,
    // while row 7 shares one inside both, so only 9 is appended.
    for (const Row& row : {Row{{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8}},
                           Row{{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
                           Row{{}, {1, 2}, {1, 2}},
                           Row{{1, 2}, {}, {1, 2}},
                           Row{longA, longB, outsideMerged},
                           Row{longA, lateB, lateMerged},
                           Row{longA, insideB, insideMerged}})
        EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(row.a, row.b, 32, 4), row.merged);
}

TEST(CoherePipelineRulesTest, Detokenize) {
    // The pieces cover the word marker, byte tokens in upper- and lowercase hex, a lone byte that
    // is not valid UTF-8, a `<|…|>` token, an empty piece, a malformed byte token and a piece
    // wrapped in tabs.
    const std::map<std::int64_t, std::string> vocabulary{
        {2, "▁never"},    {10, "▁Hello"}, {11, "▁world"}, {12, "<0xE2>"}, {13, "<0x82>"},
        {14, "<0xac>"},        {15, "<0xFF>"},      {16, "<|en|>"},      {17, ""},       {18, "<0xZZ>"},
        {19, "	▁tab	"}, {20, "a"}};
    struct Row {
        std::vector<int> ids;
        std::string text;
    };
    // The three bytes of row 2 join into one UTF-8 character, and a lone invalid byte becomes
    // U+FFFD even next to text. Id 2 is in the vocabulary yet yields nothing, as do ids 0, 1, 3
    // and 4, `<|en|>`, the empty piece and unknown 99. A malformed byte token stays literal, and
    // tabs and the marker's leading space are trimmed.
    for (const Row& row : {Row{{10, 11}, "Hello world"},
                           Row{{12, 13, 14}, "€"},
                           Row{{15}, "�"},
                           Row{{15, 20}, "�a"},
                           Row{{20, 12, 13, 14, 20}, "a€a"},
                           Row{{0, 1, 2, 3, 4, 16, 17, 99}, ""},
                           Row{{18}, "<0xZZ>"},
                           Row{{19}, "tab"},
                           Row{{}, ""}})
        EXPECT_EQ(CoherePipeline::detokenize(row.ids, vocabulary), row.text);
    // With an empty vocabulary every id is unknown, so the text is empty.
    EXPECT_EQ(CoherePipeline::detokenize(std::vector<int>{10}, {}), "");
}

}  // namespace
}  // namespace auralith
