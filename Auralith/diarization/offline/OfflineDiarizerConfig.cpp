/*
 * Implements OfflineDiarizationError's descriptions and its conversion to platform::Error,
 * together with OfflineDiarizerConfig's constructors, defaults, derived sample counts, validation
 * and speaker-count variants. Errors carry kOfflineDiarizationErrorDomain and the case's integer
 * value, which isOfflineDiarizationError matches on; the case name and full description travel
 * with them. validate checks fields in a fixed order and returns only the first failure.
 * samplesPerWindow and samplesPerStep saturate instead of overflowing, so they return a value even
 * for configurations validate would refuse.
 */
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>

#include "platform/values/Number.h"

namespace auralith {

namespace {
// Supplies the case name carried by the platform error. "unknown" is reached only for values
// outside the six cases.
const char* caseName(OfflineDiarizationError::Case c) {
    switch (c) {
        case OfflineDiarizationError::Case::modelNotLoaded: return "modelNotLoaded";
        case OfflineDiarizationError::Case::invalidConfiguration: return "invalidConfiguration";
        case OfflineDiarizationError::Case::invalidBatchSize: return "invalidBatchSize";
        case OfflineDiarizationError::Case::processingFailed: return "processingFailed";
        case OfflineDiarizationError::Case::exportFailed: return "exportFailed";
        case OfflineDiarizationError::Case::noSpeechDetected: return "noSpeechDetected";
    }
    return "unknown";
}

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kInt64Limit = 9223372036854775808.0;

// True exactly when truncating the value toward zero lands inside [-2^63, 2^63 - 1]. Infinities
// and NaN are excluded.
bool fitsInt64(double value) { return std::isfinite(value) && value < kInt64Limit && value >= -kInt64Limit; }

// NaN maps to 0 and values past either end map to the int64 limits. Everything else is truncated
// toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
std::int64_t truncatedSaturating(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kInt64Limit) return std::numeric_limits<std::int64_t>::max();
    if (value < -kInt64Limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

platform::Status invalid(std::string message) {
    return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(std::move(message))));
}

platform::Status badBatch(std::string message) {
    return platform::fail(toError(OfflineDiarizationError::invalidBatchSize(std::move(message))));
}
}  // namespace

std::string OfflineDiarizationError::errorDescription() const {
    switch (kind) {
        case Case::modelNotLoaded: return "Model not loaded: " + message;
        case Case::invalidConfiguration: return "Invalid configuration: " + message;
        case Case::invalidBatchSize: return "Invalid batch size: " + message;
        case Case::processingFailed: return "Processing failed: " + message;
        case Case::exportFailed: return "Failed to export data: " + message;
        // This case ignores message and always gives the same text.
        case Case::noSpeechDetected: return "No speech detected in audio";
    }
    return {};
}

platform::Error toError(const OfflineDiarizationError& error) {
    // The case's enum value is the error code, so isOfflineDiarizationError depends on those
    // numbers staying as they are.
    return platform::Error::make(kOfflineDiarizationErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.errorDescription());
}

bool isOfflineDiarizationError(const platform::Error& error, OfflineDiarizationError::Case kind) {
    return error.is(kOfflineDiarizationErrorDomain, static_cast<int>(kind));
}

// Takes each section whole. Only the export settings are moved.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSettings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(clustering),
      vbx(vbx),
      postProcessing(postProcessing),
      export_(std::move(exportSettings)) {}

// Spreads the flat argument list into the sections. Note that the segmentation section takes its
// values in a different order from this list: the on/off durations come before stepRatio and the
// thresholds.
OfflineDiarizerConfig::OfflineDiarizerConfig(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, std::int64_t maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath)
    : segmentation(windowDuration, sampleRate, segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold),
      embedding(embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy),
      clustering(clusteringThreshold, Fa, Fb),
      vbx(maxVBxIterations, convergenceTolerance),
      postProcessing(minGapDuration, exclusiveSegments),
      export_(std::move(embeddingExportPath)) {}

OfflineDiarizerConfig OfflineDiarizerConfig::defaultValue() {
    // Combines each section's community preset, with no export.
    return {Segmentation::community(), Embedding::community(), Clustering::community(),
            VBx::community(),          PostProcessing::community(), Export::none()};
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // For example, 5.0 s at 16000 Hz gives 80000 samples. A fractional product is truncated, not
    // rounded.
    return truncatedSaturating(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const std::int64_t step =
        truncatedSaturating(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    // A ratio of 0.1 on 80000 gives 8000. A step that truncates to 0, or a negative one, is raised
    // to 1, so the result is never below 1.
    return step < 1 ? 1 : step;
}

platform::Status OfflineDiarizerConfig::validate() const {
    using platform::formatShortest;
    const double threshold = clustering.threshold;
    // The negated form also rejects NaN, which would fail every ordinary comparison. The same
    // pattern is used throughout this method.
    if (!(threshold > 0 && threshold <= 1.4142135623730951)) {
        return invalid("clustering.threshold must be within (0, sqrt(2)], got " + formatShortest(threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        return invalid("clustering warm-start Fa/Fb must be positive (Fa=" + formatShortest(clustering.warmStartFa) +
                       ", Fb=" + formatShortest(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        return invalid("segmentation.windowDurationSeconds must be positive, got " +
                       formatShortest(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) return invalid("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        return invalid("segmentation.stepRatio must be within (0, 1], got " + formatShortest(segmentation.stepRatio));
    }
    // Batch-size problems are reported as invalidBatchSize, not invalidConfiguration. The accepted
    // range is 1 to 32.
    if (!(embedding.batchSize >= 1)) return badBatch("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) return badBatch("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1)) {
        return invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) return invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) return invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) return invalid("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0)) return invalid("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) return invalid("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    if (!(onset >= 0 && onset <= 1)) {
        return invalid("speechOnsetThreshold must be within [0, 1], got " + formatShortest(onset));
    }
    // Offset must be non-negative and must not exceed onset. Onset has already been checked to lie
    // in [0, 1].
    if (!(offset >= 0 && offset <= onset)) {
        return invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + formatShortest(offset));
    }
    // The sample counts every stage derives must exist as integers: an
    // infinite or enormous window would otherwise pass the rules above.
    const double windowProduct = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // Uses the saturated window count, so this check sees the same value samplesPerStep will
    // multiply.
    const double stepProduct = segmentation.stepRatio * static_cast<double>(samplesPerWindow());
    if (!fitsInt64(windowProduct) || !fitsInt64(stepProduct)) {
        return invalid("samplesPerWindow must be a finite sample count within the 64-bit integer range (windowDurationSeconds=" +
                       formatShortest(segmentation.windowDurationSeconds) +
                       ", sampleRate=" + std::to_string(segmentation.sampleRate) + ")");
    }
    return platform::ok();
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    // Setting a range clears any exact count, and the exact overload below clears the range. A
    // copy made by either overload therefore holds one form only, and the original is left
    // unchanged.
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    return copy;
}

}  // namespace auralith
