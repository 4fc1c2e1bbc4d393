#pragma once

// Embeddings, times and stored forms that the speaker tests build their cases from.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "Auralith/diarization/Speaker.h"
#include "platform/values/Date.h"
#include "platform/values/Json.h"

namespace auralith::testing {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// An embedding that is 1 at `index` and 0 elsewhere.
inline std::vector<float> unit(std::size_t index, std::size_t length = 256) {
    std::vector<float> v(length, 0.0f);
    v[index] = 1.0f;
    return v;
}

inline std::vector<float> scaled(std::vector<float> v, float factor) {
    for (auto& x : v) x *= factor;
    return v;
}

inline platform::Date at(double seconds) { return platform::Date::fromTimeIntervalSinceReferenceDate(seconds); }

inline std::string encoded(const Speaker& s) { return platform::encodeJson(s.toJson()).value(); }

}  // namespace auralith::testing
