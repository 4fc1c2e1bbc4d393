#include "Auralith/diarization/EmbeddingMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace auralith {

namespace {

// Four lanes at a time in a vector register, where the compiler would keep
// the plain loop scalar at this optimisation level; unaligned loads and
// stores. Element-wise, so every element gets the bits of the scalar loop.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;

template <class Op>
void eachInPlace(std::span<float> vector, Op op) {
    float* v = vector.data();
    const std::size_t n = vector.size();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Lanes a;
        std::memcpy(&a, v + i, sizeof a);
        a = op(a);
        std::memcpy(v + i, &a, sizeof a);
    }
    for (; i < n; ++i) v[i] = op(v[i]);
}

}  // namespace

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.begin(), vector.end());
    l2NormalizeInPlace(out);
    return out;
}

void l2NormalizeInPlace(std::span<float> vector) { l2NormalizeInPlace(vector, sumOfSquares(vector)); }

void l2NormalizeInPlace(std::span<float> vector, float sumOfSquares) {
    if (vector.empty()) return;
    const float scale = 1.0f / std::max(std::sqrt(sumOfSquares), 1e-12f);
    eachInPlace(vector, [scale](auto v) { return v * scale; });
}

void divideInPlace(std::span<float> vector, float divisor) {
    eachInPlace(vector, [divisor](auto v) { return v / divisor; });
}

float sumOfSquares(std::span<const float> vector) {
    float sum = 0;
    for (const float v : vector) sum += v * v;
    return sum;
}

void sumRowsInto(std::span<float> sum, std::span<const float* const> rows) {
    // Thirty-two elements at a time, their sums held in eight vector registers
    // across all the rows instead of stored and reloaded once per row; eight
    // independent chains hide the latency of the adds. (The compiler would
    // keep plain loops scalar at this optimisation level.) Unaligned loads and
    // stores. Each element still adds the rows in order.
    constexpr std::size_t kChains = 8;
    float* s = sum.data();
    const std::size_t n = sum.size();
    std::size_t i = 0;
    for (; i + kChains * kLanes <= n; i += kChains * kLanes) {
        Lanes a[kChains];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kChains; ++k) std::memcpy(&a[k], s + i + k * kLanes, sizeof(Lanes));
        for (const float* row : rows) {
#pragma GCC unroll 8
            for (std::size_t k = 0; k < kChains; ++k) {
                Lanes b;
                std::memcpy(&b, row + i + k * kLanes, sizeof b);
                a[k] += b;
            }
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kChains; ++k) std::memcpy(s + i + k * kLanes, &a[k], sizeof(Lanes));
    }
    for (; i < n; ++i) {
        float a = s[i];
        for (const float* row : rows) a += row[i];
        s[i] = a;
    }
}

}  // namespace auralith
