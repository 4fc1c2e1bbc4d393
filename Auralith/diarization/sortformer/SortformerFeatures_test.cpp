// Sortformer's streaming feature buffer and whole-recording loader: when
// frames are converted, how chunks are cut, and that streamed features sit
// on the whole recording's hop grid.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "Auralith/diarization/sortformer/SortformerFeatures.h"

namespace auralith {
namespace {

constexpr int kBands = 128;

std::vector<float> testAudio(std::size_t samples, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i)
        audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0011f) + noise(rng);
    return audio;
}

float maxDifference(std::span<const float> a, std::span<const float> b) {
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

std::vector<float> wholeRecording(std::span<const float> audio) {
    AudioMelSpectrogram mel(sortformerMelSettings());
    auto r = mel.computeFlat(audio, AudioMelSpectrogram::PaddingMode::center);
    r.features.resize(static_cast<std::size_t>(r.frameCount) * kBands);
    return r.features;
}

TEST(SortformerFeatureBufferTest, ConvertsOnlyFramesWhoseSamplesHaveAllArrived) {
    const auto config = SortformerConfig::fastV2_1();
    struct Case {
        std::size_t samples;
        int target;
        int frames;
        long long buffered;  // audio samples kept for the next frames
    };
    const Case cases[] = {
        {399, 1000, 0, 399},     // never a frame from fewer than 400 samples
        {16679, 104, 0, 16679},  // frame 103's window ends at sample 16680
        {16680, 104, 104, 296},  // the first chunk's 104 frames; frame 104 starts at sample 16384
        {16880, 104, 105, 336},  // every frame that is ready, not just the target
        {16880, 106, 0, 16880},  // a target out of reach converts nothing yet
    };
    for (const auto& c : cases) {
        SortformerFeatureBuffer buffer(config);
        buffer.appendAudio(testAudio(c.samples));
        buffer.preprocessAudio(c.target);
        EXPECT_EQ(buffer.featureFrameCount(), c.frames) << c.samples;
        EXPECT_EQ(buffer.bufferedAudioSamples(), c.buffered) << c.samples;
    }

    // A smaller request than what is buffered changes nothing.
    SortformerFeatureBuffer buffer(config);
    buffer.appendAudio(testAudio(40000));
    buffer.preprocessAudio(104);
    const auto frames = buffer.featureFrameCount();
    buffer.appendAudio(testAudio(4000, 9));
    buffer.preprocessAudio(frames - 1);
    EXPECT_EQ(buffer.featureFrameCount(), frames);
}

TEST(SortformerFeatureBufferTest, ChunksCarryOneFrameOfLeftContextAfterTheFirst) {
    const auto config = SortformerConfig::fastV2_1();
    SortformerFeatureBuffer buffer(config);
    buffer.appendAudio(testAudio(16680));
    buffer.preprocessAudio(104);
    const auto frames = buffer.featureBuffer();
    auto first = buffer.nextFeatureChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameCount, 104);  // 48 core + 56 right context
    EXPECT_EQ(first->features, frames);
    EXPECT_EQ(buffer.startFeat(), 8);
    // The buffer now begins with the 8 left-context frames 40 ..< 48.
    EXPECT_EQ(std::vector<float>(buffer.featureBuffer().begin(), buffer.featureBuffer().begin() + 8 * kBands),
              std::vector<float>(frames.begin() + 40 * kBands, frames.begin() + 48 * kBands));
    EXPECT_FALSE(buffer.nextFeatureChunk());  // the next right context is not there yet

    buffer.appendAudio(testAudio(48 * 160, 5));
    buffer.preprocessAudio(buffer.startFeat() + config.coreChunkMelFrames() + 56);
    auto second = buffer.nextFeatureChunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frameCount, 112);
    EXPECT_EQ(std::vector<float>(second->features.begin(), second->features.begin() + 8 * kBands),
              std::vector<float>(frames.begin() + 40 * kBands, frames.begin() + 48 * kBands));
    EXPECT_EQ(buffer.startFeat(), 8);
}

