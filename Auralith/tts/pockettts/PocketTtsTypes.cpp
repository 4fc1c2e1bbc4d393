/*
 * Maps `PocketTtsLanguage` to and from its raw name through two parallel tables. The pack path and
 * transformer depth are derived from that name. `PocketTTSError` is turned into text and into a
 * `platform::Error`. Every table is indexed by enumerator position, so its order must follow the
 * enum declarations.
 */
#include "Auralith/tts/pockettts/PocketTtsTypes.h"

#include <array>

namespace auralith {

namespace {

// Entry i here and entry i of `kRawValues` name the same language. `rawValue` indexes by
// enumerator position, so both tables must list the enum in declaration order.
constexpr std::array<PocketTtsLanguage, 10> kLanguages{
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};
constexpr std::array<std::string_view, 10> kRawValues{
    "english",        "french_24l", "german",  "german_24l",  "italian", "italian_24l",
    "portuguese", "portuguese_24l", "spanish", "spanish_24l"};

// Indexed by the position of `PocketTTSError::Case`, so this order must match that enum.
constexpr std::array<const char*, 4> kCaseNames{"downloadFailed", "corruptedModel", "modelNotFound",
                                                "processingFailed"};

}  // namespace

// Linear scan with an exact, case-sensitive match. An unknown name yields `nullopt`.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == raw) return kLanguages[i];
    return std::nullopt;
}

std::string_view rawValue(PocketTtsLanguage language) { return kRawValues[static_cast<std::size_t>(language)]; }

std::span<const PocketTtsLanguage> allPocketTtsLanguages() { return kLanguages; }

std::string modelPackPath(PocketTtsLanguage language) { return "v2/" + std::string(rawValue(language)); }

// Depth comes from the name's suffix: "german_24l" gives 24 and "german" gives 6.
int transformerLayers(PocketTtsLanguage language) {
    return rawValue(language).ends_with("_24l") ? 24 : 6;
}

std::string PocketTTSError::description() const {
    switch (kind) {
        case Case::downloadFailed: return "Download failed: " + text;
        case Case::corruptedModel: return "Model " + text + " is corrupted";
        case Case::modelNotFound: return "Model " + text + " not found";
        case Case::processingFailed: return "Processing failed: " + text;
    }
    // Reached only for a value outside the four cases, which yields an empty string.
    return {};
}

// The code is the case's position, so `corruptedModel` becomes code 1 with case name
// "corruptedModel".
platform::Error toError(const PocketTTSError& error) {
    return platform::Error::make(kPocketTTSErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.description());
}

bool isPocketTTSError(const platform::Error& error, PocketTTSError::Case kind) {
    return error.is(kPocketTTSErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
