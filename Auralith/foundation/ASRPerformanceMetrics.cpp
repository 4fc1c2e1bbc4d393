/*
 * Turns stage timings, a real-time factor, peak memory and an optional GPU reading into a readable
 * summary and into ordered JSON, and reads that JSON back. fromJson requires every key except
 * gpuUtilization and stops at the first missing or mistyped one, returning its error unchanged.
 */
#include "Auralith/foundation/ASRPerformanceMetrics.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/values/Json.h"
#include "platform/values/Number.h"

namespace auralith {

// Times print to three decimals, and rtfx and memory to one. For example, rtfx 20 with no GPU
// value gives "- RTFx: 20.0x real-time" and "- GPU Utilization: N/A".
std::string ASRPerformanceMetrics::summary() const {
    return fmt::format(
        "Performance Metrics:\n- Preprocessor: {:.3f}s\n- Encoder: {:.3f}s\n- Decoder: {:.3f}s\n- Total: {:.3f}s\n"
        "- RTFx: {:.1f}x real-time\n- Peak Memory: {:.1f} MB\n- GPU Utilization: {}",
        preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB,
        gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : std::string("N/A"));
}

nlohmann::ordered_json ASRPerformanceMetrics::toJson() const {
    nlohmann::ordered_json j;
    j["preprocessorTime"] = preprocessorTime;
    j["encoderTime"] = encoderTime;
    j["decoderTime"] = decoderTime;
    j["totalProcessingTime"] = totalProcessingTime;
    // The double times are stored as they are, while the float fields are widened through
    // shortestDigitsAsDouble; gpuUtilization is left out entirely when empty.
    j["rtfx"] = platform::shortestDigitsAsDouble(rtfx);
    j["peakMemoryMB"] = platform::shortestDigitsAsDouble(peakMemoryMB);
    if (gpuUtilization) j["gpuUtilization"] = platform::shortestDigitsAsDouble(*gpuUtilization);
    return j;
}

platform::Result<ASRPerformanceMetrics> ASRPerformanceMetrics::fromJson(const nlohmann::ordered_json& json) {
    ASRPerformanceMetrics m;
    // The four double times share one loop over key and member pointer, so adding a time field
    // means adding a pair here as well as in toJson.
    for (auto [key, target] : {std::pair{"preprocessorTime", &m.preprocessorTime}, std::pair{"encoderTime", &m.encoderTime},
                               std::pair{"decoderTime", &m.decoderTime},
                               std::pair{"totalProcessingTime", &m.totalProcessingTime}}) {
        auto v = platform::requireDouble(json, key);
        if (!v) return platform::fail(v.error());
        *target = *v;
    }
    auto rtfx = platform::requireDouble(json, "rtfx");
    if (!rtfx) return platform::fail(rtfx.error());
    m.rtfx = static_cast<float>(*rtfx);
    auto peak = platform::requireDouble(json, "peakMemoryMB");
    if (!peak) return platform::fail(peak.error());
    m.peakMemoryMB = static_cast<float>(*peak);
    // optionalDouble gives a Result holding an optional: an error for a bad value, or an empty
    // optional that leaves gpuUtilization unset.
    auto gpu = platform::optionalDouble(json, "gpuUtilization");
    if (!gpu) return platform::fail(gpu.error());
    if (*gpu) m.gpuUtilization = static_cast<float>(**gpu);
    return m;
}

}  // namespace auralith
