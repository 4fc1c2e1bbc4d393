#pragma once

// What every part of CosyVoice3 synthesis shares: the fixed model dimensions,
// token ids and sampler defaults, the names of the stage bundles and tables,
// the set of four loaded stages, and the one error enumeration.

#include <cstdint>
#include <string>

#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

namespace CosyVoice3Constants {

inline constexpr int prefillLength = 256;
inline constexpr int maxKvLength = 768;
inline constexpr int hiddenSize = 896;
inline constexpr int numLayers = 24;
inline constexpr int numKvHeads = 2;
inline constexpr int headDim = 64;
inline constexpr int flowMaxTokens = 250;
inline constexpr int tokenMelRatio = 2;
inline constexpr int hiftMaxFrames = 500;
inline constexpr int samplesPerFrame = 480;
inline constexpr int sampleRate = 24000;
inline constexpr int melBins = 80;
inline constexpr int speakerEmbeddingDim = 192;
inline constexpr int speechVocabSize = 6761;
inline constexpr int speechTokenCount = 6561;
inline constexpr std::int32_t sosToken = 6561;
inline constexpr std::int32_t eosToken = 6562;
inline constexpr std::int32_t taskIdToken = 6563;

// A closed range of ids: a decoded id inside it ends generation.
struct TokenRange {
    std::int32_t lowerBound;
    std::int32_t upperBound;
    constexpr bool contains(std::int32_t id) const { return id >= lowerBound && id <= upperBound; }
    constexpr std::int64_t count() const { return std::int64_t{upperBound} - lowerBound + 1; }
};
inline constexpr TokenRange stopTokenRange{6561, 6760};

inline constexpr float rasTopP = 0.8f;
inline constexpr int rasTopK = 25;
inline constexpr int rasWinSize = 10;
inline constexpr float rasTauR = 0.1f;

static_assert(hiftMaxFrames == flowMaxTokens * tokenMelRatio);
static_assert(speechTokenCount + stopTokenRange.count() == speechVocabSize);

namespace Files {
inline constexpr const char* modelsDirectory = "Models";
inline constexpr const char* llmPrefill = "LLM-Prefill-T256-M768-fp16.mlpackage";
inline constexpr const char* llmPrefillDirectory = "llm-fp16";
inline constexpr const char* llmDecode = "LLM-Decode-M768-fp16.mlpackage";
inline constexpr const char* llmDecodeDirectory = "llm-fp16-decode";
inline constexpr const char* flow = "Flow-N250-fp16.mlpackage";
inline constexpr const char* flowDirectory = "flow-fp16-n250";
inline constexpr const char* hift = "HiFT-T500-fp16.mlpackage";
inline constexpr const char* hiftDirectory = "hift-fp16-t500";
inline constexpr const char* speechEmbedding = "speech_embedding-fp16.safetensors";
inline constexpr const char* embeddingsDirectory = "embeddings";
}  // namespace Files

}  // namespace CosyVoice3Constants

// The four loaded stages. Copies share the models.
struct CosyVoice3Models {
    platform::ml::Model prefill;
    platform::ml::Model decode;
    platform::ml::Model flow;
    platform::ml::Model hift;
};

struct CosyVoice3Error {
    enum class Case {
        modelFileNotFound,
        invalidFixture,
        invalidSafetensors,
        prefillTooLong,
        sequenceTooLong,
        predictionFailed,
        embeddingTableMissing,
        invalidShape,
        notInitialized,
    };
    Case kind = Case::notInitialized;
    std::string text;         // the payload of the text cases
    std::int64_t length = 0;  // the payload of prefillTooLong and sequenceTooLong

    static CosyVoice3Error modelFileNotFound(std::string t) { return {Case::modelFileNotFound, std::move(t)}; }
    static CosyVoice3Error invalidFixture(std::string t) { return {Case::invalidFixture, std::move(t)}; }
    static CosyVoice3Error invalidSafetensors(std::string t) { return {Case::invalidSafetensors, std::move(t)}; }
    static CosyVoice3Error prefillTooLong(std::int64_t n) { return {Case::prefillTooLong, {}, n}; }
    static CosyVoice3Error sequenceTooLong(std::int64_t n) { return {Case::sequenceTooLong, {}, n}; }
    static CosyVoice3Error predictionFailed(std::string stage) { return {Case::predictionFailed, std::move(stage)}; }
    static CosyVoice3Error embeddingTableMissing(std::string t) {
        return {Case::embeddingTableMissing, std::move(t)};
    }
    static CosyVoice3Error invalidShape(std::string t) { return {Case::invalidShape, std::move(t)}; }
    static CosyVoice3Error notInitialized() { return {Case::notInitialized}; }

    // Never empty.
    std::string errorDescription() const;
    friend bool operator==(const CosyVoice3Error&, const CosyVoice3Error&) = default;
};

inline constexpr const char* kCosyVoice3ErrorDomain = "CosyVoice3Error";

// Domain "CosyVoice3Error", code = the case's position, the description as text.
platform::Error toError(const CosyVoice3Error& error);
// A failed result carrying `error`.
inline std::unexpected<platform::Error> cosyVoice3Failure(const CosyVoice3Error& error) {
    return platform::fail(toError(error));
}
bool isCosyVoice3Error(const platform::Error& error, CosyVoice3Error::Case kind);

}  // namespace auralith
