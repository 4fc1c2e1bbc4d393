/*
 * Tests for the StyleTTS2 glue routines, which pin known values and edge cases and check that bad
 * sizes come back as invalidTensorShape errors. The logits helper builds [1, T, K] duration
 * arrays, and the kNone, kHalf and kWhole constants drive the duration rounding cases. Other tests
 * check that the noise stream is the same whether it is drawn in one call or in pieces, and that
 * durations and toFloatArray give the same results through strided, padded and non-float32 arrays.
 */
#include "Auralith/tts/styletts2/StyleTTS2Glue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/foundation/SplitMix64.h"
#include "platform/accel/Half.h"

namespace auralith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;
using Floats = std::vector<float>;
using Durations = std::vector<std::int64_t>;

// Error checks use the error case rather than the text, except where a test pins a full message.
bool isShapeError(const platform::Error& error) {
    return isStyleTTS2Error(error, StyleTTS2Error::Case::invalidTensorShape);
}

// Duration logits of shape [1, T, K], one row of K logits per token.
MultiArray logits(const std::vector<Floats>& rows, std::int64_t classes) {
    // The array is dense float32, and each row of the input must hold at least classes values.
    auto array = MultiArray::make({1, static_cast<std::int64_t>(rows.size()), classes}, DataType::float32).value();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::int64_t k = 0; k < classes; ++k)
            array.setAt({0, static_cast<std::int64_t>(i), k}, rows[i][static_cast<std::size_t>(k)]);
    return array;
}

// Logits whose sigmoids are exactly 0, 0.5 and 1 in single precision.
constexpr float kNone = -200, kHalf = 0, kWhole = 200;

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
    const auto standard = StyleTTS2DiffusionSchedule::karrasSigmas().value();
    // Each value is allowed a 0.1% relative error, which means the final 0.0 must be exact.
    const std::vector<double> expected{3.0, 0.5579, 0.07036, 0.004758, 0.0001, 0.0};
    ASSERT_EQ(standard.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(standard[i], expected[i], expected[i] * 1e-3) << i;

    // With two steps, the schedule holds only the endpoints sigmaMax and sigmaMin, followed by the
    // trailing zero.
    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2).value();
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 3.0, 1e-12);
    EXPECT_NEAR(two[1], 0.0001, 1e-15);
    EXPECT_EQ(two[2], 0.0);

    // For 1, 0 and -3 steps, the schedule is refused as a shape error rather than producing NaN
    // values.
    for (const std::int64_t steps : {1, 0, -3}) {
        auto refused = StyleTTS2DiffusionSchedule::karrasSigmas(steps);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isShapeError(refused.error()));
    }
}

TEST(StyleTTS2NoiseSourceTest, SeededStreams) {
    // Seed 0 and the default seed must give the same stream, and seed 42 a different one, across
    // 1280 values.
    StyleTTS2NoiseSource zero(0), fixed(StyleTTS2NoiseSource::defaultSeed), other(42);
    EXPECT_EQ(zero.state, StyleTTS2NoiseSource::defaultSeed);
    const auto a = zero.gaussians(1280).value();
    EXPECT_EQ(a, fixed.gaussians(1280).value());
    EXPECT_NE(a, other.gaussians(1280).value());

    // Pins the first three values of the default stream, so any change to the generator or the
    // Box-Muller step shows up here.
    EXPECT_NEAR(a[0], -0.5384f, 1e-4);
    EXPECT_NEAR(a[1], 0.8716f, 1e-4);
    EXPECT_NEAR(a[2], -0.1788f, 1e-4);

    // Drawing in pieces gives the same stream; a copy continues on its own.
    StyleTTS2NoiseSource pieces(0);
    // Five calls of 256 values each make 1280, which must match the single large draw exactly.
    Floats joined = pieces.gaussians(256).value();
    // The copy is taken after 256 values, so its next value is a[256] no matter how far pieces
    // goes on.
    StyleTTS2NoiseSource copy = pieces;
    for (int i = 0; i < 4; ++i) {
        const auto more = pieces.gaussians(256).value();
        joined.insert(joined.end(), more.begin(), more.end());
    }
    EXPECT_EQ(joined, a);
    EXPECT_EQ(copy.nextGaussian(), a[256]);

    // Neither a zero count nor a refused negative count may advance the state.
    const auto before = pieces.state;
    EXPECT_TRUE(pieces.gaussians(0).value().empty());
    EXPECT_EQ(pieces.state, before);
    auto negative = pieces.gaussians(-1);
    ASSERT_FALSE(negative);
    EXPECT_TRUE(isShapeError(negative.error()));
    EXPECT_EQ(pieces.state, before);

    // Each value costs two SplitMix64 draws.
    StyleTTS2NoiseSource one(7);
    std::uint64_t state = 7;
    splitMix64Next(state);
    splitMix64Next(state);
    one.nextGaussian();
    EXPECT_EQ(one.state, state);

    // A standard normal, roughly.
    double sum = 0, squares = 0;
    // Over 1280 samples, the mean must be within 0.1 of 0 and the mean square within 0.15 of 1.
    for (const float v : a) sum += v, squares += double(v) * v;
    EXPECT_NEAR(sum / a.size(), 0.0, 0.1);
    EXPECT_NEAR(squares / a.size(), 1.0, 0.15);
}

