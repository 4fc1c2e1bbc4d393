#pragma once

// Stand-ins of the PocketTTS models for tests, on the ml layer's test runtime.
//
// Step models and the Mimi decoder: descriptions only (discovery reads
// nothing else), their outputs declared in a shuffled order. Names follow
// the exported graphs: caches "new_cache_<N>_...", positions ending in their
// layer, Mimi states either fed back by name or by an output "var_<k>" of the
// state's shape, where k grows in pairing order but not in text order.
//
// Mimi encoder ("pockettts-mimi-encoder-<variant>"): "audio" [1, 1, n] in,
// "conditioning" [1, n / 1920, 1024] out, whose value [0, f, k] is twice
// sample f · 1920 + k, so padding, frame count and reading order all show.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

struct NamedShape {
    std::string name;
    platform::ml::Shape shape;
};

inline platform::ml::FeatureDescription floatArray(const NamedShape& f,
                                                   platform::ml::DataType type = platform::ml::DataType::float32) {
    return platform::ml::arrayFeature(f.name, type, f.shape);
}

// The same list in a fixed scrambled order.
inline std::vector<NamedShape> shuffled(std::vector<NamedShape> list, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::shuffle(list.begin(), list.end(), generator);
    return list;
}

// N = 1, 3, 5, ... after "new_cache_"; positions "new_position_<layer>".
inline std::vector<NamedShape> stepModelOutputs(int layers, bool flowLM) {
    std::vector<NamedShape> outputs;
    for (int i = 0; i < layers; ++i) {
        outputs.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2", {2, 1, 512, 16, 64}});
        outputs.push_back({"new_position_" + std::to_string(i), {1}});
    }
    // cond_step also yields a transformer-shaped output that discovery must ignore.
    outputs.push_back({"transformer_out", {1, 1, 1024}});
    if (flowLM) outputs.push_back({"eos_logit", {1, 1, 1}});
    outputs.push_back({"hidden", {1, 1, 32}});  // a shape of no role
    return outputs;
}

inline platform::ml::ModelDescription describeOutputs(const std::vector<NamedShape>& outputs) {
    platform::ml::ModelDescription d;
    d.inputs = {platform::ml::arrayFeature("sequence", platform::ml::DataType::float32, {1, 1, 32})};
    for (const auto& o : outputs) d.outputs.push_back(floatArray(o));
    return d;
}

// One Mimi state: its shape and whether an output of its own name feeds it.
struct MimiState {
    std::string name;
    platform::ml::Shape shape;
    bool sameName = false;
};

inline std::vector<MimiState> mimiStates() {
    std::vector<MimiState> states;
    for (const auto& name : {"upsample_partial", "attn0_cache", "attn0_offset", "attn1_cache", "attn1_offset",
                             "conv0_prev", "conv0_first", "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
                             "res0_conv1_prev", "res0_conv1_first", "convtr1_partial", "res1_conv0_prev",
                             "res1_conv0_first", "res1_conv1_prev", "res1_conv1_first", "convtr2_partial",
                             "res2_conv0_prev", "res2_conv0_first", "res2_conv1_prev", "res2_conv1_first",
                             "conv_final_prev", "conv_final_first"}) {
        const std::string n = name;
        MimiState s{n, {1, 8, 2}, false};
        if (n.starts_with("attn")) {
            s.sameName = n == "attn0_cache" || n == "attn0_offset";
            s.shape = n.ends_with("cache") ? platform::ml::Shape{2, 1, 4, 8, 4} : platform::ml::Shape{1};
        } else if (n.ends_with("_first")) {
            s.shape = {1};
        } else if (n.ends_with("_partial")) {
            s.shape = {1, 4, 3};
        }
        states.push_back(std::move(s));
    }
    return states;
}

// The output that feeds the i-th state: its own name, or "var_<5 + 7i>".
inline std::string mimiStateOutput(const MimiState& state, std::size_t i) {
    return state.sameName ? state.name : "var_" + std::to_string(5 + 7 * i);
}

inline platform::ml::ModelDescription mimiDecoderDescription() {
    platform::ml::ModelDescription d;
    d.inputs.push_back(platform::ml::arrayFeature("latent", platform::ml::DataType::float32, {1, 1, 1920}));
    std::vector<NamedShape> outputs{{"audio", {1, 1, 1920}}};
    const auto states = mimiStates();
    for (std::size_t i = 0; i < states.size(); ++i) {
        d.inputs.push_back(floatArray({states[i].name, states[i].shape}));
        outputs.push_back({mimiStateOutput(states[i], i), states[i].shape});
    }
    for (const auto& o : shuffled(outputs)) d.outputs.push_back(floatArray(o));
    return d;
}

