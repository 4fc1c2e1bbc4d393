/*
 * Turns an LSEENDError into a platform::Error with domain kLSEENDErrorDomain, the case's enum
 * position as code, the case's spelling as name and description() as text. isLSEENDError tests a
 * platform::Error for one case by that domain and code.
 */
#include "Auralith/diarization/lseend/LSEENDError.h"

namespace auralith {

namespace {
const char* caseName(LSEENDError::Case c) {
    switch (c) {
        case LSEENDError::Case::initializationFailed: return "initializationFailed";
        case LSEENDError::Case::inferenceFailed: return "inferenceFailed";
        case LSEENDError::Case::invalidInputSize: return "invalidInputSize";
        case LSEENDError::Case::notInitialized: return "notInitialized";
    }
    return "unknown";
}
}  // namespace

std::string LSEENDError::description() const {
    // notInitialized carries no message, so it gets a fixed generic text; every other case returns
    // its own message, even an empty one.
    if (kind == Case::notInitialized)
        return "The operation couldn\u2019t be completed. (Auralith.LSEENDError error 3.)";
    return message;
}

platform::Error toError(const LSEENDError& error) {
    return platform::Error::make(kLSEENDErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isLSEENDError(const platform::Error& error, LSEENDError::Case kind) {
    return error.is(kLSEENDErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
