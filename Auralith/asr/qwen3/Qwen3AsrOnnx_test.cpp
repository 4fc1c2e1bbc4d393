// A Qwen3 set the user supplied as ONNX bundles: the fake encoder and stateful
// decoder as tiny generated graphs, the decoder's cache a graph input and
// output pair that the manifest declares as state. They must say what the
// test-runtime fakes say, so the manager's inputs, state handling and
// decoding reach ONNX Runtime unchanged.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/qwen3/Qwen3AsrManager.h"
#include "Auralith/asr/qwen3/testing/Qwen3Models.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using auralith::testing::runToEnd;

std::vector<float> quietThenLoud() {
    std::vector<float> samples(16000, 0.0f);
    for (int i = 0; i < 8000; ++i) samples.push_back(0.5f * std::sin(2 * 3.14159265 * 1000 * i / 16000.0));
    return samples;
}

TEST(Qwen3AsrOnnxTest, GeneratedGraphsSayWhatTheFakesSay) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    auto runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration(runtime);
    testing::registerQwen3Fakes(*runtime);
    testsupport::TempDir dir;
    ASSERT_TRUE(testing::writeQwen3TestFolder(dir / "fakes"));
    ASSERT_TRUE(testing::writeQwen3OnnxFolder(dir / "onnx"));

    platform::ManualExecutor executor;
    auto fakes = Qwen3AsrManager::create(executor);
    auto onnx = Qwen3AsrManager::create(executor);
    ASSERT_TRUE(runToEnd(executor, fakes->loadModels(dir / "fakes", ml::ComputeUnits::cpuOnly)));
    auto loaded = runToEnd(executor, onnx->loadModels(dir / "onnx", ml::ComputeUnits::cpuOnly));
    ASSERT_TRUE(loaded) << loaded.error().description;

    const auto audio = quietThenLoud();
    for (const auto& language : {std::optional<std::string>(), std::optional<std::string>("de")}) {
        auto expected = runToEnd(executor, fakes->transcribe(audio, language, 512));
        ASSERT_TRUE(expected) << expected.error().description;
        ASSERT_EQ(*expected, testing::qwen3Words('q', 13) + " " + testing::qwen3Words('l', 7));
        // Twice: each transcription's fresh state starts the cache at zero again.
        for (int run = 0; run < 2; ++run) {
            auto text = runToEnd(executor, onnx->transcribe(audio, language, 512));
            ASSERT_TRUE(text) << text.error().description;
            EXPECT_EQ(*text, *expected) << "run " << run;
        }
        auto capped = runToEnd(executor, onnx->transcribe(audio, language, 4));
        ASSERT_TRUE(capped);
        EXPECT_EQ(*capped, testing::qwen3Words('q', 4));
    }
}

}  // namespace
}  // namespace auralith
