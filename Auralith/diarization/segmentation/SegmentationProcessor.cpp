/*
 * Runs the segmentation model on one audio chunk and turns its per-frame class scores into three
 * 0/1 speaker activities. getFrameActivity fills a pooled input array under inputMutex_, runs the
 * prediction and hands the "segments" array to decodeSegmentationOutput, which picks the
 * highest-scoring class per frame and looks it up in kPowerset. getSegments and the one-argument
 * decodeSegmentationOutput wrap the same flat activity into the nested single-batch Segments
 * layout.
 */
#include "Auralith/diarization/segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <array>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Class index -> activity of local speakers 0, 1, 2.
constexpr std::array<std::array<float, 3>, 7> kPowerset{{
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 0, 1},
    {0, 1, 1},
}};

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

platform::Result<platform::ml::DictionaryFeatureProvider> SegmentationProcessor::getFrameActivity(
    std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, std::int64_t chunkSize,
    FrameActivity& activity) {
    // The input array is reused from call to call (one call at a time); the
    // copy below overwrites all of it.
    std::lock_guard lock(inputMutex_);
    // The pooled array is looked up by this name, so each call gets the same [1, 1, chunkSize]
    // storage back, which is why the mutex above must be held until the prediction has read it.
    auto input = memoryOptimizer_.getPooledBuffer("segmentation_audio", {1, 1, chunkSize}, DataType::float32);
    if (!input) return platform::fail(input.error());
    // A negative chunkSize clamps to 0, and a short chunk copies only what exists: for chunkSize
    // 160000 with 100000 samples, n is 100000 and the rest is left as padding.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)),
                                         audioChunk.size());
    memoryOptimizer_.copyFloats(audioChunk.first(n), *input, 0, true);

    platform::ml::FeatureMap features;
    features.emplace("audio", *input);
    ZeroCopyDiarizerFeatureProvider provider(std::move(features));
    // Prefetching happens after the input is filled and before the prediction reads it.
    prefetch(*input);
    auto output = segmentationModel.prediction(provider);
    if (!output) return platform::fail(output.error());

    auto value = output->featureValue("segments");
    // A missing feature and a feature that is not a multi-array both end up as the same
    // processingFailed error.
    const MultiArray* segments = value ? value->multiArrayIf() : nullptr;
    if (!segments)
        return platform::fail(toError(DiarizerError::processingFailed("Missing segments output from segmentation model")));
    if (auto decoded = decodeSegmentationOutput(*segments, activity); !decoded) return platform::fail(decoded.error());
    // The whole output provider is returned, not just the decoded activity, so callers can still
    // read the raw model outputs.
    return std::move(*output);
}

platform::Result<std::pair<SegmentationProcessor::Segments, platform::ml::DictionaryFeatureProvider>>
SegmentationProcessor::getSegments(std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
                                   std::int64_t chunkSize) {
    FrameActivity activity;
    auto output = getFrameActivity(audioChunk, segmentationModel, chunkSize, activity);
    if (!output) return platform::fail(output.error());
    // Each fixed three-element frame becomes its own vector inside the single batch entry, which
    // keeps the shape [1][frames][3].
    Segments segments(1);
    segments[0].reserve(activity.size());
    for (const auto& frame : activity) segments[0].emplace_back(frame.begin(), frame.end());
    return std::pair{std::move(segments), std::move(*output)};
}

platform::Result<SegmentationProcessor::Segments> SegmentationProcessor::decodeSegmentationOutput(
    const MultiArray& output) const {
    FrameActivity activity;
    if (auto decoded = decodeSegmentationOutput(output, activity); !decoded) return platform::fail(decoded.error());
    Segments segments(1);
    segments[0].reserve(activity.size());
    for (const auto& frame : activity) segments[0].emplace_back(frame.begin(), frame.end());
    return segments;
}

platform::Status SegmentationProcessor::decodeSegmentationOutput(const MultiArray& output,
                                                                 FrameActivity& activity) const {
    const auto& shape = output.shape();
    if (shape.size() < 3)
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output must have three dimensions")));
    // Only batch 0 is decoded: the flat index below starts at 0 and steps by classes, so any
    // further batches are never read.
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    if (classes > kClassCount)
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output has more than 7 classes")));
    if (!output.isDense())
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output is not contiguous")));

    // The activity is sized and cleared before the early return, so zero frames or zero classes
    // give all-silent rows and a negative frame count gives an empty vector.
    activity.assign(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), {0.0f, 0.0f, 0.0f});
    if (shape[0] < 1 || frames <= 0 || classes <= 0) return {};
    // Dense float32 scores are read in place; other element types through the array.
    const float* scores = output.dataType() == DataType::float32 ? output.dataAs<float>() : nullptr;
    for (std::int64_t f = 0; f < frames; ++f) {
        std::int64_t best = 0;
        // Although the start value is 0, the c == 0 test always takes the first class's score, so
        // frames whose scores are all negative still pick the right class.
        float bestScore = 0;
        for (std::int64_t c = 0; c < classes; ++c) {
            const std::int64_t i = f * classes + c;
            // Rows are read in order, one row per frame: with 7 classes, frame 2 reads flat
            // indices 14 to 20.
            const float score = scores ? scores[i] : output.getFloat(i);
            if (c == 0 || score > bestScore) {
                best = c;
                bestScore = score;
            }
        }
        // For example, winning class 5 maps to {1, 0, 1}, meaning local speakers 0 and 2 are
        // active.
        activity[static_cast<std::size_t>(f)] = kPowerset[static_cast<std::size_t>(best)];
    }
    return {};
}

}  // namespace auralith