TEST(SplitMix64Test, KnownOutputs) {
    // The reference generator's first outputs for seed 0.
    std::uint64_t state = 0;
    // These are fixed expected outputs for seed 0, so the generator's constants and order of
    // operations must not change.
    EXPECT_EQ(splitMix64Next(state), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitMix64Next(state), 0x6E789E6AA1B965F4ull);
}

TEST(StyleTTS2GlueOpsTest, Durations) {
    // Fifty logits of 0 give sigmoids of 0.5 each, and 50 x 0.5 = 25 frames. Logits of -100 sum to
    // almost nothing, which rounds to 0 and is raised to 1.
    EXPECT_EQ(StyleTTS2GlueOps::durations(logits(std::vector<Floats>(3, Floats(50, 0.0f)), 50)).value(),
              (Durations{25, 25, 25}));
    EXPECT_EQ(StyleTTS2GlueOps::durations(logits(std::vector<Floats>(3, Floats(50, -100.0f)), 50)).value(),
              (Durations{1, 1, 1}));
    // Sums of 1.5, 0.49 and 2.5: halves round away from zero, and a duration is at least 1.
    const float almostHalf = static_cast<float>(std::log(0.49 / 0.51));
    EXPECT_EQ(StyleTTS2GlueOps::durations(logits({{kHalf, kWhole, kNone}, {almostHalf, kNone, kNone},
                                                  {kWhole, kHalf, kWhole}},
                                                 3))
                  .value(),
              (Durations{2, 1, 3}));
    // No rows gives shape [1, 0, 50], which reads nothing and yields no durations.
    EXPECT_TRUE(StyleTTS2GlueOps::durations(logits({}, 50)).value().empty());

    auto rankTwo = StyleTTS2GlueOps::durations(MultiArray::make({1, 57}, DataType::float32).value());
    ASSERT_FALSE(rankTwo);
    EXPECT_EQ(rankTwo.error().description,
              "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 57]");
    // A batch of 0 with 3 tokens and 4 classes is refused, because those tokens would have to be
    // read.
    auto noBatch = StyleTTS2GlueOps::durations(MultiArray::make({0, 3, 4}, DataType::float32).value());
    ASSERT_FALSE(noBatch);
    EXPECT_TRUE(isShapeError(noBatch.error()));
}

TEST(StyleTTS2GlueOpsTest, DurationsHonourStridesAndElementType) {
    // [1, 2, 3] stored transposed (class-major, with a padded row) in half precision.
    auto storage = MultiArray::make({1, 3, 4}, DataType::float16).value();
    const float values[2][3] = {{0, 0, 0}, {10, 10, -10}};
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k) storage.setAt({0, k, t}, values[t][k]);
    storage.setAt({0, 0, 2}, 1000);  // padding that must not be read
    // Strides {12, 1, 4} map view element (0, t, k) to storage index (0, k, t). Token index 2 is
    // never reached, so the padding value of 1000 would show up only if the strides were ignored.
    auto view = MultiArray::view(storage, {1, 2, 3}, {12, 1, 4}, 0).value();
    ASSERT_FALSE(view.isDense());
    // 3 x 0.5 = 1.5 -> 2; 1 + 1 + 0 (to five decimals) -> 2.
    EXPECT_EQ(StyleTTS2GlueOps::durations(view).value(), (Durations{2, 2}));
    // copyFrom converts the half-precision storage to float32, so the same view also exercises the
    // direct float read path.
    auto floats = MultiArray::make({1, 3, 4}, DataType::float32).value();
    floats.copyFrom(storage).value();
    EXPECT_EQ(StyleTTS2GlueOps::durations(MultiArray::view(floats, {1, 2, 3}, {12, 1, 4}, 0).value()).value(),
              (Durations{2, 2}));
}

