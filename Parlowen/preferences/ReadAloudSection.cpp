/*
 * Formats system voices, engine descriptions and voice-ID texts from the engine info table,
 * leaving voice filtering and ordering to ReadAloudCoordinator. ReadAloudSectionModel reads the
 * installed voices once at construction and builds one ApiKeyField per engine that has an API-key
 * member. It writes engine, voice and voice-ID choices straight to the preferences store. appear()
 * acts once per model: it refreshes key presence, opens the Advanced group for a stored cloud
 * engine, and subscribes to engine changes and app activation. Typed voice-ID entries stay in the
 * model until saved, and changed() bumps the revision that changes() streams.
 * PronunciationsSectionModel trims its two fields before adding to the override store.
 */
#include "Parlowen/preferences/ReadAloudSection.h"

#include <algorithm>

#include <fmt/format.h>

#include "Parlowen/notepad/CloudConsent.h"
#include "Parlowen/readaloud/ReadAloudCoordinator.h"
#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"
#include "platform/ui/BecameActive.h"
#include "platform/values/Url.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

// ---- system voices ----

std::vector<platform::SpeechVoice> appleVoices(const std::vector<platform::SpeechVoice>& voices) {
    return ReadAloudCoordinator::offeredSystemVoices(voices);
}

std::string appleVoiceLabel(const platform::SpeechVoice& voice) {
    // Any quality string other than the three known ones keeps "?", for example "Zoe (en-US, ?)".
    std::string_view quality = "?";
    if (voice.quality == "default")
        quality = "Default";
    else if (voice.quality == "enhanced")
        quality = "Enhanced";
    else if (voice.quality == "premium")
        quality = "Premium";
    return fmt::format("{} ({}, {})", voice.name, voice.language, quality);
}

bool appleVoiceOrder(const platform::SpeechVoice& a, const platform::SpeechVoice& b) {
    return ReadAloudCoordinator::systemVoiceOrder(a, b);
}

// ---- texts ----

std::string_view engineDescription(ReadAloudEngineKind kind) { return info(kind).description; }

std::string rateLabel(ReadAloudEngineKind kind, float rate) { return readAloudRateText(kind, rate); }

// ---- voice-ID fields ----

namespace {

// The engine's catalogue; every engine that takes a voice id has one.
ReadAloudVoiceCatalogue voiceCatalogue(ReadAloudEngineKind kind) {
    // An engine with no catalogue gets a default-constructed one, so its page, id name, hint and
    // link label take that catalogue's default values.
    return info(kind).catalogue.value_or(ReadAloudVoiceCatalogue{});
}

}  // namespace

std::string VoiceIdPages::of(ReadAloudEngineKind kind) const {
    // A configured replacement page wins over the catalogue's own page.
    if (auto it = replaced.find(kind); it != replaced.end()) return it->second;
    return std::string(voiceCatalogue(kind).page);
}

std::string VoiceIdText::placeholder(ReadAloudEngineKind kind, const VoiceIdPages& pages) {
    std::string page = pages.of(kind);
    if (auto at = page.find("://"); at != std::string::npos) page.erase(0, at + 3);
    return std::string(voiceCatalogue(kind).idName) + " from " + page;
}

std::string_view VoiceIdText::hint(ReadAloudEngineKind kind) { return voiceCatalogue(kind).hint; }

std::string_view VoiceIdText::linkLabel(ReadAloudEngineKind kind) { return voiceCatalogue(kind).linkLabel; }

// ---- the read-aloud section ----

ReadAloudSectionModel::ReadAloudSectionModel(Dependencies dependencies) : deps_(std::move(dependencies)) {
    // systemVoices is asked only here, so a voice installed later shows up only in a new section
    // model. Without the callback, both voice lists stay empty.
    if (deps_.systemVoices) installedVoices_ = deps_.systemVoices();
    appleVoices_ = parlowen::appleVoices(installedVoices_);
    auto field = [this](ApiKeyMember member, ConnectionTest test) {
        return std::make_unique<ApiKeyField>(
            member, ApiKeyField::Dependencies{.keychain = deps_.keychain, .pasteboard = deps_.pasteboard,
                                              .workspace = deps_.workspace, .main = deps_.main,
                                              .preferences = &deps_.preferences,
                                              .connectionTest = std::move(test), .pages = deps_.keyPages});
    };
    // keys_ follows kReadAloudEngines order. An engine with no ApiKeyMember gets no field. An
    // engine without a connection test gets a default-constructed ConnectionTest.
    for (const auto& engine : kReadAloudEngines) {
        const auto member = ApiKeyMember::of(engine.kind);
        if (!member) continue;
        const auto test = deps_.connectionTests.find(engine.kind);
        keys_.emplace_back(engine.kind,
                           field(*member, test == deps_.connectionTests.end() ? ConnectionTest{} : test->second));
    }
}

