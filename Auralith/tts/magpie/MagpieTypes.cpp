/*
 * Implements the lookups and texts declared with the Magpie types. Languages, speakers and error
 * cases are mapped through parallel constant tables indexed by each enumerator's position, so each
 * table's order must follow its enum declaration. MagpieError::description builds the human text
 * for each case from its payload. toError wraps that text into a platform::Error whose code is the
 * case's position and whose case name comes from the same position in the name table.
 */
#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

namespace {

// kLanguages and kLanguageCodes are parallel: entry i of one goes with entry i of the other. Both
// follow the declaration order of MagpieLanguage, which rawValue relies on when it indexes the
// codes by the enumerator's value.
constexpr std::array<MagpieLanguage, 8> kLanguages{
    MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
    MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi};
constexpr std::array<std::string_view, 8> kLanguageCodes{"en", "es", "de", "fr", "it", "vi", "zh", "hi"};

// The same pairing holds for speakers: a speaker's position here equals its raw value, 0 to 4.
constexpr std::array<MagpieSpeaker, 5> kSpeakers{MagpieSpeaker::john, MagpieSpeaker::sofia, MagpieSpeaker::aria,
                                                 MagpieSpeaker::jason, MagpieSpeaker::leo};
constexpr std::array<std::string_view, 5> kSpeakerNames{"John", "Sofia", "Aria", "Jason", "Leo"};

// One name per MagpieError::Case, in declaration order; toError indexes this table by the case's
// value, so adding a case means adding its name at the same position.
constexpr std::array<const char*, 11> kCaseNames{
    "modelFileNotFound", "corruptedModel", "downloadFailed",  "invalidConstants",    "unsupportedLanguage",
    "tokenizerDataMissing", "textTooLong", "invalidNpyFile", "inferenceFailed", "invalidSpeakerIndex",
    "notInitialized"};

}  // namespace

std::optional<MagpieLanguage> magpieLanguageFromRawValue(std::string_view code) {
    // A linear search over the eight codes with exact comparison, so "en" gives english while "EN"
    // or "" gives nothing.
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i)
        if (kLanguageCodes[i] == code) return kLanguages[i];
    return std::nullopt;
}

std::string_view rawValue(MagpieLanguage language) { return kLanguageCodes[static_cast<std::size_t>(language)]; }

std::span<const MagpieLanguage> allMagpieLanguages() { return kLanguages; }

std::optional<MagpieSpeaker> magpieSpeakerFromRawValue(int index) {
    // Bounds-checked: -1 and 5 give nothing, 3 gives jason.
    if (index < 0 || index >= static_cast<int>(kSpeakers.size())) return std::nullopt;
    return kSpeakers[static_cast<std::size_t>(index)];
}

std::string_view displayName(MagpieSpeaker speaker) { return kSpeakerNames[static_cast<std::size_t>(speaker)]; }

std::span<const MagpieSpeaker> allMagpieSpeakers() { return kSpeakers; }

namespace MagpieConstants::Files {
// For example, 3 gives "speaker_3.npy"; the index is printed in plain decimal.
std::string speakerEmbedding(int index) { return "speaker_" + std::to_string(index) + ".npy"; }
std::string audioEmbedding(int index) { return "audio_embedding_" + std::to_string(index) + ".npy"; }
namespace LocalTransformer {
std::string outProjWeight(int index) { return "out_proj_" + std::to_string(index) + "_weight.npy"; }
std::string outProjBias(int index) { return "out_proj_" + std::to_string(index) + "_bias.npy"; }
}  // namespace LocalTransformer
}  // namespace MagpieConstants::Files

const MagpieSynthesisOptions& MagpieSynthesisOptions::defaultOptions() {
    // Built on the first call and shared afterwards; the language makes that initialisation happen
    // once.
    static const MagpieSynthesisOptions options;
    return options;
}

std::string MagpieError::description() const {
    switch (kind) {
        case Case::modelFileNotFound:
            return "Magpie model file not found: " + first;
        case Case::corruptedModel:
            return "Magpie model appears corrupted: " + first + " (" + second + ")";
        case Case::downloadFailed:
            return "Magpie download failed: " + first;
        case Case::invalidConstants:
            return "Magpie constants invalid: " + first;
        case Case::unsupportedLanguage:
            return "Magpie does not support language code: " + first;
        case Case::tokenizerDataMissing:
            return "Tokenizer data missing for " + first + ": " + second;
        case Case::textTooLong:
            return "Text produced " + std::to_string(number) + " tokens; Magpie accepts at most " +
                   std::to_string(secondNumber) + ".";
        case Case::invalidNpyFile:
            return "Invalid .npy file at " + first + ": " + second;
        case Case::inferenceFailed:
            return "Magpie " + first + " inference failed: " + second;
        case Case::invalidSpeakerIndex:
            // The range is the fixed count of built-in speakers, whatever a bundle holds.
            return "Invalid Magpie speaker index " + std::to_string(number) + " (valid range: 0..<" +
                   std::to_string(MagpieConstants::numSpeakers) + ").";
        case Case::notInitialized:
            return "Magpie TTS manager has not been initialized. Call initialize() first.";
    }
    // Reached only for a kind outside the enumerators, and gives an empty text.
    return {};
}

platform::Error toError(const MagpieError& error) {
    // For example, invalidNpyFile sits at position 7, so its code is 7 and its case name is
    // "invalidNpyFile".
    return platform::Error::make(kMagpieErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.description());
}

bool isMagpieError(const platform::Error& error, MagpieError::Case kind) {
    // Compares only the domain and the code, never the description.
    return error.is(kMagpieErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
