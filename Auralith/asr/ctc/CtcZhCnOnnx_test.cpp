// A user-supplied Mandarin set on ONNX Runtime: tiny generated graphs that
// compute what the toy test-runtime set computes. The preprocessor and the
// encoder take their lengths as int64 (the manifest's type mapping converts
// the recogniser's int32 arrays), and the encoder graph carries the CTC head
// itself, its logits named "encoder_output" by the manifest, with an
// identity graph as the decoder. A WAV file must come out as the same text
// from both sets.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/ctc/CtcTestHub.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using testing::kZhFrames;
using testing::kZhVocabularySize;

// audio_signal [1, 240000] → mel [1, 1, 15]: the first sample of each second;
// mel_length = audio_length / 16000 (int64).
OnnxGraph preprocessorGraph() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, 240000}}, {"audio_length", DataType::int64, {1}}};
    g.outputs = {{"mel", DataType::float32, {1, 1, kZhFrames}}, {"mel_length", DataType::int64, {1}}};
    g.initializers = {int64Initializer("seconds_shape", {3}, {1, kZhFrames, 16000}),
                      int64Initializer("mel_shape", {3}, {1, 1, kZhFrames}), int64Initializer("zero", {1}, {0}),
                      int64Initializer("one", {1}, {1}), int64Initializer("two", {1}, {2}),
                      int64Initializer("second", {1}, {16000})};
    g.nodes = {{"Reshape", {"audio_signal", "seconds_shape"}, {"seconds"}},
               {"Slice", {"seconds", "zero", "one", "two"}, {"firsts"}},
               {"Reshape", {"firsts", "mel_shape"}, {"mel"}},
               {"Div", {"audio_length", "second"}, {"mel_length"}}};
    return g;
}

// audio_signal = mel [1, 1, 15], length (int64) → logits [1, 15, 7001]: frame
// t keeps its value below the length; a value k in 1..6999 scores token k 10,
// and the blank 7000 always scores 5.
OnnxGraph encoderWithCtcHeadGraph() {
    std::vector<float> ids(kZhVocabularySize), bias(kZhVocabularySize, 0.0f), frameIndex(kZhFrames);
    for (int v = 0; v < kZhVocabularySize; ++v) ids[v] = v >= 1 && v < 7000 ? static_cast<float>(v) : -1.0f;
    bias[7000] = 5.0f;
    for (int t = 0; t < kZhFrames; ++t) frameIndex[t] = static_cast<float>(t);
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, 1, kZhFrames}}, {"length", DataType::int64, {1}}};
    g.outputs = {{"logits", DataType::float32, {1, kZhFrames, kZhVocabularySize}}};
    g.initializers = {int64Initializer("frames_shape", {3}, {1, kZhFrames, 1}),
                      floatInitializer("frame_index", {1, kZhFrames, 1}, frameIndex),
                      floatInitializer("ids", {1, 1, kZhVocabularySize}, ids),
                      floatInitializer("bias", {1, 1, kZhVocabularySize}, bias), floatInitializer("ten", {1}, {10.0f})};
    g.nodes = {{"Reshape", {"audio_signal", "frames_shape"}, {"frames"}},
               {"Cast", {"length"}, {"length_f"}, {{"to", 1, {}}}},
               {"Less", {"frame_index", "length_f"}, {"inside"}},
               {"Cast", {"inside"}, {"inside_f"}, {{"to", 1, {}}}},
               {"Mul", {"frames", "inside_f"}, {"kept"}},
               {"Round", {"kept"}, {"token"}},
               {"Equal", {"token", "ids"}, {"hit"}},
               {"Cast", {"hit"}, {"hit_f"}, {{"to", 1, {}}}},
               {"Mul", {"hit_f", "ten"}, {"scores"}},
               {"Add", {"scores", "bias"}, {"logits"}}};
    return g;
}

OnnxGraph identityGraph() {
    OnnxGraph g;
    g.inputs = {{"encoder_output", DataType::float32, {1, kZhFrames, kZhVocabularySize}}};
    g.outputs = {{"ctc_logits", DataType::float32, {1, kZhFrames, kZhVocabularySize}}};
    g.nodes = {{"Identity", {"encoder_output"}, {"ctc_logits"}}};
    return g;
}

void writeOnnxZhSet(const fs::path& folder) {
    ASSERT_TRUE(testing::writeUserBundle(folder / "Preprocessor.mlmodelc", preprocessorGraph(),
                                         testing::zhPreprocessorDescription(),
                                         R"({"model":"model.onnx","types":{"audio_length":"int64","mel_length":"int64"}})"));
    for (const char* encoder : {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"})
        ASSERT_TRUE(testing::writeUserBundle(folder / encoder, encoderWithCtcHeadGraph(),
                                             [] {
                                                 auto d = testing::zhEncoderDescription();
                                                 d.outputs = {arrayFeature("encoder_output", DataType::float32,
                                                                           {1, kZhFrames, kZhVocabularySize})};
                                                 return d;
                                             }(),
                                             R"({"model":"model.onnx","types":{"length":"int64"},)"
                                             R"("outputs":{"encoder_output":"logits"}})"));
    auto decoder = testing::zhDecoderDescription();
    decoder.inputs = {arrayFeature("encoder_output", DataType::float32, {1, kZhFrames, kZhVocabularySize})};
    ASSERT_TRUE(testing::writeUserBundle(folder / "Decoder.mlmodelc", identityGraph(), decoder));
    std::ofstream(folder / "vocab.json") << testing::zhVocabularyJson();
}

class CtcZhCnOnnxTest : public testing::CtcHubTest {};

TEST_F(CtcZhCnOnnxTest, AGeneratedSetWithInt64LengthsTranscribesAWaveLikeItsFakeTwin) {
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));

    // 3 s of 16 kHz: tokens 1, 2 and 5 at the start of each second.
    const fs::path wav = staging_ / "speech.wav";
    testing::writeFloatWav(wav, 16000, {testing::zhAudio({1, 2, 5}, 48000)});

    writeOnnxZhSet(zhFolder());
    auto onnx = run(CtcZhCnManager::load(source(), true, std::nullopt, {}, &ex_));
    ASSERT_TRUE(onnx) << onnx.error().description;
    EXPECT_EQ(server_.requestCount(), 0u);
    auto onnxText = run(onnx->transcribe(wav));
    ASSERT_TRUE(onnxText) << onnxText.error().description;
    // A length that hides the last second reaches the graph through the int64 mapping.
    auto shortened = run(onnx->transcribe(testing::zhAudio({1, 2, 5}, 48000), 32000));
    ASSERT_TRUE(shortened) << shortened.error().description;

    fs::remove_all(zhFolder());
    testing::writeZhSet(zhFolder(), testing::zhVocabularyJson());
    auto fake = run(CtcZhCnManager::load(source(), true, std::nullopt, {}, &ex_));
    ASSERT_TRUE(fake) << fake.error().description;
    auto fakeText = run(fake->transcribe(wav));
    ASSERT_TRUE(fakeText) << fakeText.error().description;

    EXPECT_EQ(*onnxText, "\u4f60\u597d \u518d");
    EXPECT_EQ(*onnxText, *fakeText);
    EXPECT_EQ(*shortened, "\u4f60\u597d");
    EXPECT_EQ(*shortened, *run(fake->transcribe(testing::zhAudio({1, 2, 5}, 48000), 32000)));
}

}  // namespace
}  // namespace auralith
