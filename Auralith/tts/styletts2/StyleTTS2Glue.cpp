/*
 * Shape-checked numerical helpers for the StyleTTS2 pipeline, each of which validates its sizes
 * and then works on flat row-major float arrays. Size problems come back as invalidTensorShape
 * errors built by shapeError. Those checks rely on product and checkMatrix, which refuse negative
 * sizes and int64 overflow. The noise source is a SplitMix64 state fed through uniform and
 * Box-Muller, so a given seed always yields the same values in the same order. makeArray is the
 * shared body of the float32 and int32 multi-array builders.
 */
#include "Auralith/tts/styletts2/StyleTTS2Glue.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "Auralith/foundation/SplitMix64.h"
#include "platform/accel/Blas.h"

namespace auralith {

namespace {

// Every size failure in this file goes through here. The error description reads "StyleTTS2
// {stage} tensor shape mismatch: expected {expected}, got {got}", as the tests check word for
// word.
platform::Error shapeError(std::string stage, std::string expected, std::string got) {
    return toError(StyleTTS2Error::invalidTensorShape(std::move(stage), std::move(expected), std::move(got)));
}

// a x b, nothing when either is negative or the product overflows.
std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    // __builtin_mul_overflow stores the wrapped product in out, but that value is discarded
    // whenever an overflow is reported.
    std::int64_t out = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Fails unless rows and cols are non-negative and `values` holds rows x cols values.
platform::Status checkMatrix(std::string_view stage, std::size_t values, std::int64_t rows, std::int64_t cols) {
    // A negative size gives no product, so it fails the same way as a wrong count. For example,
    // rows 2 and cols 3 with 6 values passes, and 4 x 2 with 6 values fails.
    const auto expected = product(rows, cols);
    if (!expected || static_cast<std::uint64_t>(*expected) != values)
        return platform::fail(shapeError(std::string(stage), fmt::format("{} x {} values", rows, cols),
                                         fmt::format("{} values", values)));
    return platform::ok();
}

// The smallest positive normal double. Putting it in place of a zero uniform keeps log(u1) finite
// in nextGaussian.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Takes the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a double in [0, 1). It
// is exactly 0 only when those 53 bits are all zero.
double uniform(std::uint64_t& state) { return static_cast<double>(splitMix64Next(state) >> 11) * 0x1p-53; }

template <class T>
platform::Result<platform::ml::MultiArray> makeArray(std::span<const T> values, const platform::ml::Shape& shape,
                                                    platform::ml::DataType type, std::string_view stage) {
    // The element count is the product of all dimensions. An empty shape leaves it at 1, so a
    // scalar needs exactly one value.
    std::int64_t count = 1;
    for (const auto dimension : shape) {
        const auto next = product(count, dimension);
        if (!next) {
            // -1 marks a negative dimension or an overflowing product, so one check below covers
            // both cases.
            count = -1;
            break;
        }
        count = *next;
    }
    if (count < 0 || static_cast<std::uint64_t>(count) != values.size()) {
        const std::string expected = count < 0 ? "sizes of at least 0 with a countable product"
                                               : fmt::format("{} values", count);
        return platform::fail(shapeError(std::string(stage), expected + " for shape " + platform::ml::shapeText(shape),
                                         fmt::format("{} values", values.size())));
    }
    // A failure from make is returned as it is, without being wrapped in a shape error.
    auto array = platform::ml::MultiArray::make(shape, type);
    if (!array) return array;
    // Copies the values as raw bytes in one block. This is skipped when there are no values, so
    // nothing is read through an empty span's data pointer.
    if (!values.empty()) std::memcpy(array->data(), values.data(), values.size_bytes());
    return array;
}

}  // namespace

platform::Result<std::vector<double>> StyleTTS2DiffusionSchedule::karrasSigmas(std::int64_t steps, double sigmaMin,
                                                                               double sigmaMax, double rho) {
    // With one step, steps - 1 is zero and t would be 0/0, so fewer than 2 steps are refused up
    // front.
    if (steps < 2)
        return platform::fail(shapeError("karras_schedule", "at least 2 steps", std::to_string(steps)));
    // Interpolates linearly between sigma^(1/rho) at both ends and raises the result back to rho.
    // With steps 2, t runs through 0 and 1, so the output is exactly sigmaMax, sigmaMin, 0.
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(steps) + 1);
    for (std::int64_t i = 0; i < steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    // A final zero is appended, so the result always has steps + 1 entries.
    sigmas.push_back(0.0);
    return sigmas;
}

float StyleTTS2NoiseSource::nextGaussian() {
    double u1 = uniform(state);
    double u2 = uniform(state);
    // uniform can return exactly 0, and log(0) would make the value infinite. Both draws are
    // clamped, so u1 and u2 are always consumed in the same order.
    if (u1 <= 0) u1 = kSmallestNormal;
    if (u2 <= 0) u2 = kSmallestNormal;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

platform::Result<std::vector<float>> StyleTTS2NoiseSource::gaussians(std::int64_t count) {
    // A negative count fails before any draw, so the state is left untouched.
    if (count < 0) return platform::fail(shapeError("noise", "a count of at least 0", std::to_string(count)));
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& value : values) value = nextGaussian();
    return values;
}

platform::Result<std::vector<std::int64_t>> StyleTTS2GlueOps::durations(const platform::ml::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3) return platform::fail(shapeError("duration_logits", "[1, T, C]", platform::ml::shapeText(shape)));
    // Only batch index 0 is read. strides[0] is never used, and extra batches are ignored.
    const std::int64_t tokens = shape[1];
    const std::int64_t classes = shape[2];
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(tokens));
    const auto& strides = logits.strides();
    // When there are no tokens or no classes, nothing is read, so a batch size of 0 is accepted in
    // that case. For example, [0, 0, 4] gives an empty result, while [0, 3, 4] is refused.
    const bool reads = tokens > 0 && classes > 0;
    if (reads && shape[0] < 1)
        return platform::fail(shapeError("duration_logits", "[1, T, C]", platform::ml::shapeText(shape)));
    const bool isFloat32 = logits.dataType() == platform::ml::DataType::float32;
    // Float32 data is read directly through the pointer, and every other element type goes through
    // getFloat. Both use the same stride-based offset, so padded or transposed views work either
    // way.
    const float* floats = reads && isFloat32 ? logits.dataAs<float>() : nullptr;
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0;
        for (std::int64_t k = 0; k < classes; ++k) {
            // The offset is an element offset built from the strides, not a dense index, so the
            // logits need not be contiguous.
            const std::int64_t offset = i * strides[1] + k * strides[2];
            const float x = floats ? floats[offset] : logits.getFloat(offset);
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // std::round rounds halves away from zero, and the result is then clamped to at least 1.
        // Sigmoid sums of 1.5, 0.49 and 2.5 give 2, 1 and 3.
        out.push_back(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(sum))));
    }
    return out;
}