// The diarizer's loop: audio in pieces, a conversion request, every ready chunk.
std::vector<SortformerFeatureChunk> streamChunks(const SortformerConfig& config, std::span<const float> audio,
                                                 std::mt19937& rng, std::vector<float>* allFrames = nullptr) {
    SortformerFeatureBuffer buffer(config);
    SortformerFeatureBuffer plain(config);  // never chunked: every frame it converts stays
    std::uniform_int_distribution<std::size_t> piece(1, 5000);
    std::vector<SortformerFeatureChunk> chunks;
    const int ahead = config.coreChunkMelFrames() + config.chunkRightContext * config.subsamplingFactor;
    auto drain = [&] {
        while (auto c = buffer.nextFeatureChunk()) chunks.push_back(std::move(*c));
    };
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(audio.size() - at, piece(rng));
        buffer.appendAudio(audio.subspan(at, n));
        plain.appendAudio(audio.subspan(at, n));
        buffer.preprocessAudio(buffer.startFeat() + ahead);
        plain.preprocessAudio(plain.featureFrameCount() + 1);
        drain();
        at += n;
    }
    buffer.finishAudio();
    plain.finishAudio();
    drain();
    if (allFrames) *allFrames = plain.featureBuffer();
    return chunks;
}

TEST(SortformerFeatureBufferTest, StreamedFeaturesEqualTheWholeRecordingsOnItsHopGrid) {
    const auto audio = testAudio(16000 * 7 + 123);
    const auto whole = wholeRecording(audio);
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::vector<float> frames;
        const auto chunks = streamChunks(SortformerConfig::fastV2_1(), audio, rng, &frames);
        ASSERT_EQ(frames.size(), whole.size()) << seed;
        EXPECT_LE(maxDifference(frames, whole), 1e-5f) << seed;

        // The chunks are the loader's chunks, one for one.
        SortformerFeatureLoader loader(SortformerConfig::fastV2_1(), audio);
        std::size_t i = 0;
        while (auto expected = loader.next()) {
            ASSERT_LT(i, chunks.size());
            EXPECT_EQ(chunks[i].frameCount, expected->frameCount) << i;
            EXPECT_LE(maxDifference(chunks[i].features, expected->features), 1e-5f) << i;
            ++i;
        }
        EXPECT_EQ(i, chunks.size());
    }
}

TEST(SortformerFeatureBufferTest, EndOfStreamAddsTheLastFramesOnceAndTheNextAudioStartsAStream) {
    const auto config = SortformerConfig::fastV2_1();
    SortformerFeatureBuffer buffer(config);
    const auto audio = testAudio(16880);
    buffer.appendAudio(audio);
    buffer.preprocessAudio(104);
    EXPECT_EQ(buffer.featureFrameCount(), 105);
    buffer.finishAudio();
    EXPECT_EQ(buffer.featureFrameCount(), 107);  // as many as the whole recording's
    EXPECT_LE(maxDifference(buffer.featureBuffer(), wholeRecording(audio)), 1e-5f);
    buffer.finishAudio();
    EXPECT_EQ(buffer.featureFrameCount(), 107);

    // A short stream still gets its frames at its end.
    SortformerFeatureBuffer shortStream(config);
    const auto little = testAudio(300);
    shortStream.appendAudio(little);
    shortStream.preprocessAudio(10);
    EXPECT_EQ(shortStream.featureFrameCount(), 0);
    shortStream.finishAudio();
    EXPECT_LE(maxDifference(shortStream.featureBuffer(), wholeRecording(little)), 1e-5f);

    // After the end, new audio is a new stream with its own start padding.
    shortStream.appendAudio(little);
    EXPECT_EQ(shortStream.samplesReceived(), 300);
    shortStream.finishAudio();
    EXPECT_EQ(shortStream.featureFrameCount(), 6);
    EXPECT_EQ(std::vector<float>(shortStream.featureBuffer().begin() + 3 * kBands, shortStream.featureBuffer().end()),
              std::vector<float>(shortStream.featureBuffer().begin(), shortStream.featureBuffer().begin() + 3 * kBands));

    shortStream.reset();
    EXPECT_EQ(shortStream.featureFrameCount(), 0);
    EXPECT_EQ(shortStream.lastAudioSample(), 0.0f);
    EXPECT_EQ(shortStream.startFeat(), 0);
}

