#pragma once

// The speech package's public Kokoro whole-model interface: English text in,
// 24 kHz speech out (WAV bytes, a detailed result, or a WAV file). A manager
// is initialised once (the model set downloaded and loaded, or handed in) and
// then synthesises as often as asked.
//
// Its fields are plain: one operation at a time per manager. The model cache
// it holds may be shared with other managers and serialises its own work.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/KokoroModels.h"
#include "Auralith/tts/KokoroResources.h"
#include "Auralith/tts/KokoroSynthesisPipeline.h"
#include "Auralith/tts/TtsCustomLexicon.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

// The choices of one synthesis.
struct KokoroSynthesisOptions {
    std::optional<std::string> voice;  // absent or blank: `speakerId` chooses
    std::int64_t speakerId = 0;
    float speed = 1.0f;
    std::optional<TtsVariant> variantPreference;  // absent: chosen per chunk
    bool applyPostProcessing = false;
};

class KokoroTtsManager {
public:
    using Variant = TtsVariant;

    // What the manager works with: the executor its collaborators serialise
    // on, the process's Kokoro objects, the model set's download services,
    // and what a synthesis needs besides (chunker language services, worker
    // pool for predictions).
    struct Services {
        platform::Executor& executor;
        TtsModels::Services models;
        KokoroSynthesizer::SynthesisServices synthesis;
    };

    using SynthesisOptions = KokoroSynthesisOptions;

    // Loads and downloads nothing.
    KokoroTtsManager(Services services, std::string defaultVoice = "af_heart", std::int64_t defaultSpeakerId = 0,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                     std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                     std::optional<TtsCustomLexicon> customLexicon = std::nullopt);
    virtual ~KokoroTtsManager() = default;

    bool isInitialized() const { return isInitialized_; }

    platform::Task<platform::Status> initialize(TtsModels models,
                                                std::optional<std::set<std::string>> preloadVoices = std::nullopt);
    // Downloads and loads the model set first.
    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices = std::nullopt);

    platform::Task<platform::Result<platform::Bytes>> synthesize(std::string text, SynthesisOptions options = {});
    platform::Task<platform::Result<KokoroSynthesizer::SynthesisResult>> synthesizeDetailed(
        std::string text, SynthesisOptions options = {});
    // Synthesises, then replaces the file in one step: a failure leaves an earlier file as it was.
    platform::Task<platform::Status> synthesizeToFile(std::string text, std::filesystem::path outputURL,
                                                      SynthesisOptions options = {});

    // Makes the voice ready, then sets both defaults; a failure changes neither.
    platform::Task<platform::Status> setDefaultVoice(std::string voice, std::int64_t speakerId);
    void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
    // None when no lexicon is set.
    const TtsCustomLexicon* customLexicon() const { return customLexicon_.get(); }
    // Forgets the models and all readiness; keeps the cache, defaults and lexicon.
    void cleanup();

    const std::string& defaultVoice() const { return defaultVoice_; }
    std::int64_t defaultSpeakerId() const { return defaultSpeakerId_; }
    const std::shared_ptr<KokoroModelCache>& modelCache() const { return modelCache_; }

    // Trimmed; "af_heart" when nothing is left.
    static std::string normalizedVoiceId(std::string_view voice);
    // The voice a call speaks with: the given one, else the default for the
    // default speaker, else the catalogue entry at |speakerId| mod 54.
    static std::string resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId,
                                    const std::string& defaultVoice, std::int64_t defaultSpeakerId);

private:
    platform::Task<platform::Status> ensureVoices(std::optional<std::set<std::string>> preloadVoices);
    platform::Task<platform::Status> ensureVoice(std::string voice);
    platform::Task<platform::Result<KokoroSynthesizer::SynthesisResult>> run(std::string text,
                                                                           SynthesisOptions options);

    AppLogger logger_{"KokoroTtsManager"};
    Services services_;
    std::shared_ptr<KokoroModelCache> modelCache_;
    LexiconAssetManager lexiconAssets_;
    std::optional<TtsModels> ttsModels_;
    bool isInitialized_ = false;
    bool assetsReady_ = false;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    std::string defaultVoice_;
    std::int64_t defaultSpeakerId_;
    std::set<std::string> ensuredVoices_;
    // Shared with the syntheses that run with it, so replacing it never pulls it from under one.
    std::shared_ptr<const TtsCustomLexicon> customLexicon_;
};

}  // namespace auralith
