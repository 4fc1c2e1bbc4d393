/*
 * Wraps the speech package's KokoroAneManager as the engine's English voice models.
 * KokoroAneVoiceModels owns one Parts bundle that holds the model registry, system-info reporter,
 * download utilities, resource downloader and grapheme-to-phoneme models. Every manager made by
 * makeEnglishStartingWith is given references to these shared parts and to the worker executor.
 * The adapter in the anonymous namespace owns its manager alone and forwards initialization and
 * phoneme-to-WAV synthesis to it unchanged.
 */
#include "Parlowen/kokoro/KokoroAneVoice.h"

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/kokoro-ane/KokoroAneManager.h"
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"

namespace parlowen {

namespace {

// Owns its manager through a unique_ptr, so the manager lives exactly as long as the shared
// KokoroVoiceModel handed to the engine.
class AneVoiceModel final : public KokoroVoiceModel {
public:
    explicit AneVoiceModel(std::unique_ptr<auralith::KokoroAneManager> manager) : manager_(std::move(manager)) {}

    // An empty optional preloads no extra voices (the engine's start-up), while a set names voice
    // packs to load in the background.
    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices) override {
        return manager_->initialize(std::move(preloadVoices));
    }
    platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string phonemes,
                                                                    std::optional<std::string> voice,
                                                                    float speed) override {
        return manager_->synthesizeWavPhonemes(std::move(phonemes), std::move(voice), speed);
    }

private:
    std::unique_ptr<auralith::KokoroAneManager> manager_;
};

}  // namespace

struct KokoroAneVoiceModels::Parts {
    // Members are built in declaration order: downloads takes registry and reporter, downloader
    // takes downloads, and englishG2P wraps g2p, so reordering the fields would pass references to
    // members not yet constructed.
    Parts(platform::Executor& workers, platform::HttpClient& http, platform::Environment environment)
        : workers(workers),
          registry(environment),
          reporter(workers),
          downloads(http, registry, reporter),
          downloader(downloads, http, registry),
          g2p(workers, environment),
          englishG2P(g2p) {}

    platform::Executor& workers;
    auralith::ModelRegistry registry;
    auralith::SystemInfoReporter reporter;
    auralith::DownloadUtils downloads;
    auralith::KokoroAneResourceDownloader downloader;
    auralith::G2PModel g2p;
    auralith::G2PModelEnglishG2P englishG2P;
};

KokoroAneVoiceModels::KokoroAneVoiceModels(platform::Executor& workers, platform::HttpClient& http,
                                           platform::Environment environment)
    : parts_(std::make_unique<Parts>(workers, http, std::move(environment))) {}

KokoroAneVoiceModels::~KokoroAneVoiceModels() = default;

std::shared_ptr<KokoroVoiceModel> KokoroAneVoiceModels::makeEnglishStartingWith(const std::optional<std::string>& voice) {
    // English, the package's default folder and compute units, its own store.
    auralith::KokoroAneManager::Options options;
    options.variant = auralith::KokoroAneVariant::english;
    // An empty voice leaves the manager's own default voice in place.
    options.defaultVoice = voice;
    return std::make_shared<AneVoiceModel>(std::make_unique<auralith::KokoroAneManager>(
        parts_->workers, parts_->downloader, parts_->englishG2P, std::move(options), &parts_->workers));
}

}  // namespace parlowen
