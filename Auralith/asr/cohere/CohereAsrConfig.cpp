/*
 * Backs the language table and the error type. Each CohereLanguage value indexes kLanguages to get
 * its code, display name and decoder token id. The decoder prompt surrounds the language token,
 * given twice, with fixed special tokens. Errors become platform errors whose code is the case's
 * position in the enum and whose case name comes from caseName.
 */
#include "Auralith/asr/cohere/CohereAsrConfig.h"

namespace auralith {

namespace {

// One row per language: its code, display name and decoder token id.
struct LanguageEntry {
    std::string_view code;
    std::string_view name;
    int tokenId;
};

// The row order must match the Value enumeration, because rawValue, displayName and tokenId index
// this array with value_. Reordering one without the other would give languages the wrong codes
// and tokens.
constexpr LanguageEntry kLanguages[] = {
    {"en", "English", 62},  {"fr", "French", 69},    {"de", "German", 76},      {"es", "Spanish", 169},
    {"it", "Italian", 97},  {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},     {"pl", "Polish", 148},
    {"el", "Greek", 77},    {"ar", "Arabic", 28},    {"ja", "Japanese", 98},    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
};

// Supplies the case name stored in platform::Error. The final return is reached only for a value
// outside the listed cases.
const char* caseName(CohereAsrError::Case c) {
    switch (c) {
        case CohereAsrError::Case::modelNotFound: return "modelNotFound";
        case CohereAsrError::Case::encodingFailed: return "encodingFailed";
        case CohereAsrError::Case::decodingFailed: return "decodingFailed";
        case CohereAsrError::Case::invalidInput: return "invalidInput";
        case CohereAsrError::Case::generationFailed: return "generationFailed";
    }
    return "unknown";
}

}  // namespace

// Compares codes exactly over the 14 cases, so "EN", "en-US" and "" all give nullopt.
std::optional<CohereLanguage> CohereLanguage::fromRawValue(std::string_view rawValue) {
    for (CohereLanguage language : allCases())
        if (language.rawValue() == rawValue) return language;
    return std::nullopt;
}

const std::array<CohereLanguage, 14>& CohereLanguage::allCases() {
    static const std::array<CohereLanguage, 14> cases{english,  french, german,   spanish, italian,
                                                      portuguese, dutch, polish,  greek,   arabic,
                                                      japanese, chinese, vietnamese, korean};
    return cases;
}

std::string_view CohereLanguage::rawValue() const { return kLanguages[value_].code; }
std::string_view CohereLanguage::displayName() const { return kLanguages[value_].name; }
int CohereLanguage::tokenId() const { return kLanguages[value_].tokenId; }

// The order is start of transcript, transcribe, no speech, start of context, the language token
// twice, then punctuation, no inverse normalisation, no timestamps and no diarization.
std::vector<int> CohereLanguage::promptTokenIds() const {
    using T = CohereAsrConfig::SpecialTokens;
    const int language = tokenId();
    return {T::startOfTranscriptTokenId,
            T::transcribeTokenId,
            T::noSpeechTokenId,
            T::startOfContextTokenId,
            language,
            language,
            T::punctuationTokenId,
            T::noInverseNormalizationTokenId,
            T::noTimestampsTokenId,
            T::noDiarizationTokenId};
}

std::string CohereAsrError::description() const {
    switch (kind) {
        case Case::modelNotFound: return "Model not found: " + message;
        case Case::encodingFailed: return "Encoding failed: " + message;
        case Case::decodingFailed: return "Decoding failed: " + message;
        case Case::invalidInput: return "Invalid input: " + message;
        case Case::generationFailed: return "Generation failed: " + message;
    }
    // A kind outside the listed cases yields the bare message with no prefix.
    return message;
}

platform::Error toError(const CohereAsrError& error) {
    // The code is the enum position; for example, decodingFailed gives 2.
    return platform::Error::make(kCohereAsrErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isCohereAsrError(const platform::Error& error, CohereAsrError::Case kind) {
    // Matches on domain and code only; the message is not compared.
    return error.is(kCohereAsrErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