// Mimi encoder fakes.
inline constexpr const char* kMimiEncoderF16 = "pockettts-mimi-encoder-f16";
inline constexpr const char* kMimiEncoderF32 = "pockettts-mimi-encoder-f32";
inline constexpr const char* kMimiEncoderInt32 = "pockettts-mimi-encoder-int32";     // a type not read as floats
inline constexpr const char* kMimiEncoderFlat = "pockettts-mimi-encoder-flat";       // [frames, 1024]
inline constexpr const char* kMimiEncoderUnnamed = "pockettts-mimi-encoder-unnamed";  // no "conditioning"
// Rows padded to 1040 values in memory, as a runtime may lay out its outputs.
inline constexpr const char* kMimiEncoderStrided = "pockettts-mimi-encoder-strided";
inline constexpr std::int64_t kMimiWidth = 1024;

inline float mimiFakeValue(const std::vector<float>& samples, std::int64_t frame, std::int64_t k) {
    const auto i = static_cast<std::size_t>(frame * 1920 + k);
    return i < samples.size() ? 2.0f * samples[i] : 0.0f;
}

inline platform::ml::FeatureDescription openArray(std::string name, platform::ml::DataType type) {
    platform::ml::FeatureDescription f;
    f.name = std::move(name);
    platform::ml::MultiArrayConstraint c;
    c.dataType = type;
    f.multiArrayConstraint = c;
    return f;
}

inline platform::ml::ModelDescription mimiEncoderDescription(const std::string& behaviour) {
    using platform::ml::DataType;
    platform::ml::ModelDescription d;
    auto audio = platform::ml::arrayFeature("audio", DataType::float32, {1, 1, 1920});
    audio.multiArrayConstraint->shapeConstraint.kind = platform::ml::ShapeConstraint::Kind::range;
    audio.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {1920, std::nullopt}};
    d.inputs = {audio};
    const DataType type = behaviour == kMimiEncoderF16     ? DataType::float16
                          : behaviour == kMimiEncoderInt32 ? DataType::int32
                                                           : DataType::float32;
    d.outputs = {openArray(behaviour == kMimiEncoderUnnamed ? "features" : "conditioning", type)};
    return d;
}

inline void registerMimiEncoderFakes(platform::ml::TestModelRuntime& runtime) {
    using namespace platform::ml;
    for (const std::string behaviour :
         {kMimiEncoderF16, kMimiEncoderF32, kMimiEncoderInt32, kMimiEncoderFlat, kMimiEncoderUnnamed,
          kMimiEncoderStrided}) {
        const auto description = mimiEncoderDescription(behaviour);
        runtime.registerBehaviour(behaviour, [behaviour, description](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto audio = p.input("audio");
            const std::vector<float> samples = audio.toFloats();
            const std::int64_t frames = audio.shape()[2] / 1920;
            const Shape shape = behaviour == kMimiEncoderFlat ? Shape{frames, kMimiWidth} : Shape{1, frames, kMimiWidth};
            const DataType type = description.outputs[0].multiArrayConstraint->dataType;
            auto out = behaviour == kMimiEncoderStrided ? MultiArray::make(shape, type, {frames * 1040, 1040, 1})
                                                        : MultiArray::make(shape, type);
            if (!out) return platform::fail(out.error());
            for (std::int64_t f = 0; f < frames; ++f)
                for (std::int64_t k = 0; k < kMimiWidth; ++k) out->setLogical(f * kMimiWidth + k, mimiFakeValue(samples, f, k));
            if (behaviour == kMimiEncoderStrided)  // padding that a contiguous read would take for values
                for (std::int64_t f = 0; f + 1 < frames; ++f) out->set(f * 1040 + kMimiWidth, 1e6);
            return FeatureMap{{description.outputs[0].name, *out}};
        });
    }
}

inline platform::Status writeMimiEncoderBundle(const std::filesystem::path& bundle, const std::string& behaviour) {
    return platform::ml::writeTestModelBundle(bundle, mimiEncoderDescription(behaviour), behaviour);
}

}  // namespace auralith::testmodels
