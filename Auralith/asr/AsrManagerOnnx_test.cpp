// A user-supplied Parakeet v3 set of tiny generated ONNX graphs, loaded from
// the models folder and transcribed by AsrManager, against the same set
// built from equivalent test-runtime behaviours. The front end reads one
// value per 80 ms frame of the audio, so a wrong window, padding or offset
// changes the transcript.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/testing/AsrManagerModels.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;

constexpr std::int64_t kWindowFrames = 187;  // whole frames of the 240000-sample window
constexpr std::int64_t kHidden = 1024;
// Turns a token id into a sample value and back again: id 3 becomes 3/1024 ≈ 0.0029 in the audio
// and 3 again in the fake preprocessor.
constexpr float kIdScale = 1024;
// The fake encoder writes this id for silent frames, and the toy joint graph and toy models are
// built with the same blank id.
constexpr int kBlankId = 8192;

// Even frames carry the token id f + 1 (scaled), odd frames are silent; a
// full-scale click in frame 1 keeps the WAV writer from rescaling.
std::vector<float> framedAudio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t frame = i / 1280;
        // For 640000 samples the last even frame is 498, which carries 499/1024. Every sample
        // therefore stays below the 1.0 click, and every id has an entry in the 1..999 vocabulary.
        samples[i] = frame % 2 == 0 ? static_cast<float>(frame + 1) / kIdScale : 0.0f;
    }
    // The click sits at the first sample of frame 1, but the front end reads only each frame's
    // middle sample (1920 for frame 1), so the transcript never sees it. The guard keeps short
    // buffers in bounds.
    if (count > 1280) samples[1280] = 1.0f;
    return samples;
}

// The same functions on the test runtime.
Result<FeatureMap> fakePreprocessor(const TestPrediction& call) {
    const auto audio = call.input("audio_signal");
    auto features = MultiArray::make({1, kWindowFrames}, DataType::float32);
    for (std::int64_t t = 0; t < kWindowFrames; ++t)
        features->set(t, std::nearbyint(static_cast<float>(audio.get(t * 1280 + 640)) * kIdScale));
    return FeatureMap{{"features", *features}};
}

Result<FeatureMap> fakeEncoder(const TestPrediction& call) {
    const auto features = call.input("features");
    const auto length = call.input("audio_length").get(0);
    auto encoder = MultiArray::make({1, kHidden, kWindowFrames}, DataType::float32);
    for (std::int64_t t = 0; t < kWindowFrames; ++t) {
        const double token = features.get(t);
        // Channel 0 holds the frame's id, and the odd, silent frames become kBlankId.
        encoder->setAt({0, 0, t}, token == 0 ? kBlankId : token);
        encoder->setAt({0, 2, t}, 1);
        encoder->setAt({0, 3, t}, 0.9f);
    }
    auto encoderLength = MultiArray::make({1}, DataType::int32);
    // Rounds the audio length up to whole 1280-sample frames: 1281 samples give floor(2560/1280) =
    // 2.
    encoderLength->set(0, std::floor((length + 1279.0f) * (1.0f / 1280.0f)));
    return FeatureMap{{"encoder", *encoder}, {"encoder_length", *encoderLength}};
}

class AsrManagerOnnxTest : public ::testing::Test {
protected:
    template <class T>
    T run(platform::Task<T> task) {
        auto handle = platform::spawn(ex_, std::move(task));
        // Drives the manual executor until the task completes, and fails the test if that takes
        // longer than 120 seconds.
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(120)));
        return handle.value();
    }

    Result<ASRResult> transcribeFile(const AsrModels& models, const fs::path& wav, bool streaming) {
        auto manager = AsrManager::create(ASRConfig(16000, TdtConfig::defaultValue(), 1024, 4, streaming), models,
                                          {&ex_, &ex_, std::make_shared<MLArrayCache>(ex_), temporary_.path()});
        // The state is sized to the loaded decoder's layer count.
        auto state = *TdtDecoderState::make(manager->decoderLayerCount());
        auto result = run(manager->transcribe(wav, &state, std::nullopt));
        // Lets the unawaited work that create starts (cache pre-warm, progress session) finish
        // before the manager is released.
        ex_.runUntilIdle();
        return result;
    }

    platform::ManualExecutor ex_;
    testsupport::TempDir temporary_;
};