ReadAloudSectionModel::~ReadAloudSectionModel() = default;

namespace {

std::optional<std::string> installedOrNone(const std::vector<platform::SpeechVoice>& installed,
                                           const std::optional<std::string>& identifier) {
    // A stored identifier that names no installed voice reads as nullopt, so the picker shows
    // "System default".
    if (identifier && platform::findVoice(installed, *identifier)) return identifier;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadAloudSectionModel::appleVoiceChoice() const {
    return installedOrNone(installedVoices_, deps_.preferences.readAloudVoiceIdentifier.get());
}

void ReadAloudSectionModel::chooseAppleVoice(std::optional<std::string> identifier) {
    deps_.preferences.readAloudVoiceIdentifier.set(std::move(identifier));
}

platform::Stream<std::optional<std::string>> ReadAloudSectionModel::appleVoiceChoices() const {
    return deps_.preferences.readAloudVoiceIdentifier.stream().map(
        [installed = installedVoices_](const std::optional<std::string>& identifier) {
            return installedOrNone(installed, identifier);
        });
}

std::optional<KokoroVoiceStatus> ReadAloudSectionModel::onDeviceVoiceStatus() const {
    if (!deps_.onDeviceVoiceStatus) return std::nullopt;
    return deps_.onDeviceVoiceStatus();
}

void ReadAloudSectionModel::onDeviceVoiceAction(KokoroVoiceAction action) {
    // The previous failure is cleared before each action, so actionFailure reflects only the
    // latest one. changed() fires even on success or without a callback, so views re-read the
    // status.
    actionFailure_.reset();
    if (deps_.onDeviceVoiceAction)
        if (auto done = deps_.onDeviceVoiceAction(action); !done) actionFailure_ = done.error().description;
    changed();
}

ApiKeyField* ReadAloudSectionModel::keyField(ReadAloudEngineKind kind) {
    for (auto& [engine, field] : keys_)
        if (engine == kind) return field.get();
    return nullptr;
}

void ReadAloudSectionModel::refreshKeys(bool thenCheckClipboard) {
    for (auto& [engine, field] : keys_) field->refreshPresence(thenCheckClipboard);
}

void ReadAloudSectionModel::appear() {
    // Runs once per model, so later appearances neither recheck keys and clipboard nor add
    // duplicate subscriptions.
    if (appeared_) return;
    appeared_ = true;
    // Each field checks the clipboard once it knows whether a key is stored.
    refreshKeys(true);
    // The section only ever opens the group; closing it is left to the user.
    if (isCloud(deps_.preferences.readAloudEngine())) showAdvancedEngines_.set(true);
    // Later changes, whoever makes them.
    subscriptions_ += deps_.preferences.readAloudEngine.stream().dropFirst().subscribe(
        [this](const ReadAloudEngineKind& kind) {
            // dropFirst skips the replayed current engine, which was handled above. A later change
            // refreshes key presence without a clipboard check.
            refreshKeys(false);
            if (isCloud(kind)) showAdvancedEngines_.set(true);
        });
    if (deps_.becameActive)
        subscriptions_ += deps_.becameActive->subscribe([this] {
            // On every activation, each key field rechecks the clipboard.
            for (auto& [engine, field] : keys_) field->clipboardCheck();
        });
}

void ReadAloudSectionModel::selectEngine(ReadAloudEngineKind kind) {
    if (kind == ReadAloudEngineKind::kokoro && deps_.preferences.readAloudEngine.get() == kind) {
        // The setting stays as it is, so nothing else would notice the choice.
        // Only Download and a first reading fetch the model (its footer says
        // so), and a download under way goes on as it is.
        const auto status = onDeviceVoiceStatus();
        const bool fetches = deps_.onDeviceVoiceNeedsDownload && deps_.onDeviceVoiceNeedsDownload();
        // Try Again is sent only when a status is shown (the voice is not ready), starting would
        // not fetch the model, and Cancel is not offered, meaning no download is under way. For
        // example, a status offering only Cancel leads to nothing.
        if (status && !fetches &&
            std::find(status->actions.begin(), status->actions.end(), KokoroVoiceAction::cancel) ==
                status->actions.end())
            onDeviceVoiceAction(KokoroVoiceAction::tryAgain);
        return;
    }
    // Every other selection, including choosing kokoro while it is not current, passes the cloud
    // consent first. Declining leaves the stored engine unchanged.
    if (!confirmCloudReadAloudEngine(kind, deps_.preferences, deps_.alerts)) return;
    deps_.preferences.readAloudEngine.set(kind);
}

const std::string& ReadAloudSectionModel::voiceIdEntry(ReadAloudEngineKind kind) const {
    // A static empty string lets the method return a reference for engines that have no entry.
    static const std::string none;
    const auto it = voiceIdEntries_.find(kind);
    return it == voiceIdEntries_.end() ? none : it->second;
}

void ReadAloudSectionModel::setVoiceIdEntry(ReadAloudEngineKind kind, std::string text) {
    // Engines without a voice-ID setting never keep an entry. Unchanged text returns early so
    // changed() does not fire needlessly.
    if (!deps_.preferences.voiceIdSetting(kind) || voiceIdEntry(kind) == text) return;
    voiceIdEntries_[kind] = std::move(text);
    changed();
}

std::optional<std::string> ReadAloudSectionModel::storedVoiceId(ReadAloudEngineKind kind) const {
    const auto* setting = deps_.preferences.voiceIdSetting(kind);
    return setting ? setting->get() : std::nullopt;
}

bool ReadAloudSectionModel::canSaveVoiceId(ReadAloudEngineKind kind) const {
    const auto& entry = voiceIdEntry(kind);
    // An entry that is empty or only whitespace can never be saved.
    if (platform::text::trimmedView(entry).empty()) return false;
    // Saving the stored id again is pointless; "abc " differs from "abc" and saves "abc".
    return entry != storedVoiceId(kind).value_or("");
}

void ReadAloudSectionModel::saveVoiceId(ReadAloudEngineKind kind) {
    auto* setting = deps_.preferences.voiceIdSetting(kind);
    // Stored trimmed: an entry of "abc " saves "abc".
    auto trimmed = platform::text::trim(voiceIdEntry(kind));
    if (!setting || trimmed.empty()) return;
    setting->set(std::move(trimmed));
    // The entry is non-empty here, so clearing it fires changed() once, and the line below fires
    // it again: subscribers see two revisions per save.
    setVoiceIdEntry(kind, "");
    changed();
}

bool ReadAloudSectionModel::showsCurrentVoiceId(ReadAloudEngineKind kind) const {
    const auto stored = storedVoiceId(kind);
    // A stored empty string counts as no id, so the caption falls back to the engine's hint.
    return stored && !stored->empty();
}

std::string ReadAloudSectionModel::voiceIdCaption(ReadAloudEngineKind kind) const {
    if (showsCurrentVoiceId(kind)) return ReadAloudSectionText::current + *storedVoiceId(kind);
    return std::string(VoiceIdText::hint(kind));
}

std::string ReadAloudSectionModel::voiceIdPlaceholder(ReadAloudEngineKind kind) const {
    return VoiceIdText::placeholder(kind, deps_.voicePages);
}

void ReadAloudSectionModel::openVoicePage(ReadAloudEngineKind kind) {
    const auto page = deps_.voicePages.of(kind);
    // The page is opened only when it parses as a URL; otherwise nothing happens.
    if (platform::Url::parse(page)) deps_.workspace.openURL(page);
}

// ---- the pronunciations section ----

bool PronunciationsSectionModel::canAdd() const {
    // Both fields need some non-whitespace text.
    return !platform::text::trimmedView(newWord).empty() && !platform::text::trimmedView(newRespelling).empty();
}

void PronunciationsSectionModel::addEntry() {
    const auto word = platform::text::trim(newWord);
    const auto respelling = platform::text::trim(newRespelling);
    // Checked again because addEntry can be called without canAdd. The fields are cleared only
    // after an add, so a blank field leaves what was typed in place.
    if (word.empty() || respelling.empty()) return;
    store_.addOrUpdate(word, respelling);
    newWord.clear();
    newRespelling.clear();
}

}  // namespace parlowen
