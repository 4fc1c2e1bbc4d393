/*
 * Tests for decodePowersetBatch and logPowersetStatistics. Rows of per-class scores are flattened
 * window by window and decoded into a shared PowersetDecodingState. The tests then check the
 * state's speaker weights, log-probabilities, counts, histograms and chunk offsets against
 * hand-worked or recomputed values. A handler can receive each decoded chunk and stop further
 * delivery. The debug lines that logPowersetStatistics writes are read back from a log capture.
 * The same state is reused across successive decode calls, so its counts and chunk indices
 * accumulate from batch to batch.
 */
#include "Auralith/diarization/offline/SegmentationPowerset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"

namespace auralith {
namespace {

using Row = std::vector<float>;

// Private log text stays unredacted for the length of each test, and redaction is turned back on
// afterwards, so captured messages can be compared word for word.
class SegmentationPowersetTest : public ::testing::Test {
protected:
    SegmentationPowersetTest() { platform::setRedactPrivate(false); }
    ~SegmentationPowersetTest() override { platform::setRedactPrivate(true); }

    // Decodes windows × frames rows of `classes` scores, one window start per window.
    void decode(PowersetDecodingState& state, const std::vector<std::vector<Row>>& windows, std::int64_t classes,
                std::vector<std::int64_t> starts = {}, const SegmentationChunkHandler& handler = {}) {
        std::vector<float> scores;
        for (const auto& window : windows)
            for (const auto& row : window) scores.insert(scores.end(), row.begin(), row.end());
        // By default, starts are 32000 samples apart. Over the 16000 passed below as the first
        // config value, the chunk offsets come out as 0, 2 and 4 seconds.
        if (starts.empty())
            for (std::size_t i = 0; i < windows.size(); ++i) starts.push_back(static_cast<std::int64_t>(i) * 32000);
        // Every window must be non-empty and as long as the first one, because the frame count is
        // taken from the first window alone.
        const auto frames = static_cast<std::int64_t>(windows.front().size());
        // The frame duration comes out as 10.0 divided by the frame count: four frames give 2.5
        // seconds and two frames give 5.0 seconds, as later tests check.
        decodePowersetBatch({scores, static_cast<std::int64_t>(windows.size()), frames, classes, starts},
                            {16000, 10.0, 0.5f}, SegmentationPowerset::table(), handler, state, logger_);
    }
    // Keeps only debug-level messages of the decoder's category, so error lines never shift the
    // expected order.
    std::vector<std::string> debugLines() {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory("OfflineSegmentation"))
            if (line.level == platform::LogLevel::debug) out.push_back(line.message);
        return out;
    }

