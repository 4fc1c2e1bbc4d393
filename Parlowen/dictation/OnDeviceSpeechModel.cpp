/*
 * Maps a locale to the published model it needs, and turns one published model's download, its
 * files on disk and the outcome of its latest load into a single `State` for the preferences row.
 * `load` may run on any thread: it opens the graphs and vocabulary from the store and posts its
 * outcome to `main` through `lifetime_`'s guard, and the destructor ends that lifetime. `loaded`
 * keeps the failure, recomputes the state and tells the user once per failure. Starting a new
 * download or removing the files forgets the failure, so a later failure is told again.
 */
#include "Parlowen/dictation/OnDeviceSpeechModel.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "platform/log/Log.h"
#include "platform/values/Files.h"

namespace parlowen {

namespace {

// The languages of Parakeet TDT 0.6B v3 besides English.
constexpr std::array<std::string_view, 24> kV3Languages{"bg", "cs", "da", "de", "el", "es", "et", "fi",
                                                        "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl",
                                                        "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

// Built on first use and kept for the program's life, so log lines from `load` on any thread share
// one logger.
const platform::Logger& loadLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "engine.parakeet");
    return log;
}

// The encoder of a 0.6B model is most of the work: a few threads, but never
// all of a small machine's.
int encoderThreads() {
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    // Half the cores, kept between 1 and 4: 12 cores give 6, clamped to 4; 3 give 1; 1 gives 0,
    // raised to 1, as does 0 when the core count is unknown.
    return std::clamp(cores / 2, 1, 4);
}

}  // namespace

std::optional<std::string_view> OnDeviceSpeechModel::modelIdFor(std::string_view locale) {
    // The language is everything before the first of '-', '_', '.' or '@': "de_DE.UTF-8@euro"
    // gives "de" and "EN" gives all of "EN". An empty locale gives "" and so no model.
    std::string language(locale.substr(0, locale.find_first_of("-_.@")));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only an exact match counts, so "eng" is neither English nor a v3 language.
    if (language == "en") return "parakeet-tdt-0.6b-v2-int8";
    if (std::find(kV3Languages.begin(), kV3Languages.end(), language) != kV3Languages.end())
        return "parakeet-tdt-0.6b-v3-int8";
    return std::nullopt;
}

OnDeviceSpeechModel::OnDeviceSpeechModel(auralith::PublishedModelService& service, auralith::PublishedModel model,
                                         platform::Executor& main, platform::Executor& workers, Notice notice)
    : service_(service),
      download_(service.store, std::move(model), main, workers),
      main_(main),
      notice_(std::move(notice)) {
    // The first value comes from an empty download state, so the row reflects what is already on
    // disk before the download says anything.
    state_.set(stateFrom({}));
    using Download = auralith::PublishedModelDownloadState;
    // `dropFirst` skips the stream's first value, so only changes after construction reach
    // `state_`. This object owns `watching_`, so the subscription is released when this object
    // goes.
    watching_ = download_.state().stream().dropFirst().subscribe([this](const Download& d) {
        // A download brings new files: what the old ones did is past.
        if (d.phase == Download::Phase::downloading) forgetLoadFailure();
        state_.set(stateFrom(d));
    });
}

OnDeviceSpeechModel::~OnDeviceSpeechModel() { lifetime_.end(); }

// Reads the store rather than the download's phase, so files left by an earlier run count.
bool OnDeviceSpeechModel::isReady() const { return service_.store.isReady(model()); }

platform::Result<auralith::AsrModels> OnDeviceSpeechModel::load() {
    auto ready = service_.store.ready(model());
    // A file that is missing fails here, before `refuse`, so it brings no notice and no
    // `cannotLoad`: the row still reads from the download and the disk.
    if (!ready) return platform::fail(ready.error());
    // Files that are all there and do not load are the user's to hear of, in plain words.
    const auto refuse = [this](const platform::Error& error, std::string reason) {
        loadLog().error("the on-device model's files do not load: {}", error.description);
        main_.post(lifetime_.guard([this, reason = std::move(reason)] { loaded(reason); }));
        return platform::fail(error);
    };
    platform::ml::ModelConfiguration encoderConfiguration;
    encoderConfiguration.threadCount = encoderThreads();
    platform::ml::ModelConfiguration stepConfiguration;
    // The decoder-joint runs once per decoding step, so one thread each time.
    stepConfiguration.threadCount = 1;
    auto encoder = ready->loadGraph(auralith::PublishedFileRole::encoder, encoderConfiguration);
    if (!encoder) return refuse(encoder.error(), "the downloaded model can't be opened");
    auto decoderJoint = ready->loadGraph(auralith::PublishedFileRole::decoderJoint, stepConfiguration);
    if (!decoderJoint) return refuse(decoderJoint.error(), "the downloaded model can't be opened");
    auto vocabularyFile = ready->path(auralith::PublishedFileRole::vocabulary);
    // A missing vocabulary path is, like a missing file, not reported to the user.
    if (!vocabularyFile) return platform::fail(vocabularyFile.error());
    auto vocabulary = platform::readFile(*vocabularyFile);
    if (!vocabulary) return refuse(vocabulary.error(), "the downloaded vocabulary can't be read");
    auralith::PublishedParakeetGraphs graphs;
    graphs.encoder = std::move(*encoder);
    graphs.decoderJoint = std::move(*decoderJoint);
    graphs.vocabulary.assign(vocabulary->begin(), vocabulary->end());
    // Parsed here only to turn a bad vocabulary into its own reason; the parsed result is dropped
    // and `fromPublished` takes the raw bytes.
    if (auto parsed = auralith::AsrModels::parsePublishedVocabulary(graphs.vocabulary); !parsed)
        return refuse(parsed.error(), "the downloaded vocabulary can't be read");
    auto models = auralith::AsrModels::fromPublished(std::move(graphs), encoderConfiguration);
    // Graphs that open but do not fit what `fromPublished` expects end here.
    if (!models) return refuse(models.error(), "the downloaded model isn't one this version of Parlowen can use");
    // Success is posted too, so a failure remembered from an earlier load is cleared and the row
    // returns to `downloaded`.
    main_.post(lifetime_.guard([this] { loaded(std::nullopt); }));
    return models;
}

