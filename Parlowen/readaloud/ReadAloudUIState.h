#pragma once

// What the read-aloud coordinator publishes for the read-aloud panel after
// every change the panel shows: a plain value, copied across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/readaloud/SpeechMark.h"

namespace parlowen {

// One entry of the panel's voice picker.
struct VoicePickerEntry {
    std::string id;           // handed to setVoice
    std::string displayName;  // shown in the picker

    friend bool operator==(const VoicePickerEntry&, const VoicePickerEntry&) = default;
};

// The snapshot the read-aloud panel receives.
struct ReadAloudUIState {
    enum class Mode { hidden, summarizing, loading, speaking, paused };

    Mode mode = Mode::hidden;
    std::int64_t sentenceIndex = 0;
    std::int64_t totalSentences = 0;
    std::string currentText;
    std::vector<SpeechMark> currentMarks;
    std::string voiceName;
    std::optional<std::string> voiceIdentifier;
    std::vector<VoicePickerEntry> availableVoices;
    float rate = 0.5f;
    ReadAloudEngineKind activeEngine = ReadAloudEngineKind::appleSpeech;
    std::optional<ReadAloudEngineKind> downgradedFromEngine;
    bool kokoroInitializing = false;
    // While the on-device voice prepares and its model downloads: how much
    // of it has arrived, 0 to 1.
    std::optional<double> kokoroDownloadFraction;
    bool isSummary = false;

    friend bool operator==(const ReadAloudUIState&, const ReadAloudUIState&) = default;
};

}  // namespace parlowen
