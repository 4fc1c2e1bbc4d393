// A tiny generated ONNX graph that computes what the test-runtime fake of
// LSEENDTestModel_testing.h computes, with the fake's small sizes, its
// "config" in the bundle's manifest description and the six states as plain
// inputs and outputs: a diarizer on it must give the fake's timeline over ten
// seconds of audio, the call counter proving that the states round-trip
// through the runtime.

#include <gtest/gtest.h>

#include "Auralith/diarization/lseend/LSEENDDiarizer.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ml::DataType;

// Builds the graph from the same description as the fake's bundle, so the input and output names
// and shapes are the manifest's. The initializers hold the fake's constants, and the nodes redo
// runLseendFake's arithmetic: each state plus one, a counter column, and three speaker columns.
ml::OnnxGraph lseendGraph(const LSEENDMetadata& m) {
    ml::OnnxGraph g;
    // Each known dimension becomes a fixed size rather than an open one.
    const auto dims = [](const ml::Shape& shape) {
        return std::vector<std::optional<std::int64_t>>(shape.begin(), shape.end());
    };
    const auto description = testing::lseendDescription(m);
    for (const auto& input : description.inputs)
        g.inputs.push_back({input.name, DataType::float32, dims(input.multiArrayConstraint->shape)});
    for (const auto& output : description.outputs)
        g.outputs.push_back({output.name, DataType::float32, dims(output.multiArrayConstraint->shape)});

    // Output frame t reads mel frame contextSize + (t − convDelay) × subsampling, at least 0.
    std::vector<std::int64_t> frames;
    // With the test metadata (context 3, delay 1, subsampling 2, chunk 2) this gives frames 1 and
    // 3: max(0, 3 − 2) and 3 + 0.
    for (std::int64_t t = 0; t < m.chunkSize; ++t)
        frames.push_back(std::max<std::int64_t>(0, m.contextSize + (t - m.convDelay) * m.subsampling));
    g.initializers = {
        ml::int64Initializer("frames", {m.chunkSize}, frames),
        ml::int64Initializer("bands", {3}, {testing::kLseendSpeakerBands[0], testing::kLseendSpeakerBands[1],
                                            testing::kLseendSpeakerBands[2]}),
        ml::int64Initializer("b0", {1}, {0}), ml::int64Initializer("b1", {1}, {1}),
        ml::int64Initializer("b2", {1}, {2}), ml::int64Initializer("b3", {1}, {3}),
        ml::int64Initializer("axis2", {1}, {2}),
        ml::int64Initializer("counter_shape", {3}, {1, m.chunkSize, 1}),
        ml::floatInitializer("one", {1}, {1.0f}),
        ml::floatInitializer("six", {1}, {6.0f}),
        ml::floatInitializer("gain", {1}, {testing::kLseendGain}),
        ml::floatInitializer("scale", {1}, {testing::kLseendCounterScale}),
    };
    // Each state plus one; the counter is the mean of the six states plus one.
    std::vector<std::string> means;
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i) {
        const std::string in(LSEENDState::inputNames()[i]), out(LSEENDState::outputNames()[i]);
        g.nodes.push_back({"Add", {in, "one"}, {out}});
        // With no axes given, ReduceMean averages every element and keepdims 0 leaves a scalar.
        // That scalar equals the fake's first value while every element of a state holds the same
        // value, which adding one everywhere keeps.
        g.nodes.push_back({"ReduceMean", {in}, {in + "_mean"}, {{"keepdims", 0, {}, nullptr}}});
        means.push_back(in + "_mean");
    }
    g.nodes.push_back({"Sum", means, {"mean_sum"}});
    // Dividing by six matches the fake's average over its non-empty states when all six states
    // have elements.
    g.nodes.push_back({"Div", {"mean_sum", "six"}, {"mean"}});
    g.nodes.push_back({"Add", {"mean", "one"}, {"counter"}});
    g.nodes.push_back({"Div", {"counter", "scale"}, {"counter_prob"}});
    // Broadcasts the scalar to {1, chunkSize, 1}: one counter column, the same in every frame of
    // the call.
    g.nodes.push_back({"Expand", {"counter_prob", "counter_shape"}, {"counter_probs"}});
    // The speakers' bands of the frames read, each against the larger of the other two.
    g.nodes.push_back({"Gather", {"features", "frames"}, {"read"}, {{"axis", 1, {}, nullptr}}});
    // Gathering the read frames on axis 1 and then the speakers' bands on axis 2 leaves x as {1,
    // chunkSize, 3}.
    g.nodes.push_back({"Gather", {"read", "bands"}, {"x"}, {{"axis", 2, {}, nullptr}}});
    // Each slice keeps axis 2 with length 1, so Max, Sub and Min broadcast frame by frame and the
    // results concatenate back on that axis.
    g.nodes.push_back({"Slice", {"x", "b0", "b1", "axis2"}, {"x0"}});
    g.nodes.push_back({"Slice", {"x", "b1", "b2", "axis2"}, {"x1"}});
    g.nodes.push_back({"Slice", {"x", "b2", "b3", "axis2"}, {"x2"}});
    // Row k puts speaker k's band first and its two rivals after it, matching the fake's x[(k + 1)
    // % 3] and x[(k + 2) % 3].
    const std::array<std::array<const char*, 3>, 3> others{{{"x0", "x1", "x2"}, {"x1", "x0", "x2"}, {"x2", "x0", "x1"}}};
    std::vector<std::string> ys;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string x = others[k][0], n = std::to_string(k);
        g.nodes.push_back({"Max", {others[k][1], others[k][2]}, {"m" + n}});
        g.nodes.push_back({"Sub", {x, "m" + n}, {"d" + n}});
        g.nodes.push_back({"Min", {x, "d" + n}, {"y" + n}});
        ys.push_back("y" + n);
    }
    g.nodes.push_back({"Concat", ys, {"y"}, {{"axis", 2, {}, nullptr}}});
    g.nodes.push_back({"Mul", {"y", "gain"}, {"scaled"}});
    g.nodes.push_back({"Sigmoid", {"scaled"}, {"speaker_probs"}});
    // Three speaker columns and then the counter give the maxSpeakers = 4 columns of the fake's
    // probs.
    g.nodes.push_back({"Concat", {"speaker_probs", "counter_probs"}, {"probs"}, {{"axis", 2, {}, nullptr}}});
    return g;
}

