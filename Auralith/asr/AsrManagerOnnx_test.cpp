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
#include "Auralith/asr/TdtTestModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxTestSupport.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;

constexpr std::int64_t kFrames = 187;  // whole frames of the 240000-sample window
constexpr std::int64_t kHidden = 1024;
constexpr float kIdScale = 1024;
constexpr int kBlank = 8192;

// Even frames carry the token id f + 1 (scaled), odd frames are silent; a
// full-scale click in frame 1 keeps the WAV writer from rescaling.
std::vector<float> framedAudio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t frame = i / 1280;
        samples[i] = frame % 2 == 0 ? static_cast<float>(frame + 1) / kIdScale : 0.0f;
    }
    if (count > 1280) samples[1280] = 1.0f;
    return samples;
}

// audio_signal [1, 240000] → features [1, 187] = round(1024 · the mid-frame sample).
OnnxGraph preprocessorGraph() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, 240000}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"features", DataType::float32, {1, kFrames}}};
    g.initializers = {int64Initializer("starts", {1}, {0}), int64Initializer("ends", {1}, {kFrames * 1280}),
                      int64Initializer("axes", {1}, {1}), int64Initializer("frames_shape", {3}, {1, kFrames, 1280}),
                      int64Initializer("middle", {}, {640}), floatInitializer("scale", {1}, {kIdScale})};
    g.nodes = {{"Slice", {"audio_signal", "starts", "ends", "axes"}, {"whole"}},
               {"Reshape", {"whole", "frames_shape"}, {"framed"}},
               {"Gather", {"framed", "middle"}, {"mids"}, {{"axis", 2, {}}}},
               {"Mul", {"mids", "scale"}, {"scaled"}},
               {"Round", {"scaled"}, {"features"}}};
    return g;
}

// features, audio_length → encoder [1, 1024, 187] whose frame holds the token
// (blank for 0), duration class 1 and probability 0.9; encoder_length =
// ceil(audio_length / 1280).
OnnxGraph encoderGraph() {
    OnnxGraph g;
    g.inputs = {{"features", DataType::float32, {1, kFrames}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"encoder", DataType::float32, {1, kHidden, kFrames}}, {"encoder_length", DataType::int32, {1}}};
    g.initializers = {floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("blank", {1}, {static_cast<float>(kBlank)}),
                      int64Initializer("row_axis", {1}, {1}),
                      floatInitializer("zeros_row", {1, 1, kFrames}, std::vector<float>(kFrames, 0.0f)),
                      floatInitializer("ones_row", {1, 1, kFrames}, std::vector<float>(kFrames, 1.0f)),
                      floatInitializer("prob_row", {1, 1, kFrames}, std::vector<float>(kFrames, 0.9f)),
                      floatInitializer("rest", {1, kHidden - 4, kFrames},
                                       std::vector<float>(static_cast<std::size_t>((kHidden - 4) * kFrames), 0.0f)),
                      floatInitializer("frame_minus_one", {1}, {1279.0f}),
                      floatInitializer("per_frame", {1}, {1.0f / 1280.0f})};
    g.nodes = {{"Equal", {"features", "zero"}, {"silent"}},
               {"Where", {"silent", "blank", "features"}, {"tokens"}},
               {"Unsqueeze", {"tokens", "row_axis"}, {"token_row"}},
               {"Concat", {"token_row", "zeros_row", "ones_row", "prob_row", "rest"}, {"encoder"}, {{"axis", 1, {}}}},
               {"Cast", {"audio_length"}, {"length_f"}, {{"to", 1, {}}}},
               {"Add", {"length_f", "frame_minus_one"}, {"rounded_up"}},
               {"Mul", {"rounded_up", "per_frame"}, {"frames_f"}},
               {"Floor", {"frames_f"}, {"frames_floor"}},
               {"Cast", {"frames_floor"}, {"encoder_length"}, {{"to", 6, {}}}}};
    return g;
}

