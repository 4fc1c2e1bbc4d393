#include "platform/accel/Vector.h"

#include <cmath>

#include "platform/accel/Simd.h"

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

// The same sixteen lanes at a time.
__attribute__((target("avx512f"))) float maxFromAvx512(const float* values, std::size_t from, std::size_t n) {
    float best = values[from];
    std::size_t i = from + 1;
    // The full-mask form of max: the plain one trips a false uninitialised
    // warning in this compiler's headers.
    const __mmask16 all = 0xFFFF;
    __m512 a = _mm512_set1_ps(best), b = a, c = a, d = a;
    for (; i + 64 <= n; i += 64) {
        a = _mm512_maskz_max_ps(all, _mm512_loadu_ps(values + i), a);
        b = _mm512_maskz_max_ps(all, _mm512_loadu_ps(values + i + 16), b);
        c = _mm512_maskz_max_ps(all, _mm512_loadu_ps(values + i + 32), c);
        d = _mm512_maskz_max_ps(all, _mm512_loadu_ps(values + i + 48), d);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_maskz_max_ps(all, _mm512_maskz_max_ps(all, a, b), _mm512_maskz_max_ps(all, c, d)));
    for (float lane : lanes)
        if (lane > best) best = lane;
    for (; i < n; ++i)
        if (values[i] > best) best = values[i];
    return best;
}

// The first index from `from` on holding `target` (n when none), 32 values a
// step: a winner late in a long list costs a fraction of a plain scan.
__attribute__((target("avx"))) std::size_t findFromAvx(const float* values, std::size_t from, std::size_t n,
                                                       float target) {
    const __m256 t = _mm256_set1_ps(target);
    std::size_t i = from;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = _mm256_cmp_ps(_mm256_loadu_ps(values + i), t, _CMP_EQ_OQ);
        const __m256 b = _mm256_cmp_ps(_mm256_loadu_ps(values + i + 8), t, _CMP_EQ_OQ);
        const __m256 c = _mm256_cmp_ps(_mm256_loadu_ps(values + i + 16), t, _CMP_EQ_OQ);
        const __m256 d = _mm256_cmp_ps(_mm256_loadu_ps(values + i + 24), t, _CMP_EQ_OQ);
        if (_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(a, b), _mm256_or_ps(c, d))) == 0) continue;
        const unsigned masks[4] = {unsigned(_mm256_movemask_ps(a)), unsigned(_mm256_movemask_ps(b)),
                                   unsigned(_mm256_movemask_ps(c)), unsigned(_mm256_movemask_ps(d))};
        for (std::size_t block = 0; block < 4; ++block)
            if (masks[block] != 0) return i + block * 8 + static_cast<std::size_t>(__builtin_ctz(masks[block]));
    }
    for (; i < n; ++i)
        if (values[i] == target) return i;
    return n;
}

// glibc's libmvec: the AVX2 variants of logf, log10f and expf, eight lanes each
// (declared under the AVX2 target, whose calling convention they use).
#pragma GCC push_options
#pragma GCC target("avx2,fma")
extern "C" __m256 _ZGVdN8v_logf(__m256);
extern "C" __m256 _ZGVdN8v_log10f(__m256);
extern "C" __m256 _ZGVdN8v_expf(__m256);

template <bool ten>
void logInPlaceAvx2(float* values, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        _mm256_storeu_ps(values + i, ten ? _ZGVdN8v_log10f(x) : _ZGVdN8v_logf(x));
    }
    for (; i < n; ++i) values[i] = ten ? std::log10(values[i]) : std::log(values[i]);
}

void expInPlaceAvx2(float* values, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(values + i, _ZGVdN8v_expf(_mm256_loadu_ps(values + i)));
    for (; i < n; ++i) values[i] = std::exp(values[i]);
}
#pragma GCC pop_options

#endif

// The largest number of values[from, n) and values[from] (not NaN), NaN
// never winning (a comparison with NaN is false).
float maxFrom(const float* values, std::size_t from, std::size_t n) {
#if defined(__x86_64__)
    if (canUse(Isa::avx512f)) return maxFromAvx512(values, from, n);
    if (canUse(Isa::avx)) return maxFromAvx(values, from, n);
#endif
    float best = values[from];
    for (std::size_t i = from + 1; i < n; ++i)
        if (values[i] > best) best = values[i];
    return best;
}

// The first index from `from` on holding `target`, n when none does.
std::size_t findFrom(const float* values, std::size_t from, std::size_t n, float target) {
#if defined(__x86_64__)
    if (canUse(Isa::avx)) return findFromAvx(values, from, n, target);
#endif
    std::size_t i = from;
    while (i < n && !(values[i] == target)) ++i;
    return i;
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
    std::size_t index = findFrom(values.data(), start, values.size(), best);
    if (index == values.size()) index = start;  // cannot happen: the maximum is one of the values
    return MaxIndex<float>{index, values[index]};
}
std::optional<MaxIndex<double>> argmax(std::span<const double> values) { return argmaxOf(values); }

std::optional<float> maxValue(std::span<const float> values) {
    std::size_t start = 0;
    while (start < values.size() && std::isnan(values[start])) ++start;
    if (start == values.size()) return std::nullopt;
    return maxFrom(values.data(), start, values.size());
}

void logInPlace(std::span<float> values) {
#if defined(__x86_64__)
    if (canUse(Isa::avx2Fma)) return logInPlaceAvx2<false>(values.data(), values.size());
#endif
    for (float& v : values) v = std::log(v);
}

void log10InPlace(std::span<float> values) {
#if defined(__x86_64__)
    if (canUse(Isa::avx2Fma)) return logInPlaceAvx2<true>(values.data(), values.size());
#endif
    for (float& v : values) v = std::log10(v);
}

void expInPlace(std::span<float> values) {
#if defined(__x86_64__)
    if (canUse(Isa::avx2Fma)) return expInPlaceAvx2(values.data(), values.size());
#endif
    for (float& v : values) v = std::exp(v);
}

}  // namespace platform::accel
