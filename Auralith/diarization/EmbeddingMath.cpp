#include "Auralith/diarization/EmbeddingMath.h"

#include <algorithm>
#include <cmath>

namespace auralith {

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.begin(), vector.end());
    if (out.empty()) return out;
    float dot = 0;
    for (const float v : vector) dot += v * v;
    const float scale = 1.0f / std::max(std::sqrt(dot), 1e-12f);
    for (auto& v : out) v *= scale;
    return out;
}

}  // namespace auralith
