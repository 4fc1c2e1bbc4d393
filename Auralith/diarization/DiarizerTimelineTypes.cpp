/*
 * Implements the shared timeline types: error messages and their conversion to platform errors,
 * second-to-frame conversion, the probability-to-activity transform, config building and
 * validation, and segment construction and merging. Every seconds-based entry point (config
 * `fromSeconds`, `setFrames`, segment `fromSeconds`) goes through `requireFramesForSeconds`, so a
 * duration without a representable frame count becomes a `secondsWithoutFrameCount` error rather
 * than a number. Errors start as `DiarizerTimelineError` values and become platform errors through
 * `toError`, which carries the case as both code and name.
 */
#include "Auralith/diarization/DiarizerTimelineTypes.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "platform/values/Number.h"

namespace auralith {

namespace {

// A fixed name per case, used as the error name by `toError`; "unknown" is reached only for a
// value outside the enumerators.
const char* caseName(DiarizerTimelineError::Case c) {
    switch (c) {
        case DiarizerTimelineError::Case::misalignedFinalizedPredictions: return "misalignedFinalizedPredictions";
        case DiarizerTimelineError::Case::misalignedTentativePredictions: return "misalignedTentativePredictions";
        case DiarizerTimelineError::Case::invalidSpeakerCount: return "invalidSpeakerCount";
        case DiarizerTimelineError::Case::invalidMaxStoredFrames: return "invalidMaxStoredFrames";
        case DiarizerTimelineError::Case::misalignedSnapshotScratches: return "misalignedSnapshotScratches";
        case DiarizerTimelineError::Case::secondsWithoutFrameCount: return "secondsWithoutFrameCount";
    }
    return "unknown";
}

}  // namespace

// The fields each case reads differ: alignment cases use `count` and `speakerCount`, the limit
// cases `count` alone, and the conversion case `seconds` and `frameDurationSeconds`.
std::string DiarizerTimelineError::description() const {
    switch (kind) {
        case Case::misalignedFinalizedPredictions:
            return fmt::format(
                "The number of finalized predictions ({}) isn't a multiple of the speaker count ({}).", count,
                speakerCount);
        case Case::misalignedTentativePredictions:
            return fmt::format(
                "The number of tentative predictions ({}) isn't a multiple of the speaker count ({}).", count,
                speakerCount);
        case Case::invalidSpeakerCount:
            return fmt::format("The speaker count ({}) must be at least 1.", count);
        case Case::invalidMaxStoredFrames:
            return fmt::format("The number of stored frames ({}) can't be negative.", count);
        case Case::misalignedSnapshotScratches:
            return fmt::format("The snapshot has {} segment states for {} speakers.", count, speakerCount);
        case Case::secondsWithoutFrameCount:
            return fmt::format("{} seconds can't be counted in frames of {} seconds.",
                               platform::formatShortest(seconds), platform::formatShortest(frameDurationSeconds));
    }
    return {};
}

// The domain together with the case's integer value is the identity that `isDiarizerTimelineError`
// matches on.
platform::Error toError(const DiarizerTimelineError& error) {
    return platform::Error::make(kDiarizerTimelineErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isDiarizerTimelineError(const platform::Error& error, DiarizerTimelineError::Case kind) {
    return error.is(kDiarizerTimelineErrorDomain, static_cast<int>(kind));
}

// Rounds to the nearest frame, e.g. 0.5 s at 0.08 s gives 6.25 and then 6. A zero frame duration
// yields infinity or NaN (0/0), which gives nullopt; negative seconds give negative frame counts.
std::optional<std::int64_t> framesForSeconds(float seconds, float frameDurationSeconds) {
    const float quotient = std::round(seconds / frameDurationSeconds);
    // 2^63 is exact in float; every finite float below it fits.
    constexpr float kLimit = 9223372036854775808.0f;
    // The upper bound is compared with `>=` because 2^63 itself doesn't fit in int64, while -2^63
    // does.
    if (!std::isfinite(quotient) || quotient >= kLimit || quotient < -kLimit) return std::nullopt;
    return static_cast<std::int64_t>(quotient);
}

platform::Result<std::int64_t> requireFramesForSeconds(float seconds, float frameDurationSeconds) {
    if (auto frames = framesForSeconds(seconds, frameDurationSeconds)) return *frames;
    return platform::fail(toError(DiarizerTimelineError::secondsWithoutFrameCount(seconds, frameDurationSeconds)));
}

// Sigmoid activity passes the probability through unchanged; any other type turns it into
// log-odds, e.g. 0.5 gives 0 and 0.9 gives log 9 ≈ 2.197.
float diarizerActivity(DiarizerActivityType type, float probability) {
    if (type == DiarizerActivityType::sigmoids) return probability;
    constexpr float kLow = 1e-6f;
    constexpr float kHigh = 0.999999f;
    float x = probability;
    // Clamping keeps the logarithm finite at 0 and 1; NaN fails the comparison and becomes the low
    // bound.
    if (!(x > kLow)) x = kLow;  // NaN too
    else if (x > kHigh) x = kHigh;
    return std::log(x / (1.0f - x));
}

const DiarizerTimelineConfig DiarizerTimelineConfig::defaultValue{};

namespace {

// The settings both argument forms share; absent counts become 1 speaker and 0.08 s.
template <class Arguments>
DiarizerTimelineConfig sharedSettings(const Arguments& a) {
    DiarizerTimelineConfig c(a.numSpeakers.value_or(1), a.frameDurationSeconds.value_or(0.08f));
    c.onsetThreshold = a.onsetThreshold;
    c.offsetThreshold = a.offsetThreshold;
    c.activityType = a.activityType;
    c.maxStoredFrames = a.maxStoredFrames;
    c.storeSegments = a.storeSegments;
    return c;
}

}  // namespace

DiarizerTimelineConfig DiarizerTimelineConfig::fromFrames(const Frames& f) {
    auto c = sharedSettings(f);
    c.onsetPadFrames = f.onsetPadFrames;
    c.offsetPadFrames = f.offsetPadFrames;
    c.minFramesOn = f.minFramesOn;
    c.minFramesOff = f.minFramesOff;
    return c;
}

platform::Result<DiarizerTimelineConfig> DiarizerTimelineConfig::fromSeconds(const Seconds& s) {
    auto c = sharedSettings(s);
    // Each pair points at a config field. The first conversion that fails returns its error, and
    // `c` with any fields already set is discarded.
    for (auto [field, seconds] : {std::pair{&c.onsetPadFrames, s.onsetPadSeconds},
                                  std::pair{&c.offsetPadFrames, s.offsetPadSeconds},
                                  std::pair{&c.minFramesOn, s.minDurationOn},
                                  std::pair{&c.minFramesOff, s.minDurationOff}}) {
        auto frames = requireFramesForSeconds(seconds, c.frameDurationSeconds);
        if (!frames) return platform::fail(frames.error());
        *field = *frames;
    }
    return c;
}

platform::Status DiarizerTimelineConfig::setFrames(std::int64_t& field, float seconds) {
    auto frames = requireFramesForSeconds(seconds, frameDurationSeconds);
    if (!frames) return platform::fail(frames.error());
    field = *frames;
    return platform::ok();
}

// Only the speaker count and the frame limit are checked here; thresholds, pads and minimum
// durations are accepted as given.
platform::Status DiarizerTimelineConfig::validate() const {
    if (numSpeakers < 1) return platform::fail(toError(DiarizerTimelineError::invalidSpeakerCount(numSpeakers)));
    if (maxStoredFrames && *maxStoredFrames < 0)
        return platform::fail(toError(DiarizerTimelineError::invalidMaxStoredFrames(*maxStoredFrames)));
    return platform::ok();
}

// Each construction draws a new random id, so two segments with identical frames and speaker still
// differ in id.
DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool isFinalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(isFinalized),
      activity(activity),
      id_(platform::Uuid::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

platform::Result<DiarizerSegment> DiarizerSegment::fromSeconds(std::int64_t speakerIndex, float startTimeSeconds,
                                                               float endTimeSeconds, bool isFinalized,
                                                               float frameDurationSeconds, float activity) {
    auto start = requireFramesForSeconds(startTimeSeconds, frameDurationSeconds);
    if (!start) return platform::fail(start.error());
    auto end = requireFramesForSeconds(endTimeSeconds, frameDurationSeconds);
    if (!end) return platform::fail(end.error());
    return DiarizerSegment(speakerIndex, *start, *end, isFinalized, frameDurationSeconds, activity);
}

std::string DiarizerSegment::speakerLabel() const { return fmt::format("Speaker {}", speakerIndex); }

// Activity becomes a length-weighted mean, e.g. 10 frames at 0.8 with 30 at 0.4 gives (8 + 12) /
// 40 = 0.5; two empty segments give 0. The bounds become the span covering both, including any gap
// between them.
void DiarizerSegment::merge(const DiarizerSegment& other) {
    const float a = static_cast<float>(endFrame - startFrame);
    const float b = static_cast<float>(other.endFrame - other.startFrame);
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Values are frame-major, so frame 3 of speaker 1 with 4 speakers is index 13. Anything out of
// range reads as 0 rather than failing, and the 128-bit product cannot overflow for any int64
// frame and count.
float DiarizerChunkResult::lookup(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker,
                                  std::int64_t frame, std::int64_t speakerCount) {
    if (frame < 0 || speaker < 0 || frame >= frameCount || speaker >= speakerCount) return 0;
    // A frame count that claims more than the array holds must not read past it.
    const auto index = static_cast<__int128>(frame) * speakerCount + speaker;
    if (index >= static_cast<__int128>(values.size())) return 0;
    return values[static_cast<std::size_t>(index)];
}

}  // namespace auralith
