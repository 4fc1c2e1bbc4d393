#pragma once

// The values the streaming diarizers, their timeline and its speakers
// exchange. Time is counted in model output frames; seconds are frames times
// the frame duration of the settings.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Uuid.h"

namespace auralith {

// The one error of the timeline: prediction arrays that do not fit the speaker
// count, and settings or snapshots it cannot work with.
struct DiarizerTimelineError {
    enum class Case {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        invalidSpeakerCount,
        invalidMaxStoredFrames,
        misalignedSnapshotScratches,
        secondsWithoutFrameCount,
    };
    Case kind = Case::misalignedFinalizedPredictions;
    std::int64_t count = 0;         // the length, speaker count, frame limit or scratch count at fault
    std::int64_t speakerCount = 0;  // the misaligned cases
    float seconds = 0;              // secondsWithoutFrameCount
    float frameDurationSeconds = 0; // secondsWithoutFrameCount

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakerCount) {
        return {Case::misalignedFinalizedPredictions, count, speakerCount};
    }
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakerCount) {
        return {Case::misalignedTentativePredictions, count, speakerCount};
    }
    static DiarizerTimelineError invalidSpeakerCount(std::int64_t count) { return {Case::invalidSpeakerCount, count}; }
    static DiarizerTimelineError invalidMaxStoredFrames(std::int64_t frames) {
        return {Case::invalidMaxStoredFrames, frames};
    }
    static DiarizerTimelineError misalignedSnapshotScratches(std::int64_t count, std::int64_t speakerCount) {
        return {Case::misalignedSnapshotScratches, count, speakerCount};
    }
    static DiarizerTimelineError secondsWithoutFrameCount(float seconds, float frameDurationSeconds) {
        return {Case::secondsWithoutFrameCount, 0, 0, seconds, frameDurationSeconds};
    }

    std::string description() const;
    friend bool operator==(const DiarizerTimelineError&, const DiarizerTimelineError&) = default;
};

inline constexpr const char* kDiarizerTimelineErrorDomain = "DiarizerTimelineError";

platform::Error toError(const DiarizerTimelineError& error);
bool isDiarizerTimelineError(const platform::Error& error, DiarizerTimelineError::Case kind);

// Seconds to frames: the quotient in floats, nearest integer with halves away
// from zero. Nothing when the quotient is not finite or leaves the 64-bit range.
std::optional<std::int64_t> framesForSeconds(float seconds, float frameDurationSeconds);
platform::Result<std::int64_t> requireFramesForSeconds(float seconds, float frameDurationSeconds);

// The domain in which a segment's activity is averaged.
enum class DiarizerActivityType { sigmoids = 0, logits = 1 };

// The transform every probability passes before it is summed into an activity:
// unchanged for sigmoids; for logits clamped to [1e-6, 0.999999] (NaN counts as
// the low end) and taken to log(x / (1 - x)).
float diarizerActivity(DiarizerActivityType type, float probability);

// Settings of one timeline. A plain value: every field can be changed on a copy.
struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 4;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;   // silent -> speaking when strictly above
    float offsetThreshold = 0.5f;  // speaking goes on while at least this
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames;  // absent keeps all, 0 keeps none
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    DiarizerTimelineConfig() = default;
    DiarizerTimelineConfig(std::int64_t numSpeakers, float frameDurationSeconds)
        : numSpeakers(numSpeakers), frameDurationSeconds(frameDurationSeconds) {}

    static const DiarizerTimelineConfig defaultValue;

    // The frame form: every value as given, an absent speaker count becomes 1
    // and an absent frame duration 0.08 s.
    struct Frames {
        std::optional<std::int64_t> numSpeakers;
        std::optional<float> frameDurationSeconds;
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        std::int64_t onsetPadFrames = 0;
        std::int64_t offsetPadFrames = 0;
        std::int64_t minFramesOn = 0;
        std::int64_t minFramesOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames;
        bool storeSegments = true;
    };
    static DiarizerTimelineConfig fromFrames(const Frames& frames);

    // The seconds form: the four durations are brought to frames of the
    // settled frame duration; refused when one of them has no frame count.
    struct Seconds {
        std::optional<std::int64_t> numSpeakers;
        std::optional<float> frameDurationSeconds;
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames;
        bool storeSegments = true;
    };
    static platform::Result<DiarizerTimelineConfig> fromSeconds(const Seconds& seconds);

    // Seconds views of the four frame counts. A write that has no frame count
    // is refused and leaves the setting as it was.
    float onsetPadSeconds() const { return secondsOf(onsetPadFrames); }
    float offsetPadSeconds() const { return secondsOf(offsetPadFrames); }
    float minDurationOn() const { return secondsOf(minFramesOn); }
    float minDurationOff() const { return secondsOf(minFramesOff); }
    platform::Status setOnsetPadSeconds(float seconds) { return setFrames(onsetPadFrames, seconds); }
    platform::Status setOffsetPadSeconds(float seconds) { return setFrames(offsetPadFrames, seconds); }
    platform::Status setMinDurationOn(float seconds) { return setFrames(minFramesOn, seconds); }
    platform::Status setMinDurationOff(float seconds) { return setFrames(minFramesOff, seconds); }

    // What a timeline needs of its settings: at least one speaker and no
    // negative frame limit.
    platform::Status validate() const;

    friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;

