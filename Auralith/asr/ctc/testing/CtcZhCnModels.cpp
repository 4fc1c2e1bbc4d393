/*
 * Builds a toy Mandarin CTC model set that turns token ids hidden in audio back into text. The
 * three feature descriptions fix the shapes. The behaviours registered with the test runtime do
 * the computing, under the names that writeZhSet stores in its bundles, so a runtime that runs
 * those bundles needs registerZhModels. Data flows from zhAudio, which writes id k at sample
 * k×16000, to the preprocessor's mel frame k. The encoder then zeroes frames past mel_length, and
 * the decoder raises that id's logit. zhVocabularyJson gives the matching text for each id.
 */
#include "Auralith/asr/ctc/testing/CtcZhCnModels.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/audio/AudioFile.h"

namespace auralith::testing {

namespace fs = std::filesystem;
namespace ml = platform::ml;

ml::ModelDescription zhPreprocessorDescription() {
    ml::ModelDescription d;
    // There are 240000 input samples, which is 15 frames of 16000 samples each: 15 seconds at 16
    // kHz.
    d.inputs = {ml::arrayFeature("audio_signal", ml::DataType::float32, {1, 240000}),
                ml::arrayFeature("audio_length", ml::DataType::int32, {1})};
    d.outputs = {ml::arrayFeature("mel", ml::DataType::float32, {1, 1, kZhFrames}),
                 ml::arrayFeature("mel_length", ml::DataType::int32, {1})};
    return d;
}

ml::ModelDescription zhEncoderDescription() {
    ml::ModelDescription d;
    // The encoder's input keeps the name "audio_signal" but takes the mel shape [1, 1, 15].
    d.inputs = {ml::arrayFeature("audio_signal", ml::DataType::float32, {1, 1, kZhFrames}),
                ml::arrayFeature("length", ml::DataType::int32, {1})};
    d.outputs = {ml::arrayFeature("encoder_output", ml::DataType::float32, {1, kZhFrames, 1})};
    return d;
}

ml::ModelDescription zhDecoderDescription() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("encoder_output", ml::DataType::float32, {1, kZhFrames, 1})};
    // There are 7001 logit classes, for ids 0 to 7000, with 7000 as the blank.
    d.outputs = {ml::arrayFeature("ctc_logits", ml::DataType::float32, {1, kZhFrames, kZhVocabularySize})};
    return d;
}

void registerZhModels(ml::TestModelRuntime& runtime) {
    runtime.registerBehaviour("zh_preprocessor", [](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
        const auto audio = call.input("audio_signal");
        const auto length = call.input("audio_length");
        auto mel = ml::MultiArray::make({1, 1, kZhFrames}, ml::DataType::float32);
        auto melLength = ml::MultiArray::make({1}, ml::DataType::int32);
        // Frame k takes only sample k×16000. The last one read is 14×16000 = 224000, which is
        // inside the 240000 samples.
        for (int k = 0; k < kZhFrames; ++k) mel->setLogical(k, audio.getLogical(k * kZhSamplesPerFrame));
        // Whole frames only: an audio_length of 40000 gives 40000/16000 = 2.5, floored to 2.
        melLength->setLogical(0, std::floor(length.getLogical(0) / kZhSamplesPerFrame));
        return ml::FeatureMap{{"mel", *mel}, {"mel_length", *melLength}};
    });
    runtime.registerBehaviour("zh_encoder", [](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
        const auto mel = call.input("audio_signal");
        const double length = call.input("length").getLogical(0);
        auto out = ml::MultiArray::make({1, kZhFrames, 1}, ml::DataType::float32);
        // Frames from the reported length on become 0. With length 2, only frames 0 and 1 are
        // kept.
        for (int t = 0; t < kZhFrames; ++t) out->setLogical(t, t < length ? mel.getLogical(t) : 0.0);
        return ml::FeatureMap{{"encoder_output", *out}};
    });
    runtime.registerBehaviour("zh_decoder", [](const ml::TestPrediction& call) -> platform::Result<ml::FeatureMap> {
        const auto encoded = call.input("encoder_output");
        auto logits = ml::MultiArray::make({1, kZhFrames, kZhVocabularySize}, ml::DataType::float32);
        for (int t = 0; t < kZhFrames; ++t) {
            const double value = std::round(encoded.getLogical(t));
            // A value of 3.4 rounds to 3 and selects id 3. A zeroed frame (0) or 7000 falls to the
            // blank 7000. Only one index per frame is set to 10.
            const int token = value >= 1 && value < 7000 ? static_cast<int>(value) : 7000;
            logits->setAt({0, t, token}, 10.0);
        }
        return ml::FeatureMap{{"ctc_logits", *logits}};
    });
}

void writeZhSet(const fs::path& folder, const std::string& vocabularyJson) {
    (void)ml::writeTestModelBundle(folder / "Preprocessor.mlmodelc", zhPreprocessorDescription(), "zh_preprocessor");
    (void)ml::writeTestModelBundle(folder / "Encoder-v2-int8.mlmodelc", zhEncoderDescription(), "zh_encoder");
    (void)ml::writeTestModelBundle(folder / "Encoder-v1-fp32.mlmodelc", zhEncoderDescription(), "zh_encoder");
    (void)ml::writeTestModelBundle(folder / "Decoder.mlmodelc", zhDecoderDescription(), "zh_decoder");
    std::ofstream(folder / "vocab.json", std::ios::binary | std::ios::trunc) << vocabularyJson;
}

std::vector<float> zhAudio(const std::vector<int>& tokens, std::size_t sampleCount) {
    std::vector<float> audio(sampleCount, 0.0f);
    for (std::size_t k = 0; k < tokens.size(); ++k)
        if (k * kZhSamplesPerFrame < sampleCount) audio[k * kZhSamplesPerFrame] = static_cast<float>(tokens[k]);
    return audio;
}

void writeFloatWav(const fs::path& path, double sampleRate, const std::vector<std::vector<float>>& channels) {
    // The frame count comes from the first channel. channels.at(0) throws when no channel is
    // given.
    const auto frames = static_cast<std::uint32_t>(channels.at(0).size());
    platform::PcmBuffer buffer(platform::PcmFormat::float32(sampleRate, static_cast<std::uint32_t>(channels.size())),
                               frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannel(c));
    auto writer = platform::AudioFileWriter::create(path, platform::AudioFileType::wav, sampleRate,
                                                    static_cast<std::uint32_t>(channels.size()),
                                                    platform::PcmSampleType::float32);
    // On failure, these gtest assertions return from this void function, so the later steps are
    // skipped.
    ASSERT_TRUE(writer) << writer.error().description;
    ASSERT_TRUE(writer->write(buffer));
    ASSERT_TRUE(writer->close());
}

std::string zhVocabularyJson() {
    // Ids 7 and 8 have no entry, and 7000 is the blank. The toy decoder can still emit 9, whose
    // text is a newline.
    return R"({"1": "\u2581\u4f60", "2": "\u597d", "3": "\u4e16", "4": "\u754c", "5": "\u2581\u518d", "6": "\u89c1", "9": "\n", "7000": "<blank>"})";
}

}  // namespace auralith::testing
