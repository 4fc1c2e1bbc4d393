#pragma once

// A test fake of the Sortformer main model whose outputs follow from its
// inputs. A chunk of M mel frames gives M / 8 output frames; output frame t's
// embedding is the mean of mel frames 8t .. 8t + 7, its 128 bands repeated to
// 512 values. The predictions are the first four values of the embeddings
// of the cache's first spkcache_lengths frames, the FIFO's first
// fifo_lengths frames and the chunk's frames, packed in that order and padded
// with zeros; the chunk length is ceil(chunk_lengths / 8). So test features
// whose bands 0-3 hold speaker probabilities and band 4 the mel frame number
// make a misplaced chunk, a wrong FIFO pop or a stale cache visible.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/foundation/SortformerConfig.h"
#include "platform/accel/Half.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"

namespace auralith::testing {

// How the fake names and types its outputs.
enum class SortformerOutputStyle {
    outNames,      // "speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out" (float32)
    plainNames,    // "speaker_preds", "chunk_pre_encoder_lengths", "chunk_pre_encoder_embs"
    float16Embs,   // "speaker_preds", "chunk_pre_encoder_lengths", "chunk_pre_encoder_embs_out" (float16)
};

inline std::int64_t sortformerChunkFrames(const SortformerConfig& c) { return c.chunkMelFrames() / c.subsamplingFactor; }
inline std::int64_t sortformerPredFrames(const SortformerConfig& c) {
    return c.spkcacheLen + c.fifoLen + sortformerChunkFrames(c);
}

inline platform::ml::ModelDescription sortformerDescription(const SortformerConfig& c, SortformerOutputStyle style) {
    using platform::ml::arrayFeature;
    using platform::ml::DataType;
    const bool out = style == SortformerOutputStyle::outNames;
    const std::string suffix = out ? "_out" : "";
    const bool half = style == SortformerOutputStyle::float16Embs;
    const std::int64_t d = c.preEncoderDims;
    return {{arrayFeature("chunk", DataType::float32, {1, c.chunkMelFrames(), c.melFeatures}),
             arrayFeature("chunk_lengths", DataType::int32, {1}),
             arrayFeature("fifo", DataType::float32, {1, c.fifoLen, d}),
             arrayFeature("fifo_lengths", DataType::int32, {1}),
             arrayFeature("spkcache", DataType::float32, {1, c.spkcacheLen, d}),
             arrayFeature("spkcache_lengths", DataType::int32, {1})},
            {arrayFeature("speaker_preds" + suffix, DataType::float32, {1, sortformerPredFrames(c), c.numSpeakers}),
             arrayFeature("chunk_pre_encoder_lengths" + suffix, DataType::int32, {1}),
             arrayFeature(half ? "chunk_pre_encoder_embs_out" : "chunk_pre_encoder_embs" + suffix,
                          half ? DataType::float16 : DataType::float32, {1, sortformerChunkFrames(c), d})},
            {},
            {}};
}

// The outputs of a fake main model: the predictions of the cache's first
// spkcache_lengths frames, the FIFO's first fifo_lengths frames and the
// chunk's frames (`chunkPreds`, frames × speakers), packed in that order and
// padded with zeros; the chunk length ceil(chunk_lengths / 8); and `embs`
// (frames × dims) in the embedding output's element type.
inline platform::Result<platform::ml::FeatureMap> sortformerFakeOutputs(const platform::ml::TestPrediction& p,
                                                                        const std::vector<float>& chunkPreds,
                                                                        const std::vector<float>& embs) {
    namespace ml = platform::ml;
    const auto& outputs = p.bundle.description.outputs;
    const auto fifo = p.input("fifo");
    const auto cache = p.input("spkcache");
    const std::int64_t frames = p.input("chunk").shape()[1] / 8;
    const std::int64_t d = fifo.shape()[2];
    const std::int64_t n = outputs[0].multiArrayConstraint->shape[2];
    const std::int64_t predFrames = outputs[0].multiArrayConstraint->shape[1];
    const std::int64_t S = std::clamp<std::int64_t>(static_cast<std::int64_t>(p.input("spkcache_lengths").getLogical(0)), 0,
                                                    cache.shape()[1]);
    const std::int64_t F = std::clamp<std::int64_t>(static_cast<std::int64_t>(p.input("fifo_lengths").getLogical(0)), 0,
                                                    fifo.shape()[1]);

    auto preds = ml::MultiArray::make({1, predFrames, n}, ml::DataType::float32);
    if (!preds) return platform::fail(preds.error());
    std::int64_t row = 0;
    auto put = [&](auto value) {
        for (std::int64_t k = 0; k < n && row < predFrames; ++k) preds->setAt({0, row, k}, value(k));
        ++row;
    };
    for (std::int64_t j = 0; j < S; ++j) put([&](std::int64_t k) { return cache.getAt({0, j, k}); });
    for (std::int64_t j = 0; j < F; ++j) put([&](std::int64_t k) { return fifo.getAt({0, j, k}); });
    for (std::int64_t t = 0; t < frames; ++t)
        put([&](std::int64_t k) { return chunkPreds[static_cast<std::size_t>(t * n + k)]; });

    auto lengths = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!lengths) return platform::fail(lengths.error());
    lengths->set(0, (static_cast<std::int64_t>(p.input("chunk_lengths").getLogical(0)) + 7) / 8);

