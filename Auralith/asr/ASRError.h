#pragma once

#include <memory>
#include <string>

#include "platform/runtime/Error.h"
#include "platform/values/Url.h"

namespace auralith {

// The error of the recognisers, with the descriptions users see.
struct ASRError {
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };
    Case kind = Case::processingFailed;
    std::string message;                                  // processingFailed, unsupportedPlatform
    std::shared_ptr<const platform::Error> underlying;    // streamingConversionFailed, fileAccessFailed
    std::string filePath;                                 // fileAccessFailed: the URL's path

    static ASRError processingFailed(std::string message) { return {Case::processingFailed, std::move(message), {}, {}}; }
    static ASRError unsupportedPlatform(std::string message) {
        return {Case::unsupportedPlatform, std::move(message), {}, {}};
    }
    static ASRError streamingConversionFailed(platform::Error underlying) {
        return {Case::streamingConversionFailed, {}, std::make_shared<const platform::Error>(std::move(underlying)), {}};
    }
    static ASRError fileAccessFailed(const platform::Url& url, platform::Error underlying) {
        return {Case::fileAccessFailed, {}, std::make_shared<const platform::Error>(std::move(underlying)), url.path()};
    }
    static ASRError notInitialized() { return {Case::notInitialized, {}, {}, {}}; }
    static ASRError invalidAudioData() { return {Case::invalidAudioData, {}, {}, {}}; }
    static ASRError modelLoadFailed() { return {Case::modelLoadFailed, {}, {}, {}}; }
    static ASRError modelCompilationFailed() { return {Case::modelCompilationFailed, {}, {}, {}}; }

    std::string description() const;
};

inline constexpr const char* kASRErrorDomain = "ASRError";

// Domain "ASRError", code = the case's position, the description as text,
// the underlying error (when the case has one) kept as the cause.
platform::Error toError(const ASRError& error);
bool isASRError(const platform::Error& error, ASRError::Case kind);

}  // namespace auralith
