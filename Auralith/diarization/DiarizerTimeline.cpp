/*
 * Turns per-frame speaker-activity predictions into segments for each speaker slot and keeps the
 * prediction history. Predictions are frame-major, holding numSpeakers values per frame. Finalized
 * predictions advance finalizedCursorFrame_ and a per-slot state machine (scratches_) that carries
 * open and waiting segments across chunks. Tentative predictions run through a throwaway copy of
 * that state, so tentative segments are rebuilt from scratch with every chunk. Segments are handed
 * to DiarizerSpeaker objects, which are created on first use for a slot. mutex_ guards the
 * timeline state, and each *HoldingLock variant takes a Lock its caller already holds. speakers()
 * reads an immutable published map swapped under publishedMutex_, so readers never take mutex_.
 */
#include "Auralith/diarization/DiarizerTimeline.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace auralith {

namespace {

using platform::fail;
using platform::Result;
using platform::Status;

// Integer division: for example, 7 values with 2 speakers give 3 frames, and the odd value is
// ignored. Zero speakers give 0 instead of dividing by zero.
std::int64_t countOf(std::size_t values, std::int64_t numSpeakers) {
    return numSpeakers > 0 ? static_cast<std::int64_t>(values) / numSpeakers : 0;
}

// A snapshot carries one scratch per slot, so its count must equal the configured numSpeakers.
Status checkScratches(const DiarizerTimelineSnapshot& snapshot, const DiarizerTimelineConfig& config) {
    const auto count = static_cast<std::int64_t>(snapshot.scratches.size());
    if (count != config.numSpeakers)
        return fail(toError(DiarizerTimelineError::misalignedSnapshotScratches(count, config.numSpeakers)));
    return platform::ok();
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The stored value at `k + speaker` when k lies inside the array, else NaN.
float storedValue(const std::vector<float>& values, __int128 k, std::int64_t speaker, std::int64_t numSpeakers) {
    // k is checked to be inside the array before speaker is added. The 128-bit type keeps both the
    // offset arithmetic and these comparisons from overflowing.
    if (k < 0 || k >= static_cast<__int128>(values.size()) || speaker < 0 || speaker >= numSpeakers) return kNaN;
    const auto index = k + speaker;
    if (index >= static_cast<__int128>(values.size())) return kNaN;
    return values[static_cast<std::size_t>(index)];
}

}  // namespace

// Every slot starts with a default scratch, not speaking and with no waiting segment.
DiarizerTimeline::DiarizerTimeline(const DiarizerTimelineConfig& config)
    : config_(config), scratches_(static_cast<std::size_t>(config.numSpeakers)) {}

// The config is validated before anything is built. The constructor is private, which is why the
// pointer is made with new rather than make_shared.
Result<std::shared_ptr<DiarizerTimeline>> DiarizerTimeline::create(const DiarizerTimelineConfig& config) {
    if (auto valid = config.validate(); !valid) return fail(valid.error());
    return std::shared_ptr<DiarizerTimeline>(new DiarizerTimeline(config));
}

// Speakers are restored only when the config stores segments, and each gets a new id through the
// snapshot constructor. Publishing makes them visible to speakers().
Result<std::shared_ptr<DiarizerTimeline>> DiarizerTimeline::fromSnapshot(const Snapshot& snapshot,
                                                                         const DiarizerTimelineConfig& config) {
    if (auto valid = config.validate(); !valid) return fail(valid.error());
    if (auto fits = checkScratches(snapshot, config); !fits) return fail(fits.error());
    auto timeline = std::shared_ptr<DiarizerTimeline>(new DiarizerTimeline(config));
    timeline->finalized_ = snapshot.finalizedPredictions;
    timeline->tentative_ = snapshot.tentativePredictions;
    timeline->finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    timeline->scratches_ = snapshot.scratches;
    if (config.storeSegments)
        for (const auto& [slot, speaker] : snapshot.speakers)
            timeline->speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(speaker));
    timeline->publishSpeakers();
    return timeline;
}

Result<std::shared_ptr<DiarizerTimeline>> DiarizerTimeline::fromConfiguredSnapshot(
    const ConfiguredSnapshot& configured) {
    return fromSnapshot(configured.snapshot, configured.config);
}

