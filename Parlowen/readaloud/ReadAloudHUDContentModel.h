#pragma once

// The rules of what the read-aloud panel's content draws and how its
// controls act, apart from its widgets (views/ReadAloudHUDContent.h): the
// texts per mode, the badges, the transport buttons, the voice menu's
// selection, the rate slider's sync with the model, the keys, and the mark
// chips. Main thread only.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/readaloud/ReadAloudHUD.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

namespace platform {
class Pasteboard;
}

namespace parlowen {

struct ReadAloudHUDContentModel {
    using Mode = ReadAloudUIState::Mode;
    using Action = std::function<void()> ReadAloudHUDActions::*;

    static constexpr const char* kEmptySentence = "\u2026";
    static constexpr const char* kMarksLabel = "Smoothed-over details in this sentence";
    static constexpr const char* kMascotImage = "quon-reading";
    static constexpr const char* kSummaryBadge = "Summary";
    static constexpr const char* kSummaryBadgeSymbol = "text.append";
    static constexpr const char* kSummaryBadgeLabel = "Reading an on-device summary";
    static constexpr const char* kCloudBadgeSymbol = "lock.open.fill";
    static constexpr const char* kVoiceHelp = "Change voice";
    static constexpr const char* kVoiceDot = "\u00B7";
    static constexpr const char* kSpeechRateLabel = "Speech rate";
    static constexpr const char* kSlowSymbol = "tortoise.fill";
    static constexpr const char* kFastSymbol = "hare.fill";
    // The system voice's rate range.
    static constexpr float kMinimumRate = 0.0f;
    static constexpr float kMaximumRate = 1.0f;

    // The panel's name of each engine.
    static std::string engineName(ReadAloudEngineKind kind);

    // "5 / 12" for index 4 of 12; none while there are no sentences.
    static std::optional<std::string> counterText(std::int64_t sentenceIndex, std::int64_t totalSentences);
    static std::string sentenceText(const std::string& currentText);
    static double mascotOpacity(Mode mode);
    static std::string mascotLabel(Mode mode);

    // The status line: its text, whether a progress indicator leads it and
    // whether it is drawn in the accent (else secondary). The indicator
    // spins, except while the on-device voice's model downloads: then it
    // fills to the whole per cent that has arrived.
    struct Status {
        std::string text;
        bool progress = false;
        bool accent = true;
        std::optional<int> percent;
        friend bool operator==(const Status&, const Status&) = default;
    };
    static Status status(Mode mode, bool kokoroInitializing, std::optional<double> downloadFraction = std::nullopt);
    // What follows the status text, each only while it applies.
    struct StatusExtras {
        bool summaryBadge = false;
        bool voicePart = false;
        // With `voicePart`: a menu of the voices, else the name as text.
        bool voiceMenu = false;
        std::optional<std::string> cloudBadge;   // the engine's name
        std::optional<std::string> switchedNote;  // "· switched from <name>"
        friend bool operator==(const StatusExtras&, const StatusExtras&) = default;
    };
    static StatusExtras statusExtras(Mode mode, bool isSummary, const std::string& voiceName,
                                     const std::vector<VoicePickerEntry>& voices, ReadAloudEngineKind activeEngine,
                                     std::optional<ReadAloudEngineKind> downgradedFrom);
    static std::string cloudBadgeHelp(const std::string& engine);
    static std::string cloudBadgeAccessibilityLabel(const std::string& engine);
    static std::string switchedNoteHelp(const std::string& engine);
    static std::string voiceAccessibilityLabel(const std::string& voiceName);
    // The voice the menu shows as chosen: the model's, else the first entry.
    static std::optional<std::string> voiceSelection(const std::optional<std::string>& voiceIdentifier,
                                                     const std::vector<VoicePickerEntry>& voices);

    struct TransportButton {
        const char* objectName;
        const char* symbol;
        Action action;
        const char* help;
        const char* label;
    };
    // The eight buttons, in their order; the fourth shows the play form while paused.
    static std::array<TransportButton, 8> transport(bool paused);

    // "0.75x" and "0.75 times normal", as the engine that reads speaks the
    // rate (the on-device voice's multiple of normal speed: "1.50x").
    static std::string rateText(float rate, ReadAloudEngineKind engine = ReadAloudEngineKind::appleSpeech);
    static std::string rateAccessibilityValue(float rate,
                                              ReadAloudEngineKind engine = ReadAloudEngineKind::appleSpeech);

    enum class Key { left, right, space };
    // The action a key press runs; Shift turns the arrows into paragraph skips.
    static Action keyAction(Key key, bool shift);
};

// The rate slider's position, kept in step with the model: taken on
// appearance; after that a model rate moves it only when it differs from the
// slider by more than 0.001, so a snapshot that echoes the rate the user just
// chose leaves it alone. A drag moves only the slider; its release hands the
// value on once.
class RateSliderSync {
public:
    static constexpr float kTolerance = 0.001f;

    float value() const { return sliderRate_; }
    void appear(float modelRate);
    // True when the slider moved.
    bool modelRateChanged(float modelRate);
    void drag(float value) { sliderRate_ = value; }
    void release(const std::function<void(float)>& setRate) const;

private:
    float sliderRate_ = 0.5f;
    std::optional<float> lastModelRate_;
};

// One mark chip: copies the mark's literal and says "Copied" for 1.2 seconds.
// A click while it says so copies again and starts a further wait; the first
// wait to end clears the flag.
class SpeechMarkChipModel {
public:
    static constexpr platform::Duration kCopiedFor = std::chrono::milliseconds(1200);

    SpeechMarkChipModel(SpeechMark mark, platform::Pasteboard& pasteboard, platform::Executor& main);
    ~SpeechMarkChipModel();
    SpeechMarkChipModel(const SpeechMarkChipModel&) = delete;
    SpeechMarkChipModel& operator=(const SpeechMarkChipModel&) = delete;

    const SpeechMark& mark() const { return mark_; }
    platform::Observable<bool> copied{false};

    void click();

    std::string symbol() const;
    std::string text() const;
    std::string help() const;
    std::string accessibilityLabel() const;

    static std::string kindSymbol(SpeechMark::Kind kind);
    static std::string kindWord(SpeechMark::Kind kind);

private:
    SpeechMark mark_;
    platform::Pasteboard& pasteboard_;
    platform::Executor& main_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
