/*
 * Turns an ASRError into the text users see and into a platform::Error in the "ASRError" domain,
 * and tests a platform::Error for one case. caseName gives each case a fixed name, and description
 * builds the text from the fields that case fills. toError joins the two, using the case's
 * position in the enum as the error code. isASRError matches on that same domain and position, so
 * reordering the enum changes the codes that both functions produce.
 */
#include "Auralith/asr/ASRError.h"

namespace auralith {

namespace {
const char* caseName(ASRError::Case c) {
    switch (c) {
        case ASRError::Case::processingFailed: return "processingFailed";
        case ASRError::Case::unsupportedPlatform: return "unsupportedPlatform";
        case ASRError::Case::streamingConversionFailed: return "streamingConversionFailed";
        case ASRError::Case::fileAccessFailed: return "fileAccessFailed";
        case ASRError::Case::notInitialized: return "notInitialized";
        case ASRError::Case::invalidAudioData: return "invalidAudioData";
        case ASRError::Case::modelLoadFailed: return "modelLoadFailed";
        case ASRError::Case::modelCompilationFailed: return "modelCompilationFailed";
    }
    // Reached only when the value is not one of the listed enumerators, for example an integer
    // cast into Case.
    return "unknown";
}
}  // namespace

std::string ASRError::description() const {
    // Only streamingConversionFailed and fileAccessFailed read the cause. With no underlying error
    // the cause is empty, so their text ends right after the colon.
    const std::string cause = underlying ? underlying->description : std::string();
    switch (kind) {
        case Case::processingFailed: return "ASR processing failed: " + message;
        case Case::unsupportedPlatform: return message;
        case Case::streamingConversionFailed: return "Streaming audio conversion failed: " + cause;
        case Case::fileAccessFailed: return "Failed to access audio file at " + filePath + ": " + cause;
        case Case::notInitialized: return "AsrManager not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case Case::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
        case Case::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    }
    return {};
}

platform::Error toError(const ASRError& error) {
    // The underlying error is passed along as well as folded into the text, so the converted error
    // still carries it as its cause.
    return platform::Error::make(kASRErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description(), error.underlying);
}

bool isASRError(const platform::Error& error, ASRError::Case kind) {
    return error.is(kASRErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
