/*
 * Tests the spotter at two levels: the static alignment, threshold, log-softmax, trimming,
 * window-plan and joining helpers on hand-made frames, and whole spotKeywords calls through fake
 * models registered with the test model runtime. SpotterWithFakes::install writes a mel bundle and
 * an encoder bundle for a FakeModels choice of audio rank, audio type and output form, and builds
 * a fresh spotter from them, so each test calls install before spotKeywords. script writes ids
 * into blank audio, and run drives a task on a ManualExecutor until it finishes.
 */
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "Auralith/asr/ASRError.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace {

using namespace auralith;
namespace fs = std::filesystem;
namespace ml = platform::ml;
using Spotter = CtcKeywordSpotter;
// The table value of a cell that no path reaches.
constexpr float NEG = CtcKeywordSpotter::NEG;

// ---- Alignment on hand-made frames

const CtcFrames kWorked = {{-1.0f, -2.0f}, {-3.0f, -0.5f}, {-0.1f, -4.0f}};

// Column 1 goes −1, −1, −0.1 over t = 1..3. Column 2 cannot be reached at t = 1; at t = 2 it is −1
// + −0.5 = −1.5 with the span [1, 2); at t = 3 the match of id 1 at frame 2 gives −5, so −1.5 and
// its span stay. The mean over 2 ids is −0.75.
TEST(CtcAlignment, TheWorkedExample) {
    const auto tables = Spotter::alignmentTables(kWorked, 0, 3, {0, 1});
    EXPECT_EQ(tables.s(1, 2), NEG);
    EXPECT_FLOAT_EQ(tables.s(2, 2), -1.5f);
    EXPECT_FLOAT_EQ(tables.s(3, 2), -1.5f);
    EXPECT_EQ(Spotter::findDetections(kWorked, {0, 1}, true, -15.0f),
              (std::vector<CtcDetectionCandidate>{{-0.75f, 1, 2}}));
    const auto window = Spotter::bestAlignmentInWindow(kWorked, {0, 1}, 0, 3);
    EXPECT_EQ(window.startFrame, 1);
    EXPECT_EQ(window.endFrame, 2);
    EXPECT_FLOAT_EQ(window.score, -0.75f);
    // An end beyond the frames is clipped; the same answer.
    EXPECT_FLOAT_EQ(Spotter::bestAlignmentInWindow(kWorked, {0, 1}, -4, 99).score, -0.75f);
    // Above the threshold nothing is found.
    EXPECT_TRUE(Spotter::findDetections(kWorked, {0, 1}, true, -0.7f).empty());
}

// In `twice` the score reaches 0 at t = 2 and never rises above it, so the tie rule keeps the
// first span and the one peak at t = T reports it.
TEST(CtcAlignment, EdgeCases) {
    // A term said twice still gives one detection, at its last matched token (t = T only).
    const CtcFrames twice = {{0, -9}, {-9, 0}, {-5, -5}, {0, -9}, {-9, 0}, {-5, -5}};
    const auto found = Spotter::findDetections(twice, {0, 1}, true, -15.0f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].startFrame, 1);  // the first occurrence already reached the best score
    EXPECT_EQ(found[0].endFrame, 2);
    // More ids than frames, or no ids: nothing.
    EXPECT_TRUE(Spotter::findDetections(kWorked, {0, 1, 0, 1}, true, -1e30f).empty());
    EXPECT_TRUE(Spotter::findDetections(kWorked, {}, true, -1e30f).empty());
    // An id outside the frame width keeps NEG / c and fails any real threshold.
    EXPECT_TRUE(Spotter::findDetections(kWorked, {0, 7}, true, -1e30f).empty());
    // All wildcards: score 0, at T - 1 .. T.
    EXPECT_EQ(Spotter::findDetections(kWorked, {-1, -1}, true, -15.0f),
              (std::vector<CtcDetectionCandidate>{{0.0f, 2, 3}}));
    // Windows shorter than the ids or empty id lists: the start twice and -inf.
    for (const auto& [ids, start, end] : {std::tuple{std::vector<int>{0, 1}, 2, 3}, std::tuple{std::vector<int>{}, 0, 3},
                                          std::tuple{std::vector<int>{0}, 2, 2}}) {
        // The cases are {0, 1} in a one-frame window, no ids, and an empty window [2, 2); each
        // returns the clipped start twice and −infinity.
        const auto w = Spotter::bestAlignmentInWindow(kWorked, ids, start, end);
        EXPECT_EQ(w.startFrame, start);
        EXPECT_EQ(w.endFrame, start);
        EXPECT_EQ(w.score, -std::numeric_limits<float>::infinity());
    }
}

