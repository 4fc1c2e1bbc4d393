/*
 * Pure helpers that turn the HUD model's values into the panel's texts, badges, transport buttons
 * and key bindings, plus two small stateful helpers. `RateSliderSync` stops repeated snapshots
 * from fighting a slider the user is moving, and sends the slider's rate when it is released.
 * `SpeechMarkChipModel` copies a mark's literal text to the pasteboard and shows "Copied" until a
 * coroutine on the main executor clears it after `kCopiedFor`.
 */
#include "Parlowen/readaloud/ReadAloudHUDContentModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/runtime/Task.h"

namespace parlowen {

using Mode = ReadAloudUIState::Mode;
using A = ReadAloudHUDActions;

std::string ReadAloudHUDContentModel::engineName(ReadAloudEngineKind kind) {
    return std::string(info(kind).voicesName);
}

// The index is zero-based and shown one-based: index 0 of 12 gives "1 / 12"; with no sentences
// there is no counter.
std::optional<std::string> ReadAloudHUDContentModel::counterText(std::int64_t sentenceIndex,
                                                                 std::int64_t totalSentences) {
    if (totalSentences < 1) return std::nullopt;
    return fmt::format("{} / {}", sentenceIndex + 1, totalSentences);
}

std::string ReadAloudHUDContentModel::sentenceText(const std::string& currentText) {
    return currentText.empty() ? kEmptySentence : currentText;
}

double ReadAloudHUDContentModel::mascotOpacity(Mode mode) { return mode == Mode::paused ? 0.55 : 1.0; }

std::string ReadAloudHUDContentModel::mascotLabel(Mode mode) {
    return mode == Mode::paused ? "Quon paused" : "Quon reading";
}

ReadAloudHUDContentModel::Status ReadAloudHUDContentModel::status(Mode mode, bool kokoroInitializing,
                                                                 std::optional<double> downloadFraction) {
    switch (mode) {
        case Mode::summarizing: return {"summarizing\u2026", true, true};
        case Mode::loading: {
            // Loading without Kokoro setup has no percentage.
            if (!kokoroInitializing) return {"loading\u2026", true, true};
            Status preparing{"downloading Quon voices\u2026", true, true};
            // Rounded down, so it shows 100 only once everything is there.
            if (downloadFraction && std::isfinite(*downloadFraction))
                preparing.percent = static_cast<int>(std::floor(std::clamp(*downloadFraction, 0.0, 1.0) * 100));
            return preparing;
        }
        case Mode::paused: return {"paused", false, false};
        case Mode::speaking:
        // Hidden shares the speaking status, since the panel is not shown then anyway.
        case Mode::hidden: return {"reading", false, true};
    }
    return {"reading", false, true};
}

ReadAloudHUDContentModel::StatusExtras ReadAloudHUDContentModel::statusExtras(
    Mode mode, bool isSummary, const std::string& voiceName, const std::vector<VoicePickerEntry>& voices,
    ReadAloudEngineKind activeEngine, std::optional<ReadAloudEngineKind> downgradedFrom) {
    StatusExtras extras;
    // Summarising and loading show no extras; paused shows only the summary badge.
    if (mode == Mode::summarizing || mode == Mode::loading) return extras;
    extras.summaryBadge = isSummary;
    if (mode == Mode::paused) return extras;
    extras.voicePart = !voiceName.empty();
    // The voice menu needs both a voice name and at least one entry to choose from.
    extras.voiceMenu = extras.voicePart && !voices.empty();
    if (isCloud(activeEngine)) extras.cloudBadge = engineName(activeEngine);
    // The note starts with a middle dot so it reads as a continuation of the status line.
    if (downgradedFrom) extras.switchedNote = "\u00B7 switched from " + engineName(*downgradedFrom);
    return extras;
}

std::string ReadAloudHUDContentModel::cloudBadgeHelp(const std::string& engine) {
    return "This engine sends your selection to " + engine + "'s servers. Click for details.";
}

std::string ReadAloudHUDContentModel::cloudBadgeAccessibilityLabel(const std::string& engine) {
    return "Cloud engine: " + engine + ". Tap for privacy details.";
}

std::string ReadAloudHUDContentModel::switchedNoteHelp(const std::string& engine) {
    return "This selection was large \u2014 Parlowen used the system voice to keep your " + engine +
           " bill predictable. Disable in Preferences \u2192 Read-Aloud.";
}

std::string ReadAloudHUDContentModel::voiceAccessibilityLabel(const std::string& voiceName) {
    return "Voice: " + voiceName;
}

std::optional<std::string> ReadAloudHUDContentModel::voiceSelection(const std::optional<std::string>& voiceIdentifier,
                                                                    const std::vector<VoicePickerEntry>& voices) {
    // An explicit identifier wins; otherwise the first listed voice is selected, and with no
    // voices nothing is.
    if (voiceIdentifier) return voiceIdentifier;
    if (voices.empty()) return std::nullopt;
    return voices.front().id;
}

// Eight buttons in a fixed order, the back skips first and stop last; only the pause button's
// symbol and texts depend on `paused`. Each entry holds an id, a symbol, the action member it
// calls, help text and an accessibility label.
std::array<ReadAloudHUDContentModel::TransportButton, 8> ReadAloudHUDContentModel::transport(bool paused) {
    return {{
        {"skipBack15s", "gobackward.15", &A::skipBack15s,
         "Skip back about 15 seconds (rounds to the nearest sentence so audio doesn't cut mid-word)",
         "Skip back 15 seconds"},
        {"skipBackParagraph", "backward.end.fill", &A::skipBackParagraph,
         "Jump back to the start of the previous paragraph (Shift+\u2190)", "Previous paragraph"},
        {"skipBackSentence", "backward.fill", &A::skipBackSentence,
         "Jump back to the start of the previous sentence (\u2190)", "Previous sentence"},
        {"togglePause", paused ? "play.fill" : "pause.fill", &A::togglePause,
         paused ? "Resume reading (Space)" : "Pause reading (Space)",
         paused ? "Resume read-aloud" : "Pause read-aloud"},
        {"skipForwardSentence", "forward.fill", &A::skipForwardSentence, "Skip to the next sentence (\u2192)",
         "Next sentence"},
        {"skipForwardParagraph", "forward.end.fill", &A::skipForwardParagraph,
         "Skip to the next paragraph (Shift+\u2192)", "Next paragraph"},
        {"skipForward30s", "goforward.30", &A::skipForward30s,
         "Skip forward about 30 seconds (rounds to the nearest sentence so audio doesn't cut mid-word)",
         "Skip forward 30 seconds"},
        {"stop", "stop.fill", &A::stop, "Stop reading", "Stop read-aloud"},
    }};
}

std::string ReadAloudHUDContentModel::rateText(float rate, ReadAloudEngineKind engine) {
    return readAloudRateText(engine, rate);
}

std::string ReadAloudHUDContentModel::rateAccessibilityValue(float rate, ReadAloudEngineKind engine) {
    return readAloudRateDescription(engine, rate);
}

// Shift turns a sentence skip into a paragraph skip, matching the shortcuts named in the buttons'
// help.
ReadAloudHUDContentModel::Action ReadAloudHUDContentModel::keyAction(Key key, bool shift) {
    switch (key) {
        case Key::left: return shift ? &A::skipBackParagraph : &A::skipBackSentence;
        case Key::right: return shift ? &A::skipForwardParagraph : &A::skipForwardSentence;
        case Key::space: return &A::togglePause;
    }
    // Reached only for a key outside the enum.
    return &A::togglePause;
}

// ---- RateSliderSync ----

void RateSliderSync::appear(float modelRate) {
    // Both are set, so the first snapshot that repeats this rate is not taken as a change.
    sliderRate_ = modelRate;
    lastModelRate_ = modelRate;
}

bool RateSliderSync::modelRateChanged(float modelRate) {
    // Only a change of the model's rate counts, not every snapshot that repeats it.
    if (lastModelRate_ == modelRate) return false;
    lastModelRate_ = modelRate;
    // The last model rate is recorded even when the slider is kept, and a change within
    // `kTolerance` does not move the slider.
    if (std::fabs(modelRate - sliderRate_) <= kTolerance) return false;
    sliderRate_ = modelRate;
    return true;
}

void RateSliderSync::release(const std::function<void(float)>& setRate) const {
    // Sends the slider's rate, not the model's; does nothing when no `setRate` action was given.
    if (setRate) setRate(sliderRate_);
}

// ---- SpeechMarkChipModel ----

namespace {

platform::Task<void> clearCopiedLater(std::weak_ptr<void> alive, platform::Observable<bool> copied,
                                      platform::Duration wait) {
    (void)co_await platform::sleepFor(wait);
    // An expired pointer means the chip model was destroyed during the wait, so the flag is left
    // alone.
    if (alive.expired()) co_return;
    copied.set(false);
}

}  // namespace

SpeechMarkChipModel::SpeechMarkChipModel(SpeechMark mark, platform::Pasteboard& pasteboard, platform::Executor& main)
    : mark_(std::move(mark)), pasteboard_(pasteboard), main_(main) {}

// Ending the lifetime expires the weak pointers held by pending waits.
SpeechMarkChipModel::~SpeechMarkChipModel() { lifetime_.end(); }

void SpeechMarkChipModel::click() {
    // The pasteboard is cleared before the literal is written, so only the plain string is left on
    // it.
    pasteboard_.clearContents();
    pasteboard_.setString(mark_.literal);
    copied.set(true);
    // Each click starts its own wait; whichever ends first clears the flag.
    (void)platform::spawn(main_, clearCopiedLater(lifetime_.weak(), copied, kCopiedFor));
}

// While `copied` is set, the icon and text show a checkmark and "Copied" instead of the mark.
std::string SpeechMarkChipModel::symbol() const { return copied.get() ? "checkmark" : kindSymbol(mark_.kind); }
std::string SpeechMarkChipModel::text() const { return copied.get() ? "Copied" : mark_.label; }
std::string SpeechMarkChipModel::help() const { return "Copy " + kindWord(mark_.kind) + ": " + mark_.literal; }

std::string SpeechMarkChipModel::accessibilityLabel() const {
    return kindWord(mark_.kind) + ", " + mark_.label + ". Tap to copy.";
}

std::string SpeechMarkChipModel::kindSymbol(SpeechMark::Kind kind) {
    switch (kind) {
        case SpeechMark::Kind::link: return "link";
        case SpeechMark::Kind::path: return "doc";
        case SpeechMark::Kind::code: return "chevron.left.forwardslash.chevron.right";
        case SpeechMark::Kind::email: return "envelope";
        case SpeechMark::Kind::opaque: return "number";
    }
    // Reached only for a kind outside the enum.
    return "number";
}

std::string SpeechMarkChipModel::kindWord(SpeechMark::Kind kind) {
    switch (kind) {
        case SpeechMark::Kind::link: return "link";
        case SpeechMark::Kind::path: return "file path";
        case SpeechMark::Kind::code: return "code";
        case SpeechMark::Kind::email: return "email";
        case SpeechMark::Kind::opaque: return "identifier";
    }
    return "identifier";
}

}  // namespace parlowen