// The toy prediction network of the decoder tests, for two layers: element 0
// counts the runs, element 1 holds the token consumed, c[0] sums the tokens;
// "decoder" is layer 0 of h_out as [1, 640, 1].
OnnxGraph twoLayerLstmGraph() {
    std::vector<float> one0(640, 0.0f), one1(640, 0.0f), keep(640, 1.0f);
    one0[0] = 1;
    one1[1] = 1;
    keep[1] = 0;
    OnnxGraph g;
    g.inputs = {{"targets", DataType::int32, {1, 1}}, {"target_length", DataType::int32, {1}},
                {"h_in", DataType::float32, {2, 1, 640}}, {"c_in", DataType::float32, {2, 1, 640}}};
    g.outputs = {{"decoder", DataType::float32, {1, 640, 1}}, {"h_out", DataType::float32, {2, 1, 640}},
                 {"c_out", DataType::float32, {2, 1, 640}}};
    g.initializers = {floatInitializer("one0", {1, 1, 640}, one0), floatInitializer("one1", {1, 1, 640}, one1),
                      floatInitializer("keep", {1, 1, 640}, keep), int64Initializer("token_shape", {3}, {1, 1, 1}),
                      int64Initializer("l_start", {1}, {0}), int64Initializer("l_end", {1}, {1}),
                      int64Initializer("l_axis", {1}, {0})};
    g.nodes = {{"Cast", {"targets"}, {"token_f"}, {{"to", 1, {}}}},
               {"Reshape", {"token_f", "token_shape"}, {"token"}},
               {"Mul", {"h_in", "keep"}, {"h_kept"}},
               {"Add", {"h_kept", "one0"}, {"h_counted"}},
               {"Mul", {"one1", "token"}, {"token_slot"}},
               {"Add", {"h_counted", "token_slot"}, {"h_out"}},
               {"Mul", {"one0", "token"}, {"token_sum"}},
               {"Add", {"c_in", "token_sum"}, {"c_out"}},
               {"Slice", {"h_out", "l_start", "l_end", "l_axis"}, {"layer0"}},
               {"Transpose", {"layer0"}, {"decoder"}, {{"perm", std::nullopt, {0, 2, 1}}}}};
    return g;
}

// The same functions on the test runtime.
Result<FeatureMap> fakePreprocessor(const TestPrediction& call) {
    const auto audio = call.input("audio_signal");
    auto features = MultiArray::make({1, kFrames}, DataType::float32);
    for (std::int64_t t = 0; t < kFrames; ++t)
        features->set(t, std::nearbyint(static_cast<float>(audio.get(t * 1280 + 640)) * kIdScale));
    return FeatureMap{{"features", *features}};
}

Result<FeatureMap> fakeEncoder(const TestPrediction& call) {
    const auto features = call.input("features");
    const auto length = call.input("audio_length").get(0);
    auto encoder = MultiArray::make({1, kHidden, kFrames}, DataType::float32);
    for (std::int64_t t = 0; t < kFrames; ++t) {
        const double token = features.get(t);
        encoder->setAt({0, 0, t}, token == 0 ? kBlank : token);
        encoder->setAt({0, 2, t}, 1);
        encoder->setAt({0, 3, t}, 0.9f);
    }
    auto encoderLength = MultiArray::make({1}, DataType::int32);
    encoderLength->set(0, std::floor((length + 1279.0f) * (1.0f / 1280.0f)));
    return FeatureMap{{"encoder", *encoder}, {"encoder_length", *encoderLength}};
}

class AsrManagerOnnxTest : public ::testing::Test {
protected:
    template <class T>
    T run(platform::Task<T> task) {
        auto handle = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(120)));
        return handle.value();
    }

    Result<ASRResult> transcribeFile(const AsrModels& models, const fs::path& wav, bool streaming) {
        auto manager = AsrManager::create(ASRConfig(16000, TdtConfig::defaultValue(), 1024, 4, streaming), models,
                                          {&ex_, &ex_, std::make_shared<MLArrayCache>(ex_), temporary_.path()});
        auto state = *TdtDecoderState::make(manager->decoderLayerCount());
        auto result = run(manager->transcribe(wav, &state, std::nullopt));
        ex_.runUntilIdle();
        return result;
    }

    platform::ManualExecutor ex_;
    testsupport::TempDir temporary_;
};