TEST(StyleTTS2GlueOpsTest, Alignment) {
    // The durations sum to 6 frames, so the 3 x 6 matrix marks columns 0-1, column 2 and columns
    // 3-5.
    const auto aligned = StyleTTS2GlueOps::alignment(Durations{2, 1, 3}).value();
    EXPECT_EQ(aligned.frames, 6);
    EXPECT_EQ(aligned.matrix, (Floats{1, 1, 0, 0, 0, 0, /**/ 0, 0, 1, 0, 0, 0, /**/ 0, 0, 0, 1, 1, 1}));
    // The zero-duration token gets an all-zero row, and the next token starts at the same frame.
    const auto withZero = StyleTTS2GlueOps::alignment(Durations{1, 0, 2}).value();
    EXPECT_EQ(withZero.matrix, (Floats{1, 0, 0, /**/ 0, 0, 0, /**/ 0, 1, 1}));
    // With no durations, the result has 0 frames and an empty matrix, equal to a default
    // Alignment.
    EXPECT_EQ(StyleTTS2GlueOps::alignment(Durations{}).value(), StyleTTS2GlueOps::Alignment{});
    // One case has a negative duration, and in the other INT64_MAX + 2 overflows the frame sum.
    for (const Durations& bad : {Durations{2, -1, 3}, Durations{INT64_MAX, 2}}) {
        auto refused = StyleTTS2GlueOps::alignment(bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isShapeError(refused.error()));
    }
}

TEST(StyleTTS2GlueOpsTest, MatrixProductTransposeAndShift) {
    const Floats a{1, 2, 3, 4, 5, 6};  // 2 x 3
    const Floats b{1, 0, 0, 1, 2, 2};  // 3 x 2
    // Row 0 is 1x1 + 2x0 + 3x2 = 7 and 1x0 + 2x1 + 3x2 = 8. Row 1 is 4 + 0 + 12 = 16 and 0 + 5 +
    // 12 = 17.
    EXPECT_EQ(StyleTTS2GlueOps::matmul(a, 2, 3, b, 2).value(), (Floats{7, 8, 16, 17}));
    // An inner size of 0 skips the multiply and returns 2 x 3 zeros.
    EXPECT_EQ(StyleTTS2GlueOps::matmul({}, 2, 0, {}, 3).value(), Floats(6, 0.0f));
    EXPECT_EQ(StyleTTS2GlueOps::transpose(a, 2, 3).value(), (Floats{1, 4, 2, 5, 3, 6}));
    // The transpose of a 1 x 6 matrix is 6 x 1, and its flat data is unchanged.
    EXPECT_EQ(StyleTTS2GlueOps::transpose(a, 1, 6).value(), a);

    // A matrix bigger than one tile, against the definition.
    Floats big(70 * 45);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
    const auto t = StyleTTS2GlueOps::transpose(big, 70, 45).value();
    for (int r = 0; r < 70; ++r)
        for (int c = 0; c < 45; ++c) ASSERT_EQ(t[c * 70 + r], big[r * 45 + c]);

    EXPECT_EQ(StyleTTS2GlueOps::shiftRightByOneFrame(Floats{1, 2, 3, 4}, 1, 4).value(), (Floats{1, 1, 2, 3}));
    // Each row of 3 frames is shifted on its own, so {1, 2, 3} becomes {1, 1, 2} and {4, 5, 6}
    // becomes {4, 4, 5}.
    EXPECT_EQ(StyleTTS2GlueOps::shiftRightByOneFrame(Floats{1, 2, 3, 4, 5, 6}, 2, 3).value(),
              (Floats{1, 1, 2, 4, 4, 5}));
    EXPECT_EQ(StyleTTS2GlueOps::shiftRightByOneFrame(Floats{9}, 1, 1).value(), Floats{9});
    EXPECT_TRUE(StyleTTS2GlueOps::shiftRightByOneFrame({}, 0, 0).value().empty());

    // The counts fail as follows: b has 6 values, not 3 x 3; a has 6, not 3 x 3; inner 2^32
    // exceeds the cap even though the counts match; 4 x 2 is not 6; sizes are negative; 2 x 2 is
    // not 6; and 3 channels have 0 frames.
    const std::vector<platform::Result<Floats>> refused{
        StyleTTS2GlueOps::matmul(a, 2, 3, b, 3),
        StyleTTS2GlueOps::matmul(a, 3, 3, b, 2),
        StyleTTS2GlueOps::matmul({}, 0, std::int64_t{1} << 32, {}, 0),
        StyleTTS2GlueOps::transpose(a, 4, 2),
        StyleTTS2GlueOps::transpose(a, -2, -3),
        StyleTTS2GlueOps::shiftRightByOneFrame(a, 2, 2),
        StyleTTS2GlueOps::shiftRightByOneFrame({}, 3, 0),
    };
    for (const auto& r : refused) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(isShapeError(r.error())) << r.error().description;
    }
}

