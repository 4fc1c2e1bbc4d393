/*
 * Edits the stored per-app rule list by copy, change and store: each operation reads the whole
 * list, changes its copy and writes it back with one set, so each edit starts from what is stored
 * now rather than from a row's older copy. It also normalises the voice and hints editors' text
 * and builds the one-line summary of a rule's set overrides.
 */
#include "Parlowen/preferences/PerAppRules.h"

#include <algorithm>

#include "Parlowen/notepad/Tones.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"
#include "platform/workspace/ApplicationPicker.h"

namespace parlowen {

// A cancel or an empty id adds nothing; a bundle id that already has a rule also returns none, and
// the list is not written.
std::optional<platform::Uuid> addApp(PreferencesStore& preferences, platform::ApplicationPicker& picker) {
    auto chosen = picker.choose({kAddAppMessage, kAddAppPrompt});
    if (!chosen || chosen->id.empty()) return std::nullopt;
    PerAppRule rule;
    rule.bundleId = chosen->id;
    rule.appName = chosen->name;
    auto rules = preferences.perAppRules.get();
    for (const auto& r : rules)
        if (r.bundleId == rule.bundleId) return std::nullopt;
    // The id is read before the rule is moved into the list.
    const auto id = rule.id;
    rules.push_back(std::move(rule));
    preferences.perAppRules.set(std::move(rules));
    return id;
}

void updateRule(PreferencesStore& preferences, const platform::Uuid& id,
                const std::function<void(PerAppRule&)>& change) {
    auto rules = preferences.perAppRules.get();
    // Looks the rule up by id rather than by index, so a stale row copy still edits the right
    // rule; an unknown id writes nothing.
    auto it = std::find_if(rules.begin(), rules.end(), [&](const PerAppRule& r) { return r.id == id; });
    if (it == rules.end()) return;
    change(*it);
    preferences.perAppRules.set(std::move(rules));
}

void deleteRule(PreferencesStore& preferences, const platform::Uuid& id) {
    auto rules = preferences.perAppRules.get();
    // As in updateRule, an id no rule has leaves the list unwritten.
    auto it = std::find_if(rules.begin(), rules.end(), [&](const PerAppRule& r) { return r.id == id; });
    if (it == rules.end()) return;
    rules.erase(it);
    preferences.perAppRules.set(std::move(rules));
}

// Whitespace-only text becomes no value, so "   " clears the field instead of storing blanks.
std::optional<std::string> normalizedVoice(std::string_view text) {
    auto trimmed = platform::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The loop condition `start <= size` visits the text after the last newline, and an empty text
// once, and start = end + 1 ends it past the end. For example " alpha \n\n beta\n" gives the
// pieces " alpha ", "", " beta ", "" and keeps {"alpha", "beta"}.
std::vector<std::string> normalizedHints(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = platform::text::trim(text.substr(start, end - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

// Joins with newlines and no trailing one, so {"alpha", "beta"} gives "alpha\nbeta", which
// normalizedHints reads back unchanged.
std::string hintsEditorText(const std::vector<std::string>& hints) {
    std::string out;
    for (const auto& h : hints) out += (out.empty() ? "" : "\n") + h;
    return out;
}

// Built-ins come first, so the summary's look-up by id finds a built-in tone before a custom one
// with the same id.
std::vector<Tone> ruleTones(const PreferencesStore& preferences) {
    auto tones = builtInTones();
    for (auto& t : preferences.customTones.get()) tones.push_back(t);
    return tones;
}

// Every mode other than groq is labelled "Speed".
std::string_view engineModeLabel(DictationEngineMode mode) {
    return mode == DictationEngineMode::groq ? "Cloud (Groq)" : "Speed";
}

std::string_view readAloudEngineLabel(ReadAloudEngineKind kind) { return info(kind).label; }

// Parts are added in a fixed order and joined with " · ". A tone id that matches no tone adds
// nothing, so a rule whose only override is an unknown tone shows kNoOverrides; an empty voice is
// skipped, and the hint count is pluralised, as in "1 extra hint" or "2 extra hints".
std::string overrideSummary(const PerAppRule& rule, const std::vector<Tone>& tones) {
    std::vector<std::string> parts;
    if (rule.engineMode) parts.push_back(std::string(engineModeLabel(*rule.engineMode)) + " mode");
    if (rule.toneID) {
        auto t = std::find_if(tones.begin(), tones.end(), [&](const Tone& x) { return x.id == *rule.toneID; });
        if (t != tones.end()) parts.push_back(t->displayName + " tone");
    }
    if (rule.disableCleanUpPill) parts.emplace_back("no clean-up pill");
    if (rule.readAloudEngine) parts.push_back("read-aloud → " + std::string(readAloudEngineLabel(*rule.readAloudEngine)));
    if (rule.readAloudVoiceIdentifier && !rule.readAloudVoiceIdentifier->empty())
        parts.push_back("voice → " + *rule.readAloudVoiceIdentifier);
    if (const auto n = rule.extraContextualPhrases.size())
        parts.push_back(std::to_string(n) + " extra hint" + (n == 1 ? "" : "s"));
    if (parts.empty()) return kNoOverrides;
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}

}  // namespace parlowen
