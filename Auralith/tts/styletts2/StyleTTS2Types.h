#pragma once

// The vocabulary StyleTTS2 synthesis shares: `StyleTTS2Constants` (audio
// format, token-axis sizes, reference-mel and style-diffusion settings) and
// `StyleTTS2Error`, the one error enumeration of the engine.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/runtime/Error.h"

namespace auralith {

namespace StyleTTS2Constants {
inline constexpr std::int64_t sampleRate = 24000;
// Published with the output settings; nothing here reads it.
inline constexpr std::int64_t outputHopLength = 300;
inline constexpr std::int64_t trailingTrimSamples = 50;
// Token counts up to this use the default BERT and sampler models.
inline constexpr std::int64_t unbucketedTokenLength = 57;
// The filterbank's grid (upper edge 8000 Hz), not the rate of the audio.
inline constexpr std::int64_t melSampleRate = 16000;
inline constexpr std::int64_t melNFFT = 2048;
inline constexpr std::int64_t melWinLength = 1200;
inline constexpr std::int64_t melHopLength = 300;
inline constexpr std::int64_t nMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melMean = -4.0f;
inline constexpr float melStd = 4.0f;
inline constexpr std::int64_t diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rho = 9.0;
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr std::int64_t styleDim = 256;
// Acoustic half first (0-127), prosodic half second (128-255).
inline constexpr std::int64_t styleHalfDim = 128;
// Nothing here reads it.
inline constexpr std::int64_t embeddingScale = 1;
inline constexpr std::array<std::int64_t, 3> tokenBucketValues{64, 128, 256};
// Ascending.
inline constexpr std::span<const std::int64_t> tokenBuckets{tokenBucketValues};
}  // namespace StyleTTS2Constants

struct StyleTTS2Error {
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };
    Case kind = Case::notInitialized;
    // The payload texts in order: name/underlying, detail, stage/underlying, stage/expected/got.
    std::string first;
    std::string second;
    std::string third;
    // tokenCount, then maxLength.
    std::int64_t number = 0;
    std::int64_t secondNumber = 0;

    static StyleTTS2Error modelFileNotFound(std::string name) { return {Case::modelFileNotFound, std::move(name)}; }
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying) {
        return {Case::corruptedModel, std::move(name), std::move(underlying)};
    }
    static StyleTTS2Error downloadFailed(std::string detail) { return {Case::downloadFailed, std::move(detail)}; }
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail) {
        return {Case::unsupportedReferenceAudio, std::move(detail)};
    }
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
        return {Case::textTooLong, {}, {}, {}, tokenCount, maxLength};
    }
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount) {
        return {Case::noBucketAvailable, {}, {}, {}, tokenCount};
    }
    static StyleTTS2Error phonemizationFailed(std::string detail) {
        return {Case::phonemizationFailed, std::move(detail)};
    }
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying) {
        return {Case::inferenceFailed, std::move(stage), std::move(underlying)};
    }
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got) {
        return {Case::invalidTensorShape, std::move(stage), std::move(expected), std::move(got)};
    }
    static StyleTTS2Error notInitialized() { return {Case::notInitialized}; }

    // `errorDescription`: always present.
    std::string description() const;
    friend bool operator==(const StyleTTS2Error&, const StyleTTS2Error&) = default;
};

inline constexpr const char* kStyleTTS2ErrorDomain = "StyleTTS2Error";

// Domain "StyleTTS2Error", code = the case's position, the description as text.
platform::Error toError(const StyleTTS2Error& error);
bool isStyleTTS2Error(const platform::Error& error, StyleTTS2Error::Case kind);

}  // namespace auralith
