#pragma once

// Rotary position rows for the stateful Qwen3 decoder, which takes them as
// inputs: the first 512 positions (the whole cache) precomputed, later ones
// computed on the fly with the same single-precision formula. A row has the
// rotate-half layout: 64 values, then the same 64 again.

#include <span>
#include <utility>
#include <vector>

namespace auralith {

struct Qwen3RoPE {
    std::vector<float> invFreq;  // 64 inverse frequencies
    int headDim = 128;
    std::vector<float> cosTable;  // maxPosition x headDim, row p is position p
    std::vector<float> sinTable;
    int maxPosition = 512;

    Qwen3RoPE();

    // Rows of positions start ... start + count - 1, as (cosines, sines).
    std::pair<std::vector<float>, std::vector<float>> cosSin(int start, int count) const;
    // The two rows of one position.
    std::pair<std::vector<float>, std::vector<float>> cosSin(int position) const;
    // Writes the rows of `position` (headDim values each) into caller storage.
    void fill(int position, std::span<float> cosOut, std::span<float> sinOut) const;

private:
    void computeRow(long long position, float* cosOut, float* sinOut) const;
};

}  // namespace auralith
