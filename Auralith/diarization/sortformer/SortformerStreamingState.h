#pragma once

// The streaming memory of one Sortformer stream and its update after every
// model step: the chunk's core frames enter a FIFO of pre-encoder embeddings;
// when the FIFO overflows its oldest frames move into the speaker cache,
// silent ones feeding a running mean silence embedding; when the cache
// overflows it is compressed back to its capacity, keeping each speaker's
// most telling frames plus silence slots.
//
// Embedding arrays are frame-major with preEncoderDims values per frame;
// prediction arrays frame-major with numSpeakers probabilities per frame.

#include <optional>
#include <span>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/SortformerConfig.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    int spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // from the cache's first overflow on
    std::vector<float> fifo;                           // oldest frame first
    int fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // from the first update on
    std::vector<float> meanSilenceEmbedding;
    int silenceFrameCount = 0;

    // Empty as after reset(); make a fresh state from a configuration before updating.
    SortformerStreamingState() = default;
    // A fresh state: empty memories with room for their largest sizes before
    // the first compression, a zero mean silence embedding.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties everything, the mean silence embedding included: a state reset
    // this way is refused by the update until replaced by a fresh one.
    void reset();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the chunk's core frames
    std::vector<float> tentative;  // its right-context frames
    int numSpeakers = 4;

    int confirmedFrameCount() const { return numSpeakers > 0 ? static_cast<int>(confirmed.size()) / numSpeakers : 0; }
    int tentativeFrameCount() const { return numSpeakers > 0 ? static_cast<int>(tentative.size()) / numSpeakers : 0; }
};

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    const AppLogger& logger() const { return logger_; }
    const SortformerConfig& config() const { return config_; }

    // One step. `chunkEmbeddings` are the chunk's pre-encoder embeddings cut
    // to the model's chunk length, `predictions` the model's probabilities of
    // cache, FIFO and chunk frames in that order. The size errors are
    // insufficientPredsLength and insufficientChunkLength; a chunk shorter
    // than its contexts, negative contexts, or a state whose arrays disagree
    // with its lengths (a reset state among them) are refused before any
    // change.
    platform::Result<StreamingUpdateResult> streamingUpdate(SortformerStreamingState& state,
                                                            std::span<const float> chunkEmbeddings,
                                                            std::span<const float> predictions, int leftContext,
                                                            int rightContext) const;

    // Rebuilds an overflowing speaker cache with exactly spkcacheLen frames,
    // grouped by speaker (each speaker's frames in time order, then its
    // silence slots), empty slots last. Nothing happens without spkcachePreds.
    void compressSpkcache(SortformerStreamingState& state) const;

    // The compression's steps.
    std::vector<float> getLogPredScores(std::span<const float> preds, int frameCount) const;
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores, int frameCount,
                                        int minPositive) const;
    // Adds `boost` to each speaker's topK best finite scores (earlier frames
    // first among equals).
    void boostTopKScores(std::vector<float>& scores, int numSpeakers, int topK, int frameCount, float boost) const;
    struct TopKIndices {
        std::vector<int> indices;  // frame per slot; 0 for an empty slot
        std::vector<bool> isEmpty;
    };
    TopKIndices getTopKIndices(std::span<const float> scores, int frameCount, int k) const;

    static std::vector<float> sigmoid(std::span<const float> values);

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace auralith
