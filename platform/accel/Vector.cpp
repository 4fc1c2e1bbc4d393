#include "platform/accel/Vector.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::accel {

namespace {
template <class T>
std::optional<MaxIndex<T>> argmaxOf(std::span<const T> values) {
    if (values.empty()) return std::nullopt;
    std::size_t start = 0;
    while (start < values.size() && std::isnan(values[start])) ++start;
    if (start == values.size()) return MaxIndex<T>{0, values[0]};
    MaxIndex<T> best{start, values[start]};
    for (std::size_t i = start + 1; i < values.size(); ++i) {
        if (values[i] > best.value) best = {i, values[i]};  // strict: an equal later value never wins
    }
    return best;
}

#if defined(__x86_64__)
// Eight lanes at a time where the processor has AVX, NaN never winning:
// vmaxps hands back its second operand (the running maximum) when either is NaN.
__attribute__((target("avx"))) float maxFromAvx(const float* values, std::size_t from, std::size_t n) {
    float best = values[from];
    std::size_t i = from + 1;
    // Four independent chains hide the latency of each max.
    __m256 a = _mm256_set1_ps(best), b = a, c = a, d = a;
    for (; i + 32 <= n; i += 32) {
        a = _mm256_max_ps(_mm256_loadu_ps(values + i), a);
        b = _mm256_max_ps(_mm256_loadu_ps(values + i + 8), b);
        c = _mm256_max_ps(_mm256_loadu_ps(values + i + 16), c);
        d = _mm256_max_ps(_mm256_loadu_ps(values + i + 24), d);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(a, b), _mm256_max_ps(c, d)));
    for (float lane : lanes)
        if (lane > best) best = lane;
    for (; i < n; ++i)
        if (values[i] > best) best = values[i];
    return best;
}

bool hasAvx() {
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}
#endif

// The largest number of values[from, n) and values[from] (not NaN), NaN
// never winning (a comparison with NaN is false).
float maxFrom(const float* values, std::size_t from, std::size_t n) {
#if defined(__x86_64__)
    if (hasAvx()) return maxFromAvx(values, from, n);
#endif
    float best = values[from];
    for (std::size_t i = from + 1; i < n; ++i)
        if (values[i] > best) best = values[i];
    return best;
}

}  // namespace

// Long lists take two passes that vectorise: the largest value, then the
// first index holding it; the result is that of the single pass.
std::optional<MaxIndex<float>> argmax(std::span<const float> values) {
    if (values.size() < 64) return argmaxOf(values);
    std::size_t start = 0;
    while (start < values.size() && std::isnan(values[start])) ++start;
    if (start == values.size()) return MaxIndex<float>{0, values[0]};
    const float best = maxFrom(values.data(), start, values.size());
    std::size_t index = start;
    while (!(values[index] == best)) ++index;
    return MaxIndex<float>{index, values[index]};
}
std::optional<MaxIndex<double>> argmax(std::span<const double> values) { return argmaxOf(values); }

std::optional<float> maxValue(std::span<const float> values) {
    std::size_t start = 0;
    while (start < values.size() && std::isnan(values[start])) ++start;
    if (start == values.size()) return std::nullopt;
    return maxFrom(values.data(), start, values.size());
}

}  // namespace platform::accel