platform::Result<StyleTTS2GlueOps::Alignment> StyleTTS2GlueOps::alignment(std::span<const std::int64_t> durations) {
    std::int64_t frames = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (durations[i] < 0)
            return platform::fail(shapeError("alignment", "durations of at least 0",
                                             fmt::format("{} at token {}", durations[i], i)));
        // Summing the durations also checks that each one is non-negative. For example,
        // {INT64_MAX, 2} overflows here and is refused.
        if (__builtin_add_overflow(frames, durations[i], &frames))
            return platform::fail(shapeError("alignment", "a frame count that fits", "an overflow"));
    }
    const auto cells = product(static_cast<std::int64_t>(durations.size()), frames);
    // The matrix is T x frames floats and must not exceed what a vector can hold. The check runs
    // before the allocation, so an oversized request fails instead of throwing.
    if (!cells || static_cast<std::uint64_t>(*cells) > std::vector<float>().max_size())
        return platform::fail(shapeError("alignment", "a matrix that fits", fmt::format("{} x {}", durations.size(), frames)));
    Alignment out{std::vector<float>(static_cast<std::size_t>(*cells), 0.0f), frames};
    std::int64_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        float* row = out.matrix.data() + static_cast<std::int64_t>(i) * frames;
        // Row i marks columns start through start + d_i - 1. For durations {2, 1, 3}, the rows
        // cover columns 0-1, column 2 and columns 3-5 of 6 frames. A zero duration leaves its row
        // all zeros.
        std::fill(row + start, row + start + durations[i], 1.0f);
        start += durations[i];
    }
    return out;
}

platform::Result<std::vector<float>> StyleTTS2GlueOps::matmul(std::span<const float> a, std::int64_t rows,
                                                              std::int64_t inner, std::span<const float> b,
                                                              std::int64_t cols) {
    // Each size is capped at 2^31 - 1 before the counts are checked. Without this, matmul of empty
    // spans with inner = 2^32 and rows = cols = 0 would pass, because the counts alone are 0 = 0 x
    // 2^32.
    constexpr std::int64_t maxSize = std::numeric_limits<std::int32_t>::max();
    if (rows > maxSize || inner > maxSize || cols > maxSize)
        return platform::fail(shapeError("matmul", "sizes below 2^31", fmt::format("{} x {} x {}", rows, inner, cols)));
    if (auto checked = checkMatrix("matmul", a.size(), rows, inner); !checked) return platform::fail(checked.error());
    if (auto checked = checkMatrix("matmul", b.size(), inner, cols); !checked) return platform::fail(checked.error());
    // The output always has rows x cols zeros, even when inner is 0 and no multiply runs.
    const auto cells = product(rows, cols);
    if (!cells) return platform::fail(shapeError("matmul", "a product that fits", fmt::format("{} x {}", rows, cols)));
    std::vector<float> c(static_cast<std::size_t>(*cells), 0.0f);
    // BLAS refuses empty leading dimensions; an empty inner size leaves zeros.
    if (rows > 0 && inner > 0 && cols > 0)
        platform::accel::matmul(a, b, c, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                static_cast<std::size_t>(inner));
    return c;
}

