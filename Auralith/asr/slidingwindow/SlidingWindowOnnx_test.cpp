// A streamed run over the recognition manager's tiny ONNX model set gives
// the same transcripts as over its test-runtime fakes.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/slidingwindow/testing/SlidingWindowFixture.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

using namespace ::auralith::testing;
namespace ml = platform::ml;

using SlidingWindowOnnxTest = SlidingWindowFixture;

TEST_F(SlidingWindowOnnxTest, AStreamedRunMatchesTheFakes) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    ::testsupport::TempDir folder;
    ASSERT_TRUE(writeUserBundle(folder / "Preprocessor.mlmodelc", onnxPreprocessorGraph(),
                                describeGraph(onnxPreprocessorGraph())));
    ASSERT_TRUE(writeUserBundle(folder / "Encoder.mlmodelc", onnxEncoderGraph(), describeGraph(onnxEncoderGraph())));
    ASSERT_TRUE(writeUserBundle(folder / "Decoder.mlmodelc", twoLayerLstmGraph(), predictionDescription(2)));
    ASSERT_TRUE(writeUserBundle(folder / "JointDecision.mlmodelc", toyJointGraph(kHidden, 8192),
                                jointDescription(kHidden, false)));
    AsrModels onnx = models();
    onnx.preprocessor = *ml::Model::load(folder / "Preprocessor.mlmodelc");
    onnx.encoder = *ml::Model::load(folder / "Encoder.mlmodelc");
    onnx.decoder = *ml::Model::load(folder / "Decoder.mlmodelc");
    onnx.joint = *ml::Model::load(folder / "JointDecision.mlmodelc");

    // 14 s windows, zero-padded to the ONNX front end's 240000 samples (whose
    // 187 frames fall one short of a full 15 s window's 188).
    const SlidingWindowAsrConfig config{10.0, 1.0, 2.0, 2.0, 10.0, 0.8};
    struct Texts {
        std::string confirmed, volatileText, final;
        std::vector<std::string> updates;
    };
    auto stream = [&](AsrModels set) {
        auto manager = SlidingWindowAsrManager::create(config, dependencies());
        EXPECT_TRUE(run(manager->initialize(std::move(set))));
        EXPECT_TRUE(run(manager->start(AudioSource::system)));
        auto updates = manager->transcriptionUpdates();
        feed(*manager, 0, 600000);
        Texts texts;
        // ONNX inference runs on threads of its own: finish waits for it all.
        texts.final = run(manager->finish()).value();
        texts.confirmed = manager->confirmedTranscript();
        texts.volatileText = manager->volatileTranscript();
        for (const auto& u : drain(updates)) texts.updates.push_back(u.text);
        EXPECT_FALSE(logs_->contains("Model processing error"));
        return texts;
    };
    const Texts fake = stream(models());
    const Texts real = stream(onnx);
    EXPECT_EQ(fake.confirmed.substr(0, 8), "w1 w3 w5");
    EXPECT_EQ(real.confirmed, fake.confirmed);
    EXPECT_EQ(real.volatileText, fake.volatileText);
    EXPECT_EQ(real.updates, fake.updates);
    EXPECT_EQ(real.final, fake.final);
}

}  // namespace
}  // namespace auralith
