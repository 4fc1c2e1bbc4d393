#pragma once

// Test fakes of the offline diarizer's models, with meaning, on the test
// runtime. Synthetic speakers are the tones of ToneAudio_testing.h; the
// segmentation fake scores, per frame of each window, every powerset class
// by the tones that sound there (the set of sounding tones wins), and the PLDA fake is a fixed linear map from 256 to
// 128 values. Both read their inputs through strides, so padded rows give
// the same answers as dense ones. The FBANK and embedding fakes only need to
// load here: frame energies and their weighted mean.

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/diarization/testing/ToneAudio.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"

namespace auralith::offlinetest {

namespace ml = platform::ml;

using auralith::testing::kFrameSamples;
using auralith::testing::kSampleRate;
using auralith::testing::kToneHz;
using auralith::testing::toneAudio;
using auralith::testing::ToneSpan;
inline constexpr std::int64_t kClasses = 7;
// A tone sounds in a frame when its amplitude there exceeds this.
inline constexpr double kToneThreshold = 0.2;

inline std::int64_t framesFor(std::int64_t chunkSize) { return chunkSize / kFrameSamples; }

// The class scores of one frame: class c of speaker set S scores
// 2·|S ∩ sounding| − |S|, so exactly the set of sounding tones wins.
inline constexpr int kClassSets[kClasses][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
inline std::array<float, kClasses> classScores(const std::array<bool, 3>& sounding) {
    std::array<float, kClasses> scores{};
    for (int c = 0; c < kClasses; ++c)
        for (int t = 0; t < 3; ++t) scores[c] += static_cast<float>(kClassSets[c][t] * (sounding[t] ? 1 : -1));
    return scores;
}

// Which tones sound in samples [start, start + 270) of row `b` of "audio" [B, 1, N].
inline std::array<bool, 3> soundingTones(const ml::MultiArray& audio, std::int64_t b, std::int64_t start) {
    std::array<bool, 3> sounding{};
    for (std::size_t t = 0; t < 3; ++t) {
        double re = 0, im = 0;
        for (std::int64_t n = 0; n < kFrameSamples; ++n) {
            const double x = audio.getAt({b, 0, start + n});
            const double phase = 2 * M_PI * kToneHz[t] * static_cast<double>(n) / kSampleRate;
            re += x * std::cos(phase);
            im += x * std::sin(phase);
        }
        sounding[t] = 2 * std::sqrt(re * re + im * im) / kFrameSamples > kToneThreshold;
    }
    return sounding;
}

// "audio" [B, 1, N] → `name` [B, N / 270, 7].
inline platform::Result<ml::FeatureMap> segmentTones(const ml::TestPrediction& p, const std::string& name) {
    auto audio = p.input("audio");
    const std::int64_t batch = audio.shape()[0];
    const std::int64_t frames = framesFor(audio.shape()[2]);
    auto out = ml::MultiArray::make({batch, frames, kClasses}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t f = 0; f < frames; ++f) {
            const auto scores = classScores(soundingTones(audio, b, f * kFrameSamples));
            for (std::int64_t c = 0; c < kClasses; ++c) out->setAt({b, f, c}, scores[static_cast<std::size_t>(c)]);
        }
    ml::FeatureMap map;
    map.emplace(name, *out);
    return map;
}

// The PLDA fake's fixed map, row-major [256, 128].
inline const std::vector<float>& pldaWeights() {
    static const std::vector<float> weights = [] {
        std::vector<float> w(256 * 128);
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 128; ++j)
                w[static_cast<std::size_t>(i * 128 + j)] = static_cast<float>(0.1 * std::sin(0.37 * i + 1.3 * j + 0.1));
        return w;
    }();
    return weights;
}

// rho = embeddings · W, in double precision.
inline std::vector<std::vector<double>> projectPlda(const std::vector<std::vector<float>>& embeddings) {
    const auto& w = pldaWeights();
    std::vector<std::vector<double>> rows;
    for (const auto& e : embeddings) {
        std::vector<double> row(128, 0.0);
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 128; ++j) row[j] += static_cast<double>(e[i]) * w[static_cast<std::size_t>(i * 128 + j)];
        rows.push_back(std::move(row));
    }
    return rows;
}

inline platform::Result<ml::FeatureMap> projectPldaBehaviour(const ml::TestPrediction& p) {
    auto in = p.input("embeddings");
    const std::int64_t batch = in.shape()[0];
    std::vector<std::vector<float>> embeddings(static_cast<std::size_t>(batch), std::vector<float>(256));
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t i = 0; i < 256; ++i) embeddings[b][i] = static_cast<float>(in.getAt({b, i}));
    const auto rows = projectPlda(embeddings);
    auto out = ml::MultiArray::make({batch, 128}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t j = 0; j < 128; ++j) out->setAt({b, j}, rows[b][j]);
    ml::FeatureMap map;
    map.emplace("rho", *out);
    return map;
}

