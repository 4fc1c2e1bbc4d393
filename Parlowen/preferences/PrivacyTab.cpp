/*
 * Builds the Privacy tab's display rows from fixed texts, the read-aloud engine table, the product
 * links and live preference counts. PrivacyTabModel holds the keychain summary as an observable
 * and refreshes it on every appear(). Each refresh runs as a coroutine on the main executor and is
 * guarded by a weak lifetime token. On the first appear() only, the model also subscribes to the
 * crash-report switch. The destructor ends the lifetime, so a refresh still waiting on the
 * keychain drops its result instead of writing into the destroyed model.
 */
#include "Parlowen/preferences/PrivacyTab.h"

#include "Parlowen/readaloud/ReadAloudEngines.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/values/Url.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

// An entry in voiceHosts wins. Otherwise the engine row's default address is parsed and only its
// host part is returned. If the row has no address, the parse fails or the URL has no host, the
// result is an empty string, and that empty string goes verbatim into the cloud row's sentence.
std::string ProductLinks::voiceHost(ReadAloudEngineKind kind) const {
    if (auto it = voiceHosts.find(kind); it != voiceHosts.end()) return it->second;
    const char* address = engineRow(kind).defaultHost;
    const auto url = address ? platform::Url::parse(address) : std::nullopt;
    return url && url->host() ? *url->host() : std::string();
}

// Each secret is awaited before the next one is asked, so the names keep the order of
// storedSecrets. A secret reported absent adds nothing.
platform::Task<KeychainSummary> KeychainSummary::current(const KeychainStore& keychain) {
    KeychainSummary summary;
    for (const auto& secret : storedSecrets())
        if (co_await keychain.existsAsync(secret.key)) summary.services.emplace_back(secret.name);
    co_return summary;
}

std::string KeychainSummary::text() const {
    if (services.empty()) return "None stored";
    std::string joined;
    // The separator is added only once something has been joined, so {"OpenAI", "Groq"} gives
    // "OpenAI, Groq" with no leading comma.
    for (const auto& s : services) joined += (joined.empty() ? "" : ", ") + s;
    return joined;
}