// The lock is held across the whole rebuild, so no reader sees the timeline half built. No
// speakers exist yet, which is why keepingSpeakers is false.
Result<std::shared_ptr<DiarizerTimeline>> DiarizerTimeline::fromPredictions(std::vector<float> finalizedPredictions,
                                                                            std::vector<float> tentativePredictions,
                                                                            const DiarizerTimelineConfig& config,
                                                                            bool finalize) {
    auto timeline = create(config);
    if (!timeline) return timeline;
    auto lock = (*timeline)->lock();
    auto built = (*timeline)->rebuildHoldingLock(lock, std::move(finalizedPredictions),
                                                 std::move(tentativePredictions), false, finalize);
    if (!built) return fail(built.error());
    lock.unlock();
    return timeline;
}

// MARK: reads

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard lock(mutex_);
    return finalized_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard lock(mutex_);
    return tentative_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard lock(mutex_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard lock(mutex_);
    return countOf(tentative_.size(), config_.numSpeakers);
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard lock(mutex_);
    return finalizedCursorFrame_ + countOf(tentative_.size(), config_.numSpeakers);
}

// Only the shared pointer is copied under publishedMutex_; the map copy happens outside it. The
// returned map shares its speaker objects with the timeline.
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::shared_ptr<const SpeakerMap> published;
    {
        std::lock_guard lock(publishedMutex_);
        published = publishedSpeakers_;
    }
    return *published;
}

// The new map is built before publishedMutex_ is taken. After the swap, the old map is released
// once the last reader drops it.
void DiarizerTimeline::publishSpeakers() {
    auto published = std::make_shared<const SpeakerMap>(speakers_);
    std::lock_guard lock(publishedMutex_);
    publishedSpeakers_.swap(published);
}

// mutex_ is held while each speaker's own lock is taken. This is the timeline-then-speaker order
// that the speakers rely on.
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard lock(mutex_);
    for (const auto& [slot, speaker] : speakers_)
        if (speaker->hasSegments()) return true;
    return false;
}

// Frames × frameDurationSeconds: for example, 25 frames at 0.08 s give 2.0 s. This is read through
// numFinalizedFrames(), which takes the lock.
float DiarizerTimeline::finalizedDuration() const {
    return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
    return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const { return static_cast<float>(numFrames()) * config_.frameDurationSeconds; }

// The stored finalized values may have been trimmed from the front, so the index is counted back
// from the end. With 2 speakers, cursor 100 and 20 stored values (frames 90–99), frame 95 gives k
// = 20 − 10 = 10, and speaker 1 reads index 11. Trimmed frames give k < 0 and frames at or past
// the cursor give k ≥ size; both return NaN.
float DiarizerTimeline::finalizedPrediction(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const __int128 k = static_cast<__int128>(finalized_.size()) +
                       (static_cast<__int128>(frame) - finalizedCursorFrame_) * config_.numSpeakers;
    return storedValue(finalized_, k, speaker, config_.numSpeakers);
}

// Tentative frames are numbered from the finalized cursor. For example, with cursor 100 and 2
// speakers, frame 101 starts at index 2.
float DiarizerTimeline::tentativePrediction(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const __int128 k = (static_cast<__int128>(frame) - finalizedCursorFrame_) * config_.numSpeakers;
    return storedValue(tentative_, k, speaker, config_.numSpeakers);
}

// MARK: steps

void DiarizerTimeline::checkHeld(const Lock& held) const {
    // Checked only in builds where assert is active. The void cast keeps the parameter from being
    // reported unused when it is not.
    assert(held.owns_lock() && held.mutex() == &mutex_);
    (void)held;
}

std::int64_t DiarizerTimeline::finalizedCursorFrameHoldingLock(const Lock& held) const {
    checkHeld(held);
    return finalizedCursorFrame_;
}

Status DiarizerTimeline::validatePredictions(const Lock& held, std::span<const float> finalizedPredictions,
                                             std::span<const float> tentativePredictions) const {
    checkHeld(held);
    const auto n = config_.numSpeakers;
    // With zero speakers, only empty arrays are accepted.
    auto fits = [n](std::size_t length) {
        return n > 0 ? static_cast<std::int64_t>(length) % n == 0 : length == 0;
    };
    if (!fits(finalizedPredictions.size()))
        return fail(toError(DiarizerTimelineError::misalignedFinalizedPredictions(
            static_cast<std::int64_t>(finalizedPredictions.size()), n)));
    if (!fits(tentativePredictions.size()))
        return fail(toError(DiarizerTimelineError::misalignedTentativePredictions(
            static_cast<std::int64_t>(tentativePredictions.size()), n)));
    return platform::ok();
}

// An empty maxStoredFrames keeps everything. Otherwise only the newest frames are kept: with a
// maximum of 100 frames and 3 speakers, the newest 300 values stay and older ones are erased from
// the front.
void DiarizerTimeline::trimStoredPredictions(const Lock& held) {
    checkHeld(held);
    if (!config_.maxStoredFrames) return;
    const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames * config_.numSpeakers);
    if (finalized_.size() > keep)
        finalized_.erase(finalized_.begin(), finalized_.begin() + static_cast<std::ptrdiff_t>(finalized_.size() - keep));
}

