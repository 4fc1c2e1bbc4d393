#pragma once

// A test fake of the LS-EEND model whose outputs follow from its inputs, with
// small sizes: 1 kHz audio, a 16-point transform with a 10-sample hop, 8 mel
// bands, 2 mel frames per output frame (20 ms), 2 output frames per call, 3
// frames of feature context, 1 frame of convolution delay, 4 speaker slots.
//
// Output frame t of a call reads the window's mel frame
// contextSize + (t − convDelay) × subsampling (0 at least), so timeline frame
// n shows the audio around sample n × 20, and:
//   speakers 0, 1, 2: with x the frame's mel band 0, 3 or 7 (bands that only
//     the test tones at 62.5, 250 and 437.5 Hz reach in a steady tone),
//     sigmoid(0.25 × min(x, x − the largest of the other two)): a speaker
//     talks while its band is above its running mean and above the others'
//     (the edges of a tone reach every band); silence, and a band that never
//     heard anything, give at most 0.5, which is not speech;
//   speaker 3: the call counter / 4096 (never speaking).
// Each of the six state outputs is its input plus 1, and the counter is the
// mean of the six inputs' first values plus 1, so a state that was not
// swapped in, or restored wrongly, shows in speaker 3's values.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "Auralith/diarization/lseend/LSEENDMetadata.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr std::int64_t kLseendSpeakerBands[3] = {0, 3, 7};
inline constexpr double kLseendToneHz[3] = {62.5, 250.0, 437.5};
inline constexpr float kLseendGain = 0.25f;
inline constexpr float kLseendCounterScale = 4096.0f;

inline LSEENDMetadata lseendTestMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 2;
    m.frameDurationSeconds = 0.02f;
    m.maxSpeakers = 4;
    m.sampleRate = 1000;
    m.maxNspks = 3;
    m.hopLength = 10;
    m.winLength = 16;
    m.nMels = 8;
    m.contextSize = 3;
    m.subsampling = 2;
    m.convDelay = 1;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

inline std::vector<platform::ml::Shape> lseendStateShapes(const LSEENDMetadata& m) {
    const std::int64_t hd = m.headDim();
    return {{m.encNLayers, 1, m.nHeads, hd, hd}, {m.encNLayers, 1}, {m.encNLayers, 1, m.convKernelSize, m.nUnits},
            {1, m.nUnits, 2 * m.convDelay},      {m.decNLayers, m.maxNspks, m.nHeads, hd, hd}, {m.decNLayers, 1}};
}

// The model's description with its "config" in the creator metadata.
inline platform::ml::ModelDescription lseendDescription(const LSEENDMetadata& m) {
    using platform::ml::arrayFeature;
    using platform::ml::DataType;
    platform::ml::ModelDescription d;
    d.inputs.push_back(arrayFeature("features", DataType::float32, {1, m.inputFrames(), m.nMels}));
    const auto shapes = lseendStateShapes(m);
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i) {
        d.inputs.push_back(arrayFeature(std::string(LSEENDState::inputNames()[i]), DataType::float32, shapes[i]));
    }
    d.inputs.push_back(arrayFeature("valid_mask", DataType::float32, {m.chunkSize}));
    d.outputs.push_back(arrayFeature("probs", DataType::float32, {1, m.chunkSize, m.maxSpeakers}));
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i)
        d.outputs.push_back(arrayFeature(std::string(LSEENDState::outputNames()[i]), DataType::float32, shapes[i]));
    d.metadata.creatorDefined["config"] = m.encode();
    return d;
}

inline float lseendSigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// How the fake lays out "probs".
enum class LseendProbsLayout { dense, paddedRows, strided };