    const auto embType = outputs[2].multiArrayConstraint->dataType;
    auto embArray = ml::MultiArray::make({1, frames, d}, embType);
    if (!embArray) return platform::fail(embArray.error());
    for (std::size_t i = 0; i < embs.size(); ++i) {
        if (embType == ml::DataType::float16) embArray->dataAs<platform::accel::Half>()[i] = platform::accel::floatToHalf(embs[i]);
        else embArray->dataAs<float>()[i] = embs[i];
    }

    ml::FeatureMap map;
    map.emplace(outputs[0].name, *preds);
    map.emplace(outputs[1].name, *lengths);
    map.emplace(outputs[2].name, *embArray);
    return map;
}

inline platform::Result<platform::ml::FeatureMap> runSortformerFake(const platform::ml::TestPrediction& p) {
    const auto chunk = p.input("chunk");
    const std::int64_t melFrames = chunk.shape()[1], bands = chunk.shape()[2];
    const std::int64_t frames = melFrames / 8;
    const std::int64_t d = p.input("fifo").shape()[2];
    const std::int64_t n = p.bundle.description.outputs[0].multiArrayConstraint->shape[2];

    // Means over 8 mel frames, summed in frame order (the test values add exactly).
    std::vector<float> embs(static_cast<std::size_t>(frames * d));
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t b = 0; b < bands; ++b) {
            float sum = 0;
            for (std::int64_t j = 0; j < 8; ++j) sum += static_cast<float>(chunk.getAt({0, 8 * t + j, b}));
            for (std::int64_t r = b; r < d; r += bands) embs[static_cast<std::size_t>(t * d + r)] = sum / 8;
        }
    // The predictions are the embeddings' first values.
    std::vector<float> chunkPreds(static_cast<std::size_t>(frames * n));
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t k = 0; k < n && k < d; ++k)
            chunkPreds[static_cast<std::size_t>(t * n + k)] = embs[static_cast<std::size_t>(t * d + k)];
    return sortformerFakeOutputs(p, chunkPreds, embs);
}

// Runs a task to its end (a load, say); the download service may finish
// work on its own threads, so this waits for it up to `limit`.
template <class T>
T runTask(platform::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    platform::ManualExecutor ex;
    auto handle = platform::spawn(ex, std::move(task));
    ex.runUntil([&] { return handle.done(); }, limit);
    return handle.value();
}

inline constexpr const char* kSortformerFake = "sortformer-fake";

// The test runtime with the fake registered.
struct SortformerFakeRuntime {
    std::shared_ptr<platform::ml::TestModelRuntime> runtime = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration{runtime};
    SortformerFakeRuntime() { runtime->registerBehaviour(kSortformerFake, runSortformerFake); }

    platform::Status writeBundle(const std::filesystem::path& bundle, const SortformerConfig& config,
                                 SortformerOutputStyle style, bool package = false) const {
        return platform::ml::writeTestModelBundle(bundle, sortformerDescription(config, style), kSortformerFake,
                                                  package);
    }
};

// Mel frame m of a test stream: bands 0-3 the speaker probabilities of its
// model frame g = m / 8 (speaker (g / 3) mod 5 talks, none when that is 4;
// the others murmur) varying within the 8 frames around an exact mean, band 4
// the frame number, the rest a constant per band. Multiples of 1/128: sums
// are exact in float.
inline float sortformerTestFeature(std::int64_t m, std::int64_t band) {
    const std::int64_t g = m / 8, j = m % 8;
    if (band < 4) {
        const bool talks = (g / 3) % 5 == band;
        const float base = talks ? 0.875f - static_cast<float>(g % 3) / 16.0f : static_cast<float>((g + band) % 3) / 16.0f;
        return base + (static_cast<float>(j) - 3.5f) / 64.0f;
    }
    if (band == 4) return static_cast<float>(m);
    return static_cast<float>(band % 8) / 8.0f;
}

// `frames` mel frames from `firstFrame` on, frame-major.
inline std::vector<float> sortformerTestChunk(std::int64_t firstFrame, std::int64_t frames, std::int64_t bands = 128) {
    std::vector<float> out(static_cast<std::size_t>(frames * bands));
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t b = 0; b < bands; ++b) out[static_cast<std::size_t>(f * bands + b)] = sortformerTestFeature(firstFrame + f, b);
    return out;
}

}  // namespace auralith::testing
