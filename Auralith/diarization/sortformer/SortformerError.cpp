/*
 * Turns a SortformerError into the platform's generic error. description() builds the readable
 * text and caseName gives the enumerator's own identifier. toError packs both with the case's
 * position as the code, and isSortformerError checks a platform error against one case by domain
 * and code.
 */
#include "Auralith/diarization/sortformer/SortformerError.h"

namespace auralith {

namespace {
// Returns the enumerator's identifier. A value outside the listed cases, such as an integer cast
// to Case, falls out of the switch and gives "unknown".
const char* caseName(SortformerError::Case c) {
    switch (c) {
        case SortformerError::Case::modelLoadFailed: return "modelLoadFailed";
        case SortformerError::Case::preprocessorFailed: return "preprocessorFailed";
        case SortformerError::Case::inferenceFailed: return "inferenceFailed";
        case SortformerError::Case::invalidState: return "invalidState";
        case SortformerError::Case::configurationError: return "configurationError";
        case SortformerError::Case::insufficientChunkLength: return "insufficientChunkLength";
        case SortformerError::Case::insufficientPredsLength: return "insufficientPredsLength";
        case SortformerError::Case::notInitialized: return "notInitialized";
        case SortformerError::Case::invalidAudioData: return "invalidAudioData";
    }
    return "unknown";
}
}  // namespace

// Puts the case's wording in front of the message. notInitialized and invalidAudioData return
// fixed text and ignore any message, and an unlisted value gives an empty string.
std::string SortformerError::description() const {
    switch (kind) {
        case Case::modelLoadFailed: return "Failed to load Sortformer model: " + message;
        case Case::preprocessorFailed: return "Preprocessor failed: " + message;
        case Case::inferenceFailed: return "Inference failed: " + message;
        case Case::invalidState: return "Invalid state: " + message;
        case Case::configurationError: return "Configuration error: " + message;
        case Case::insufficientChunkLength: return "Insufficient chunk length: " + message;
        case Case::insufficientPredsLength: return "Insufficient preds length: " + message;
        case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    return {};
}

platform::Error toError(const SortformerError& error) {
    return platform::Error::make(kSortformerErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

// Matches by domain and code only, so the error's message and text play no part.
bool isSortformerError(const platform::Error& error, SortformerError::Case kind) {
    return error.is(kSortformerErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
