/*
 * Validates segmentation settings, derives the speech and silence thresholds, builds a zeroed
 * model state, turns segment times into sample indices and maps VadError cases to descriptions and
 * platform errors. fromValues checks the fields in a fixed order and names the first that fails.
 * Durations must be non-negative and fit a signed 64-bit sample count. toError and isVadError
 * share one domain and use the case's numeric value as the code.
 */
#include "Auralith/vad/VadTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace auralith {

namespace {

// Whether seconds × 16000, truncated, fits a signed 64-bit integer.
bool fitsSampleCount(double seconds) {
    // 1e15 s gives 1.6e19, past 2^63 ≈ 9.22e18, and fails; NaN and infinity fail isfinite.
    const double samples = std::trunc(seconds * VadConstants::sampleRate);
    // 2^63 itself is out of range; every double below it converts exactly.
    return std::isfinite(samples) && samples < 9223372036854775808.0 && samples >= -9223372036854775808.0;
}

// Saturates instead of overflowing: NaN maps to 0 and values past either end to the int64 limits.
// 1.5 s at 16000 is 24000; 0.99999 s is 15999.84, truncated to 15999.
std::int64_t truncatedSamples(double seconds, int rate) {
    const double v = std::trunc(seconds * rate);
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

bool inUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

}  // namespace

platform::Result<VadSegmentationConfig> VadSegmentationConfig::fromValues(
    double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration, double speechPadding,
    float silenceThresholdForSplit, std::optional<float> negativeThreshold, float negativeThresholdOffset,
    double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech) {
    auto refuse = [](const char* field) {
        return platform::fail(toError(VadError::invalidConfiguration(field)));
    };
    // Written as v >= 0, so NaN fails just as a negative duration does.
    const auto duration = [](double v) { return v >= 0 && fitsSampleCount(v); };
    if (!duration(minSpeechDuration)) return refuse("minSpeechDuration");
    if (!duration(minSilenceDuration)) return refuse("minSilenceDuration");
    // Infinity is the only non-finite value allowed and sets no limit; NaN, zero and negatives
    // fail the > 0 test.
    if (!(maxSpeechDuration > 0) || (!std::isinf(maxSpeechDuration) && !fitsSampleCount(maxSpeechDuration)))
        return refuse("maxSpeechDuration");
    if (!duration(speechPadding)) return refuse("speechPadding");
    if (!inUnitRange(silenceThresholdForSplit)) return refuse("silenceThresholdForSplit");
    if (negativeThreshold && !inUnitRange(*negativeThreshold)) return refuse("negativeThreshold");
    // NaN and negatives fail the >= comparison; an infinite offset is refused separately.
    if (!(negativeThresholdOffset >= 0.0f) || std::isinf(negativeThresholdOffset)) return refuse("negativeThresholdOffset");
    if (!duration(minSilenceAtMaxSpeech)) return refuse("minSilenceAtMaxSpeech");
    return VadSegmentationConfig{minSpeechDuration,        minSilenceDuration, maxSpeechDuration,
                                 speechPadding,            silenceThresholdForSplit, negativeThreshold,
                                 negativeThresholdOffset,  minSilenceAtMaxSpeech, useMaxPossibleSilenceAtMaxSpeech};
}

// With no explicit value, 0.85 and an offset of 0.15 give 0.70; an offset of 0.9 would give −0.05,
// which is raised to the 0.01 floor.
float VadSegmentationConfig::resolvedNegativeThreshold(float threshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(threshold - negativeThresholdOffset, 0.01f);
}

// An explicit negative threshold sets both: 0.3 with offset 0.15 gives speech 0.45, and 0.95 gives
// 1.0 after the cap.
VadThresholds VadThresholds::derive(const VadSegmentationConfig& segmentation, const VadConfig& config) {
    if (segmentation.negativeThreshold) {
        const float negative = *segmentation.negativeThreshold;
        return {std::min(negative + segmentation.negativeThresholdOffset, 1.0f), negative};
    }
    const float speech = config.defaultThreshold;
    return {speech, segmentation.resolvedNegativeThreshold(speech)};
}

VadState VadState::zero() {
    return {std::vector<float>(VadConstants::stateSize, 0.0f), std::vector<float>(VadConstants::stateSize, 0.0f),
            std::vector<float>(VadConstants::contextSize, 0.0f)};
}

std::int64_t VadSegment::startSampleIndex(int sampleRate) const { return truncatedSamples(startTime, sampleRate); }
std::int64_t VadSegment::endSampleIndex(int sampleRate) const { return truncatedSamples(endTime, sampleRate); }
// The difference of the two truncated indices, which can differ by one from truncating the
// duration itself.
std::int64_t VadSegment::sampleCount(int sampleRate) const {
    return endSampleIndex(sampleRate) - startSampleIndex(sampleRate);
}

std::string VadError::description() const {
    switch (kind) {
        case Case::modelProcessingFailed: return "Model processing failed: " + message;
        case Case::notInitialized: return "VAD system not initialized";
        case Case::modelLoadingFailed: return "Failed to load VAD model";
        case Case::invalidConfiguration: return "Invalid VAD segmentation setting: " + message;
    }
    // Reached only for a kind outside the four cases.
    return {};
}

platform::Error toError(const VadError& error) {
    // kind indexes this array, so its order must follow the enumerators' numeric values.
    static constexpr const char* kCaseNames[] = {"modelProcessingFailed", "notInitialized", "modelLoadingFailed",
                                                 "invalidConfiguration"};
    return platform::Error::make(kVadErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<int>(error.kind)], error.description());
}

bool isVadError(const platform::Error& error, VadError::Case kind) {
    return error.is(kVadErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
