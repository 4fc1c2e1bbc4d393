#pragma once

// Fake Qwen3 models for the tests and the benchmark, on the test runtime and
// as tiny ONNX graphs computing the same.
//
// Encoder: audio vector i of a chunk is zero but for element 0, a token id
// 1000 + i (+ 16 when the loudest mel bin of frame 8i is above 0, that is
// when the frame holds sound), and element 1, the audio marker 1.
//
// Stateful decoder: its state "queue" [1, 512] holds the token ids still to
// say (each + 1; 0 is empty) and "positions" [1, 1] counts the positions fed.
// A call takes the ids of the fed rows that carry the audio marker, in
// order, puts them before the queue, says the first and keeps the rest; an
// empty queue says 151645 (end). The logits are -(v - token)² for every v,
// so the arg-max is the token. The test-runtime form also checks what a
// real decoder relies on and fails otherwise: a first call (positions 0)
// with [1, L, ...] inputs and the causal mask [1, 1, L, L]; later calls with
// [1, 1, ...] inputs and a zero mask [1, 1, 1, P + 1]; rotary rows of the
// positions fed; and, for a fed row that is a word of the vocabulary, the
// word said last.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr const char* kQwen3FakeEncoder = "qwen3_fake_encoder";
inline constexpr const char* kQwen3FakeDecoder = "qwen3_fake_decoder";
inline constexpr int kQuietWordBase = 1000;
inline constexpr int kLoudWordBase = 1016;

platform::ml::ModelDescription qwen3EncoderDescription();
platform::ml::ModelDescription qwen3DecoderDescription();

platform::Result<platform::ml::FeatureMap> qwen3FakeEncoder(const platform::ml::TestPrediction& call);
platform::Result<platform::ml::FeatureMap> qwen3FakeDecoder(const platform::ml::TestPrediction& call);
// Registers both under their names.
void registerQwen3Fakes(platform::ml::TestModelRuntime& runtime);

// Logits [1, 151936] whose arg-max is `token`.
platform::ml::MultiArray qwen3LogitsFor(std::int32_t token);

// Rows of the embedding file the tests read: column → value.
using EmbeddingRows = std::map<std::int32_t, std::vector<std::pair<int, float>>>;
// Word rows (column 0 the id, column 2 the word marker) for every fake word,
// and rows telling the prompt's special and language ids apart (columns 3
// and 4: id / 1024 and id % 1024).
EmbeddingRows qwen3StandardRows();
// A sparse file: the header, `size` bytes in all, and the given rows.
platform::Status writeQwen3EmbeddingFile(const std::filesystem::path& file, const EmbeddingRows& rows,
                                         std::uint64_t size = 311164936, std::uint32_t vocabRows = 151936,
                                         std::uint32_t hiddenColumns = 1024);
// "Ġq0".."Ġq12" for the quiet words, "Ġl0".."Ġl12" for the loud ones.
platform::Status writeQwen3Vocabulary(const std::filesystem::path& file);

struct Qwen3FolderOptions {
    bool decoderAsPackage = false;
    std::string encoderBehaviour = kQwen3FakeEncoder;
    std::string decoderBehaviour = kQwen3FakeDecoder;
};
// A complete model folder on the test runtime.
platform::Status writeQwen3TestFolder(const std::filesystem::path& folder, const Qwen3FolderOptions& options = {});

// The same fakes as ONNX graphs, and a folder holding them.
platform::ml::OnnxGraph qwen3EncoderGraph();
platform::ml::OnnxGraph qwen3DecoderGraph();
platform::Status writeQwen3OnnxFolder(const std::filesystem::path& folder);

// The text the fakes say for one chunk of quiet (q) or loud (l) audio: "q0 q1 ... q<n-1>".
std::string qwen3Words(char kind, int count, int first = 0);

// Seconds of silence at 16 kHz.
inline std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

}  // namespace auralith::testing