// The chunk is taken to start at the current finalized cursor, and the frame counts come from the
// array lengths.
Result<DiarizerTimelineUpdate> DiarizerTimeline::addChunk(std::vector<float> finalizedPredictions,
                                                          std::vector<float> tentativePredictions) {
    auto lock = this->lock();
    const auto n = config_.numSpeakers;
    const auto finalizedCount = countOf(finalizedPredictions.size(), n);
    const auto tentativeCount = countOf(tentativePredictions.size(), n);
    return addChunkHoldingLock(lock, DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                                         finalizedCount, std::move(tentativePredictions),
                                                         tentativeCount));
}

Result<DiarizerTimelineUpdate> DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    auto lock = this->lock();
    return addChunkHoldingLock(lock, std::move(chunk));
}

Result<DiarizerTimelineUpdate> DiarizerTimeline::addChunkHoldingLock(const Lock& held, DiarizerChunkResult chunk) {
    if (auto valid = validatePredictions(held, chunk.finalizedPredictions(), chunk.tentativePredictions()); !valid)
        return fail(valid.error());
    // The optional is compared with 0, so finalized values are stored when the limit is unset or
    // nonzero. They are skipped only when the limit is exactly 0.
    if (config_.maxStoredFrames != 0) {
        finalized_.insert(finalized_.end(), chunk.finalizedPredictions().begin(), chunk.finalizedPredictions().end());
        trimStoredPredictions(held);
    }
    tentative_.assign(chunk.tentativePredictions().begin(), chunk.tentativePredictions().end());

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    // The finalized pass runs with the old cursor and must come before the cursor advances. The
    // tentative pass then numbers its frames right after the new finalized ones.
    build(chunk.finalizedPredictions(), BuildMode::finalized, finalizedSegments, tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount();
    build(chunk.tentativePredictions(), BuildMode::tentative, finalizedSegments, tentativeSegments);
    // Each speaker's tentative list is replaced, so a speaker with no segment in this chunk loses
    // its stale tentative ones.
    deliver(finalizedSegments, tentativeSegments, true);
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments), std::move(chunk));
}

void DiarizerTimeline::finalize() {
    auto lock = this->lock();
    finalizeHoldingLock(lock);
}

// The tentative predictions become finalized and the cursor moves past them. Each speaker moves
// its tentative segments to its finalized list with their flags unchanged. The scratches are not
// updated.
void DiarizerTimeline::finalizeHoldingLock(const Lock& held) {
    checkHeld(held);
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    finalizedCursorFrame_ += countOf(tentative_.size(), config_.numSpeakers);
    tentative_.clear();
    for (auto& [slot, speaker] : speakers_) speaker->finalizeTentativeSegments();
    trimStoredPredictions(held);
}

// MARK: resets

void DiarizerTimeline::resetStreamLocked() {
    // The caller must hold mutex_. Resetting the scratches drops any open or waiting segment along
    // with the frame history.
    finalized_.clear();
    tentative_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    auto lock = this->lock();
    resetHoldingLock(lock, keepingSpeakers);
}

