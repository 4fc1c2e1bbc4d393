#pragma once

// The Silero stand-in of the tests and benchmarks, on the test runtime.
//
// "silero-fake": the probability is the chunk's first new sample plus a
// hundredth of the mean of the 64 context samples; the hidden state counts
// the calls (each element + 1) and the cell state adds the probability, so a
// misplaced context, a dropped state or a stale pooled buffer shows in the
// results. Outputs are named by the bundle's description: a name containing
// "hidden" gets the hidden state, one containing "cell" the cell state, any
// other the probability ([1, 1]).
// "silero-zero": no work at all; fixed outputs (for the benchmark).

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "Auralith/vad/VadManager.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::vadtest {

inline platform::ml::ModelDescription sileroDescription(
    std::vector<std::string> outputs = {"vad_output", "new_hidden_state", "new_cell_state"}) {
    namespace ml = platform::ml;
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("audio_input", ml::DataType::float32, {1, VadManager::modelInputSize}),
                ml::arrayFeature("hidden_state", ml::DataType::float32, {1, VadManager::stateSize}),
                ml::arrayFeature("cell_state", ml::DataType::float32, {1, VadManager::stateSize})};
    for (const auto& name : outputs) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const bool state = lower.find("hidden") != std::string::npos || lower.find("cell") != std::string::npos;
        d.outputs.push_back(ml::arrayFeature(name, ml::DataType::float32,
                                             state ? ml::Shape{1, VadManager::stateSize} : ml::Shape{1, 1}));
    }
    return d;
}

inline platform::Result<platform::ml::FeatureMap> sileroFake(const platform::ml::TestPrediction& call) {
    namespace ml = platform::ml;
    const auto audio = call.input("audio_input");
    const auto hidden = call.input("hidden_state");
    const auto cell = call.input("cell_state");
    double context = 0;
    for (int i = 0; i < VadManager::contextSize; ++i) context += audio.getLogical(i);
    const float p = audio.getFloat(VadManager::contextSize) + static_cast<float>(context / VadManager::contextSize / 100);
    ml::FeatureMap out;
    for (const auto& feature : call.bundle.description.outputs) {
        std::string lower = feature.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const bool isHidden = lower.find("hidden") != std::string::npos;
        const bool isCell = lower.find("cell") != std::string::npos;
        if (isHidden || isCell) {
            auto next = *ml::MultiArray::make({1, VadManager::stateSize}, ml::DataType::float32);
            for (int i = 0; i < VadManager::stateSize; ++i)
                next.set(i, isHidden ? hidden.getLogical(i) + 1 : cell.getLogical(i) + p);
            out.emplace(feature.name, next);
        } else {
            auto probability = *ml::MultiArray::make({1, 1}, ml::DataType::float32);
            probability.set(0, p);
            out.emplace(feature.name, probability);
        }
    }
    return out;
}

// Fixed outputs made once: the cost of a prediction is the runtime's alone.
inline platform::ml::TestBehaviour sileroZero() {
    namespace ml = platform::ml;
    auto probability = *ml::MultiArray::make({1, 1}, ml::DataType::float32);
    auto hidden = *ml::MultiArray::make({1, VadManager::stateSize}, ml::DataType::float32);
    auto cell = *ml::MultiArray::make({1, VadManager::stateSize}, ml::DataType::float32);
    return [=](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
        return ml::FeatureMap{{"vad_output", probability}, {"new_hidden_state", hidden}, {"new_cell_state", cell}};
    };
}

// The bundle folder of the model in a models directory's "silero-vad" folder.
inline std::filesystem::path sileroBundlePath(const std::filesystem::path& modelsDirectory) {
    return modelsDirectory / "silero-vad" / std::string(ModelNames::VAD::sileroVadFile);
}

}  // namespace auralith::vadtest