// Each frame has one class scoring perId, so any term made of id 0 has a mean score of exactly
// perId, and only its threshold decides.
TEST(CtcAlignment, ThresholdsPerTerm) {
    // Frames of one class, each scoring `perId`: every term of id 0 scores `perId`.
    auto framesFor = [](int ids, float perId) {
        CtcFrames f;
        // A one-element row makes id 0 the only class of the frame.
        for (int i = 0; i < ids; ++i) f.push_back({perId});
        return f;
    };
    CustomVocabularyContext vocabulary;
    // The two-letter term tests the length filter, "noids" has no ids at all, and "tokens" has
    // only general token ids.
    vocabulary.terms = {CustomVocabularyTerm("fiveid", std::nullopt, std::nullopt, std::nullopt,
                                             std::vector<int>{0, 0, 0, 0, 0}),
                        CustomVocabularyTerm("ab", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0}),
                        CustomVocabularyTerm("noids"),
                        CustomVocabularyTerm("tokens", std::nullopt, std::nullopt, std::vector<int>{0})};
    // -10 minimum: a five-id term needs -12.
    auto at = [&](float perId, std::optional<float> minimum) {
        return Spotter::spotKeywordsFromLogProbs(framesFor(5, perId), vocabulary, minimum, 0.08);
    };
    // At −11.9 the five-id term passes its −12 threshold, while the one-id terms miss their −10.
    auto result = at(-11.9f, -10.0f);
    ASSERT_EQ(result.detections.size(), 1u);  // the one-id term keeps the -10
    EXPECT_EQ(result.detections[0].term.text, "fiveid");
    EXPECT_EQ(result.detections[0].totalFrames, 5);
    // Every frame is used, so the last id matches at frame 4 with the span [4, 5), which is 0.32 s
    // to 0.4 s at 0.08 s per frame.
    EXPECT_EQ(result.detections[0].startFrame, 4);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 0.32);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 0.4);
    // −12.1 falls below the five-id term's −12.
    EXPECT_EQ(at(-12.1f, -10.0f).detections.size(), 0u);
    // No minimum: -15 for every term, whatever its length.
    const auto loose = at(-14.9f, std::nullopt);
    // −14.9 passes −15 for every term searched, yet the two-letter term is still missing: it is
    // dropped by the vocabulary's minimum term length before it is scored.
    ASSERT_EQ(loose.detections.size(), 2u);
    EXPECT_EQ(loose.detections[1].term.text, "tokens");  // tokenIds stand in for missing ctcTokenIds
    EXPECT_EQ(at(-15.1f, std::nullopt).detections.size(), 0u);
    // No frames: nothing at all.
    const auto empty = Spotter::spotKeywordsFromLogProbs({}, vocabulary, std::nullopt, 0.08);
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
}

