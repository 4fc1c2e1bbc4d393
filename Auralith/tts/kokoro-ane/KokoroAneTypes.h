#pragma once

// The shared definitions of the Neural-Engine Kokoro voice: its fixed values,
// the two language variants, its error, the seven model stages with their
// timings and result, and the conversions between number lists and model
// arrays that carry tensors from one stage to the next.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/Repo.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct KokoroAneConstants {
    static constexpr std::string_view defaultEnglishVoice = "af_heart";
    static constexpr std::string_view defaultMandarinVoice = "zf_001";
    static constexpr int sampleRate = 24000;
    static constexpr std::int32_t startTokenId = 0;
    static constexpr std::int32_t endTokenId = 0;
    static constexpr int maxInputTokens = 512;
    static constexpr int maxPhonemeCharacters = 510;
    static constexpr int voicePackRows = 510;
    static constexpr int styleDimension = 256;
    static constexpr int maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr std::string_view repository = "Corvexa/kokoro-82m-coreml";
    static constexpr std::string_view mandarinG2PSubdirectory = "g2p";
    static constexpr std::string_view mandarinAssetsRemotePath = "ANE-zh/assets";
    static constexpr std::string_view g2pwSubdirectory = "g2pw";
    static constexpr std::string_view g2pwRemotePath = "ANE-zh/g2pw";
    static constexpr std::string_view g2pwModelFile = "g2pw.mlmodelc";
    // Mandarin asset files: the local name and the remote name are equal.
    static constexpr std::string_view g2pwVocabFile = "vocab.txt";
    static constexpr std::string_view g2pwVocabRemoteFile = "vocab.txt";
    static constexpr std::string_view polyphoneCatalogFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view polyphoneCatalogRemoteFile = "POLYPHONIC_CHARS.txt";
    static constexpr std::string_view pinyinSingleFile = "pinyin_single.bin";
    static constexpr std::string_view pinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr std::string_view pinyinPhrasesFile = "pinyin_phrases.bin";
    static constexpr std::string_view pinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr std::string_view jiebaStartFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr std::string_view jiebaTransFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr std::string_view jiebaEmitFile = "jieba_hmm_emit.bin";
    static constexpr std::string_view jiebaEmitRemoteFile = "jieba_hmm_emit.bin";
};

// Which language pack a manager runs.
enum class KokoroAneVariant { english, mandarin };
inline constexpr std::array<KokoroAneVariant, 2> allKokoroAneVariants = {KokoroAneVariant::english,
                                                                         KokoroAneVariant::mandarin};
std::string_view rawValue(KokoroAneVariant variant);  // "english", "mandarin"
// Exact and case-sensitive.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw);
Repo repo(KokoroAneVariant variant);                  // kokoroAne, kokoroAneZh
std::string_view defaultVoice(KokoroAneVariant variant);  // "af_heart", "zf_001"
// The pack file of a voice relative to the variant's cache folder.
std::string voicePackFile(KokoroAneVariant variant, std::string_view voice);

