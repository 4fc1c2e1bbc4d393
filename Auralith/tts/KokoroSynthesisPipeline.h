#pragma once

// Kokoro whole-model synthesis of one text: resources made ready, the text cut
// into chunks that fit a model, one prediction per chunk on the worker pool,
// the chunk audio joined with pauses or short crossfades, normalised,
// optionally filtered, sped up or slowed down, and encoded as 24 kHz WAV,
// with a report per chunk and resource diagnostics.
//
// The collaborators a synthesis needs (lexicon assets, model cache, custom
// lexicon) travel in its `KokoroSynthesisContext`; the `with…` operations
// bind one of them for the duration of an operation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/KokoroModels.h"
#include "Auralith/tts/TtsCustomLexicon.h"
#include "Auralith/tts/TtsPhoneticOverride.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

// The largest input-id length of each variant, in tokens.
struct KokoroSynthesizer::TokenCapacities {
    int short_ = 0;  // the 5-second variant
    int long_ = 0;   // the 15-second variant
    int capacity(Variant variant) const { return variant == Variant::fifteenSecond ? long_ : short_; }
    friend bool operator==(const TokenCapacities&, const TokenCapacities&) = default;
};

// A chunk as cut and the variant chosen for it: what its report shares with
// what is known of it before inference.
struct KokoroSynthesizer::ChunkDescription {
    int index = 0;
    std::string text;
    int wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::int64_t pauseAfterMs = 0;
    int tokenCount = 0;  // min(targetTokens, input-id count)
    Variant variant = Variant::fiveSecond;
};

// What is known of a chunk before inference.
struct KokoroSynthesizer::ChunkInfoTemplate : ChunkDescription {
    int targetTokens = 0;  // ids are padded or cut to this length
};

// One unit of inference work.
struct KokoroSynthesizer::ChunkEntry {
    TextChunk chunk;
    std::vector<std::int32_t> inputIds;  // 0, the known tokens' ids, 0
    ChunkInfoTemplate template_;
};

// A chunk's report.
struct KokoroSynthesizer::ChunkInfo : ChunkDescription {
    // The chunk's own 24 kHz audio after normalisation, filtering and speed;
    // without pauses or crossfades.
    std::vector<float> samples;
};

struct KokoroSynthesizer::Diagnostics {
    std::map<Variant, std::int64_t> variantFootprints;  // only variants some chunk used
    std::int64_t lexiconEntryCount = 0;
    std::int64_t lexiconEstimatedBytes = 0;
    std::int64_t audioSampleBytes = 0;
    std::int64_t outputWavBytes = 0;
    Diagnostics withAudioSizes(std::int64_t sampleBytes, std::int64_t wavBytes) const {
        Diagnostics copy = *this;
        copy.audioSampleBytes = sampleBytes;
        copy.outputWavBytes = wavBytes;
        return copy;
    }
};

struct KokoroSynthesizer::SynthesisResult {
    platform::Bytes audio;  // 16-bit mono WAV at 24000 Hz
    std::vector<ChunkInfo> chunks;
    std::optional<Diagnostics> diagnostics;
};

struct KokoroSynthesizer::SynthesisRequest {
    std::string text;
    std::string voice;
    float speed = 1.0f;
    std::optional<Variant> variantPreference;  // none: chosen per chunk
    std::vector<TtsPhoneticOverride> phoneticOverrides;
    bool applyPostProcessing = false;
};

// What a synthesis uses besides its context: the process's shared objects,
// the sentence and punctuation services of the chunker, and the worker pool
// the chunk predictions run on.
struct KokoroSynthesizer::SynthesisServices {
    // One vector per distinct token count (voiceEmbeddingsByTokenCount, or a stand-in in tests).
    using VoiceEmbeddings = std::function<platform::Result<std::map<int, VoiceEmbeddingData>>(
        const std::string& voiceID, std::span<const int> tokenCounts, int expectedWidth)>;

    KokoroPackageContext& package;
    KokoroLanguageServices& languageServices;
    platform::Executor& workers;
    // Predictions in flight at once; each holds its input arrays, so the
    // arrays of a long text stay those of this many chunks.
    std::size_t maxConcurrentPredictions = std::max(2u, std::thread::hardware_concurrency());
    StandardOutput standardOutput;    // empty: the process's standard output
    VoiceEmbeddings voiceEmbeddings;  // empty: the voice files under the cache root
};

struct KokoroSynthesizer::ChunkSynthesisResult {
    int index = 0;
    std::vector<float> samples;
    double predictionTime = 0;  // seconds
};

struct KokoroSynthesizer::FinishedAudio {
    platform::Bytes audio;
    std::vector<ChunkInfo> chunks;
    std::size_t sampleCount = 0;  // of the audio
};

}  // namespace auralith
