#pragma once

// The diarization error rate: the share of reference speech time that is
// missed, falsely detected or given to the wrong speaker, after the best
// one-to-one matching of hypothesis speakers to reference speakers. A pure
// computation on frames of a caller-chosen step.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "platform/runtime/Error.h"

namespace auralith {

struct DERSpeakerSegment {
    std::string speaker;  // compared as text
    double start = 0;     // seconds
    double end = 0;       // seconds

    friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
    double der = 0;             // 0 when there is no reference speech
    double confusion = 0;       // seconds
    double falseAlarm = 0;      // seconds
    double miss = 0;            // seconds
    double totalRefSpeech = 0;  // seconds, per speaker (overlapping speakers count twice)
    std::map<std::string, std::string> mapping;  // hypothesis label -> matched reference label

    friend bool operator==(const DERResult&, const DERResult&) = default;
};

struct DiarizationDER {
    DiarizationDER() = delete;

    // Refuses a frame step of 0 or less and a negative collar (processingFailed),
    // for which no frame grid exists.
    static platform::Result<DERResult> compute(std::span<const DERSpeakerSegment> reference,
                                               std::span<const DERSpeakerSegment> hypothesis, double frameStep,
                                               double collar);
};

}  // namespace auralith

template <>
struct std::hash<auralith::DERSpeakerSegment> {
    std::size_t operator()(const auralith::DERSpeakerSegment& s) const noexcept {
        std::size_t h = std::hash<std::string>{}(s.speaker);
        h ^= std::hash<double>{}(s.start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<double>{}(s.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
