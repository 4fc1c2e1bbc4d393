#pragma once

// Stateless routines for working with speaker embeddings: the distance the
// speaker database uses, the assignment decision, quality checks, blends,
// bounded histories, speaker creation and the merging of two speakers' data.
// None throws; problems are logged under the category "SpeakerUtilities".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Auralith/diarization/Speaker.h"
#include "platform/values/Date.h"
#include "platform/values/Uuid.h"

namespace auralith {

struct SpeakerUtilities {
    struct AssignmentConfig {
        float maxDistanceForAssignment;  // a segment joins a speaker only strictly below this
        float maxDistanceForUpdate;      // the speaker's embedding is updated only at or below this
        float minSpeakerDuration;        // seconds needed for an update and for a new speaker
        float minSegmentDuration;        // seconds needed to be assigned at all

        static constexpr AssignmentConfig standard() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static constexpr AssignmentConfig strict() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;
        std::string reason;
    };

    struct SpeakerCreationParams {
        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        platform::Date createdAt;
        platform::Date updatedAt;

        // A missing name becomes "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, platform::Date createdAt, platform::Date updatedAt);
    };

    // success carries the parameters, failure a reason.
    class SpeakerCreationResult {
    public:
        static SpeakerCreationResult success(SpeakerCreationParams params) { return SpeakerCreationResult(std::move(params)); }
        static SpeakerCreationResult failure(std::string reason) { return SpeakerCreationResult(std::move(reason)); }

        bool isSuccess() const { return std::holds_alternative<SpeakerCreationParams>(value_); }
        const SpeakerCreationParams& params() const { return std::get<SpeakerCreationParams>(value_); }
        const std::string& reason() const { return std::get<std::string>(value_); }

    private:
        explicit SpeakerCreationResult(std::variant<SpeakerCreationParams, std::string> value)
            : value_(std::move(value)) {}
        std::variant<SpeakerCreationParams, std::string> value_;
    };

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct NearestSpeaker {
        const Speaker* speaker = nullptr;  // into the array searched; null when none qualifies
        float distance;
    };

    struct HistoryUpdate {
        std::vector<RawEmbedding> history;
        bool shouldRecalculate = false;
    };

    struct HistoryRemoval {
        std::optional<RawEmbedding> removed;
        std::vector<RawEmbedding> history;
        bool shouldRecalculate = false;
    };

    struct MergedSpeakerData {
        std::vector<RawEmbedding> history;
        std::optional<std::vector<float>> mainEmbedding;
        float totalDuration = 0;
    };

    // Cosine distance in [0, 2]; +inf (and a log line) for empty, unequal-length or zero vectors.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);
    // Non-empty, magnitude strictly above minMagnitude, and finite throughout.
    static bool checkEmbeddingQuality(std::span<const float> embedding, float minMagnitude);
    static AssignmentDecision decideAssignment(float distance, float duration, const AssignmentConfig& config);
    // The first speaker at the smallest distance; ties go to the earlier one.
    static NearestSpeaker nearestSpeaker(std::span<const float> embedding, std::span<const Speaker> speakers);
    // The same search for a caller that keeps each speaker's embeddingSquares
    // (squares[i] for speakers[i], one per speaker): the same speaker and the
    // same distance, with only the dot products left to compute.
    static NearestSpeaker nearestSpeaker(std::span<const float> embedding, std::span<const Speaker> speakers,
                                         std::span<const float> squares);
    // The sum of squares of an embedding as the distances above add it up.
    static float embeddingSquares(std::span<const float> embedding);
    // normalise(alpha * current + (1 - alpha) * new), both normalised first.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding, float alpha);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, std::optional<std::string> name,
                                                         std::span<const float> embedding, float duration,
                                                         const AssignmentConfig& config);
    static std::optional<Speaker> makeSpeaker(const std::string& id, std::optional<std::string> name,
                                              std::span<const float> embedding, float duration,
                                              const AssignmentConfig& config);
    // A maxCount below 1 keeps nothing.
    static std::optional<HistoryUpdate> appendRawEmbedding(std::vector<RawEmbedding> history,
                                                           const platform::Uuid& segmentId,
                                                           std::span<const float> embedding, platform::Date timestamp,
                                                           std::int64_t maxCount);
    static HistoryRemoval removeRawEmbedding(const platform::Uuid& segmentId, std::vector<RawEmbedding> history);
    static std::optional<SpeakerUpdateResult> processEmbeddingUpdate(
        std::span<const float> currentMain, std::vector<RawEmbedding> history, std::span<const float> newEmbedding,
        const platform::Uuid& segmentId, float currentDuration, float segmentDuration, float alpha,
        float minDuration);
    // A negative maxCount keeps nothing.
    static MergedSpeakerData mergeSpeakerData(const std::vector<RawEmbedding>& historyA,
                                              const std::vector<RawEmbedding>& historyB, std::int64_t maxCount,
                                              float durationA, float durationB);
    // The normalised mean of the embeddings of the first one's length.
    static std::optional<std::vector<float>> averageEmbedding(std::span<const std::vector<float>> embeddings);
};

}  // namespace auralith
