/*
 * Builds and applies a linear-interpolation plan that maps a sequence of sourceLength values onto
 * targetLength values. create precomputes, for each target cell, two source indices, their weights
 * and the largest index any cell reads. apply checks a source against that index once and then
 * blends. One plan can be reused for every sequence with the same pair of lengths.
 */
#include "Auralith/diarization/offline/LinearResamplingPlan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"

namespace auralith {

platform::Result<LinearResamplingPlan> LinearResamplingPlan::create(std::int64_t sourceLength,
                                                                    std::int64_t targetLength) {
    if (sourceLength < 1 || targetLength < 1) {
        return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
            "resampling needs lengths of at least 1, got source " + std::to_string(sourceLength) + " and target " +
            std::to_string(targetLength))));
    }
    LinearResamplingPlan plan;
    const auto count = static_cast<std::size_t>(targetLength);
    plan.lowerIndices.reserve(count);
    plan.upperIndices.reserve(count);
    plan.lowerWeights.reserve(count);
    plan.upperWeights.reserve(count);
    // Single precision throughout, as the frame weights themselves are.
    const float ratio = static_cast<float>(targetLength) / static_cast<float>(sourceLength);
    const float last = static_cast<float>(sourceLength - 1);
    for (std::int64_t i = 0; i < targetLength; ++i) {
        // Maps the centre of target cell i back into source coordinates. For source 2 and target 4
        // the ratio is 2, so i = 1 gives 1.5 / 2 - 0.5 = 0.25: lower index 0 with fraction 0.25. i
        // = 0 gives -0.25, which is clamped to 0.
        float position = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        // The top end is clamped first. With sourceLength 1, last is 0, so every position ends at
        // 0. For 2 → 4, i = 3 gives 1.25, which is held at 1.
        if (position > last) position = last;
        if (position <= 0.0f) position = 0.0f;
        const auto lower = static_cast<std::int64_t>(std::floor(position));
        // Capping upper at the last index makes the final source value read itself with weight
        // fraction 0, rather than an index past the end.
        const std::int64_t upper = std::min(sourceLength - 1, lower + 1);
        const float fraction = position - static_cast<float>(lower);
        plan.lowerIndices.push_back(lower);
        plan.upperIndices.push_back(upper);
        plan.lowerWeights.push_back(1.0f - fraction);
        plan.upperWeights.push_back(fraction);
        // Recording the largest index lets apply validate the whole source length with a single
        // comparison.
        plan.maxIndex = std::max(plan.maxIndex, upper);
    }
    plan.targetCount = targetLength;
    return plan;
}

platform::Result<std::vector<float>> LinearResamplingPlan::apply(std::span<const float> source) const {
    // An empty source yields an empty vector, not targetCount zeros.
    if (source.empty()) return std::vector<float>{};
    // For example, a plan for 4 → 8 reads index 3, so a three-value source is refused and its
    // message names index 3 and size 3.
    if (maxIndex >= static_cast<std::int64_t>(source.size())) {
        return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
            "resampling plan reads index " + std::to_string(maxIndex) + " of a sequence of " +
            std::to_string(source.size()) + " values")));
    }
    std::vector<float> out(static_cast<std::size_t>(targetCount));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = source[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
                 source[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    }
    return out;
}

}  // namespace auralith
