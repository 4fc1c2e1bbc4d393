// Live transcription with a published model set: every window's encoder
// hears its context, but the decoder takes only the chunk's frames and
// carries on from the previous chunk, so a scripted stream comes out once,
// in order, with nothing dropped or repeated at the seams; windows are not
// padded to 15 s.

#include <gtest/gtest.h>

#include "Auralith/asr/slidingwindow/testing/SlidingWindowFixture.h"
#include "Auralith/asr/testing/PublishedTdtModels.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

using namespace ::auralith::testing;
namespace ml = platform::ml;

constexpr int kTokens = kV2Tokens;
constexpr std::int64_t kFrame = 1280;

// 0.96 s chunks, 1.28 s of left and 0.48 s of right context: whole frames.
const SlidingWindowAsrConfig kConfig{0.96, 0.48, 1.28, 0.48, 10.0, 0.85};

// The windows the recogniser makes of `total` samples, as stream positions.
std::vector<std::pair<std::int64_t, std::int64_t>> windowsOf(std::int64_t total) {
    const std::int64_t C = 15360, L = 20480, R = 7680;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::int64_t center = 0;
    for (; center + C + R <= total; center += C) out.emplace_back(std::max<std::int64_t>(0, center - L), center + C + R);
    for (; center < total; center += C)
        out.emplace_back(std::max<std::int64_t>(0, center - L), std::min(center + C, total));
    return out;
}

class SlidingWindowPublishedTest : public SlidingWindowFixture {
protected:
    // An encoder that gives window k the frames of the global script from the
    // window's start on, and checks that it hears the window unpadded.
    void registerEncoder(const ml::MultiArray& global, std::vector<std::pair<std::int64_t, std::int64_t>> windows) {
        runtime_->registerBehaviour("pub_encoder", [this, global, windows](const ml::TestPrediction& call)
                                                       -> platform::Result<ml::FeatureMap> {
            const auto features = call.input("audio_signal");
            const std::int64_t T = features.shape()[2];
            const auto k = calls_++;
            if (k >= windows.size()) return platform::fail(ml::mlError(ml::MLErrorCode::generic, "an extra window"));
            const auto [start, end] = windows[k];
            if (T != (end - start) / 160 || static_cast<std::int64_t>(call.input("length").get(0)) != T)
                heardWrongly_ = true;
            const std::int64_t frames = (T + 7) / 8;
            auto out = *ml::MultiArray::make({1, kPublishedHidden, frames}, ml::DataType::float32);
            for (std::int64_t j = 0; j < frames; ++j) {
                const std::int64_t g = start / kFrame + j;
                for (std::int64_t i = 0; i < kPublishedHidden; ++i)
                    out.setAt({0, i, j}, g < global.shape()[2] ? global.getAt({0, i, g}) : (i == 1 ? kTokens - 1 : 1));
            }
            auto length = *ml::MultiArray::make({1}, ml::DataType::int64);
            length.set(0, static_cast<double>(frames));
            return ml::FeatureMap{{"outputs", out}, {"encoded_lengths", length}};
        });
    }

    AsrModels published(bool fused) {
        ml::ModelDescription d;
        auto open = [](std::string name, ml::DataType type, std::vector<std::optional<std::int64_t>> dims) {
            auto f = ml::arrayFeature(std::move(name), type, {});
            auto& c = *f.multiArrayConstraint;
            c.shapeConstraint.kind = ml::ShapeConstraint::Kind::range;
            for (auto dim : dims) {
                c.shape.push_back(dim.value_or(1));
                c.shapeConstraint.sizeRangeForDimension.push_back(dim ? ml::SizeRange{*dim, *dim}
                                                                      : ml::SizeRange{1, std::nullopt});
            }
            return f;
        };
        // The published encoder's batch and time axes are open.
        d.inputs = {open("audio_signal", ml::DataType::float32, {std::nullopt, 128, std::nullopt}),
                    open("length", ml::DataType::int64, {std::nullopt})};
        d.outputs = {open("outputs", ml::DataType::float32, {std::nullopt, kPublishedHidden, std::nullopt}),
                     open("encoded_lengths", ml::DataType::int64, {std::nullopt})};
        EXPECT_TRUE(ml::writeTestModelBundle(dir_ / "pub_encoder.mlmodelc", d, "pub_encoder"));
        PublishedParakeetGraphs g;
        g.encoder = *ml::Model::load(dir_ / "pub_encoder.mlmodelc");
        auto load = [&](const std::string& name, const ml::OnnxGraph& graph) {
            EXPECT_TRUE(writePublishedBundle(dir_ / (name + ".mlmodelc"), graph, name + ".onnx"));
            return *ml::Model::load(dir_ / (name + ".mlmodelc"));
        };
        if (fused) {
            g.decoderJoint = load("decoder_joint", fusedDecoderJointGraph(kTokens));
        } else {
            g.decoder = load("decoder", sherpaDecoderGraph());
            g.joiner = load("joiner", sherpaJoinerGraph(kTokens));
        }
        g.vocabulary = publishedVocabulary(kTokens);
        auto m = AsrModels::fromPublished(std::move(g));
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return *m;
    }

    std::size_t calls_ = 0;
    bool heardWrongly_ = false;
};

class SlidingWindowPublishedLayouts : public SlidingWindowPublishedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlidingWindowPublishedLayouts, TranscribesEveryFrameOnce) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    // 7.68 s: 96 frames; a token every third frame, two on one frame at a
    // seam, and durations that reach across seams (chunks end at frames 12, 24, ...).
    const std::int64_t total = 96 * kFrame;
    std::vector<ScriptedFrame> script(96);
    for (int g = 1; g < 96; g += 3) script[static_cast<std::size_t>(g)].tokens = {{100 + g, 1}};
    script[23].tokens = {{400, 0}, {401, 2}};  // the second one's jump lands in the next chunk
    script[34].tokens = {{402, 4}};
    script[47].tokens = {{403, 3}};
    const auto expected = expectedDecode(script);
    registerEncoder(scriptedEncoderOutput(script, kTokens), windowsOf(total));

    auto manager = SlidingWindowAsrManager::create(kConfig, dependencies());
    ASSERT_TRUE(run(manager->initialize(published(GetParam()))));
    ASSERT_TRUE(run(manager->start(AudioSource::microphone)));
    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, static_cast<std::size_t>(total));
    auto text = run(manager->finish());
    ASSERT_TRUE(text) << text.error().description;

    std::vector<int> tokens;
    for (const auto& u : drain(updates)) tokens.insert(tokens.end(), u.tokenIds.begin(), u.tokenIds.end());
    EXPECT_EQ(tokens, expected.tokens);
    std::string expectedText;
    for (int t : expected.tokens) expectedText += (expectedText.empty() ? "w" : " w") + std::to_string(t);
    EXPECT_EQ(*text, expectedText);
    EXPECT_EQ(manager->confirmedTranscript() + " " + manager->volatileTranscript(), expectedText);
    EXPECT_EQ(calls_, windowsOf(total).size());
    EXPECT_FALSE(heardWrongly_);
    EXPECT_FALSE(logs_->contains("Model processing error"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SlidingWindowPublishedLayouts, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Fused" : "ThreeGraphs"); });

}  // namespace
}  // namespace auralith
