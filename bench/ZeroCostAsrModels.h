#pragma once

// The recognition manager's four networks as zero-cost bundles on a
// benchmark's own fake runtime: the preprocessor and encoder hand back arrays
// made once, the prediction and joint networks are the zero-cost ones of
// ZeroCostTdtNetworks.h. The runtime decides what each bundle computes (by its
// file name); loadZeroCostAsrModels writes and loads the bundles with the
// descriptions the manager checks.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "bench/ZeroCostTdtNetworks.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace bench {

inline platform::ml::MultiArray oneElement(platform::ml::DataType type, double value) {
    auto a = *platform::ml::MultiArray::make({1}, type);
    a.set(0, value);
    return a;
}

// An engine that hands back arrays made once: no work beyond the ml layer's.
// `observe`, when set, sees every request first.
class FixedOutputs final : public platform::ml::ModelEngine {
public:
    using Observer = std::function<void(const platform::ml::PredictionRequest&)>;
    explicit FixedOutputs(platform::ml::FeatureMap outputs, Observer observe = {})
        : outputs_(std::move(outputs)), observe_(std::move(observe)) {}
    platform::Result<platform::ml::FeatureMap> predict(const platform::ml::PredictionRequest& request) override {
        if (observe_) observe_(request);
        return outputs_;
    }
    platform::Status predictInto(const platform::ml::PredictionRequest& request,
                                 platform::ml::FeatureMap& out) override {
        if (observe_) observe_(request);
        std::vector<std::pair<std::string_view, platform::ml::FeatureValue>> values;
        for (const auto& [name, value] : outputs_) values.emplace_back(name, value);
        platform::ml::assignFeatures(out, values);
        return platform::ok();
    }

private:
    platform::ml::FeatureMap outputs_;
    Observer observe_;
};

// What the fake networks compute.
struct ZeroCostAsrShape {
    int frames = 0;  // encoder frames of a window
    int hidden = 0;
    int blank = 0;  // every id below it is a word
    // The token of frame t (3, 15, 27, ...: one every twelfth frame; the rest are blank).
    std::function<int(int t)> tokenAt;
    FixedOutputs::Observer observePreprocessor;
};

inline platform::ml::MultiArray zeroCostEncoderOutput(const ZeroCostAsrShape& shape) {
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(shape.frames),
                                           std::vector<float>{float(shape.blank), 0, 1, 0.5f});
    for (int t = 3; t < shape.frames; t += 12) frames[static_cast<std::size_t>(t)] = {float(shape.tokenAt(t)), 0, 1, 0.9f};
    return auralith::testing::encoderOutput(frames, shape.hidden);
}

class ZeroCostAsrRuntime final : public platform::ml::ModelRuntime {
public:
    ZeroCostAsrRuntime(std::string name, ZeroCostAsrShape shape) : name_(std::move(name)), shape_(std::move(shape)) {}
    std::string name() const override { return name_; }
    platform::Result<std::unique_ptr<platform::ml::ModelEngine>> load(const platform::ml::ModelBundle& bundle,
                                                                      const platform::ml::ModelConfiguration&) override {
        using namespace platform::ml;
        const auto file = bundle.path.filename().string();
        if (file == "Preprocessor.mlmodelc")
            return std::unique_ptr<ModelEngine>(
                new FixedOutputs({{"features", FeatureValue(*MultiArray::make({1, shape_.frames}, DataType::float32))}},
                                 shape_.observePreprocessor));
        if (file == "Encoder.mlmodelc")
            return std::unique_ptr<ModelEngine>(
                new FixedOutputs({{"encoder", FeatureValue(zeroCostEncoderOutput(shape_))},
                                  {"encoder_length", FeatureValue(oneElement(DataType::int32, shape_.frames))}}));
        if (file == "Joint.mlmodelc") return std::unique_ptr<ModelEngine>(new ZeroCostJoint(shape_.blank));
        return std::unique_ptr<ModelEngine>(new ZeroCostPrediction(2));
    }

private:
    std::string name_;
    ZeroCostAsrShape shape_;
};

// `audio` is the preprocessor's "audio_signal" input; the encoder gives
// `frames` frames of `hidden` values, and every id below `blank` is a word.
inline platform::Result<auralith::AsrModels> loadZeroCostAsrModels(const std::filesystem::path& folder,
                                                                    platform::ml::RuntimeRegistry& registry,
                                                                    const char* runtimeName,
                                                                    platform::ml::FeatureDescription audio, int frames,
                                                                    int hidden, int blank) {
    using namespace platform::ml;
    ModelDescription pre;
    pre.inputs = {std::move(audio), arrayFeature("audio_length", DataType::int32, {1})};
    pre.outputs = {arrayFeature("features", DataType::float32, {1, frames})};
    ModelDescription enc;
    enc.inputs = {arrayFeature("features", DataType::float32, {1, frames}),
                  arrayFeature("audio_length", DataType::int32, {1})};
    enc.outputs = {arrayFeature("encoder", DataType::float32, {1, hidden, frames}),
                   arrayFeature("encoder_length", DataType::int32, {1})};
    const std::pair<const char*, ModelDescription> bundles[] = {
        {"Preprocessor", pre},
        {"Encoder", enc},
        {"Decoder", auralith::testing::predictionDescription(2)},
        {"Joint", auralith::testing::jointDescription(hidden, false)}};
    std::map<std::string, Model> loaded;
    for (const auto& [name, description] : bundles) {
        const auto dir = folder / (std::string(name) + ".mlmodelc");
        if (auto w = writeModelBundle(dir, description, runtimeName); !w) return platform::fail(w.error());
        auto m = Model::load(dir, {}, registry);
        if (!m) return platform::fail(m.error());
        loaded.emplace(name, *m);
    }
    auralith::AsrModels m;
    m.preprocessor = loaded.at("Preprocessor");
    m.encoder = loaded.at("Encoder");
    m.decoder = loaded.at("Decoder");
    m.joint = loaded.at("Joint");
    for (int id = 1; id < blank; ++id) m.vocabulary[id] = "\u2581w" + std::to_string(id);
    m.version = auralith::AsrModelVersion::v3;
    return m;
}

// A zero-cost model set loaded once per benchmark process: the models, or
// why there are none.
struct ZeroCostAsr {
    std::string error;
    platform::ml::RuntimeRegistry registry;
    std::optional<auralith::AsrModels> models;
};

inline std::unique_ptr<ZeroCostAsr> makeZeroCostAsr(const std::filesystem::path& folder, const char* runtimeName,
                                                    ZeroCostAsrShape shape, platform::ml::FeatureDescription audio) {
    auto made = std::make_unique<ZeroCostAsr>();
    const int frames = shape.frames, hidden = shape.hidden, blank = shape.blank;
    made->registry.add(std::make_shared<ZeroCostAsrRuntime>(runtimeName, std::move(shape)));
    auto m = loadZeroCostAsrModels(folder, made->registry, runtimeName, std::move(audio), frames, hidden, blank);
    if (m)
        made->models = std::move(*m);
    else
        made->error = m.error().description;
    return made;
}

}  // namespace bench
