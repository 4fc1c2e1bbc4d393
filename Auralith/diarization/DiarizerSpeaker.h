#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/diarization/DiarizerSegmentList.h"
#include "Auralith/diarization/DiarizerTimelineTypes.h"
#include "platform/values/Uuid.h"

namespace auralith {

// One speaker of a diarization timeline, shared by reference between the
// timeline and whoever reads it. Its own lock guards every operation, so it can
// be read from any thread while the timeline updates it. The timeline takes a
// speaker's lock only while holding its own; a speaker never calls back into
// the timeline.
class DiarizerSpeaker {
public:
    using Snapshot = DiarizerSpeakerSnapshot;

    DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new id; name, slot and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::Uuid& id() const { return id_; }

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    std::int64_t index() const;
    void setIndex(std::int64_t index);
    // The name, else "Speaker " and the slot.
    std::string displayName() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    // The list is taken out under the lock, changed by `change` without it,
    // and put back under the lock.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;

    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t speechFrameCount() const;
    std::int64_t finalizedSpeechFrameCount() const;
    std::int64_t tentativeSpeechFrameCount() const;

    // Moves the tentative segments, unchanged (their flag too), to the end of
    // the finalized list.
    void finalizeTentativeSegments();
    void clearSegments();
    void clearTentativeSegments(bool keepingCapacity);
    // One timeline step under a single hold of the lock, so readers never see
    // it half done: empties the tentative list (keeping its storage), then
    // appends each segment as `append` does.
    void replaceTentativeAndAppend(std::span<const DiarizerSegment> segments);
    void restore(const Snapshot& snapshot, bool keepingName);
    Snapshot snapshot() const;

    // These go to the named list whatever the segment's flag says.
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // By the segment's flag: finalized when it is set, else tentative.
    void append(DiarizerSegment segment);

    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool finalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLastSegment();
    // Removes `lastSegment` only when `shouldPop` accepts it. The predicate is
    // called without the lock; should another thread change the lists in the
    // meantime, nothing is removed.
    std::optional<DiarizerSegment> popLastSegment(const std::function<bool(const DiarizerSegment&)>& shouldPop);

private:
    const DiarizerSegment* lastLocked() const;
    std::optional<DiarizerSegment> popLastLocked();

    mutable std::mutex mutex_;
    const platform::Uuid id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    DiarizerSegmentList finalized_;
    std::vector<DiarizerSegment> tentative_;  // short: replaced at every step
};

}  // namespace auralith