TEST(StyleTTS2GlueOpsTest, MixStyle) {
    Floats predicted(256), reference(256);
    for (int i = 0; i < 256; ++i) predicted[i] = static_cast<float>(i), reference[i] = 1000.0f;
    const auto mixed = StyleTTS2GlueOps::mixStyle(predicted, reference, 0.25f, 0.5f).value();
    ASSERT_EQ(mixed.acoustic.size(), 128u);
    ASSERT_EQ(mixed.prosodic.size(), 128u);
    EXPECT_FLOAT_EQ(mixed.acoustic[0], 750.0f);
    // Acoustic index 127 is 0.25 x 127 + 0.75 x 1000. Prosodic index 0 reads predicted[128],
    // giving 0.5 x 128 + 0.5 x 1000.
    EXPECT_FLOAT_EQ(mixed.acoustic[127], 0.25f * 127 + 750.0f);
    EXPECT_FLOAT_EQ(mixed.prosodic[0], 0.5f * 128 + 500.0f);
    EXPECT_FLOAT_EQ(mixed.prosodic[127], 0.5f * 255 + 500.0f);

    // The message reports both counts, so a short predicted vector can be told apart from a short
    // reference.
    auto shortStyle = StyleTTS2GlueOps::mixStyle(Floats(255), reference, 0.3f, 0.7f);
    ASSERT_FALSE(shortStyle);
    EXPECT_EQ(shortStyle.error().description,
              "StyleTTS2 style_mix tensor shape mismatch: expected two vectors of 256 values, got 255 and 256 values");
}

TEST(StyleTTS2MultiArrayTest, CreationAndConversion) {
    const Floats six{1, 2, 3, 4, 5, 6};
    const auto array = StyleTTS2MultiArray::float32(six, {1, 2, 3}).value();
    EXPECT_EQ(array.dataType(), DataType::float32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(array), (Shape{1, 2, 3}));
    // Index (0, 1, 0) of a 1 x 2 x 3 array is flat position 3, which holds 4.
    EXPECT_EQ(array.getAt({0, 1, 0}), 4.0);
    EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(array), six);

    auto mismatched = StyleTTS2MultiArray::float32(six, {1, 2, 4});
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().description,
              "StyleTTS2 float32 tensor shape mismatch: expected 8 values for shape [1, 2, 4], got 6 values");
    // Negative dimensions are refused. An empty shape needs exactly one value, so no values fails,
    // while a single 7 round-trips.
    EXPECT_FALSE(StyleTTS2MultiArray::float32(six, {-1, -6}));
    EXPECT_FALSE(StyleTTS2MultiArray::float32({}, {}));
    EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(StyleTTS2MultiArray::float32(Floats{7}, {}).value()), Floats{7});

    const std::vector<std::int32_t> ids{0, 156, 72};
    const auto tokens = StyleTTS2MultiArray::int32(ids, {1, 3}).value();
    EXPECT_EQ(tokens.dataType(), DataType::int32);
    // Int32 elements come back converted to float.
    EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(tokens), (Floats{0, 156, 72}));
    EXPECT_FALSE(StyleTTS2MultiArray::int32(ids, {1, 4}));
}

TEST(StyleTTS2MultiArrayTest, ToFloatArrayHonoursElementTypeAndStrides) {
    auto half = MultiArray::make({2}, DataType::float16).value();
    half.dataAs<platform::accel::Half>()[0] = platform::accel::floatToHalf(0.5f);
    half.dataAs<platform::accel::Half>()[1] = platform::accel::floatToHalf(-65504.0f);
    // Both 0.5 and -65504 are exact in half precision, so they must round-trip unchanged.
    EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(half), (Floats{0.5f, -65504.0f}));

    auto doubles = MultiArray::make({2}, DataType::float64).value();
    doubles.set(0, 0.1);
    // The double 0.1 narrows to 0.1f, and the second element, which is never set, is expected to
    // read as 0.
    EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(doubles), (Floats{0.1f, 0.0f}));

    // A 2 x 3 array stored with rows padded to 4 values, and its transpose as a view.
    for (const DataType type : {DataType::float32, DataType::float16, DataType::int32, DataType::int8}) {
        // Row strides of 4 leave one unused slot per row, so a dense read would pick up padding.
        auto padded = MultiArray::make({2, 3}, type, {4, 1}).value();
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) padded.setAt({r, c}, r * 3 + c + 1);
        EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(padded), (Floats{1, 2, 3, 4, 5, 6})) << dataTypeName(type);
        // Strides {1, 4} map view element (i, j) to padded(j, i), giving the transpose without
        // copying.
        const auto transposed = MultiArray::view(padded, {3, 2}, {1, 4}, 0).value();
        EXPECT_EQ(StyleTTS2MultiArray::toFloatArray(transposed), (Floats{1, 4, 2, 5, 3, 6})) << dataTypeName(type);
    }
}

}  // namespace
}  // namespace auralith