TEST_F(AsrManagerOnnxTest, AGeneratedSetTranscribesAsItsTestRuntimeTwin) {
    RuntimeRegistry probe;
    // Registering into a throwaway registry only probes whether ONNX Runtime can be loaded, and
    // the test is skipped when it cannot.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir home;
    testsupport::LoopbackServer hub;  // serves nothing: the set is the user's
    // REGISTRY_URL points model lookups at the loopback server, so any download attempt would show
    // in its request count.
    const platform::Environment env(std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"REGISTRY_URL", hub.baseUrl()},
        {"CI", "1"}});
    const fs::path folder = home / "data" / "Auralith" / "Models" / "parakeet-tdt-0.6b-v3";
    ASSERT_TRUE(testing::writeUserBundle(folder / "Preprocessor.mlmodelc",
                                         testing::onnxPreprocessorGraph(), testing::describeGraph(testing::onnxPreprocessorGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Encoder.mlmodelc",
                                         testing::onnxEncoderGraph(), testing::describeGraph(testing::onnxEncoderGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Decoder.mlmodelc",
                                         testing::twoLayerLstmGraph(), testing::predictionDescription(2)));
    ASSERT_TRUE(testing::writeUserBundle(folder / "JointDecisionv3.mlmodelc", testing::toyJointGraph(kHidden, kBlankId),
                                         testing::jointDescription(kHidden, false)));
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    // Ids 1 to 999 map to "▁w<id>", and the word-start mark becomes a blank in the transcript.
    // ordered_json writes the ids in the order they were inserted.
    for (int id = 1; id < 1000; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(folder / "parakeet_vocab.json") << vocabulary.dump();

    platform::CurlHttpClient http;
    ModelRegistry registry(env);
    SystemInfoReporter reporter(ex_);
    DownloadUtils downloads(http, registry, reporter);
    auto onnx = run(AsrModels::load(AsrModelSource::from(downloads, env), folder, std::nullopt, AsrModelVersion::v3,
                                    ParakeetEncoderPrecision::int8));
    ASSERT_TRUE(onnx) << onnx.error().description;
    // The set was loaded from the user's folder alone, with no request made to the registry.
    EXPECT_EQ(hub.requestCount(), 0u);

    // The twin: the same functions as test-runtime behaviours.
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    // The twin's decoder and joint are the toy models, registered with the same blank id as the
    // ONNX joint graph.
    testing::registerToyModels(*runtime, kBlankId);
    runtime->registerBehaviour("twin_preprocessor", fakePreprocessor);
    runtime->registerBehaviour("twin_encoder", fakeEncoder);
    testsupport::TempDir twinFolder;
    testing::writeToyBundles(twinFolder.path(), 2, kHidden);
    ASSERT_TRUE(writeTestModelBundle(twinFolder / "Preprocessor.mlmodelc", testing::describeGraph(testing::onnxPreprocessorGraph()),
                                     "twin_preprocessor"));
    ASSERT_TRUE(writeTestModelBundle(twinFolder / "Encoder.mlmodelc",
                                     testing::describeGraph(testing::onnxEncoderGraph()), "twin_encoder"));
    AsrModels twin;
    twin.preprocessor = *Model::load(twinFolder / "Preprocessor.mlmodelc");
    twin.encoder = *Model::load(twinFolder / "Encoder.mlmodelc");
    twin.decoder = *Model::load(twinFolder / "Decoder.mlmodelc");
    twin.joint = *Model::load(twinFolder / "JointDecision.mlmodelc");
    // With the vocabulary shared, the two sets can differ only in the ids and frames their models
    // produce.
    twin.vocabulary = onnx->vocabulary;
    twin.version = AsrModelVersion::v3;

    // 500 frames of 1280 samples is longer than 240000 samples, so every run goes through the
    // chunk processor rather than one segment pass.
    const auto samples = framedAudio(640000);  // 40 s
    const auto bytes = *AudioWAV::data(samples, 16000);
    const fs::path wav = home / "speech.wav";
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));

    // The twin runs once in streaming mode and gives the reference for both settings of the ONNX
    // run.
    auto expected = transcribeFile(twin, wav, true);
    ASSERT_TRUE(expected) << expected.error().description;
    // Frames 0, 2 and 4 carry ids 1, 3 and 5, which the vocabulary turns into these words.
    EXPECT_NE(expected->text.find("w1 w3 w5"), std::string::npos) << expected->text;
    for (bool streaming : {true, false}) {
        auto actual = transcribeFile(*onnx, wav, streaming);
        ASSERT_TRUE(actual) << actual.error().description;
        EXPECT_EQ(actual->text, expected->text) << streaming;
        EXPECT_EQ(actual->tokenTimings, expected->tokenTimings) << streaming;
        // No transcription may leave files behind in the temporary directory.
        EXPECT_TRUE(fs::is_empty(temporary_.path()));
    }
}

}  // namespace
}  // namespace auralith
