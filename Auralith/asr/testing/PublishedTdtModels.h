#pragma once

// Generated graphs with the interfaces of the published Parakeet TDT 0.6B
// exports (names, element types, ranks, open axes), computing from their
// inputs so that a wrong wiring decodes a wrong text.
//
// The prediction network (the three-graph export's decoder, and the first
// half of the fused decoder-joint) is a toy LSTM: element 0 of layer 0 of its
// first state counts the tokens it consumed, element 1 holds the last one;
// its output is that layer as [N, 640, 1].
//
// The scripted joint reads a frame e of the encoder output (1024 values):
//   e[0]        how many tokens the prediction network has consumed when the
//               decoder reaches the frame (the priming blank included: 1,
//               then 1 + the tokens emitted before the frame);
//   e[1 + j]    the j-th token the frame gives (j = 0..9), the blank to stop;
//   e[11 + j]   its duration class (durations 0..4).
// j is the count the decoder output reports minus e[0]. A count outside the
// script (a state that ran on a blank, a frame visited twice, a duration
// misread) gives token 1 ("<unk>"), so it shows in the text. The scores are
// one-hot: 20 on the chosen token and on the chosen duration class.
// Without the count check the joint always takes j = 0.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Auralith/asr/AsrModels.h"
#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelWriter.h"

namespace auralith::testing {

inline constexpr int kPublishedHidden = 1024;
inline constexpr int kV2Tokens = 1025;  // blank 1024
inline constexpr int kV3Tokens = 8193;  // blank 8192
inline constexpr int kWrongToken = 1;

// One frame of the script: the tokens it gives in order (each with its
// duration class), then a blank with its duration class.
struct ScriptedFrame {
    std::vector<std::pair<int, int>> tokens;  // (token, duration class)
    int blankDuration = 1;
};

// The encoder frames [1, 1024, frames.size()] of a script for a vocabulary
// of `tokenCount` (blank tokenCount - 1), with the consumed counts a correct
// decode has at each frame, starting from `consumedBefore` tokens emitted.
platform::ml::MultiArray scriptedEncoderOutput(const std::vector<ScriptedFrame>& frames, int tokenCount,
                                               int consumedBefore = 0);
// The tokens, frames and durations a correct decode of the script gives.
struct ScriptedDecode {
    std::vector<int> tokens, frames, durations;
};
ScriptedDecode expectedDecode(const std::vector<ScriptedFrame>& frames, int maxSymbolsPerFrame = 10);

// sherpa-onnx's three graphs: encoder (`audio_signal` [N, 128, T], `length`
// int64 [N] → `outputs` [N, 1024, T'], `encoded_lengths` int64 [N]), decoder
// (`targets` int32 [N, 1], `target_length` int32 [N], two states [2, N, 640]
// → `outputs` [N, 640, 1], `prednet_lengths`, two states) and joiner
// (`encoder_outputs` [N, 1024, 1], `decoder_outputs` [N, 640, 1] → `outputs`
// [N, 1, 1, V + 6]).
platform::ml::OnnxGraph sherpaDecoderGraph();
platform::ml::OnnxGraph sherpaJoinerGraph(int tokenCount, bool checkCount = true);
// onnx-asr's fused graph: `encoder_outputs` [B, 1024, 1], `targets` int32
// [B, 1], `target_length` int32 [B], `input_states_1`, `input_states_2`
// [2, B, 640] → `outputs` [B, 1, 1, V + 6], `prednet_lengths`,
// `output_states_1`, `output_states_2`.
platform::ml::OnnxGraph fusedDecoderJointGraph(int tokenCount, bool checkCount = true);
// An encoder of the published interface that hears nothing: every `every`-th
// frame (from the third) gives token `firstToken` + (frame / every) % 20, for
// a count-free joint; the rest are blank. encoded_lengths = ceil(length / 8),
// frames = ceil(T / 8). The names are those both exports give their encoder.
platform::ml::OnnxGraph publishedEncoderGraph(int tokenCount, int firstToken, int every = 4);

// "<piece> <id>" lines: "<unk>" at 0, "▁w<id>" for the rest, "<blk>" last.
std::string publishedVocabulary(int tokenCount, const std::string& wordPrefix = "w");

// A bundle of a published graph as the package gets one: the graph under
// `fileName` and a manifest that names the runtime and the file and leaves
// the description to the graph.
platform::Status writePublishedBundle(const std::filesystem::path& bundle, const platform::ml::OnnxGraph& graph,
                                      const std::string& fileName, int threads = 1);

}  // namespace auralith::testing