TEST_F(AsrManagerOnnxTest, AGeneratedSetTranscribesAsItsTestRuntimeTwin) {
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir home;
    testsupport::LoopbackServer hub;  // serves nothing: the set is the user's
    const platform::Environment env(std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"REGISTRY_URL", hub.baseUrl()},
        {"CI", "1"}});
    const fs::path folder = home / "data" / "Auralith" / "Models" / "parakeet-tdt-0.6b-v3";
    ASSERT_TRUE(testing::writeUserBundle(folder / "Preprocessor.mlmodelc",
                                         preprocessorGraph(), testing::describeGraph(preprocessorGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Encoder.mlmodelc",
                                         encoderGraph(), testing::describeGraph(encoderGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Decoder.mlmodelc",
                                         twoLayerLstmGraph(), testing::predictionDescription(2)));
    ASSERT_TRUE(testing::writeUserBundle(folder / "JointDecisionv3.mlmodelc", testing::toyJointGraph(kHidden, kBlank),
                                         testing::jointDescription(kHidden, false)));
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    for (int id = 1; id < 1000; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(folder / "parakeet_vocab.json") << vocabulary.dump();

    platform::CurlHttpClient http;
    ModelRegistry registry(env);
    SystemInfoReporter reporter(ex_);
    DownloadUtils downloads(http, registry, reporter);
    auto onnx = run(AsrModels::load(AsrModelSource::from(downloads, env), folder, std::nullopt, AsrModelVersion::v3,
                                    ParakeetEncoderPrecision::int8));
    ASSERT_TRUE(onnx) << onnx.error().description;
    EXPECT_EQ(hub.requestCount(), 0u);

    // The twin: the same functions as test-runtime behaviours.
    auto runtime = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration(runtime);
    testing::registerToyModels(*runtime, kBlank);
    runtime->registerBehaviour("twin_preprocessor", fakePreprocessor);
    runtime->registerBehaviour("twin_encoder", fakeEncoder);
    testsupport::TempDir twinFolder;
    testing::writeToyBundles(twinFolder.path(), 2, kHidden);
    ASSERT_TRUE(writeTestModelBundle(twinFolder / "Preprocessor.mlmodelc", testing::describeGraph(preprocessorGraph()),
                                     "twin_preprocessor"));
    ASSERT_TRUE(writeTestModelBundle(twinFolder / "Encoder.mlmodelc",
                                     testing::describeGraph(encoderGraph()), "twin_encoder"));
    AsrModels twin;
    twin.preprocessor = *Model::load(twinFolder / "Preprocessor.mlmodelc");
    twin.encoder = *Model::load(twinFolder / "Encoder.mlmodelc");
    twin.decoder = *Model::load(twinFolder / "Decoder.mlmodelc");
    twin.joint = *Model::load(twinFolder / "JointDecision.mlmodelc");
    twin.vocabulary = onnx->vocabulary;
    twin.version = AsrModelVersion::v3;

    const auto samples = framedAudio(640000);  // 40 s
    const auto bytes = *AudioWAV::data(samples, 16000);
    const fs::path wav = home / "speech.wav";
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));

    auto expected = transcribeFile(twin, wav, true);
    ASSERT_TRUE(expected) << expected.error().description;
    EXPECT_NE(expected->text.find("w1 w3 w5"), std::string::npos) << expected->text;
    for (bool streaming : {true, false}) {
        auto actual = transcribeFile(*onnx, wav, streaming);
        ASSERT_TRUE(actual) << actual.error().description;
        EXPECT_EQ(actual->text, expected->text) << streaming;
        EXPECT_EQ(actual->tokenTimings, expected->tokenTimings) << streaming;
        EXPECT_TRUE(fs::is_empty(temporary_.path()));
    }
}

}  // namespace
}  // namespace auralith
