/*
 * Declares the settings of the whole-recording diarizer, in segmentation, embedding, clustering,
 * VBx, post-processing and export sections, and the error value its stages report. Each section
 * has a constructor that takes every field and a community() or none() factory. defaultValue()
 * builds a configuration from those factories. The flat accessors return the section fields
 * themselves, or references to them, so code can use either form on the same object. validate()
 * reports the first broken rule as an OfflineDiarizationError that toError turns into a
 * platform::Error. samplesPerWindow and samplesPerStep derive sample counts from the segmentation
 * section.
 */
#pragma once

// Settings of the whole-recording diarizer and the one error its stages
// report. The configuration is copied by value into every stage; none of them
// changes it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/Error.h"

namespace auralith {

// A tagged value: kind selects the case and message carries its detail. Build it through the
// static factories so that the two stay consistent.
struct OfflineDiarizationError {
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };
    // A default-constructed error reads as processingFailed with an empty message.
    Case kind = Case::processingFailed;
    std::string message;  // every case but noSpeechDetected

    // Each factory moves its message in; the braces fill kind and then message, in declaration
    // order.
    static OfflineDiarizationError modelNotLoaded(std::string m) { return {Case::modelNotLoaded, std::move(m)}; }
    static OfflineDiarizationError invalidConfiguration(std::string m) {
        return {Case::invalidConfiguration, std::move(m)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string m) { return {Case::invalidBatchSize, std::move(m)}; }
    static OfflineDiarizationError processingFailed(std::string m) { return {Case::processingFailed, std::move(m)}; }
    static OfflineDiarizationError exportFailed(std::string m) { return {Case::exportFailed, std::move(m)}; }
    // Takes no argument, so the message stays empty. The test shows its description is a fixed
    // phrase with nothing appended.
    static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

    // The case's fixed prefix followed by the message.
    std::string errorDescription() const;
};

inline constexpr const char* kOfflineDiarizationErrorDomain = "OfflineDiarizationError";

// Domain "OfflineDiarizationError", code = the case's position, the description as text.
platform::Error toError(const OfflineDiarizationError& error);
// Reports whether an Error is of the given case. In the test, an Error that toError built from
// noSpeechDetected matches noSpeechDetected but not exportFailed.
bool isOfflineDiarizationError(const platform::Error& error, OfflineDiarizationError::Case kind);
// processingFailed with this message, as an Error.
inline platform::Error processingFailedError(std::string message) {
    return toError(OfflineDiarizationError::processingFailed(std::move(message)));
}

// Whether an embedding may be reused instead of recomputed.
struct EmbeddingSkipStrategy {
    // A default-constructed strategy is none with threshold 0, the same value that none() returns.
    enum class Kind { maskSimilarity, none };
    Kind kind = Kind::none;
    float threshold = 0;  // maskSimilarity only

    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {Kind::none, 0}; }
};

// No section has a default constructor, so a configuration is built either from six sections or
// from the flat list of values.
struct OfflineDiarizerConfig {
    struct Segmentation {
        // Must be positive, and together with sampleRate it must give a finite sample count within
        // the 64-bit range, or validate fails.
        double windowDurationSeconds;
        std::int64_t sampleRate;
        // minDurationOn and minDurationOff must be >= 0. Negative zero passes because -0.0 < 0 is
        // false.
        double minDurationOn;
        double minDurationOff;
        // Fraction of the window that one step advances, within (0, 1]. With the defaults, 0.2 ×
        // 160000 gives 32000 samples.
        double stepRatio;
        // Must lie in [0, 1]. The offset threshold must lie in [0, onset], and an offset equal to
        // the onset is allowed.
        float speechOnsetThreshold;
        float speechOffsetThreshold;  // validated, not read by any stage

        Segmentation(double windowDurationSeconds, std::int64_t sampleRate, double minDurationOn,
                     double minDurationOff, double stepRatio, float speechOnsetThreshold,
                     float speechOffsetThreshold)
            : windowDurationSeconds(windowDurationSeconds),
              sampleRate(sampleRate),
              minDurationOn(minDurationOn),
              minDurationOff(minDurationOff),
              stepRatio(stepRatio),
              speechOnsetThreshold(speechOnsetThreshold),
              speechOffsetThreshold(speechOffsetThreshold) {}
        // The arguments follow the constructor order: window, rate, minimum on, minimum off, step,
        // onset, offset.
        static Segmentation community() { return {10.0, 16000, 0.0, 0.0, 0.2, 0.5f, 0.5f}; }
    };