// With keepingSpeakers, every speaker stays but loses its segments; otherwise the speaker map is
// emptied.
void DiarizerTimeline::resetHoldingLock(const Lock& held, bool keepingSpeakers) {
    checkHeld(held);
    resetKeeping([keepingSpeakers](const auto&) { return keepingSpeakers; });
}

// The caller must hold mutex_, and `keep` runs under it. A kept speaker retains its name, slot and
// id but loses all its segments, and the new map is published.
void DiarizerTimeline::resetKeeping(const std::function<bool(const std::shared_ptr<DiarizerSpeaker>&)>& keep) {
    resetStreamLocked();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (keep(it->second)) {
            it->second->clearSegments();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
    publishSpeakers();
}

// Speakers are compared by pointer identity. A speaker whose slot was reassigned to a new object
// in the meantime is therefore dropped.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    // The caller's predicate runs outside the lock; a speaker that joins in
    // the meantime was not accepted and goes.
    std::vector<std::shared_ptr<DiarizerSpeaker>> kept;
    for (const auto& [slot, speaker] : speakers())
        if (keep(*speaker)) kept.push_back(speaker);
    auto lock = this->lock();
    resetKeeping([&](const std::shared_ptr<DiarizerSpeaker>& speaker) {
        return std::find(kept.begin(), kept.end(), speaker) != kept.end();
    });
}

// The predicates that read a speaker's name or segments take that speaker's lock while mutex_ is
// held.
void DiarizerTimeline::reset(KeptOnReset kept) {
    auto lock = this->lock();
    switch (kept) {
        case KeptOnReset::nothing: resetKeeping([](const auto&) { return false; }); break;
        case KeptOnReset::allSpeakers: resetKeeping([](const auto&) { return true; }); break;
        case KeptOnReset::namedSpeakers: resetKeeping([](const auto& s) { return s->name().has_value(); }); break;
        case KeptOnReset::speakersWithoutSegments: resetKeeping([](const auto& s) { return !s->hasSegments(); }); break;
        case KeptOnReset::speakersWithSegments: resetKeeping([](const auto& s) { return s->hasSegments(); }); break;
    }
}

// MARK: rebuild, snapshot, restore

Result<DiarizerTimelineUpdate> DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions,
                                                         bool keepingSpeakers, bool finalize) {
    // Takes mutex_ and hands it to rebuildHoldingLock.
    auto lock = this->lock();
    return rebuildHoldingLock(lock, std::move(finalizedPredictions), std::move(tentativePredictions),
                              keepingSpeakers, finalize);
}

Result<DiarizerTimelineUpdate> DiarizerTimeline::rebuildHoldingLock(const Lock& held,
                                                                    std::vector<float> finalizedPredictions,
                                                                    std::vector<float> tentativePredictions,
                                                                    bool keepingSpeakers, bool finalize) {
    // Validation happens before the reset, so misaligned input fails with the timeline left as it
    // was.
    if (auto valid = validatePredictions(held, finalizedPredictions, tentativePredictions); !valid)
        return fail(valid.error());
    resetHoldingLock(held, keepingSpeakers);
    finalized_ = finalizedPredictions;
    tentative_ = tentativePredictions;

    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    // The cursor is 0 after the reset, so finalized frames are numbered from 0. Delivery appends
    // rather than replaces, because the speakers were just cleared.
    buildSegments(held, finalizedPredictions, BuildMode::finalized, finalizedSegments, tentativeSegments);
    const auto finalizedCount = countOf(finalizedPredictions.size(), config_.numSpeakers);
    const auto tentativeCount = countOf(tentativePredictions.size(), config_.numSpeakers);
    finalizedCursorFrame_ = finalizedCount;
    buildSegments(held, tentativePredictions, BuildMode::tentative, finalizedSegments, tentativeSegments);
    // With finalize, the speakers move their tentative segments to finalized ones, but the
    // returned update still lists them as tentative with their flags unset.
    if (finalize)
        finalizeHoldingLock(held);
    else
        trimStoredPredictions(held);
    return DiarizerTimelineUpdate(std::move(finalizedSegments), std::move(tentativeSegments),
                                  DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedCount,
                                                      std::move(tentativePredictions), tentativeCount));
}

