#pragma once

// The values with which the diarization pipeline is configured and reports
// what it found.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Json.h"
#include "platform/values/Url.h"
#include "platform/values/Uuid.h"

namespace auralith {

// One stretch of speech attributed to one speaker. Every constructed segment
// gets a fresh identifier, so equal values still name different segments.
class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const platform::Uuid& id() const { return id_; }
    const std::string& speakerId() const { return speakerId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    float startTimeSeconds() const { return startTimeSeconds_; }
    float endTimeSeconds() const { return endTimeSeconds_; }
    float qualityScore() const { return qualityScore_; }
    // Not clamped: a segment that ends before it starts reports a negative length.
    float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

private:
    platform::Uuid id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

// Wall-clock seconds spent in the stages of one diarization call.
struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;
    double totalProcessingSeconds = 0;

    PipelineTimings() = default;
    // Computes both totals from the six stages.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    // Stage name -> percent of totalProcessingSeconds; empty unless the total is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the largest time; the earlier stage wins ties.
    std::string bottleneckStage() const;

    // The eight fields in declaration order, as numbers.
    platform::Json toJson() const;
    // Needs all eight keys as numbers and keeps them as read (totals included);
    // other keys are ignored.
    static platform::Result<PipelineTimings> fromJson(const platform::Json& json);
};

// The output of one diarization call.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id -> representative embedding; only filled in debug mode.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;

    DiarizationResult(std::vector<TimedSpeakerSegment> segments = {},
                      std::optional<std::map<std::string, std::vector<float>>> speakerDatabase = std::nullopt,
                      std::optional<PipelineTimings> timings = std::nullopt)
        : segments(std::move(segments)), speakerDatabase(std::move(speakerDatabase)), timings(std::move(timings)) {}
};

// Settings of the diarization pipeline.
struct DiarizerConfig {
    // The speaker database takes 1.2x this as its speaker threshold and 0.8x as its embedding threshold.
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;     // carried, not consulted
    std::int64_t numClusters = -1;  // carried, not consulted
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;  // seconds, taken to the nearest whole second
    float chunkOverlap = 0.0f;    // seconds, taken to the nearest whole second; below chunkDuration

    DiarizerConfig() = default;
    DiarizerConfig(float clusteringThreshold, float minSpeechDuration, float minEmbeddingUpdateDuration,
                   float minSilenceGap, std::int64_t numClusters, float minActiveFramesCount, bool debugMode,
                   float chunkDuration, float chunkOverlap)
        : clusteringThreshold(clusteringThreshold),
          minSpeechDuration(minSpeechDuration),
          minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
          minSilenceGap(minSilenceGap),
          numClusters(numClusters),
          minActiveFramesCount(minActiveFramesCount),
          debugMode(debugMode),
          chunkDuration(chunkDuration),
          chunkOverlap(chunkOverlap) {}

    static DiarizerConfig defaultValue() { return {}; }
};

// Where the two models of the pipeline live; the pipeline itself does not read it.
struct ModelPaths {
    platform::Url segmentationPath;
    platform::Url embeddingPath;

    ModelPaths(platform::Url segmentationPath, platform::Url embeddingPath)
        : segmentationPath(std::move(segmentationPath)), embeddingPath(std::move(embeddingPath)) {}
};

// The outcome of checking audio before diarizing it.
struct AudioValidationResult {
    bool isValid = true;
    float durationSeconds = 0;       // samples / 16000
    std::vector<std::string> issues;  // in the order the checks ran
};

}  // namespace auralith
