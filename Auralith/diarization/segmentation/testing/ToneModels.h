#pragma once

// Test fakes of the diarizer's two models with meaning: synthetic speakers
// are tones whose frequencies fit a whole number of cycles into one
// segmentation frame (270 samples at 16 kHz). The segmentation fake reports
// per frame which tones sound as powerset classes; the embedding fake
// returns the unit vector of the dominant tone under the mask. Both read
// their inputs through strides.

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "Auralith/diarization/testing/ToneAudio.h"
#include "Auralith/diarization/segmentation/DiarizerModels.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr std::int64_t kFrames = 589;

// Amplitude of each tone over samples [start, start + 270) of a row read through `sample`.
template <class Sample>
std::array<double, 3> toneAmplitudes(Sample sample, std::int64_t start) {
    std::array<double, 3> amplitudes{};
    for (std::size_t t = 0; t < 3; ++t) {
        double re = 0, im = 0;
        for (std::int64_t n = 0; n < kFrameSamples; ++n) {
            const double x = sample(start + n);
            const double phase = 2 * M_PI * kToneHz[t] * static_cast<double>(start + n) / kSampleRate;
            re += x * std::cos(phase);
            im += x * std::sin(phase);
        }
        amplitudes[t] = 2 * std::sqrt(re * re + im * im) / kFrameSamples;
    }
    return amplitudes;
}

inline int powersetClass(bool a, bool b, bool c) {
    if (a && b) return 4;
    if (a && c) return 5;
    if (b && c) return 6;
    if (a) return 1;
    if (b) return 2;
    if (c) return 3;
    return 0;
}

inline platform::Result<platform::ml::FeatureMap> segmentTones(const platform::ml::TestPrediction& p) {
    auto audio = p.input("audio");
    auto out = platform::ml::MultiArray::make({1, kFrames, 7}, platform::ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    out->zero();
    for (std::int64_t f = 0; f < kFrames; ++f) {
        auto amp = toneAmplitudes([&](std::int64_t i) { return audio.getAt({0, 0, i}); }, f * kFrameSamples);
        out->setAt({0, f, powersetClass(amp[0] > 0.2, amp[1] > 0.2, amp[2] > 0.2)}, 1.0);
    }
    platform::ml::FeatureMap map;
    map.emplace("segments", *out);
    return map;
}

inline platform::Result<platform::ml::FeatureMap> embedTones(const platform::ml::TestPrediction& p) {
    auto waveform = p.input("waveform");
    auto mask = p.input("mask");
    const std::int64_t frames = mask.shape()[1];
    std::array<double, 3> energy{};
    for (std::int64_t f = 0; f < frames; ++f) {
        const double weight = mask.getAt({0, f});
        if (weight <= 0) continue;
        auto amp = toneAmplitudes([&](std::int64_t i) { return waveform.getAt({0, i}); }, f * kFrameSamples);
        for (std::size_t t = 0; t < 3; ++t) energy[t] += weight * amp[t];
    }
    const auto dominant = static_cast<std::int64_t>(std::max_element(energy.begin(), energy.end()) - energy.begin());
    auto out = platform::ml::MultiArray::make({3, 256}, platform::ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    out->zero();
    out->setAt({0, dominant}, 1.0);
    platform::ml::FeatureMap map;
    map.emplace("embedding", *out);
    return map;
}

inline platform::ml::ModelDescription segmentationDescription() {
    using platform::ml::arrayFeature;
    using platform::ml::DataType;
    return {{arrayFeature("audio", DataType::float32, {1, 1, 160000})},
            {arrayFeature("segments", DataType::float32, {1, kFrames, 7})}, {}, {}};
}

inline platform::ml::ModelDescription embeddingDescription() {
    using platform::ml::arrayFeature;
    using platform::ml::DataType;
    return {{arrayFeature("waveform", DataType::float32, {3, 160000}), arrayFeature("mask", DataType::float32, {3, kFrames})},
            {arrayFeature("embedding", DataType::float32, {3, 256})}, {}, {}};
}

// The test runtime with both tone fakes registered, plus the two bundles in `directory`.
struct ToneModelFixture {
    std::shared_ptr<platform::ml::TestModelRuntime> runtime = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration{runtime};
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;

    explicit ToneModelFixture(const std::filesystem::path& directory)
        : segmentationPath(directory / "pyannote_segmentation.mlmodelc"),
          embeddingPath(directory / "wespeaker_v2.mlmodelc") {
        runtime->registerBehaviour("tone-segmentation", segmentTones);
        runtime->registerBehaviour("tone-embedding", embedTones);
        (void)platform::ml::writeTestModelBundle(segmentationPath, segmentationDescription(), "tone-segmentation");
        (void)platform::ml::writeTestModelBundle(embeddingPath, embeddingDescription(), "tone-embedding");
    }

    DiarizerModels models() const {
        return DiarizerModels::load(segmentationPath, embeddingPath, std::nullopt, platform::Environment()).value();
    }
};

}  // namespace auralith::testing
