#pragma once

// Decodes audio frames (one code per codebook each) to samples with the
// codec model. The model takes a fixed window of frames ("tokens" [1,
// numCodebooks, tIn]); short windows get left-context frames whose samples
// are dropped, and the usable middle of each window's "audio" is stitched
// together. The window length comes from the model's own description, so any
// codec variant the store loaded fits.

#include <cstdint>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct MagpieNanocodec {
    MagpieNanocodec(platform::ml::Model model, std::int64_t numCodebooks, std::int64_t samplesPerFrame);

    // Dimension 2 of the "tokens" input's shape when the description gives a
    // positive one (rank ≥ 3), else `fallback`.
    static std::int64_t tokensWindow(const platform::ml::Model& model, std::int64_t fallback = 256);

    // `codes`: numCodebooks lists of F codes each. F × samplesPerFrame samples;
    // an "audio" output shorter than a window's share leaves zeros.
    platform::Result<std::vector<float>> decode(const std::vector<std::vector<std::int32_t>>& codes) const;

    std::int64_t overlap() const { return tIn - stride; }

    platform::ml::Model model;
    std::int64_t numCodebooks;
    std::int64_t tIn;
    std::int64_t stride;
    std::int64_t samplesPerFrame;
};

}  // namespace auralith
