#pragma once

// The outcome of one transcription, as plain values shared by every
// recogniser, with their JSON forms (keys in field order, absent optionals
// left out, unknown keys ignored when reading).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Auralith/foundation/ASRPerformanceMetrics.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct TokenTiming {
    std::string token;
    int tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    // All five keys, always written and all required when reading.
    nlohmann::ordered_json toJson() const;
    static platform::Result<TokenTiming> fromJson(const nlohmann::ordered_json& json);

    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // The real-time factor: duration over processing time, both narrowed to
    // float first; a zero processing time gives infinity or NaN.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with the text and both term lists replaced; everything else kept.
    ASRResult replacing(std::string newText, std::optional<std::vector<std::string>> detectedTerms,
                        std::optional<std::vector<std::string>> appliedTerms) const;

    // "text", "confidence", "duration", "processingTime", then the optional
    // keys that hold something. Reading requires the first four.
    nlohmann::ordered_json toJson() const;
    static platform::Result<ASRResult> fromJson(const nlohmann::ordered_json& json);

    friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

}  // namespace auralith
