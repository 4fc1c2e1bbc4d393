/*
 * Supplies Kokoro voice models backed by a downloaded published model. One Parts object, shared by
 * every model this owner makes, holds the model service, its download, the folder of staged voice
 * packs and the load-failure reporting. Each model waits for that download on first use, builds
 * its voice from the graph and vocabulary files with a pack lookup, and reports whether its start
 * or a synthesis loaded. The owner merges the download's change notices and these reports into one
 * published download state. It logs phase changes, shows a notice once per failure and turns the
 * state into a status with actions. Reports from any thread are posted to the main executor first.
 */
#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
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

// The phase's text comes first; a load failure is described only when no download phase is
// showing.
std::optional<std::string> KokoroVoiceDownload::statusText() const {
    switch (phase) {
        case Phase::none: break;
        case Phase::downloading:
            // The percent comes from the progress; the total is given in megabytes.
            return fmt::format("Downloading Quon voices: {}% of {}. The system voice reads aloud meanwhile.",
                               progress.percent(),
                               auralith::megabytesText(static_cast<std::uint64_t>(progress.bytesTotal)));
        case Phase::failed:
            return "Quon voices couldn't be downloaded: " + failure + ". The system voice reads aloud instead.";
        case Phase::cancelled: return "The download of Quon voices was cancelled. The system voice reads aloud instead.";
    }
    if (loadFailure)
        return "Quon voices couldn't be loaded: " + loadFailure->reason + ". The system voice reads aloud instead.";
    return std::nullopt;
}

// A value only while downloading. A total of zero or less gives 0, and the ratio is clamped, e.g.
// 30 of 120 bytes gives 0.25.
std::optional<double> KokoroVoiceDownload::fraction() const {
    if (phase != Phase::downloading) return std::nullopt;
    if (progress.bytesTotal <= 0) return 0.0;
    return std::clamp(static_cast<double>(progress.bytesDone) / static_cast<double>(progress.bytesTotal), 0.0, 1.0);
}

platform::Error KokoroVoiceDownloadError::cancelled() {
    return platform::Error::make(kDomain, 1, "cancelled", "The download of Quon voices was cancelled.");
}

// Members are initialised in declaration order. `service` must come before `download` and
// `stagedVoices`, which read its store and environment.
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
    // Told, from any thread, how a model's start or a synthesis went: none
    // when it spoke or started, else why the files would not load.
    std::function<void(std::optional<KokoroVoiceLoadFailure>)> onLoad;
    // Whether a load failure is being shown, so that every good sentence
    // does not tell so again.
    std::atomic<bool> failing{false};

    // A pack the application ships, else one the engine staged into the package's cache.
    std::optional<auralith::KokoroPublishedVoice::VoiceFile> voiceFile(const std::string& name) const {
        const auto& environment = service.environment;
        // A bundled pack is looked up first, then the staged one. `is_regular_file` takes an error
        // code, so a failing check means "no pack" rather than an exception.
        if (auto bundled = platform::resourcePath("voices/" + name + ".bin", environment))
            return auralith::KokoroPublishedVoice::VoiceFile{*bundled, std::nullopt};
        const fs::path staged = stagedVoices / (name + ".bin");
        std::error_code ec;
        if (fs::is_regular_file(staged, ec)) return auralith::KokoroPublishedVoice::VoiceFile{staged, std::nullopt};
        return std::nullopt;
    }

    // A success is passed on only while a failure is showing, so every good sentence does not
    // repeat it. E.g. a failure, then two successes, gives onLoad(failure) and then a single
    // onLoad(none).
    void reportLoad(std::optional<KokoroVoiceLoadFailure> failure) {
        if (!failure && !failing.load()) return;
        failing = failure.has_value();
        if (onLoad) onLoad(std::move(failure));
    }

    // One download for every model waiting for it; the user's cancel says so in the voice's words.
    static platform::Task<Ready> downloadedBody(Parts* self) {
        // Every model waits on this same download's ready result.
        Ready ready = co_await self->download.ready();
        // Only a cancel the user made becomes the voice's own cancelled error; other cancellations
        // pass through as they are.
        if (!ready && ready.error().isCancellation() && self->download.cancelledByUser())
            co_return platform::fail(KokoroVoiceDownloadError::cancelled());
        co_return ready;
    }
    // The coroutine body holds a pointer to Parts, so Parts must outlive the task.
    platform::Task<Ready> downloaded() { return downloadedBody(this); }
};

