#pragma once

// The on-device voice on the published single-graph Kokoro model: the first
// start downloads it through the catalogue of published models (one download
// for every model that waits, with its progress for the preferences and a
// cancel), then each model runs the speech package's `KokoroPublishedVoice`
// on the downloaded graph and vocabulary with the application's voice packs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Auralith/foundation/PublishedModelDownload.h"
#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

// Where the voice's download stands, for what the user sees.
struct KokoroVoiceDownload {
    using Phase = auralith::PublishedModelDownloadState::Phase;
    Phase phase = Phase::none;
    auralith::PublishedModelProgress progress;
    std::string failure;  // failed: why, in plain words

    // "Downloading Quon voices: 42% of 93 MB. Apple Speech reads aloud
    // meanwhile." and the like; nothing while there is nothing to tell.
    std::optional<std::string> statusText() const;
    // How much has arrived, 0 to 1, while it downloads; else none.
    std::optional<double> fraction() const;
    friend bool operator==(const KokoroVoiceDownload&, const KokoroVoiceDownload&) = default;
};

// Errors of the voice's download (domain "KokoroVoiceDownload").
struct KokoroVoiceDownloadError {
    static constexpr const char* kDomain = "KokoroVoiceDownload";
    // "The download of Quon voices was cancelled."
    static platform::Error cancelled();
};

class KokoroPublishedVoiceModels final : public KokoroVoiceModelFactory {
public:
    // The catalogue's smaller Kokoro export.
    static constexpr const char* kDefaultModelId = "kokoro-82m-v1.0-q8";

    // `main` holds the download's state; `workers` runs the download and the
    // voices. `model` is the catalogue row as downloaded here
    // (`auralith::publishedModelForDownload`; tests give stand-in files' pins).
    KokoroPublishedVoiceModels(platform::Executor& main, platform::Executor& workers, platform::HttpClient& http,
                               platform::Environment environment, auralith::PublishedModel model);
    ~KokoroPublishedVoiceModels() override;

    std::shared_ptr<KokoroVoiceModel> makeEnglish() override;

    // Main executor only. Like every Observable, `download()` hands each new
    // value to its subscribers before it holds it; `downloadChanged()` tells
    // of a change once it does, for those that read the state afresh.
    const platform::Observable<KokoroVoiceDownload>& download() const { return download_; }
    const platform::Signal<int>& downloadChanged() const { return downloadChanged_; }
    bool isDownloading() const { return download_.get().phase == KokoroVoiceDownload::Phase::downloading; }
    // Stops the running download (what arrived is kept for the next one).
    void cancelDownload();

    struct Parts;

private:
    void logChange(KokoroVoiceDownload::Phase previous, const KokoroVoiceDownload& next) const;

    std::unique_ptr<Parts> parts_;
    platform::Observable<KokoroVoiceDownload> download_;
    platform::Signal<int> downloadChanged_;
    platform::Subscription following_;  // the package's download, in the voice's words
};

}  // namespace parlowen
