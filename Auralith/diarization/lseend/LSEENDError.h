#pragma once

// The one error of the LS-EEND diarizer family: model loading, prediction,
// input copies and the diarizer itself. The message is the description.

#include <string>

#include "platform/runtime/Error.h"

namespace auralith {

struct LSEENDError {
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };
    Case kind = Case::initializationFailed;
    std::string message;  // every case but notInitialized

    static LSEENDError initializationFailed(std::string m) { return {Case::initializationFailed, std::move(m)}; }
    static LSEENDError inferenceFailed(std::string m) { return {Case::inferenceFailed, std::move(m)}; }
    static LSEENDError invalidInputSize(std::string m) { return {Case::invalidInputSize, std::move(m)}; }
    static LSEENDError notInitialized() { return {Case::notInitialized, {}}; }

    // The message; notInitialized has none of its own and reads as the
    // platform's generic text.
    std::string description() const;
    friend bool operator==(const LSEENDError&, const LSEENDError&) = default;
};

inline constexpr const char* kLSEENDErrorDomain = "LSEENDError";

// Domain "LSEENDError", code = the case's position.
platform::Error toError(const LSEENDError& error);
bool isLSEENDError(const platform::Error& error, LSEENDError::Case kind);

}  // namespace auralith
