// The Nemotron recogniser on ONNX Runtime: a user-supplied set of tiny
// generated graphs (a preprocessor numbering mel frames from the audio, an
// encoder whose caches, with an int64 cache length, advance by one per
// chunk, and the prediction and joint networks of the fakes) streams five
// chunks to the same transcript, partial results and caches as the same
// models on the test runtime.

#include <gtest/gtest.h>

#include "Auralith/asr/streaming/testing/NemotronModels.h"
#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;

struct NemotronStreamed {
    std::string transcript;
    std::vector<std::string> partials;
    StreamingNemotronAsrManager::StreamState state;
    int chunks = 0;
};

NemotronStreamed streamNemotron(const fs::path& folder, platform::ManualExecutor& ex) {
    StreamingNemotronDependencies dependencies;
    dependencies.executor = &ex;
    auto manager = StreamingNemotronAsrManager::create({}, std::nullopt, dependencies);
    NemotronStreamed out;
    manager->setPartialCallback([&out](const std::string& text) { out.partials.push_back(text); });
    auto wait = [&ex](auto handle) {
        EXPECT_TRUE(ex.runUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
        return handle.value();
    };
    auto loaded = wait(platform::spawn(ex, manager->loadModels(folder)));
    EXPECT_TRUE(loaded) << loaded.error().description;
    // Four and a half chunks: finish pads the last half.
    std::vector<float> samples(17920 * 4 + 8960);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i / 160);
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    auto processed = wait(platform::spawn(ex, manager->processAudio(buffer)));
    EXPECT_TRUE(processed) << processed.error().description;
    auto finished = wait(platform::spawn(ex, manager->finish()));
    EXPECT_TRUE(finished) << finished.error().description;
    out.transcript = finished.value_or("");
    out.state = *manager->streamState();
    out.chunks = manager->processedChunks();
    return out;
}

TEST(StreamingNemotronOnnxTest, FiveChunksOnOnnxRuntimeMatchTheFakes) {
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir dir;
    ASSERT_TRUE(testing::writeOnnxNemotronModels(dir / "onnx"));
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    testing::installFakeNemotronModels(*runtime, dir / "fake", testing::smallNemotronMetadata());

    platform::ManualExecutor ex;
    const auto onnx = streamNemotron(dir / "onnx", ex);
    const auto fake = streamNemotron(dir / "fake", ex);

    std::string expected;
    for (int c = 0; c < 5; ++c)
        for (int t = 0; t < 3; ++t)
            expected += (expected.empty() ? "w" : " w") + std::to_string(testing::defaultNemotronToken(c, t));
    EXPECT_EQ(fake.chunks, 5);
    EXPECT_EQ(onnx.chunks, 5);
    EXPECT_EQ(fake.transcript, expected);
    EXPECT_EQ(onnx.transcript, fake.transcript);
    EXPECT_EQ(onnx.partials, fake.partials);
    EXPECT_EQ(onnx.partials.size(), 5u);
    EXPECT_EQ(onnx.state.cacheLen.getLogical(0), 5);
    EXPECT_EQ(onnx.state.cacheChannel.toFloats(), fake.state.cacheChannel.toFloats());
    EXPECT_EQ(onnx.state.cacheTime.toFloats(), fake.state.cacheTime.toFloats());
    EXPECT_EQ(onnx.state.melCache->toFloats(), fake.state.melCache->toFloats());
    EXPECT_EQ(onnx.state.hState.toFloats(), fake.state.hState.toFloats());
    EXPECT_EQ(onnx.state.cState.toFloats(), fake.state.cState.toFloats());
    EXPECT_EQ(onnx.state.lastToken, fake.state.lastToken);
}

}  // namespace
}  // namespace auralith
