#include "Auralith/diarization/segmentation/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Repeats the first `filled` values of `row` until `length` are filled, doubling each time.
void repeatCyclically(float* row, std::int64_t filled, std::int64_t length) {
    if (filled < 1) return;
    while (filled < length) {
        const std::int64_t n = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(n) * sizeof(float));
        filled += n;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(platform::ml::Model wespeakerModel)
    : wespeakerModel_(std::move(wespeakerModel)), logger_("EmbeddingExtractor") {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

platform::Result<std::vector<std::vector<float>>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks, float minimumActivity) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    for (const auto& mask : masks)
        if (static_cast<std::int64_t>(mask.size()) != frames)
            return platform::fail(toError(DiarizerError::processingFailed("Masks must all have the same length")));

    // The input arrays are this extractor's own, reused from call to call
    // (one call at a time) rather than faulted in afresh for every chunk.
    std::lock_guard lock(inputsMutex_);
    auto waveform = memoryOptimizer_.getPooledBuffer("embedding_waveform", {3, kWaveformSamples}, DataType::float32);
    if (!waveform) return platform::fail(waveform.error());
    auto maskArray = memoryOptimizer_.getPooledBuffer("embedding_mask", {3, frames}, DataType::float32);
    if (!maskArray) return platform::fail(maskArray.error());

    // Audio beyond 10 s spills into rows 1 and 2, up to the whole array; the rest is cleared.
    const auto copied = std::min<std::size_t>(audio.size(), 3 * kWaveformSamples);
    const auto sampleCount = static_cast<std::int64_t>(audio.size());
    float* const samples = waveform->dataAs<float>();
    if (waveform->isDense()) {
        // Only what an earlier call wrote past this call's samples needs clearing:
        // for 10 s chunks, rows 1 and 2 stay zero from call to call.
        const std::int64_t written =
            sampleCount >= 1 && sampleCount < kWaveformSamples ? kWaveformSamples : static_cast<std::int64_t>(copied);
        const std::int64_t dirty = samples == waveformData_ ? waveformWritten_ : waveform->count();
        std::copy_n(audio.begin(), copied, samples);
        if (dirty > written) std::fill(samples + written, samples + dirty, 0.0f);
        waveformData_ = samples;
        waveformWritten_ = written;
    } else {
        memoryOptimizer_.copyFloats(audio.first(copied), *waveform, 0, true);
    }
    if (sampleCount >= 1 && sampleCount < kWaveformSamples) repeatCyclically(samples, sampleCount, kWaveformSamples);

    const std::int64_t covered = std::min(frames, (frames * sampleCount + kWaveformSamples / 2) / kWaveformSamples);

    for (const auto& mask : masks) {
        float sum = 0;
        for (float v : mask) sum += v;
        if (sum < minimumActivity) {
            embeddings.emplace_back(kEmbeddingSize, 0.0f);
            continue;
        }
        // Row by row through the stride: zero() on padded rows goes element by element.
        float* row = maskArray->dataAs<float>();
        const std::int64_t rowStride = maskArray->strides().front();
        for (std::int64_t r = 0; r < 3; ++r) std::fill_n(row + r * rowStride, frames, 0.0f);
        std::copy_n(mask.begin(), covered, row);
        if (covered >= 1 && covered < frames) repeatCyclically(row, covered, frames);

        auto providers = memoryOptimizer_.createBatchProviders({*waveform}, {*maskArray});
        prefetch(*waveform);
        prefetch(*maskArray);
        auto output = wespeakerModel_.prediction(*providers.front());
        if (!output) return platform::fail(output.error());

        auto value = output->featureValue("embedding");
        const MultiArray* array = value ? value->multiArrayIf() : nullptr;
        if (!array) {
            embeddings.emplace_back(kEmbeddingSize, 0.0f);
            continue;
        }
        if (array->count() < kEmbeddingSize)
            return platform::fail(
                toError(DiarizerError::processingFailed("Embedding output holds fewer than 256 values")));
        std::vector<float> embedding(kEmbeddingSize);
        for (std::int64_t i = 0; i < kEmbeddingSize; ++i) embedding[static_cast<std::size_t>(i)] = array->getFloat(i);
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

}  // namespace auralith
