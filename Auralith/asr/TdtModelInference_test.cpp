/*
 * Tests frame extraction from encoder output, reshaping of the decoder projection, and the joint
 * model's top-K output checks. EncoderFrameView accepts encoder output with the hidden axis either
 * before or after the time axis, and copyFrame writes one frame into the step buffer at that
 * buffer's stride. normalizeDecoderProjection accepts a projection in either layout and writes it
 * into a [1, 640, 1] step. The joint tests register a behaviour with a test runtime, write a model
 * bundle into a temporary directory and load it back. Each failing case checks the full error
 * description, which is its message behind a fixed prefix.
 */
#include "Auralith/asr/TdtModelInference.h"

#include <gtest/gtest.h>

#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/foundation/ANEMemory.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using platform::Result;

// Every failure checked here carries its message behind this prefix, so the tables can list bare
// messages and build the full description here.
std::string prefixed(const std::string& m) { return "ASR processing failed: " + m; }

TEST(EncoderFrameViewTest, LayoutsAndMessages) {
    // Hidden size 1024 matches axis 1 of [1, 1024, 188], so axis 1 is the hidden axis and axis 2
    // is time. The count is 188, the array's time length, even though 200 frames were requested.
    auto view = EncoderFrameView::make(*MultiArray::make({1, 1024, 188}, DataType::float32), 200, 1024);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->timeAxis, 2);
    EXPECT_EQ(view->hiddenAxis, 1);
    EXPECT_EQ(view->count, 188);
    // With 100 frames requested from an array holding 188, the count becomes 100: the count is the
    // smaller of the request and the time length.
    EXPECT_EQ(EncoderFrameView::make(view->array, 100, 1024)->count, 100);
    // In [1, 188, 1024] the hidden size is on the last axis, so the axes swap: time is axis 1 and
    // hidden is axis 2.
    auto timeMajor = EncoderFrameView::make(*MultiArray::make({1, 188, 1024}, DataType::float32), 200, 1024);
    EXPECT_EQ(timeMajor->timeAxis, 1);
    EXPECT_EQ(timeMajor->hiddenAxis, 2);

    // Each pair holds a failed make and its expected message. The failures are zero frames, a
    // batch of 2, rank 2, a hidden size found on neither axis, and a float16 array, whose type is
    // reported as its numeric code.
    const std::pair<Result<EncoderFrameView>, std::string> failures[] = {
        {EncoderFrameView::make(view->array, 0, 1024), "Encoder output has no frames"},
        {EncoderFrameView::make(*MultiArray::make({2, 1024, 10}, DataType::float32), 10, 1024),
         "Unsupported batch dimension: 2"},
        {EncoderFrameView::make(*MultiArray::make({1, 1024}, DataType::float32), 10, 1024),
         "Invalid encoder output shape: [1, 1024]"},
        {EncoderFrameView::make(*MultiArray::make({1, 512, 10}, DataType::float32), 10, 1024),
         "Encoder hidden size mismatch: [1, 512, 10], expected 1024"},
        {EncoderFrameView::make(*MultiArray::make({1, 1024, 10}, DataType::float16), 10, 1024),
         "Unsupported encoder output type: 65552"},
    };
    for (const auto& [result, message] : failures) {
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error().description, prefixed(message));
    }
    float out[16];
    // Index 188 equals the count, one past the last frame, and -1 is negative; both must fail and
    // report the index.
    for (std::int64_t index : {std::int64_t(188), std::int64_t(-1)}) {
        auto s = view->copyFrame(index, out, 1);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().description, prefixed("Encoder frame index out of range: " + std::to_string(index)));
    }
}

