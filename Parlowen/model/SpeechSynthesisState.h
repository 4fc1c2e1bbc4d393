#pragma once

// The playback state a read-aloud engine reports, which the read-aloud
// coordinator keeps and the application coordinator arbitrates with.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace parlowen {

struct SpeechSynthesisState {
    enum class Case {
        loading,   // the sentence is current, its audio not yet playing (fetched or synthesised)
        speaking,  // the sentence is being spoken
        paused,    // playback of the sentence is paused
        idle,      // nothing loaded: at first, and after stop
        finished,  // the end was reached, a skip ran past it, or there was nothing to speak
    };

    Case kind = Case::idle;
    // loading, speaking and paused only: the zero-based index into the
    // engine's sentence list, its length, and the sentence as spoken (a
    // substring of the text given to speak).
    std::int64_t sentenceIndex = 0;
    std::int64_t totalSentences = 0;
    std::string currentText;

    static SpeechSynthesisState loading(std::int64_t index, std::int64_t total, std::string text) {
        return {Case::loading, index, total, std::move(text)};
    }
    static SpeechSynthesisState speaking(std::int64_t index, std::int64_t total, std::string text) {
        return {Case::speaking, index, total, std::move(text)};
    }
    static SpeechSynthesisState paused(std::int64_t index, std::int64_t total, std::string text) {
        return {Case::paused, index, total, std::move(text)};
    }
    static SpeechSynthesisState idle() { return {}; }
    static SpeechSynthesisState finished() { return {Case::finished, 0, 0, {}}; }

    bool hasSentence() const { return kind == Case::loading || kind == Case::speaking || kind == Case::paused; }

    friend bool operator==(const SpeechSynthesisState&, const SpeechSynthesisState&) = default;
};

std::string_view caseName(SpeechSynthesisState::Case kind);
void PrintTo(const SpeechSynthesisState& state, std::ostream* os);

}  // namespace parlowen
