/*
 * Converts a transcription result and its per-token timings to ordered JSON and back, and builds
 * copies with new text and term lists. toJson nests each TokenTiming's and the performance
 * metrics' own JSON, and fromJson mirrors it by handing nested values to TokenTiming::fromJson and
 * ASRPerformanceMetrics::fromJson. Every reader returns a Result and stops at the first failing
 * key, passing that error up unchanged. Optional keys that are absent or null leave their fields
 * empty, and keys the reader does not ask for are never looked at.
 */
#include "Auralith/foundation/ASRResult.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "platform/values/Json.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

// Reads a required number as a double and narrows it to float, for the float confidence fields.
platform::Result<float> requireFloat(const nlohmann::ordered_json& json, std::string_view key) {
    auto v = platform::requireDouble(json, key);
    if (!v) return platform::fail(v.error());
    return static_cast<float>(*v);
}

// There are three outcomes. An error comes back when the lookup fails, when the value is not an
// array, or when any element is not a string. An empty optional comes back when the key is missing
// or null. Otherwise the strings are returned in order. An empty array gives a present but empty
// vector, which reads back differently from an absent key.
platform::Result<std::optional<std::vector<std::string>>> optionalStrings(const nlohmann::ordered_json& json,
                                                                          std::string_view key) {
    auto member = platform::optionalMember(json, key);
    if (!member) return platform::fail(member.error());
    if (!*member || (*member)->is_null()) return std::optional<std::vector<std::string>>();
    const auto& array = **member;
    if (!array.is_array())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  std::string("Expected an array for \"") + std::string(key) + "\""));
    std::vector<std::string> out;
    for (const auto& item : array) {
        if (!item.is_string())
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      std::string("Expected strings in \"") + std::string(key) + "\""));
        out.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}
}  // namespace

nlohmann::ordered_json TokenTiming::toJson() const {
    nlohmann::ordered_json j;
    j["token"] = token;
    j["tokenId"] = tokenId;
    j["startTime"] = startTime;
    j["endTime"] = endTime;
    // Only the float confidence goes through shortestDigitsAsDouble; the double times are written
    // directly, so a zero start time dumps as 0.0.
    j["confidence"] = platform::shortestDigitsAsDouble(confidence);
    return j;
}

platform::Result<TokenTiming> TokenTiming::fromJson(const nlohmann::ordered_json& json) {
    TokenTiming t;
    auto token = platform::requireString(json, "token");
    if (!token) return platform::fail(token.error());
    t.token = std::move(*token);
    // tokenId is read as int64 and range-checked before narrowing to int. A value such as
    // 3000000000 therefore fails with invalidValue instead of wrapping.
    auto id = platform::requireInt64(json, "tokenId");
    if (!id) return platform::fail(id.error());
    if (*id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::invalidValue, "\"tokenId\" is out of range"));
    t.tokenId = static_cast<int>(*id);
    auto start = platform::requireDouble(json, "startTime");
    if (!start) return platform::fail(start.error());
    t.startTime = *start;
    auto end = platform::requireDouble(json, "endTime");
    if (!end) return platform::fail(end.error());
    t.endTime = *end;
    auto confidence = requireFloat(json, "confidence");
    if (!confidence) return platform::fail(confidence.error());
    t.confidence = *confidence;
    return t;
}

// The arguments are taken by value and moved into a full copy, so timings, metrics, confidence and
// times carry over. Passing std::nullopt clears a term list rather than keeping the old one.
ASRResult ASRResult::replacing(std::string newText, std::optional<std::vector<std::string>> detectedTerms,
                               std::optional<std::vector<std::string>> appliedTerms) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detectedTerms);
    copy.ctcAppliedTerms = std::move(appliedTerms);
    return copy;
}

nlohmann::ordered_json ASRResult::toJson() const {
    nlohmann::ordered_json j;
    j["text"] = text;
    j["confidence"] = platform::shortestDigitsAsDouble(confidence);
    j["duration"] = duration;
    j["processingTime"] = processingTime;
    // Optional members are written only when present, in a fixed order after the four required
    // keys. A present but empty vector still writes an empty array.
    if (tokenTimings) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& t : *tokenTimings) array.push_back(t.toJson());
        j["tokenTimings"] = std::move(array);
    }
    if (performanceMetrics) j["performanceMetrics"] = performanceMetrics->toJson();
    if (ctcDetectedTerms) j["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) j["ctcAppliedTerms"] = *ctcAppliedTerms;
    return j;
}

platform::Result<ASRResult> ASRResult::fromJson(const nlohmann::ordered_json& json) {
    ASRResult r;
    auto text = platform::requireString(json, "text");
    if (!text) return platform::fail(text.error());
    r.text = std::move(*text);
    auto confidence = requireFloat(json, "confidence");
    if (!confidence) return platform::fail(confidence.error());
    r.confidence = *confidence;
    auto duration = platform::requireDouble(json, "duration");
    if (!duration) return platform::fail(duration.error());
    r.duration = *duration;
    auto processing = platform::requireDouble(json, "processingTime");
    if (!processing) return platform::fail(processing.error());
    r.processingTime = *processing;

    // Handled the same three ways as optionalStrings. Absent or null leaves tokenTimings empty, a
    // non-array fails, and one bad element fails the whole read.
    auto timings = platform::optionalMember(json, "tokenTimings");
    if (!timings) return platform::fail(timings.error());
    if (*timings && !(*timings)->is_null()) {
        if (!(*timings)->is_array())
            return platform::fail(
                platform::jsonError(platform::JsonErrorCode::typeMismatch, "Expected an array for \"tokenTimings\""));
        std::vector<TokenTiming> list;
        for (const auto& item : **timings) {
            auto t = TokenTiming::fromJson(item);
            if (!t) return platform::fail(t.error());
            list.push_back(std::move(*t));
        }
        r.tokenTimings = std::move(list);
    }
    auto metrics = platform::optionalMember(json, "performanceMetrics");
    if (!metrics) return platform::fail(metrics.error());
    // A null performanceMetrics is treated like an absent one. Any other value is handed to
    // ASRPerformanceMetrics::fromJson, and any error it reports is returned.
    if (*metrics && !(*metrics)->is_null()) {
        auto m = ASRPerformanceMetrics::fromJson(**metrics);
        if (!m) return platform::fail(m.error());
        r.performanceMetrics = std::move(*m);
    }
    auto detected = optionalStrings(json, "ctcDetectedTerms");
    if (!detected) return platform::fail(detected.error());
    r.ctcDetectedTerms = std::move(*detected);
    auto applied = optionalStrings(json, "ctcAppliedTerms");
    if (!applied) return platform::fail(applied.error());
    r.ctcAppliedTerms = std::move(*applied);
    return r;
}

}  // namespace auralith
