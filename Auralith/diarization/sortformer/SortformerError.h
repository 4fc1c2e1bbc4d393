/*
 * Describes a Sortformer failure as a case plus a free-text message, built through one static
 * factory per case. The two cases without detail take no argument and leave the message empty. The
 * error crosses into the platform's error type through toError, which uses the enumerator's
 * position as the code, and is recognised again with isSortformerError.
 */
#pragma once

// The error of the Sortformer diarizer family: models, state update and diarizer.

#include <string>

#include "platform/runtime/Error.h"

namespace auralith {

struct SortformerError {
    // The error codes are these positions, so inserting or reordering enumerators changes what
    // toError emits and what isSortformerError matches.
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };
    Case kind = Case::modelLoadFailed;
    std::string message;  // every case but notInitialized and invalidAudioData

    static SortformerError modelLoadFailed(std::string m) { return {Case::modelLoadFailed, std::move(m)}; }
    static SortformerError preprocessorFailed(std::string m) { return {Case::preprocessorFailed, std::move(m)}; }
    static SortformerError inferenceFailed(std::string m) { return {Case::inferenceFailed, std::move(m)}; }
    static SortformerError invalidState(std::string m) { return {Case::invalidState, std::move(m)}; }
    static SortformerError configurationError(std::string m) { return {Case::configurationError, std::move(m)}; }
    static SortformerError insufficientChunkLength(std::string m) {
        return {Case::insufficientChunkLength, std::move(m)};
    }
    static SortformerError insufficientPredsLength(std::string m) {
        return {Case::insufficientPredsLength, std::move(m)};
    }
    static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

    std::string description() const;
    // Compares both kind and message, so two errors of one case with different messages are
    // unequal.
    friend bool operator==(const SortformerError&, const SortformerError&) = default;
};

inline constexpr const char* kSortformerErrorDomain = "SortformerError";

// Domain "SortformerError", code = the case's position, the description as text.
platform::Error toError(const SortformerError& error);
bool isSortformerError(const platform::Error& error, SortformerError::Case kind);

}  // namespace auralith