// The step buffer sets consecutive hidden values 16 floats apart. After a copy, toFloats sees the
// frame, and the float right after the first value is still 0.
TEST(EncoderFrameViewTest, TheFrameLandsAtTheStepBuffersStrideOfSixteen) {
    for (bool timeMajor : {false, true}) {
        SCOPED_TRACE(timeMajor);
        // Two frames of hidden size 3, built in both layouts; frame 1 holds {4, 5, 6}.
        auto encoder = testing::encoderOutput({{1, 2, 3}, {4, 5, 6}}, 3, timeMajor);
        auto buffers = TdtInferenceBuffers::make(3);
        ASSERT_TRUE(buffers);
        EXPECT_EQ(buffers->encoderStepStride, 16);
        auto view = EncoderFrameView::make(encoder, 2, 3);
        ASSERT_TRUE(view->copyFrame(1, buffers->encoderStepPointer, buffers->encoderStepStride));
        EXPECT_EQ(buffers->encoderStep.toFloats(), (std::vector<float>{4, 5, 6}));
        EXPECT_EQ(buffers->encoderStepPointer[1], 0);  // padding untouched
    }
}

// Both [1, 1, 640] and [1, 640, 1] are accepted. The result is the destination array itself,
// filled so that hidden position i holds the source's logical element i.
TEST(NormalizeDecoderProjectionTest, BothLayoutsAndMessages) {
    auto destination = *ANEMemoryUtils::createAlignedArray({1, 640, 1}, DataType::float32, true);
    for (const Shape& shape : {Shape{1, 1, 640}, Shape{1, 640, 1}}) {
        auto p = *MultiArray::make(shape, DataType::float32);
        // Each element holds its own index, so reading 639 at position 639 and 7 at position 7
        // shows that no elements were reordered.
        for (std::int64_t i = 0; i < 640; ++i) p.setLogical(i, double(i));
        auto r = TdtModelInference::normalizeDecoderProjection(p, destination);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isSameArray(destination));
        EXPECT_EQ(destination.getAt({0, 639, 0}), 639);
        EXPECT_EQ(destination.getAt({0, 7, 0}), 7);
    }
    // With no destination given, a new array is returned whose hidden axis has stride 16.
    EXPECT_EQ(TdtModelInference::normalizeDecoderProjection(*MultiArray::make({1, 1, 640}, DataType::float32),
                                                            std::nullopt)->strides()[1], 16);
    // The rejected cases are a time axis of 2, a hidden size of 320, rank 1, float16 input, and a
    // destination shaped [1, 1, 640] instead of [1, 640, 1]. The destination message writes the
    // shape with "x" separators.
    const std::pair<Result<MultiArray>, std::string> failures[] = {
        {TdtModelInference::normalizeDecoderProjection(*MultiArray::make({1, 640, 2}, DataType::float32), destination),
         "Decoder projection time axis must be 1: [1, 640, 2]"},
        {TdtModelInference::normalizeDecoderProjection(*MultiArray::make({1, 320, 1}, DataType::float32), destination),
         "Decoder projection hidden size mismatch: [1, 320, 1]"},
        {TdtModelInference::normalizeDecoderProjection(*MultiArray::make({640}, DataType::float32), destination),
         "Invalid decoder projection rank: [640]"},
        {TdtModelInference::normalizeDecoderProjection(*MultiArray::make({1, 640, 1}, DataType::float16), destination),
         "Unsupported decoder projection type: 65552"},
        {TdtModelInference::normalizeDecoderProjection(*MultiArray::make({1, 640, 1}, DataType::float32),
                                                       *MultiArray::make({1, 1, 640}, DataType::float32)),
         "Prepared decoder step shape mismatch: 1x1x640"},
    };
    for (const auto& [result, message] : failures) {
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error().description, prefixed(message));
    }
}

