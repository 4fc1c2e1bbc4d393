// The end-of-utterance recogniser on ONNX Runtime: a user-supplied set of
// tiny generated graphs (an encoder whose caches are its inputs plus a
// function of the chunk, taking an int64 cache length under other output
// names, and the toy prediction and joint networks) streams ten chunks to
// the same transcript and final caches as the same models on the test runtime.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/streaming/StreamingEouAsrManager.h"
#include "Auralith/asr/streaming/testing/StreamingModels.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;

struct Streamed {
    std::string transcript;
    std::vector<std::string> partials;
    StreamingEouAsrManager::Caches caches;
};

Streamed stream(const fs::path& folder, platform::ManualExecutor& ex) {
    StreamingEouDependencies dependencies;
    dependencies.executor = &ex;
    auto manager = StreamingEouAsrManager::create({}, StreamingChunkSize::ms160, 1280, false, dependencies);
    Streamed out;
    manager->setPartialCallback([&out](const std::string& text) { out.partials.push_back(text); });
    auto wait = [&ex](auto handle) {
        EXPECT_TRUE(ex.runUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
        return handle.value();
    };
    auto loaded = wait(platform::spawn(ex, manager->loadModels(folder)));
    EXPECT_TRUE(loaded) << loaded.error().description;
    // Ten windows of 2560 samples, 1280 apart, then the 1280 left over.
    std::vector<float> samples(2560 + 9 * 1280);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.2 * std::sin(0.01 * i));
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    auto processed = wait(platform::spawn(ex, manager->processAudio(buffer)));
    EXPECT_TRUE(processed) << processed.error().description;
    EXPECT_EQ(manager->processedChunks(), 10);
    out.caches = *manager->caches();
    out.transcript = manager->currentTranscript();
    return out;
}

void expectClose(const MultiArray& a, const MultiArray& b, const char* name) {
    SCOPED_TRACE(name);
    ASSERT_EQ(a.shape(), b.shape());
    const auto x = a.toFloats();
    const auto y = b.toFloats();
    for (std::size_t i = 0; i < x.size(); i += 997) EXPECT_NEAR(x[i], y[i], 1e-3 * (1 + std::abs(y[i])));
    EXPECT_NEAR(x.back(), y.back(), 1e-3 * (1 + std::abs(y.back())));
}

TEST(StreamingEouOnnxTest, TenChunksOnOnnxRuntimeMatchTheFakes) {
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir dir;
    ASSERT_TRUE(testing::writeOnnxEouModels(dir / "onnx", StreamingChunkSize::ms160));
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    testing::installFakeEouModels(*runtime, dir / "fake", StreamingChunkSize::ms160);

    platform::ManualExecutor ex;
    const auto onnx = stream(dir / "onnx", ex);
    const auto fake = stream(dir / "fake", ex);

    std::string expected;
    for (int c = 0; c < 10; ++c)
        for (int t = 0; t < 2; ++t)
            expected += (expected.empty() ? "w" : " w") + std::to_string(testing::defaultEouToken(c, t, StreamingChunkSize::ms160));
    EXPECT_EQ(fake.transcript, expected);
    EXPECT_EQ(onnx.transcript, fake.transcript);
    EXPECT_EQ(onnx.partials, fake.partials);
    EXPECT_EQ(onnx.caches.cacheLastChannelLen.dataType(), DataType::int32);
    EXPECT_EQ(onnx.caches.cacheLastChannelLen.getLogical(0), 10);
    EXPECT_EQ(fake.caches.cacheLastChannelLen.getLogical(0), 10);
    expectClose(onnx.caches.cacheLastTime, fake.caches.cacheLastTime, "time");
    expectClose(onnx.caches.cacheLastChannel, fake.caches.cacheLastChannel, "channel");
    expectClose(onnx.caches.preCache, fake.caches.preCache, "pre-encode");
    // The caches moved: ten chunk means were added.
    EXPECT_NE(onnx.caches.cacheLastChannel.getLogical(0), 0);
}

}  // namespace
}  // namespace auralith
