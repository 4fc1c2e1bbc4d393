/*
 * Declares the values shared by the Magpie code: the language and speaker enums with their code
 * and name lookups, and the built-in model constants and file names that locate the repository's
 * pieces. It also declares the options a synthesis takes, the result and chunk records it
 * produces, and MagpieError. Each MagpieError case is built by its own static factory, which fills
 * the generic payload fields in a fixed order. description turns an error into text, and toError
 * carries it across as a platform::Error, so callers test the case with isMagpieError rather than
 * by matching strings.
 */
#pragma once

// The vocabulary of Magpie synthesis: its languages and built-in speakers,
// the synthesis options, the records a synthesis returns, its one error
// enumeration, and `MagpieConstants` (the built-in model configuration, the
// audio and sampling defaults, the names of the model repository's files).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

// The enumerator order is the index into the code table in MagpieTypes.cpp and the order
// allMagpieLanguages returns, so reordering changes which code each language gets.
enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

// Exact, case-sensitive language codes ("en", "zh", ...).
std::optional<MagpieLanguage> magpieLanguageFromRawValue(std::string_view code);
// Gives the two-letter code, e.g. mandarin gives "zh"; it is the inverse of
// magpieLanguageFromRawValue.
std::string_view rawValue(MagpieLanguage language);
std::span<const MagpieLanguage> allMagpieLanguages();

// The explicit values 0 to 4 match MagpieConstants::numSpeakers (5) and are exactly what
// magpieSpeakerFromRawValue accepts.
enum class MagpieSpeaker : int { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(int index);
inline int rawValue(MagpieSpeaker speaker) { return static_cast<int>(speaker); }
std::string_view displayName(MagpieSpeaker speaker);
std::span<const MagpieSpeaker> allMagpieSpeakers();

namespace MagpieConstants {
// The model configuration in force when "constants.json" is missing.
inline constexpr std::int64_t dModel = 768;
inline constexpr std::int64_t numDecoderLayers = 12;
inline constexpr std::int64_t numHeads = 12;
// numHeads times headDim gives dModel: 12 × 64 = 768.
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t numCodebooks = 8;
inline constexpr std::int64_t numCodesPerCodebook = 2024;
inline constexpr std::int64_t maxCacheLength = 512;
inline constexpr std::int64_t maxTextLength = 256;
// Both special ids fall inside the codebook range: numCodesPerCodebook is 2024, so the ids 2016 to
// 2023 are its top eight.
inline constexpr std::int32_t audioBosId = 2016;
inline constexpr std::int32_t audioEosId = 2017;
inline constexpr std::int64_t speakerContextLength = 110;
// invalidSpeakerIndex's description prints this bound as the range 0..<5.
inline constexpr std::int64_t numSpeakers = 5;

inline constexpr int sampleRate = 22050;
// At sampleRate 22050, one frame of 1024 samples lasts 1024 / 22050 ≈ 46.4 ms.
inline constexpr int samplesPerFrame = 1024;
inline constexpr float peakNormalizationTarget = 0.9f;
// Every special id but the end-of-speech id.
inline constexpr std::array<std::int32_t, 7> forbiddenTokenIds{2016, 2018, 2019, 2020, 2021, 2022, 2023};
inline constexpr int defaultMaxSteps = 500;
inline constexpr int defaultMinFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr int defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;
inline constexpr std::string_view repoId = "Corvexa/magpie-tts-multilingual-357m-coreml";

namespace Files {
inline constexpr std::string_view textEncoder = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefill = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStep = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view constantsDirectory = "constants";
inline constexpr std::string_view constantsJson = "constants.json";
inline constexpr std::string_view tokenizerMetadata = "tokenizer_metadata.json";
inline constexpr std::string_view tokenizerDirectory = "tokenizer";
// "speaker_" + index + ".npy"
std::string speakerEmbedding(int index);
// "audio_embedding_" + index + ".npy"
std::string audioEmbedding(int index);

namespace LocalTransformer {
inline constexpr std::string_view directory = "local_transformer";
inline constexpr int localDim = 256;
// ffnDim is four times localDim: 4 × 256 = 1024.
inline constexpr int ffnDim = 1024;
inline constexpr int maxPositions = 10;
inline constexpr std::string_view inProjWeight = "in_proj_weight.npy";
inline constexpr std::string_view inProjBias = "in_proj_bias.npy";
inline constexpr std::string_view posEmbedding = "pos_emb.npy";
inline constexpr std::string_view norm1Weight = "norm1_weight.npy";
inline constexpr std::string_view norm2Weight = "norm2_weight.npy";
inline constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
inline constexpr std::string_view saOWeight = "sa_o_weight.npy";
inline constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
inline constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";
// "out_proj_" + index + "_weight.npy"
std::string outProjWeight(int index);
// "out_proj_" + index + "_bias.npy"
std::string outProjBias(int index);
}  // namespace LocalTransformer
}  // namespace Files
}  // namespace MagpieConstants

// Default construction takes every MagpieConstants default, and defaultOptions returns one shared
// instance built that way.
struct MagpieSynthesisOptions {
    float temperature = MagpieConstants::defaultTemperature;
    int topK = MagpieConstants::defaultTopK;
    int maxSteps = MagpieConstants::defaultMaxSteps;
    int minFrames = MagpieConstants::defaultMinFrames;
    // Exactly 1.0 runs no unconditional pass.
    float cfgScale = MagpieConstants::defaultCfgScale;
    // None: a fresh random seed per chunk.
    std::optional<std::uint64_t> seed;
    bool peakNormalize = true;
    bool allowIpaOverride = true;

