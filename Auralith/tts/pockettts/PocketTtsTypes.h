#pragma once

// The vocabulary every part of PocketTTS synthesis shares: the engine's fixed
// numbers (`PocketTtsConstants`), the language packs (`PocketTtsLanguage`),
// the language-model precision (`PocketTtsPrecision`, from the model
// catalogue) and the one error enumeration of the engine (`PocketTTSError`).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Auralith/foundation/PocketTtsPrecision.h"
#include "platform/runtime/Error.h"

namespace auralith {

namespace PocketTtsConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;
inline constexpr int latentDim = 32;
inline constexpr int embeddingDim = 1024;
inline constexpr int conditioningDim = 1024;
inline constexpr int flowSteps = 8;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int framesAfterEosShort = 3;
inline constexpr int framesAfterEosLong = 1;
inline constexpr int eosExtraFrames = 2;
inline constexpr int shortTextWordLimit = 5;
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int kvCacheLength = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::string_view modelsDirectoryName = "Models";
}  // namespace PocketTtsConstants

enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// Exact, case-sensitive raw values ("english", "french_24l", ...).
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw);
std::string_view rawValue(PocketTtsLanguage language);
// All ten, `english` first and `spanish24L` last.
std::span<const PocketTtsLanguage> allPocketTtsLanguages();
// The language's subfolder of the model repository: "v2/" + the raw value.
std::string modelPackPath(PocketTtsLanguage language);
// 24 for the "_24l" packs, 6 for the others.
int transformerLayers(PocketTtsLanguage language);

struct PocketTTSError {
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };
    Case kind = Case::processingFailed;
    std::string text;

    static PocketTTSError downloadFailed(std::string text) { return {Case::downloadFailed, std::move(text)}; }
    static PocketTTSError corruptedModel(std::string text) { return {Case::corruptedModel, std::move(text)}; }
    static PocketTTSError modelNotFound(std::string text) { return {Case::modelNotFound, std::move(text)}; }
    static PocketTTSError processingFailed(std::string text) { return {Case::processingFailed, std::move(text)}; }

    std::string description() const;
    friend bool operator==(const PocketTTSError&, const PocketTTSError&) = default;
};

inline constexpr const char* kPocketTTSErrorDomain = "PocketTTSError";

// Domain "PocketTTSError", code = the case's position, the description as text.
platform::Error toError(const PocketTTSError& error);
bool isPocketTTSError(const platform::Error& error, PocketTTSError::Case kind);

}  // namespace auralith
