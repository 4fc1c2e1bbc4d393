#pragma once

// The one object a client uses to speak text with PocketTTS: it owns the
// model store of one language and precision, remembers a default voice and
// guards every synthesis behind `initialize` (before it, and after `cleanup`,
// guarded operations fail with modelNotFound "PocketTTS model not
// initialized"). Syntheses keep no state in the manager, so several may run
// at once; a second `initialize` while one runs waits for it and shares its
// outcome. Sessions live on independently of the manager's state.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/pockettts/PocketTtsModelStore.h"
#include "Auralith/tts/pockettts/PocketTtsSession.h"
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesis.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

class PocketTtsManager {
public:
    using SynthesisResult = PocketTtsSynthesizer::SynthesisResult;
    using AudioFrameStream = PocketTtsSynthesizer::AudioFrameStream;
    using Voice = std::optional<std::string>;  // absent: the default voice at the time of the call

    // No file or network access. `directory` is the cache root of the models.
    PocketTtsManager(PocketTtsDownloadServices services, platform::Executor& executor,
                     std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                     PocketTtsLanguage language = PocketTtsLanguage::english,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     PocketTtsPrecision precision = PocketTtsPrecision::fp16);
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    bool isReady() const { return isInitialized_.load(); }
    // Finds or downloads the language pack and loads it; the store's error unchanged.
    platform::Task<platform::Status> initialize();

    // WAV bytes (16-bit mono, 24 kHz).
    platform::Task<platform::Result<platform::Bytes>> synthesize(std::string text, Voice voice = std::nullopt,
                                                                 float temperature = PocketTtsConstants::temperature,
                                                                 bool postFilter = true);
    platform::Task<platform::Result<platform::Bytes>> synthesize(std::string text, PocketTtsVoiceData voiceData,
                                                                 float temperature = PocketTtsConstants::temperature,
                                                                 bool postFilter = true);
    platform::Task<platform::Result<SynthesisResult>> synthesizeDetailed(
        std::string text, Voice voice = std::nullopt, float temperature = PocketTtsConstants::temperature,
        bool postFilter = true);
    platform::Task<platform::Result<AudioFrameStream>> synthesizeStreaming(
        std::string text, Voice voice = std::nullopt, float temperature = PocketTtsConstants::temperature);
    platform::Task<platform::Result<AudioFrameStream>> synthesizeStreaming(
        std::string text, PocketTtsVoiceData voiceData, float temperature = PocketTtsConstants::temperature);
    // A started session; an absent seed is drawn from the system's random source.
    platform::Task<platform::Result<std::shared_ptr<PocketTtsSession>>> makeSession(
        Voice voice = std::nullopt, float temperature = PocketTtsConstants::temperature,
        std::optional<std::uint64_t> seed = std::nullopt);
    platform::Task<platform::Result<std::shared_ptr<PocketTtsSession>>> makeSession(
        PocketTtsVoiceData voiceData, float temperature = PocketTtsConstants::temperature,
        std::optional<std::uint64_t> seed = std::nullopt);
    // Writes the WAV only once it exists, through a temporary file renamed over
    // the destination: a failed synthesis leaves an existing file as it was.
    platform::Task<platform::Status> synthesizeToFile(std::string text, std::filesystem::path destination,
                                                      Voice voice = std::nullopt,
                                                      float temperature = PocketTtsConstants::temperature,
                                                      bool postFilter = true);

    void setDefaultVoice(std::string name);
    std::string defaultVoice() const;
    // Back to not initialised; the store keeps its models.
    void cleanup() { isInitialized_ = false; }

    // Whether the voice-cloning encoder is on disk (false before the pack is found).
    bool isMimiEncoderAvailable() const { return modelStore_->isMimiEncoderAvailable(); }
    // Cloning needs only the Mimi encoder, not `initialize`.
    platform::Task<platform::Result<PocketTtsVoiceData>> cloneVoice(std::filesystem::path audioFile);
    platform::Task<platform::Result<PocketTtsVoiceData>> cloneVoice(std::vector<float> samples);
    // Clones, then writes the voice file; a write failure returns no voice.
    platform::Task<platform::Result<PocketTtsVoiceData>> cloneVoice(std::filesystem::path audioFile,
                                                                    std::filesystem::path saveDestination);
    // Writes the conditioning frames only (not their count nor a cache snapshot).
    static platform::Status saveVoice(const PocketTtsVoiceData& voiceData, const std::filesystem::path& destination);
    static platform::Result<PocketTtsVoiceData> loadVoice(const std::filesystem::path& file);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsModelStore& modelStore() { return *modelStore_; }

private:
    using Outcome = std::shared_ptr<std::optional<platform::Status>>;
    struct Pending {
        platform::JoinHandle<void> handle;
        Outcome outcome;
    };
    static platform::Task<void> runInitialize(PocketTtsManager* self, Outcome outcome);
    platform::Status guard() const;
    std::string resolve(const Voice& voice) const;

    AppLogger logger_{kTtsSubsystem, "PocketTtsManager"};
    std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex voiceMutex_;
    std::string defaultVoice_;
    std::atomic<bool> isInitialized_{false};
    const PocketTtsLanguage language_;
    std::optional<Pending> initializing_;  // on the strand
    platform::Strand strand_;
};

}  // namespace auralith