std::string countText(std::size_t count, std::string_view noun) {
    // Any count other than 1 appends "s": 0 gives "0 phrases" and 2 gives "2 phrases".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Always four green "On-device" rows. Only the first varies, by the recognizer's name and by
// whether it runs a downloaded model.
std::vector<DataFlowRow> onDeviceRows(const RecognizerInUse& recognizer) {
    auto row = [](std::string engine, const char* kind, std::string detail) {
        return DataFlowRow{std::move(engine), kind, "On-device", std::move(detail), FlowTint::green};
    };
    return {
        row(recognizer.name, "Dictation · default",
            std::string(recognizer.downloadedModel ? "The speech model you downloaded, run on this computer."
                                                   : "The desktop's on-device speech recognizer.") +
                " Audio is transcribed locally; nothing is sent to anyone."),
        row("On-device model", "AI polish + Quon Notepad · default",
            "An on-device foundation model powers dictation polish and the Quon Notepad's tone rewrites and "
            "agents where the system has one. Nothing leaves your computer. Not available on this desktop."),
        row("System voice (espeak-ng)", "Read-aloud · default",
            "The desktop's speech synthesizer with your chosen voice (the system default until you pick one)."),
        row("Quon voices (Kokoro-82M)", "Read-aloud · default",
            "Neural read-aloud running on this computer's processor via Auralith. Voice packs ship bundled — no "
            "network call to play any of the 28 voices."),
    };
}

std::vector<DataFlowRow> cloudRows(const ProductLinks& links) {
    std::vector<DataFlowRow> rows;
    // One orange row per cloud engine, in kReadAloudEngines order; on-device engines are skipped.
    // Each row names the host from ProductLinks::voiceHost, so an override replaces the engine's
    // default host in the text.
    for (const auto& engine : kReadAloudEngines) {
        if (!engine.cloud) continue;
        const std::string name(engine.name);
        rows.push_back(DataFlowRow{std::string(engine.cardName), "Read-aloud · opt-in", "Sent to " + name,
                                   "Only when you've selected " + name +
                                       " as your read-aloud engine. Text goes directly from your computer to " +
                                       links.voiceHost(engine.kind) +
                                       " using your API key. Vant & Quon is not in the path.",
                                   FlowTint::orange});
    }
    // The Anthropic row is appended last on every call, whatever the engine table holds.
    rows.push_back(DataFlowRow{
        "Anthropic (Claude Sonnet / Opus)", "Quon Notepad only · opt-in", "Sent to Anthropic",
        "Only when you've switched the Quon Notepad's model to Sonnet or Opus AND you click a tone or agent. Direct "
        "dictation NEVER reaches Claude under any setting; background polish stays on the on-device model (not "
        "available on this desktop) regardless of this setting. Sent directly to " +
            links.anthropicHost + " using your API key.",
        FlowTint::orange});
    return rows;
}

// The switch changes only the destination suffix and the tint: orange with " (active)" while on,
// secondary with " (currently OFF)" while off. The detail text is the same in both cases.
DataFlowRow crashReportRow(bool sendCrashReports, const ProductLinks& links) {
    const auto& service = links.crashReportingService;
    return DataFlowRow{
        "Crash + error reports (" + service + ")",
        "Diagnostics · opt-in via toggle below",
        "Sent to " + service + (sendCrashReports ? " (active)" : " (currently OFF)"),
        "Off by default. When on, crashes and manually-captured errors are sent through a redaction policy "
        "(LookoutClient) that strips your computer's hostname, $HOME paths, user identifier, http + UI breadcrumbs, and "
        "any tag/extra fields not on a narrow allowlist. Voice, transcribed text, BYOK keys never enter the system "
        "in the first place.",
        sendCrashReports ? FlowTint::orange : FlowTint::secondary,
    };
}

// Counts are read from the store on each call. The learned-vocabulary count and detail appear only
// while learning is on; otherwise the row reads "Off". The report-data row has no count. The
// API-keys row shows whatever summary the caller passes in.
std::vector<StoredItem> storedItems(const PreferencesStore& p, const KeychainSummary& keys) {
    const bool learning = p.learnFromDictation();
    return {
        {"Recognition Hints", countText(p.dictationContextualPhrases().size(), "phrase"),
         "Names and special words you've taught Quon so it spells them right when you dictate. Stays on this computer."},
        {"Learned vocabulary", learning ? countText(p.learnedVocabulary().size(), "word") : "Off",
         learning ? "Words you use often, so Quon can suggest them — it only counts how often, never what you said "
                    "(everyday words are skipped). Turn it off in Recognition Hints. Stays on this computer."
                  : "Learning is off. Nothing is being recorded."},
        {"Custom tones", countText(p.customTones().size(), "tone"),
         "Your saved writing styles for Notepad polish, like \"Formal email\" or \"Casual.\" Stays on this computer."},
        {"Quon Report data", "Counts only",
         "Simple tallies for your weekly \"Your week with Quon\" report — how many times you dictated and roughly "
         "how many words. No text, no recordings — just counts by day. Stays on this computer."},
        {"Per-app rules", countText(p.perAppRules().size(), "rule"),
         "Per-app preferences, like \"use this voice in Thunderbird.\" Stays on this computer."},
        {"API keys", keys.text(),
         "Keys for any bring-your-own-AI services you've set up, locked in your desktop's keyring — the same vault "
         "that holds your passwords. Used only to talk to the company that issued them."},
    };
}

// ---- model ----

PrivacyTabModel::PrivacyTabModel(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Ending the lifetime expires the weak token held by pending refresh tasks, so a keychain answer
// that arrives later is discarded.
PrivacyTabModel::~PrivacyTabModel() { lifetime_.end(); }

void PrivacyTabModel::appear() {
    // Every appearance spawns a fresh refresh, even if an earlier one is still pending. Each
    // writes its own summary when it finishes.
    platform::spawn(deps_.main, refresh(deps_.keychain, this, lifetime_.weak()));
    // The flag makes the subscription happen once, so repeated appearances do not stack handlers
    // that would each call stopCrashReporter.
    if (observing_) return;
    observing_ = true;
    // Turning reports off stops the reporter at once; turning them on waits
    // for the next launch. (The recovery switch's clearing is the store's own.)
    subscriptions_ += deps_.preferences.sendCrashReports.stream().dropFirst().subscribe([this](const bool& send) {
        // dropFirst skips the value replayed on subscribe, so only real changes act here. A true
        // value does nothing. An empty stopCrashReporter makes turning the switch off do nothing
        // immediately.
        if (!send && deps_.stopCrashReporter) deps_.stopCrashReporter();
    });
}

platform::Task<void> PrivacyTabModel::refresh(const KeychainStore& keychain, PrivacyTabModel* self,
                                              std::weak_ptr<void> alive) {
    // The first check covers a task that starts after the model is gone. The second covers
    // destruction during the await. self is dereferenced only after both checks pass.
    if (alive.expired()) co_return;
    auto summary = co_await KeychainSummary::current(keychain);
    if (alive.expired()) co_return;
    self->summary_.set(std::move(summary));
}

void PrivacyTabModel::openKeychainAccess() { deps_.workspace.openURL(platform::kKeychainAccessURL); }
void PrivacyTabModel::openPrivacyPolicy() { deps_.workspace.openURL(deps_.links.privacyPolicy()); }
void PrivacyTabModel::askPrivacyQuestion() { deps_.workspace.openURL(deps_.links.privacyQuestionMail()); }

}  // namespace parlowen