namespace {

using AneCase = auralith::KokoroAneError::Case;

// "Heart" for "af_heart" (its list name less what the list adds, "(Recommended)").
std::string voiceName(const std::string& id) {
    // An id the catalogue lacks is returned as it is. A display name without " (" is kept whole,
    // since the cut at npos keeps everything.
    const auto voice = KokoroVoiceCatalog::voice(id);
    if (!voice) return id;
    const std::string_view name = voice->displayName;
    return std::string(name.substr(0, name.find(" (")));
}

// Why files that are all there would not load, in the user's words; the
// package's own description goes to the log.
KokoroVoiceLoadFailure plainLoadFailure(const platform::Error& error, const std::string& voice) {
    // The flag tells whether the fault lies in the downloaded files (true) or in one voice's pack
    // (false); status() chooses its actions by it.
    if (auralith::isKokoroAneError(error, AneCase::voicePackMissing) ||
        auralith::isKokoroAneError(error, AneCase::invalidVoicePack))
        return {"the voice pack for " + voiceName(voice) + " can't be read", false};
    if (auralith::isKokoroAneError(error, AneCase::vocabMissing) ||
        auralith::isKokoroAneError(error, AneCase::vocabParseFailed))
        return {"the downloaded vocabulary can't be read", true};
    // A graph that opened but whose inputs and outputs are not the voice's.
    if (auralith::isKokoroAneError(error, AneCase::predictionFailed))
        return {"the downloaded model isn't one this version of Parlowen can use", true};
    return {"the downloaded model can't be opened", true};
}

class PublishedVoiceModel final : public KokoroVoiceModel {
public:
    // With no start voice given, the default English voice is used.
    PublishedVoiceModel(KokoroPublishedVoiceModels::Parts& parts, std::optional<std::string> startVoice)
        : parts_(parts),
          startVoice_(std::move(startVoice).value_or(std::string(auralith::KokoroAneConstants::defaultEnglishVoice))) {}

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
        // The voice is built once, on the first initialize; later calls, such as preloading more
        // voices, reuse it.
        if (!self->voice_) {
            Ready ready = co_await self->parts_.downloaded();
            if (!ready) co_return platform::fail(ready.error());
            auto graph = ready->path(auralith::PublishedFileRole::model);
            auto vocabulary = ready->path(auralith::PublishedFileRole::vocabulary);
            // If both paths fail, the graph's error is the one returned.
            if (!graph || !vocabulary) co_return platform::fail(!graph ? graph.error() : vocabulary.error());
            auralith::KokoroPublishedVoice::Files files;
            files.graph = *graph;
            files.vocabulary = *vocabulary;
            // The lookup holds a pointer to Parts, so Parts must outlive the voice.
            files.voices = [parts = &self->parts_](const std::string& name) { return parts->voiceFile(name); };
            files.defaultVoice = self->startVoice_;
            self->voice_ = std::make_shared<auralith::KokoroPublishedVoice>(self->parts_.workers, std::move(files));
        }
        // Only a call without a preload set is the model's own start; calls that preload voices
        // are not reported.
        const bool starting = !preload;
        platform::Status started = co_await self->voice_->initialize(std::move(preload));
        // Only the model's own start says whether its files load; more voices' packs are the sentences' business.
        if (starting && started) self->parts_.reportLoad(std::nullopt);
        // Models no runtime here can run are the availability record's to tell.
        if (starting && !started && !started.error().isCancellation() && !isCannotRunHere(started.error())) {
            downloadLog().error("kokoro: the downloaded voice model does not load: {}", started.error().description);
            self->parts_.reportLoad(plainLoadFailure(started.error(), self->startVoice_));
        }
        co_return started;
    }

    static platform::Task<platform::Result<platform::Bytes>> synthesizeBody(PublishedVoiceModel* self,
                                                                           std::string phonemes,
                                                                           std::optional<std::string> voice,
                                                                           float speed) {
        // A synthesis before any initialize starts the model first, with no preload.
        if (!self->voice_)
            if (auto started = co_await self->initialize(std::nullopt); !started)
                co_return platform::fail(started.error());
        // The voice that will speak is captured before `voice` is moved, so a pack failure can
        // name it.
        const std::string chosen = voice.value_or(self->startVoice_);
        auto wav = co_await self->voice_->synthesizeWavPhonemes(std::move(phonemes), std::move(voice), speed);
        // Success clears a showing failure. Only pack errors are reported here; other synthesis
        // errors pass back without touching the status.
        if (wav) {
            self->parts_.reportLoad(std::nullopt);
        } else if (auralith::isKokoroAneError(wav.error(), AneCase::voicePackMissing) ||
                   auralith::isKokoroAneError(wav.error(), AneCase::invalidVoicePack)) {
            downloadLog().error("kokoro: a voice pack does not load: {}", wav.error().description);
            self->parts_.reportLoad(plainLoadFailure(wav.error(), chosen));
        }
        co_return wav;
    }

    KokoroPublishedVoiceModels::Parts& parts_;
    // The voice whose pack the start reads, and that speaks when a synthesis names none.
    const std::string startVoice_;
    // Null until the first initialize has the download and builds it.
    std::shared_ptr<auralith::KokoroPublishedVoice> voice_;
};

}  // namespace

