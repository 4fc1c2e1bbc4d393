#pragma once

// Maps per-frame values of one length onto another by linear interpolation
// with cell centres aligned; positions outside the source are held at its
// ends. Built once per pair of lengths, applied to any number of sequences.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

struct LinearResamplingPlan {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxIndex = 0;
    std::int64_t targetCount = 0;

    // Both lengths must be at least 1 (invalidConfiguration otherwise).
    static platform::Result<LinearResamplingPlan> create(std::int64_t sourceLength, std::int64_t targetLength);

    // targetCount values; an empty source gives an empty result, a source too
    // short for the plan is refused (invalidConfiguration).
    platform::Result<std::vector<float>> apply(std::span<const float> source) const;
};

}  // namespace auralith
