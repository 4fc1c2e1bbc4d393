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

platform::Result<std::pair<SegmentationProcessor::Segments, platform::ml::DictionaryFeatureProvider>>
SegmentationProcessor::getSegments(std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
                                   std::int64_t chunkSize) {
    // The input array is reused from call to call (one call at a time); the
    // copy below overwrites all of it.
    std::lock_guard lock(inputMutex_);
    auto input = memoryOptimizer_.getPooledBuffer("segmentation_audio", {1, 1, chunkSize}, DataType::float32);
    if (!input) return platform::fail(input.error());
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)),
                                         audioChunk.size());
    memoryOptimizer_.copyFloats(audioChunk.first(n), *input, 0, true);

    platform::ml::FeatureMap features;
    features.emplace("audio", *input);
    ZeroCopyDiarizerFeatureProvider provider(std::move(features));
    prefetch(*input);
    auto output = segmentationModel.prediction(provider);
    if (!output) return platform::fail(output.error());

    auto value = output->featureValue("segments");
    const MultiArray* segments = value ? value->multiArrayIf() : nullptr;
    if (!segments)
        return platform::fail(toError(DiarizerError::processingFailed("Missing segments output from segmentation model")));
    auto decoded = decodeSegmentationOutput(*segments);
    if (!decoded) return platform::fail(decoded.error());
    return std::pair{std::move(*decoded), std::move(*output)};
}

platform::Result<SegmentationProcessor::Segments> SegmentationProcessor::decodeSegmentationOutput(
    const MultiArray& output) const {
    const auto& shape = output.shape();
    if (shape.size() < 3)
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output must have three dimensions")));
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    if (classes > kClassCount)
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output has more than 7 classes")));
    if (!output.isDense())
        return platform::fail(toError(DiarizerError::processingFailed("Segmentation output is not contiguous")));

    Segments result(1, std::vector<std::vector<float>>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)),
                                                       std::vector<float>(kLocalSpeakers, 0.0f)));
    if (shape[0] < 1 || frames <= 0 || classes <= 0) return result;
    // Dense float32 scores are read in place; other element types through the array.
    const float* scores = output.dataType() == DataType::float32 ? output.dataAs<float>() : nullptr;
    for (std::int64_t f = 0; f < frames; ++f) {
        std::int64_t best = 0;
        float bestScore = 0;
        for (std::int64_t c = 0; c < classes; ++c) {
            const std::int64_t i = f * classes + c;
            const float score = scores ? scores[i] : output.getFloat(i);
            if (c == 0 || score > bestScore) {
                best = c;
                bestScore = score;
            }
        }
        if (classes == 0) continue;
        const auto& active = kPowerset[static_cast<std::size_t>(best)];
        std::copy(active.begin(), active.end(), result[0][static_cast<std::size_t>(f)].begin());
    }
    return result;
}

}  // namespace auralith
