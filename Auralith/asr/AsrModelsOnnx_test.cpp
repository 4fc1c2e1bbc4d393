// A Parakeet v3 set the user supplied as ONNX bundles in the models folder:
// tiny generated graphs that compute something from their inputs (the front
// end scales and reshapes the audio into encoder frames, the prediction and
// joint networks are the decoder tests' toy networks), so a set loaded from
// the wrong bundles, or not on ONNX Runtime, decodes the wrong tokens.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using testing::kTestHidden;

// The preprocessor reshapes kSamples values into kTestHidden rows of kFrames columns, so these two
// constants fix every tensor shape in both graphs below; with kFrames at 4 the decoder sees four
// encoder frames, one for each row of the test's frame table.
constexpr std::int64_t kFrames = 4;
constexpr std::int64_t kSamples = kTestHidden * kFrames;

// audio_signal [1, 32] → mel = 2 · audio as [1, 8, 4]; mel_length = audio_length / 8.
OnnxGraph preprocessorGraph() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, kSamples}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"mel", DataType::float32, {1, kTestHidden, kFrames}}, {"mel_length", DataType::int32, {1}}};
    // The length path is float arithmetic: audio_length is cast to float (ONNX type 1), multiplied
    // by 0.125 and cast back to int32 (ONNX type 6), so kSamples × 0.125 must equal kFrames; since
    // kSamples is kTestHidden × 4, that holds only when kTestHidden is 8, giving 32 × 0.125 = 4.
    g.initializers = {floatInitializer("two", {1}, {2.0f}), floatInitializer("eighth", {1}, {0.125f}),
                      int64Initializer("mel_shape", {3}, {1, kTestHidden, kFrames})};
    // Reshape is row-major, so flat sample h × kFrames + t lands at mel[0][h][t]; the test fills
    // the audio by that index to put value h of frame t in place.
    g.nodes = {{"Mul", {"audio_signal", "two"}, {"doubled"}},
               {"Reshape", {"doubled", "mel_shape"}, {"mel"}},
               {"Cast", {"audio_length"}, {"length_f"}, {{"to", 1, {}}}},
               {"Mul", {"length_f", "eighth"}, {"frames_f"}},
               {"Cast", {"frames_f"}, {"mel_length"}, {{"to", 6, {}}}}};
    return g;
}

// mel, mel_length → encoder = mel / 2 ([1, hidden, frames]), encoder_length = mel_length.
OnnxGraph encoderGraph() {
    OnnxGraph g;
    g.inputs = {{"mel", DataType::float32, {1, kTestHidden, kFrames}}, {"mel_length", DataType::int32, {1}}};
    g.outputs = {{"encoder", DataType::float32, {1, kTestHidden, kFrames}}, {"encoder_length", DataType::int32, {1}}};
    g.initializers = {floatInitializer("half", {1}, {0.5f})};
    // Halving undoes the preprocessor's doubling, so the encoder output equals the audio as the
    // test laid it out, and the length passes through unchanged.
    g.nodes = {{"Mul", {"mel", "half"}, {"encoder"}}, {"Identity", {"mel_length"}, {"encoder_length"}}};
    return g;
}

