/*
 * Trims the input, removes each grapheme cluster that is exactly a bracket character, collapses
 * white-space runs to one space and trims again, failing with processingFailed if nothing is left
 * after either check.
 */
#include "Auralith/tts/SynthesisInput.h"

#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;

platform::Result<std::string> KokoroSynthesizer::sanitizeInput(std::string_view input) {
    const std::string_view trimmed = text::trimmedView(input);
    if (trimmed.empty()) return platform::fail(toError(TTSError::processingFailed("Input text is empty")));

    std::string unbracketed;
    unbracketed.reserve(trimmed.size());
    const auto bounds = text::graphemeBoundaries(trimmed);
    // Whole clusters are compared, so a bracket carrying a combining mark is a different cluster
    // and is kept.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = trimmed.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (!TtsConstants::bracketCharacters().contains(character)) unbracketed.append(character);
    }
    std::string cleaned = text::trim(TtsConstants::whitespaceRegex().replaceAll(unbracketed, " "));
    if (cleaned.empty())
        return platform::fail(toError(TTSError::processingFailed("Input text is empty after stripping parentheses")));
    return cleaned;
}

}  // namespace auralith
