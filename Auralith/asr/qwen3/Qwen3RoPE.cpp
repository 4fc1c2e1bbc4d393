/*
 * Builds rotary-position cosine and sine rows for a head of headDim values. The constructor fills
 * tables for positions 0 to maxPosition - 1 once. Both cosSin overloads and fill copy from those
 * tables when every requested position lies inside them, and call computeRow otherwise. Table rows
 * and computed rows come from the same computeRow, so a position gives the same floats either way.
 */
#include "Auralith/asr/qwen3/Qwen3RoPE.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"

namespace auralith {

Qwen3RoPE::Qwen3RoPE() : headDim(Qwen3AsrConfig::headDim), maxPosition(Qwen3AsrConfig::maxCacheLength) {
    const int half = headDim / 2;
    invFreq.resize(static_cast<std::size_t>(half));
    const float base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    // invFreq[k] = base^(-2k / headDim), computed in float. k = 0 gives 1; with the test's 128 and
    // 1000000, the last one (k = 63) is 1000000^(-126/128).
    for (int k = 0; k < half; ++k)
        invFreq[static_cast<std::size_t>(k)] =
            1.0f / std::pow(base, static_cast<float>(2 * k) * (1.0f / static_cast<float>(headDim)));
    cosTable.assign(static_cast<std::size_t>(maxPosition) * headDim, 0.0f);
    sinTable.assign(cosTable.size(), 0.0f);
    // Row p starts at p * headDim in both tables, the offset every copy below relies on.
    for (int p = 0; p < maxPosition; ++p)
        computeRow(p, cosTable.data() + static_cast<std::size_t>(p) * headDim,
                   sinTable.data() + static_cast<std::size_t>(p) * headDim);
}

void Qwen3RoPE::computeRow(long long position, float* cosOut, float* sinOut) const {
    const int half = headDim / 2;
    for (int j = 0; j < half; ++j) {
        const float angle = invFreq[static_cast<std::size_t>(j)] * static_cast<float>(position);
        const float s = std::sin(angle);
        const float c = std::cos(angle);
        // Rotate-half layout: entries j and j + half share one angle. For position 300 and j = 0
        // the angle is 1 * 300 = 300 radians.
        cosOut[j] = cosOut[j + half] = c;
        sinOut[j] = sinOut[j + half] = s;
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSin(int start, int count) const {
    if (count <= 0) return {};
    const std::size_t width = static_cast<std::size_t>(headDim);
    std::vector<float> cosOut(static_cast<std::size_t>(count) * width, 0.0f);
    std::vector<float> sinOut(cosOut.size(), 0.0f);
    // The sum is taken in long long so start + count cannot overflow int. A range that leaves the
    // table anywhere, such as start 510 with 3 rows, is computed row by row in full rather than
    // split.
    if (start >= 0 && static_cast<long long>(start) + count <= maxPosition) {
        const std::size_t offset = static_cast<std::size_t>(start) * width;
        std::copy_n(cosTable.data() + offset, cosOut.size(), cosOut.data());
        std::copy_n(sinTable.data() + offset, sinOut.size(), sinOut.data());
        return {std::move(cosOut), std::move(sinOut)};
    }
    // Rows that do lie inside the table are recomputed here too, and computeRow gives them the
    // same values the table holds.
    for (int i = 0; i < count; ++i)
        computeRow(static_cast<long long>(start) + i, cosOut.data() + i * width, sinOut.data() + i * width);
    return {std::move(cosOut), std::move(sinOut)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSin(int position) const {
    std::vector<float> cosOut(static_cast<std::size_t>(headDim), 0.0f);
    std::vector<float> sinOut(cosOut.size(), 0.0f);
    fill(position, cosOut, sinOut);
    return {std::move(cosOut), std::move(sinOut)};
}

void Qwen3RoPE::fill(int position, std::span<float> cosOut, std::span<float> sinOut) const {
    const std::size_t width = static_cast<std::size_t>(headDim);
    // Spans shorter than one row leave the caller's storage untouched.
    if (cosOut.size() < width || sinOut.size() < width) return;
    if (position >= 0 && position < maxPosition) {
        const std::size_t offset = static_cast<std::size_t>(position) * width;
        std::memcpy(cosOut.data(), cosTable.data() + offset, width * sizeof(float));
        std::memcpy(sinOut.data(), sinTable.data() + offset, width * sizeof(float));
        return;
    }
    // Positions past the table and negative positions are both computed from the formula.
    std::fill_n(cosOut.data(), width, 0.0f);
    std::fill_n(sinOut.data(), width, 0.0f);
    computeRow(position, cosOut.data(), sinOut.data());
}

}  // namespace auralith
