#pragma once

// Values shared by the voice-activity manager, speech segmentation and the
// streaming speech events: settings, the recurrent model state, per-chunk
// results, segments, stream state and events, and the error of the family.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

// Audio constants of the detector (aliased as members of VadManager).
struct VadConstants {
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;    // new samples per model call (256 ms)
    static constexpr int contextSize = 64;    // samples of the previous chunk before each chunk
    static constexpr int modelInputSize = contextSize + chunkSize;
    static constexpr int stateSize = 128;     // floats of the hidden and of the cell state
};

struct VadConfig {
    float defaultThreshold = 0.85f;
    bool debugMode = false;  // kept with the settings; nothing reads it
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultValue() { return {}; }
};

// Settings of segmentation and streaming. Made through fromValues, which
// refuses values outside their ranges; fields set afterwards are not checked.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static VadSegmentationConfig defaultValue() { return {}; }

    // The nine fields in order. Refuses negative durations, offsets and
    // padding, a maxSpeechDuration that is not above 0, thresholds outside
    // 0…1, any NaN, and durations whose sample count at 16 kHz does not fit a
    // signed 64-bit integer (an infinite maxSpeechDuration stays allowed).
    static platform::Result<VadSegmentationConfig> fromValues(
        double minSpeechDuration = 0.15, double minSilenceDuration = 0.75, double maxSpeechDuration = 14.0,
        double speechPadding = 0.1, float silenceThresholdForSplit = 0.3f,
        std::optional<float> negativeThreshold = std::nullopt, float negativeThresholdOffset = 0.15f,
        double minSilenceAtMaxSpeech = 0.098, bool useMaxPossibleSilenceAtMaxSpeech = true);

    // negativeThreshold when present, else max(threshold − offset, 0.01).
    float resolvedNegativeThreshold(float threshold) const;
};

// The speech threshold and the end-of-speech threshold of one run.
struct VadThresholds {
    float speech = 0.85f;
    float negative = 0.70f;
    static VadThresholds derive(const VadSegmentationConfig& segmentation, const VadConfig& config);
};

struct VadState {
    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;

    static VadState zero();
    friend bool operator==(const VadState&, const VadState&) = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    double processingTime = 0;  // seconds
    VadState outputState;
};

struct VadSegment {
    double startTime = 0;  // seconds
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    std::int64_t startSampleIndex(int sampleRate = VadConstants::sampleRate) const;
    std::int64_t endSampleIndex(int sampleRate = VadConstants::sampleRate) const;
    std::int64_t sampleCount(int sampleRate = VadConstants::sampleRate) const;
    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

struct VadStreamState {
    VadState modelState = VadState::zero();
    bool triggered = false;
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;

    static VadStreamState fresh() { return {}; }
    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time;  // seconds, when asked for

    bool isSpeechStart() const { return kind == Kind::speechStart; }
    bool isSpeechEnd() const { return kind == Kind::speechEnd; }
    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

struct VadError {
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed, invalidConfiguration };
    Case kind = Case::modelProcessingFailed;
    std::string message;  // modelProcessingFailed and invalidConfiguration

    static VadError modelProcessingFailed(std::string message) { return {Case::modelProcessingFailed, std::move(message)}; }
    static VadError notInitialized() { return {Case::notInitialized, {}}; }
    static VadError modelLoadingFailed() { return {Case::modelLoadingFailed, {}}; }
    // A refused VadSegmentationConfig; names the field.
    static VadError invalidConfiguration(std::string message) { return {Case::invalidConfiguration, std::move(message)}; }

    std::string description() const;
};

inline constexpr const char* kVadErrorDomain = "VadError";
platform::Error toError(const VadError& error);
bool isVadError(const platform::Error& error, VadError::Case kind);

}  // namespace auralith
