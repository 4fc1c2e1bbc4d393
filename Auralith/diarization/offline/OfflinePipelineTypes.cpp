/*
 * Finds the first and last frames of a local speaker's mask that rise above the silence limit, and
 * turns them into seconds counted from the chunk's offset.
 */
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"

namespace auralith {

TimedEmbeddingSpan timedEmbeddingSpan(const std::vector<float>& frameWeights, double chunkOffsetSeconds,
                                      double frameDuration) {
    // Values at or below this count as silence in the mask.
    constexpr float kActive = 0.001f;
    TimedEmbeddingSpan span;
    bool found = false;
    for (std::size_t i = 0; i < frameWeights.size(); ++i) {
        // The negated test also skips NaN weights.
        if (!(frameWeights[i] > kActive)) continue;
        if (!found) span.startFrame = static_cast<std::int64_t>(i);
        span.endFrame = static_cast<std::int64_t>(i);
        found = true;
    }
    if (!found) span.endFrame = span.startFrame;
    span.startTime = chunkOffsetSeconds + static_cast<double>(span.startFrame) * frameDuration;
    // With no active frame both ends stay 0, so the span covers frame 0 alone and is exactly one
    // frame long.
    span.endTime = chunkOffsetSeconds + static_cast<double>(span.endFrame + 1) * frameDuration;
    return span;
}

}  // namespace auralith