// Each speaker's lock is taken while mutex_ is held, so the prediction state and all speakers are
// captured at one consistent moment.
DiarizerTimeline::Snapshot DiarizerTimeline::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot s;
    for (const auto& [slot, speaker] : speakers_) s.speakers.emplace(slot, speaker->snapshot());
    s.finalizedPredictions = finalized_;
    s.tentativePredictions = tentative_;
    s.numFinalizedFrames = finalizedCursorFrame_;
    s.scratches = scratches_;
    return s;
}

// Only slots present both here and in the snapshot are restored. A snapshot slot with no current
// speaker is not recreated. keepingCurrentSpeakers also keeps the current names, and without it
// speakers absent from the snapshot are removed.
Status DiarizerTimeline::restore(const Snapshot& snapshot, bool keepingCurrentSpeakers) {
    if (auto fits = checkScratches(snapshot, config_); !fits) return fits;
    std::lock_guard lock(mutex_);
    finalized_ = snapshot.finalizedPredictions;
    tentative_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    for (const auto& [slot, frozen] : snapshot.speakers) {
        auto it = speakers_.find(slot);
        if (it != speakers_.end()) it->second->restore(frozen, keepingCurrentSpeakers);
    }
    if (!keepingCurrentSpeakers)
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    publishSpeakers();
    return platform::ok();
}

// MARK: speaker slots

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> slot) const {
    // An explicit slot is only range-checked and may already be taken. Otherwise the lowest free
    // slot is chosen: for example, with 3 slots and 0 and 2 taken, slot 1. A full timeline yields
    // nothing.
    if (slot) {
        if (*slot < 0 || *slot >= config_.numSpeakers) return std::nullopt;
        return slot;
    }
    for (std::int64_t s = 0; s < config_.numSpeakers; ++s)
        if (!speakers_.contains(s)) return s;
    return std::nullopt;
}

// Returns null when segments are not stored or no slot is available. An occupied slot keeps its
// speaker, which is renamed (an empty name clears it); since the map is unchanged, nothing is
// republished.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::addSpeaker(std::optional<std::string> name,
                                                              std::optional<std::int64_t> slot) {
    std::lock_guard lock(mutex_);
    if (!config_.storeSegments) return nullptr;
    auto chosen = chooseSlot(slot);
    if (!chosen) return nullptr;
    if (auto it = speakers_.find(*chosen); it != speakers_.end()) {
        it->second->setName(std::move(name));
        return it->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), *chosen, std::move(name));
    speakers_.emplace(*chosen, speaker);
    publishSpeakers();
    return speaker;
}

// The new speaker replaces whoever held the slot. When inheriting, a run still open in that slot
// hands over its last emitted segment if it starts at or after the run's start. Otherwise the
// scratch is cleared so the next onset starts fresh. The former speaker keeps its other segments
// but leaves the map.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                              std::optional<std::int64_t> slot,
                                                              bool inheritingOpenSegment) {
    std::lock_guard lock(mutex_);
    if (!config_.storeSegments || !speaker) return nullptr;
    auto chosen = chooseSlot(slot);
    if (!chosen) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*chosen)];
    if (inheritingOpenSegment) {
        auto former = speakers_.find(*chosen);
        if (scratch.speaking && former != speakers_.end()) {
            const auto openStart = scratch.startFrame;
            // The open segment was emitted tentatively and starts at the run's start.
            auto open = former->second->popLastSegment(
                [openStart](const DiarizerSegment& segment) { return segment.startFrame >= openStart; });
            if (open) speaker->append(std::move(*open));
        }
    } else {
        scratch = SegmentScratch{};
    }
    speakers_[*chosen] = speaker;
    publishSpeakers();
    speaker->setIndex(*chosen);
    return speaker;
}

// With resettingState, the slot's scratch is cleared even when no speaker holds the slot.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t slot, bool resettingState) {
    std::lock_guard lock(mutex_);
    if (slot < 0 || slot >= config_.numSpeakers) return nullptr;
    if (resettingState) scratches_[static_cast<std::size_t>(slot)] = SegmentScratch{};
    auto it = speakers_.find(slot);
    if (it == speakers_.end()) return nullptr;
    auto speaker = std::move(it->second);
    speakers_.erase(it);
    publishSpeakers();
    return speaker;
}

