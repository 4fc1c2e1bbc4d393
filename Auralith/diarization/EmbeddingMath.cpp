#include "Auralith/diarization/EmbeddingMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void addInto(std::span<float> sum, std::span<const float> values) {
    // Four lanes at a time in a vector register (the compiler would keep the
    // plain loop scalar at this optimisation level); unaligned loads and stores.
    using Lanes = float __attribute__((vector_size(16)));
    float* s = sum.data();
    const float* v = values.data();
    const std::size_t n = sum.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Lanes a, b;
        std::memcpy(&a, s + i, sizeof a);
        std::memcpy(&b, v + i, sizeof b);
        a += b;
        std::memcpy(s + i, &a, sizeof a);
    }
    for (; i < n; ++i) s[i] += v[i];
}

}  // namespace auralith
