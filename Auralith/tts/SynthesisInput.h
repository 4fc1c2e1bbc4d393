#pragma once

// The last cleaning of text before Kokoro synthesis.

#include <string>
#include <string_view>

#include "platform/runtime/Error.h"

namespace auralith::KokoroSynthesizer {

// Trimmed, without bracket characters, each run of white space one blank.
// Fails with TTSError.processingFailed when nothing is left to speak.
platform::Result<std::string> sanitizeInput(std::string_view text);

}  // namespace auralith::KokoroSynthesizer