struct KokoroAneError {
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };
    Case kind = Case::modelNotLoaded;
    std::string text;  // name, message, stage
    std::filesystem::path url;
    std::int64_t count = 0;  // phonemeSequenceTooLong, acousticFramesExceedCap's have
    std::int64_t cap = 0;
    std::string expected, got;
    std::optional<platform::Error> underlying;

    static KokoroAneError modelNotLoaded(std::string name) { return {Case::modelNotLoaded, std::move(name)}; }
    static KokoroAneError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message)}; }
    static KokoroAneError vocabMissing(std::filesystem::path url) { return {Case::vocabMissing, {}, std::move(url)}; }
    static KokoroAneError vocabParseFailed(std::filesystem::path url, std::string message) {
        return {Case::vocabParseFailed, std::move(message), std::move(url)};
    }
    static KokoroAneError voicePackMissing(std::filesystem::path url) {
        return {Case::voicePackMissing, {}, std::move(url)};
    }
    static KokoroAneError invalidVoicePack(std::string message) { return {Case::invalidVoicePack, std::move(message)}; }
    static KokoroAneError phonemeSequenceTooLong(std::int64_t count) {
        return {Case::phonemeSequenceTooLong, {}, {}, count};
    }
    static KokoroAneError inputProcessingFailed(std::string message) {
        return {Case::inputProcessingFailed, std::move(message)};
    }
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
        return {Case::acousticFramesExceedCap, {}, {}, have, cap};
    }
    static KokoroAneError predictionFailed(std::string stage, platform::Error underlying) {
        KokoroAneError e{Case::predictionFailed, std::move(stage)};
        e.underlying = std::move(underlying);
        return e;
    }
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
        KokoroAneError e{Case::unexpectedOutputShape, std::move(stage)};
        e.expected = std::move(expected);
        e.got = std::move(got);
        return e;
    }
    static KokoroAneError audioConversionFailed(std::string message) {
        return {Case::audioConversionFailed, std::move(message)};
    }

    std::string description() const;
};

inline constexpr const char* kKokoroAneErrorDomain = "KokoroAneError";
// predictionFailed keeps the runtime's error as the underlying one.
platform::Error toError(const KokoroAneError& error);
bool isKokoroAneError(const platform::Error& error, KokoroAneError::Case kind);

enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
inline constexpr std::array<KokoroAneStage, 7> allKokoroAneStages = {
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};
std::string_view rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw);
std::string_view modelFileName(KokoroAneStage stage);  // "KokoroAlbert.mlmodelc", ...

// The field of `stage` in a record with one field per stage, named as the stages.
template <class Record>
auto& stageField(Record& record, KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert: return record.albert;
        case KokoroAneStage::postAlbert: return record.postAlbert;
        case KokoroAneStage::alignment: return record.alignment;
        case KokoroAneStage::prosody: return record.prosody;
        case KokoroAneStage::noise: return record.noise;
        case KokoroAneStage::vocoder: return record.vocoder;
        case KokoroAneStage::tail: break;
    }
    return record.tail;
}

// Milliseconds each stage's prediction took.
struct KokoroAneStageTimings {
    double albert = 0, postAlbert = 0, alignment = 0, prosody = 0, noise = 0, vocoder = 0, tail = 0;
    double& operator[](KokoroAneStage stage) { return stageField(*this, stage); }
    double total() const;
    friend bool operator==(const KokoroAneStageTimings&, const KokoroAneStageTimings&) = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int sampleRate = KokoroAneConstants::sampleRate;
    int encoderTokens = 0;
    int acousticFrames = 0;
    KokoroAneStageTimings timings;
    double durationSeconds() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

// ---- Array conversions ----------------------------------------------------------
// Builders make dense arrays; the element count of `shape` must match the
// values (a mismatch fails rather than writing out of bounds). Readers honour
// the source's strides, so padded model outputs read right; dense arrays of
// the same element type are copied as raw memory.
platform::Result<platform::ml::MultiArray> makeInt32Array(const platform::ml::Shape& shape,
                                                          std::span<const std::int32_t> values);
platform::Result<platform::ml::MultiArray> makeFloat16Array(const platform::ml::Shape& shape,
                                                            std::span<const float> values);
platform::Result<platform::ml::MultiArray> makeFloat32Array(const platform::ml::Shape& shape,
                                                            std::span<const float> values);
platform::Result<platform::ml::MultiArray> toFloat16(const platform::ml::Shape& shape,
                                                     const platform::ml::MultiArray& source);
platform::Result<platform::ml::MultiArray> toFloat32(const platform::ml::Shape& shape,
                                                     const platform::ml::MultiArray& source);
// Element i (row-major, strides honoured) of `from` to element i of `to`, through single precision.
void copyElementwise(const platform::ml::MultiArray& from, const platform::ml::MultiArray& to, std::int64_t count);
std::vector<float> floatArray(const platform::ml::MultiArray& from);

}  // namespace auralith
