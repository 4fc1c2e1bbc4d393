#pragma once

// The Read-Aloud tab's logic: which engine reads selections aloud (with the
// cloud consent before a cloud engine is first chosen), the engine's voice,
// the voice-ID fields of the cloud voices that take one, the rate label
// and the engine descriptions; and the pronunciation list's add row.
// Settings are written to the preferences store at once; the models keep only
// what the sections show while on screen. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/kokoro/KokoroVoiceStatus.h"
#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/preferences/ApiKeyField.h"
#include "Parlowen/readaloud/PronunciationOverrideStore.h"
#include "platform/runtime/Observable.h"
#include "platform/speechsynth/SpeechSynthesizer.h"

namespace platform::ui {
class AlertPresenter;
class BecameActiveSource;
}  // namespace platform::ui

namespace parlowen {

// ---- system voices ----

// The voices the "Voice" picker offers, in order (the read-aloud panel's
// filter and order).
std::vector<platform::SpeechVoice> appleVoices(const std::vector<platform::SpeechVoice>& voices);
// "Zoe (en-US, Premium)"; an unknown quality reads "?".
std::string appleVoiceLabel(const platform::SpeechVoice& voice);
// Whether `a` is listed before `b`.
bool appleVoiceOrder(const platform::SpeechVoice& a, const platform::SpeechVoice& b);

// ---- texts ----

struct ReadAloudSectionText {
    static constexpr const char* header = "Read-Aloud";
    static constexpr const char* engine = "Engine";
    static constexpr const char* advanced = "Advanced — third-party cloud voices (BYOK)";
    static constexpr const char* advancedNote =
        "The system voice and Quon voices run entirely on your computer and are getting noticeably better each release — we "
        "recommend them as your default. The engines below are third-party cloud services that produce different "
        "voice styles. They require your own API key, you pay each provider directly, and the text you read aloud "
        "is sent to their servers. Use these only if you've decided you want them.";
    static constexpr const char* voice = "Voice";
    static constexpr const char* systemDefault = "System default";
    static constexpr const char* previewVoice = "Preview voice";
    // Under the on-device voice's status, as its state offers them.
    static constexpr const char* download = "Download";
    static constexpr const char* tryAgain = "Try Again";
    static constexpr const char* cancelDownload = "Cancel";
    static constexpr const char* downloadAgain = "Download Again";
    static constexpr const char* remove = "Remove";
    static constexpr const char* rate = "Rate";
    static constexpr const char* voiceId = "Voice ID";
    static constexpr const char* save = "Save";
    static constexpr const char* current = "Current: ";
    static constexpr const char* costHeader = "Cost Protection";
    static constexpr const char* costFooter =
        "Parlowen never bills you — your cloud-TTS API key is billed directly by OpenAI / Cartesia / ElevenLabs. This "
        "setting just makes it harder to accidentally rack up a large bill on a giant paste.";
    static constexpr const char* downgradeTitle = "Use the system voice for very large reads";
    static constexpr const char* downgradeCaption =
        "Selections big enough to rack up real cloud-TTS cost ($0.45+ on OpenAI, $3+ on Cartesia/ElevenLabs) "
        "silently route through the system voice (espeak-ng) instead. The HUD shows when this happens. Smaller reads always use whichever "
        "engine you've picked.";
};

// The footer of the "Read-Aloud" section: inline Markdown.
std::string_view engineDescription(ReadAloudEngineKind kind);
// The rate label: two decimals and "x", as the engine speaks the rate
// ("0.50x" for the system voice, "1.00x" for the on-device voice at 0.5).
std::string rateLabel(ReadAloudEngineKind kind, float rate);

// ---- voice-ID fields ----

// A voice-ID field belongs to each engine whose voice is an identifier from
// its service's catalogue (ReadAloudVoiceChoice::voiceId); its texts and page
// are the engine's row (ReadAloudVoiceCatalogue).

// The voice catalogue pages: each engine's own, unless replaced here
// (configuration).
struct VoiceIdPages {
    std::map<ReadAloudEngineKind, std::string> replaced;
    std::string of(ReadAloudEngineKind kind) const;
};

struct VoiceIdText {
    // "UUID from play.cartesia.ai/voices": the page without its scheme.
    static std::string placeholder(ReadAloudEngineKind kind, const VoiceIdPages& pages);
    static std::string_view hint(ReadAloudEngineKind kind);
    static std::string_view linkLabel(ReadAloudEngineKind kind);
};

// ---- the read-aloud section ----

class ReadAloudSectionModel {
public:
    struct Dependencies {
        PreferencesStore& preferences;
        platform::ui::AlertPresenter& alerts;
        KeychainStore& keychain;
        platform::Pasteboard& pasteboard;
        platform::Workspace& workspace;
        platform::Executor& main;
        // The installed system voices, asked once per section.
        std::function<std::vector<platform::SpeechVoice>()> systemVoices;
        // The cloud voices' key tests (a voice without one: Test connection does nothing).
        std::map<ReadAloudEngineKind, ConnectionTest> connectionTests = {};
        // Absent: no clipboard check when the application becomes active.
        platform::ui::BecameActiveSource* becameActive = nullptr;
        ApiKeyPages keyPages = {};
        VoiceIdPages voicePages = {};
        // What the on-device voice's model has come to and what can be done
        // about it, or nothing while it is ready (absent: never shown).
        std::function<std::optional<KokoroVoiceStatus>()> onDeviceVoiceStatus = {};
        // One of those actions; a failure says why.
        std::function<platform::Status(KokoroVoiceAction)> onDeviceVoiceAction = {};
        // Whether a start of the on-device voice would first fetch its model
        // (absent: never).
        std::function<bool()> onDeviceVoiceNeedsDownload = {};
        // The size of the on-device voice's download, for its card ("92 MB"; absent: none shown).
        std::function<std::optional<std::string>()> onDeviceVoiceSize = {};
        // Calls `changed` on the main executor whenever the status may have
        // changed, until the subscription goes (absent: the status is read once).
        std::function<platform::Subscription(std::function<void()> changed)> watchOnDeviceVoice = {};
    };