// A joint whose top-K outputs are shaped by the test.
class JointChecksTest : public ::testing::Test {
protected:
    // Builds a joint whose description is the standard test joint plus the extra outputs, and
    // whose behaviour runs the toy joint and then merges in whatever extraOutputs returns for the
    // same call. `name` keys both the registered behaviour and the bundle directory, and the model
    // is loaded back from that bundle.
    Model jointWith(const std::string& name, std::vector<FeatureDescription> extra, TestBehaviour extraOutputs) {
        auto d = testing::jointDescription(testing::kTestHidden, false);
        for (auto& f : extra) {
            f.isOptional = true;
            d.outputs.push_back(f);
        }
        auto base = testing::toyJoint(8192, false);
        runtime_->registerBehaviour(name, [base, extraOutputs](const TestPrediction& call) -> Result<FeatureMap> {
            auto out = base(call);
            auto more = extraOutputs(call);
            for (auto& [k, v] : *more) out->emplace(k, v);
            return out;
        });
        EXPECT_TRUE(writeTestModelBundle(dir_.path() / (name + ".mlmodelc"), d, name));
        return *Model::load(dir_.path() / (name + ".mlmodelc"));
    }
    // Members are initialised in declaration order, so runtime_ must come before registration_,
    // which is built from it.
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    // Holds the model bundles that jointWith writes.
    testsupport::TempDir dir_;
};

// Each case describes some top-K outputs, makes the joint produce them, and runs runJointPrepared
// on a single-frame encoder output. The run must fail with the case's message, or, when there are
// no top-K outputs, succeed with token 5 and no top-K data.
TEST_F(JointChecksTest, TopKPairAndLengthAndTypeMessages) {
    // Returns a one-dimensional array of n elements of type t.
    auto arr = [](DataType t, std::int64_t n) { return *MultiArray::make({n}, t); };
    struct Case {
        const char* name;
        std::vector<FeatureDescription> described;
        FeatureMap produced;
        std::string message;  // empty: no error, both absent
    };
    const Case cases[] = {
        {"ids without logits", {arrayFeature("top_k_ids", DataType::int32, {5})},
         {{"top_k_ids", arr(DataType::int32, 5)}},
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {"lengths 5 and 4",
         {arrayFeature("top_k_ids", DataType::int32, {5}), arrayFeature("top_k_logits", DataType::float32, {4})},
         {{"top_k_ids", arr(DataType::int32, 5)}, {"top_k_logits", arr(DataType::float32, 4)}},
         "Joint decision top-K length mismatch: 5 vs 4"},
        {"float ids",
         {arrayFeature("top_k_ids", DataType::float32, {2}), arrayFeature("top_k_logits", DataType::float32, {2})},
         {{"top_k_ids", arr(DataType::float32, 2)}, {"top_k_logits", arr(DataType::float32, 2)}},
         "Expected Int32 for top_k_ids, got 65568"},
        {"no top-K outputs", {}, {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A named local lets the lambda capture the map by copy; a member of c cannot be named in
        // a plain capture list.
        const FeatureMap produced = c.produced;
        // The running counter gives each case its own model name and bundle path.
        auto model = jointWith("joint" + std::to_string(n++), c.described,
                               [produced](const TestPrediction&) -> Result<FeatureMap> { return produced; });
        auto buffers = *TdtInferenceBuffers::make(testing::kTestHidden);
        // One frame of kTestHidden values; the success case expects token 5 from it.
        auto view = *EncoderFrameView::make(testing::encoderOutput({{5, 0, 1, 0.5f}}, testing::kTestHidden), 1,
                                            testing::kTestHidden);
        TdtModelInference inference;
        JointDecision decision;
        auto s = inference.runJointPrepared(view, 0, buffers, model, true, decision);
        if (c.message.empty()) {
            ASSERT_TRUE(s) << s.error().description;
            EXPECT_EQ(decision.token, 5);
            EXPECT_FALSE(decision.topKIds || decision.topKLogits);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().description, prefixed(c.message));
        }
        // The outputs landed in the one-element backings.
        if (c.message.empty()) {
            EXPECT_EQ(buffers.tokenIdBacking.get(0), 5);
        }
    }
}

}  // namespace
}  // namespace auralith