// The defaulted equality lets whole lists be compared with EXPECT_EQ.
struct FinalSegment {
    std::int64_t slot, start, end;
    friend bool operator==(const FinalSegment&, const FinalSegment&) = default;
};

// Lists segments in the order timeline.speakers() gives, so both timelines are flattened the same
// way.
std::vector<FinalSegment> finalizedSegmentsOf(const DiarizerTimeline& timeline) {
    std::vector<FinalSegment> out;
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const auto& s : speaker->finalizedSegments()) out.push_back({slot, s.startFrame, s.endFrame});
    return out;
}

TEST(LSEENDOnnxTest, GeneratedGraphGivesTheFakesTimeline) {
    ml::RuntimeRegistry probe;
    // The probe only tests whether the ONNX runtime can be registered; if it cannot, the test is
    // skipped rather than failed.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    const auto m = testing::lseendTestMetadata();
    testsupport::TempDir dir;
    // A user-supplied model: the graph, and the manifest's description with the export's "config".
    const fs::path onnxBundle = dir / "ls-eend" / "dih3" / "100ms" / "ls_eend_dih3_100ms.mlmodelc";
    ASSERT_TRUE(ml::writeModelBundle(onnxBundle, testing::lseendDescription(m), ml::kOnnxRuntimeName,
                                     R"({"model": "model.onnx"})"));
    ASSERT_TRUE(ml::writeOnnxModel(onnxBundle / "model.onnx", lseendGraph(m)));
    // The fake's registration lasts only as long as this object, so it must outlive both
    // diarizers.
    testing::LseendFakeRuntime fake;
    ASSERT_TRUE(fake.writeBundle(dir / "fake.mlmodelc", m));

    // Each turn gives the speaker, the start and end in seconds, and an optional amplitude; the
    // last turn runs to the end of the audio.
    const std::vector<testing::LseendTurn> turns{{0, 0.5, 1.5},  {1, 1.7, 2.5, 0.2f}, {2, 3.0, 3.6}, {0, 3.7, 4.5},
                                                 {1, 5.0, 5.5},  {2, 6.0, 7.0, 0.1f}, {0, 7.5, 8.4}, {1, 8.6, 10}};
    const auto audio = testing::lseendAudio(10, turns);
    DiarizerTimelineConfig config;
    config.minFramesOn = 3;
    std::vector<std::shared_ptr<DiarizerTimeline>> timelines;
    // The ONNX bundle runs first and the fake second, which fixes timelines[0] and timelines[1]
    // below.
    for (const fs::path& bundle : {onnxBundle, dir / "fake.mlmodelc"}) {
        auto model = LSEENDModel::make(bundle, ml::ComputeUnits::cpuOnly);
        ASSERT_TRUE(model.has_value()) << model.error().description;
        EXPECT_EQ((*model)->metadata(), m);
        auto diarizer = LSEENDDiarizer::make(*model, config);
        ASSERT_TRUE(diarizer.has_value());
        // Streamed in 20 ms pieces, then finalized.
        for (std::size_t i = 0; i < audio.size(); i += 20)
            ASSERT_TRUE((*diarizer)->process(std::span(audio).subspan(i, std::min<std::size_t>(20, audio.size() - i)),
                                             std::nullopt));
        ASSERT_TRUE((*diarizer)->finalizeSession());
        timelines.push_back((*diarizer)->timeline());
    }
    const auto& onnx = *timelines[0];
    const auto& reference = *timelines[1];
    EXPECT_EQ(onnx.numFinalizedFrames(), 501);
    ASSERT_EQ(onnx.numFinalizedFrames(), reference.numFinalizedFrames());
    // Predictions are flattened four per frame, one per slot, so index i % 4 == 3 is the counter.
    const auto a = onnx.finalizedPredictions(), b = reference.finalizedPredictions();
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The counter must match exactly, which shows that every state came back intact; the
        // speaker columns go through exp and are compared only within 1e-6.
        if (i % 4 == 3) ASSERT_EQ(a[i], b[i]) << "call counter at frame " << i / 4;
        else ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
    }
    // With two output frames per call, frame 500 falls in call 500 / 2 + 1 = 251.
    EXPECT_EQ(b[500 * 4 + 3] * 4096, 251.0f);  // the last frame's call
    EXPECT_EQ(finalizedSegmentsOf(onnx), finalizedSegmentsOf(reference));
    // Each of the eight turns must become exactly one finalized segment.
    EXPECT_EQ(finalizedSegmentsOf(onnx).size(), turns.size());
}

}  // namespace
}  // namespace auralith
