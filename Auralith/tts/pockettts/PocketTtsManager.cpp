/*
 * Gives one entry point to the PocketTTS model store: a one-time initialization, speech synthesis
 * by voice name or by voice data, streaming, sessions, file output and voice cloning.
 * Initialization runs on a strand, and concurrent initialize calls wait on one shared run and its
 * shared outcome. Synthesis and session calls fail through guard until a run has succeeded. An
 * empty voice name resolves to a default that setDefaultVoice may change from any thread under
 * voiceMutex_. Cloning loads only the Mimi encoder and does not go through guard, and voice files
 * keep only the audio prompt.
 */
#include "Auralith/tts/pockettts/PocketTtsManager.h"

#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using platform::Result;
using platform::Status;
using platform::Task;

PocketTtsManager::PocketTtsManager(PocketTtsDownloadServices services, platform::Executor& executor,
                                   std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision)
    : modelStore_(std::make_unique<PocketTtsModelStore>(services, executor, language, std::move(directory), precision)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language),
      strand_(executor) {}

// Every access to initializing_ happens after resuming on strand_, so the check and the spawn
// cannot race with another caller. A call made after a run has finished finds initializing_ reset
// and starts a new run through loadIfNeeded.
Task<Status> PocketTtsManager::initialize() {
    co_await platform::resumeOn(strand_);
    if (!initializing_) {
        auto outcome = std::make_shared<std::optional<Status>>();
        initializing_ = Pending{platform::spawn(strand_, runInitialize(this, outcome)), outcome};
    }
    // A copy, because runInitialize resets initializing_ when it ends. The shared outcome stays
    // alive through this copy.
    Pending waiting = *initializing_;
    co_await waiting.handle;
    co_await platform::resumeOn(strand_);
    // runInitialize fills the outcome before it finishes, so both optional layers hold a value
    // once the handle completes.
    co_return **waiting.outcome;
}

// Takes a raw manager pointer, so the manager must outlive the spawned task.
Task<void> PocketTtsManager::runInitialize(PocketTtsManager* self, Outcome outcome) {
    co_await platform::resumeOn(self->strand_);
    auto loaded = co_await self->modelStore_->loadIfNeeded();
    // Back on the strand before isInitialized_ and initializing_ are touched, since the load may
    // resume elsewhere.
    co_await platform::resumeOn(self->strand_);
    // On failure isInitialized_ stays false, so guard keeps refusing and the next initialize call
    // tries again.
    if (loaded) {
        self->isInitialized_ = true;
        self->logger_.notice("PocketTtsManager initialized");
    }
    *outcome = std::move(loaded);
    self->initializing_.reset();
}

// No code in this file clears isInitialized_, so one successful run keeps guard passing.
Status PocketTtsManager::guard() const {
    if (!isInitialized_) return platform::fail(toError(PocketTTSError::modelNotFound("PocketTTS model not initialized")));
    return platform::ok();
}

void PocketTtsManager::setDefaultVoice(std::string name) {
    std::lock_guard lock(voiceMutex_);
    defaultVoice_ = std::move(name);
}

std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(voiceMutex_);
    return defaultVoice_;
}

// An empty Voice takes the default, copied under the mutex at call time. A later setDefaultVoice
// does not change a request already under way.
std::string PocketTtsManager::resolve(const Voice& voice) const { return voice ? *voice : defaultVoice(); }

Task<Result<S::SynthesisResult>> PocketTtsManager::synthesizeDetailed(std::string text, Voice voice,
                                                                      float temperature, bool postFilter) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    std::string name = resolve(voice);  // named, not a temporary across the suspension
    co_return co_await S::synthesize(modelStore_.get(), std::move(text), std::move(name), temperature, std::nullopt,
                                     postFilter);
}

// The initialization check happens in synthesizeDetailed; this overload keeps only the audio
// bytes.
Task<Result<platform::Bytes>> PocketTtsManager::synthesize(std::string text, Voice voice, float temperature,
                                                           bool postFilter) {
    auto result = co_await synthesizeDetailed(std::move(text), std::move(voice), temperature, postFilter);
    if (!result) co_return platform::fail(result.error());
    co_return std::move(result->audio);
}

// The voice data is used as given, with no lookup by name.
Task<Result<platform::Bytes>> PocketTtsManager::synthesize(std::string text, PocketTtsVoiceData voiceData,
                                                           float temperature, bool postFilter) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    auto result = co_await S::synthesize(modelStore_.get(), std::move(text), std::move(voiceData), temperature,
                                         std::nullopt, postFilter);
    if (!result) co_return platform::fail(result.error());
    co_return std::move(result->audio);
}

