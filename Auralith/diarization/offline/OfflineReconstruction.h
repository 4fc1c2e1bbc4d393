#pragma once

// Turns per-window speaker activity into the recording's speaker segments:
// overlap-add onto one frame grid, a per-frame speaker count, the strongest
// clusters per frame, segment tracking, then gap merging, a minimum duration
// and (optionally) exclusive, non-overlapping segments.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Auralith/diarization/DiarizationTypes.h"
#include "Auralith/diarization/offline/FrameRows.h"
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/foundation/AppLogger.h"

namespace auralith {

struct OfflineReconstruction {
    // One open segment of one cluster.
    struct Accumulator {
        double start = 0;
        double end = 0;
        double scoreSum = 0;
        std::int64_t frameCount = 0;
    };

    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultValue();
    AppLogger logger = AppLogger("OfflineReconstruction");

    // Segments sorted by start time; degenerate segmentation gives none.
    // `chunkSpeakerMap` maps each chunk's local speakers to clusters (-2: none).
    std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& chunkSpeakerMap,
                                                 const std::vector<std::vector<double>>& centroids) const;
    // The same from every chunk's packed speaker weights (the segmentation's
    // own weights are not read), unpacked one chunk at a time.
    std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                                 const std::vector<PackedFrameRows>& speakerWeights,
                                                 const std::vector<std::vector<std::int64_t>>& chunkSpeakerMap,
                                                 const std::vector<std::vector<double>>& centroids) const;

    // The mean segment embedding of every speaker, one vote per segment.
    static std::map<std::string, std::vector<float>> speakerEmbeddings(const std::vector<TimedSpeakerSegment>& segments);

    // Sorted by start; same-speaker neighbours at most `gapLimit` apart joined.
    std::vector<TimedSpeakerSegment> mergeGaps(std::vector<TimedSpeakerSegment> segments, double gapLimit) const;
    // Sorted; segments shorter than the minimum duration dropped; exclusive when configured.
    std::vector<TimedSpeakerSegment> filterSegments(std::vector<TimedSpeakerSegment> segments) const;
    // Each segment trimmed to start where the previous kept one ended.
    std::vector<TimedSpeakerSegment> makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace auralith