    platform::ScopedLogCapture log_;
    AppLogger logger_{"OfflineSegmentation"};
};

// Scores whose softmax is `p` (the rest of 7 classes share what is left).
Row fromProbabilities(std::vector<double> p, std::size_t classes = 7) {
    // Example: {0.9} with seven classes leaves 0.1, and 0.1/6 goes to each of the six others.
    // Because the probabilities sum to 1, the log-sum-exp of their logs is 0, so the softmax
    // returns p. The given values must sum below 1 whenever classes remain to be filled.
    double rest = 1;
    for (double v : p) rest -= v;
    const std::size_t given = p.size();
    while (p.size() < classes) p.push_back(rest / static_cast<double>(classes - given));
    Row row;
    for (double v : p) row.push_back(static_cast<float>(std::log(v)));
    return row;
}

// With height 20 against six zeros, the winner's probability is 1/(1 + 6e^-20). That rounds to 1
// in float, which is why the logged winning averages read 1.000.
Row peak(std::size_t winner, std::size_t classes = 7, float height = 20) {
    Row row(classes, 0.0f);
    row[winner] = height;
    return row;
}

TEST_F(SegmentationPowersetTest, DecodesEachFrameToItsBestEntrysSpeakers) {
    struct Case {
        const char* label;
        Row scores;
        std::vector<float> weights;
        std::int64_t argmax;  // the class counted
        bool maskSpeech;
    };
    // Reading the expected weights against the table: class 1 → speaker 0, class 2 → speaker 1,
    // class 4 → speakers 0 and 1, class 6 → speakers 1 and 2. With p0 = 0.4 class 0 still counts
    // as mask speech, but with p0 = 0.9 it does not, so the mask depends on the empty class's
    // probability and not on the argmax alone.
    const std::vector<Case> cases = {
        {"a tie goes to the lower class", {0, 2, 2, 0, 0, 0, 0}, {1, 0, 0}, 1, true},
        {"NaN never wins", {0, NAN, 1, 0, 0, 0, 0}, {0, 1, 0}, 2, false},
        {"class 4", peak(4), {1, 1, 0}, 4, true},
        {"class 6", peak(6), {0, 1, 1}, 6, true},
        {"class 0 at p0 = 0.4 is still mask speech", fromProbabilities({0.4, 0.2, 0.2}), {0, 0, 0}, 0, true},
        {"class 0 at p0 = 0.9", fromProbabilities({0.9}), {0, 0, 0}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh state for each case makes every count describe exactly one frame.
        PowersetDecodingState state(8, false);
        decode(state, {{c.scores}}, 7);
        ASSERT_EQ(state.speakerWeights.size(), 1u);
        EXPECT_EQ(state.speakerWeights[0][0], c.weights);
        std::vector<std::int64_t> counts(8, 0);
        counts[static_cast<std::size_t>(c.argmax)] = 1;
        EXPECT_EQ(state.argmaxCounts, counts);
        EXPECT_EQ(state.maskSpeechFrames, c.maskSpeech ? 1 : 0);
        // speechFrames follows the argmax only: any class but 0 counts, whatever the mask says.
        EXPECT_EQ(state.speechFrames, c.argmax == 0 ? 0 : 1);
        // The log-probabilities are the scores less their log-sum-exp.
        if (std::isnan(c.scores[1])) continue;
        double sum = 0;
        for (float lp : state.logProbs[0][0]) sum += std::exp(static_cast<double>(lp));
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // Subtracting two log-probabilities cancels the shared log-sum-exp, leaving the raw score
        // difference.
        EXPECT_NEAR(state.logProbs[0][0][3] - state.logProbs[0][0][0], c.scores[3] - c.scores[0], 1e-5);
    }
}

TEST_F(SegmentationPowersetTest, AWinningProbabilityOfExactlyPointNineCountsInItsOwnBucket) {
    // Two classes, class 1 winning: find scores whose decoded probability is exactly 0.9f.
    float up = static_cast<float>(std::log(1.0 / 9.0));
    float down = up;
    for (int step = 0; step < 2000; ++step) {
        for (const float x : {up, down}) {
            PowersetDecodingState state(8, false);
            decode(state, {{{x, 0.0f}}}, 2);
            if (std::exp(state.logProbs[0][0][1]) != 0.9f) continue;
            // The buckets are cumulative at 0.5, 0.7, 0.8 and 0.9 onward. An exact 0.9 lands in
            // the fourth bucket, so each threshold is inclusive.
            EXPECT_EQ(state.winningHistogram, (std::array<std::int64_t, 9>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
            EXPECT_EQ(state.winningProbabilityMin, 0.9f);
            return;
        }
        up = std::nextafter(up, 1.0f);
        down = std::nextafter(down, -1.0f);
    }
    FAIL() << "no score gives exactly 0.9";
}

TEST_F(SegmentationPowersetTest, ANineClassModelIsReportedPerBatchAndItsExtraClassDecodesAsAllThreeSpeakers) {
    PowersetDecodingState state(8, false);
    // Each call decodes one window of two frames and logs the class-count error once, giving the
    // two errors counted below.
    decode(state, {{peak(8, 9), peak(0, 9)}}, 9);
    decode(state, {{peak(7, 9), peak(8, 9)}}, 9, {32000});
    const std::string message = "Segmentation model returned 9 classes but only 8 powerset entries available";
    int errors = 0;
    for (const auto& line : log_->lines()) errors += line.message == message && line.level == platform::LogLevel::error;
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(state.speakerWeights[0][0], (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(state.speakerWeights[1][0], (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(state.logProbs[0][0].size(), 9u);
    // Class 8 is left out of the counts: two frames of four are counted.
    EXPECT_EQ(state.argmaxCounts, (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 1}));
    // speechFrames counts both class-8 frames and the class-7 frame. The histogram line checked
    // below uses only the two counted frames: one speech frame (class 7) out of two.
    EXPECT_EQ(state.speechFrames, 3);
    logPowersetStatistics(state, logger_);
    const auto lines = debugLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& m) {
                               return m.starts_with("Segmentation histogram: speechFrames=1 totalFrames=2 ");
                           }),
              lines.end());
}

TEST_F(SegmentationPowersetTest, StatisticsLinesAndTheFirstChunksCountsAreLoggedOnce) {
    PowersetDecodingState state(8, false);
    // Chunk 0: speaker 0 twice, speaker 1 once; non-speech once. Then more batches.
    decode(state, {{peak(1), peak(4), peak(0), peak(0)}, {peak(1), peak(1), peak(1), peak(1)}}, 7);
    decode(state, {{peak(3), peak(0), peak(0), peak(0)}}, 7, {64000});
    logPowersetStatistics(state, logger_);
    const auto lines = debugLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Chunk 0 speaker frame counts: [2, 1, 0]");
    // Totals: 12 frames in all (4 + 4 + 4). Speech frames are 2 + 4 + 1 = 7, so the ratio is 7/12
    // = 0.583. The five class-0 frames give 5/12 = 0.417.
    EXPECT_EQ(lines[1], "Segmentation histogram: speechFrames=7 totalFrames=12 speechRatio=0.583 avgNonSpeechProb=0.417");
    // 7 mask-speech frames × 2.5 s per frame = 17.5 s.
    EXPECT_EQ(lines[2], "Segmentation mask speech frames = 7 / 12 (ratio=0.583, speechSeconds\u224817.5s)");
    EXPECT_EQ(lines[3], "Winning speaker probability stats: count=7, avg=1.000, min=1.000, max=1.000");
    EXPECT_EQ(lines[4], "Winning probability distribution \u22650.500:7, \u22650.700:7, \u22650.800:7, \u22650.900:7, "
                        "\u22650.950:7, \u22650.980:7, \u22650.990:7, \u22650.995:7, \u22650.999:7");
    EXPECT_EQ(lines[5], "Empty-class probability on speech frames: avg=0.000");
    // The starts 0, 32000 and 64000 divided by 16000 give these offsets. The third offset comes
    // from the second call, so offsets carry across batches.
    EXPECT_EQ(state.chunkOffsets, (std::vector<double>{0.0, 2.0, 4.0}));
    EXPECT_EQ(state.lastFrameDuration, 2.5);

    // No speech at all: only the histogram and mask lines.
    log_->clear();
    PowersetDecodingState silent(8, false);
    decode(silent, {{peak(0), peak(0)}}, 7);
    logPowersetStatistics(silent, logger_);
    // With no speech frames at all, none of the winning-probability or empty-class lines are
    // written.
    EXPECT_EQ(debugLines(), (std::vector<std::string>{
                                "Chunk 0 speaker frame counts: [0, 0, 0]",
                                "Segmentation histogram: speechFrames=0 totalFrames=2 speechRatio=0.000 "
                                "avgNonSpeechProb=1.000",
                                "Segmentation mask speech frames = 0 / 2 (ratio=0.000, speechSeconds\u22480.0s)"}));
}

TEST_F(SegmentationPowersetTest, TheHandlerStopsOnRequestWhileEveryChunkIsKept) {
    PowersetDecodingState state(8, true);
    std::vector<std::int64_t> delivered;
    const SegmentationChunkHandler handler = [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk.chunkIndex());
        EXPECT_EQ(chunk.frameDuration(), 5.0);
        // Returning true at chunk 1 stops delivery. Chunk 2 and the next batch's chunk 3 never
        // reach the handler.
        return chunk.chunkIndex() == 1;
    };
    decode(state, {{peak(1), peak(2)}, {peak(2), peak(3)}, {peak(3), peak(1)}}, 7, {0, 3200, 6400}, handler);
    decode(state, {{peak(1), peak(2)}}, 7, {9600}, handler);
    EXPECT_EQ(delivered, (std::vector<std::int64_t>{0, 1}));
    // Even though delivery stopped, every chunk is still decoded into the state.
    EXPECT_EQ(state.logProbs.size(), 4u);
    EXPECT_EQ(state.chunkIndex, 4);
    // 3200 samples / 16000 = 0.2 s between starts.
    EXPECT_EQ(state.chunkOffsets, (std::vector<double>{0.0, 0.2, 0.4, 0.6}));
    // Windows past the starts (or starts past the windows) make no chunk.
    decode(state, {{peak(1), peak(2)}, {peak(1), peak(2)}}, 7, {12800}, handler);
    EXPECT_EQ(state.logProbs.size(), 5u);
}

TEST_F(SegmentationPowersetTest, AWholeBatchDecodesLikeEachFrameAloneInDoublePrecision) {
    // Three windows of 589 frames, seven classes: random scores with a few
    // rows holding NaN or infinities, frame after frame as the model lays them out.
    constexpr std::int64_t kFrames = 589, kClasses = 7;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> score(-12.0f, 12.0f);
    std::vector<std::vector<Row>> windows(3, std::vector<Row>(kFrames, Row(kClasses)));
    for (auto& window : windows)
        for (auto& row : window)
            for (auto& value : row) value = score(rng);
    windows[0][5][2] = NAN;
    windows[1][7][0] = -INFINITY;
    windows[2][588] = Row(kClasses, -INFINITY);
    PowersetDecodingState state(8, false);
    decode(state, windows, kClasses);

    std::vector<double> sums(8, 0.0);
    std::vector<std::int64_t> counts(8, 0);
    std::int64_t speech = 0;
    for (std::size_t w = 0; w < windows.size(); ++w)
        for (std::int64_t f = 0; f < kFrames; ++f) {
            const Row& row = windows[w][static_cast<std::size_t>(f)];
            // This reference mirrors the decoder's choice. The strict > keeps the lowest class on
            // a tie, and a NaN never compares greater. An all -inf row leaves best at 0.
            std::size_t best = 0;
            float top = std::numeric_limits<float>::lowest();
            double maximum = -INFINITY;
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (row[c] > top) top = row[c], best = c;
                if (row[c] > maximum) maximum = row[c];
            }
            // A non-finite maximum is replaced by 0. For an all -inf row, the total is then 0, the
            // normaliser is log(0) = -inf, and each expected value becomes -inf - -inf = NaN.
            if (!std::isfinite(maximum)) maximum = 0;
            double total = 0;
            for (float v : row) total += std::exp(double(v) - maximum);
            const double normaliser = maximum + std::log(total);
            const auto logRow = state.logProbs[w][static_cast<std::size_t>(f)];
            const auto weights = state.speakerWeights[w][static_cast<std::size_t>(f)];
            ++counts[best];
            const auto& speakers = SegmentationPowerset::table()[best];
            for (int s = 0; s < 3; ++s)
                ASSERT_EQ(weights[static_cast<std::size_t>(s)],
                          std::find(speakers.begin(), speakers.end(), s) != speakers.end() ? 1.0f : 0.0f)
                    << w << "/" << f;
            if (!speakers.empty()) ++speech;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const double want = double(row[c]) - normaliser;
                // A NaN score makes that row's total, and so its normaliser, NaN. Every class of
                // that frame is therefore expected to be NaN.
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(logRow[c])) << w << "/" << f << "/" << c;
                    continue;
                }
                // The lone -inf score in windows[1][7][0] must stay exactly -inf rather than
                // drifting to a large negative value.
                if (std::isinf(want)) {
                    ASSERT_EQ(logRow[c], want) << w << "/" << f << "/" << c;
                    continue;
                }
                ASSERT_NEAR(logRow[c], want, 1e-5) << w << "/" << f << "/" << c;
                // Only finite values are summed, so the two NaN frames are left out of these
                // reference sums. The second decode below relies on that.
                sums[c] += std::exp(want);
            }
        }
    EXPECT_EQ(state.argmaxCounts, counts);
    EXPECT_EQ(state.speechFrames, speech);
    // A NaN score (or a row of -inf) makes its frame's probabilities, and so every sum, NaN.
    for (std::size_t c = 0; c < 7; ++c) EXPECT_TRUE(std::isnan(state.classProbabilitySums[c])) << c;

    // Without them the sums are those of the frames' probabilities.
    windows[0][5][2] = 0.0f;
    windows[2][588] = Row(kClasses, 0.0f);
    PowersetDecodingState clean(8, false);
    decode(clean, windows, kClasses);
    double fifth = 0;
    for (float v : windows[0][5]) fifth += std::exp(double(v) - *std::max_element(windows[0][5].begin(), windows[0][5].end()));
    for (std::size_t c = 0; c < 7; ++c) {
        const double top = *std::max_element(windows[0][5].begin(), windows[0][5].end());
        // Expected value = the reference sum + the repaired frame's softmax for class c + 1/7 from
        // the all-zero row, which has uniform probabilities. The tolerance is relative to the
        // expected value.
        const double want = sums[c] + std::exp(double(windows[0][5][c]) - top) / fifth + 1.0 / 7;
        EXPECT_NEAR(clean.classProbabilitySums[c], want, 1e-4 * want) << c;
    }
}

