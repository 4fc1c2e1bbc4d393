/*
 * Turns a CosyVoice3Error into readable text and into the platform's generic error, and checks a
 * generic error for one case. The error code is the enumerator's position, and the case name is
 * read from kCaseNames at that same position. The names must therefore stay in the enum's
 * declaration order.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

#include <array>

namespace auralith {

namespace {

// Indexed by the integer value of Case, so it holds one name per enumerator in declaration order;
// a new case needs its name inserted at the matching position.
constexpr std::array<const char*, 9> kCaseNames = {
    "modelFileNotFound", "invalidFixture",        "invalidSafetensors", "prefillTooLong", "sequenceTooLong",
    "predictionFailed",  "embeddingTableMissing", "invalidShape",       "notInitialized",
};

}  // namespace

std::string CosyVoice3Error::errorDescription() const {
    switch (kind) {
        case Case::modelFileNotFound: return "CosyVoice3 model file not found at: " + text;
        case Case::invalidFixture: return "Invalid CosyVoice3 fixture: " + text;
        case Case::invalidSafetensors: return "Invalid safetensors file: " + text;
        case Case::prefillTooLong:
            // Lengths print as plain decimal integers, negative ones included: a length of 300
            // reads "Prefill sequence length 300 exceeds max 256".
            return "Prefill sequence length " + std::to_string(length) + " exceeds max " +
                   std::to_string(CosyVoice3Constants::prefillLength);
        case Case::sequenceTooLong:
            // Names the cache limit also when the flow window was what overran.
            return "KV cache length " + std::to_string(length) + " exceeds max " +
                   std::to_string(CosyVoice3Constants::maxKvLength);
        case Case::predictionFailed: return "CosyVoice3 prediction failed at stage: " + text;
        case Case::embeddingTableMissing: return "CosyVoice3 embedding table missing: " + text;
        case Case::invalidShape: return "CosyVoice3 shape mismatch: " + text;
        case Case::notInitialized: return "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.";
    }
    // Reached only when kind holds a value outside the enumerators, since every listed case
    // returns above.
    return "CosyVoice3 error";
}

platform::Error toError(const CosyVoice3Error& error) {
    return platform::Error::make(kCosyVoice3ErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.errorDescription());
}

bool isCosyVoice3Error(const platform::Error& error, CosyVoice3Error::Case kind) {
    // Matches on domain and integer code alone, never on the description text.
    return error.is(kCosyVoice3ErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
