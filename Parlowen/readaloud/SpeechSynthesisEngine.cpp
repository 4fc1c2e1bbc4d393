/*
 * Formats the read-aloud rate for labels and assistive text, and implements the shared engine
 * behaviour. setState reports the playback state only when it changes. SentenceListEngine routes
 * its six skips through the shared sentence model's free functions. Each skip reads the sentences,
 * the current index and, for timed skips, the rate from the subclass. It then hands the chosen
 * outcome to restartSentence or finishAfterSkip.
 */
#include "Parlowen/readaloud/SpeechSynthesisEngine.h"

#include <fmt/format.h>

#include "platform/speechsynth/SpeechSynthesizer.h"

namespace parlowen {

namespace {

// The speed the user hears, as a multiple of the voice's normal speed; the
// cloud voices' own scales are shown as stored.
float shownRate(ReadAloudEngineKind engine, float rate) {
    // For the on-device voice, the rate is doubled and clamped to 0.5–2: 0.5 shows as 1.00 and 1.5
    // shows as 2.00. Cloud rates pass through unchanged.
    switch (engine) {
        case ReadAloudEngineKind::kokoro: return onDeviceVoiceSpeed(rate);
        case ReadAloudEngineKind::appleSpeech: return platform::speechRateMultiple(rate);
        case ReadAloudEngineKind::openai:
        case ReadAloudEngineKind::cartesia:
        case ReadAloudEngineKind::elevenlabs: return rate;
    }
    // Reached only for a value outside the listed enumerators.
    return rate;
}

}  // namespace

std::string readAloudRateText(ReadAloudEngineKind engine, float rate) {
    // For example, rate 0.5 on the on-device voice gives "1.00x".
    return fmt::format("{:.2f}x", shownRate(engine, rate));
}

std::string readAloudRateDescription(ReadAloudEngineKind engine, float rate) {
    return fmt::format("{:.2f} times normal", shownRate(engine, rate));
}

void SpeechSynthesisEngine::setState(SpeechSynthesisState state) {
    // An equal state stores nothing and calls nothing, so observers see only changes.
    if (state == state_) return;
    state_ = std::move(state);
    // A copy: the callback may replace or clear itself.
    if (auto callback = onStateChange) callback(state_);
}

void SentenceListEngine::apply(SentenceSkip skip) {
    // `none` leaves playback untouched.
    switch (skip.kind) {
        case SentenceSkip::Kind::none: return;
        case SentenceSkip::Kind::restart: restartSentence(skip.index); return;
        case SentenceSkip::Kind::finish: finishAfterSkip(); return;
    }
}

void SentenceListEngine::skipForwardSentence() {
    // The qualified parlowen:: name calls the free sentence-model function, not this member of the
    // same name.
    apply(parlowen::skipForwardSentence(skipSentences(), skipCurrentIndex()));
}
void SentenceListEngine::skipBackSentence() { apply(parlowen::skipBackSentence(skipSentences(), skipCurrentIndex())); }
void SentenceListEngine::skipForwardParagraph() {
    apply(parlowen::skipForwardParagraph(skipSentences(), skipCurrentIndex()));
}
void SentenceListEngine::skipBackParagraph() {
    apply(parlowen::skipBackParagraph(skipSentences(), skipCurrentIndex()));
}
void SentenceListEngine::skipForward(double seconds) {
    apply(parlowen::skipForward(skipSentences(), skipCurrentIndex(), seconds, skipRate()));
}
void SentenceListEngine::skipBack(double seconds) {
    apply(parlowen::skipBack(skipSentences(), skipCurrentIndex(), seconds, skipRate()));
}

}  // namespace parlowen