Task<Result<S::AudioFrameStream>> PocketTtsManager::synthesizeStreaming(std::string text, Voice voice,
                                                                         float temperature) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    std::string name = resolve(voice);
    co_return co_await S::synthesizeStreaming(modelStore_.get(), std::move(text), std::move(name), temperature,
                                              std::nullopt);
}

Task<Result<S::AudioFrameStream>> PocketTtsManager::synthesizeStreaming(std::string text,
                                                                         PocketTtsVoiceData voiceData,
                                                                         float temperature) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    co_return co_await S::synthesizeStreaming(modelStore_.get(), std::move(text), std::move(voiceData), temperature,
                                              std::nullopt);
}

Task<Result<std::shared_ptr<PocketTtsSession>>> PocketTtsManager::makeSession(Voice voice, float temperature,
                                                                               std::optional<std::uint64_t> seed) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    std::string name = resolve(voice);
    // The named voice is fetched from the model store before the session is made, and a lookup
    // failure is returned as is.
    auto voiceData = co_await modelStore_->voiceData(std::move(name));
    if (!voiceData) co_return platform::fail(voiceData.error());
    co_return co_await S::makeSession(modelStore_.get(), std::move(*voiceData), temperature, seed);
}

Task<Result<std::shared_ptr<PocketTtsSession>>> PocketTtsManager::makeSession(PocketTtsVoiceData voiceData,
                                                                               float temperature,
                                                                               std::optional<std::uint64_t> seed) {
    if (auto ready = guard(); !ready) co_return platform::fail(ready.error());
    co_return co_await S::makeSession(modelStore_.get(), std::move(voiceData), temperature, seed);
}

Task<Status> PocketTtsManager::synthesizeToFile(std::string text, fs::path destination, Voice voice,
                                                float temperature, bool postFilter) {
    auto audio = co_await synthesize(std::move(text), std::move(voice), temperature, postFilter);
    if (!audio) co_return platform::fail(audio.error());
    // Written atomically, so a failed write does not leave partial audio at the destination. Only
    // the file name goes into the log.
    if (auto written = platform::writeFileAtomically(destination, *audio); !written)
        co_return platform::fail(written.error());
    logger_.notice("Saved synthesized audio to: " + destination.filename().string());
    co_return platform::ok();
}

// No guard: cloning needs only the Mimi encoder, which is loaded here on demand, so it works
// before initialize.
Task<Result<PocketTtsVoiceData>> PocketTtsManager::cloneVoice(fs::path audioFile) {
    if (auto loaded = co_await modelStore_->loadMimiEncoderIfNeeded(); !loaded)
        co_return platform::fail(loaded.error());
    co_return modelStore_->cloneVoiceFromFile(audioFile);
}

Task<Result<PocketTtsVoiceData>> PocketTtsManager::cloneVoice(std::vector<float> samples) {
    if (auto loaded = co_await modelStore_->loadMimiEncoderIfNeeded(); !loaded)
        co_return platform::fail(loaded.error());
    co_return modelStore_->cloneVoiceFromSamples(samples);
}

Task<Result<PocketTtsVoiceData>> PocketTtsManager::cloneVoice(fs::path audioFile, fs::path saveDestination) {
    auto voice = co_await cloneVoice(std::move(audioFile));
    if (!voice) co_return voice;
    // A failed save returns its error and discards the voice, even though cloning succeeded.
    if (auto saved = saveVoice(*voice, saveDestination); !saved) co_return platform::fail(saved.error());
    co_return voice;
}

Status PocketTtsManager::saveVoice(const PocketTtsVoiceData& voiceData, const fs::path& destination) {
    // Only audioPrompt is written. promptLength and any cache snapshot are not saved.
    return PocketTtsVoiceCloner::saveVoice(voiceData.audioPrompt, destination);
}

Result<PocketTtsVoiceData> PocketTtsManager::loadVoice(const fs::path& file) {
    auto voice = PocketTtsVoiceCloner::loadVoice(file);
    if (!voice) return platform::fail(voice.error());
    // The frame count becomes promptLength and the snapshot is left empty, the form of a cloned
    // voice.
    return PocketTtsVoiceData{std::move(voice->values), voice->frames, std::nullopt};
}

}  // namespace auralith