// Temperature 2 gives {0.5, 1, 1.5} with a maximum of 1.5, and the 0.5 bias is then taken off
// class 2, the blank.
TEST(CtcLogProbs, LogSoftmaxRowsAndTrim) {
    const auto rows = Spotter::logSoftmaxRows({{1.0f, 2.0f, 3.0f}}, 2, 2.0f, 0.5f);
    const float m = 1.5f;
    const float lse = std::log(std::exp(0.5f - m) + std::exp(1.0f - m) + 1.0f);
    EXPECT_NEAR(rows[0][0], 0.5f - m - lse, 1e-6);
    EXPECT_NEAR(rows[0][2], -lse - 0.5f, 1e-6);  // the blank pays the bias
    // Blank index 9 is outside a two-class row, so the bias of 1 is ignored and two equal scores
    // give log 0.5 each.
    const auto plain = Spotter::logSoftmaxRows({{0.0f, 0.0f}}, 9, 1.0f, 1.0f);  // blank out of range
    EXPECT_NEAR(plain[0][0], std::log(0.5f), 1e-6);

    CtcFrames frames(188, std::vector<float>{0});
    struct Row {
        int n;
        std::size_t kept;
    };
    // With 1276.6 samples per frame: 100000 keeps 79, 1 keeps 1, 0 is raised to 1, 239999 rounds
    // up to all 188, and 240000 is not trimmed at all.
    for (const Row& row : {Row{100000, 79}, Row{1, 1}, Row{0, 1}, Row{239999, 188}, Row{240000, 188}})
        EXPECT_EQ(Spotter::trimToValidFrames(frames, row.n).size(), row.kept) << row.n;
}

TEST(CtcLogProbs, WindowPlanAndOverlapAveraging) {
    using Plan = std::vector<std::pair<int, int>>;
    // A count equal to one window needs only one window; one more sample starts a second window at
    // 208000.
    EXPECT_EQ(Spotter::planWindows(240000), (Plan{{0, 240000}}));
    EXPECT_EQ(Spotter::planWindows(240001), (Plan{{0, 240000}, {208000, 240001}}));
    EXPECT_EQ(Spotter::planWindows(448000), (Plan{{0, 240000}, {208000, 448000}}));
    EXPECT_EQ(Spotter::planWindows(448001), (Plan{{0, 240000}, {208000, 448000}, {416000, 448001}}));

    // Frame duration 0.5 s: k = 2 / 0.5 = 4 overlap frames.
    CtcLogProbResult a;
    // a holds six frames valued 0 to 5 at 0.5 s each, so k = 2 / 0.5 = 4 overlap frames.
    for (int i = 0; i < 6; ++i) a.logProbs.push_back({static_cast<float>(i)});
    a.frameDuration = 0.5;
    CtcLogProbResult b;
    for (int i = 0; i < 5; ++i) b.logProbs.push_back({100.0f + static_cast<float>(i)});
    b.frameDuration = 0.5;
    CtcLogProbResult empty;
    CtcLogProbResult c;
    c.logProbs = {{1000.0f}, {1001.0f}};  // shorter than the overlap: min(k, joined, own) = 2
    // a and b average frames 2..5 with 100..103 into 51..54 and append 104; the empty window is
    // skipped; c averages the last two, 54 and 104, with 1000 and 1001 into 527 and 552.5.
    const auto joined = Spotter::joinWindows({a, b, empty, c}, 500000);
    std::vector<float> values;
    for (const auto& f : joined.logProbs) values.push_back(f[0]);
    EXPECT_EQ(values, (std::vector<float>{0, 1, 51, 52, 53, 527, 552.5f}));
    EXPECT_EQ(joined.totalFrames, 7);
    EXPECT_EQ(joined.audioSamplesUsed, 500000);
    EXPECT_DOUBLE_EQ(joined.frameDuration, 0.5);
    // An empty first window has a frame duration of 0, so no join is attempted even though a
    // follows.
    EXPECT_TRUE(Spotter::joinWindows({empty, a}, 5).logProbs.empty());
}

// ---- Windows through fake models

// The fake mel model samples the audio once per frame (188 frames per
// 240000 samples); the fake encoder reads each sample as a token id and
// scores that id high. Audio is thus a script of ids in time.
constexpr int kFrames = 188;
// Six classes, so token ids 0 to 5 can be spoken by writing their values into the audio.
constexpr int kClasses = 6;
// Blank audio speaks id 5.
constexpr int kBlank = 5;

// A fake model set: the audio rank and type the mel model declares, the encoder output's name and
// layout, whether the mel output has the expected name, and the mel_length it reports.
struct FakeModels {
    enum class Output { raw3, raw4, softmax3, none, rank2 };
    int audioRank = 1;
    ml::DataType audioType = ml::DataType::float32;
    Output output = Output::raw3;
    bool melFeatures = true;
    // Setting the reported mel_length to 0 makes the spotter fail before the encoder runs.
    int reportedMelLength = kFrames;
};

