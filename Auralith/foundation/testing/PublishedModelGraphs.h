#pragma once

// Stand-ins for the files of the published models, for tests: generated ONNX
// graphs with exactly the published interfaces (input and output names,
// element types, ranks) and small files in the published formats. The
// graphs compute something simple from their inputs, so wiring mistakes
// show; they carry no behaviour of the real models.

#include <cstdint>
#include <map>
#include <string>

#include "Auralith/foundation/PublishedModels.h"
#include "platform/ml/MultiArray.h"
#include "platform/ml/OnnxModelWriter.h"

namespace auralith::standin {

// Kokoro v1.0 as onnx-community publishes it: input_ids int64 [1, T],
// style float32 [1, 256], speed [1] (float32 there; int32 in a newer export,
// which also gives duration int64 [T]) -> waveform float32 [N] (N = T here:
// waveform[i] = input_ids[i] · mean(style) / speed; duration = input_ids).
platform::ml::OnnxGraph kokoroSingleGraph(platform::ml::DataType speedType = platform::ml::DataType::float32);

// The onnx-asr Parakeet TDT encoder: audio_signal float32 [B, 128, T],
// length int64 [B] -> outputs float32 [B, 1024, T'], encoded_lengths int64
// [B], T' = ceil(T / 8) (here every eighth frame, its 128 features repeated
// eight times; lengths ceil(length / 8)).
platform::ml::OnnxGraph parakeetEncoder();

// The onnx-asr Parakeet TDT decoder and joint in one graph: encoder_outputs
// float32 [B, 1024, 1], targets int32 [B, 1], target_length int32 [B],
// input_states_1 and input_states_2 float32 [2, B, 640] -> outputs float32
// [B, 1, 1, blankId + 1 + 5] (token scores, blank last, then 5 durations),
// prednet_lengths int32 [B], output_states_1 and output_states_2 float32
// [2, B, 640]. Here every score is sum(encoder_outputs) + targets, the
// states come back plus one and prednet_lengths is target_length.
platform::ml::OnnxGraph parakeetDecoderJoint(std::int64_t blankId);

// Silero VAD v5: input float32 [B, S], state float32 [2, B, 128], sr int64
// (rank 0) -> output float32 [B, 1], stateN float32 [2, B, 128] (here
// sigmoid(mean(input) · sr / 16000), and the state plus mean(input)).
platform::ml::OnnxGraph sileroVadGraph();

// A vocabulary as the Parakeet exports publish it: "<piece> <id>" lines,
// "▁t<id>" pieces, "<blk> <blankId>" last.
std::string parakeetVocabulary(std::int64_t blankId);

// The content of every file of a catalogue model, stand-ins for the
// published ones, by file path.
std::map<std::string, std::string> files(const PublishedModel& model);

// The model with the stand-ins' sizes and SHA-256 in place of the published
// ones (repository, revision, paths and roles unchanged).
PublishedModel withFiles(PublishedModel model, const std::map<std::string, std::string>& contents);

}  // namespace auralith::standin
