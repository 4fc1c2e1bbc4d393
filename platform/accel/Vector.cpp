#include "platform/accel/Vector.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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
}  // namespace

// Four lanes (one SSE register) at a time in four independent chains, each
// lane keeping its first largest value and where it was: a strict comparison
// never takes a NaN or a later equal value, and among lanes holding the
// maximum the lowest index wins, as in the plain loop. Decoders search
// 150,000 scores per token with this.
std::optional<MaxIndex<float>> argmax(std::span<const float> values) {
    constexpr std::size_t kLanes = 4;
    constexpr std::size_t kChains = 4;
    constexpr std::size_t kBlock = kLanes * kChains;
    if (values.size() < 2 * kBlock || values.size() > 0x7fffffffu) return argmaxOf(values);
    typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));
    typedef std::int32_t Indices __attribute__((vector_size(kLanes * sizeof(std::int32_t))));
    const float* v = values.data();
    const std::size_t blocks = values.size() / kBlock;
    const float lowest = -std::numeric_limits<float>::infinity();
    Floats best[kChains];
    Indices where[kChains];
    Indices at[kChains];
    const Indices step = {kBlock, kBlock, kBlock, kBlock};
    for (std::size_t c = 0; c < kChains; ++c) {
        best[c] = Floats{lowest, lowest, lowest, lowest};
        where[c] = Indices{-1, -1, -1, -1};
        const auto first = static_cast<std::int32_t>(c * kLanes);
        at[c] = Indices{first, first + 1, first + 2, first + 3};
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t c = 0; c < kChains; ++c) {
            Floats x;
            std::memcpy(&x, v + b * kBlock + c * kLanes, sizeof x);
            const Indices greater = x > best[c];
            best[c] = greater ? x : best[c];
            where[c] = greater ? at[c] : where[c];
            at[c] += step;
        }
    }
    std::optional<MaxIndex<float>> found;
    for (std::size_t c = 0; c < kChains; ++c) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            if (where[c][lane] < 0) continue;
            const MaxIndex<float> candidate{static_cast<std::size_t>(where[c][lane]), best[c][lane]};
            if (!found || candidate.value > found->value ||
                (candidate.value == found->value && candidate.index < found->index))
                found = candidate;
        }
    }
    // Blocks of only NaN and -infinity: the plain loop's rules for those.
    if (!found) return argmaxOf(values);
    for (std::size_t i = blocks * kBlock; i < values.size(); ++i)
        if (values[i] > found->value) found = MaxIndex<float>{i, values[i]};
    return found;
}
std::optional<MaxIndex<double>> argmax(std::span<const double> values) { return argmaxOf(values); }

}  // namespace platform::accel
