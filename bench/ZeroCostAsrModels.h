#pragma once

// The recognition manager's four networks as bundles on a benchmark's own
// fake runtime: the runtime decides what each bundle computes (by its file
// name), this writes and loads them with the descriptions the manager checks.

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/TdtTestModels.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace bench {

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

}  // namespace bench