void OnDeviceSpeechModel::loaded(std::optional<std::string> failure) {
    // The same outcome twice changes nothing, so a repeated load that fails for the same reason
    // neither sets the state nor tells the user again.
    if (loadFailure_ == failure) return;
    loadFailure_ = std::move(failure);
    // Only success clears `noticed_` here. Failure A followed by failure B still tells only A,
    // until success, a new download or removal resets it.
    if (!loadFailure_) noticed_ = false;
    state_.set(stateFrom(download_.state().get()));
    // Success, or a failure already told, stops after the state update.
    if (!loadFailure_ || noticed_) return;
    // Once per failure: the row in the preferences stays for whoever looks.
    noticed_ = true;
    if (notice_)
        notice_("The on-device speech model couldn't be loaded",
                "It is downloaded, but " + *loadFailure_ +
                    ". Dictation and the Notepad use the desktop's recogniser; the Dictation tab of Preferences "
                    "shows what you can do.");
}

void OnDeviceSpeechModel::forgetLoadFailure() {
    loadFailure_.reset();
    noticed_ = false;
}

OnDeviceSpeechModel::State OnDeviceSpeechModel::stateFrom(const auralith::PublishedModelDownloadState& d) const {
    using P = auralith::PublishedModelDownloadState::Phase;
    // A download that is running, failed or cancelled decides the phase; only with no download
    // phase do the disk and the last load decide.
    switch (d.phase) {
        case P::downloading: return {Phase::downloading, d.progress.percent(), {}};
        case P::failed: return {Phase::failed, 0, d.failure};
        case P::cancelled: return {Phase::cancelled, 0, {}};
        case P::none: break;
    }
    if (!isReady()) return {Phase::notDownloaded, 0, {}};
    // `cannotLoad` shows only while every file is there; without them a remembered failure stays
    // hidden.
    if (loadFailure_) return {Phase::cannotLoad, 0, *loadFailure_};
    return {Phase::downloaded, 0, {}};
}

void OnDeviceSpeechModel::startDownload() { download_.start(); }

void OnDeviceSpeechModel::cancelDownload() { download_.cancel(); }

platform::Status OnDeviceSpeechModel::remove() {
    // A refused removal, for example while a download writes the files, leaves the state and the
    // remembered failure as they were.
    if (auto removed = service_.store.remove(model()); !removed) return removed;
    forgetLoadFailure();
    // Set directly rather than through `stateFrom`, so the row reads `notDownloaded` whatever
    // phase the download last had.
    state_.set({Phase::notDownloaded, 0, {}});
    return platform::ok();
}

platform::Status OnDeviceSpeechModel::downloadAgain() {
    // Removal clears the failure and `noticed_` first, so a new failure of the fresh files is told
    // again; if removal fails, no download starts.
    if (auto removed = remove(); !removed) return removed;
    startDownload();
    return platform::ok();
}

std::string OnDeviceSpeechModel::sizeText() const { return model().downloadSizeText(); }

std::string OnDeviceSpeechModel::statusText(const State& state) const {
    switch (state.phase) {
        case Phase::notDownloaded: return "Not downloaded: dictation and the Notepad use the desktop's recogniser.";
        case Phase::downloading: return fmt::format("Downloading: {}% of {}.", state.percent, sizeText());
        case Phase::downloaded: return "Downloaded: dictation and the Notepad recognise speech with it.";
        case Phase::cannotLoad:
            return "Downloaded, but it can't be loaded: " + state.failure +
                   ". Dictation and the Notepad use the desktop's recogniser.";
        case Phase::failed:
            // A period is added only when the reason lacks one: "disk full" becomes "disk full.",
            // and "disk full." is left as it is.
            return "The download failed: " + state.failure + (state.failure.ends_with('.') ? "" : ".");
        case Phase::cancelled:
            return "The download was cancelled: dictation and the Notepad use the desktop's recogniser.";
    }
    // Reached only for a value outside the enumeration.
    return {};
}

}  // namespace parlowen
