#pragma once

// Prediction and joint networks for the decoder's tests, on the test runtime
// (computing from their inputs) and as tiny ONNX graphs computing the same.
//
// Toy LSTM (prediction network): h_out = h_in with element 0 counting the
// runs and element 1 the token consumed; c_out[0] accumulates the tokens;
// "decoder" [1, 640, 1] is layer 0 of h_out.
//
// Joint: reads the frame e = encoder_step[0, 0..hidden) and the last token
// consumed d = decoder_step[0, 1, 0]. token = e[0] unless it equals d, then
// e[1] unless that is 0 or d, then blank; duration class e[2]; probability
// e[3]. With top-K: ids (e[4], e[5]) and logits (e[6], e[7]).

#include <filesystem>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr int kTestHidden = 8;

platform::ml::ModelDescription predictionDescription(int layers);
platform::ml::ModelDescription jointDescription(int hidden, bool withTopK);

platform::Result<platform::ml::FeatureMap> toyLstm(const platform::ml::TestPrediction& call);
// A joint with the given blank id, top-K outputs optional.
platform::ml::TestBehaviour toyJoint(int blankId, bool withTopK);

// Registers "toy_lstm", "toy_joint" and "toy_joint_topk" (blank `blankId`)
// and writes their bundles under `dir`.
void registerToyModels(platform::ml::TestModelRuntime& runtime, int blankId);
void writeToyBundles(const std::filesystem::path& dir, int layers, int hidden);

// The same functions as ONNX graphs (one LSTM layer).
platform::ml::OnnxGraph toyLstmGraph();
platform::ml::OnnxGraph toyJointGraph(int hidden, int blankId);

// An encoder output [1, hidden, frames] (or [1, frames, hidden] when
// `timeMajor`) with the given frames (each up to `hidden` values, rest 0).
platform::ml::MultiArray encoderOutput(const std::vector<std::vector<float>>& frames, int hidden, bool timeMajor = false);

// The description a graph's fixed-shape inputs and outputs make.
platform::ml::ModelDescription describeGraph(const platform::ml::OnnxGraph& graph);

// A bundle as a user writes one: the graph, and a manifest that names the
// runtime, the graph file, its runtime options (the file's name when none are
// given) and the files the bundle must hold.
platform::Status writeUserBundle(const std::filesystem::path& bundle, const platform::ml::OnnxGraph& graph,
                                 const platform::ml::ModelDescription& description,
                                 const std::string& runtimeOptions = R"({"model":"model.onnx"})");

}  // namespace auralith::testing
