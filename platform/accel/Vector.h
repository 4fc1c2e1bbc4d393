#pragma once

// Small vector routines that need a precise contract.

#include <cstddef>
#include <optional>
#include <span>

namespace platform::accel {

template <class T>
struct MaxIndex {
    std::size_t index = 0;
    T value{};
};

// The largest value and its index; on ties the lowest index wins. NaN values
// never win over a number; a list of only NaN gives index 0. Nothing for an
// empty list.
std::optional<MaxIndex<float>> argmax(std::span<const float> values);
// The largest value alone, NaN never winning; nothing for an empty list or
// one of only NaN. Vectorised, for callers that find the index themselves.
std::optional<float> maxValue(std::span<const float> values);
std::optional<MaxIndex<double>> argmax(std::span<const double> values);

// values[i] = ln(values[i]) and log10(values[i]) in place, eight lanes at a
// time (glibc's vector maths library) where the processor has AVX2, else
// std::log / std::log10. Special values as in <cmath>: 0 gives -inf, a
// negative value or NaN gives NaN, +inf stays +inf; finite results are within
// a few units in the last place of the scalar ones.
void logInPlace(std::span<float> values);
void log10InPlace(std::span<float> values);

// values[i] = e^values[i] in place, the same way: -inf gives 0, +inf stays
// +inf, NaN stays NaN, results too small or too large for a float give 0 or
// +inf; finite results are within a few units in the last place of
// std::exp's.
void expInPlace(std::span<float> values);

}  // namespace platform::accel