// Frame energies of the audio, the same in every one of 80 bins.
inline platform::Result<ml::FeatureMap> fbankBehaviour(const ml::TestPrediction& p) {
    auto audio = p.input("audio");
    const std::int64_t frames = audio.shape()[2] / 160;
    auto out = ml::MultiArray::make({1, frames, 80}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    for (std::int64_t f = 0; f < frames; ++f) {
        double energy = 0;
        for (std::int64_t n = 0; n < 160; ++n) energy += std::pow(audio.getAt({0, 0, f * 160 + n}), 2);
        for (std::int64_t k = 0; k < 80; ++k) out->setAt({0, f, k}, energy);
    }
    ml::FeatureMap map;
    map.emplace("fbank_features", *out);
    return map;
}

// The weighted mean of the features, in the first 80 of 256 values.
inline platform::Result<ml::FeatureMap> embeddingBehaviour(const ml::TestPrediction& p) {
    auto features = p.input("fbank_features");
    auto weights = p.input("weights");
    auto out = ml::MultiArray::make({1, 256}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    const std::int64_t frames = features.shape()[1];
    double total = 0;
    for (std::int64_t f = 0; f < frames; ++f) total += weights.getAt({0, f});
    for (std::int64_t k = 0; k < 80; ++k) {
        double sum = 0;
        for (std::int64_t f = 0; f < frames; ++f) sum += weights.getAt({0, f}) * features.getAt({0, f, k});
        out->setAt({0, k}, total > 0 ? sum / total : 0);
    }
    ml::FeatureMap map;
    map.emplace("embedding", *out);
    return map;
}

inline ml::FeatureDescription rangedFeature(std::string name, std::vector<ml::SizeRange> ranges) {
    ml::Shape shape;
    for (const auto& r : ranges) shape.push_back(r.lowerBound);
    auto feature = ml::arrayFeature(std::move(name), ml::DataType::float32, shape);
    feature.multiArrayConstraint->shapeConstraint.kind = ml::ShapeConstraint::Kind::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return feature;
}

// "audio" [1…32, 1, chunkSize] → `output` [1…32, chunkSize / 270, 7].
inline ml::ModelDescription segmentationDescription(std::int64_t chunkSize, const std::string& output = "segments") {
    const std::int64_t frames = framesFor(chunkSize);
    return {{rangedFeature("audio", {{1, 32}, {1, 1}, {chunkSize, chunkSize}})},
            {rangedFeature(output, {{1, 32}, {frames, frames}, {kClasses, kClasses}})},
            {},
            {}};
}

inline ml::ModelDescription pldaDescription() {
    return {{rangedFeature("embeddings", {{1, 32}, {256, 256}})}, {rangedFeature("rho", {{1, 32}, {128, 128}})}, {}, {}};
}

// The psi file's JSON with `data_base64` as the text of "data_base64".
inline std::string pldaParametersJson(const std::string& dataBase64) {
    return R"({"format":"test","tensors":{"psi":{"shape":[128],"data_base64":")" + dataBase64 + R"("}}})";
}

// Base64 of these floats as little-endian float32.
inline std::string psiBase64(const std::vector<float>& values) {
    platform::Bytes bytes;
    for (float v : values) {
        std::uint32_t word;
        std::memcpy(&word, &v, 4);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return platform::base64Encode(bytes);
}

inline std::vector<float> testPsi() {
    std::vector<float> psi(128);
    for (int i = 0; i < 128; ++i) psi[i] = 0.5f + 0.25f * static_cast<float>(i % 4);
    return psi;
}

// Writes every bundle under a name of its own in `folder` and loads it.
struct BundleLoader {
    std::filesystem::path folder;
    int count = 0;
    ml::Model operator()(const std::string& behaviour, const ml::ModelDescription& description) {
        const auto path = folder / (behaviour + std::to_string(++count) + ".mlmodelc");
        ml::writeTestModelBundle(path, description, behaviour).value();
        return ml::Model::load(path).value();
    }
};

// The test runtime with every fake registered. Behaviours: "offline-segmentation"
// (output "segments"), "offline-segmentation-both" ("segments" and, all
// zeros, "log_probs"), "offline-plda", "offline-fbank", "offline-embedding".
struct OfflineFakes {
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration{runtime};

    OfflineFakes() {
        runtime->registerBehaviour("offline-segmentation",
                                   [](const ml::TestPrediction& p) { return segmentTones(p, "segments"); });
        runtime->registerBehaviour("offline-segmentation-log-probs",
                                   [](const ml::TestPrediction& p) { return segmentTones(p, "log_probs"); });
        runtime->registerBehaviour("offline-segmentation-both", [](const ml::TestPrediction& p) {
            auto map = segmentTones(p, "segments");
            if (!map) return map;
            auto zeros = map->at("segments").multiArrayValue()->clone();
            if (!zeros) return platform::Result<ml::FeatureMap>(platform::fail(zeros.error()));
            zeros->zero();
            map->emplace("log_probs", *zeros);
            return map;
        });
        runtime->registerBehaviour("offline-plda", projectPldaBehaviour);
        runtime->registerBehaviour("offline-fbank", fbankBehaviour);
        runtime->registerBehaviour("offline-embedding", embeddingBehaviour);
    }

    // The four bundles and "plda-parameters.json" in `folder` (a repository folder).
    void writeRepository(const std::filesystem::path& folder, std::int64_t chunkSize = 160000) const {
        (void)ml::writeTestModelBundle(folder / "Segmentation.mlmodelc", segmentationDescription(chunkSize),
                                       "offline-segmentation");
        (void)ml::writeTestModelBundle(folder / "PldaRho.mlmodelc", pldaDescription(), "offline-plda");
        (void)ml::writeTestModelBundle(
            folder / "FBank.mlmodelc",
            {{ml::arrayFeature("audio", ml::DataType::float32, {1, 1, 16000})},
             {ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 100, 80})}, {}, {}},
            "offline-fbank");
        (void)ml::writeTestModelBundle(
            folder / "Embedding.mlmodelc",
            {{ml::arrayFeature("fbank_features", ml::DataType::float32, {1, 100, 80}),
              ml::arrayFeature("weights", ml::DataType::float32, {1, 100})},
             {ml::arrayFeature("embedding", ml::DataType::float32, {1, 256})}, {}, {}},
            "offline-embedding");
        (void)platform::writeFileAtomically(folder / "plda-parameters.json", pldaParametersJson(psiBase64(testPsi())));
    }
};

}  // namespace auralith::offlinetest