    MagpieSynthesisOptions() = default;
    // The arguments come in field order, seed included, and each is stored without any range
    // check.
    MagpieSynthesisOptions(float temperature, int topK, int maxSteps, int minFrames, float cfgScale,
                           std::optional<std::uint64_t> seed, bool peakNormalize, bool allowIpaOverride)
        : temperature(temperature), topK(topK), maxSteps(maxSteps), minFrames(minFrames), cfgScale(cfgScale),
          seed(seed), peakNormalize(peakNormalize), allowIpaOverride(allowIpaOverride) {}

    static const MagpieSynthesisOptions& defaultOptions();
    // Compares every field, seed included, so two option sets that differ only in seed are
    // unequal.
    friend bool operator==(const MagpieSynthesisOptions&, const MagpieSynthesisOptions&) = default;
};

struct MagpiePhonemeTokens {
    // Ids that are already tokenised, tagged with their language; the defaulted == compares both
    // the ids and the language.
    std::vector<std::int32_t> tokenIds;
    MagpieLanguage language = MagpieLanguage::english;
    friend bool operator==(const MagpiePhonemeTokens&, const MagpiePhonemeTokens&) = default;
};

// Seconds per phase; summed over the chunks of a synthesis.
struct MagpieSynthesisTimings {
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
    double nanocodecSeconds = 0;
    friend bool operator==(const MagpieSynthesisTimings&, const MagpieSynthesisTimings&) = default;
};

// sampleRate defaults to 22050, the same as the chunk records.
struct MagpieSynthesisResult {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::sampleRate;
    int codeCount = 0;
    bool finishedOnEos = false;
    MagpieSynthesisTimings timings;
};

struct MagpieAudioChunk {
    std::vector<float> samples;
    int sampleRate = MagpieConstants::sampleRate;
    int sequenceIndex = 0;
    bool isFinal = false;
    std::string text;
    int codeCount = 0;
    bool finishedOnEos = false;

    // 0 when the rate is not positive.
    double durationSeconds() const {
        // 22050 samples at 22050 Hz give 1.0 s; a rate of 0 or -5 gives 0 rather than dividing by
        // it.
        return sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0.0;
    }
};

struct MagpieError {
    // A case's position is both the error code that toError emits and the index into the case-name
    // table, so any insertion or reordering must be mirrored there.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        invalidConstants,
        unsupportedLanguage,
        tokenizerDataMissing,
        textTooLong,
        invalidNpyFile,
        inferenceFailed,
        invalidSpeakerIndex,
        notInitialized,
    };
    // A default-constructed error is notInitialized with an empty payload.
    Case kind = Case::notInitialized;
    // The payload texts in order (path, what/underlying, language/file, stage/underlying ...).
    std::string first;
    std::string second;
    // tokenCount/maxLength, or the speaker index.
    std::int64_t number = 0;
    std::int64_t secondNumber = 0;

    // The factories use aggregate initialisation in field order (kind, first, second, number,
    // secondNumber), so a factory without texts passes {} for them, as textTooLong and
    // invalidSpeakerIndex do.
    static MagpieError modelFileNotFound(std::string path) { return {Case::modelFileNotFound, std::move(path)}; }
    static MagpieError corruptedModel(std::string what, std::string underlying) {
        return {Case::corruptedModel, std::move(what), std::move(underlying)};
    }
    static MagpieError downloadFailed(std::string text) { return {Case::downloadFailed, std::move(text)}; }
    static MagpieError invalidConstants(std::string text) { return {Case::invalidConstants, std::move(text)}; }
    static MagpieError unsupportedLanguage(std::string code) { return {Case::unsupportedLanguage, std::move(code)}; }
    static MagpieError tokenizerDataMissing(std::string language, std::string file) {
        return {Case::tokenizerDataMissing, std::move(language), std::move(file)};
    }
    static MagpieError textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
        // tokenCount goes to number and maxLength to secondNumber, so 300 and 256 read "Text
        // produced 300 tokens; Magpie accepts at most 256."
        return {Case::textTooLong, {}, {}, tokenCount, maxLength};
    }
    static MagpieError invalidNpyFile(std::string path, std::string reason) {
        return {Case::invalidNpyFile, std::move(path), std::move(reason)};
    }
    static MagpieError inferenceFailed(std::string stage, std::string underlying) {
        return {Case::inferenceFailed, std::move(stage), std::move(underlying)};
    }
    static MagpieError invalidSpeakerIndex(std::int64_t index) { return {Case::invalidSpeakerIndex, {}, {}, index}; }
    static MagpieError notInitialized() { return {Case::notInitialized}; }

    std::string description() const;
    // Compares the kind and all four payload fields.
    friend bool operator==(const MagpieError&, const MagpieError&) = default;
};

inline constexpr const char* kMagpieErrorDomain = "MagpieError";

// Domain "MagpieError", code = the case's position, the description as text.
platform::Error toError(const MagpieError& error);
// True only when both the domain and the code match; the description plays no part.
bool isMagpieError(const platform::Error& error, MagpieError::Case kind);

}  // namespace auralith