private:
    float secondsOf(std::int64_t frames) const { return static_cast<float>(frames) * frameDurationSeconds; }
    platform::Status setFrames(std::int64_t& field, float seconds);
};

// One stretch of speech of one speaker. Equality and order look only at the
// frames and the slot; the id names the segment.
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool isFinalized,
                    float frameDurationSeconds, float activity);
    // The times divided by the frame duration, to the nearest frame (halves
    // away from zero); refused when a time has no frame count.
    static platform::Result<DiarizerSegment> fromSeconds(std::int64_t speakerIndex, float startTimeSeconds,
                                                         float endTimeSeconds, bool isFinalized,
                                                         float frameDurationSeconds, float activity);

    std::int64_t speakerIndex;
    std::int64_t startFrame;  // onset frame minus the onset pad; may be negative
    std::int64_t endFrame;    // exclusive: offset frame plus the offset pad
    bool isFinalized;
    float activity;  // mean transformed probability over the counted frames

    const platform::Uuid& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    float startTimeSeconds() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTimeSeconds() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float durationSeconds() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }
    std::int64_t frameCount() const { return endFrame - startFrame; }
    std::string speakerLabel() const;

    // Segments that only touch overlap too.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Takes in the other segment: the span of both, the length-weighted mean activity.
    void merge(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
        if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
        if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
        return a.speakerIndex <=> b.speakerIndex;
    }

private:
    platform::Uuid id_;
    float frameDurationSeconds_;
};

// The frame predictions of one diarization step, frame-major.
class DiarizerChunkResult {
public:
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions_(std::move(finalizedPredictions)),
          finalizedFrameCount_(finalizedFrameCount),
          startFrame_(startFrame),
          tentativePredictions_(std::move(tentativePredictions)),
          tentativeFrameCount_(tentativeFrameCount) {}

    const std::vector<float>& finalizedPredictions() const { return finalizedPredictions_; }
    std::int64_t finalizedFrameCount() const { return finalizedFrameCount_; }
    std::int64_t startFrame() const { return startFrame_; }
    const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
    std::int64_t tentativeFrameCount() const { return tentativeFrameCount_; }
    std::int64_t finalizedEndFrame() const { return startFrame_ + finalizedFrameCount_; }

    // The value of a speaker in a frame counted from the start of the part;
    // 0 outside the part's frames or speakers.
    float finalizedPrediction(std::int64_t speaker, std::int64_t frame, std::int64_t speakerCount) const {
        return lookup(finalizedPredictions_, finalizedFrameCount_, speaker, frame, speakerCount);
    }
    float tentativePrediction(std::int64_t speaker, std::int64_t frame, std::int64_t speakerCount) const {
        return lookup(tentativePredictions_, tentativeFrameCount_, speaker, frame, speakerCount);
    }

private:
    static float lookup(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker,
                        std::int64_t frame, std::int64_t speakerCount);

    std::vector<float> finalizedPredictions_;
    std::int64_t finalizedFrameCount_;
    std::int64_t startFrame_;
    std::vector<float> tentativePredictions_;
    std::int64_t tentativeFrameCount_;
};

// What one timeline step produced: the segments made final in it, the whole
// current set of tentative segments, and the chunk it consumed.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;

    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments, DiarizerChunkResult chunkResult)
        : finalizedSegments(std::move(finalizedSegments)),
          tentativeSegments(std::move(tentativeSegments)),
          chunkResult(std::move(chunkResult)) {}
};

// The segmentation state of one speaker slot after the last finalized frame.
struct DiarizerSegmentScratch {
    static constexpr std::int64_t kNoFrame = std::numeric_limits<std::int64_t>::min();

    bool speaking = false;
    bool hasSegment = false;  // a closed segment waits to be emitted or merged
    std::int64_t startFrame = kNoFrame;
    std::int64_t endFrame = kNoFrame;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    std::int64_t unmergedStartFrame = kNoFrame;  // padded start of the current run
    float unmergedActivitySum = 0;
    std::int64_t unmergedActiveFrameCount = 0;

    friend bool operator==(const DiarizerSegmentScratch&, const DiarizerSegmentScratch&) = default;
};

// The frozen state of one speaker.
struct DiarizerSpeakerSnapshot {
    std::optional<std::string> name;
    std::int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
};

// The frozen state of a timeline.
struct DiarizerTimelineSnapshot {
    std::map<std::int64_t, DiarizerSpeakerSnapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFinalizedFrames = 0;
    std::vector<DiarizerSegmentScratch> scratches;  // one per slot
};

// Everything needed to build an equal timeline from nothing.
struct DiarizerTimelineConfiguredSnapshot {
    DiarizerTimelineConfig config;
    DiarizerTimelineSnapshot snapshot;
};

// Which speakers survive a reset.
enum class DiarizerKeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

}  // namespace auralith
