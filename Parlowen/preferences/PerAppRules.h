#pragma once

// The per-application rules as the Per-App tab edits them: adding a rule for
// a chosen application, one field of one rule at a time, deleting, and the
// one-line summary of a rule's overrides. Qt-free; main thread only. Edits
// find their rule by id and change only their own field, so two edits made
// in one turn from the same row both land.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/model/Tone.h"
#include "Parlowen/services/settings/PerAppRule.h"

namespace platform {
class ApplicationPicker;
}

namespace parlowen {

class PreferencesStore;

inline constexpr const char* kAddAppMessage = "Choose an app to add a per-app rule for.";
inline constexpr const char* kAddAppPrompt = "Choose";

// Runs the chooser; appends a rule for the chosen application (its
// desktop-file id and the name the menu shows) unless cancelled or the
// identifier already has one. Returns the added rule's id.
std::optional<platform::Uuid> addApp(PreferencesStore& preferences, platform::ApplicationPicker& picker);

// Applies `change` to the rule with `id` and stores the list (one write);
// nothing when no rule has that id any more.
void updateRule(PreferencesStore& preferences, const platform::Uuid& id,
                const std::function<void(PerAppRule&)>& change);
void deleteRule(PreferencesStore& preferences, const platform::Uuid& id);

// The editors' normalisation: a voice field's trimmed text or none; a hints
// editor's non-empty trimmed lines.
std::optional<std::string> normalizedVoice(std::string_view text);
std::vector<std::string> normalizedHints(std::string_view text);
std::string hintsEditorText(const std::vector<std::string>& hints);

// The built-in tones, then the custom ones.
std::vector<Tone> ruleTones(const PreferencesStore& preferences);
std::string_view engineModeLabel(DictationEngineMode mode);
std::string_view readAloudEngineLabel(ReadAloudEngineKind kind);
std::string overrideSummary(const PerAppRule& rule, const std::vector<Tone>& tones);

inline constexpr const char* kNoOverrides = "No overrides yet — expand to configure";
inline constexpr const char* kUseGlobalDefault = "Use global default";
inline constexpr std::string_view kPerAppFooter =
    "Apply different defaults when dictating into specific apps — engine mode, default clean-up tone, extra "
    "recognition hints, and whether the clean-up pill appears. The first matching rule wins; drag (coming later) to "
    "reorder.";
inline constexpr std::string_view kNoRules = "No per-app rules yet. Click “Add App…” to set defaults for specific apps.";
inline constexpr std::string_view kVoiceCaption =
    "Engine-specific id (e.g. `af_heart` for Quon voices; an espeak-ng voice such as `gmw/en-US` for the system voice). "
    "Leave blank for the engine's default.";
inline constexpr std::string_view kHintsCaption =
    "One hint per line. Added to your global recognition hints when dictating into this app.";

}  // namespace parlowen
