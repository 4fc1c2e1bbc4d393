#pragma once

// Long-audio transcription: cuts a recording into overlapping chunks of whole
// encoder frames, transcribes them on a small pool of recognisers and joins
// the per-chunk token lists into one.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"

namespace auralith {

// One recognised token; `timestamp` is its encoder frame in the
// recording-wide numbering.
struct ChunkToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    int duration = 0;
    friend bool operator==(const ChunkToken&, const ChunkToken&) = default;
};

struct ChunkProcessor {
    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;

    // A token of one side of a merge with its place in its own list.
    struct IndexedToken {
        std::int64_t index = 0;
        ChunkToken token;
        double start = 0;  // frame × 0.08 s
        double end = 0;    // start + one frame; the token's own duration is not used
    };

    // Joins `right` (the next chunk) onto `left` (everything merged so far):
    // tokens recognised by both inside the common window are kept once.
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right) const;
    // Builds the joined list from matched (left window, right window) pairs.
    static std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                                                     const std::vector<IndexedToken>& leftWindow,
                                                     const std::vector<IndexedToken>& rightWindow,
                                                     const std::vector<ChunkToken>& left,
                                                     const std::vector<ChunkToken>& right);
    // Folds the lists of a whole run in chunk order (absent lists skipped)
    // and sorts the result by frame, keeping the order of equal frames.
    std::vector<ChunkToken> mergeAll(const std::vector<std::optional<std::vector<ChunkToken>>>& chunks) const;
};

}  // namespace auralith
