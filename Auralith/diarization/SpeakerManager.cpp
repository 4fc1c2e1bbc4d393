/*
 * Keeps the in-memory speaker database and assigns each incoming voice embedding to its nearest
 * known speaker by cosine distance, creating a new speaker when none is close enough. Every public
 * Task operation first resumes on strand_, so all of them run one at a time, and only then calls
 * the private helpers, which assume they already run inside the strand. The main path is
 * assignSpeaker → assign → nearest → refine or create. All of them share speakers_, the cache
 * squares_ (guarded by squaresCurrent_) and the counters nextSpeakerId_ and highestSpeakerId_.
 * speakersChanged() is called before steps that change which speakers exist or what they hold.
 */
#include "Auralith/diarization/SpeakerManager.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/SpeakerUtilities.h"
#include "platform/values/Number.h"

namespace auralith {

using platform::Task;

namespace {

// Distance reported with no id when there is no speaker to compare with, or when findSpeaker finds
// none within its limit.
constexpr float kInfiniteDistance = std::numeric_limits<float>::infinity();
// nextSpeakerId is always one more than a number in use, so a created id can
// be at most one below the largest integer, and a loaded or inserted id that
// the counters take must leave room for that created one as well.
constexpr std::int64_t kLargestCreatableId = std::numeric_limits<std::int64_t>::max() - 1;
// Example: with a largest int64 of 9223372036854775807, a created id may be at most ...806 and a
// counted id at most ...805, whose successor ...806 create can still hand out.
constexpr std::int64_t kLargestCountableId = kLargestCreatableId - 1;
// Passed as alpha to blendSegmentEmbedding, so the rebuilt embedding keeps 0.9 of the weight when
// refine blends in a segment.
constexpr float kHistoryAlpha = 0.9f;

std::string number(float value) { return platform::formatShortest(value); }

}  // namespace

// The strand built on the executor serialises every operation; the four limits are read back later
// through their accessors.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, platform::Executor& executor)
    : strand_(executor),
      speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// ---- Inside the strand

Speaker* SpeakerManager::find(const std::string& id) {
    // Linear search by exact id. The returned pointer points into speakers_ and becomes invalid
    // after any push_back or erase on it.
    const auto it = std::find_if(speakers_.begin(), speakers_.end(), [&](const Speaker& s) { return s.id() == id; });
    return it == speakers_.end() ? nullptr : &*it;
}

// Caches one squares value per speaker, so squares_[i] must always belong to speakers_[i]; the
// cache is rebuilt lazily only when needed.
SpeakerUtilities::NearestSpeaker SpeakerManager::nearest(const std::vector<float>& embedding) const {
    // The size check also catches a change in the number of speakers that did not clear
    // squaresCurrent_.
    if (!squaresCurrent_ || squares_.size() != speakers_.size()) {
        squares_.clear();
        for (const auto& s : speakers_) squares_.push_back(SpeakerUtilities::embeddingSquares(s.currentEmbedding));
        squaresCurrent_ = true;
    }
    // The match's speaker pointer, if any, points into speakers_.
    return SpeakerUtilities::nearestSpeaker(embedding, speakers_, squares_);
}

// On an empty database nearest yields no speaker, so the caller gets no id and an infinite
// distance.
SpeakerManager::SpeakerMatch SpeakerManager::closest(const std::vector<float>& embedding) const {
    const auto match = nearest(embedding);
    if (!match.speaker) return {std::nullopt, kInfiniteDistance};
    return {match.speaker->id(), match.distance};
}

// A close match (distance below embeddingThreshold) blends the embedding into the speaker's
// history under a fresh random segment id. A looser match only adds duration and touches
// updatedAt. Example: with a threshold of 0.3, a distance of 0.2 blends, while 0.35 only adds the
// duration.
void SpeakerManager::refine(Speaker& speaker, const std::vector<float>& embedding, float duration, float distance) {
    if (distance < embeddingThreshold()) {
        // An embedding too weak to use changes nothing, not even the duration.
        speaker.blendSegmentEmbedding(duration, embedding, platform::Uuid::random(), kHistoryAlpha);
        // The index comes from pointer arithmetic, so speaker must be an element of speakers_.
        // Refreshing just that entry keeps the cache valid without a full rebuild.
        const auto index = static_cast<std::size_t>(&speaker - speakers_.data());
        if (squaresCurrent_ && index < squares_.size())
            squares_[index] = SpeakerUtilities::embeddingSquares(speaker.currentEmbedding);
    } else {
        // The embedding and its history stay unchanged here; updateCount is not touched either.
        speaker.duration += duration;
        speaker.updatedAt = platform::Date::now();
    }
}

// An unknown id is logged and changes nothing.
void SpeakerManager::updateExisting(const std::string& id, const std::vector<float>& embedding, float duration,
                                    float distance) {
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    refine(*speaker, embedding, duration, distance);
}

// Only an id that numericSpeakerId accepts can move the counters. A name-like id such as "bob"
// yields nothing, and so does a number so large that no next id fits.
std::optional<std::int64_t> SpeakerManager::countableId(const std::string& id) const {
    const auto value = numericSpeakerId(id);
    if (!value) return std::nullopt;
    if (*value > kLargestCountableId) {
        logger_.warning("Speaker id " + id + " leaves no room for a next id; the id counters stay as they are");
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> SpeakerManager::create(const std::vector<float>& embedding,
                                                  std::optional<std::string> name, bool isPermanent, float duration,
                                                  float distanceToClosest) {
    // Normalised once, so the same vector seeds both the speaker's embedding and its first history
    // sample.
    const std::vector<float> normalized = l2Normalize(embedding);
    // The counter can name a speaker loaded or kept after it was set; never replace one.
    std::int64_t candidate = nextSpeakerId_;
    while (candidate <= kLargestCreatableId && find(std::to_string(candidate))) ++candidate;
    if (candidate > kLargestCreatableId) {
        logger_.error("No free speaker id left; no new speaker created");
        return std::nullopt;
    }
    const std::string id = std::to_string(candidate);
    // The counters move just past the chosen id; highestSpeakerId_ never goes down here.
    nextSpeakerId_ = candidate + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, candidate);

    const platform::Date now = platform::Date::now();
    // Without a name the speaker is called "Speaker <id>", for example "Speaker 5".
    Speaker speaker(id, name ? std::move(*name) : "Speaker " + id, normalized, duration, now, now, isPermanent);
    // Records the creation sample in the history, and currentEmbedding is rebuilt from that
    // history.
    speaker.appendEmbeddingSample(RawEmbedding(platform::Uuid::random(), normalized, now));
    speakers_.push_back(std::move(speaker));
    // When the cache is current, it is extended in step to stay aligned. When stale, nearest
    // rebuilds it anyway.
    if (squaresCurrent_) squares_.push_back(SpeakerUtilities::embeddingSquares(speakers_.back().currentEmbedding));
    // The logged distance is infinite when the database held no speakers.
    logger_.info("Created new speaker " + id + " (distance to closest: " + number(distanceToClosest) + ")");
    return id;
}

// Without keepPermanent everything goes and the counters restart at 1. With it, the counters are
// recomputed from the surviving countable ids. Example: survivors "2", "7" and "bob" give highest
// 7 and next 8.
void SpeakerManager::resetDatabase(bool keepPermanent) {
    speakersChanged();
    if (!keepPermanent) {
        speakers_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        std::erase_if(speakers_, [](const Speaker& s) { return !s.isPermanent; });
        std::int64_t highest = 0;
        for (const auto& s : speakers_) {
            if (const auto value = countableId(s.id())) highest = std::max(highest, *value);
        }
        highestSpeakerId_ = highest;
        nextSpeakerId_ = highest + 1;
    }
    logger_.info("Speaker database reset");
}

// Erases every speaker with that id and does nothing when there is none. Pointers into speakers_
// are invalid afterwards.
void SpeakerManager::remove(const std::string& id) {
    speakersChanged();
    std::erase_if(speakers_, [&](const Speaker& s) { return s.id() == id; });
}

// The ids are sorted as text, so "10" comes before "2".
std::vector<std::string> SpeakerManager::sortedIds(bool permanentOnly) const {
    std::vector<std::string> ids;
    for (const auto& s : speakers_) {
        if (!permanentOnly || s.isPermanent) ids.push_back(s.id());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- Operations

Task<std::int64_t> SpeakerManager::nextSpeakerId() {
    // Like every operation below, this one hops onto the strand before reading shared state.
    co_await platform::resumeOn(strand_);
    co_return nextSpeakerId_;
}

Task<std::int64_t> SpeakerManager::highestSpeakerId() {
    co_await platform::resumeOn(strand_);
    co_return highestSpeakerId_;
}

// Each incoming speaker is stored, skipped, merged or overwritten by mode. Afterwards both
// counters are derived only from the countable ids of the incoming speakers actually taken;
// speakers already stored are not counted, and create's probe loop skips any id that is taken.
Task<void> SpeakerManager::initializeKnownSpeakers(std::vector<Speaker> speakers, SpeakerInitializationMode mode,
                                                   bool preservePermanent) {
    co_await platform::resumeOn(strand_);
    speakersChanged();
    // Reset clears first, optionally keeping permanent speakers. Ids that survive the reset then
    // take the overwrite branch.
    if (mode == SpeakerInitializationMode::reset) resetDatabase(preservePermanent);
    std::int64_t highest = 0;
    for (auto& incoming : speakers) {
        // The id is copied because incoming may be moved from below.
        const std::string id = incoming.id();
        // An embedding of any length other than kEmbeddingSize is skipped entirely.
        if (incoming.currentEmbedding.size() != kEmbeddingSize) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                            std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        // Taken before the move so the log line can still report it.
        const std::size_t historySize = incoming.rawEmbeddings.size();
        Speaker* stored = find(id);
        if (!stored) {
            // Stored as given, without normalising and without touching the cache; the size check
            // in nearest then forces a rebuild.
            speakers_.push_back(std::move(incoming));
        } else if (mode == SpeakerInitializationMode::skip) {
            logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
            continue;
        } else if (mode == SpeakerInitializationMode::merge) {
            if (preservePermanent && stored->isPermanent) {
                logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored->id() +
                                " because the existing speaker is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            // The incoming name is passed as the new name, so the merged speaker takes it.
            stored->absorbSpeaker(incoming, incoming.name);
        } else {  // overwrite, and reset for ids that survived the reset
            if (preservePermanent && stored->isPermanent) {
                logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            *stored = std::move(incoming);
        }
        // Only speakers actually stored, merged or overwritten reach this line and count toward
        // the counters.
        if (const auto value = countableId(id)) highest = std::max(highest, *value);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(historySize) +
                     " raw embeddings");
    }
    // Replaces the counters outright rather than raising them; an empty or fully skipped list sets
    // next to 1.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = highest + 1;
    logger_.info("Initialized with " + std::to_string(speakers_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// A match strictly below the limit is refined. Otherwise a new speaker is created if the segment
// lasts at least minSpeechDuration. Example: with a limit of 0.65, a distance of 0.5 refines; a
// distance of 0.7 with 2 s of speech and a 1 s minimum creates. The returned pointer is valid only
// inside the strand.
const Speaker* SpeakerManager::assign(const std::vector<float>& embedding, float speechDuration,
                                     std::optional<float> threshold) {
    if (embedding.size() != kEmbeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return nullptr;
    }
    const std::vector<float> normalized = l2Normalize(embedding);
    const float limit = threshold.value_or(speakerThreshold());
    const auto match = nearest(normalized);
    if (match.speaker && match.distance < limit) {
        // Turns nearest's const pointer into a mutable reference through its index.
        Speaker& speaker = speakers_[static_cast<std::size_t>(match.speaker - speakers_.data())];
        refine(speaker, normalized, speechDuration, match.distance);
        return &speaker;
    }
    if (minSpeechDuration() <= speechDuration) {
        const auto id = create(normalized, std::nullopt, false, speechDuration, match.distance);
        // Looked up again by id because create's push_back may have moved the elements.
        return id ? find(*id) : nullptr;
    }
    logger_.debug("Audio segment too short (" + number(speechDuration) + "s) to create new speaker");
    return nullptr;
}

// Returns a copy, since assign's pointer is valid only until the database next changes.
Task<std::optional<Speaker>> SpeakerManager::assignSpeaker(std::vector<float> embedding, float speechDuration,
                                                           std::optional<float> threshold) {
    co_await platform::resumeOn(strand_);
    const Speaker* speaker = assign(embedding, speechDuration, threshold);
    if (!speaker) co_return std::nullopt;
    co_return *speaker;
}

Task<std::optional<std::string>> SpeakerManager::assignSpeakerId(std::vector<float> embedding, float speechDuration,
                                                                 std::optional<float> threshold) {
    co_await platform::resumeOn(strand_);
    const Speaker* speaker = assign(embedding, speechDuration, threshold);
    if (!speaker) co_return std::nullopt;
    co_return speaker->id();
}

// Unlike assign, this check accepts a distance equal to the limit; the embedding is used as given,
// with no size check or normalising.
Task<SpeakerManager::SpeakerMatch> SpeakerManager::findSpeaker(std::vector<float> embedding,
                                                               std::optional<float> threshold) {
    co_await platform::resumeOn(strand_);
    const float limit = threshold.value_or(speakerThreshold());
    const SpeakerMatch match = closest(embedding);
    if (match.id && match.distance <= limit) co_return match;
    co_return SpeakerMatch{std::nullopt, kInfiniteDistance};
}

// Checks every speaker without the cache and keeps those at or under the limit, closest first. The
// stable sort keeps database order for equal distances.
Task<std::vector<std::pair<std::string, float>>> SpeakerManager::findMatchingSpeakers(
    std::vector<float> embedding, std::optional<float> threshold) {
    co_await platform::resumeOn(strand_);
    const float limit = threshold.value_or(speakerThreshold());
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& s : speakers_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, s.currentEmbedding);
        if (distance <= limit) matches.emplace_back(s.id(), distance);
    }
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    co_return matches;
}

Task<SpeakerManager::SpeakerMatch> SpeakerManager::findClosestSpeaker(std::vector<float> embedding) {
    co_await platform::resumeOn(strand_);
    co_return closest(embedding);
}

Task<void> SpeakerManager::updateExistingSpeaker(std::string id, std::vector<float> embedding, float duration,
                                                 float distance) {
    co_await platform::resumeOn(strand_);
    updateExisting(id, embedding, duration, distance);
}

Task<std::optional<std::string>> SpeakerManager::createSpeaker(std::vector<float> embedding,
                                                               std::optional<std::string> name, bool isPermanent,
                                                               float duration, float distanceToClosest) {
    co_await platform::resumeOn(strand_);
    co_return create(embedding, std::move(name), isPermanent, duration, distanceToClosest);
}

Task<void> SpeakerManager::upsertSpeaker(Speaker speaker) {
    // The Speaker's name is always passed, so an existing speaker's name is always replaced.
    co_await upsertSpeaker(speaker.id(), speaker.name, std::move(speaker.currentEmbedding), speaker.duration,
                           std::move(speaker.rawEmbeddings), speaker.updateCount, speaker.createdAt,
                           speaker.updatedAt, speaker.isPermanent);
}

// An existing speaker gets its embedding, duration, history, update count and updatedAt
// overwritten. Its createdAt is kept, its name is kept when none is given, and isPermanent can be
// set but never cleared here. A new speaker is named after its id by default.
Task<void> SpeakerManager::upsertSpeaker(std::string id, std::optional<std::string> name,
                                         std::vector<float> currentEmbedding, float duration,
                                         std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                         std::optional<platform::Date> createdAt,
                                         std::optional<platform::Date> updatedAt, bool isPermanent) {
    co_await platform::resumeOn(strand_);
    speakersChanged();
    const platform::Date now = platform::Date::now();
    if (Speaker* stored = find(id)) {
        stored->currentEmbedding = std::move(currentEmbedding);
        stored->duration = duration;
        stored->rawEmbeddings = std::move(rawEmbeddings);
        stored->updateCount = updateCount;
        stored->updatedAt = updatedAt.value_or(now);
        if (name) stored->name = std::move(*name);
        if (isPermanent) stored->isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        co_return;
    }
    // The new speaker goes through the constructor, which stores the embedding normalised, while
    // the update path above stores it as passed.
    Speaker speaker(id, name ? std::move(*name) : id, currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speakers_.push_back(std::move(speaker));
    // Only a countable id raises the counters, and they only ever grow here.
    if (const auto value = countableId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = std::max(nextSpeakerId_, *value + 1);
    }
    logger_.info("Inserted new speaker: " + id);
}

Task<void> SpeakerManager::markSpeakerPermanent(std::string id) {
    co_await platform::resumeOn(strand_);
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        co_return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

Task<void> SpeakerManager::revokePermanence(std::string id) {
    co_await platform::resumeOn(strand_);
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        co_return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

Task<void> SpeakerManager::revokeAllPermanence() {
    co_await platform::resumeOn(strand_);
    for (auto& s : speakers_) s.isPermanent = false;
}

// Nothing happens for equal ids, for an unknown source or destination, or when stopIfPermanent is
// set and the source is permanent.
Task<void> SpeakerManager::mergeSpeaker(std::string sourceId, std::string destinationId,
                                        std::optional<std::string> newName, bool stopIfPermanent) {
    co_await platform::resumeOn(strand_);
    if (sourceId == destinationId) co_return;
    Speaker* source = find(sourceId);
    Speaker* destination = find(destinationId);
    if (!source || !destination) co_return;
    if (stopIfPermanent && source->isPermanent) co_return;
    speakersChanged();
    // Absorbing must come before remove, because erasing the source can shift the destination and
    // invalidate its pointer.
    destination->absorbSpeaker(*source, std::move(newName));
    remove(sourceId);
}

// Checks each unordered pair once, in database order. Each result is (source, destination) in the
// order mergeSpeaker takes them. Example: for ids "1" and "2" with neither permanent, the pair is
// ("2","1"); if only "2" is permanent, it is ("1","2").
Task<std::vector<std::pair<std::string, std::string>>> SpeakerManager::findMergeablePairs(
    std::optional<float> threshold, bool excludeIfBothPermanent) {
    co_await platform::resumeOn(strand_);
    const float limit = threshold.value_or(speakerThreshold());
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> ids;
    for (const auto& s : speakers_) ids.push_back(s.id());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Speaker* a = find(ids[i]);
        if (!a) {
            logger_.error("ID " + ids[i] + " not found in speakerDatabase");
            continue;
        }
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            const Speaker* b = find(ids[j]);
            if (!b) {
                logger_.error("ID " + ids[j] + " not found in speakerDatabase");
                continue;
            }
            if (excludeIfBothPermanent && a->isPermanent && b->isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + ids[i] + " and " + ids[j] + " as both are permanent");
                continue;
            }
            // Unlike findMatchingSpeakers, a pair at exactly the limit is not proposed.
            if (SpeakerUtilities::cosineDistance(a->currentEmbedding, b->currentEmbedding) < limit) {
                // A permanent speaker goes second, as the one the other merges into.
                if (b->isPermanent) {
                    pairs.emplace_back(ids[i], ids[j]);
                } else {
                    pairs.emplace_back(ids[j], ids[i]);
                }
            }
        }
    }
    co_return pairs;
}

// The permanence check comes before the existence check, so a missing id always reaches the second
// warning.
Task<void> SpeakerManager::removeSpeaker(std::string id, bool keepIfPermanent) {
    co_await platform::resumeOn(strand_);
    const Speaker* speaker = find(id);
    if (keepIfPermanent && speaker && speaker->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        co_return;
    }
    if (!speaker) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        co_return;
    }
    remove(id);
    logger_.info("Removing speaker: " + id);
}

Task<void> SpeakerManager::removeInactiveSpeakers(platform::Date cutoff, bool keepPermanent) {
    co_await platform::resumeOn(strand_);
    removeInactive(cutoff, keepPermanent);
}

// Example: 3600 seconds removes every speaker not updated within the last hour.
Task<void> SpeakerManager::removeInactiveSpeakers(double inactivitySeconds, bool keepPermanent) {
    co_await platform::resumeOn(strand_);
    removeInactive(platform::Date::now().addingTimeInterval(-inactivitySeconds), keepPermanent);
}

// Walks a copy because remove erases from speakers_ during the loop. A speaker updated exactly at
// the cutoff stays.
void SpeakerManager::removeInactive(platform::Date cutoff, bool keepPermanent) {
    const std::vector<Speaker> snapshot = speakers_;
    for (const auto& s : snapshot) {
        if (s.updatedAt < cutoff && !(keepPermanent && s.isPermanent)) {
            remove(s.id());
            logger_.info("Removing speaker " + s.id() + " due to inactivity");
        }
    }
}

Task<void> SpeakerManager::removeSpeakers(Predicate predicate, bool keepPermanent) {
    co_await platform::resumeOn(strand_);
    // Walks a copy because remove erases from speakers_ during the loop.
    const std::vector<Speaker> snapshot = speakers_;
    for (const auto& s : snapshot) {
        if (predicate(s) && !(keepPermanent && s.isPermanent)) {
            remove(s.id());
            logger_.info("Removing speaker " + s.id() + " based on predicate");
        }
    }
}

Task<void> SpeakerManager::removeSpeakers(Predicate predicate) {
    // This overload always spares permanent speakers.
    co_await removeSpeakers(std::move(predicate), true);
}

Task<void> SpeakerManager::reset(bool keepPermanent) {
    co_await platform::resumeOn(strand_);
    resetDatabase(keepPermanent);
}

// Moves only the first sample carrying the segment id, from one speaker's history to the end of
// the other's. Any later duplicates stay where they are.
Task<bool> SpeakerManager::reassignSegment(platform::Uuid segmentId, std::string fromId, std::string toId) {
    co_await platform::resumeOn(strand_);
    Speaker* from = find(fromId);
    Speaker* to = find(toId);
    if (!from || !to) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        co_return false;
    }
    const auto it = std::find_if(from->rawEmbeddings.begin(), from->rawEmbeddings.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
    if (it == from->rawEmbeddings.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        co_return false;
    }
    // The sample moves as it is; neither speaker's embedding is recomputed.
    RawEmbedding moved = *it;
    from->rawEmbeddings.erase(it);
    to->rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    co_return true;
}

Task<bool> SpeakerManager::hasSpeaker(std::string id) {
    co_await platform::resumeOn(strand_);
    co_return find(id) != nullptr;
}

Task<std::optional<Speaker>> SpeakerManager::getSpeaker(std::string id) {
    co_await platform::resumeOn(strand_);
    const Speaker* speaker = find(id);
    if (!speaker) co_return std::nullopt;
    co_return *speaker;
}

Task<std::int64_t> SpeakerManager::speakerCount() {
    co_await platform::resumeOn(strand_);
    co_return static_cast<std::int64_t>(speakers_.size());
}

Task<std::vector<std::string>> SpeakerManager::speakerIds() {
    co_await platform::resumeOn(strand_);
    co_return sortedIds(false);
}

// Gives the same result as speakerIds().
Task<std::vector<std::string>> SpeakerManager::sortedSpeakerIds() {
    co_await platform::resumeOn(strand_);
    co_return sortedIds(false);
}

// Keeps database order; unlike the other id lists, this one is not sorted.
Task<std::vector<std::string>> SpeakerManager::speakerIds(Predicate predicate) {
    co_await platform::resumeOn(strand_);
    std::vector<std::string> ids;
    for (const auto& s : speakers_) {
        if (predicate(s)) ids.push_back(s.id());
    }
    co_return ids;
}

Task<std::vector<std::string>> SpeakerManager::permanentSpeakerIds() {
    co_await platform::resumeOn(strand_);
    co_return sortedIds(true);
}

// When ids repeat, emplace keeps the first speaker and drops the rest.
Task<std::map<std::string, Speaker>> SpeakerManager::allSpeakers() {
    co_await platform::resumeOn(strand_);
    std::map<std::string, Speaker> all;
    for (const auto& s : speakers_) all.emplace(s.id(), s);
    co_return all;
}

Task<std::vector<Speaker>> SpeakerManager::speakerList() {
    co_await platform::resumeOn(strand_);
    co_return speakers_;
}

// An empty database returns default statistics without logging. The average is total updates
// divided by the speaker count and then by 10, capped at 1 in the result but logged uncapped.
// Example: update counts 5, 10 and 30 give 45/3/10 = 1.5, logged as 1.50 and returned as 1.0.
Task<SpeakerManager::GlobalStatistics> SpeakerManager::globalStatistics() {
    co_await platform::resumeOn(strand_);
    if (speakers_.empty()) co_return GlobalStatistics{};
    float totalDuration = 0;
    std::int64_t updates = 0;
    std::int64_t withHistory = 0;
    for (const auto& s : speakers_) {
        totalDuration += s.duration;
        updates += s.updateCount;
        if (!s.rawEmbeddings.empty()) ++withHistory;
    }
    const auto count = static_cast<std::int64_t>(speakers_.size());
    const float average = static_cast<float>(updates) / static_cast<float>(count) / 10.0f;
    logger_.info(fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.2f}, With history: {}",
                             count, totalDuration, average, withHistory));
    co_return GlobalStatistics{count, totalDuration, std::min(average, 1.0f), withHistory};
}

}  // namespace auralith