// MARK: segment builder

void DiarizerTimeline::emit(std::int64_t slot, const SegmentScratch& w, BuildMode mode,
                            std::vector<DiarizerSegment>& finalizedSegments,
                            std::vector<DiarizerSegment>& tentativeSegments) {
    const bool finalized = mode == BuildMode::finalized;
    // The mean activity over the segment's active frames: for example, a sum of 1.5 over 3 frames
    // gives 0.5. A segment with no active frames gets 0.
    const float activity = w.activeFrameCount < 1 ? 0.0f : w.activitySum / static_cast<float>(w.activeFrameCount);
    (finalized ? finalizedSegments : tentativeSegments)
        .emplace_back(slot, w.startFrame, w.endFrame, finalized, config_.frameDurationSeconds, activity);
}

// pending_ holds one reusable bucket per slot, and segments are grouped by their speakerIndex. A
// speaker is created for each slot that received segments but had none. Every speaker then
// receives its own bucket, or an empty list when segments are not stored.
void DiarizerTimeline::deliver(const std::vector<DiarizerSegment>& finalizedSegments,
                               const std::vector<DiarizerSegment>& tentativeSegments, bool replacingTentative) {
    if (config_.storeSegments) {
        pending_.resize(static_cast<std::size_t>(config_.numSpeakers));
        for (const auto* list : {&finalizedSegments, &tentativeSegments})
            for (const auto& segment : *list) pending_[static_cast<std::size_t>(segment.speakerIndex)].push_back(segment);
        bool created = false;
        for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
            if (pending_[static_cast<std::size_t>(slot)].empty() || speakers_.contains(slot)) continue;
            speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), slot));
            created = true;
        }
        if (created) publishSpeakers();
    }
    static const std::vector<DiarizerSegment> kNone;
    for (auto& [slot, speaker] : speakers_) {
        const bool inRange = slot >= 0 && slot < config_.numSpeakers && config_.storeSegments;
        const auto& segments = inRange ? pending_[static_cast<std::size_t>(slot)] : kNone;
        if (replacingTentative) {
            speaker->replaceTentativeAndAppend(segments);
        } else {
            for (const auto& segment : segments) speaker->append(segment);
        }
    }
    // The buckets are cleared but keep their capacity for the next chunk.
    for (auto& list : pending_) list.clear();
}

// Unlike addChunk, this delivers each pass by appending, then adds the pass's segments to the
// caller's accumulated lists.
void DiarizerTimeline::buildSegments(const Lock& held, std::span<const float> predictions, BuildMode mode,
                                     std::vector<DiarizerSegment>& finalizedSegments,
                                     std::vector<DiarizerSegment>& tentativeSegments) {
    checkHeld(held);
    std::vector<DiarizerSegment> newFinalized;
    std::vector<DiarizerSegment> newTentative;
    build(predictions, mode, newFinalized, newTentative);
    deliver(newFinalized, newTentative, false);
    finalizedSegments.insert(finalizedSegments.end(), newFinalized.begin(), newFinalized.end());
    tentativeSegments.insert(tentativeSegments.end(), newTentative.begin(), newTentative.end());
}

