#pragma once

// The settings every Parakeet recogniser shares: the transducer decoder's
// `TdtConfig` and the recognition configuration `ASRConfig` that holds it.

#include <vector>

namespace auralith {

struct TdtConfig {
    bool includeTokenDuration = true;
    // Tokens one encoder frame may emit before the time index is forced on;
    // also the most steps of the end-of-stream pass.
    int maxSymbolsPerStep = 10;
    // Frames to advance for each duration class the joint network returns.
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    int blankId = 8192;
    // Bound of the recogniser's duplicate-sequence search (token positions).
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;

    // The shared defaults, built once (thread-safe) and handed out by copy.
    static TdtConfig defaultValue();

    friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

// Recognition settings; never changed after creation.
class ASRConfig {
public:
    // A concurrency below 1 is stored as 1; every other value as given.
    explicit ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultValue(),
                       int encoderHiddenSize = 1024, int parallelChunkConcurrency = 4, bool streamingEnabled = true,
                       int streamingThreshold = 480000);

    // The one shared default instance, made on first use.
    static const ASRConfig& defaultValue();

    int sampleRate() const { return sampleRate_; }
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    int encoderHiddenSize() const { return encoderHiddenSize_; }
    int parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
    bool streamingEnabled() const { return streamingEnabled_; }
    int streamingThreshold() const { return streamingThreshold_; }

    friend bool operator==(const ASRConfig&, const ASRConfig&) = default;

private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    int streamingThreshold_;
};

}  // namespace auralith
