#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"

#include <algorithm>

#include <fmt/format.h>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"
#include "platform/log/Log.h"
#include "platform/runtime/Resources.h"
#include "platform/values/Files.h"

namespace parlowen {

namespace fs = std::filesystem;
using auralith::PublishedModelProgress;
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
            return fmt::format("Downloading Quon voices: {}% of {}. Apple Speech reads aloud meanwhile.",
                               progress.percent(),
                               auralith::megabytesText(static_cast<std::uint64_t>(progress.bytesTotal)));
        case Phase::failed:
            return "Quon voices couldn't be downloaded: " + failure + ". Apple Speech reads aloud instead.";
        case Phase::cancelled: return "The download of Quon voices was cancelled. Apple Speech reads aloud instead.";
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
        : main(main),
          workers(workers),
          environment(std::move(environment)),
          registry(this->environment),
          reporter(workers),
          downloads(http, registry, reporter),
          store(downloads, registry, auralith::PublishedModelStore::defaultRoot(this->environment)),
          model(std::move(model)) {}

    platform::Executor& main;
    platform::Executor& workers;
    platform::Environment environment;
    auralith::ModelRegistry registry;
    auralith::SystemInfoReporter reporter;
    auralith::DownloadUtils downloads;
    auralith::PublishedModelStore store;
    auralith::PublishedModel model;
    platform::Observable<KokoroVoiceDownload>* state = nullptr;
    const platform::Signal<int>* changed = nullptr;
    platform::Lifetime lifetime;

    // One download for every model waiting for it. Each waiter copies its
    // outcome: awaiting a task hands its result to one waiter only.
    struct DownloadRun {
        platform::JoinHandle<void> task;
        std::shared_ptr<std::optional<Ready>> outcome;
    };
    std::mutex mutex;
    std::optional<DownloadRun> running;
    bool cancelRequested = false;

    // A pack the application ships, else one the engine staged into the package's cache.
    std::optional<auralith::KokoroPublishedVoice::VoiceFile> voiceFile(const std::string& name) const {
        if (auto bundled = platform::resourcePath("voices/" + name + ".bin", environment))
            return auralith::KokoroPublishedVoice::VoiceFile{*bundled, std::nullopt};
        const fs::path staged = fs::path(environment.get("HOME").value_or("/")) /
                                ".cache/auralith/Models/kokoro-82m-coreml/ANE" / (name + ".bin");
        std::error_code ec;
        if (fs::is_regular_file(staged, ec)) return auralith::KokoroPublishedVoice::VoiceFile{staged, std::nullopt};
        return std::nullopt;
    }

    // The state is the main executor's.
    void report(KokoroVoiceDownload next) {
        main.post([state = this->state, changed = this->changed, alive = lifetime.weak(), next = std::move(next)] {
            if (alive.expired() || state->get() == next) return;
            state->set(next);
            changed->send(0);
        });
    }

    static platform::Task<void> downloadBody(Parts* self, std::shared_ptr<std::optional<Ready>> outcome) {
        downloadLog().info("kokoro: downloading the voice's model {} ({})", self->model.id,
                           auralith::megabytesText(static_cast<std::uint64_t>(self->model.downloadSize())));
        self->report({Phase::downloading, {0, self->model.downloadSize(), ""}, {}});
        int lastPercent = -1;
        Ready ready = co_await self->store.download(self->model, [self, &lastPercent](const PublishedModelProgress& p) {
            // Whole per cent is all anyone shows.
            if (p.percent() == lastPercent) return;
            lastPercent = p.percent();
            self->report({Phase::downloading, p, {}});
        });
        bool userCancelled = false;
        {
            std::lock_guard lock(self->mutex);
            userCancelled = std::exchange(self->cancelRequested, false);
            self->running.reset();
        }
        if (ready) {
            downloadLog().info("kokoro: the voice's model is downloaded");
            self->report({});
            *outcome = std::move(ready);
            co_return;
        }
        if (ready.error().isCancellation()) {
            downloadLog().info("kokoro: the voice's download was {}", userCancelled ? "cancelled" : "stopped");
            self->report({Phase::cancelled, {}, {}});
            *outcome = platform::fail(userCancelled ? KokoroVoiceDownloadError::cancelled() : ready.error());
            co_return;
        }
        downloadLog().error("kokoro: the voice's download failed: {}", ready.error().description);
        self->report({Phase::failed, {}, ready.error().description});
        *outcome = std::move(ready);
    }

    platform::Task<Ready> downloaded() {
        if (auto ready = store.ready(model)) co_return ready;
        DownloadRun run;
        {
            std::lock_guard lock(mutex);
            if (!running) {
                cancelRequested = false;
                auto outcome = std::make_shared<std::optional<Ready>>();
                running = DownloadRun{platform::spawn(workers, downloadBody(this, outcome)), outcome};
            }
            run = *running;
        }
        co_await run.task;
        if (!*run.outcome) co_return platform::fail(platform::Error::cancelled());
        co_return **run.outcome;
    }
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
    parts_->state = &download_;
    parts_->changed = &downloadChanged_;
}

KokoroPublishedVoiceModels::~KokoroPublishedVoiceModels() {
    parts_->lifetime.end();
    std::lock_guard lock(parts_->mutex);
    if (parts_->running) parts_->running->task.cancel();
}

std::shared_ptr<KokoroVoiceModel> KokoroPublishedVoiceModels::makeEnglish() {
    return std::make_shared<PublishedVoiceModel>(*parts_);
}

void KokoroPublishedVoiceModels::cancelDownload() {
    std::lock_guard lock(parts_->mutex);
    if (!parts_->running) return;
    parts_->cancelRequested = true;
    parts_->running->task.cancel();
}

}  // namespace parlowen
