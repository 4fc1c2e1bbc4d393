/*
 * Implements the Dictation tab's logic over PreferencesStore: fixed tables for the engine cards
 * and voice-command rows, the card, cloud and accessibility texts, and edits to the hint list and
 * voice-command set. Each edit reads a setting's whole value, changes the copy and writes it back
 * with one set call. Engine selection passes through confirmCloudDictation before anything is
 * stored, and suggestions come from a VocabularyLearner built over the same store on each call.
 */
#include "Parlowen/preferences/DictationSettings.h"

#include <algorithm>
#include <set>

#include "Parlowen/notepad/CloudConsent.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"

namespace parlowen {

// Built once on first call; the entry order is the card order and also the order that info()
// indexes.
const std::array<EngineModeInfo, 2>& engineModes() {
    static const std::array<EngineModeInfo, 2> modes{{
        {DictationEngineMode::speed, "hare.fill", "Speed"},
        {DictationEngineMode::groq, "cloud.fill", "Cloud (Groq)"},
    }};
    return modes;
}

// Indexes by the mode's numeric value, so the positions in engineModes must match the
// enumeration's values.
const EngineModeInfo& info(DictationEngineMode mode) { return engineModes()[static_cast<std::size_t>(mode)]; }

std::string engineModeDescription(DictationEngineMode mode, const RecognizerInUse& recognizer) {
    switch (mode) {
        case DictationEngineMode::speed:
            // The desktop's recogniser comes with the system; the better model is a download.
            if (recognizer.downloadedModel)
                return recognizer.name + ", on-device, downloaded. Streams as you talk.";
            return recognizer.name + ", on-device. Streams as you talk. Less accurate on proper nouns and jargon.";
        case DictationEngineMode::groq:
            return "Top-quality cloud transcription through Groq. Needs a free Groq API key — typically a few cents per "
                   "hour of use. Best choice for accented English or noisy rooms. In the Notepad's word-by-word live "
                   "view, Quon uses the on-device recognizer instead.";
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

bool selectEngineMode(DictationEngineMode mode, PreferencesStore& preferences, platform::ui::AlertPresenter& alerts,
                      std::string_view transcriptionHost) {
    // Re-choosing the stored mode returns before the consent gate, so no alert is shown and
    // nothing is written.
    if (mode == preferences.dictationEngineMode.get()) return false;
    // A refusal leaves the stored mode as it was.
    if (!confirmCloudDictation(mode, preferences, alerts, transcriptionHost)) return false;
    preferences.dictationEngineMode.set(mode);
    return true;
}

std::string_view groqModelLabel(GroqTranscriptionModel model) {
    switch (model) {
        case GroqTranscriptionModel::largeV3Turbo: return "Whisper Large v3 Turbo (recommended)";
        case GroqTranscriptionModel::largeV3: return "Whisper Large v3";
        case GroqTranscriptionModel::distilLargeV3: return "Distil Whisper Large v3 (English only)";
    }
    return {};
}

std::string hostName(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (auto colon = url.rfind(':'); colon != std::string_view::npos && url.find(']') == std::string_view::npos)
        url = url.substr(0, colon);
    return std::string(url);
}

std::string groqFooter(std::string_view host) {
    return "Each dictation press POSTs a small WAV to " + std::string(host) +
           ". Sub-second round-trip on short utterances. You pay Groq directly; Parlowen isn't in the billing path. "
           "The notepad surface falls back to the on-device recognizer (Groq doesn't stream).";
}

std::string trimmedHint(std::string_view s) { return platform::text::trim(s); }

bool canAddPhrase(std::string_view newPhrase) { return !trimmedHint(newPhrase).empty(); }

// A duplicate returns true without writing, so the field clears and the list keeps one copy;
// comparison is exact, so a phrase differing only in case is added as new.
bool addPhrase(PreferencesStore& preferences, std::string_view newPhrase) {
    auto phrase = trimmedHint(newPhrase);
    if (phrase.empty()) return false;
    auto list = preferences.dictationContextualPhrases.get();
    if (std::find(list.begin(), list.end(), phrase) == list.end()) {
        list.push_back(std::move(phrase));
        preferences.dictationContextualPhrases.set(std::move(list));
    }
    return true;
}

// Writes back even when no entry matched.
void removePhrase(PreferencesStore& preferences, std::string_view phrase) {
    auto list = preferences.dictationContextualPhrases.get();
    std::erase(list, std::string(phrase));
    preferences.dictationContextualPhrases.set(std::move(list));
}

// Membership is checked against the list as read once at the start, while each missing default is
// appended with its own read and write; when every default is present nothing is written.
void restoreDefaults(PreferencesStore& preferences) {
    const auto defaults = preferences.defaultContextualPhrases();
    const auto current = preferences.dictationContextualPhrases.get();
    const std::set<std::string> present(current.begin(), current.end());
    for (const auto& d : defaults) {
        if (present.count(d)) continue;
        auto list = preferences.dictationContextualPhrases.get();
        list.push_back(d);
        preferences.dictationContextualPhrases.set(std::move(list));
    }
}

std::string removePhraseAccessibleName(std::string_view phrase) {
    return "Remove phrase " + std::string(phrase) + " from recognition hints";
}

std::vector<VocabularyLearner::Suggestion> visibleSuggestions(PreferencesStore& preferences) {
    // Returns before constructing a learner, so no counts are read while learning is off.
    if (!preferences.learnFromDictation.get()) return {};
    // Asks for at most kSuggestionLimit (8) entries; their ordering comes from VocabularyLearner.
    return VocabularyLearner(preferences).suggestions(kSuggestionLimit);
}

std::string promoteAccessibleName(std::string_view word) {
    return "Promote " + std::string(word) + " to recognition hints";
}
std::string promoteAccessibleHint(std::int64_t count) { return "Used " + std::to_string(count) + " times"; }
std::string dismissAccessibleName(std::string_view word) { return "Dismiss suggestion " + std::string(word); }

const std::array<VoiceCommandInfo, 2>& voiceCommandRows() {
    static const std::array<VoiceCommandInfo, 2> rows{{
        {VoiceCommand::scratchThat, "“Scratch that”", "Deletes the previous sentence."},
        {VoiceCommand::deleteThat, "“Delete that”", "Deletes the previous word."},
    }};
    return rows;
}

// Inserting a command already present or erasing an absent one leaves the set unchanged, yet set
// is still called with the whole set.
void setVoiceCommandEnabled(PreferencesStore& preferences, VoiceCommand command, bool enabled) {
    auto set = preferences.enabledVoiceCommands.get();
    if (enabled)
        set.insert(command);
    else
        set.erase(command);
    preferences.enabledVoiceCommands.set(std::move(set));
}

}  // namespace parlowen
