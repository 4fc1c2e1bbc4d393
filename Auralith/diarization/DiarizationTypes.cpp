/*
 * Implements the diarization value types: a segment constructor that draws a fresh random id, a
 * timing constructor that derives both totals, and the stage-share, bottleneck and JSON
 * conversions of PipelineTimings. Those four conversions iterate two constant tables of member
 * pointers. One table pairs the six stages with display names; the other pairs all eight fields
 * with JSON keys. A new field therefore reaches a conversion only once it is added to the matching
 * table.
 */
#include "Auralith/diarization/DiarizationTypes.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace auralith {

// The id comes from platform::Uuid::random() on every construction, so two segments built from
// equal arguments get different ids.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(platform::Uuid::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

// The inference total covers only segmentation, embedding and clustering, while the processing
// total adds compilation, loading and post-processing: stages 1, 2, 3, 3, 0.5 and 0.5 give 6.5 and
// 10.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

using Stage = std::pair<const char*, double PipelineTimings::*>;
// Listed in pipeline order: bottleneckStage breaks ties toward the earlier entry, and the names
// become the keys of stagePercentages.
constexpr std::array<Stage, 6> kStages{{
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
}};

using Field = std::pair<const char*, double PipelineTimings::*>;
// Sets the key order that toJson writes and the keys fromJson requires.
constexpr std::array<Field, 8> kCodingKeys{{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> shares;
    // The negated comparison also returns empty for a negative or NaN total, and it avoids
    // dividing by zero.
    if (!(totalProcessingSeconds > 0)) return shares;
    // A stage of 3 in a total of 10 gives 30.
    for (const auto& [name, field] : kStages) shares[name] = this->*field / totalProcessingSeconds * 100.0;
    return shares;
}

std::string PipelineTimings::bottleneckStage() const {
    // The strict comparison keeps the earlier stage on ties, so with all stages at zero the first,
    // Model Compilation, wins.
    const Stage* best = &kStages[0];
    for (const auto& stage : kStages) {
        if (this->*stage.second > this->*best->second) best = &stage;
    }
    return best->first;
}

platform::Json PipelineTimings::toJson() const {
    platform::Json json = platform::Json::object();
    // Totals are written as stored, not recomputed.
    for (const auto& [key, field] : kCodingKeys) json[key] = this->*field;
    return json;
}

platform::Result<PipelineTimings> PipelineTimings::fromJson(const platform::Json& json) {
    // Starts default-constructed and overwrites each field in table order; the first missing or
    // non-number key returns its error, and totals keep the values read even when they disagree
    // with the stages.
    PipelineTimings timings;
    for (const auto& [key, field] : kCodingKeys) {
        auto value = platform::requireDouble(json, key);
        if (!value) return std::unexpected(value.error());
        timings.*field = *value;
    }
    return timings;
}

}  // namespace auralith
