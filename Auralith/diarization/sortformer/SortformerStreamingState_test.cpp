// The streaming state's update (FIFO, pops into the speaker cache, silence
// profile, size errors) and the speaker-cache compression. Embeddings encode
// their frame number in every value (frame g: g + j / 1024 at dimension j),
// so where each frame ended up shows.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"

namespace auralith {
namespace {

constexpr int kWidth = 512;  // values in an embedding
constexpr int kSpeakers = 4;

float embeddingValue(long long frame, int j) { return static_cast<float>(frame) + static_cast<float>(j) / 1024.0f; }
// The frame number an embedding of the stream encodes.
long long frameOf(std::span<const float> embedding) { return std::lround(embedding[0]); }

// Speaker k's probability in frame g of the stream: a pattern no two nearby frames share.
float probability(long long g, int k) { return static_cast<float>((g * 7 + k * 5) % 11) / 10.0f; }

// Drives updates as a diarizer would: frames numbered from 0, each chunk
// with its left context (frames already seen) and right context (frames to come).
struct Stream {
    SortformerConfig config;
    SortformerStateUpdater updater{config};
    SortformerStreamingState state{config};
    long long next = 0;  // first core frame of the next chunk

    explicit Stream(SortformerConfig c) : config(c), updater(c), state(c) {}

