#pragma once

// The numbers that tie the Qwen3 recogniser to its model set: audio front
// end, model dimensions, the decoder's special token ids and cache capacity;
// the 30 languages a caller may force; and the recogniser's one error type.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/Error.h"

namespace auralith {

namespace Qwen3AsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int numMelBins = 128;
inline constexpr int melFramesPerChunk = 100;
inline constexpr int downsampleFactor = 8;
inline constexpr int tokensPerChunk = 13;
inline constexpr int encoderHiddenSize = 896;
inline constexpr int encoderOutputSize = 1024;
inline constexpr int encoderLayers = 18;
inline constexpr int encoderHeads = 14;
inline constexpr int hiddenSize = 1024;
inline constexpr int intermediateSize = 3072;
inline constexpr int numLayers = 28;
inline constexpr int numAttentionHeads = 16;
inline constexpr int numKeyValueHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<int, 3> mropeSection{24, 20, 20};
inline constexpr std::int32_t audioStartTokenId = 151669;
inline constexpr std::int32_t audioEndTokenId = 151670;
inline constexpr std::int32_t audioTokenId = 151676;
inline constexpr std::int32_t asrTextTokenId = 151704;
inline constexpr std::array<std::int32_t, 2> eosTokenIds{151643, 151645};
inline constexpr std::int32_t imStartTokenId = 151644;
inline constexpr std::int32_t imEndTokenId = 151645;
inline constexpr std::int32_t systemTokenId = 8948;
inline constexpr std::int32_t userTokenId = 872;
inline constexpr std::int32_t assistantTokenId = 77091;
inline constexpr std::int32_t newlineTokenId = 198;
// The model's trained context and the longest audio it was trained on; the
// recogniser itself is bounded by the cache below.
inline constexpr int maxPositionEmbeddings = 4096;
inline constexpr double maxTrainedAudioSeconds = 30.0;
inline constexpr int maxCacheLength = 512;

constexpr bool isEosToken(std::int32_t id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

class Language {
public:
    enum Value : std::uint8_t {
        chinese,
        english,
        cantonese,
        arabic,
        german,
        french,
        spanish,
        portuguese,
        indonesian,
        italian,
        korean,
        russian,
        thai,
        vietnamese,
        japanese,
        turkish,
        hindi,
        malay,
        dutch,
        swedish,
        danish,
        finnish,
        polish,
        czech,
        filipino,
        persian,
        greek,
        hungarian,
        macedonian,
        romanian,
    };

    constexpr Language(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The 30 cases in declaration order.
    static std::span<const Language> allCases();
    // Exact, case-sensitive match of the language code.
    static std::optional<Language> fromRawValue(std::string_view raw);
    // The lenient parser for caller-given texts: the code or the English
    // name, in any case, matching the whole text.
    static std::optional<Language> from(std::string_view text);

    std::string_view rawValue() const;
    std::string_view englishName() const;

private:
    Value value_;
};

}  // namespace Qwen3AsrConfig

struct Qwen3AsrError {
    enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };
    Case kind = Case::generationFailed;
    std::string payload;

    static Qwen3AsrError modelNotFound(std::string name) { return {Case::modelNotFound, std::move(name)}; }
    static Qwen3AsrError encoderFailed(std::string text) { return {Case::encoderFailed, std::move(text)}; }
    static Qwen3AsrError decoderFailed(std::string text) { return {Case::decoderFailed, std::move(text)}; }
    static Qwen3AsrError generationFailed(std::string text) { return {Case::generationFailed, std::move(text)}; }
    static Qwen3AsrError invalidVocabulary() { return {Case::invalidVocabulary, {}}; }

    std::string description() const;
};

inline constexpr const char* kQwen3AsrErrorDomain = "Qwen3AsrError";

// Domain "Qwen3AsrError", code = the case's position.
platform::Error toError(const Qwen3AsrError& error);
bool isQwen3AsrError(const platform::Error& error, Qwen3AsrError::Case kind);

}  // namespace auralith

template <>
struct std::hash<auralith::Qwen3AsrConfig::Language> {
    std::size_t operator()(auralith::Qwen3AsrConfig::Language language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
