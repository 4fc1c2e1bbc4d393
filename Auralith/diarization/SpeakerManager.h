#pragma once

// The speaker database: known speakers keyed by id, and the rules that decide
// whether a new embedding belongs to one of them (and refines it) or starts a
// new speaker.
//
// Every operation runs on the manager's strand, one at a time and to
// completion (none waits on anything), so each sees and leaves a consistent
// database; callers await their turn. Speakers are kept in insertion order,
// which settles ties and the order of pairs. Results are copies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Auralith/diarization/Speaker.h"
#include "Auralith/diarization/SpeakerUtilities.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Date.h"
#include "platform/values/Uuid.h"

namespace auralith {

class SpeakerManager {
public:
    // The size of the embeddings the assignment path and the loading of known speakers accept.
    static constexpr std::size_t kEmbeddingSize = 256;

    using Predicate = std::function<bool(const Speaker&)>;

    struct SpeakerMatch {
        std::optional<std::string> id;  // nothing when no speaker qualifies
        float distance;                 // +inf when no speaker qualifies
    };

    struct GlobalStatistics {
        std::int64_t speakerCount = 0;
        float totalDuration = 0;
        float averageConfidence = 0;
        std::int64_t speakersWithHistory = 0;
    };

    // Operations run on a strand over `executor`, which must outlive the manager's operations.
    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration, platform::Executor& executor);

    // Settings: readable and writable at any time from any thread. An
    // operation reads each setting once, when its turn comes.
    float speakerThreshold() const { return speakerThreshold_.load(); }
    float embeddingThreshold() const { return embeddingThreshold_.load(); }
    float minSpeechDuration() const { return minSpeechDuration_.load(); }
    // Kept for callers; no operation of the database consults it.
    float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
    void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
    void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
    void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
    void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_.store(value); }

    platform::Task<std::int64_t> nextSpeakerId();
    platform::Task<std::int64_t> highestSpeakerId();

    // Loading and assignment.
    platform::Task<void> initializeKnownSpeakers(std::vector<Speaker> speakers, SpeakerInitializationMode mode,
                                                 bool preservePermanent);
    platform::Task<std::optional<Speaker>> assignSpeaker(std::vector<float> embedding, float speechDuration,
                                                         std::optional<float> threshold = std::nullopt);
    // The same assignment, answering with the id only: the speaker's copy,
    // history and all, is what a caller that wants the id would pay for.
    platform::Task<std::optional<std::string>> assignSpeakerId(std::vector<float> embedding, float speechDuration,
                                                               std::optional<float> threshold = std::nullopt);
    platform::Task<SpeakerMatch> findSpeaker(std::vector<float> embedding,
                                             std::optional<float> threshold = std::nullopt);
    platform::Task<std::vector<std::pair<std::string, float>>> findMatchingSpeakers(
        std::vector<float> embedding, std::optional<float> threshold = std::nullopt);
    platform::Task<SpeakerMatch> findClosestSpeaker(std::vector<float> embedding);
    platform::Task<void> updateExistingSpeaker(std::string id, std::vector<float> embedding, float duration,
                                               float distance);
    // The new id; nothing (and an error line) when no free numeric id is left.
    platform::Task<std::optional<std::string>> createSpeaker(std::vector<float> embedding,
                                                             std::optional<std::string> name, bool isPermanent,
                                                             float duration, float distanceToClosest);
    platform::Task<void> upsertSpeaker(Speaker speaker);
    platform::Task<void> upsertSpeaker(std::string id, std::optional<std::string> name,
                                       std::vector<float> currentEmbedding, float duration,
                                       std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                       std::optional<platform::Date> createdAt,
                                       std::optional<platform::Date> updatedAt, bool isPermanent);

    // Maintenance.
    platform::Task<void> markSpeakerPermanent(std::string id);
    platform::Task<void> revokePermanence(std::string id);
    platform::Task<void> revokeAllPermanence();
    platform::Task<void> mergeSpeaker(std::string sourceId, std::string destinationId,
                                      std::optional<std::string> newName, bool stopIfPermanent);
    // Pairs closer than the threshold; a permanent speaker is always the second of its pair.
    platform::Task<std::vector<std::pair<std::string, std::string>>> findMergeablePairs(
        std::optional<float> threshold, bool excludeIfBothPermanent);
    platform::Task<void> removeSpeaker(std::string id, bool keepIfPermanent);
    platform::Task<void> removeInactiveSpeakers(platform::Date cutoff, bool keepPermanent);
    platform::Task<void> removeInactiveSpeakers(double inactivitySeconds, bool keepPermanent);
    // The predicate runs inside the database, once per speaker; it must not call the database.
    platform::Task<void> removeSpeakers(Predicate predicate, bool keepPermanent);
    platform::Task<void> removeSpeakers(Predicate predicate);
    platform::Task<void> reset(bool keepPermanent);
    platform::Task<bool> reassignSegment(platform::Uuid segmentId, std::string fromId, std::string toId);

    // Queries.
    platform::Task<bool> hasSpeaker(std::string id);
    platform::Task<std::optional<Speaker>> getSpeaker(std::string id);
    platform::Task<std::int64_t> speakerCount();
    // Sorted as texts: "1", "10", "2".
    platform::Task<std::vector<std::string>> speakerIds();
    platform::Task<std::vector<std::string>> sortedSpeakerIds();
    // The predicate runs inside the database, once per speaker; it must not call the database.
    platform::Task<std::vector<std::string>> speakerIds(Predicate predicate);
    platform::Task<std::vector<std::string>> permanentSpeakerIds();
    platform::Task<std::map<std::string, Speaker>> allSpeakers();
    platform::Task<std::vector<Speaker>> speakerList();
    platform::Task<GlobalStatistics> globalStatistics();