    std::vector<float> predictionsFor(int lc, int core, int rc) const {
        std::vector<float> preds;
        // The model's fresh view of the memories: cache frames 0.6, FIFO frames their stream pattern + 0.05.
        for (int i = 0; i < state.spkcacheLength; ++i)
            for (int k = 0; k < kSpeakers; ++k) preds.push_back(0.6f);
        for (int i = 0; i < state.fifoLength; ++i) {
            const long long g = frameOf(std::span(state.fifo).subspan(static_cast<std::size_t>(i) * kWidth, kWidth));
            for (int k = 0; k < kSpeakers; ++k) preds.push_back(probability(g, k) + 0.05f);
        }
        for (long long g = next - lc; g < next + core + rc; ++g)
            for (int k = 0; k < kSpeakers; ++k) preds.push_back(probability(g, k));
        return preds;
    }
    std::vector<float> embeddingsFor(int lc, int core, int rc) const {
        std::vector<float> e;
        for (long long g = next - lc; g < next + core + rc; ++g)
            for (int j = 0; j < kWidth; ++j) e.push_back(embeddingValue(g, j));
        return e;
    }
    platform::Result<StreamingUpdateResult> step(int core, std::optional<int> left = std::nullopt) {
        const int lc = left ? *left : (next == 0 ? 0 : config.chunkLeftContext);
        const int rc = config.chunkRightContext;
        auto r = updater.streamingUpdate(state, embeddingsFor(lc, core, rc), predictionsFor(lc, core, rc), lc, rc);
        if (r) next += core;
        return r;
    }
    std::vector<long long> fifoFrames() const {
        std::vector<long long> out;
        for (int i = 0; i < state.fifoLength; ++i)
            out.push_back(frameOf(std::span(state.fifo).subspan(static_cast<std::size_t>(i) * kWidth, kWidth)));
        return out;
    }
};

std::vector<float> patternOf(long long first, long long count) {
    std::vector<float> out;
    for (long long g = first; g < first + count; ++g)
        for (int k = 0; k < kSpeakers; ++k) out.push_back(probability(g, k));
    return out;
}

TEST(SortformerStateUpdateTest, FirstUpdateConfirmsTheCoreAndKeepsTheRightContextTentative) {
    Stream s(SortformerConfig::fastV2_1());
    auto r = s.step(6);
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->confirmedFrameCount(), 6);
    EXPECT_EQ(r->tentativeFrameCount(), 7);
    EXPECT_EQ(r->confirmed, patternOf(0, 6));
    EXPECT_EQ(r->tentative, patternOf(6, 7));
    EXPECT_EQ(s.fifoFrames(), (std::vector<long long>{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(s.state.fifoPreds);
    EXPECT_EQ(*s.state.fifoPreds, patternOf(0, 6));
    EXPECT_EQ(s.state.spkcacheLength, 0);
    EXPECT_FALSE(s.state.spkcachePreds);
}

TEST(SortformerStateUpdateTest, LaterUpdatesSkipTheLeftContextAndRefreshTheFifoPredictions) {
    Stream s(SortformerConfig::fastV2_1());
    ASSERT_TRUE(s.step(6));
    auto r = s.step(6);  // left context 1: frame 5 again
    ASSERT_TRUE(r.has_value()) << r.error().description;
    EXPECT_EQ(r->confirmed, patternOf(6, 6));
    EXPECT_EQ(r->tentative, patternOf(12, 7));
    EXPECT_EQ(s.fifoFrames(), (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The first six FIFO probabilities come from this prediction's FIFO part.
    auto expected = patternOf(0, 6);
    for (auto& p : expected) p += 0.05f;
    const auto fresh = patternOf(6, 6);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(*s.state.fifoPreds, expected);
}

TEST(SortformerStateUpdateTest, FastPresetPopsTheUpdatePeriodAndCompressesOnTheSeventhMove) {
    Stream s(SortformerConfig::fastV2_1());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.step(6));
    EXPECT_EQ(s.state.fifoLength, 36);
    ASSERT_TRUE(s.step(6));  // 42 frames: 31 go to the cache
    EXPECT_EQ(s.state.fifoLength, 11);
    EXPECT_EQ(s.fifoFrames().front(), 31);
    EXPECT_EQ(s.state.spkcacheLength, 31);
    EXPECT_EQ(frameOf(s.state.spkcache), 0);
    EXPECT_FALSE(s.state.spkcachePreds);  // no overflow yet: the popped probabilities are dropped
    int moves = 1;
    for (;;) {
        const int before = s.state.spkcacheLength;
        ASSERT_TRUE(s.step(6));
        if (s.state.spkcacheLength != before) ++moves;
        if (s.state.spkcachePreds) break;
        ASSERT_EQ(s.state.spkcacheLength, 31 * moves);
        ASSERT_LT(moves, 8);
    }
    // The seventh move makes 217 frames, compressed to 188.
    EXPECT_EQ(moves, 7);
    EXPECT_EQ(s.state.spkcacheLength, 188);
    EXPECT_EQ(s.state.spkcachePreds->size(), 188u * 4);
    EXPECT_EQ(s.state.spkcache.size(), 188u * kWidth);
}

TEST(SortformerStateUpdateTest, BalancedFifoFirstOverflowsAt192AndPops144) {
    Stream s(SortformerConfig::balancedV2_1());
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(s.step(6));
    EXPECT_EQ(s.state.fifoLength, 186);
    EXPECT_EQ(s.state.spkcacheLength, 0);
    ASSERT_TRUE(s.step(6));
    EXPECT_EQ(s.state.fifoLength, 48);
    EXPECT_EQ(s.state.spkcacheLength, 144);
    EXPECT_EQ(s.fifoFrames().front(), 144);
    EXPECT_EQ(frameOf(std::span(s.state.spkcache).subspan(143 * kWidth)), 143);
}

TEST(SortformerStateUpdateTest, HighContextMovesEveryCoreFrameOnAndCompressesEveryUpdate) {
    Stream s(SortformerConfig::highContextV2_1());
    for (int i = 0; i < 3; ++i) {
        auto r = s.step(340);
        ASSERT_TRUE(r.has_value()) << r.error().description;
        EXPECT_EQ(r->confirmedFrameCount(), 340);
        EXPECT_EQ(r->tentativeFrameCount(), 40);
        EXPECT_EQ(s.state.fifoLength, 0);
        EXPECT_TRUE(s.state.fifoPreds && s.state.fifoPreds->empty());
        EXPECT_EQ(s.state.spkcacheLength, 188);
        ASSERT_TRUE(s.state.spkcachePreds);
        EXPECT_EQ(s.state.spkcachePreds->size(), 188u * 4);
    }
    // Every real cache frame came from the stream, with that frame's own probabilities.
    for (int slot = 0; slot < 188; ++slot) {
        const auto embedding = std::span(s.state.spkcache).subspan(static_cast<std::size_t>(slot) * kWidth, kWidth);
        if (std::equal(embedding.begin(), embedding.end(), s.state.meanSilenceEmbedding.begin())) continue;
        const long long g = frameOf(embedding);
        ASSERT_LT(g, 1020);
        const auto preds = std::span(*s.state.spkcachePreds).subspan(static_cast<std::size_t>(slot) * 4, 4);
        // Frames of the first 340 were cached with this prediction's 0.6 once compressed again.
        if (preds[0] == 0.6f) continue;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(preds[static_cast<std::size_t>(k)], probability(g, k)) << slot;
    }
}

TEST(SortformerStateUpdateTest, SilentPopsFeedTheMeanSilenceEmbedding) {
    // FIFO 0 and period 1: every core frame is popped at once.
    const auto config = SortformerConfig::make(std::nullopt, 2, 0, 0, 0, 64, 1, 3);
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Frame 0 sums to exactly the threshold (not silent), frame 1 to less.
    const float t = config.silenceThreshold;
    std::vector<float> preds{t / 2, 0.0f, t / 2, 0.0f, 0.01f, 0.02f, 0.0f, 0.0f};
    ASSERT_EQ(preds[0] + preds[1] + preds[2] + preds[3], t);
    std::vector<float> embeddings;
    for (long long g : {10, 20})
        for (int j = 0; j < kWidth; ++j) embeddings.push_back(embeddingValue(g, j));
    ASSERT_TRUE(updater.streamingUpdate(state, embeddings, preds, 0, 0));
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_EQ(state.spkcacheLength, 2);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.meanSilenceEmbedding[3], embeddingValue(20, 3));
    // A second silent frame averages in.
    std::vector<float> more;
    for (int j = 0; j < kWidth; ++j) more.push_back(embeddingValue(30, j));
    ASSERT_TRUE(updater.streamingUpdate(state, more, std::vector<float>(12, 0.0f), 0, 0));
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 25.0f);
}

TEST(SortformerStateUpdateTest, SizeErrorsNameWhatIsMissing) {
    Stream s(SortformerConfig::fastV2_1());
    ASSERT_TRUE(s.step(6));  // S 0, F 6
    const auto before = s.state.fifo;
    struct Case {
        std::size_t predictions;
        std::string text;
    };
    // Chunk of 1 + 6 + 7 frames after 6 FIFO frames: FIFO needs 24, core 13 · 4, right context 20 · 4.
    const Case cases[] = {
        {23, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 23"},
        {51, "Insufficient preds length: Not enough predictions for chunk in streaming update: 52 > 51"},
        {52, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 80 > 52"},
        {79, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 80 > 79"},
    };
    for (const auto& c : cases) {
        auto preds = s.predictionsFor(1, 6, 7);
        ASSERT_EQ(preds.size(), 80u);
        preds.resize(c.predictions);
        auto r = s.updater.streamingUpdate(s.state, s.embeddingsFor(1, 6, 7), preds, 1, 7);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(isSortformerError(r.error(), SortformerError::Case::insufficientPredsLength));
        EXPECT_EQ(r.error().description, c.text);
        EXPECT_EQ(s.state.fifo, before);
        EXPECT_EQ(s.state.fifoLength, 6);
    }
}

TEST(SortformerStateUpdateTest, RefusesShortChunksAndResetStatesBeforeAnyChange) {
    Stream s(SortformerConfig::fastV2_1());
    ASSERT_TRUE(s.step(6));
    const auto fifoPreds = *s.state.fifoPreds;
    // Five frames cannot hold one left and seven right context frames.
    auto r = s.updater.streamingUpdate(s.state, std::vector<float>(5 * kWidth, 0.5f), std::vector<float>(200, 0.5f), 1, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isSortformerError(r.error(), SortformerError::Case::insufficientChunkLength));
    EXPECT_EQ(*s.state.fifoPreds, fifoPreds);
    r = s.updater.streamingUpdate(s.state, std::vector<float>(14 * kWidth, 0.5f), std::vector<float>(200, 0.5f), -1, 7);
    EXPECT_FALSE(r.has_value());

    s.state.reset();
    EXPECT_TRUE(s.state.meanSilenceEmbedding.empty());
    r = s.updater.streamingUpdate(s.state, std::vector<float>(13 * kWidth, 0.5f), std::vector<float>(52, 0.5f), 0, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isSortformerError(r.error(), SortformerError::Case::invalidState));
    EXPECT_FALSE(s.state.fifoPreds);
    EXPECT_EQ(s.state.fifoLength, 0);
}

// ---- Compression

// A state whose cache holds frames 0 ..< T of the stream with the given
// probabilities and a mean silence embedding of -7.
SortformerStreamingState cacheOf(const SortformerConfig& config, const std::vector<float>& preds) {
    SortformerStreamingState state(config);
    const int frames = static_cast<int>(preds.size()) / kSpeakers;
    for (int g = 0; g < frames; ++g)
        for (int j = 0; j < kWidth; ++j) state.spkcache.push_back(embeddingValue(g, j));
    state.spkcacheLength = frames;
    state.spkcachePreds = preds;
    std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -7.0f);
    return state;
}

// Each slot as its frame number, or -1 for a silence slot.
std::vector<long long> slotsOf(const SortformerStreamingState& state) {
    std::vector<long long> out;
    for (int i = 0; i < state.spkcacheLength; ++i) {
        const auto e = std::span(state.spkcache).subspan(static_cast<std::size_t>(i) * kWidth, kWidth);
        out.push_back(e[0] == -7.0f ? -1 : frameOf(e));
    }
    return out;
}

TEST(SortformerCompressionTest, PresetCacheKeepsAtMost176FramesGroupedBySpeakerWithSilenceSlots) {
    const auto config = SortformerConfig::highContextV2_1();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> preds(528 * 4);
    for (std::size_t i = 0; i < preds.size(); ++i) preds[i] = i % 4 == 3 ? u(rng) * 0.5f : u(rng);  // speaker 3 never heard
    auto state = cacheOf(config, preds);
    SortformerStateUpdater(config).compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcachePreds->size(), 188u * 4);
    const auto slots = slotsOf(state);
    const auto real = std::count_if(slots.begin(), slots.end(), [](long long v) { return v >= 0; });
    EXPECT_LE(real, 176);
    EXPECT_GE(slots.size() - static_cast<std::size_t>(real), 12u);
    // Groups: each speaker's frames in time order, then three silence slots;
    // speaker 3 has only its silence slots; empty slots close the cache.
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        long long last = -1;
        int frames = 0;
        while (i < slots.size() && slots[i] >= 0) {
            EXPECT_GT(slots[i], last);
            last = slots[i];
            // The slot carries its frame's probabilities; the speaker is heard in it.
            EXPECT_EQ((*state.spkcachePreds)[i * 4 + static_cast<std::size_t>(k)], preds[static_cast<std::size_t>(slots[i]) * 4 + static_cast<std::size_t>(k)]);
            EXPECT_GT(preds[static_cast<std::size_t>(slots[i]) * 4 + static_cast<std::size_t>(k)], 0.5f);
            ++i;
            ++frames;
        }
        EXPECT_LE(frames, 44 + 66);
        if (k == 3) {
            EXPECT_EQ(frames, 0);
        }
        for (int sil = 0; sil < 3; ++sil, ++i) {
            ASSERT_LT(i, slots.size());
            EXPECT_EQ(slots[i], -1) << "speaker " << k << " silence slot " << sil;
            for (int p = 0; p < 4; ++p) EXPECT_EQ((*state.spkcachePreds)[i * 4 + static_cast<std::size_t>(p)], 0.0f);
        }
    }
    for (; i < slots.size(); ++i) EXPECT_EQ(slots[i], -1);
}

TEST(SortformerCompressionTest, NewestFramesWinTiesThroughTheirBonus) {
    // Cache of 16 with 3 silence slots per speaker: 4 real slots; speaker 0
    // speaks equally in all 18 frames, the others never.
    const auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 16, 31, 3);
    std::vector<float> preds;
    for (int g = 0; g < 18; ++g) preds.insert(preds.end(), {0.9f, 0.1f, 0.1f, 0.1f});
    auto state = cacheOf(config, preds);
    SortformerStateUpdater(config).compressSpkcache(state);
    // Frames 16 and 17 just came in; among the equal older ones the earliest stay.
    EXPECT_EQ(slotsOf(state), (std::vector<long long>{0, 1, 16, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

TEST(SortformerCompressionTest, FewFiniteScoresLeaveEmptySlotsAtTheEnd) {
    const auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 24, 31, 3);
    std::vector<float> preds;
    for (int g = 0; g < 26; ++g) preds.insert(preds.end(), {g == 4 || g == 9 ? 0.9f : 0.1f, g == 2 ? 0.8f : 0.0f, 0.0f, 0.0f});
    auto state = cacheOf(config, preds);
    SortformerStateUpdater(config).compressSpkcache(state);
    EXPECT_EQ(slotsOf(state), (std::vector<long long>{4, 9, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                      -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ((*state.spkcachePreds)[5 * 4 + 1], 0.8f);
}

TEST(SortformerCompressionTest, TiesFavourTheEarlierFrameAndTheLowerSpeaker) {
    const auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 4, 31, 0);
    SortformerStateUpdater updater(config);
    const std::vector<float> equal(3 * 4, 1.0f);
    const auto top = updater.getTopKIndices(equal, 3, 5);
    EXPECT_EQ(top.indices, (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_EQ(top.isEmpty, std::vector<bool>(5, false));
    // Scores missing from a short array never rank.
    const auto shortScores = updater.getTopKIndices(std::vector<float>(5, 1.0f), 3, 12);
    EXPECT_EQ(shortScores.indices, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::count(shortScores.isEmpty.begin(), shortScores.isEmpty.end(), true), 7);

    std::vector<float> scores(5 * 4, 0.0f);
    for (int t : {1, 2, 3}) scores[static_cast<std::size_t>(t) * 4] = 2.0f;
    scores[4 * 4 + 1] = -std::numeric_limits<float>::infinity();
    updater.boostTopKScores(scores, 4, 2, 5, 1.0f);
    EXPECT_EQ(scores[1 * 4], 3.0f);
    EXPECT_EQ(scores[2 * 4], 3.0f);
    EXPECT_EQ(scores[3 * 4], 2.0f);
    EXPECT_EQ(scores[4 * 4 + 1], -std::numeric_limits<float>::infinity());
}

TEST(SortformerCompressionTest, WithoutCachePredictionsNothingChanges) {
    const auto config = SortformerConfig::highContextV2_1();
    auto state = cacheOf(config, std::vector<float>(300 * 4, 0.9f));
    state.spkcachePreds.reset();
    const auto before = state.spkcache;
    SortformerStateUpdater(config).compressSpkcache(state);
    EXPECT_EQ(state.spkcacheLength, 300);
    EXPECT_EQ(state.spkcache, before);
    EXPECT_FALSE(state.spkcachePreds);
}

}  // namespace
}  // namespace auralith
