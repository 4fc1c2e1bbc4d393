#pragma once

// The on-device voice on the published single-graph Kokoro model: the model
// is downloaded through the catalogue of published models only when the user
// asks for the voice (one download for every model that waits, with its
// progress for the preferences and a cancel), then each model runs the
// speech package's `KokoroPublishedVoice` on the downloaded graph and
// vocabulary with the application's voice packs. A model that is on disk but
// cannot be loaded is told once, and stays told until it loads, is removed or
// is downloaded again.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Auralith/foundation/PublishedModelDownload.h"
#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "Parlowen/kokoro/KokoroVoiceStatus.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

// Why the voice could not start from files that are all there.
struct KokoroVoiceLoadFailure {
    std::string reason;  // plain words: "the downloaded model can't be opened"
    // Whether the downloaded files are at fault (else a voice pack that came
    // with the program, which another download cannot mend).
    bool inDownload = true;
    friend bool operator==(const KokoroVoiceLoadFailure&, const KokoroVoiceLoadFailure&) = default;
};

// Where the voice's download stands, for what the user sees.
struct KokoroVoiceDownload {
    using Phase = auralith::PublishedModelDownloadState::Phase;
    Phase phase = Phase::none;
    auralith::PublishedModelProgress progress;
    std::string failure;  // failed: why, in plain words
    std::optional<KokoroVoiceLoadFailure> loadFailure;

    // "Downloading Quon voices: 42% of 92 MB. The system voice reads aloud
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
    // Tells the user something they did not see happen (title, body).
    using Notice = std::function<void(const std::string& title, const std::string& body)>;

    // `main` holds the download's state; `workers` runs the download and the
    // voices. `model` is the catalogue row as downloaded here
    // (`auralith::publishedModelForDownload`; tests give stand-in files'
    // pins). `notice` is told, on `main`, when the model first fails to load.
    KokoroPublishedVoiceModels(platform::Executor& main, platform::Executor& workers, platform::HttpClient& http,
                               platform::Environment environment, auralith::PublishedModel model,
                               Notice notice = {});
    ~KokoroPublishedVoiceModels() override;

    std::shared_ptr<KokoroVoiceModel> makeEnglish() override { return makeEnglishStartingWith(std::nullopt); }
    // A model whose start reads `voice`'s pack (none: the default voice's), and
    // whose failure to read it names that voice.
    std::shared_ptr<KokoroVoiceModel> makeEnglishStartingWith(const std::optional<std::string>& voice) override;

    const auralith::PublishedModel& model() const;
    // Whether a model started now would first fetch files (the user has not got them all).
    bool needsDownload() const;

    // Main executor only. Like every Observable, `download()` hands each new
    // value to its subscribers before it holds it; `downloadChanged()` tells
    // of a change once it does, for those that read the state afresh.
    const platform::Observable<KokoroVoiceDownload>& download() const { return download_; }
    const platform::Signal<int>& downloadChanged() const { return downloadChanged_; }
    bool isDownloading() const { return download_.get().phase == KokoroVoiceDownload::Phase::downloading; }
    // Starts the download unless one runs or the model is here.
    void startDownload();
    // Stops the running download (what arrived is kept for the next one).
    void cancelDownload();
    // Deletes the model's files and what a download left; fails, saying why,
    // while it downloads. Main executor only.
    platform::Status removeModel();

    // What the Read-Aloud tab says of the model and offers to do, or nothing
    // while it is here and loads. Main executor only.
    std::optional<KokoroVoiceStatus> status() const;

    struct Parts;

private:
    void logChange(KokoroVoiceDownload::Phase previous, const KokoroVoiceDownload& next) const;
    void publish(KokoroVoiceDownload next);
    void loaded(std::optional<KokoroVoiceLoadFailure> failure);

    std::unique_ptr<Parts> parts_;
    Notice notice_;
    platform::Observable<KokoroVoiceDownload> download_;
    platform::Signal<int> downloadChanged_;
    platform::Subscription following_;  // the package's download, in the voice's words
    bool noticed_ = false;             // the current load failure has been told
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