TEST(SortformerFeatureLoaderTest, ChunksNeedTheirWholeRightContext) {
    const auto config = SortformerConfig::fastV2_1();
    struct Case {
        std::size_t samples;
        int frames;
        int numChunks;
        int chunks;
    };
    const Case cases[] = {
        {15728, 100, 0, 0},  // 48 + 56 = 104 frames needed for the first chunk
        {16368, 104, 1, 1},
        {16368 + 47 * 160, 151, 1, 1},
        {16368 + 48 * 160, 152, 2, 2},
        {1600, 11, 0, 0},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SortformerFeatureLoader loader(config, testAudio(c.samples));
        EXPECT_EQ(loader.featLength, c.frames) << c.samples;
        EXPECT_EQ(loader.featSeqLength, c.frames);
        EXPECT_EQ(loader.numChunks, c.numChunks) << c.samples;
        int chunks = 0;
        while (loader.next()) ++chunks;
        EXPECT_EQ(chunks, c.chunks) << c.samples;
        EXPECT_FALSE(loader.next());
    }

    SortformerFeatureLoader loader(config, testAudio(16368 + 48 * 160));
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameCount, 104);
    EXPECT_EQ(first->leftContextFrames, 0);
    EXPECT_EQ(first->rightContextFrames, 56);
    EXPECT_EQ(first->features, std::vector<float>(loader.featSeq.begin(), loader.featSeq.begin() + 104 * kBands));
    auto second = loader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frameCount, 112);
    EXPECT_EQ(second->leftContextFrames, 8);
    EXPECT_EQ(second->features,
              std::vector<float>(loader.featSeq.begin() + 40 * kBands, loader.featSeq.begin() + 152 * kBands));
}

}  // namespace
}  // namespace auralith

namespace auralith {
namespace {

// At the end of a stream the chunks go on with the right context (and then
// the core) that is left, so every frame is in exactly one core; the
// streaming buffer and the loader cut the same ones.
TEST(SortformerFeatureLoaderTest, ChunksThroughTheEndPutEveryFrameInOneCore) {
    const auto config = SortformerConfig::fastV2_1();
    struct Case {
        std::size_t samples;
        std::vector<std::array<int, 3>> tail;  // (left, core, right) mel frames after the chunks of next()
    };
    const Case cases[] = {
        {16000 * 10, {{8, 48, 41}, {8, 41, 0}}},  // 1001 frames: 19 whole chunks first
        {16368, {{8, 48, 8}, {8, 8, 0}}},           // 104 frames: one whole chunk
        {1600, {{0, 11, 0}}},                       // shorter than one chunk
        {0, {}},
    };
    for (const auto& c : cases) {
        const auto audio = testAudio(c.samples);
        SortformerFeatureLoader loader(config, audio);
        int whole = 0;
        while (loader.next()) ++whole;
        std::vector<std::array<int, 3>> tail;
        int cores = whole * config.coreChunkMelFrames();
        while (auto chunk = loader.nextThroughEnd()) {
            const int core = chunk->frameCount - chunk->leftContextFrames - chunk->rightContextFrames;
            tail.push_back({chunk->leftContextFrames, core, chunk->rightContextFrames});
            cores += core;
        }
        EXPECT_EQ(tail, c.tail) << c.samples;
        EXPECT_EQ(cores, loader.featLength) << c.samples;

        SortformerFeatureBuffer buffer(config);
        buffer.appendAudio(audio);
        buffer.finishAudio();
        SortformerFeatureLoader again(config, audio);
        std::size_t count = 0;
        while (auto chunk = buffer.nextFinalFeatureChunk()) {
            auto expected = again.nextThroughEnd();
            ASSERT_TRUE(expected) << c.samples;
            EXPECT_EQ(chunk->frameCount, expected->frameCount) << c.samples;
            EXPECT_EQ(chunk->rightContextFrames, expected->rightContextFrames) << c.samples;
            EXPECT_LE(maxDifference(chunk->features, expected->features), 1e-5f) << c.samples;
            ++count;
        }
        EXPECT_FALSE(again.nextThroughEnd()) << c.samples;
        EXPECT_EQ(count, static_cast<std::size_t>(whole) + c.tail.size()) << c.samples;
    }
}

}  // namespace
}  // namespace auralith
