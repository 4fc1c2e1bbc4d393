#pragma once

// The public entry point of Magpie synthesis: created with its storage and
// hardware settings, `initialize` downloads the model repository when needed,
// loads the models, builds the tokenizer and the synthesiser and warms them
// up; then text or phoneme tokens are synthesised whole or streamed. Every
// synthesis before a successful `initialize` (or after `unload`) fails with
// notInitialized. Operations are serialised on the manager's strand; the
// synthesis work itself runs on the synthesiser.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieModelStore.h"
#include "Auralith/tts/magpie/MagpieSynthesizer.h"
#include "Auralith/tts/magpie/MagpieTokenizer.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class MagpieTtsManager {
public:
    // No I/O. The defaults follow the store: every language of the download
    // set and the fp32 codec. Codec decoding runs on `decodeExecutor` (none:
    // the prediction worker pool).
    MagpieTtsManager(MagpieDownloadServices services, platform::Executor& executor,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                     std::set<MagpieLanguage> preferredLanguages = defaultLanguages(),
                     MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32,
                     platform::Executor* decodeExecutor = nullptr);
    MagpieTtsManager(const MagpieTtsManager&) = delete;
    MagpieTtsManager& operator=(const MagpieTtsManager&) = delete;

    static std::set<MagpieLanguage> defaultLanguages();
    static const AppLogger& logger();

    // A manager that has initialised, or the error of its `initialize`.
    static platform::Task<platform::Result<std::unique_ptr<MagpieTtsManager>>> create(
        MagpieDownloadServices services, platform::Executor& executor,
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        std::set<MagpieLanguage> preferredLanguages = defaultLanguages(),
        MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32,
        platform::Executor* decodeExecutor = nullptr);

    // A synthesiser exists.
    bool isAvailable() const;
    platform::Task<platform::Status> initialize();
    // Fetches the language's missing tokenizer files.
    platform::Task<platform::Status> ensureLanguage(MagpieLanguage language);
    platform::Task<platform::Result<MagpieSynthesisResult>> synthesize(
        std::string text, MagpieSpeaker speaker = MagpieSpeaker::john, MagpieLanguage language = MagpieLanguage::english,
        MagpieSynthesisOptions options = MagpieSynthesisOptions::defaultOptions());
    // Fails at the call when not initialised; the stream's work starts at once.
    platform::Task<platform::Result<MagpieAudioStream>> synthesizeStream(
        std::string text, MagpieSpeaker speaker = MagpieSpeaker::john, MagpieLanguage language = MagpieLanguage::english,
        MagpieSynthesisOptions options = MagpieSynthesisOptions::defaultOptions());
    platform::Task<platform::Result<MagpieSynthesisResult>> synthesize(
        MagpiePhonemeTokens phonemes, MagpieSpeaker speaker = MagpieSpeaker::john,
        MagpieSynthesisOptions options = MagpieSynthesisOptions::defaultOptions());
    platform::Task<void> unload();

private:
    platform::Result<std::shared_ptr<MagpieSynthesizer>> currentSynthesizer() const;

    MagpieDownloadServices services_;
    platform::Executor& executor_;
    platform::Executor& decodeExecutor_;
    platform::Strand strand_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;

    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

}  // namespace auralith
