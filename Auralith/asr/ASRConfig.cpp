/*
 * Builds each shared default settings object once and hands it out. The constructor stores every
 * value as given, except that a chunk concurrency below 1 becomes 1.
 */
#include "Auralith/asr/ASRConfig.h"

#include <algorithm>

namespace auralith {

TdtConfig TdtConfig::defaultValue() {
    // A function-local static is set up once and is thread-safe. Returning it by value gives each
    // caller its own copy to edit.
    static const TdtConfig shared{};
    return shared;
}

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int streamingThreshold)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max(1, parallelChunkConcurrency)),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold) {}

const ASRConfig& ASRConfig::defaultValue() {
    // Only the sample rate and decoder table are passed, so every other field takes the
    // constructor's default.
    static const ASRConfig shared(16000, TdtConfig::defaultValue());
    return shared;
}

}  // namespace auralith
