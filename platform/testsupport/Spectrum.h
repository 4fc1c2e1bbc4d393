#pragma once

// The strongest frequency of a stretch of samples, for tests that check which
// tone a program played or wrote.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <vector>

#include "platform/accel/Fft.h"

namespace testsupport {

// Hann-windowed, so a tone that starts or stops inside the stretch does not
// smear into its neighbours; the DC bin is skipped. 0 for fewer than 2 samples.
inline double strongestFrequency(std::span<const float> samples, double sampleRate) {
    const std::size_t n = samples.size();
    if (n < 2) return 0;
    auto fft = platform::accel::RealFft::make(n);
    if (!fft) return 0;
    std::vector<float> in(samples.begin(), samples.end());
    for (std::size_t i = 0; i < n; ++i)
        in[i] *= static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1)));
    std::vector<std::complex<float>> out(fft->binCount());
    fft->forward(in, out);
    const auto peak =
        std::max_element(out.begin() + 1, out.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    return static_cast<double>(peak - out.begin()) * sampleRate / static_cast<double>(n);
}

}  // namespace testsupport
