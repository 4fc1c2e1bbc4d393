#pragma once

// Drives one reading at a time: the read-aloud gesture (or the
// summarise-and-read gesture) captures the frontmost application's selection,
// turns it into speech text, optionally summarises it on the device, runs the
// size and cost guard and speaks it through the active engine. It owns that
// engine: it makes and replaces it (on a change of the engine setting, a
// per-application rule, a move to the system voice and back, a failed
// on-device voice), chooses voices, and falls back to the system voice once
// per reading after an engine error. After every change it publishes a
// snapshot for the read-aloud panel.
//
// Main thread only. The capture and summary continuations check the state
// when they resume and drop results of a reading that has ended; the engine
// callbacks, the setting subscription and the on-device voice's observers do
// nothing once the coordinator is gone. An engine replaced from inside one of
// its own callbacks is released in a later turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/model/AppPorts.h"
#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/readaloud/ReadAloudUIState.h"
#include "Parlowen/readaloud/SpeechMark.h"
#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "Parlowen/readaloud/SpeechTextNormalizer.h"
#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/services/PermissionsManager.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"
#include "platform/speechsynth/SpeechSynthesizer.h"

namespace platform {
class Workspace;
}

namespace parlowen {

class KeychainStore;
class PreferencesStore;
class ReadAloudCostGuard;
class RefinementClient;

// Makes the read-aloud engines. The application's factory makes the real
// voices; tests make fakes.
class ReadAloudEngineFactory {
public:
    virtual ~ReadAloudEngineFactory() = default;
    virtual std::unique_ptr<SpeechSynthesisEngine> makeEngine(ReadAloudEngineKind kind) = 0;
    // Opens a connection to a cloud voice's service ahead of its first
    // request; never fails. Runs on the worker pool.
    virtual platform::Task<void> warmUpConnection(ReadAloudEngineKind kind) = 0;
    // The installed system voices.
    virtual std::vector<platform::SpeechVoice> systemVoices() = 0;
};

class ReadAloudCoordinator final : public ReadAloudMode {
public:
    using State = ReadAloudState;
    using VoicePickerEntry = parlowen::VoicePickerEntry;

    // The free system voice every move to the system engine uses.
    static constexpr const char* kZoeVoiceIdentifier = "com.apple.voice.premium.en-US.Zoe";
    static constexpr const char* kPreviewText = "Hello. This is what I sound like reading text aloud.";
    static constexpr const char* kNoOnDeviceModelMessage =
        "Summarize & Read needs an on-device model, which this desktop doesn't have — reading the full selection.";
    static constexpr const char* kSummaryFailedMessage = "Couldn't summarize that — reading the full selection.";
    // Summaries of a reading: characters per model request, and seconds per request.
    static constexpr std::size_t kSummaryBudget = 6000;
    static constexpr double kSummaryTimeoutSeconds = 60;

    struct Dependencies {
        PreferencesStore& preferences;
        PermissionsManager& permissions;
        ReadAloudEngineFactory& engines;
        const KeychainStore& keychain;
        platform::Workspace& workspace;
        ReadAloudCostGuard& costGuard;
        // A crash-reporter breadcrumb (the application's LookoutClient::record).
        std::function<void(LookoutClient::Category, const std::string&, platform::ReportData)> record;
        platform::Executor& main;
        // Runs the cloud warm-up requests.
        platform::Executor& background;
        // The selected text of the frontmost application, or none.
        std::function<platform::Task<std::optional<std::string>>()> captureSelection;
        // A client of the on-device language model, or none when it is unavailable.
        std::function<std::unique_ptr<RefinementClient>()> onDeviceClient;
        // Absent: a reading with a missing permission only logs.
        std::function<void(PermissionKind)> presentPermissionPreScreen;
        // Opens the preferences on their read-aloud page (keys and voice ids);
        // absent: a refused reading only logs.
        std::function<void()> openReadAloudPreferences;
        // The memory of an on-device voice that cannot run here, which the
        // user's asking for that voice clears; absent: nothing is remembered.
        KokoroVoiceAvailability* kokoroAvailability = nullptr;
        // How much of the on-device voice's model has arrived (0 to 1) while
        // it downloads, else none; meanwhile the system voice reads (absent:
        // never downloading).
        std::function<std::optional<double>()> kokoroDownloadProgress = {};
        // Calls `changed` on the main executor whenever that may have changed,
        // until the subscription goes (absent: it is read at each snapshot only).
        std::function<platform::Subscription(std::function<void()> changed)> watchKokoroDownload = {};
        // Whether the on-device voice's model is yet to be fetched, and the
        // start of that fetch, which only the user's asking for the voice
        // makes: reading with it, Download or Try Again; never choosing it
        // (absent: nothing is ever fetched from here).
        std::function<bool()> kokoroNeedsDownload = {};
        std::function<void()> startKokoroDownload = {};
    };

