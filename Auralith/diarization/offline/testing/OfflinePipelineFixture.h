#pragma once

// Fakes for whole-pipeline tests, on top of OfflineModels_testing.h: the
// FBANK fake reports, per 270-sample frame, which tones sound there, and the
// embedding fake answers the unit vector of the tone with the greatest
// weight-weighted presence (at index 64 × tone; 200 for silence), so each tone
// is one speaker, and the speakers' rows of the PLDA map lie far apart.
// The PLDA fake is the fixed map scaled by 20, so that distinct speakers lie
// far apart in the PLDA space and VBx keeps them apart.

#include <atomic>
#include <memory>

#include "Auralith/diarization/offline/OfflineDiarizerModels.h"
#include "Auralith/diarization/offline/testing/OfflineModels.h"

namespace auralith::offlinetest {

// "audio" [1, 1, N] → "fbank_features" [1, N / 270, 3] of 0/1 tone presence.
inline platform::Result<ml::FeatureMap> toneFbankBehaviour(const ml::TestPrediction& p) {
    auto audio = p.input("audio");
    const std::int64_t frames = framesFor(audio.shape()[2]);
    auto out = ml::MultiArray::make({1, frames, 3}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    for (std::int64_t f = 0; f < frames; ++f) {
        const auto sounding = soundingTones(audio, 0, f * kFrameSamples);
        for (std::int64_t k = 0; k < 3; ++k) out->setAt({0, f, k}, sounding[static_cast<std::size_t>(k)] ? 1 : 0);
    }
    ml::FeatureMap map;
    map.emplace("fbank_features", *out);
    return map;
}

inline ml::ModelDescription toneFbankDescription(std::int64_t window);
inline ml::ModelDescription toneEmbeddingDescription(std::int64_t frames);
inline OfflineDiarizerModels loadModels(const std::filesystem::path& folder, double compilationDuration);

struct PipelineFakes {
    OfflineFakes fakes;
    // The embedding call (counting from 0, warm-ups included) that answers NaN; -1 for none.
    std::shared_ptr<std::atomic<int>> nanCall = std::make_shared<std::atomic<int>>(-1);
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    PipelineFakes() {
        fakes.runtime->registerBehaviour("tone-fbank", toneFbankBehaviour);
        fakes.runtime->registerBehaviour("tone-plda", [](const ml::TestPrediction& p) {
            auto map = projectPldaBehaviour(p);
            if (!map) return map;
            const auto rho = *map->at("rho").multiArrayValue();
            for (std::int64_t i = 0; i < rho.count(); ++i) rho.set(i, 20 * rho.get(i));
            return map;
        });
        fakes.runtime->registerBehaviour("tone-embedding", [nan = nanCall, calls = calls](const ml::TestPrediction& p) {
            auto features = p.input("fbank_features");
            auto weights = p.input("weights");
            const std::int64_t frames = std::min(features.shape()[1], weights.shape()[1]);
            std::array<double, 3> score{};
            for (std::int64_t f = 0; f < frames; ++f)
                for (std::int64_t k = 0; k < 3; ++k) score[k] += weights.getAt({0, f}) * features.getAt({0, f, k});
            const auto best = std::max_element(score.begin(), score.end());
            const std::int64_t index = *best > 0 ? 64 * (best - score.begin()) : 200;
            auto out = ml::MultiArray::make({1, 256}, ml::DataType::float32);
            if (!out) return platform::Result<ml::FeatureMap>(platform::fail(out.error()));
            out->setAt({0, index}, 1.0);
            if ((*calls)++ == nan->load()) out->setAt({0, 0}, std::nan(""));
            ml::FeatureMap map;
            map.emplace("embedding", *out);
            return platform::Result<ml::FeatureMap>(map);
        });
    }

    // The four fakes of a `window`-sample segmentation window, written to `folder` and loaded.
    OfflineDiarizerModels load(const std::filesystem::path& folder, std::int64_t window,
                               double compilationDuration = 1.5) const {
        (void)ml::writeTestModelBundle(folder / "Segmentation.mlmodelc", segmentationDescription(window),
                                       "offline-segmentation");
        (void)ml::writeTestModelBundle(folder / "PldaRho.mlmodelc", pldaDescription(), "tone-plda");
        (void)ml::writeTestModelBundle(folder / "FBank.mlmodelc", toneFbankDescription(window), "tone-fbank");
        (void)ml::writeTestModelBundle(folder / "Embedding.mlmodelc", toneEmbeddingDescription(framesFor(window)),
                                       "tone-embedding");
        return loadModels(folder, compilationDuration);
    }
};

inline ml::ModelDescription toneFbankDescription(std::int64_t window) {
    return {{ml::arrayFeature("audio", ml::DataType::float32, {1, 1, window})},
            {ml::arrayFeature("fbank_features", ml::DataType::float32, {1, framesFor(window), 3})},
            {},
            {}};
}

inline ml::ModelDescription toneEmbeddingDescription(std::int64_t frames) {
    return {{ml::arrayFeature("fbank_features", ml::DataType::float32, {1, frames, 3}),
             ml::arrayFeature("weights", ml::DataType::float32, {1, frames})},
            {ml::arrayFeature("embedding", ml::DataType::float32, {1, 256})},
            {},
            {}};
}

// The four bundles in `folder` with the test psi.
inline OfflineDiarizerModels loadModels(const std::filesystem::path& folder, double compilationDuration) {
    const auto psi = testPsi();
    return OfflineDiarizerModels(ml::Model::load(folder / "Segmentation.mlmodelc").value(),
                                 ml::Model::load(folder / "FBank.mlmodelc").value(),
                                 ml::Model::load(folder / "Embedding.mlmodelc").value(),
                                 ml::Model::load(folder / "PldaRho.mlmodelc").value(),
                                 std::vector<double>(psi.begin(), psi.end()), compilationDuration);
}

}  // namespace auralith::offlinetest
