#include "Auralith/asr/testing/AsrManagerModels.h"

#include "platform/ml/OnnxModelWriter.h"

#include <algorithm>
#include <cmath>

namespace auralith::testing {

using namespace platform::ml;
using platform::Result;

// Audio whose even 80 ms frames f carry the token id f + 1 (scaled by
// 1/1024 to stay a valid sample) and whose odd frames are silent, so the
// transcript names the frames that were decoded.
std::vector<float> framedAudio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t frame = i / 1280;
        samples[i] = frame % 2 == 0 ? static_cast<float>((frame + 1) / kIdScale) : 0.0f;
    }
    // A full-scale click at the start of the silent frame 1 keeps a WAV
    // writer's peak normalisation from rescaling the ids.
    if (count > 1280) samples[1280] = 1.0f;
    return samples;
}

// The text of the token frames among the first `frames` frames.
std::string expectedText(int frames) {
    std::string text;
    for (int f = 0; f < frames; f += 2) text += (text.empty() ? "w" : " w") + std::to_string(f + 1);
    return text;
}

// Joint: the frame's token unless the prediction network has already
// consumed it or a later one (ids grow with time; the priming blank does not
// count), else blank; the frame's
// duration class and probability.
TestBehaviour fakeJoint(int blankId) {
    return [blankId](const TestPrediction& call) -> Result<FeatureMap> {
        const auto e = call.input("encoder_step");
        const double last = call.input("decoder_step").getAt({0, 1, 0});
        double token = e.getAt({0, 0, 0});
        if (token != blankId && last != blankId && token <= last) token = blankId;
        auto one = [](DataType type, double v) {
            auto a = MultiArray::make({1, 1, 1}, type);
            a->set(0, v);
            return *a;
        };
        return FeatureMap{{"token_id", one(DataType::int32, token)},
                          {"token_prob", one(DataType::float32, e.getAt({0, 3, 0}))},
                          {"duration", one(DataType::int32, e.getAt({0, 2, 0}))}};
    };
}

MultiArray oneInt(double value) {
    auto a = MultiArray::make({1}, DataType::int32);
    a->set(0, value);
    return *a;
}

// The token id a window carries in frame t (read mid-frame, away from the
// edges a file's conversion may soften).
double idAt(const MultiArray& audio, std::int64_t t) { return std::round(audio.get(t * 1280 + 640) * kIdScale); }

// Preprocessor: "features"[t] = the token id of frame t of the actual
// length, 0 past it.
TestBehaviour fakePreprocessorFrames(int maxFrames) {
    return [maxFrames](const TestPrediction& call) -> Result<FeatureMap> {
        const auto audio = call.input("audio_signal");
        const auto length = static_cast<std::int64_t>(call.input("audio_length").get(0));
        auto features = MultiArray::make({1, maxFrames}, DataType::float32);
        const std::int64_t frames = (length + 1279) / 1280;
        for (std::int64_t t = 0; t < std::min<std::int64_t>(frames, maxFrames); ++t)
            if (t * 1280 + 640 < audio.shape()[1]) features->set(t, idAt(audio, t));
        return FeatureMap{{"features", *features}};
    };
}

Result<FeatureMap> fakePreprocessor(const TestPrediction& call) { return fakePreprocessorFrames(kMaxFrames)(call); }

// Encoder: one frame per feature; the token is the feature (blank for 0),
// duration class 1, probability 0.9. Reads the length from the
// preprocessor's input.
TestBehaviour fakeEncoder(int blankId, bool withEncoder, bool withLength, int maxFrames) {
    const std::int64_t kMaxFrames = maxFrames;
    return [=](const TestPrediction& call) -> Result<FeatureMap> {
        const auto features = call.input("features");
        const auto length = static_cast<std::int64_t>(call.input("audio_length").get(0));
        auto encoder = MultiArray::make({1, kHidden, kMaxFrames}, DataType::float32);
        for (std::int64_t t = 0; t < kMaxFrames; ++t) {
            const double token = features.get(t);
            encoder->setAt({0, 0, t}, token == 0 ? blankId : token);
            encoder->setAt({0, 2, t}, 1);
            encoder->setAt({0, 3, t}, 0.9);
        }
        FeatureMap out;
        if (withEncoder) out.emplace("encoder", *encoder);
        if (withLength) out.emplace("encoder_length", oneInt(static_cast<double>((length + 1279) / 1280)));
        return out;
    };
}

ModelDescription preprocessorDescription(int maxFrames, std::int64_t maxSamples) {
    ModelDescription d;
    auto audio = arrayFeature("audio_signal", DataType::float32, {1, 240000});
    if (maxSamples > 240000) {
        audio.multiArrayConstraint->shapeConstraint.kind = ShapeConstraint::Kind::range;
        audio.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {SizeRange{1, 1}, SizeRange{1, maxSamples}};
    }
    const int kMaxFrames = maxFrames;
    d.inputs = {audio,
                arrayFeature("audio_length", DataType::int32, {1})};
    d.outputs = {arrayFeature("features", DataType::float32, {1, kMaxFrames})};
    return d;
}

ModelDescription encoderDescription(bool withEncoder, bool withLength, int maxFrames) {
    const int kMaxFrames = maxFrames;
    ModelDescription d;
    d.inputs = {arrayFeature("features", DataType::float32, {1, kMaxFrames}),
                arrayFeature("audio_length", DataType::int32, {1})};
    if (withEncoder) d.outputs.push_back(arrayFeature("encoder", DataType::float32, {1, kHidden, kMaxFrames}));
    if (withLength) d.outputs.push_back(arrayFeature("encoder_length", DataType::int32, {1}));
    return d;
}


// ---- The same pipeline as tiny ONNX graphs (fixed 240000-sample windows)

namespace {
constexpr std::int64_t kOnnxFrames = 187;  // whole frames of the 240000-sample window
constexpr int kBlank = 8192;
}  // namespace

// audio_signal [1, 240000] → features [1, 187] = round(1024 · the mid-frame sample).
OnnxGraph onnxPreprocessorGraph() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, 240000}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"features", DataType::float32, {1, kOnnxFrames}}};
    g.initializers = {int64Initializer("starts", {1}, {0}), int64Initializer("ends", {1}, {kOnnxFrames * 1280}),
                      int64Initializer("axes", {1}, {1}), int64Initializer("frames_shape", {3}, {1, kOnnxFrames, 1280}),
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
OnnxGraph onnxEncoderGraph() {
    OnnxGraph g;
    g.inputs = {{"features", DataType::float32, {1, kOnnxFrames}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"encoder", DataType::float32, {1, kHidden, kOnnxFrames}}, {"encoder_length", DataType::int32, {1}}};
    g.initializers = {floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("blank", {1}, {static_cast<float>(kBlank)}),
                      int64Initializer("row_axis", {1}, {1}),
                      floatInitializer("zeros_row", {1, 1, kOnnxFrames}, std::vector<float>(kOnnxFrames, 0.0f)),
                      floatInitializer("ones_row", {1, 1, kOnnxFrames}, std::vector<float>(kOnnxFrames, 1.0f)),
                      floatInitializer("prob_row", {1, 1, kOnnxFrames}, std::vector<float>(kOnnxFrames, 0.9f)),
                      floatInitializer("rest", {1, kHidden - 4, kOnnxFrames},
                                       std::vector<float>(static_cast<std::size_t>((kHidden - 4) * kOnnxFrames), 0.0f)),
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

}  // namespace auralith::testing
