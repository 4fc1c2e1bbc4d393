#pragma once

// The speech package's entry point to the Neural-Engine Kokoro voice: a
// Kokoro phoneme string (or English or, for the Mandarin variant, Chinese
// text) and a voice in, 24 kHz mono speech out, as samples or as WAV bytes. It owns (or is given) one model store and
// runs the seven-stage synthesiser on it.
//
// Construction does no I/O. Operations run on the manager's own strand, one at
// a time, and give way at every wait, so calls interleave at waits instead of
// queueing end to end.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/kokoro-ane/KokoroAneModelStore.h"
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

// What the manager needs of the process's English grapheme-to-phoneme model.
class KokoroAneEnglishG2P {
public:
    virtual ~KokoroAneEnglishG2P() = default;
    virtual platform::Task<platform::Status> ensureModelsLoaded() = 0;
    virtual platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word) = 0;
};

// The shared `G2PModel` behind that interface.
class G2PModelEnglishG2P : public KokoroAneEnglishG2P {
public:
    explicit G2PModelEnglishG2P(G2PModel& model) : model_(model) {}
    platform::Task<platform::Status> ensureModelsLoaded() override { return model_.ensureModelsLoaded(); }
    platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word) override {
        return model_.phonemize(std::move(word));
    }

private:
    G2PModel& model_;
};

class KokoroAneManager {
public:
    struct Options {
        KokoroAneVariant variant = KokoroAneVariant::english;
        // None: the variant's default voice.
        std::optional<std::string> defaultVoice;
        // The model cache root handed to a new store; none: <home>/.cache/auralith/Models.
        std::optional<std::filesystem::path> directory;
        KokoroAneComputeUnits computeUnits;
        // Used as it is when given (then `directory` and `computeUnits` are not used).
        std::shared_ptr<KokoroAneModelStore> modelStore;
    };

    // `workers` runs predictions and tensor conversions (none: the manager's own strand).
    KokoroAneManager(platform::Executor& executor, const KokoroAneResourceDownloader& downloader,
                     KokoroAneEnglishG2P& englishG2P, Options options, platform::Executor* workers = nullptr);
    virtual ~KokoroAneManager() = default;

    virtual platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices = std::nullopt);
    virtual platform::Task<bool> isReady();
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    virtual platform::Task<void> unload();

    virtual platform::Task<platform::Result<KokoroAneSynthesisResult>> synthesize(
        std::string text, std::optional<std::string> voice = std::nullopt, float speed = KokoroAneConstants::defaultSpeed);
    virtual platform::Task<platform::Result<platform::Bytes>> synthesizeWav(
        std::string text, std::optional<std::string> voice = std::nullopt, float speed = KokoroAneConstants::defaultSpeed);
    virtual platform::Task<platform::Result<KokoroAneSynthesisResult>> synthesizePhonemes(
        std::string phonemes, std::optional<std::string> voice = std::nullopt,
        float speed = KokoroAneConstants::defaultSpeed);
    // The call the application makes for every sentence.
    virtual platform::Task<platform::Result<platform::Bytes>> synthesizeWavPhonemes(
        std::string phonemes, std::optional<std::string> voice = std::nullopt,
        float speed = KokoroAneConstants::defaultSpeed);
    virtual platform::Task<platform::Result<KokoroAneSynthesisResult>> synthesizeFromPhonemes(
        std::string phonemes, std::optional<std::string> voice, float speed);
    virtual platform::Task<platform::Result<std::string>> phonemizeEnglish(std::string text);
    // The lexicon the Mandarin front end uses from now on (kept by the store).
    virtual platform::Task<void> setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    KokoroAneVariant variant() const { return variant_; }
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }

private:
    static platform::Result<platform::Bytes> wavOf(const platform::Result<KokoroAneSynthesisResult>& result);

    AppLogger logger_{"KokoroAneManager"};
    std::shared_ptr<KokoroAneModelStore> store_;
    KokoroAneVariant variant_;
    mutable std::mutex voiceMutex_;
    std::string defaultVoice_;
    const KokoroAneResourceDownloader& downloader_;
    KokoroAneEnglishG2P& englishG2P_;
    platform::Executor* workers_;
    platform::Strand strand_;
};

}  // namespace auralith
