#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"

#include <algorithm>

#include <fmt/format.h>

#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "platform/log/Log.h"
#include "platform/runtime/Resources.h"

namespace parlowen {

namespace fs = std::filesystem;
using Phase = KokoroVoiceDownload::Phase;
using Ready = platform::Result<auralith::ReadyPublishedModel>;

namespace {

const platform::Logger& downloadLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "engine.tts.kokoro");
    return log;
}

}  // namespace

std::optional<std::string> KokoroVoiceDownload::statusText() const {
    switch (phase) {
        case Phase::none: return std::nullopt;
        case Phase::downloading:
            return fmt::format("Downloading Quon voices: {}% of {}. The system voice reads aloud meanwhile.",
                               progress.percent(),
                               auralith::megabytesText(static_cast<std::uint64_t>(progress.bytesTotal)));
        case Phase::failed:
            return "Quon voices couldn't be downloaded: " + failure + ". The system voice reads aloud instead.";
        case Phase::cancelled: return "The download of Quon voices was cancelled. The system voice reads aloud instead.";
    }
    return std::nullopt;
}

std::optional<double> KokoroVoiceDownload::fraction() const {
    if (phase != Phase::downloading) return std::nullopt;
    if (progress.bytesTotal <= 0) return 0.0;
    return std::clamp(static_cast<double>(progress.bytesDone) / static_cast<double>(progress.bytesTotal), 0.0, 1.0);
}

platform::Error KokoroVoiceDownloadError::cancelled() {
    return platform::Error::make(kDomain, 1, "cancelled", "The download of Quon voices was cancelled.");
}

struct KokoroPublishedVoiceModels::Parts {
    Parts(platform::Executor& main, platform::Executor& workers, platform::HttpClient& http,
          platform::Environment environment, auralith::PublishedModel model)
        : workers(workers),
          service(http, workers, std::move(environment)),
          download(service.store, std::move(model), main, workers),
          stagedVoices(KokoroVoicePackStaging::forEnvironment(service.environment).folder()) {}

    platform::Executor& workers;
    auralith::PublishedModelService service;
    auralith::PublishedModelDownload download;
    // Where the engine stages the application's packs.
    const fs::path stagedVoices;

    // A pack the application ships, else one the engine staged into the package's cache.
    std::optional<auralith::KokoroPublishedVoice::VoiceFile> voiceFile(const std::string& name) const {
        const auto& environment = service.environment;
        if (auto bundled = platform::resourcePath("voices/" + name + ".bin", environment))
            return auralith::KokoroPublishedVoice::VoiceFile{*bundled, std::nullopt};
        const fs::path staged = stagedVoices / (name + ".bin");
        std::error_code ec;
        if (fs::is_regular_file(staged, ec)) return auralith::KokoroPublishedVoice::VoiceFile{staged, std::nullopt};
        return std::nullopt;
    }

    // One download for every model waiting for it; the user's cancel says so in the voice's words.
    static platform::Task<Ready> downloadedBody(Parts* self) {
        Ready ready = co_await self->download.ready();
        if (!ready && ready.error().isCancellation() && self->download.cancelledByUser())
            co_return platform::fail(KokoroVoiceDownloadError::cancelled());
        co_return ready;
    }
    platform::Task<Ready> downloaded() { return downloadedBody(this); }
};

namespace {

class PublishedVoiceModel final : public KokoroVoiceModel {
public:
    explicit PublishedVoiceModel(KokoroPublishedVoiceModels::Parts& parts) : parts_(parts) {}

    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices) override {
        return initializeBody(this, std::move(preloadVoices));
    }
    platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string phonemes,
                                                                    std::optional<std::string> voice,
                                                                    float speed) override {
        return synthesizeBody(this, std::move(phonemes), std::move(voice), speed);
    }

private:
    static platform::Task<platform::Status> initializeBody(PublishedVoiceModel* self,
                                                           std::optional<std::set<std::string>> preload) {
        if (!self->voice_) {
            Ready ready = co_await self->parts_.downloaded();
            if (!ready) co_return platform::fail(ready.error());
            auto graph = ready->path(auralith::PublishedFileRole::model);
            auto vocabulary = ready->path(auralith::PublishedFileRole::vocabulary);
            if (!graph || !vocabulary) co_return platform::fail(!graph ? graph.error() : vocabulary.error());
            auralith::KokoroPublishedVoice::Files files;
            files.graph = *graph;
            files.vocabulary = *vocabulary;
            files.voices = [parts = &self->parts_](const std::string& name) { return parts->voiceFile(name); };
            self->voice_ = std::make_shared<auralith::KokoroPublishedVoice>(self->parts_.workers, std::move(files));
        }
        co_return co_await self->voice_->initialize(std::move(preload));
    }

    static platform::Task<platform::Result<platform::Bytes>> synthesizeBody(PublishedVoiceModel* self,
                                                                           std::string phonemes,
                                                                           std::optional<std::string> voice,
                                                                           float speed) {
        if (!self->voice_)
            if (auto started = co_await self->initialize(std::nullopt); !started)
                co_return platform::fail(started.error());
        co_return co_await self->voice_->synthesizeWavPhonemes(std::move(phonemes), std::move(voice), speed);
    }

    KokoroPublishedVoiceModels::Parts& parts_;
    std::shared_ptr<auralith::KokoroPublishedVoice> voice_;
};

}  // namespace

KokoroPublishedVoiceModels::KokoroPublishedVoiceModels(platform::Executor& main, platform::Executor& workers,
                                                       platform::HttpClient& http, platform::Environment environment,
                                                       auralith::PublishedModel model)
    : parts_(std::make_unique<Parts>(main, workers, http, std::move(environment), std::move(model))) {
    // The package's state is in place when it tells of a change (on the main
    // executor), and so is the voice's before it tells its own readers.
    following_ = parts_->download.changed().subscribe([this](const int&) {
        const auto state = parts_->download.state().get();
        KokoroVoiceDownload next{state.phase, state.progress, state.failure};
        const auto previous = download_.get();
        if (previous == next) return;
        logChange(previous.phase, next);
        download_.set(std::move(next));
        downloadChanged_.send(0);
    });
}

KokoroPublishedVoiceModels::~KokoroPublishedVoiceModels() = default;

void KokoroPublishedVoiceModels::logChange(KokoroVoiceDownload::Phase previous, const KokoroVoiceDownload& next) const {
    if (next.phase == previous) return;
    const auto& model = parts_->download.model();
    switch (next.phase) {
        case Phase::downloading:
            downloadLog().info("kokoro: downloading the voice's model {} ({})", model.id,
                               auralith::megabytesText(static_cast<std::uint64_t>(model.downloadSize())));
            break;
        case Phase::none:
            if (previous == Phase::downloading) downloadLog().info("kokoro: the voice's model is downloaded");
            break;
        case Phase::cancelled:
            downloadLog().info("kokoro: the voice's download was {}",
                               parts_->download.cancelledByUser() ? "cancelled" : "stopped");
            break;
        case Phase::failed: downloadLog().error("kokoro: the voice's download failed: {}", next.failure); break;
    }
}

std::shared_ptr<KokoroVoiceModel> KokoroPublishedVoiceModels::makeEnglish() {
    return std::make_shared<PublishedVoiceModel>(*parts_);
}

void KokoroPublishedVoiceModels::cancelDownload() { parts_->download.cancel(); }

}  // namespace parlowen
