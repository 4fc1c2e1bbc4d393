/*
 * Tests MagpieNanocodec against the fake codec behaviour registered in SetUp, where a correct
 * decode of frames coded 100 + f is each frame's code repeated kSpf times. Each case writes a
 * model bundle from a description and loads it through a test runtime that stays registered for
 * the fixture's lifetime. The runtime records every prediction, and windows() reads the recordings
 * back to show which frames each window carried. The cases cover window size and overlap taken
 * from the "tokens" shape, the 256 fallback, stitching, left context and end padding, and short,
 * half-precision, integer, missing and failing "audio".
 */
#include "Auralith/tts/magpie/MagpieNanocodec.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using magpietest::codecDescription;

constexpr std::int64_t kSpf = 4;  // samples per frame in these tests

// Two codebooks; codebook 0 holds frame f's code 100 + f.
std::vector<std::vector<std::int32_t>> codes(std::int64_t frames) {
    // Codebook 1 gets -f so that the two codebooks differ; every check below reads codebook 0
    // only.
    std::vector<std::vector<std::int32_t>> c(2);
    for (std::int64_t f = 0; f < frames; ++f) {
        c[0].push_back(static_cast<std::int32_t>(100 + f));
        c[1].push_back(static_cast<std::int32_t>(-f));
    }
    return c;
}

class MagpieNanocodecTest : public ::testing::Test {
protected:
    void SetUp() override { magpietest::registerFakes(*runtime_); }
    ml::Model load(const ml::ModelDescription& description, const char* behaviour = magpietest::kCodec) {
        // ++bundles_ gives each bundle its own name (codec1, codec2, ...), so one test can load
        // several descriptions side by side in the same temporary directory.
        const fs::path bundle = dir_.path() / ("codec" + std::to_string(++bundles_) + ".mlmodelc");
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, description, behaviour));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }
    // Codebook 0's code of every window position of every call.
    std::vector<std::vector<std::int32_t>> windows() const {
        std::vector<std::vector<std::int32_t>> all;
        // Recordings are in call order, so element i is the i-th window that decode sent; tests
        // call clearRecords before a new case so earlier windows do not appear.
        for (const auto& call : runtime_->predictions(magpietest::kCodec)) {
            const auto& tokens = *call.inputs.at("tokens").multiArrayIf();
            std::vector<std::int32_t> w;
            // Position j of batch 0, codebook 0 of the "tokens" input that was fed to the model.
            for (std::int64_t j = 0; j < tokens.shape()[2]; ++j) w.push_back(static_cast<std::int32_t>(tokens.getAt({0, 0, j})));
            all.push_back(std::move(w));
        }
        return all;
    }
    // The samples a perfect decode gives: frame f's code, kSpf times.
    static std::vector<float> expected(std::int64_t frames) {
        std::vector<float> out;
        for (std::int64_t f = 0; f < frames; ++f) out.insert(out.end(), kSpf, static_cast<float>(100 + f));
        return out;
    }

    // Declared before registration_ because members are initialised in declaration order, and the
    // registration needs the runtime to exist already.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    int bundles_ = 0;
};

TEST_F(MagpieNanocodecTest, WindowGeometryFollowsTheTokensShape) {
    struct Case {
        std::int64_t tIn, stride;
    };
    // Windows of 256 or 300 frames get no overlap (stride equals tIn). A 64-frame window keeps 16
    // frames of left context (stride 48). Windows of 16 and 10 frames are left with stride 1, so
    // the overlap is tIn − 1.
    for (const auto c : {Case{256, 256}, Case{300, 300}, Case{64, 48}, Case{16, 1}, Case{10, 1}}) {
        const MagpieNanocodec codec(load(codecDescription(2, c.tIn, kSpf)), 2, kSpf);
        EXPECT_EQ(codec.tIn, c.tIn);
        EXPECT_EQ(codec.stride, c.stride) << c.tIn;
        EXPECT_EQ(codec.overlap(), c.tIn - c.stride);
    }
    // No usable "tokens" shape: 256.
    ml::ModelDescription noTokens;
    noTokens.inputs = {ml::arrayFeature("codes", ml::DataType::int32, {1, 2, 64})};
    noTokens.outputs = {ml::arrayFeature("audio", ml::DataType::float32, {1, 4})};
    ml::ModelDescription flat;
    flat.inputs = {ml::arrayFeature("tokens", ml::DataType::int32, {2, 64})};
    flat.outputs = noTokens.outputs;
    // One description names its input "codes" and the other gives "tokens" rank 2, so both fall
    // back to 256; kNone is enough because decode is never called.
    for (const auto& description : {noTokens, flat}) {
        const MagpieNanocodec codec(load(description, magpietest::kNone), 2, kSpf);
        EXPECT_EQ(codec.tIn, 256);
        EXPECT_EQ(codec.stride, 256);
    }
}

