// The decoder's cache hand-over on ONNX Runtime: a tiny generated encoder and
// a decoder with Float16 caches of the real shapes (each step writes its mark
// into slot position_id) give the same ids as their test-runtime twins over
// 40 steps, and the ids that only a correct hand-over can give.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/cohere/CoherePipeline.h"
#include "Auralith/asr/cohere/testing/CohereModels.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;

TEST(CohereOnnxTest, GeneratedDecoderHandsItsCachesOnLikeItsTwin) {
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir dir;
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    testing::registerFakeCohereModels(*runtime);
    ASSERT_TRUE(writeOnnxBundle(dir / "onnx_encoder.mlmodelc", testing::tinyEncoderGraph(),
                                testing::tinyEncoderDescription()));
    ASSERT_TRUE(writeOnnxBundle(dir / "onnx_decoder.mlmodelc", testing::tinyDecoderGraph(),
                                testing::tinyDecoderDescription()));
    ASSERT_TRUE(writeTestModelBundle(dir / "twin_encoder.mlmodelc", testing::tinyEncoderDescription(),
                                     "cohere_tiny_encoder"));
    ASSERT_TRUE(writeTestModelBundle(dir / "twin_decoder.mlmodelc", testing::tinyDecoderDescription(),
                                     "cohere_tiny_decoder"));

    // Mel rows j hold j + 1 in their first frames: the encoder's hidden[j][0].
    std::vector<std::vector<float>> mel(128, std::vector<float>(3500, 0.0f));
    for (int j = 0; j < 128; ++j) mel[j][0] = mel[j][1] = static_cast<float>(j + 1);
    const auto pipeline = CoherePipeline(*CohereMelSpectrogram::make(
        {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / (1 << 24), 1e-5f}));

    std::vector<std::vector<int>> results;
    for (const char* set : {"onnx", "twin"}) {
        auto encoder = Model::load(dir / (std::string(set) + "_encoder.mlmodelc"));
        ASSERT_TRUE(encoder) << encoder.error().description;
        auto decoder = Model::load(dir / (std::string(set) + "_decoder.mlmodelc"));
        ASSERT_TRUE(decoder) << decoder.error().description;
        // 64 valid frames: ceil(64 × 438 / 3500) = 9 open encoder positions.
        auto encoded = pipeline.encode(mel, 64, *encoder);
        ASSERT_TRUE(encoded) << encoded.error().description;
        ASSERT_EQ(encoded->encoderLength, 9);
        auto ids = pipeline.decode(encoded->hiddenStates, encoded->encoderLength, CohereLanguage::french, 30, 0,
                                   *decoder, true, 1.0f);
        ASSERT_TRUE(ids) << ids.error().description;
        results.push_back(*ids);
    }

    // Step s sees its own and every earlier mark (1 + … + (s + 1)), the id
    // it is fed and the open encoder positions (1 + … + 9 = 45).
    const auto prompt = CohereLanguage(CohereLanguage::french).promptTokenIds();
    std::vector<int> expected;
    int fed = prompt[0];
    for (int s = 0; s < 40; ++s) {
        const int x = (s + 1) * (s + 2) / 2 + fed + 45;
        const int chosen = 5 + x % 59;
        if (s >= 9) {
            if (chosen == 3) break;
            expected.push_back(chosen);
        }
        fed = s + 1 < 10 ? prompt[s + 1] : chosen;
    }
    ASSERT_EQ(expected.size(), 31u);
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

}  // namespace
}  // namespace auralith
