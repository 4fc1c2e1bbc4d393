#include "Parlowen/dictation/OnDeviceSpeechModel.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "platform/values/Files.h"

namespace parlowen {

namespace {

// The languages of Parakeet TDT 0.6B v3 besides English.
constexpr std::array<std::string_view, 24> kV3Languages{"bg", "cs", "da", "de", "el", "es", "et", "fi",
                                                        "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl",
                                                        "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

// The encoder of a 0.6B model is most of the work: a few threads, but never
// all of a small machine's.
int encoderThreads() {
    const auto cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 4);
}

}  // namespace

std::optional<std::string_view> OnDeviceSpeechModel::modelIdFor(std::string_view locale) {
    std::string language(locale.substr(0, locale.find_first_of("-_.@")));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (language == "en") return "parakeet-tdt-0.6b-v2-int8";
    if (std::find(kV3Languages.begin(), kV3Languages.end(), language) != kV3Languages.end())
        return "parakeet-tdt-0.6b-v3-int8";
    return std::nullopt;
}

OnDeviceSpeechModel::OnDeviceSpeechModel(auralith::PublishedModelService& service, auralith::PublishedModel model,
                                         platform::Executor& main, platform::Executor& workers)
    : service_(service), download_(service.store, std::move(model), main, workers) {
    state_.set(stateFrom({}));
    watching_ = download_.state().stream().dropFirst().subscribe(
        [this](const auralith::PublishedModelDownloadState& d) { state_.set(stateFrom(d)); });
}

bool OnDeviceSpeechModel::isReady() const { return service_.store.isReady(model()); }

platform::Result<auralith::AsrModels> OnDeviceSpeechModel::load() const {
    auto ready = service_.store.ready(model());
    if (!ready) return platform::fail(ready.error());
    platform::ml::ModelConfiguration encoderConfiguration;
    encoderConfiguration.threadCount = encoderThreads();
    platform::ml::ModelConfiguration stepConfiguration;
    stepConfiguration.threadCount = 1;
    auto encoder = ready->loadGraph(auralith::PublishedFileRole::encoder, encoderConfiguration);
    if (!encoder) return platform::fail(encoder.error());
    auto decoderJoint = ready->loadGraph(auralith::PublishedFileRole::decoderJoint, stepConfiguration);
    if (!decoderJoint) return platform::fail(decoderJoint.error());
    auto vocabularyFile = ready->path(auralith::PublishedFileRole::vocabulary);
    if (!vocabularyFile) return platform::fail(vocabularyFile.error());
    auto vocabulary = platform::readFile(*vocabularyFile);
    if (!vocabulary) return platform::fail(vocabulary.error());
    auralith::PublishedParakeetGraphs graphs;
    graphs.encoder = std::move(*encoder);
    graphs.decoderJoint = std::move(*decoderJoint);
    graphs.vocabulary.assign(vocabulary->begin(), vocabulary->end());
    return auralith::AsrModels::fromPublished(std::move(graphs), encoderConfiguration);
}

OnDeviceSpeechModel::State OnDeviceSpeechModel::stateFrom(const auralith::PublishedModelDownloadState& d) const {
    using P = auralith::PublishedModelDownloadState::Phase;
    switch (d.phase) {
        case P::downloading: return {Phase::downloading, d.progress.percent(), {}};
        case P::failed: return {Phase::failed, 0, d.failure};
        case P::cancelled: return {Phase::cancelled, 0, {}};
        case P::none: break;
    }
    return {isReady() ? Phase::downloaded : Phase::notDownloaded, 0, {}};
}

void OnDeviceSpeechModel::startDownload() { download_.start(); }

void OnDeviceSpeechModel::cancelDownload() { download_.cancel(); }

platform::Status OnDeviceSpeechModel::remove() {
    if (auto removed = service_.store.remove(model()); !removed) return removed;
    state_.set({Phase::notDownloaded, 0, {}});
    return platform::ok();
}

std::string OnDeviceSpeechModel::sizeText() const {
    return auralith::megabytesText(static_cast<std::uint64_t>(model().downloadSize()));
}

std::string OnDeviceSpeechModel::statusText(const State& state) const {
    switch (state.phase) {
        case Phase::notDownloaded: return "Not downloaded: dictation and the Notepad use the desktop's recogniser.";
        case Phase::downloading: return fmt::format("Downloading: {}% of {}.", state.percent, sizeText());
        case Phase::downloaded: return "Downloaded: dictation and the Notepad recognise speech with it.";
        case Phase::failed:
            return "The download failed: " + state.failure + (state.failure.ends_with('.') ? "" : ".");
        case Phase::cancelled:
            return "The download was cancelled: dictation and the Notepad use the desktop's recogniser.";
    }
    return {};
}

}  // namespace parlowen