// A hysteresis state machine runs per slot. An onset needs p above onsetThreshold, and a run
// continues while p is at least offsetThreshold. Runs are padded by onsetPadFrames before and
// offsetPadFrames after. A closed run waits in the scratch (hasSegment) so that an onset within
// minFramesOff can merge into it. The startFrame, endFrame and activity fields describe the
// possibly merged segment; the unmerged* fields describe the current run only.
void DiarizerTimeline::build(std::span<const float> predictions, BuildMode mode,
                             std::vector<DiarizerSegment>& finalizedSegments,
                             std::vector<DiarizerSegment>& tentativeSegments) {
    const bool finalized = mode == BuildMode::finalized;
    // An empty tentative pass still reaches the end-of-chunk handling, which re-emits a waiting
    // segment as tentative.
    if (finalized && predictions.empty()) return;
    const std::int64_t n = config_.numSpeakers;
    if (n < 1) return;
    const std::int64_t frames = static_cast<std::int64_t>(predictions.size()) / n;
    const std::int64_t c = finalizedCursorFrame_;
    const std::int64_t e = c + frames;
    const std::int64_t a = config_.onsetPadFrames;
    const std::int64_t b = config_.offsetPadFrames;
    // The shortest kept segment, pads included: for example, pads of 2 and 3 with minFramesOn 5
    // give 10 frames.
    const std::int64_t shortest = a + b + config_.minFramesOn;
    // A later chunk's onset starts at e − a or later. A segment ending before this limit therefore
    // cannot merge with it. For example, e = 100, minFramesOff = 4 and pads of 2 and 3 give a
    // limit of 91.
    const std::int64_t limit = e - config_.minFramesOff - (a + b);
    const auto activityOf = [type = config_.activityType](float p) { return diarizerActivity(type, p); };

    for (std::int64_t s = 0; s < n; ++s) {
        // A copy of the slot's state; it is written back only in finalized mode.
        SegmentScratch w = scratches_[static_cast<std::size_t>(s)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t t = c + i;
            const float p = predictions[static_cast<std::size_t>(i * n + s)];
            if (!w.speaking) {
                // The comparison is written so that a NaN prediction never starts a run.
                if (!(p > config_.onsetThreshold)) continue;
                // The onset pad can place the start below frame 0 near the beginning of the
                // stream.
                w.unmergedStartFrame = t - a;
                w.unmergedActivitySum = activityOf(p);
                w.unmergedActiveFrameCount = 1;
                w.speaking = true;
                // If the gap after the waiting segment is more than minFramesOff, that segment is
                // emitted on its own. Otherwise the new run extends it, and startFrame stays where
                // it was.
                if (w.hasSegment && w.endFrame + config_.minFramesOff < w.unmergedStartFrame) {
                    // Too far from the waiting segment to merge.
                    emit(s, w, mode, finalizedSegments, tentativeSegments);
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                    w.startFrame = w.unmergedStartFrame;
                } else if (!w.hasSegment) {
                    w.startFrame = w.unmergedStartFrame;
                }
                w.hasSegment = false;
            } else if (p >= config_.offsetThreshold) {
                w.unmergedActivitySum += activityOf(p);
                w.unmergedActiveFrameCount += 1;
            } else {
                w.speaking = false;
                const std::int64_t end = t + b;
                // For example, with a shortest length of 10, an onset at 50 (start 48) and an
                // offset at 54 (end 57) is dropped, since 57 < 58.
                if (end < w.unmergedStartFrame + shortest) {
                    // Too short: a segment it had been merged into waits again unchanged.
                    w.hasSegment = w.endFrame >= w.startFrame + shortest;
                } else {
                    // The run's activity is folded into the segment and its end is extended. The
                    // segment then waits for a possible merge instead of being emitted now.
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.endFrame = end;
                    w.hasSegment = true;
                }
            }
        }
        // In finalized mode, the waiting segment is emitted only once it lies beyond the merge
        // horizon, and the updated scratch is saved.
        if (finalized) {
            // A segment ending at or past the limit could still merge with a later onset.
            if (w.hasSegment && w.endFrame < limit) {
                emit(s, w, mode, finalizedSegments, tentativeSegments);
                w.activitySum = 0;
                w.activeFrameCount = 0;
                w.hasSegment = false;
            }
            scratches_[static_cast<std::size_t>(s)] = w;
        } else if (w.hasSegment) {
            emit(s, w, mode, finalizedSegments, tentativeSegments);
        } else if (w.speaking) {
            // A run still open at the chunk's end gets the provisional end e + b. The run is
            // included only if it alone meets the minimum length; otherwise only the part merged
            // earlier is emitted, with its own end.
            const std::int64_t endT = e + b;
            if (endT < w.startFrame + shortest) continue;
            if (w.unmergedStartFrame + shortest <= endT) {
                w.activitySum += w.unmergedActivitySum;
                w.activeFrameCount += w.unmergedActiveFrameCount;
                w.endFrame = endT;
            }
            emit(s, w, mode, finalizedSegments, tentativeSegments);
        }
    }
}

}  // namespace auralith
