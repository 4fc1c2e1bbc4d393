#pragma once

// What the Dictation tab does, apart from its widgets: the engine choice
// behind the cloud consent, the Groq section's texts, the recognition hints,
// the counted-word suggestions and the voice commands. Qt-free; main thread
// only. Every change is one assignment to a store setting, which persists it.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/dictation/VocabularyLearner.h"
#include "Parlowen/model/DictationEngine.h"
#include "Parlowen/model/VoiceCommand.h"

namespace platform::ui {
class AlertPresenter;
}

namespace parlowen {

class PreferencesStore;

// ---- engine ----

struct EngineModeInfo {
    DictationEngineMode mode;
    std::string_view symbol;
    std::string_view title;
};
// Both modes, in declaration order.
const std::array<EngineModeInfo, 2>& engineModes();
const EngineModeInfo& info(DictationEngineMode mode);

// The recogniser dictation uses now, as the windows name it: the desktop's
// own until the on-device model is downloaded and usable.
struct RecognizerInUse {
    std::string name = "PocketSphinx";
    bool downloadedModel = false;
    friend bool operator==(const RecognizerInUse&, const RecognizerInUse&) = default;
};
// A mode's card text, naming the recogniser in use for on-device dictation.
std::string engineModeDescription(DictationEngineMode mode, const RecognizerInUse& recognizer);

// The card action: nothing for the stored mode; otherwise the consent gate
// decides, and only an accepted choice is stored. True when the mode changed.
bool selectEngineMode(DictationEngineMode mode, PreferencesStore& preferences, platform::ui::AlertPresenter& alerts,
                      std::string_view transcriptionHost);

// The Notepad transcribes with the system recogniser whatever the choice: the
// on-device model once it is downloaded (and loads), else the desktop's.
inline constexpr std::string_view kEngineFooter =
    "Pick the trade-off you prefer. You can change this any time; the next hotkey press uses the new engine. The "
    "Notepad always recognises speech on this computer, whatever you pick here, because it shows your words as you "
    "speak: with the on-device model once it is downloaded, otherwise with the desktop's recogniser.";

// ---- Groq ----

std::string_view groqModelLabel(GroqTranscriptionModel model);
inline constexpr std::array<GroqTranscriptionModel, 3> kGroqModels{
    GroqTranscriptionModel::largeV3Turbo, GroqTranscriptionModel::largeV3, GroqTranscriptionModel::distilLargeV3};
// The host name of a base URL ("https://api.groq.com" gives "api.groq.com");
// the text itself when it has no scheme.
std::string hostName(std::string_view baseURL);
std::string groqFooter(std::string_view host);

// ---- recognition hints ----

// Trims white space and line breaks at both ends.
std::string trimmedHint(std::string_view text);
// Whether Add is offered for the field's text.
bool canAddPhrase(std::string_view newPhrase);
// Adds the trimmed text at the end unless it is blank or already listed
// (exact comparison). True when the field is to be cleared (added or a
// duplicate); false for blank text, which stays.
bool addPhrase(PreferencesStore& preferences, std::string_view newPhrase);
// Removes every entry equal to `phrase`.
void removePhrase(PreferencesStore& preferences, std::string_view phrase);
// Appends the defaults missing from the list as it was, in the defaults' order.
void restoreDefaults(PreferencesStore& preferences);
std::string removePhraseAccessibleName(std::string_view phrase);

inline constexpr std::string_view kHintsFooter =
    "Words and phrases here are biased upward when Parlowen transcribes your dictation. Useful for proper nouns, "
    "technical terms, app names, and jargon the recognizer otherwise mishears. Edits take effect on the next "
    "dictation.";
inline constexpr std::string_view kHintsPlaceholder = "Add a name, term, or phrase…";

// ---- suggestions ----

inline constexpr std::ptrdiff_t kSuggestionLimit = 8;
// Nothing while learning is off (the counts stay stored).
std::vector<VocabularyLearner::Suggestion> visibleSuggestions(PreferencesStore& preferences);
std::string promoteAccessibleName(std::string_view word);
std::string promoteAccessibleHint(std::int64_t count);
std::string dismissAccessibleName(std::string_view word);

inline constexpr std::string_view kSuggestionsFooter =
    "**Stays on this computer.** Parlowen counts how often you dictate each word (not the surrounding sentences) and "
    "surfaces frequent ones here so you can promote them to Recognition Hints with one click. Counts are never sent "
    "anywhere. Turn the toggle off to stop counting; click Clear suggestions to wipe what's been collected.";
inline constexpr std::string_view kSuggestionsEmpty =
    "Parlowen will count words you dictate and surface frequently-used ones here. Use it for a bit and check back — "
    "anything you'd like the recognizer biased toward, click + to add to your hints.";

// ---- voice commands ----

struct VoiceCommandInfo {
    VoiceCommand command;
    std::string_view phrase;
    std::string_view effect;
};
const std::array<VoiceCommandInfo, 2>& voiceCommandRows();
// One assignment of the whole set with `command` added or removed.
void setVoiceCommandEnabled(PreferencesStore& preferences, VoiceCommand command, bool enabled);

inline constexpr std::string_view kVoiceCommandsFooter =
    "Say the phrase during dictation to apply its effect — the command itself isn't typed. Commands trigger whenever "
    "the phrase appears in your speech, so disable any you might say in normal conversation.";

}  // namespace parlowen
