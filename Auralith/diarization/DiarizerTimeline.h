#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/diarization/DiarizerSpeaker.h"
#include "Auralith/diarization/DiarizerTimelineTypes.h"
#include "platform/runtime/Error.h"

namespace auralith {

// Turns the per-frame speaker probabilities of a streaming diarizer, step by
// step, into speaker segments. Each step brings finalized predictions (frames
// the model will not revise) and tentative ones (the frames after them, which
// the next step replaces). A hysteresis state machine per slot (thresholds,
// pads, minimum run length, gap merging) makes the segments; finalized ones are
// emitted once they can no longer change, tentative ones are re-emitted whole at
// every step. One `DiarizerSpeaker` per slot holds its segments.
//
// Every operation holds the timeline's (non-recursive) lock for its whole
// duration. Speaker locks are taken only under it, one at a time, and no
// caller code runs while it is held. A diarizer that must change the timeline
// together with its own state takes `lock()` and calls the holding-lock forms.
class DiarizerTimeline {
public:
    using SegmentScratch = DiarizerSegmentScratch;
    using Snapshot = DiarizerTimelineSnapshot;
    using ConfiguredSnapshot = DiarizerTimelineConfiguredSnapshot;
    using KeptOnReset = DiarizerKeptOnReset;
    using Lock = std::unique_lock<std::mutex>;
    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // An empty timeline; refused when the config has no speaker slot or a
    // negative frame limit.
    static platform::Result<std::shared_ptr<DiarizerTimeline>> create(const DiarizerTimelineConfig& config);
    // Predictions, cursor and segment states from the snapshot; speakers (with
    // new ids) only when the config stores segments.
    static platform::Result<std::shared_ptr<DiarizerTimeline>> fromSnapshot(const Snapshot& snapshot,
                                                                             const DiarizerTimelineConfig& config);
    static platform::Result<std::shared_ptr<DiarizerTimeline>> fromConfiguredSnapshot(
        const ConfiguredSnapshot& configured);
    // A timeline rebuilt from whole prediction arrays.
    static platform::Result<std::shared_ptr<DiarizerTimeline>> fromPredictions(
        std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
        const DiarizerTimelineConfig& config, bool finalize);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // The config never changes, so these need no lock.
    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t numSpeakers() const { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    // A copy of the map; the speakers themselves are shared. Read from the
    // copy published at the last change, so polling readers never wait for a
    // step in progress.
    SpeakerMap speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // One step: frames are numbered from the count finalized so far.
    platform::Result<DiarizerTimelineUpdate> addChunk(std::vector<float> finalizedPredictions,
                                                      std::vector<float> tentativePredictions);
    platform::Result<DiarizerTimelineUpdate> addChunk(DiarizerChunkResult chunk);
    // Makes the tentative predictions and segments final (the segments keep
    // their flag).
    void finalize();
    void reset(bool keepingSpeakers);
    // Keeps the speakers `keep` accepts, without segments. `keep` runs before
    // the lock is taken.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
    void reset(KeptOnReset kept);
    platform::Result<DiarizerTimelineUpdate> rebuild(std::vector<float> finalizedPredictions,
                                                     std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                     bool finalize);
    Snapshot snapshot() const;
    ConfiguredSnapshot configuredSnapshot() const { return {config_, snapshot()}; }
    platform::Status restore(const Snapshot& snapshot, bool keepingCurrentSpeakers);

    // Slot operations; nothing when the config keeps no segments or the slot
    // is out of range or (without a slot) every slot is taken.
    std::shared_ptr<DiarizerSpeaker> addSpeaker(std::optional<std::string> name = std::nullopt,
                                                std::optional<std::int64_t> slot = std::nullopt);
    std::shared_ptr<DiarizerSpeaker> setSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                std::optional<std::int64_t> slot, bool inheritingOpenSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t slot, bool resettingState);

    // A stored value by absolute frame; NaN outside the stored window.
    float finalizedPrediction(std::int64_t speaker, std::int64_t frame) const;
    float tentativePrediction(std::int64_t speaker, std::int64_t frame) const;

    // For the diarizers: the lock itself and the forms that expect it held.
    Lock lock() const { return Lock(mutex_); }
    std::int64_t finalizedCursorFrameHoldingLock(const Lock& held) const;
    platform::Result<DiarizerTimelineUpdate> addChunkHoldingLock(const Lock& held, DiarizerChunkResult chunk);
    void finalizeHoldingLock(const Lock& held);
    void resetHoldingLock(const Lock& held, bool keepingSpeakers);
    platform::Result<DiarizerTimelineUpdate> rebuildHoldingLock(const Lock& held,
                                                                std::vector<float> finalizedPredictions,
                                                                std::vector<float> tentativePredictions,
                                                                bool keepingSpeakers, bool finalize);
    platform::Status validatePredictions(const Lock& held, std::span<const float> finalizedPredictions,
                                         std::span<const float> tentativePredictions) const;
    void trimStoredPredictions(const Lock& held);

    // The segment builder over one prediction array; finalized mode carries the
    // slots' segment states forward, tentative mode leaves them as they were.
    enum class BuildMode { finalized, tentative };
    void buildSegments(const Lock& held, std::span<const float> predictions, BuildMode mode,
                       std::vector<DiarizerSegment>& finalizedSegments,
                       std::vector<DiarizerSegment>& tentativeSegments);

private:
    explicit DiarizerTimeline(const DiarizerTimelineConfig& config);

    void checkHeld(const Lock& held) const;
    void resetStreamLocked();
    void resetKeeping(const std::function<bool(const std::shared_ptr<DiarizerSpeaker>&)>& keep);
    void finalizeLocked();
    platform::Result<DiarizerTimelineUpdate> rebuildLocked(std::vector<float> finalizedPredictions,
                                                           std::vector<float> tentativePredictions,
                                                           bool keepingSpeakers, bool finalize);
    // The builder itself: segments to the output arrays only.
    void build(std::span<const float> predictions, BuildMode mode, std::vector<DiarizerSegment>& finalizedSegments,
               std::vector<DiarizerSegment>& tentativeSegments);
    // Hands segments to the speakers of their slots (making missing ones),
    // one lock hold per speaker; with `replacingTentative` every speaker's
    // tentative list is replaced in that same hold.
    void deliver(const std::vector<DiarizerSegment>& finalizedSegments,
                 const std::vector<DiarizerSegment>& tentativeSegments, bool replacingTentative);
    void emit(std::int64_t slot, const SegmentScratch& scratch, BuildMode mode,
              std::vector<DiarizerSegment>& finalizedSegments, std::vector<DiarizerSegment>& tentativeSegments);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> slot) const;
    void publishSpeakers();  // after every change of the map, under the lock

    mutable std::mutex mutex_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    // The map as of its last change, behind a lock of its own that is held
    // only to copy the pointer (a leaf: taken after the timeline's lock).
    mutable std::mutex publishedMutex_;
    std::shared_ptr<const SpeakerMap> publishedSpeakers_ = std::make_shared<const SpeakerMap>();
    std::vector<float> finalized_;
    std::vector<float> tentative_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
    std::vector<std::vector<DiarizerSegment>> pending_;  // per slot, reused by deliver
};

}  // namespace auralith
