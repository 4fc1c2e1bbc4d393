/*
 * Renders each StyleTTS2Error case as a readable message and wraps it in a platform::Error. The
 * wrapped error's code is the case's ordinal and its name comes from a table indexed the same way,
 * so isStyleTTS2Error matches on domain plus ordinal alone.
 */
#include "Auralith/tts/styletts2/StyleTTS2Types.h"

#include <algorithm>

namespace auralith {

namespace {
// Indexed by the Case value, so this table must list the names in the same order as the
// enumerators.
constexpr const char* kCaseNames[] = {"modelFileNotFound",   "corruptedModel",   "downloadFailed",
                                      "unsupportedReferenceAudio", "textTooLong", "noBucketAvailable",
                                      "phonemizationFailed", "inferenceFailed",  "invalidTensorShape",
                                      "notInitialized"};

std::int64_t largestBucket() {
    const auto buckets = StyleTTS2Constants::tokenBuckets;
    // With no buckets this returns 0. max_element is used so the buckets need not be sorted.
    return buckets.empty() ? 0 : *std::max_element(buckets.begin(), buckets.end());
}
}  // namespace

std::string StyleTTS2Error::description() const {
    switch (kind) {
        case Case::modelFileNotFound:
            return "StyleTTS2 model file not found: " + first;
        case Case::corruptedModel:
            return "StyleTTS2 model appears corrupted: " + first + " (" + second + ")";
        case Case::downloadFailed:
            return "StyleTTS2 download failed: " + first;
        case Case::unsupportedReferenceAudio:
            return "StyleTTS2 reference audio could not be loaded: " + first;
        case Case::textTooLong:
            return "Text produced " + std::to_string(number) + " tokens; StyleTTS2 max bucket holds " +
                   std::to_string(secondNumber) + ".";
        case Case::noBucketAvailable:
            // The maximum shown is computed from the constants, not taken from the error's
            // secondNumber.
            return "No StyleTTS2 token-axis bucket fits " + std::to_string(number) +
                   " tokens (max bucket = " + std::to_string(largestBucket()) + ").";
        case Case::phonemizationFailed:
            return "StyleTTS2 phonemization failed: " + first;
        case Case::inferenceFailed:
            return "StyleTTS2 " + first + " inference failed: " + second;
        case Case::invalidTensorShape:
            return "StyleTTS2 " + first + " tensor shape mismatch: expected " + second + ", got " + third;
        case Case::notInitialized:
            return "StyleTTS2 manager has not been initialized. Call initialize() first.";
    }
    // Reached only for a kind outside the enumerators, and then the message is empty.
    return {};
}

platform::Error toError(const StyleTTS2Error& error) {
    return platform::Error::make(kStyleTTS2ErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.description());
}

bool isStyleTTS2Error(const platform::Error& error, StyleTTS2Error::Case kind) {
    // The domain and the case ordinal must both match.
    return error.is(kStyleTTS2ErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