// Declares a rank-1 or rank-2 audio input; the spotter shapes its audio input from this
// declaration.
ml::ModelDescription melDescription(const FakeModels& f) {
    ml::ModelDescription d;
    ml::Shape audio = f.audioRank == 2 ? ml::Shape{1, 240000} : ml::Shape{240000};
    d.inputs = {ml::arrayFeature("audio", f.audioType, audio), ml::arrayFeature("audio_length", ml::DataType::int32, {1})};
    d.outputs = {ml::arrayFeature(f.melFeatures ? "melspectrogram_features" : "features", ml::DataType::float32,
                                  {1, 1, kFrames}),
                 ml::arrayFeature("mel_length", ml::DataType::int32, {1})};
    return d;
}

// Each output form has its own name and shape: raw3 is [1, T, V], raw4 is [1, V, 1, T], softmax3
// holds probabilities, none uses a name the spotter does not look for, and rank2 has a rank it
// rejects.
ml::ModelDescription encoderDescription(const FakeModels& f) {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("melspectrogram_features", ml::DataType::float32, {1, 1, kFrames}),
                ml::arrayFeature("mel_length", ml::DataType::int32, {1}),
                ml::arrayFeature("input_1", ml::DataType::float16, {1, 1, 1, 1})};
    switch (f.output) {
        case FakeModels::Output::raw3: d.outputs = {ml::arrayFeature("ctc_head_raw_output", ml::DataType::float32, {1, kFrames, kClasses})}; break;
        case FakeModels::Output::raw4: d.outputs = {ml::arrayFeature("ctc_head_raw_output", ml::DataType::float32, {1, kClasses, 1, kFrames})}; break;
        case FakeModels::Output::softmax3: d.outputs = {ml::arrayFeature("ctc_head_output", ml::DataType::float32, {1, kFrames, kClasses})}; break;
        case FakeModels::Output::none: d.outputs = {ml::arrayFeature("logits", ml::DataType::float32, {1, kFrames, kClasses})}; break;
        case FakeModels::Output::rank2: d.outputs = {ml::arrayFeature("ctc_head_raw_output", ml::DataType::float32, {kFrames, kClasses})}; break;
    }
    return d;
}

// Far enough apart that a term the audio does not hold scores below -15.
float rawScore(int id, int v) { return v == id ? 20.0f : 0.0f; }

