#pragma once

// Test-runtime stand-ins of the Kokoro whole models: the "audio" they return
// is computed from "input_ids", "attention_mask" and "ref_s", and the test
// sets its length and "pred_dur", so that wiring faults give wrong samples.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Auralith/tts/KokoroModels.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

struct KokoroWholeModelShape {
    std::int64_t tokens = 16;  // T
    std::int64_t width = 8;    // of "ref_s"
    bool sourceNoise = false;
    platform::ml::DataType idType = platform::ml::DataType::int32;
};

inline platform::ml::ModelDescription kokoroWholeModelDescription(const KokoroWholeModelShape& shape) {
    using platform::ml::arrayFeature;
    using platform::ml::DataType;
    platform::ml::ModelDescription d;
    d.inputs = {arrayFeature("input_ids", shape.idType, {1, shape.tokens}),
                arrayFeature("attention_mask", shape.idType, {1, shape.tokens}),
                arrayFeature("ref_s", DataType::float32, {1, shape.width}),
                arrayFeature("random_phases", DataType::float32, {1, 9})};
    if (shape.sourceNoise) {
        const std::int64_t frames = shape.tokens == 48 ? 360000 : 120000;
        d.inputs.push_back(arrayFeature("source_noise", DataType::float16, {1, frames, 9}));
    }
    d.outputs = {arrayFeature("audio", DataType::float32, {}), arrayFeature("pred_dur", DataType::float32, {}, true)};
    return d;
}

// What the fake returns; the test may change it between calls.
struct KokoroWholeModelScript {
    std::mutex mutex;
    std::int64_t audioLength = 1000;
    std::optional<float> predDurSum;  // one element holding the sum
    bool emptyAudio = false;  // an "audio" array with no element
};

// audio[i] = 0.01 · (unmasked tokens) + 0.001 · input_ids[0] + ref_s[0] + 1e-6 · i
inline float kokoroFakeSample(std::int64_t tokens, double firstId, float style, std::int64_t i) {
    return static_cast<float>(0.01 * tokens + 0.001 * firstId + style + 1e-6 * i);
}

inline platform::ml::TestBehaviour kokoroWholeModelBehaviour(std::shared_ptr<KokoroWholeModelScript> script) {
    return [script](const platform::ml::TestPrediction& p) -> platform::Result<platform::ml::FeatureMap> {
        using platform::ml::DataType;
        using platform::ml::MultiArray;
        const auto mask = p.input("attention_mask");
        std::int64_t tokens = 0;
        for (std::int64_t i = 0; i < mask.count(); ++i) tokens += static_cast<std::int64_t>(mask.getLogical(i));
        const double firstId = p.input("input_ids").getLogical(0);
        const float style = static_cast<float>(p.input("ref_s").getLogical(0));
        std::lock_guard lock(script->mutex);
        platform::ml::FeatureMap out;
        {
            auto audio = MultiArray::make({1, script->emptyAudio ? 0 : script->audioLength}, DataType::float32);
            if (!audio) return platform::fail(audio.error());
            for (std::int64_t i = 0; i < audio->count(); ++i)
                audio->set(i, kokoroFakeSample(tokens, firstId, style, i));
            out.insert_or_assign("audio", *audio);
        }
        if (script->predDurSum) {
            auto durations = MultiArray::make({1, 1}, DataType::float32);
            if (!durations) return platform::fail(durations.error());
            durations->set(0, *script->predDurSum);
            out.insert_or_assign("pred_dur", *durations);
        }
        return out;
    };
}

// Writes "<models>/kokoro/<bundle>" for the variant with the behaviour's name.
inline platform::Status writeKokoroWholeModelBundle(const std::filesystem::path& modelsFolder, TtsVariant variant,
                                                    const KokoroWholeModelShape& shape, std::string_view behaviour) {
    return platform::ml::writeTestModelBundle(modelsFolder / "kokoro" / std::string(ModelNames::TTS::bundle(variant)),
                                              kokoroWholeModelDescription(shape), behaviour);
}

}  // namespace auralith::testmodels
