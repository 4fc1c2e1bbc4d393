#pragma once

// Toy Cohere encoders and decoders for the recogniser's tests: test-runtime
// behaviours that compute from their inputs (so a wrong mask, prompt or
// cache hand-over changes the ids), and a tiny pair as generated ONNX graphs
// with test-runtime twins.
//
// Scripted set ("cohere_fake_encoder", "cohere_fake_decoder"):
//   encoder: hidden_states [1, 438, 2]; position j < ceil(feature_length ×
//   438 / 3500) holds (5 + j, mel[0][8j]), the rest (0, 0).
//   decoder: writes (step + 1) at [0, 0, step, 0] of every cache output and
//   the fed id at [0, 0, step, 1], after checking that each cache input is
//   the very array the previous step returned and holds the earlier steps'
//   marks (a failure is a prediction error naming the cache). It reads the
//   ids fed so far from k_cache_0 up to the self mask's open positions, and
//   scores in Float16 logits [1, 1, 512] (10 for the chosen id, 0 elsewhere):
//     steps 0..8: 3 (the end token, which the loop must ignore there);
//     a self mask whose open positions are not step + 1: 501;
//     ids fed so far that are not the prompt: 500;
//     generated token g = step − 9: hidden[g][0] (+1 for a language other
//     than English) while g is below the cross mask's open positions and
//     that value is not 0, else 3.
//
// Tiny set (the ONNX test's pair and their twins):
//   encoder: hidden_states [1, 16, 2] = input_features[0, 0..15, 0..1].
//   decoder: writes (step + 1) into slot position_id of all sixteen caches
//   (every head and value); X = the sum of k_cache_0[0, 0, r, 0] over the
//   open self-mask positions r (the slot being written reads as step + 1),
//   + input_id + the sum of hidden[j][0] over the open cross-mask
//   positions; the chosen id is 5 + floor(X) mod 59, scored 10 in Float16
//   logits [1, 1, 64].

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr int kFakeEncoderFrames = 438;
inline constexpr int kFakeVocabulary = 512;
inline constexpr int kTinyEncoderFrames = 16;
inline constexpr int kTinyVocabulary = 64;

// What the scripted decoder saw, one entry per prediction.
struct FakeDecoderStep {
    int position = 0;
    int inputId = 0;
    std::int64_t attentionMaskLength = 0;
    int attentionMaskOpen = 0;           // entries equal to 0
    float attentionMaskClosedValue = 0;  // the value of a closed entry (0 when none)
    int crossMaskOpen = 0;
    float crossMaskClosedValue = 0;
    platform::ml::DataType cacheType = platform::ml::DataType::float16;
};

struct FakeCohereLog {
    std::mutex mutex;
    std::vector<FakeDecoderStep> decoderSteps;
    std::vector<int> encoderFeatureLengths;
    std::vector<std::vector<float>> encoderFirstRows;  // input_features row 0 of each encoder call
    void clear();
};

platform::ml::ModelDescription fakeEncoderDescription();
// `withKeyCache0` false leaves out "k_cache_0" (a decoder that is not cache-external).
platform::ml::ModelDescription fakeDecoderDescription(platform::ml::DataType cacheType = platform::ml::DataType::float16,
                                                      bool withKeyCache0 = true);

// Registers "cohere_fake_encoder", "cohere_fake_decoder" (which drops the
// runtime's records after each call: the caches would make them huge),
// "cohere_tiny_encoder" and "cohere_tiny_decoder". `dropOutput` names an
// output the scripted decoder leaves out (for the error paths), settable later.
struct FakeCohereModels {
    std::shared_ptr<FakeCohereLog> log = std::make_shared<FakeCohereLog>();
    std::shared_ptr<std::string> dropOutput = std::make_shared<std::string>();
};
FakeCohereModels registerFakeCohereModels(platform::ml::TestModelRuntime& runtime);

// A set in `folder`: "cohere_encoder.mlmodelc", the decoder under the
// variant's file name ("cohere_decoder_cache_external_v2.mlmodelc" when
// `fixedMask`), and "vocab.json" with `vocabularyJson`.
void writeFakeCohereSet(const std::filesystem::path& folder, bool fixedMask, const std::string& vocabularyJson,
                        platform::ml::DataType cacheType = platform::ml::DataType::float16);
// "▁w<id>" for ids 5..511 as a JSON object.
std::string fakeVocabularyJson();

platform::ml::ModelDescription tinyEncoderDescription();
platform::ml::ModelDescription tinyDecoderDescription();
platform::ml::OnnxGraph tinyEncoderGraph();
platform::ml::OnnxGraph tinyDecoderGraph();

}  // namespace auralith::testing