KokoroPublishedVoiceModels::KokoroPublishedVoiceModels(platform::Executor& main, platform::Executor& workers,
                                                       platform::HttpClient& http, platform::Environment environment,
                                                       auralith::PublishedModel model, Notice notice)
    : parts_(std::make_unique<Parts>(main, workers, http, std::move(environment), std::move(model))),
      notice_(std::move(notice)) {
    // The package's state is in place when it tells of a change (on the main
    // executor), and so is the voice's before it tells its own readers.
    following_ = parts_->download.changed().subscribe([this](const int&) {
        // Keeps the current load failure unless a new download starts, which clears it.
        const auto state = parts_->download.state().get();
        KokoroVoiceDownload next{state.phase, state.progress, state.failure, download_.get().loadFailure};
        // A download brings new files: what the old ones did is past.
        if (state.phase == KokoroVoiceDownload::Phase::downloading) next.loadFailure.reset();
        publish(std::move(next));
    });
    // Reports can come from any thread, so they are posted to the main executor. The weak handle
    // drops any that arrive after this object is destroyed, which keeps `this` from dangling.
    parts_->onLoad = [this, &main, alive = lifetime_.weak()](std::optional<KokoroVoiceLoadFailure> failure) {
        main.post([this, alive, failure = std::move(failure)]() mutable {
            if (!alive.expired()) loaded(std::move(failure));
        });
    };
}

KokoroPublishedVoiceModels::~KokoroPublishedVoiceModels() = default;

// An unchanged state is neither stored nor announced. Clearing the load failure resets `noticed_`,
// so a later failure brings a new notice.
void KokoroPublishedVoiceModels::publish(KokoroVoiceDownload next) {
    const auto previous = download_.get();
    if (previous == next) return;
    logChange(previous.phase, next);
    if (!next.loadFailure) noticed_ = false;
    download_.set(std::move(next));
    downloadChanged_.send(0);
}

// The failure is always published; the notice is shown only for the first failure since the last
// clear.
void KokoroPublishedVoiceModels::loaded(std::optional<KokoroVoiceLoadFailure> failure) {
    KokoroVoiceDownload next = download_.get();
    next.loadFailure = failure;
    publish(std::move(next));
    if (!failure || noticed_) return;
    // Once per failure: the status in the preferences stays for whoever looks.
    noticed_ = true;
    if (notice_)
        notice_("Quon voices couldn't be loaded",
                "Quon voices are downloaded, but " + failure->reason +
                    ". The system voice reads aloud instead; the Read-Aloud tab of Preferences shows what you can do.");
}

// Logs only when the phase changes. Reaching none is logged only when coming from downloading; a
// cancel says whether the user cancelled or it stopped otherwise.
void KokoroPublishedVoiceModels::logChange(KokoroVoiceDownload::Phase previous, const KokoroVoiceDownload& next) const {
    if (next.phase == previous) return;
    const auto& model = parts_->download.model();
    switch (next.phase) {
        case Phase::downloading:
            downloadLog().info("kokoro: downloading the voice's model {} ({})", model.id, model.downloadSizeText());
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

// Each call makes a new model with its own voice, all sharing the one Parts and its download.
std::shared_ptr<KokoroVoiceModel> KokoroPublishedVoiceModels::makeEnglishStartingWith(
    const std::optional<std::string>& voice) {
    return std::make_shared<PublishedVoiceModel>(*parts_, voice);
}

const auralith::PublishedModel& KokoroPublishedVoiceModels::model() const { return parts_->download.model(); }

bool KokoroPublishedVoiceModels::needsDownload() const { return !parts_->service.store.isReady(model()); }

// Does nothing when the store already holds the model.
void KokoroPublishedVoiceModels::startDownload() {
    if (needsDownload()) parts_->download.start();
}

void KokoroPublishedVoiceModels::cancelDownload() { parts_->download.cancel(); }

// If the store cannot remove the model, its error is returned and the state is left as it was. On
// success `failing` is reset, so the next good sentence reports nothing, and the load failure is
// cleared.
platform::Status KokoroPublishedVoiceModels::removeModel() {
    if (auto removed = parts_->service.store.remove(model()); !removed) return removed;
    downloadLog().info("kokoro: the voice's model {} was removed", model().id);
    parts_->failing = false;
    KokoroVoiceDownload next = download_.get();
    next.loadFailure.reset();
    publish(std::move(next));
    return platform::ok();
}

// Dereferencing statusText() is sound here: it returns text for every download phase but none, and
// for any load failure. Download phases outrank a load failure. A pack failure offers try again, a
// failure in the downloaded files offers download again or remove, and a model not yet fetched
// offers download.
std::optional<KokoroVoiceStatus> KokoroPublishedVoiceModels::status() const {
    using Action = KokoroVoiceAction;
    const KokoroVoiceDownload& state = download_.get();
    switch (state.phase) {
        case Phase::downloading: return KokoroVoiceStatus{*state.statusText(), {Action::cancel}};
        case Phase::failed:
        case Phase::cancelled: return KokoroVoiceStatus{*state.statusText(), {Action::tryAgain}};
        case Phase::none: break;
    }
    if (state.loadFailure) {
        if (!state.loadFailure->inDownload) return KokoroVoiceStatus{*state.statusText(), {Action::tryAgain}};
        return KokoroVoiceStatus{*state.statusText(), {Action::downloadAgain, Action::remove}};
    }
    if (needsDownload())
        return KokoroVoiceStatus{"Quon voices aren't downloaded yet (" + model().downloadSizeText() +
                                     "). They download when you press Download or first read aloud with them; "
                                     "until then the system voice reads aloud.",
                                 {Action::download}};
    return std::nullopt;
}

}  // namespace parlowen