TEST_F(MagpieNanocodecTest, DecodesWindowByWindowAndStitches) {
    const MagpieNanocodec wide(load(codecDescription(2, 256, kSpf)), 2, kSpf);
    // Zero frames give an empty result without any model call.
    auto empty = wide.decode(codes(0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(runtime_->predictions().empty());

    auto long300 = wide.decode(codes(300));
    ASSERT_TRUE(long300) << long300.error().description;
    EXPECT_EQ(*long300, expected(300));
    auto w = windows();
    // With stride 256, 300 frames need two windows: frames 0–255, then frames 256–299.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0][0], 100);
    // The second window starts straight at frame 256 (code 356) because there is no overlap; frame
    // 299 lands at position 43, and every later position repeats it as padding.
    EXPECT_EQ(w[1][0], 356);
    EXPECT_EQ(w[1][43], 399);
    for (std::size_t j = 44; j < 256; ++j) ASSERT_EQ(w[1][j], 399) << j;  // frame 299 repeated

    runtime_->clearRecords();
    const MagpieNanocodec narrow(load(codecDescription(2, 64, kSpf)), 2, kSpf);
    auto ten = narrow.decode(codes(10));
    ASSERT_TRUE(ten);
    EXPECT_EQ(*ten, expected(10));
    w = windows();
    ASSERT_EQ(w.size(), 1u);
    // Ten frames fit in one 64-frame window. Positions 0–16 hold frame 0 (the left context is
    // padded with the first frame), frame k sits at 16 + k, and positions 25–63 repeat frame 9.
    for (std::size_t j = 0; j < 64; ++j)
        EXPECT_EQ(w[0][j], 100 + std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - 16, 0, 9)) << j;

    // Left context at every window: 100 frames in 48-frame strides.
    runtime_->clearRecords();
    auto hundred = narrow.decode(codes(100));
    ASSERT_TRUE(hundred);
    EXPECT_EQ(*hundred, expected(100));
    w = windows();
    // Strides of 48 need three windows for 100 frames, since 96 < 100 ≤ 144.
    ASSERT_EQ(w.size(), 3u);
    // The second window's own frames begin at 48, after 16 frames of context, so its position 0
    // holds frame 32.
    EXPECT_EQ(w[1][0], 100 + 48 - 16);

    runtime_->clearRecords();
    const MagpieNanocodec tiny(load(codecDescription(2, 16, kSpf)), 2, kSpf);
    auto five = tiny.decode(codes(5));
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, expected(5));
    // With stride 1, each frame takes its own window: five windows for five frames.
    EXPECT_EQ(windows().size(), 5u);
}

TEST_F(MagpieNanocodecTest, ShortHalfAndMissingAudio) {
    // Shorter than the left context: contributes nothing, zeros stay.
    const MagpieNanocodec shortAudio(load(codecDescription(2, 64, kSpf, ml::DataType::float32, 16 * kSpf - 1)), 2, kSpf);
    // 63 samples is one short of the 16 × 4 = 64-sample left context, so nothing survives and
    // three frames give 12 zeros.
    auto silent = shortAudio.decode(codes(3));
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, std::vector<float>(3 * kSpf, 0.0f));
    // Short in the middle of a window: what there is, then zeros.
    const MagpieNanocodec partial(load(codecDescription(2, 64, kSpf, ml::DataType::float32, 17 * kSpf + 2)), 2, kSpf);
    // 70 samples are 64 of context, then 6 usable ones: frame 0's four and two of frame 1,
    // followed by zeros for the remaining six.
    auto part = partial.decode(codes(3));
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, (std::vector<float>{100, 100, 100, 100, 101, 101, 0, 0, 0, 0, 0, 0}));

    const MagpieNanocodec half(load(codecDescription(2, 64, kSpf, ml::DataType::float16)), 2, kSpf);
    // Half-precision audio is widened to float; codes 100–106 are whole numbers that halves hold
    // exactly, so the match is exact.
    auto widened = half.decode(codes(7));
    ASSERT_TRUE(widened);
    EXPECT_EQ(*widened, expected(7));

    const MagpieNanocodec ints(load(codecDescription(2, 64, kSpf, ml::DataType::int32)), 2, kSpf);
    // Integer audio is refused as inferenceFailed rather than converted.
    auto refused = ints.decode(codes(7));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isMagpieError(refused.error(), MagpieError::Case::inferenceFailed));
    EXPECT_NE(refused.error().description.find("Magpie nanocodec inference failed: 'audio' output"), std::string::npos)
        << refused.error().description;

    const MagpieNanocodec missing(load(codecDescription(2, 64, kSpf, ml::DataType::float32, 0, false)), 2, kSpf);
    // This description has no "audio" output, which gives the fixed message checked below.
    auto failed = missing.decode(codes(7));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Magpie nanocodec inference failed: missing 'audio' output key");

    runtime_->failPredictions(magpietest::kCodec, platform::Error::make("test", 1, "boom", "codec broke"));
    const MagpieNanocodec broken(load(codecDescription(2, 64, kSpf)), 2, kSpf);
    // The runtime's own error is passed through unchanged, keeping its "test" domain.
    auto passedOn = broken.decode(codes(7));
    ASSERT_FALSE(passedOn);
    EXPECT_EQ(passedOn.error().domain, "test");
}

}  // namespace
}  // namespace auralith