    explicit ReadAloudSectionModel(Dependencies dependencies);
    ~ReadAloudSectionModel();
    ReadAloudSectionModel(const ReadAloudSectionModel&) = delete;
    ReadAloudSectionModel& operator=(const ReadAloudSectionModel&) = delete;

    PreferencesStore& preferences() const { return deps_.preferences; }
    const std::vector<platform::SpeechVoice>& appleVoices() const { return appleVoices_; }

    // What the "Voice" picker shows: the stored voice, or none ("System
    // default") while the stored identifier names no installed voice, since
    // the system default is then what speaks. Choosing stores the choice.
    std::optional<std::string> appleVoiceChoice() const;
    void chooseAppleVoice(std::optional<std::string> identifier);
    // The choice after every change of the stored voice, the current one first.
    platform::Stream<std::optional<std::string>> appleVoiceChoices() const;

    ApiKeyField& openAIKey() { return *keyField(ReadAloudEngineKind::openai); }
    ApiKeyField& cartesiaKey() { return *keyField(ReadAloudEngineKind::cartesia); }
    ApiKeyField& elevenLabsKey() { return *keyField(ReadAloudEngineKind::elevenlabs); }
    // The key field of a cloud engine, or null.
    ApiKeyField* keyField(ReadAloudEngineKind kind);

    // The section came on screen: the cloud engines' keys' presence and clipboard
    // checks, and the "Advanced" group opened for a stored cloud engine.
    // From then on an engine change refreshes the keys and may open it.
    void appear();

    // The "Advanced" group's expansion; the user may close it, the section
    // only ever opens it.
    bool showAdvancedEngines() const { return showAdvancedEngines_.get(); }
    void setShowAdvancedEngines(bool show) { showAdvancedEngines_.set(show); }
    platform::Stream<bool> showAdvancedEnginesStream() const { return showAdvancedEngines_.stream(); }

    // A card's action: the cloud consent, then the setting. Choosing the
    // on-device voice while it is chosen tries it again when it did not
    // start (Try Again) and its model is here: a choice never fetches it.
    void selectEngine(ReadAloudEngineKind kind);