TEST_F(SegmentationPowersetTest, SevenClassesGiveTheStatisticsOfTheGeneralPath) {
    // The usual seven classes take a path of their own; an eighth class that
    // can never win or weigh anything (-inf) sends the same frames down the
    // general one, which must come out bit for bit the same. (584 frames:
    // seven values each then fill whole vectors of eight, as eight do, so
    // every exponential is taken the same way in both.)
    constexpr std::int64_t kFrames = 584;
    std::mt19937 rng(5);
    // Rows from flat to peaked spread the winning probabilities over every bucket.
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), spread(0.5f, 12.0f);
    std::vector<std::vector<Row>> seven(4, std::vector<Row>(kFrames, Row(7)));
    for (auto& window : seven)
        for (auto& row : window) {
            const float scale = spread(rng);
            for (auto& value : row) value = scale * unit(rng);
        }
    // A silent frame makes sure class 0 also appears among the counts.
    seven[1][9] = peak(0);  // silence among them
    auto eight = seven;
    for (auto& window : eight)
        for (auto& row : window) row.push_back(-INFINITY);

    PowersetDecodingState fast(8, false), general(8, false);
    decode(fast, seven, 7);
    decode(general, eight, 8);

    for (std::size_t c = 0; c < 7; ++c)
        EXPECT_EQ(fast.classProbabilitySums[c], general.classProbabilitySums[c]) << c;
    // Class 7's sum is exactly 0 because exp(-inf) is 0 on every frame.
    EXPECT_EQ(general.classProbabilitySums[7], 0.0f);
    EXPECT_EQ(fast.argmaxCounts, general.argmaxCounts);
    EXPECT_EQ(fast.winningHistogram, general.winningHistogram);
    // Together these two checks show the random rows reach the top bucket without every frame
    // reaching it.
    EXPECT_GT(fast.winningHistogram.front(), fast.winningHistogram.back());
    EXPECT_GT(fast.winningHistogram.back(), 0);
    EXPECT_EQ(fast.speechFrames, general.speechFrames);
    EXPECT_EQ(fast.maskSpeechFrames, general.maskSpeechFrames);
    EXPECT_EQ(fast.winningProbabilitySum, general.winningProbabilitySum);
    EXPECT_EQ(fast.emptyClassProbabilitySum, general.emptyClassProbabilitySum);
    EXPECT_EQ(fast.winningProbabilityMin, general.winningProbabilityMin);
    EXPECT_EQ(fast.winningProbabilityMax, general.winningProbabilityMax);
    for (std::size_t w = 0; w < seven.size(); ++w)
        for (std::size_t f = 0; f < static_cast<std::size_t>(kFrames); ++f) {
            const auto a = fast.speakerWeights[w][f], b = general.speakerWeights[w][f];
            // Weights are compared element by element, so the two paths must agree bit for bit on
            // every frame.
            ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << w << "/" << f;
        }
}

}  // namespace
}  // namespace auralith
