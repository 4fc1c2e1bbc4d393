#pragma once

// The multilingual grapheme-to-phoneme model of non-English Kokoro voices: the
// word behind a language tag goes in as UTF-8 bytes, phoneme characters come
// out a byte at a time by greedy decoding. The two bundles
// ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc") are
// loaded from the Kokoro model folder, never downloaded here. One instance
// per process, owned by the composition root; its operations run on its own
// strand and give way while a prediction runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw);
// The language of a voice id's first two characters ("ef" → spanish), case-sensitive.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromVoiceID(std::string_view voiceID);
// "<" + raw value + ">: ".
std::string promptPrefix(MultilingualG2PLanguage language);

struct MultilingualG2PError {
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    Case kind = Case::modelLoadFailed;
    std::string detail;

    static MultilingualG2PError modelLoadFailed(std::string d) { return {Case::modelLoadFailed, std::move(d)}; }
    static MultilingualG2PError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

    std::string description() const;
};

inline constexpr const char* kMultilingualG2PErrorDomain = "MultilingualG2PError";
platform::Error toError(const MultilingualG2PError& error);
bool isMultilingualG2PError(const platform::Error& error, MultilingualG2PError::Case kind);

class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    MultilingualG2PModel(platform::Executor& executor, platform::Environment environment);
    virtual ~MultilingualG2PModel() = default;

    // One string per phoneme character (white space other than line breaks
    // left out); nothing when decoding gave no valid UTF-8 text, and, with
    // "CI" set, when the models cannot be loaded.
    virtual platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(
        std::string word, MultilingualG2PLanguage language);
    virtual platform::Task<platform::Status> preload();
    virtual platform::Task<platform::Status> ensureModelsLoaded();

private:
    platform::Status loadOnStrand();

    AppLogger logger_{"com.auralith.tts", "MultilingualG2PModel"};
    std::optional<platform::ml::Model> encoder_;
    std::optional<platform::ml::Model> decoder_;
    platform::Environment environment_;
    platform::Strand strand_;
};

}  // namespace auralith