platform::Result<std::vector<float>> StyleTTS2GlueOps::transpose(std::span<const float> matrix, std::int64_t rows,
                                                                 std::int64_t cols) {
    // Negative sizes and a wrong value count are refused, so every index below stays inside
    // matrix.
    if (auto checked = checkMatrix("transpose", matrix.size(), rows, cols); !checked)
        return platform::fail(checked.error());
    std::vector<float> out(matrix.size());
    // In tiles, so both sides stay in cache for large matrices.
    constexpr std::int64_t tile = 32;
    // Element (r, c) goes to c x rows + r. Edge tiles are cut short by the min bounds, so any size
    // works; 70 x 45 splits into 32 + 32 + 6 by 32 + 13.
    for (std::int64_t r0 = 0; r0 < rows; r0 += tile)
        for (std::int64_t c0 = 0; c0 < cols; c0 += tile)
            for (std::int64_t r = r0; r < std::min(rows, r0 + tile); ++r)
                for (std::int64_t c = c0; c < std::min(cols, c0 + tile); ++c) out[c * rows + r] = matrix[r * cols + c];
    return out;
}

platform::Status StyleTTS2GlueOps::shiftRightByOneFrameInPlace(std::span<float> matrix, std::int64_t channels,
                                                               std::int64_t frames) {
    if (auto checked = checkMatrix("shift", matrix.size(), channels, frames); !checked)
        return platform::fail(checked.error());
    // With frames 0, the count check passes for any number of channels, but values + frames - 1
    // would point before the row. Refusing this keeps copy_backward in bounds, while 0 channels
    // with 0 frames is allowed.
    if (channels > 0 && frames < 1)
        return platform::fail(shapeError("shift", "at least 1 frame", std::to_string(frames)));
    for (std::int64_t row = 0; row < channels; ++row) {
        float* values = matrix.data() + row * frames;
        // Moves frames 0 to frames - 2 one place right, starting from the end so nothing is
        // overwritten before it is read. Frame 0 keeps its value, so {1, 2, 3, 4} becomes {1, 1,
        // 2, 3}.
        std::copy_backward(values, values + frames - 1, values + frames);
    }
    return platform::ok();
}

platform::Result<std::vector<float>> StyleTTS2GlueOps::shiftRightByOneFrame(std::span<const float> matrix,
                                                                            std::int64_t channels,
                                                                            std::int64_t frames) {
    // Works on a copy, so the input span is never written. On failure the copy is thrown away.
    std::vector<float> out(matrix.begin(), matrix.end());
    if (auto shifted = shiftRightByOneFrameInPlace(out, channels, frames); !shifted)
        return platform::fail(shifted.error());
    return out;
}

platform::Result<StyleTTS2GlueOps::StyleHalves> StyleTTS2GlueOps::mixStyle(std::span<const float> predicted,
                                                                           std::span<const float> reference,
                                                                           float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::styleHalfDim);
    // Both vectors must have exactly styleDim values. The first half holds the acoustic style and
    // the second half the prosodic style.
    if (predicted.size() != dim || reference.size() != dim)
        return platform::fail(shapeError("style_mix", fmt::format("two vectors of {} values", dim),
                                         fmt::format("{} and {} values", predicted.size(), reference.size())));
    StyleHalves out{std::vector<float>(half), std::vector<float>(half)};
    for (std::size_t i = 0; i < half; ++i) {
        // A plain linear blend, where alpha 1 keeps the prediction and alpha 0 keeps the
        // reference. With alpha 0.25, a predicted 0 and a reference 1000 give 750.
        out.acoustic[i] = alpha * predicted[i] + (1 - alpha) * reference[i];
        out.prosodic[i] = beta * predicted[half + i] + (1 - beta) * reference[half + i];
    }
    return out;
}

platform::Result<platform::ml::MultiArray> StyleTTS2MultiArray::float32(std::span<const float> values,
                                                                         const platform::ml::Shape& shape) {
    // The stage name appears in the error text, for example "StyleTTS2 float32 tensor shape
    // mismatch: expected 8 values for shape [1, 2, 4], got 6 values".
    return makeArray(values, shape, platform::ml::DataType::float32, "float32");
}

platform::Result<platform::ml::MultiArray> StyleTTS2MultiArray::int32(std::span<const std::int32_t> values,
                                                                       const platform::ml::Shape& shape) {
    return makeArray(values, shape, platform::ml::DataType::int32, "int32");
}

std::vector<float> StyleTTS2MultiArray::toFloatArray(const platform::ml::MultiArray& array) {
    // Row-major through the strides: a model output may be padded or transposed.
    return array.toFloats();
}

platform::ml::Shape StyleTTS2MultiArray::shape(const platform::ml::MultiArray& array) { return array.shape(); }

}  // namespace auralith