private:
    Speaker* find(const std::string& id);
    SpeakerMatch closest(const std::vector<float>& embedding) const;
    // The nearest speaker, searched with the kept sums of squares (made afresh when stale).
    SpeakerUtilities::NearestSpeaker nearest(const std::vector<float>& embedding) const;
    // Every change to the list or to an embedding other than through refine calls this.
    void speakersChanged() { squaresCurrent_ = false; }
    // Blends a matched embedding into the speaker (or only counts its duration), keeping its sum current.
    void refine(Speaker& speaker, const std::vector<float>& embedding, float duration, float distance);
    // The assignment itself: the matched or created speaker, or nothing.
    const Speaker* assign(const std::vector<float>& embedding, float speechDuration, std::optional<float> threshold);
    void updateExisting(const std::string& id, const std::vector<float>& embedding, float duration, float distance);
    std::optional<std::string> create(const std::vector<float>& embedding, std::optional<std::string> name,
                                      bool isPermanent, float duration, float distanceToClosest);
    void resetDatabase(bool keepPermanent);
    void remove(const std::string& id);
    void removeInactive(platform::Date cutoff, bool keepPermanent);
    // The numeric value of an id when the counters can take it; a value that
    // leaves no room for a next id is logged and left out.
    std::optional<std::int64_t> countableId(const std::string& id) const;
    std::vector<std::string> sortedIds(bool permanentOnly) const;

    AppLogger logger_{"SpeakerManager"};
    platform::Strand strand_;
    std::atomic<float> speakerThreshold_;
    std::atomic<float> embeddingThreshold_;
    std::atomic<float> minSpeechDuration_;
    std::atomic<float> minEmbeddingUpdateDuration_;
    // Touched only on the strand.
    std::vector<Speaker> speakers_;
    // SpeakerUtilities::embeddingSquares of each speaker's current embedding,
    // in list order, when squaresCurrent_: the search then computes dot products only.
    mutable std::vector<float> squares_;
    mutable bool squaresCurrent_ = false;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace auralith
