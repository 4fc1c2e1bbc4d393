// Speech segmentation on probability lists: hysteresis between the two
// thresholds, the minimum durations, splits of long speech and padding.

#include <gtest/gtest.h>

#include <limits>

#include "Auralith/vad/VadManager.h"

namespace auralith {
namespace {

using Range = VadManager::SampleRange;

// Every case uses a speech threshold of 0.85, which puts the silence threshold near the 0.70 the
// rows refer to.
std::vector<Range> ranges(const std::vector<float>& p, std::int64_t total,
                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultValue()) {
    return VadManager::speechSampleRanges(p, total, config, 0.85f);
}

// n chunks of one probability.
std::vector<float> repeat(float p, std::size_t n) { return std::vector<float>(n, p); }
// Concatenation, so rows can be written as runs of chunks.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Padding off, so ranges show the raw chunk boundaries.
VadSegmentationConfig unpadded() {
    auto c = VadSegmentationConfig::defaultValue();
    c.speechPadding = 0;
    return c;
}

TEST(VadSegmentationTest, TheWorkedExamplesGiveTheirRanges) {
    struct Row {
        std::string name;
        std::vector<float> p;
        std::int64_t total;
        VadSegmentationConfig config;
        std::vector<Range> expected;
    };
    // Ranges 4096 samples apart need a silence that ends speech at once.
    auto padded3200 = VadSegmentationConfig::defaultValue();
    // 0.2 s is 3200 samples at 16000.
    padded3200.speechPadding = 0.2;
    padded3200.minSilenceDuration = 0;
    // Default padding is 1600 samples: {0, 8192} becomes {0, 9792} and {24576, 28672} becomes
    // {22976, 28672}, never past the total. Two paddings of 3200 across a 4096-sample gap would
    // overlap, so they meet at its middle, 6144. A last chunk of 2000 samples is too short, while
    // one of 2400 is kept and ends at the total, 10592.
    const std::vector<Row> rows{
        {"a long silence ends the first segment", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 28672,
         VadSegmentationConfig::defaultValue(), {{0, 9792}, {22976, 28672}}},
        {"the same before padding", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 28672, unpadded(),
         {{0, 8192}, {24576, 28672}}},
        {"a short silence keeps one segment", {0.9f, 0.1f, 0.1f, 0.9f}, 16384, VadSegmentationConfig::defaultValue(),
         {{0, 16384}}},
        {"between the thresholds speech goes on", repeat(0.9f, 1) + repeat(0.75f, 5) + repeat(0.1f, 4), 40960,
         unpadded(), {{0, 24576}}},
        {"0.70 is not silence", repeat(0.9f, 1) + repeat(0.7001f, 5), 24576, unpadded(), {{0, 24576}}},
        {"a short last speech chunk is dropped", {0.1f, 0.1f, 0.9f}, 8192 + 2000, unpadded(), {}},
        {"a last speech chunk of 2400 samples is kept", {0.1f, 0.1f, 0.9f}, 8192 + 2400, unpadded(),
         {{8192, 10592}}},
        {"padding 3200 meets in the middle", {0.9f, 0.1f, 0.9f}, 12288, padded3200, {{0, 6144}, {6144, 12288}}},
        {"no results", {}, 0, VadSegmentationConfig::defaultValue(), {}},
        {"silence only", repeat(0.1f, 10), 40960, VadSegmentationConfig::defaultValue(), {}},
        {"NaN is never speech", {std::numeric_limits<float>::quiet_NaN(), 0.9f}, 8192, unpadded(), {{4096, 8192}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ranges(r.p, r.total, r.config), r.expected);
    }
}

TEST(VadSegmentationTest, ALongSegmentIsSplitAtTheBestSilence) {
    // maxSpeech with the defaults: 14 s − 4096 − 3200 = 216704 samples, a bit
    // under 53 chunks; without padding 224000 − 4096 = 219904.
    const auto config = unpadded();
    const std::int64_t chunk = 4096;
    struct Row {
        std::string name;
        std::vector<float> p;
        VadSegmentationConfig config;
        std::vector<Range> expected;
    };
    auto lastCandidate = config;
    lastCandidate.useMaxPossibleSilenceAtMaxSpeech = false;
    auto infinite = config;
    infinite.maxSpeechDuration = std::numeric_limits<double>::infinity();
    // Silences of 1 chunk at 0.5 (too short to end speech, above the split
    // threshold) at chunks 10 and 20, and of 2 chunks at 0.6 at chunk 30.
    const auto withCandidates = repeat(0.9f, 10) + repeat(0.5f, 1) + repeat(0.9f, 9) + repeat(0.5f, 1) +
                                repeat(0.9f, 9) + repeat(0.6f, 2) + repeat(0.9f, 40);
    // A qualifying silence (0.2) wins over the longer ones at 0.5.
    const auto qualifying = repeat(0.9f, 10) + repeat(0.5f, 3) + repeat(0.9f, 7) + repeat(0.2f, 1) +
                            repeat(0.9f, 50);
    // 54 × 4096 = 221184 is the first chunk boundary past 219904, so the cut lands there and
    // speech resumes a chunk later. In withCandidates the two-chunk silence at chunk 30 is both
    // the longest and the last. With two equal candidates the longest mode keeps the earlier,
    // chunk 10; speech from 11 × 4096 then passes the limit again at 65 × 4096 = 266240.
    const std::vector<Row> rows{
        {"no candidates: cut at the current chunk", repeat(0.9f, 60), config,
         {{0, 54 * chunk}, {55 * chunk, 60 * chunk}}},
        {"the longest candidate", withCandidates, config, {{0, 30 * chunk}, {32 * chunk, 72 * chunk}}},
        {"the last candidate", withCandidates, lastCandidate, {{0, 30 * chunk}, {32 * chunk, 72 * chunk}}},
        {"the earliest of equal candidates", repeat(0.9f, 10) + repeat(0.5f, 1) + repeat(0.9f, 9) + repeat(0.5f, 1) +
                                                 repeat(0.9f, 50),
         // Speech after the cut outgrows the limit again, now without candidates.
         config, {{0, 10 * chunk}, {11 * chunk, 65 * chunk}, {66 * chunk, 71 * chunk}}},
        {"the last of equal candidates", repeat(0.9f, 10) + repeat(0.5f, 1) + repeat(0.9f, 9) + repeat(0.5f, 1) +
                                             repeat(0.9f, 50),
         lastCandidate, {{0, 20 * chunk}, {21 * chunk, 71 * chunk}}},
        {"a qualifying candidate", qualifying, config, {{0, 20 * chunk}, {21 * chunk, 71 * chunk}}},
        {"infinity never splits", repeat(0.9f, 200), infinite, {{0, 200 * chunk}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each total is the whole chunk count, so there is no short last chunk.
        EXPECT_EQ(ranges(r.p, static_cast<std::int64_t>(r.p.size()) * chunk, r.config), r.expected);
    }
}

}  // namespace
}  // namespace auralith
