/*
 * Names each playback case for printing and lets GoogleTest print a state as that name, followed
 * by index, total and quoted text when the case carries a sentence.
 */
#include "Parlowen/model/SpeechSynthesisState.h"

namespace parlowen {

std::string_view caseName(SpeechSynthesisState::Case kind) {
    switch (kind) {
        case SpeechSynthesisState::Case::loading: return "loading";
        case SpeechSynthesisState::Case::speaking: return "speaking";
        case SpeechSynthesisState::Case::paused: return "paused";
        case SpeechSynthesisState::Case::idle: return "idle";
        case SpeechSynthesisState::Case::finished: return "finished";
    }
    // Reached only for a value outside the five enumerators.
    return "idle";
}

void PrintTo(const SpeechSynthesisState& state, std::ostream* os) {
    *os << caseName(state.kind);
    if (state.hasSentence())
        *os << "(" << state.sentenceIndex << "/" << state.totalSentences << " \"" << state.currentText << "\")";
}

}  // namespace parlowen
