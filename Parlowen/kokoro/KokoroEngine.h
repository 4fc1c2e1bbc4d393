#pragma once

// The on-device read-aloud voice. The text is cut into sentences (the shared
// sentence model); each sentence is phonemized and synthesised by the Kokoro
// voice model in a task of its own, with the next two synthesising ahead
// while one plays; each sentence's WAV plays on an audio-file player, and the
// player's end moves on to the next. Sentences too long for the model are cut
// into word groups and their audio joined.
//
// The voice model starts once per engine, shared by every sentence waiting
// for it, within a 600-second deadline on a clock that counts through
// suspend; before the first start of the process the application's voice
// packs are copied into the package's cache, and after a start the other
// catalogue voices are loaded in the background.
//
// Everything here belongs to the main executor. Tasks hold the engine through
// its lifetime token and end when it is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/kokoro/KokoroVoiceAvailability.h"
#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "platform/audio/AudioFilePlayer.h"
#include "platform/log/Log.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace parlowen {

// Failures of the engine itself (domain "KokoroEngineError").
struct KokoroEngineError {
    static constexpr const char* kDomain = "KokoroEngineError";
    enum class Case { audioInitFailed, downloadTimedOut, cannotRunHere };
    // "AVAudioPlayer.play() returned false on synthesized WAV"
    static platform::Error audioInitFailed();
    // "Kokoro model download from HuggingFace exceeded the 10-minute deadline"
    static platform::Error downloadTimedOut();
    // "The on-device voice cannot run on this computer: <reason>"
    static platform::Error cannotRunHere(const std::string& reason);
    static bool is(const platform::Error& error, Case kind);
};

// Whether a start-up failed because no runtime of this process can run the
// models at all, which another try cannot change.
bool isCannotRunHere(const platform::Error& error);

// Starts the English voice model for everything that speaks with it (the
// read-aloud engine, the Listen Later and podcast renderers). While the
// availability record says the models cannot run here, it fails at once
// without asking the model hub; a start that finds so remembers it there and
// says it once in the log. Either way the failure is `cannotRunHere`. Without
// a record every call starts the model.
// The model starts with `voice`'s pack (none: the default voice's).
platform::Task<platform::Result<std::shared_ptr<KokoroVoiceModel>>> startKokoroVoiceModel(
    KokoroVoiceModelFactory& models, KokoroVoiceAvailability* availability,
    std::optional<std::string> voice = std::nullopt);

// The copy of the application's voice packs into the package's cache, made
// by the first start-up of the process (one instance per process).
class KokoroVoicePackStaging {
public:
    // Where a bundled resource is ("voices/af_heart.bin"), or nothing.
    using Locate = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

    KokoroVoicePackStaging(std::filesystem::path folder, Locate locate)
        : folder_(std::move(folder)), locate_(std::move(locate)) {}
    // <home>/.cache/auralith/Models/kokoro-82m-coreml/ANE, packs found through resourcePath.
    static KokoroVoicePackStaging forEnvironment(const platform::Environment& environment);

    // Copies once per instance; later calls return at once.
    void stageOnce(const platform::Logger& log);
    bool didStage() const { return didStage_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    Locate locate_;
    bool didStage_ = false;
};

struct KokoroEngineServices {
    platform::Executor& main;
    // The model start-up runs here.
    platform::Executor& workers;
    KokoroVoiceModelFactory& models;
    KokoroPhonemes& phonemizer;
    platform::AudioFilePlayerFactory& players;
    const ContinuousClock& clock;
    KokoroVoicePackStaging& voicePacks;
    // Absent: every start-up asks for the models, whatever the last one found.
    KokoroVoiceAvailability* availability = nullptr;
};

// The result of one shared model start-up, for every waiter to copy.
struct KokoroStartUpOutcome;

class KokoroEngine : public SentenceListEngine {
public:
    enum class InitializationStatus { notStarted, downloading, ready, failed };
    using Sentence = SpeechSentence;
    using Model = std::shared_ptr<KokoroVoiceModel>;

    static constexpr platform::Duration kStartupDeadline = std::chrono::seconds(600);
    static constexpr int kPhonemeCap = 510;
    static constexpr int kFirstBudget = 480;
    static constexpr int kDeepestSplit = 3;

    explicit KokoroEngine(KokoroEngineServices services);
    ~KokoroEngine() override;
    KokoroEngine(const KokoroEngine&) = delete;
    KokoroEngine& operator=(const KokoroEngine&) = delete;

    std::string name() const override { return "Kokoro"; }

    // The voice of sentences synthesised from now on, and the one whose pack
    // a start-up of the model reads; none: the model's default.
    std::optional<std::string> voiceIdentifier;