    struct Embedding {
        // Must be in 1..32. validate reports a value outside that range as invalidBatchSize, not
        // invalidConfiguration.
        std::int64_t batchSize;
        bool excludeOverlap;
        // Must be >= 0. A NaN here fails validation.
        double minSegmentDurationSeconds;
        EmbeddingSkipStrategy skipStrategy;

        Embedding(std::int64_t batchSize, bool excludeOverlap, double minSegmentDurationSeconds,
                  EmbeddingSkipStrategy skipStrategy)
            : batchSize(batchSize),
              excludeOverlap(excludeOverlap),
              minSegmentDurationSeconds(minSegmentDurationSeconds),
              skipStrategy(skipStrategy) {}
        // 32 is the largest batch validate accepts. Overlap is excluded, the minimum segment is 1
        // s and no embedding is skipped.
        static Embedding community() { return {32, true, 1.0, EmbeddingSkipStrategy::none()}; }
    };

    struct Clustering {
        double threshold;  // a cosine similarity for the agglomerative stage
        // Fa and Fb must both be positive. A failure reports both values, for example Fa=0.07,
        // Fb=0.0.
        double warmStartFa;
        double warmStartFb;
        // minSpeakers and maxSpeakers bound a range, while numSpeakers fixes the count. Each
        // withSpeakers overload sets one form and clears the other. The manager applies
        // constraints only when at least one of the three is set.
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;

        Clustering(double threshold, double warmStartFa, double warmStartFb,
                   std::optional<std::int64_t> minSpeakers = std::nullopt,
                   std::optional<std::int64_t> maxSpeakers = std::nullopt,
                   std::optional<std::int64_t> numSpeakers = std::nullopt)
            : threshold(threshold),
              warmStartFa(warmStartFa),
              warmStartFb(warmStartFb),
              minSpeakers(minSpeakers),
              maxSpeakers(maxSpeakers),
              numSpeakers(numSpeakers) {}
        // Leaves all three speaker counts unset, so the manager's clustering runs with no
        // speaker-count constraints.
        static Clustering community() { return {0.6, 0.07, 0.8}; }
    };

    struct VBx {
        // maxIterations must be > 0 and convergenceTolerance must be positive. Both are checked by
        // validate.
        std::int64_t maxIterations;
        double convergenceTolerance;

        VBx(std::int64_t maxIterations, double convergenceTolerance)
            : maxIterations(maxIterations), convergenceTolerance(convergenceTolerance) {}
        static VBx community() { return {20, 0.0001}; }
    };

    struct PostProcessing {
        // Must be >= 0. A NaN fails, because the comparison with it is false.
        double minGapDurationSeconds;
        bool exclusiveSegments;

        PostProcessing(double minGapDurationSeconds, bool exclusiveSegments)
            : minGapDurationSeconds(minGapDurationSeconds), exclusiveSegments(exclusiveSegments) {}
        static PostProcessing community() { return {0.1, true}; }
    };

    struct Export {
        // Passed unchanged to exportEmbeddings at the end of every run. It is unset by default.
        std::optional<std::string> embeddingsPath;

        explicit Export(std::optional<std::string> embeddingsPath = std::nullopt)
            : embeddingsPath(std::move(embeddingsPath)) {}
        static Export none() { return Export{}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export export_;  // `export` is a keyword here

    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, Export exportSettings);
    // The flat form; the speaker counts stay unset.
    OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                          std::int64_t sampleRate, double segmentationStepRatio, std::int64_t embeddingBatchSize,
                          bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                          double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                          float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
                          double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                          double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // Every section at its community defaults, no export.
    static OfflineDiarizerConfig defaultValue();

    // Flat accessors over the section fields.
    double clusteringThreshold() const { return clustering.threshold; }
    // Each non-const overload returns a reference into its section, so assigning through it
    // changes the section field, as windowDuration() = 2.5 does in the test.
    double& clusteringThreshold() { return clustering.threshold; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fa() { return clustering.warmStartFa; }
    double Fb() const { return clustering.warmStartFb; }
    double& Fb() { return clustering.warmStartFb; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }

    // Truncated window × sample rate: 160000 by default. Only meaningful for a
    // configuration that validates; otherwise saturated (0 for NaN).
    std::int64_t samplesPerWindow() const;
    // At least 1: truncated stepRatio × samplesPerWindow. 32000 by default.
    std::int64_t samplesPerStep() const;

    // The first violated rule as invalidConfiguration or invalidBatchSize.
    platform::Status validate() const;

    // Copies with new speaker counts; neither checks them (the clustering clamps).
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    // Sets numSpeakers and clears minSpeakers and maxSpeakers. The two-argument form clears
    // numSpeakers in turn, and every other setting is copied unchanged.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;
};

}  // namespace auralith
