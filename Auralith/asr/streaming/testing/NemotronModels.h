#pragma once

// Fake Nemotron models for the streaming tests and benchmark, on the test
// runtime and as tiny ONNX graphs computing the same.
//
// Preprocessor: "mel" [1, melFeatures (+ extra bins), T], T = n / 160 unless
//   set; mel[0, f, t] = 1000 f + audio[0] + t, so frames are numbered from
//   the chunk's first sample.
// Encoder: reads the chunk counter c from "cache_channel" (all elements c)
//   and refuses a "cache_time" (or, while it returns "cache_len_out", a
//   "cache_len") that does not hold c: each chunk must run on the previous
//   chunk's caches. Every cache output is its input + 1. "encoded" [1, 4, F]:
//   per frame t the first token A and the token count K of the script (by
//   default A = 1 + 10 (c F + t), K = 1), then the mean of its "mel" input.
// Prediction network: "decoder_out" [1, 2, 1] = (token, h_in[0]); h_out =
//   h_in + 1; c_out = c_in + token.
// Joint: with d the token the decoder consumed, emits d + 1 while d is in
//   [A, A + K − 1), blank at d = A + K − 1 or when K ≤ 0, otherwise A: a
//   frame emits A, A + 1, …, A + K − 1 (ten at most) and then blank.
//   "logits" [1, 1, 1, blank + 1] = −|i − token|.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr int kNemotronEncoderWidth = 4;

struct NemotronFrame {
    int first = 0;
    int count = 0;  // 0: blank at once
};
// The frames of the chunk with counter c.
using NemotronScript = std::function<std::vector<NemotronFrame>(int chunk)>;

struct FakeNemotron {
    std::mutex mutex;
    int melFeatures = 128;
    int blank = 1024;
    int encoderFrames = 3;            // F
    std::optional<int> melFrames;     // T; none: n / 160
    int extraMelBins = 0;
    bool cacheLenOut = true;
    NemotronScript script;            // none: the default frames
    std::vector<int> counters;        // every encoder call's counter, in order
    // Behaviour name → good calls to let through before one fails with "boom".
    std::map<std::string, int> failAfter;
};

int defaultNemotronToken(int chunk, int frame, int framesPerChunk = 3);

// A small geometry (the default chunk and frame counts, four mel bins, tiny
// caches and decoder state) as metadata.json text.
std::string smallNemotronMetadata(int chunkMs = 1120, int chunkMelFrames = 112);

// Registers "nemotron_preprocessor", "nemotron_encoder", "nemotron_decoder"
// and "nemotron_joint" and writes the folder's four bundles, "tokenizer.json"
// (ids 0 … blank − 1 as "▁w<id>") and, when given, "metadata.json".
std::shared_ptr<FakeNemotron> installFakeNemotronModels(platform::ml::TestModelRuntime& runtime,
                                                        const std::filesystem::path& folder,
                                                        std::optional<std::string> metadata,
                                                        int melFeatures = 4);
// The four bundles' paths in a model folder with their descriptions (open
// shapes) and the behaviours they name.
struct NemotronBundle {
    std::string path;
    platform::ml::ModelDescription description;
    std::string behaviour;
};
std::vector<NemotronBundle> nemotronBundles(bool cacheLenOut = true);
// Writes the bundles again (after the description changed, say).
void writeFakeNemotronBundles(const std::filesystem::path& folder, const FakeNemotron& fake);
void writeNemotronTokenizer(const std::filesystem::path& folder, int blank);

platform::ml::TestBehaviour fakeNemotronEncoder(std::shared_ptr<FakeNemotron> state);

// The same set as ONNX graphs for the small geometry (cache_len in int64),
// as user bundles with metadata.json and tokenizer.json.
platform::Status writeOnnxNemotronModels(const std::filesystem::path& folder);

}  // namespace auralith::testing