    // Makes the engine for the stored kind and subscribes to the engine setting.
    explicit ReadAloudCoordinator(Dependencies dependencies);
    ~ReadAloudCoordinator() override;
    ReadAloudCoordinator(const ReadAloudCoordinator&) = delete;
    ReadAloudCoordinator& operator=(const ReadAloudCoordinator&) = delete;

    // Installed by the application coordinator.
    std::function<void(const ReadAloudUIState&)> onUIStateChange;
    std::function<void(const std::string&)> onSpeakStarted;
    std::function<void()> onNoSelection;
    std::function<void(const std::string&)> onSummarizeFallback;

    State state() const override { return state_; }
    const SpeechSynthesisState& engineState() const override { return engineState_; }
    SpeechSynthesisEngine& engine() { return *engine_; }
    ReadAloudEngineKind activeEngineKind() const { return activeEngineKind_; }
    bool summarizeThisSession() const { return summarizeThisSession_; }
    std::optional<ReadAloudEngineKind> downgradedFromUserEngine() const { return downgradedFromUserEngine_; }
    std::optional<ReadAloudEngineKind> perAppOverriddenFromUserEngine() const { return perAppOverriddenFromUserEngine_; }
    const std::optional<std::string>& perAppOverriddenVoice() const { return perAppOverriddenVoice_; }
    const std::optional<std::string>& lastSpeakText() const { return lastSpeakText_; }
    const std::vector<SpeechMark>& spokenMarks() const { return spokenMarks_; }
    bool didFallbackThisSession() const { return didFallbackThisSession_; }

    // The read-aloud gesture (false) or the summarise-and-read gesture (true).
    void handlePress(bool summarize) override;
    void stop();
    void cancel() override;
    void togglePause() override;
    void pauseForArbitration() override;
    void resumeAfterArbitration() override;
    // Speaks the sample text with the current voice; no checks, no usage.
    void previewVoice() override;
    // The user asks for the on-device voice again (Download, Try Again):
    // what was remembered is forgotten, its model is fetched when it is not
    // here and, when it is the chosen engine and nothing is being read, it
    // starts again.
    void retryOnDeviceVoice() override;
    // The application coordinator's outcome callbacks (the four above).
    void setCallbacks(ReadAloudCallbacks callbacks) override;
    // The current engine's controls.
    void skipBack(double seconds) override { engine().skipBack(seconds); }
    void skipForward(double seconds) override { engine().skipForward(seconds); }
    void skipBackParagraph() override { engine().skipBackParagraph(); }
    void skipBackSentence() override { engine().skipBackSentence(); }
    void skipForwardSentence() override { engine().skipForwardSentence(); }
    void skipForwardParagraph() override { engine().skipForwardParagraph(); }
    void setRate(float rate) override { engine().setRate(rate); }

    ReadAloudUIState makeUIState() const;
    std::optional<std::string> currentVoiceIdentifier() const;
    std::vector<VoicePickerEntry> voicePickerEntries() const;
    void setVoice(const std::string& identifier) override;

    // The engine's callbacks.
    void handleEngineState(const SpeechSynthesisState& state);
    void handleEngineError(const platform::Error& error);

