#pragma once

// Fake end-of-utterance models for the streaming tests and benchmark: the
// cache-aware encoder on the test runtime and as a tiny ONNX graph computing
// the same, beside the decoder tests' toy prediction and joint networks.
//
// Encoder: reads the chunk counter c from "cache_last_channel_len" and
// refuses caches that are not the previous chunk's outputs (the time cache
// must hold c everywhere, the channel and pre-encode caches the running sum
// of the chunks' feature means). New caches: time and length + 1, channel
// and pre-encode + the mean of "audio_signal". "encoded_output" [1, 8,
// encoderFrames + 1]: frame t carries the token 1 + c · frames + t (one more
// frame than a chunk decodes), or what the test's script gives for c.
// With the toy joint the frame's first value is emitted, then its second
// (0: none), so the transcript names the chunks and frames decoded.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/streaming/StreamingChunkSize.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

inline constexpr int kEouFeatureSize = kTestHidden;  // 8
inline constexpr int kEouBlank = 1026;
inline constexpr int kEouToken = 1024;

struct EouFrame {
    int first = kEouBlank;
    int second = 0;  // 0: no second token
};
// The frames of the chunk with counter c; frames past the list are blank.
using EouScript = std::function<std::vector<EouFrame>(int chunk)>;

struct FakeEouEncoder {
    std::mutex mutex;
    EouScript script;                      // absent: the default tokens
    std::map<int, double> meanSumAfter;    // counter → channel cache value that counter carries
    std::vector<int> counters;             // the counter of every call, in order
};

int eouFramesPerChunk(StreamingChunkSize size);  // encoderFrames + 1
int defaultEouToken(int chunk, int frame, StreamingChunkSize size);

platform::ml::ModelDescription eouEncoderDescription(StreamingChunkSize size);
platform::ml::TestBehaviour fakeEouEncoder(StreamingChunkSize size, std::shared_ptr<FakeEouEncoder> state);

// "vocab.json" with the ids 1 … count as "▁w<id>".
void writeEouVocab(const std::filesystem::path& folder, int count = 1000);

// Registers "eou_encoder", "eou_prediction" (the toy LSTM) and "eou_joint"
// (the toy joint, blank 1026) and writes the model folder's three bundles
// and its vocabulary.
std::shared_ptr<FakeEouEncoder> installFakeEouModels(platform::ml::TestModelRuntime& runtime,
                                                     const std::filesystem::path& folder, StreamingChunkSize size);

// The encoder as an ONNX graph with an int64 cache length and its own
// output names, and the whole set as user bundles whose manifests map names and types.
platform::ml::OnnxGraph eouEncoderGraph(StreamingChunkSize size);
platform::Status writeOnnxEouModels(const std::filesystem::path& folder, StreamingChunkSize size);

}  // namespace auralith::testing