TEST(AsrModelsOnnxTest, AUserSuppliedSetLoadsWithoutTheHubAndDecodes) {
    RuntimeRegistry probe;
    // Registering into a throwaway registry only probes whether ONNX Runtime can be loaded, and
    // the macro skips the test when it cannot; the next line then requires the shared registry to
    // hold it already.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    testsupport::TempDir home;
    testsupport::LoopbackServer hub;  // serves nothing: every request would be a fault
    // HOME and XDG_DATA_HOME point into the temporary folder and REGISTRY_URL at the empty
    // loopback hub, so the default v3 folder is the one written below and any download attempt
    // would show up in the hub's request count.
    const platform::Environment env(std::map<std::string, std::string>{
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"REGISTRY_URL", hub.baseUrl()}});
    const fs::path folder = home / "data" / "Auralith" / "Models" / "parakeet-tdt-0.6b-v3";
    ASSERT_TRUE(testing::writeUserBundle(folder / "Preprocessor.mlmodelc",
                                         preprocessorGraph(), testing::describeGraph(preprocessorGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Encoder.mlmodelc",
                                         encoderGraph(), testing::describeGraph(encoderGraph())));
    ASSERT_TRUE(testing::writeUserBundle(folder / "Decoder.mlmodelc",
                                         testing::toyLstmGraph(), testing::predictionDescription(1)));
    // The value 8192 matches the v3 blank id in the generation table, and the frame table below
    // uses it for its blank frames.
    ASSERT_TRUE(testing::writeUserBundle(folder / "JointDecisionv3.mlmodelc", testing::toyJointGraph(kTestHidden, 8192),
                                         testing::jointDescription(kTestHidden, false)));
    // The vocabulary is object-shaped: keys are token ids, so only ids 5 and 7 have text.
    std::ofstream(folder / "parakeet_vocab.json") << R"({"5": "\u2581hello", "7": "\u2581world"})";

    platform::ManualExecutor ex;
    platform::CurlHttpClient http;
    ModelRegistry registry(env);
    SystemInfoReporter reporter(ex);
    DownloadUtils downloads(http, registry, reporter);
    // With no directory and no configuration, the set comes from the default v3 folder with the
    // default configuration, and int8 selects Encoder.mlmodelc.
    auto handle = platform::spawn(ex, AsrModels::downloadAndLoad(AsrModelSource::from(downloads, env), std::nullopt,
                                                                 std::nullopt, AsrModelVersion::v3,
                                                                 ParakeetEncoderPrecision::int8));
    ASSERT_TRUE(ex.runUntil([&] { return handle.done(); }, std::chrono::seconds(20)));
    auto models = handle.value();
    ASSERT_TRUE(models) << models.error().description;
    // Zero requests shows the bundles were read from the folder rather than fetched.
    EXPECT_EQ(hub.requestCount(), 0u);
    ASSERT_TRUE(models->encoder);
    // The default configuration keeps the preprocessor on the CPU alone, while encoder and joint
    // get the CPU and neural engine units.
    EXPECT_EQ(models->preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models->encoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models->joint.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);

    // Frames: token 5, blank, token 7, blank (token e0, duration e2, probability e3).
    const std::vector<std::vector<float>> frames{{5, 0, 1, 0.9f}, {8192, 0, 1, 0.5f}, {7, 0, 1, 0.8f}, {8192, 0, 1, 0.5f}};
    auto audio = *MultiArray::make({1, kSamples}, DataType::float32);
    // Trace: t = 2, h = 0 writes 7 at index 2, which becomes mel[0][0][2] = 14 and
    // encoder[0][0][2] = 7; rows with h ≥ 4 stay zero because each frame holds only four values.
    for (std::int64_t t = 0; t < kFrames; ++t)
        for (std::int64_t h = 0; h < kTestHidden; ++h) {
            const auto& frame = frames[static_cast<std::size_t>(t)];
            audio.setLogical(h * kFrames + t, h < static_cast<std::int64_t>(frame.size()) ? frame[h] : 0.0f);
        }
    auto length = *MultiArray::make({1}, DataType::int32);
    // With kSamples = 32 (kTestHidden 8), the preprocessor reports 32 × 0.125 = 4 mel frames,
    // which the encoder passes on as encoder_length.
    length.setLogical(0, kSamples);
    auto mel = models->preprocessor->prediction(DictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}));
    ASSERT_TRUE(mel) << mel.error().description;
    auto encoded = models->encoder->prediction(*mel);
    ASSERT_TRUE(encoded) << encoded.error().description;
    const auto encoderLength = encoded->featureValue("encoder_length")->multiArrayValue()->getLogical(0);
    EXPECT_EQ(encoderLength, kFrames);

    auto state = *TdtDecoderState::init(1);
    // The decoder is built for kTestHidden-wide encoder frames at 16 kHz with the default TDT
    // settings.
    TdtDecoderV3 decoder(ASRConfig(16000, TdtConfig::defaultValue(), kTestHidden));
    TdtDecodeArguments a;
    a.encoderOutput = *encoded->featureValue("encoder")->multiArrayValue();
    a.encoderSequenceLength = static_cast<int>(encoderLength);
    a.actualAudioFrames = static_cast<int>(kFrames);
    a.decoderModel = models->decoder;
    a.jointModel = models->joint;
    a.decoderState = &state;
    // The whole input is decoded as one final chunk of kFrames frames, all of them valid.
    a.isLastChunk = true;
    a.vocabulary = &models->vocabulary;
    auto hypothesis = decoder.decode(a);
    ASSERT_TRUE(hypothesis) << hypothesis.error().description;
    // Blank frames emit nothing, which leaves the two tokens in frame order.
    EXPECT_EQ(hypothesis->ySequence, (std::vector<int>{5, 7}));
    // Id 7 resolves through the vocabulary read from the bundle folder's JSON file.
    EXPECT_EQ(models->vocabulary.at(hypothesis->ySequence[1]), "\u2581world");
}

}  // namespace
}  // namespace auralith