    // The read-aloud rate (0.5 normal) as a system synthesiser rate.
    static float appleRate(float userRate);
    // The 25 system voice names never offered.
    static const std::vector<std::string>& excludedSystemVoiceNames();
    // The system voices offered anywhere (the panel's picker, the
    // preferences): English, not excluded, best quality first, then by name;
    // equal voices keep their order.
    static std::vector<platform::SpeechVoice> offeredSystemVoices(const std::vector<platform::SpeechVoice>& voices);
    // Whether `a` is listed before `b`: higher quality, then the smaller name.
    static bool systemVoiceOrder(const platform::SpeechVoice& a, const platform::SpeechVoice& b);
    // offeredSystemVoices as the panel's picker labels them.
    static std::vector<VoicePickerEntry> systemVoiceEntries(const std::vector<platform::SpeechVoice>& voices);
    // The marks of `marks` inside the first occurrence of `sentence` in `text`.
    static std::vector<SpeechMark> marksOfSentence(const std::vector<SpeechMark>& marks, const std::string& text,
                                                   const std::string& sentence);

private:
    void start();
    // The reading's key and voice id, then the capture.
    static platform::Task<void> checkCredentialsThenCapture(ReadAloudCoordinator* self, std::weak_ptr<void> alive,
                                                           ReadAloudEngineKind kind);
    void beginCapture();
    static platform::Task<void> captureAndRead(ReadAloudCoordinator* self, std::weak_ptr<void> alive);
    static platform::Task<std::optional<std::string>> summarize(ReadAloudCoordinator* self, std::weak_ptr<void> alive,
                                                                std::string text);
    void refuseForMissingCredential(const char* what);
    void guardAndSpeak(const std::string& text);
    void speakWithActiveEngine(const std::string& text);
    void speakWithZoe(const std::string& text);
    void publish();
    void record(LookoutClient::Category category, const std::string& message, platform::ReportData data);

    std::shared_ptr<SpeechSynthesisEngine> makeEngine(ReadAloudEngineKind kind);
    void swapEngine(ReadAloudEngineKind kind);
    // Starts the on-device engine's model: from what is on disk, unless the
    // user just asked for the voice (its download is then under way).
    void startKokoroPreparation(bool askedFor = false);
    bool kokoroNeedsDownload() const { return kokoroNeedsDownload_ && kokoroNeedsDownload_(); }
    // The user asks for the on-device voice: what was remembered against it
    // is forgotten and its model fetched when it is not here.
    void userAsksForOnDeviceVoice();
    void observeKokoroInitialization();
    void handleKokoroInitFailure(KokoroEngine::InitializationStatus status);
    void applyPerAppOverride();
    void restorePerAppOverride();
    // The end of a reading's records: back from the system voice, then the
    // per-application override.
    void undoReadingOverrides();
    KokoroEngine* kokoroEngine() const;

    PreferencesStore& preferences_;
    PermissionsManager& permissions_;
    ReadAloudEngineFactory& engines_;
    const KeychainStore& keychain_;
    platform::Workspace& workspace_;
    ReadAloudCostGuard& costGuard_;
    std::function<void(LookoutClient::Category, const std::string&, platform::ReportData)> record_;
    platform::Executor& main_;
    platform::Executor& background_;
    std::function<platform::Task<std::optional<std::string>>()> captureSelection_;
    std::function<std::unique_ptr<RefinementClient>()> onDeviceClient_;
    std::function<void(PermissionKind)> presentPermissionPreScreen_;
    KokoroVoiceAvailability* kokoroAvailability_;
    std::function<std::optional<double>()> kokoroDownloadProgress_;
    std::function<bool()> kokoroNeedsDownload_;
    std::function<void()> startKokoroDownload_;
    std::function<void()> openReadAloudPreferences_;
    platform::Logger log_{"com.kelvatrum.Parlowen", "readaloud"};

    SpeechTextNormalizer normalizer_{SpeechTextNormalizer::Mode::read};
    std::shared_ptr<SpeechSynthesisEngine> engine_;
    // True while engine_'s callbacks reach this coordinator.
    std::shared_ptr<bool> engineLink_;
    ReadAloudEngineKind activeEngineKind_;
    // Replaced engines, released in a later turn (one may be running the
    // callback that replaced it).
    std::vector<std::shared_ptr<SpeechSynthesisEngine>> retired_;
    platform::SubscriptionSet observations_;
    State state_ = State::idle;
    bool summarizeThisSession_ = false;
    SpeechSynthesisState engineState_;
    std::optional<ReadAloudEngineKind> downgradedFromUserEngine_;
    std::optional<ReadAloudEngineKind> perAppOverriddenFromUserEngine_;
    std::optional<std::string> perAppOverriddenVoice_;
    std::optional<std::string> lastSpeakText_;
    std::vector<SpeechMark> spokenMarks_;
    bool didFallbackThisSession_ = false;
    mutable std::optional<std::vector<VoicePickerEntry>> systemVoiceEntries_;
    platform::Lifetime lifetime_;
};

std::string_view caseName(ReadAloudCoordinator::State state);

}  // namespace parlowen
