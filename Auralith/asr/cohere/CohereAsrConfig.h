#pragma once

// The fixed facts of the Cohere encoder-decoder recogniser: its constants, the
// 14 languages the decoder can be told to write (each with its decoder
// prompt), and the recogniser's one error type.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

// One of the languages the decoder writes; the raw value is its code.
class CohereLanguage {
public:
    enum Value : int {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean,
    };

    constexpr CohereLanguage(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The case whose code equals `rawValue` exactly (case-sensitive).
    static std::optional<CohereLanguage> fromRawValue(std::string_view rawValue);
    // The 14 cases in declaration order.
    static const std::array<CohereLanguage, 14>& allCases();

    std::string_view rawValue() const;
    std::string_view displayName() const;
    int tokenId() const;
    // The ten ids every transcription starts the decoder with:
    // 13764, 7, 4, 16, language, language, 5, 9, 11, 13.
    std::vector<int> promptTokenIds() const;

private:
    Value value_;
};

struct CohereAsrConfig {
    using Language = CohereLanguage;

    static constexpr int sampleRate = 16000;
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr int maxSamples = 560000;
    static constexpr float chunkOverlapSeconds = 5.0f;
    static constexpr float chunkStrideSeconds = maxAudioSeconds - chunkOverlapSeconds;
    static constexpr int vocabularySize = 16384;
    static constexpr int encoderHiddenSize = 1280;
    static constexpr int decoderHiddenSize = 1024;
    static constexpr int numEncoderLayers = 48;
    static constexpr int numDecoderLayers = 8;
    static constexpr int numHeads = 8;
    static constexpr int headDim = 128;
    static constexpr int maxSequenceLength = 108;
    static constexpr int numMelBins = 128;

    struct MelSpec {
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160;
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemph = 0.97f;
    };

    struct SpecialTokens {
        static constexpr int unkTokenId = 0;
        static constexpr int padTokenId = 1;
        static constexpr int bosTokenId = 2;
        static constexpr int eosTokenId = 3;
        static constexpr int noSpeechTokenId = 4;
        static constexpr int transcribeTokenId = 7;
        static constexpr int startOfContextTokenId = 16;
        static constexpr int punctuationTokenId = 5;
        static constexpr int noInverseNormalizationTokenId = 9;
        static constexpr int noTimestampsTokenId = 11;
        static constexpr int noDiarizationTokenId = 13;
        static constexpr int startOfTranscriptTokenId = 13764;
    };
};

// The recogniser's error: a case and its message.
struct CohereAsrError {
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
    Case kind = Case::modelNotFound;
    std::string message;

    static CohereAsrError modelNotFound(std::string m) { return {Case::modelNotFound, std::move(m)}; }
    static CohereAsrError encodingFailed(std::string m) { return {Case::encodingFailed, std::move(m)}; }
    static CohereAsrError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
    static CohereAsrError invalidInput(std::string m) { return {Case::invalidInput, std::move(m)}; }
    static CohereAsrError generationFailed(std::string m) { return {Case::generationFailed, std::move(m)}; }

    // The case's prefix ("Decoding failed: ", ...) followed by the message.
    std::string description() const;
};

inline constexpr const char* kCohereAsrErrorDomain = "CohereAsrError";

// Domain "CohereAsrError", code = the case's position, the description as text.
platform::Error toError(const CohereAsrError& error);
bool isCohereAsrError(const platform::Error& error, CohereAsrError::Case kind);

}  // namespace auralith

template <>
struct std::hash<auralith::CohereLanguage> {
    std::size_t operator()(auralith::CohereLanguage language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
