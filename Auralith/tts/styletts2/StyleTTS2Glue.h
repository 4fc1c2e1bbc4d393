#pragma once

// The numerical routines StyleTTS2 runs between its models: the Karras noise
// schedule, the seeded diffusion noise, durations and their alignment matrix,
// matrix product, transpose, the one-frame shift, the style mix, and the
// conversions between flat arrays and multi-arrays.
//
// Matrices are flat row-major float arrays (element (r, c) of a rows x cols
// matrix at r x cols + c). A size that does not fit what a routine is given
// (value counts, a style vector not of 256 values, fewer than 2 schedule
// steps, negative counts or durations) is reported as invalidTensorShape;
// no routine reads or writes past what it was given.

#include <cstdint>
#include <span>
#include <vector>

#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

namespace StyleTTS2DiffusionSchedule {
// steps + 1 descending noise levels from sigmaMax to sigmaMin, then 0.
platform::Result<std::vector<double>> karrasSigmas(std::int64_t steps = StyleTTS2Constants::diffusionSteps,
                                                   double sigmaMin = StyleTTS2Constants::sigmaMin,
                                                   double sigmaMax = StyleTTS2Constants::sigmaMax,
                                                   double rho = StyleTTS2Constants::rho);
}  // namespace StyleTTS2DiffusionSchedule

// Reproducible standard-normal noise: SplitMix64 draws through Box-Muller.
// Copies are independent.
struct StyleTTS2NoiseSource {
    static constexpr std::uint64_t defaultSeed = 0xDEADBEEFCAFEBABEull;

    // Seed 0 stands for defaultSeed.
    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? defaultSeed : seed) {}

    // One value; the state advances by two draws.
    float nextGaussian();
    // `count` values in drawing order (0 leaves the state as it is).
    platform::Result<std::vector<float>> gaussians(std::int64_t count);

    std::uint64_t state;
};

namespace StyleTTS2GlueOps {

// Durations in frames from duration logits of shape [1, T, K]: per token the
// sum of the K sigmoids, rounded half away from zero, at least 1. Read
// through the array's strides and element type.
platform::Result<std::vector<std::int64_t>> durations(const platform::ml::MultiArray& logits);

struct Alignment {
    std::vector<float> matrix;  // T x frames
    std::int64_t frames = 0;    // the sum of the durations
    friend bool operator==(const Alignment&, const Alignment&) = default;
};
// Row i holds 1.0 over the d_i frames that follow the durations before it.
platform::Result<Alignment> alignment(std::span<const std::int64_t> durations);

// A (rows x inner) x B (inner x cols).
platform::Result<std::vector<float>> matmul(std::span<const float> a, std::int64_t rows, std::int64_t inner,
                                            std::span<const float> b, std::int64_t cols);
// rows x cols in, cols x rows out.
platform::Result<std::vector<float>> transpose(std::span<const float> matrix, std::int64_t rows, std::int64_t cols);
// Each row moved one frame right: the first frame twice, the last dropped.
platform::Status shiftRightByOneFrameInPlace(std::span<float> matrix, std::int64_t channels, std::int64_t frames);
platform::Result<std::vector<float>> shiftRightByOneFrame(std::span<const float> matrix, std::int64_t channels,
                                                          std::int64_t frames);

struct StyleHalves {
    std::vector<float> acoustic;  // 128 values
    std::vector<float> prosodic;  // 128 values
    friend bool operator==(const StyleHalves&, const StyleHalves&) = default;
};
// alpha weighs the predicted acoustic half against the reference, beta the prosodic half.
platform::Result<StyleHalves> mixStyle(std::span<const float> predicted, std::span<const float> reference,
                                       float alpha, float beta);

}  // namespace StyleTTS2GlueOps

namespace StyleTTS2MultiArray {
// A new dense array of that shape holding the values (their count must be the
// shape's element count; an empty shape holds one value).
platform::Result<platform::ml::MultiArray> float32(std::span<const float> values, const platform::ml::Shape& shape);
platform::Result<platform::ml::MultiArray> int32(std::span<const std::int32_t> values,
                                                 const platform::ml::Shape& shape);
// Every element in row-major order as a float, honouring strides and element type.
std::vector<float> toFloatArray(const platform::ml::MultiArray& array);
platform::ml::Shape shape(const platform::ml::MultiArray& array);
}  // namespace StyleTTS2MultiArray

}  // namespace auralith
