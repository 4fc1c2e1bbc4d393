#pragma once

// PocketTTS speaks one Mimi frame (1920 samples, 80 ms at 24 kHz) at a time.
// These free functions are the whole generation path: the language model's
// per-layer key/value cache, the conditioning of a voice and a text into it,
// one language-model step per frame, flow matching from seeded noise to the
// frame's 32-value latent, the end-of-speech rule, and the streaming Mimi
// decoder that turns a latent into samples. Nothing is stored here: every
// caller owns its cache, random generator and Mimi state, so several callers
// may run at once. Model steps are asynchronous predictions; a coroutine's
// reference parameters must outlive it (callers co_await at once).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "Auralith/tts/pockettts/SeededRNG.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith::PocketTtsSynthesizer {

const AppLogger& logger();

// One entry per transformer layer. Copies share the arrays (see copyKVCache).
struct KVCacheState {
    std::vector<platform::ml::MultiArray> caches;     // [2, 1, 512, 16, 64] when made here
    std::vector<platform::ml::MultiArray> positions;  // [1]: positions already written
};

// The Mimi decoder's state tensors by input name.
struct MimiState {
    std::map<std::string, platform::ml::MultiArray> tensors;
};

// ---- Mimi decoding ----

// The first `count` values of an output array as floats, through its element
// type and strides; processingFailed when it holds fewer.
platform::Result<std::vector<float>> floatValues(const platform::ml::MultiArray& array, std::int64_t count,
                                                 std::string_view what);
// Zeros, or "<language>/constants_bin/mimi_init_state/<name>.bin" when it has
// exactly the tensor's size (a wrongly sized file is logged and ignored).
platform::Result<MimiState> loadMimiInitialState(const std::filesystem::path& languageDirectory,
                                                 const std::map<std::string, std::vector<std::int64_t>>& stateShapes);
// One frame: 1920 samples; the state is replaced by the decoder's outputs.
platform::Task<platform::Result<std::vector<float>>> decodeMimi(std::vector<float> latent, MimiState& state,
                                                                platform::ml::Model decoder,
                                                                const PocketTtsMimiKeys& keys);

// ---- KV cache ----

platform::Result<KVCacheState> emptyKVCache(int layers);
platform::Result<KVCacheState> kvCacheFromSnapshot(const std::vector<PocketTtsVoiceCacheSnapshot::LayerCache>& layers,
                                                   std::int64_t cacheSeqLen, int layerCount);
// An independent deep copy.
platform::Result<KVCacheState> copyKVCache(const KVCacheState& state);
// The first layer's position counter (0 when there is none).
float firstPosition(const KVCacheState& state);
// [1, 1, count] holding values[start ..< start + count] (the range must lie inside).
platform::Result<platform::ml::MultiArray> conditioningFrame(std::span<const float> values, std::size_t start,
                                                             std::size_t count);

// ---- Model steps ----

struct FlowLMOutput {
    platform::ml::MultiArray transformerOut;
    float eosLogit = 0;
};

platform::Task<platform::Status> runCondStep(platform::ml::MultiArray conditioning, KVCacheState& state,
                                             platform::ml::Model condModel, const PocketTtsLayerKeys& condLayerKeys);
platform::Task<platform::Result<FlowLMOutput>> runFlowLMStep(platform::ml::MultiArray sequence,
                                                             platform::ml::MultiArray bos, KVCacheState& state,
                                                             platform::ml::Model stepModel,
                                                             const PocketTtsLayerKeys& flowlmLayerKeys);
// One velocity evaluation; `transformer` is [1, 1024].
platform::Task<platform::Result<std::vector<float>>> runFlowDecoder(platform::ml::MultiArray transformer,
                                                                    std::vector<float> latent,
                                                                    platform::ml::Model flowModel, float s, float t);
// The 32 values of seeded Gaussian noise scaled by sqrt(temperature).
std::vector<float> flowNoise(SeededRNG& rng, float temperature);
// The latent of one frame: noise integrated over `steps` Euler steps.
platform::Task<platform::Result<std::vector<float>>> flowDecode(platform::ml::MultiArray transformerOut, int steps,
                                                                platform::ml::Model flowModel, SeededRNG& rng,
                                                                float temperature);

// ---- Prompt preparation ----

platform::Task<platform::Result<KVCacheState>> prefillKVCache(const PocketTtsVoiceData& voice,
                                                              const std::vector<std::vector<float>>& textEmbeddings,
                                                              platform::ml::Model condModel,
                                                              const PocketTtsLayerKeys& condLayerKeys);
// One conditioning step per row (at least 1024 floats each), in order.
platform::Task<platform::Status> conditionOnRows(const std::vector<std::vector<float>>& rows, KVCacheState& state,
                                                 platform::ml::Model condModel,
                                                 const PocketTtsLayerKeys& condLayerKeys);
// (prompt text, frames-after-end-of-speech guess).
std::pair<std::string, int> prepareTextPrompt(std::string_view text);
// One 1024-float row per token; out-of-range ids are clamped with a warning.
platform::Result<std::vector<std::vector<float>>> embedTokens(std::span<const int> tokens,
                                                              std::span<const float> textEmbedTable);
// A chunk made ready for conditioning: prepared text, guess and one row per token.
struct PreparedPrompt {
    std::string text;
    int framesAfterEosGuess = 0;
    std::vector<std::vector<float>> embeddings;
};
platform::Result<PreparedPrompt> preparePrompt(std::string_view rawText, const PocketTtsConstantsBundle& constants);
std::int64_t estimateMaxFrames(std::string_view text);
// The budget cut to the cache positions left after `usedPositions` (a warning when cut).
std::int64_t clampFrameBudget(std::int64_t budget, std::int64_t usedPositions);

platform::Result<platform::ml::MultiArray> bosSequence();
platform::Result<platform::ml::MultiArray> latentSequence(std::span<const float> latent);
platform::Result<platform::ml::MultiArray> bosEmbeddingArray(const PocketTtsConstantsBundle& constants);

// ---- The frame loop of one prompt ----

struct Models {
    platform::ml::Model condStep;
    platform::ml::Model flowlmStep;
    platform::ml::Model flowDecoder;
    platform::ml::Model mimiDecoder;
    PocketTtsLayerKeys condLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
};

struct Frame {
    std::vector<float> audio;  // 1920 samples
    std::vector<float> latent;
    std::int64_t step = 0;
};

struct PromptContext {
    const Models& models;
    const PocketTtsConstantsBundle& constants;
    platform::ml::MultiArray bosEmbedding;  // [32]
    SeededRNG& rng;
    float temperature = PocketTtsConstants::temperature;
    MimiState& mimi;
    std::function<bool()> isCancelled;
    std::function<void(Frame)> onFrame;
    // Told the step at which the end of speech was first seen (otherwise it is logged).
    std::function<void(std::int64_t)> onEndOfSpeech;
};

// Speaks one chunk of text in a voice from a fresh cache holding only the voice.
platform::Task<platform::Status> generatePrompt(std::string rawText, const PocketTtsVoiceData& voice,
                                                PromptContext context);
// The frame loop alone, from a cache that already holds the voice and the
// chunk's text: at most the raw text's frame budget (cut to the cache left),
// ending `guess` + 2 steps after the end of speech. Cancellation is looked at
// before every step and ends the loop without an error.
platform::Task<platform::Status> generateFrames(std::string rawText, int guess, KVCacheState& state,
                                                PromptContext context);

}  // namespace auralith::PocketTtsSynthesizer