inline platform::Result<platform::ml::FeatureMap> runLseendFake(const platform::ml::TestPrediction& p,
                                                                LseendProbsLayout layout) {
    namespace ml = platform::ml;
    auto decoded = LSEENDMetadata::decode(p.bundle.description.metadata.creatorDefined.at("config"));
    if (!decoded) return platform::fail(decoded.error());
    const auto& m = *decoded;
    const auto window = p.input("features");

    ml::FeatureMap out;
    double firstValues = 0;
    int nonEmpty = 0;
    for (std::size_t i = 0; i < LSEENDState::kCount; ++i) {
        const auto state = p.input(LSEENDState::inputNames()[i]);
        auto next = ml::MultiArray::make(state.shape(), ml::DataType::float32);
        if (!next) return platform::fail(next.error());
        for (std::int64_t j = 0; j < state.count(); ++j) next->setLogical(j, state.getLogical(j) + 1);
        if (state.count() > 0) {
            firstValues += state.getLogical(0);
            ++nonEmpty;
        }
        out.emplace(std::string(LSEENDState::outputNames()[i]), *next);
    }
    const float counter = static_cast<float>(firstValues / nonEmpty + 1);

    const std::int64_t S = m.maxSpeakers, T = m.chunkSize;
    ml::Strides strides = ml::denseStrides(ml::Shape{1, T, S});
    if (layout == LseendProbsLayout::paddedRows) strides = {T * (S + 3), S + 3, 1};
    if (layout == LseendProbsLayout::strided) strides = {T * S * 2, S * 2, 2};
    auto probs = ml::MultiArray::make({1, T, S}, ml::DataType::float32, strides);
    if (!probs) return platform::fail(probs.error());
    if (layout == LseendProbsLayout::paddedRows)  // padding that must never be read
        for (std::int64_t i = 0; i < probs->storageElements(); ++i) probs->set(i, 9.0);
    for (std::int64_t t = 0; t < T; ++t) {
        const std::int64_t frame = std::max<std::int64_t>(0, m.contextSize + (t - m.convDelay) * m.subsampling);
        float x[3];
        for (int k = 0; k < 3; ++k) x[k] = static_cast<float>(window.getAt({0, frame, kLseendSpeakerBands[k]}));
        for (std::int64_t k = 0; k < S; ++k) {
            float value = counter / kLseendCounterScale;
            if (k < 3) {
                const float others = std::max(x[(k + 1) % 3], x[(k + 2) % 3]);
                value = lseendSigmoid(kLseendGain * std::min(x[k], x[k] - others));
            }
            probs->setAt({0, t, k}, value);
        }
    }
    out.emplace("probs", *probs);
    return out;
}

inline constexpr const char* kLseendFake = "lseend-fake";
inline constexpr const char* kLseendFakePadded = "lseend-fake-padded";
inline constexpr const char* kLseendFakeStrided = "lseend-fake-strided";

// The test runtime with the fake registered in its three layouts.
struct LseendFakeRuntime {
    std::shared_ptr<platform::ml::TestModelRuntime> runtime = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration{runtime};
    LseendFakeRuntime() {
        runtime->registerBehaviour(kLseendFake, [](const auto& p) { return runLseendFake(p, LseendProbsLayout::dense); });
        runtime->registerBehaviour(kLseendFakePadded,
                                   [](const auto& p) { return runLseendFake(p, LseendProbsLayout::paddedRows); });
        runtime->registerBehaviour(kLseendFakeStrided,
                                   [](const auto& p) { return runLseendFake(p, LseendProbsLayout::strided); });
    }

    platform::Status writeBundle(const std::filesystem::path& bundle, const LSEENDMetadata& m = lseendTestMetadata(),
                                 const char* behaviour = kLseendFake) const {
        return platform::ml::writeTestModelBundle(bundle, lseendDescription(m), behaviour);
    }
};

// One speaker's tone in a test recording.
struct LseendTurn {
    int speaker = 0;
    double start = 0;  // seconds
    double end = 0;
    float amplitude = 0.5f;
};

// `seconds` of 1 kHz audio: silence with the turns' tones, each faded in and
// out over 20 ms so that its edges stay in its own bands.
inline std::vector<float> lseendAudio(double seconds, const std::vector<LseendTurn>& turns) {
    const double rate = 1000;
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
    for (const auto& turn : turns) {
        const auto first = static_cast<std::int64_t>(std::llround(turn.start * rate));
        const auto last = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()),
                                                 static_cast<std::int64_t>(std::llround(turn.end * rate)));
        const double ramp = 20;
        for (std::int64_t i = first; i < last; ++i) {
            const double edge = std::min<double>(static_cast<double>(i - first), static_cast<double>(last - 1 - i));
            const double fade = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
            out[static_cast<std::size_t>(i)] += static_cast<float>(
                turn.amplitude * fade * std::cos(2 * std::numbers::pi * kLseendToneHz[turn.speaker] * i / rate));
        }
    }
    return out;
}

}  // namespace auralith::testing
