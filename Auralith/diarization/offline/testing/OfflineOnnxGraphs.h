#pragma once

// Tiny ONNX graphs that compute what the offline fakes compute, for the tests
// that run the stages on ONNX Runtime.

#include <cmath>
#include <vector>

#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "platform/ml/OnnxModelWriter.h"

namespace auralith::offlinetest {

using ml::DataType;
using ml::OnnxGraph;

// The nodes from "audio" [?, 1, chunk] to "present" [?, frames, 3]: per
// 270-sample frame the power of each tone and whether it passes the fakes'
// threshold (1 or 0).
inline void tonePresence(OnnxGraph& g, std::int64_t chunk) {
    const std::int64_t frames = framesFor(chunk);
    std::vector<float> basis(kFrameSamples * 6);
    for (std::int64_t n = 0; n < kFrameSamples; ++n)
        for (std::size_t t = 0; t < 3; ++t) {
            const double phase = 2 * M_PI * kToneHz[t] * static_cast<double>(n) / kSampleRate;
            basis[n * 6 + 2 * t] = static_cast<float>(std::cos(phase));
            basis[n * 6 + 2 * t + 1] = static_cast<float>(std::sin(phase));
        }
    std::vector<float> pairs(6 * 3, 0.0f);
    for (int t = 0; t < 3; ++t) pairs[(2 * t) * 3 + t] = pairs[(2 * t + 1) * 3 + t] = 1;
    // Amplitude 2·sqrt(power)/270 above the threshold: power above (135·threshold)².
    const auto minimumPower = static_cast<float>(std::pow(kFrameSamples / 2.0 * kToneThreshold, 2));
    for (auto init : {ml::floatInitializer("basis", {kFrameSamples, 6}, basis),
                      ml::floatInitializer("pairs", {6, 3}, pairs),
                      ml::floatInitializer("threshold", {1}, {minimumPower}),
                      ml::int64Initializer("flat", {2}, {-1, chunk}), ml::int64Initializer("starts", {1}, {0}),
                      ml::int64Initializer("ends", {1}, {frames * kFrameSamples}),
                      ml::int64Initializer("axis1", {1}, {1}),
                      ml::int64Initializer("frames_shape", {3}, {-1, frames, kFrameSamples})})
        g.initializers.push_back(std::move(init));
    for (auto node : std::vector<ml::OnnxNode>{{"Reshape", {"audio", "flat"}, {"audio_flat"}},
                                               {"Slice", {"audio_flat", "starts", "ends", "axis1"}, {"used"}},
                                               {"Reshape", {"used", "frames_shape"}, {"frames"}},
                                               {"MatMul", {"frames", "basis"}, {"projections"}},
                                               {"Mul", {"projections", "projections"}, {"squares"}},
                                               {"MatMul", {"squares", "pairs"}, {"power"}},
                                               {"Greater", {"power", "threshold"}, {"present_bool"}},
                                               {"Cast", {"present_bool"}, {"present"}, {{"to", 1, {}, nullptr}}}})
        g.nodes.push_back(std::move(node));
}

// audio [?, 1, chunk] → segments [?, frames, 7]: the class scores of the
// segmentation fake.
inline OnnxGraph segmentationGraph(std::int64_t chunk) {
    const std::int64_t frames = framesFor(chunk);
    std::vector<float> weights(3 * kClasses), bias(kClasses);
    for (int c = 0; c < kClasses; ++c)
        for (int t = 0; t < 3; ++t) {
            weights[t * kClasses + c] = 2.0f * static_cast<float>(kClassSets[c][t]);
            bias[c] -= static_cast<float>(kClassSets[c][t]);
        }
    OnnxGraph g;
    g.inputs = {{"audio", DataType::float32, {std::nullopt, 1, chunk}}};
    g.outputs = {{"segments", DataType::float32, {std::nullopt, frames, kClasses}}};
    tonePresence(g, chunk);
    g.initializers.push_back(ml::floatInitializer("class_weights", {3, kClasses}, weights));
    g.initializers.push_back(ml::floatInitializer("class_bias", {kClasses}, bias));
    g.nodes.push_back({"MatMul", {"present", "class_weights"}, {"weighted"}});
    g.nodes.push_back({"Add", {"weighted", "class_bias"}, {"segments"}});
    return g;
}

// embeddings [?, 256] → rho [?, 128] through the fake's fixed map, times `scale`.
inline OnnxGraph pldaGraph(float scale = 1) {
    OnnxGraph g;
    g.inputs = {{"embeddings", DataType::float32, {std::nullopt, 256}}};
    g.outputs = {{"rho", DataType::float32, {std::nullopt, 128}}};
    auto weights = pldaWeights();
    for (auto& w : weights) w *= scale;
    g.initializers = {ml::floatInitializer("weights", {256, 128}, weights)};
    g.nodes = {{"MatMul", {"embeddings", "weights"}, {"rho"}}};
    return g;
}

// audio [1, 1, chunk] → fbank_features [1, frames, 3]: the pipeline FBANK fake.
inline OnnxGraph toneFbankGraph(std::int64_t chunk) {
    OnnxGraph g;
    g.inputs = {{"audio", DataType::float32, {1, 1, chunk}}};
    g.outputs = {{"fbank_features", DataType::float32, {1, framesFor(chunk), 3}}};
    tonePresence(g, chunk);
    g.nodes.push_back({"Identity", {"present"}, {"fbank_features"}});
    return g;
}

// fbank_features [1, frames, 3] + weights [1, frames] → embedding [1, 256]:
// the unit vector at 64 × the tone of greatest weighted presence (a softmax
// so steep that it is one-hot wherever the scores differ by a frame).
inline OnnxGraph toneEmbeddingGraph(std::int64_t frames) {
    std::vector<float> placement(3 * 256, 0.0f);
    for (int k = 0; k < 3; ++k) placement[k * 256 + 64 * k] = 1;
    OnnxGraph g;
    g.inputs = {{"fbank_features", DataType::float32, {1, frames, 3}}, {"weights", DataType::float32, {1, frames}}};
    g.outputs = {{"embedding", DataType::float32, {1, 256}}};
    g.initializers = {ml::int64Initializer("row", {3}, {1, 1, frames}),
                      ml::floatInitializer("steepness", {1}, {1000.0f}),
                      ml::floatInitializer("placement", {3, 256}, placement),
                      ml::int64Initializer("flat", {2}, {1, 256})};
    g.nodes = {{"Reshape", {"weights", "row"}, {"weight_row"}},
               {"MatMul", {"weight_row", "fbank_features"}, {"scores"}},
               {"Mul", {"scores", "steepness"}, {"steep"}},
               {"Softmax", {"steep"}, {"choice"}, {{"axis", -1, {}, nullptr}}},
               {"MatMul", {"choice", "placement"}, {"placed"}},
               {"Reshape", {"placed", "flat"}, {"embedding"}}};
    return g;
}

}  // namespace auralith::offlinetest