    void speak(std::string_view text, std::optional<std::string> voiceIdentifier, float rate) override;
    void pause() override;
    void resume() override;
    void stop() override;
    // Clamped to 0...1 (NaN: 1); a change of more than 0.001 drops the syntheses made ahead.
    void setRate(float rate) override;
    // The catalogue's name of the voice; "Heart" for none or an unknown one.
    std::string voiceDisplayName(const std::optional<std::string>& voiceIdentifier) override;

    // Cancels every synthesis not yet consumed, so later sentences use the
    // current voice and rate. A sentence still loading is requested again.
    void cancelPendingSyntheses();

    // ---- Start-up
    InitializationStatus initializationStatus() const { return initializationStatus_; }
    // Called on the main executor on every change of the status.
    std::function<void(InitializationStatus)> onInitializationStatusChange;
    // Why the last start-up failed, while the status is `failed`.
    const std::optional<platform::Error>& initializationFailure() const { return initializationFailure_; }
    // Starts the model now; its outcome only shows in the status.
    platform::Task<void> prewarm();
    // The started model, starting it on first use (shared by all callers).
    platform::Task<platform::Result<Model>> ensureManager();

    // ---- Read-only views for the owner and tests
    const std::vector<Sentence>& sentences() const { return sentences_; }
    std::int64_t currentIndex() const { return currentIndex_; }
    float rate() const { return rate_; }
    // Indexes with a synthesis started and not yet consumed.
    std::vector<std::int64_t> pendingSyntheses() const;
    bool hasPlayer() const { return player_ != nullptr; }

    // ---- Sentence synthesis (also used by tests with their own model)
    static bool isRecoverableSentenceError(const platform::Error& error);
    static bool isOverCapError(const platform::Error& error);
    // The WAV of `text`, cut into word groups while it is over `budget`
    // phonemes and may still be split; pieces that cannot be rendered are
    // left out. Possibly empty.
    static platform::Task<platform::Result<platform::Bytes>> synthesizeWithRechunking(
        std::string text, std::optional<std::string> voice, Model model, KokoroPhonemes* phonemizer, int budget,
        int depth, float speed);

protected:
    void setInitializationStatus(InitializationStatus status);
    Sentences skipSentences() const override { return sentences_; }
    std::int64_t skipCurrentIndex() const override { return currentIndex_; }
    float skipRate() const override { return rate_; }
    void restartSentence(std::int64_t index) override;
    void finishAfterSkip() override;

private:
    using Synthesis = platform::JoinHandle<platform::Result<platform::Bytes>>;

    void speakCurrent();
    Synthesis sentenceSynthesisTask(std::int64_t index);
    Synthesis startSynthesis(std::int64_t index);
    void prefetchUpcoming();
    platform::Status playAudio(platform::Bytes bytes);
    void playerFinished(std::uint64_t playerId, bool successfully);
    void stageVoicePacksFromAppBundle();
    void prewarmVoicePacks(const Model& model);

    static platform::Task<void> consume(KokoroEngine* self, std::weak_ptr<void> alive, std::int64_t index,
                                        Synthesis synthesis, std::string text);
    static platform::Task<platform::Result<platform::Bytes>> sentenceSynthesisBody(
        KokoroEngine* self, std::weak_ptr<void> alive, std::int64_t index, std::string text, float speed,
        std::optional<std::string> voice);
    static platform::Task<platform::Result<Model>> ensureManagerBody(KokoroEngine* self, std::weak_ptr<void> alive);
    static platform::Task<void> prewarmBody(KokoroEngine* self, std::weak_ptr<void> alive);

    KokoroEngineServices services_;
    std::vector<Sentence> sentences_;
    std::int64_t currentIndex_ = 0;
    float rate_ = 0.5f;
    Model manager_;
    struct StartUp {
        platform::JoinHandle<void> task;
        std::shared_ptr<KokoroStartUpOutcome> outcome;
        std::uint64_t id = 0;
    };
    std::optional<StartUp> initTask_;
    std::uint64_t startUpIds_ = 0;
    std::unique_ptr<platform::AudioFilePlayer> player_;
    std::uint64_t playerId_ = 0;
    std::optional<platform::JoinHandle<void>> currentSentenceTask_;
    std::map<std::int64_t, Synthesis> sentenceSyntheses_;
    InitializationStatus initializationStatus_ = InitializationStatus::notStarted;
    std::optional<platform::Error> initializationFailure_;
    platform::Logger log_{"com.kelvatrum.Parlowen", "engine.tts.kokoro"};
    platform::Lifetime lifetime_;
};

std::string_view rawValue(KokoroEngine::InitializationStatus status);

}  // namespace parlowen