class SpotterWithFakes : public ::testing::Test {
protected:
    // Records new fake behaviours, writes both bundles and replaces the spotter; clearRecords
    // resets the prediction log of earlier installs.
    void install(FakeModels f) {
        fakes_ = f;
        runtime_->clearRecords();
        runtime_->registerBehaviour("ctc_mel", [f](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
            const auto audio = call.input("audio");
            // Checks that the spotter followed the declared rank and type of the audio input.
            EXPECT_EQ(static_cast<int>(audio.shape().size()), f.audioRank);
            EXPECT_EQ(audio.dataType(), f.audioType);
            auto features = ml::MultiArray::make({1, 1, kFrames}, ml::DataType::float32).value();
            for (int t = 0; t < kFrames; ++t)
                features.set(t, audio.getLogical(static_cast<std::int64_t>((t + 0.5) * 240000.0 / kFrames)));
            auto length = ml::MultiArray::make({1}, ml::DataType::int32).value();
            length.set(0, f.reportedMelLength);
            return ml::FeatureMap{{f.melFeatures ? "melspectrogram_features" : "features", ml::FeatureValue(features)},
                                  {"mel_length", ml::FeatureValue(length)}};
        });
        runtime_->registerBehaviour("ctc_encoder", [f](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
            const auto features = call.input("melspectrogram_features");
            // The spotter must forward the reported length of 188 and set input_1 to 1.
            EXPECT_EQ(call.input("mel_length").get(0), kFrames);
            EXPECT_EQ(call.input("input_1").get(0), 1.0);
            const auto out = encoderDescription(f).outputs.front();
            auto scores = ml::MultiArray::make(out.multiArrayConstraint->shape, ml::DataType::float32).value();
            for (int t = 0; t < kFrames; ++t) {
                // Rounding recovers the integer id from a float sample.
                const int id = static_cast<int>(std::lround(features.get(t)));
                float sum = 0;
                for (int v = 0; v < kClasses; ++v) sum += std::exp(rawScore(id, v));
                for (int v = 0; v < kClasses; ++v) {
                    float value = rawScore(id, v);
                    // The softmax output is exp(score) / sum, which the spotter turns back into
                    // the same log-probabilities through its logarithm branch.
                    if (f.output == FakeModels::Output::softmax3) value = std::exp(value) / sum;
                    if (f.output == FakeModels::Output::raw4)
                        scores.setAt({0, v, 0, t}, value);
                    else if (f.output == FakeModels::Output::rank2)
                        scores.setAt({t, v}, value);
                    else
                        scores.setAt({0, t, v}, value);
                }
            }
            return ml::FeatureMap{{out.name, ml::FeatureValue(scores)}};
        });
        ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "mel.mlmodelc", melDescription(f), "ctc_mel"));
        ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "enc.mlmodelc", encoderDescription(f), "ctc_encoder"));
        // Loads the bundles written above; the spotter uses kBlank as its blank id.
        spotter_.emplace(CtcModels{ml::Model::load(dir_ / "mel.mlmodelc").value(),
                                   ml::Model::load(dir_ / "enc.mlmodelc").value(), {}, {}, CtcModelVariant::ctc110m},
                         kBlank);
    }

    // Blank audio with `ids` spoken one after another, each held for 4000 samples, from `at`.
    static std::vector<float> script(int count, int at, const std::vector<int>& ids) {
        // Samples outside the spoken ids hold kBlank; each id fills 4000 samples, a quarter
        // second, from `at`.
        std::vector<float> audio(static_cast<std::size_t>(count), static_cast<float>(kBlank));
        for (std::size_t i = 0; i < ids.size(); ++i)
            for (int s = 0; s < 4000; ++s) audio[static_cast<std::size_t>(at + static_cast<int>(i) * 4000 + s)] = static_cast<float>(ids[i]);
        return audio;
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // Up to 20 s of driving before the task is counted as unfinished.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // Acme is three distinct ids; Zed repeats id 4, so it needs two separate frames that hold 4.
    static CustomVocabularyContext vocabulary() {
        CustomVocabularyContext v;
        v.terms = {CustomVocabularyTerm("Acme", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1, 2, 3}),
                   CustomVocabularyTerm("Zed", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{4, 4})};
        return v;
    }

    testsupport::TempDir dir_;
    // registration_ makes the runtime that holds the fake behaviours visible to Model::load.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    platform::ManualExecutor ex_;
    FakeModels fakes_;
    std::optional<CtcKeywordSpotter> spotter_;
};

// All four rows must yield one Acme detection and the same log-probabilities, whichever input form
// the mel model declares and output form the encoder gives.
TEST_F(SpotterWithFakes, FindsATermWhereItWasSaidInEveryInputAndOutputForm) {
    struct Row {
        int audioRank;
        ml::DataType audioType;
        FakeModels::Output output;
    };
    const Row rows[] = {{1, ml::DataType::float32, FakeModels::Output::raw3},
                        {2, ml::DataType::float32, FakeModels::Output::raw3},
                        {1, ml::DataType::float16, FakeModels::Output::raw4},
                        {2, ml::DataType::float16, FakeModels::Output::softmax3}};
    std::optional<CtcFrames> reference;
    for (const auto& row : rows) {
        // Reinstalling replaces both models and the spotter for each row.
        install({row.audioRank, row.audioType, row.output});
        const auto audio = script(160000, 80000, {1, 2, 3});  // 10 s, the term from 5 s
        auto result = run(spotter_->spotKeywords(audio, vocabulary()));
        ASSERT_TRUE(result) << result.error().description;
        // ⌈160000 / (240000 / 188)⌉ = 126 frames of 160000 / 126 / 16000 s.
        EXPECT_EQ(result->totalFrames, 126);
        EXPECT_DOUBLE_EQ(result->frameDuration, 160000.0 / 126 / 16000);
        ASSERT_EQ(result->detections.size(), 1u);
        const auto& d = result->detections[0];
        EXPECT_EQ(d.term.text, "Acme");
        // Start: the frame where the last id was first matched (it starts at 88000 samples).
        EXPECT_NEAR(d.startTime, 88000 / 16000.0, 0.1);
        EXPECT_EQ(d.endFrame, d.startFrame + 1);
        EXPECT_GT(d.score, -0.01f);
        // The post-softmax output gives the same log-probabilities as the raw one.
        if (!reference) reference = result->logProbs;
        // The first row's frames are the reference; later rows, including the post-softmax one,
        // must match within 1e-4.
        for (std::size_t t = 0; t < reference->size(); ++t)
            for (int v = 0; v < kClasses; ++v) ASSERT_NEAR(result->logProbs[t][v], (*reference)[t][v], 1e-4);
    }
}