    // The on-device voice's status (shown with its voice picker) and its
    // actions; an action that fails says why in `actionFailure()` until the
    // next one.
    std::optional<KokoroVoiceStatus> onDeviceVoiceStatus() const;
    void onDeviceVoiceAction(KokoroVoiceAction action);
    const std::optional<std::string>& actionFailure() const { return actionFailure_; }
    // The on-device voice's download size, for its card.
    std::optional<std::string> onDeviceVoiceSize() const {
        return deps_.onDeviceVoiceSize ? deps_.onDeviceVoiceSize() : std::nullopt;
    }
    platform::Subscription watchOnDeviceVoice(std::function<void()> changed) const {
        return deps_.watchOnDeviceVoice ? deps_.watchOnDeviceVoice(std::move(changed)) : platform::Subscription();
    }

    // The voice-ID fields, by engine (one that takes no voice id has none:
    // its entry stays empty and nothing is saved).
    const std::string& voiceIdEntry(ReadAloudEngineKind kind) const;
    void setVoiceIdEntry(ReadAloudEngineKind kind, std::string text);
    std::optional<std::string> storedVoiceId(ReadAloudEngineKind kind) const;
    bool canSaveVoiceId(ReadAloudEngineKind kind) const;
    void saveVoiceId(ReadAloudEngineKind kind);
    // "Current: <id>" for a stored non-empty id, else the engine's hint.
    std::string voiceIdCaption(ReadAloudEngineKind kind) const;
    bool showsCurrentVoiceId(ReadAloudEngineKind kind) const;
    std::string voiceIdPlaceholder(ReadAloudEngineKind kind) const;
    void openVoicePage(ReadAloudEngineKind kind);

    // Emits after a change of the voice-ID state.
    platform::Stream<std::uint64_t> changes() const { return revision_.stream().dropFirst(); }

private:
    void refreshKeys(bool thenCheckClipboard);
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::vector<platform::SpeechVoice> installedVoices_, appleVoices_;
    // One per cloud engine, in the engines' order.
    std::vector<std::pair<ReadAloudEngineKind, std::unique_ptr<ApiKeyField>>> keys_;
    std::map<ReadAloudEngineKind, std::string> voiceIdEntries_;
    std::optional<std::string> actionFailure_;
    platform::Observable<bool> showAdvancedEngines_{false};
    platform::Observable<std::uint64_t> revision_{0};
    platform::SubscriptionSet subscriptions_;
    bool appeared_ = false;
};

// ---- the pronunciations section ----

struct PronunciationsSectionText {
    static constexpr const char* header = "Pronunciations";
    static constexpr const char* footer =
        "Teach Quon how to say words the dictionary doesn't know (proper nouns, brand names) or pronounce "
        "differently than you'd like. Type the word, then a phonetic **respelling**: \"thoon\" for Thune, "
        "\"kar-TEE-zhuh\" for Cartesia. Hyphens separate syllables; **ALL-CAPS** marks the stressed one. Takes "
        "effect on the next read-aloud.";
    static constexpr const char* wordPlaceholder = "Word";
    static constexpr const char* respellingPlaceholder = "Respelling (e.g. \"thoon\")";
    static constexpr const char* add = "Add";
    static constexpr const char* removeHelp = "Remove this pronunciation";
    static std::string removeAccessibilityLabel(std::string_view word) {
        return "Remove pronunciation for " + std::string(word);
    }
};

class PronunciationsSectionModel {
public:
    explicit PronunciationsSectionModel(PronunciationOverrideStore& store) : store_(store) {}

    PronunciationOverrideStore& store() const { return store_; }
    std::string newWord;
    std::string newRespelling;

    bool canAdd() const;
    // Adds the typed entry, or updates the one with the same word in any
    // letter case; empties both fields. A blank field changes nothing.
    void addEntry();
    void removeEntry(const PronunciationOverride& entry) { store_.remove(entry.id); }

private:
    PronunciationOverrideStore& store_;
};

}  // namespace parlowen