// 480000 samples exceed one window, so the call goes through computeChunked and joinWindows.
TEST_F(SpotterWithFakes, LongAudioGoesThroughOverlappingWindows) {
    install({});
    // 30 s: windows at 0, 208000 and 416000; "Zed" at 20 s, inside the second and third.
    const auto audio = script(480000, 320000, {4, kBlank, 4});
    auto result = run(spotter_->spotKeywords(audio, vocabulary()));
    ASSERT_TRUE(result) << result.error().description;
    // One mel prediction per planned window.
    EXPECT_EQ(runtime_->predictions("ctc_mel").size(), 3u);
    // 188 + (188 - 25) + ⌈(480000 - 416000) / 1276.6⌉ - 25 frames.
    EXPECT_EQ(result->totalFrames, 188 + 163 + (51 - 25));
    // The audio holds only id 4 and blank, so Acme's ids score about −20 per frame and stay below
    // −15.
    ASSERT_EQ(result->detections.size(), 1u);
    EXPECT_EQ(result->detections[0].term.text, "Zed");
    // Both ids match inside the first block of 4s, the second one frame after it starts.
    EXPECT_DOUBLE_EQ(result->frameDuration, 240000.0 / 188 / 16000);
    // The result keeps the first window's 240000 / 188 / 16000 s per frame, which places the
    // second 4 one frame after the 20 s mark.
    EXPECT_NEAR(result->detections[0].startTime, 320000 / 16000.0 + result->frameDuration, 0.1);
}

TEST_F(SpotterWithFakes, ModelContractFailures) {
    struct Row {
        FakeModels fakes;
        std::string message;
    };
    // Each row breaks one part of the model contract and expects its processingFailed message.
    const Row rows[] = {
        {{1, ml::DataType::float32, FakeModels::Output::raw3, false}, "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {{1, ml::DataType::float32, FakeModels::Output::raw3, true, 0}, "Invalid mel_length for CTC encoder input"},
        {{1, ml::DataType::float32, FakeModels::Output::none}, "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {{1, ml::DataType::float32, FakeModels::Output::rank2}, "Unexpected CTC output rank: [188, 6]"},
    };
    for (const auto& row : rows) {
        install(row.fakes);
        // 1000 blank samples are enough to reach each failure.
        auto result = run(spotter_->spotKeywords(std::vector<float>(1000, 5.0f), vocabulary()));
        ASSERT_FALSE(result) << row.message;
        EXPECT_TRUE(isASRError(result.error(), ASRError::Case::processingFailed));
        EXPECT_NE(result.error().description.find(row.message), std::string::npos) << result.error().description;
    }
    // No samples: empty, without a prediction.
    install({});
    // Empty samples take the early return, so no prediction is recorded.
    auto empty = run(spotter_->spotKeywords({}, vocabulary()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->detections.empty());
    EXPECT_EQ(empty->frameDuration, 0.0);
    EXPECT_TRUE(runtime_->predictions().empty());
}

}  // namespace
