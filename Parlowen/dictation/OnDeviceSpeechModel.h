#pragma once

// The system recogniser's on-device model: the published Parakeet TDT export
// dictation uses for the user's language (v2 for English, v3 for the other
// 24 languages it knows), what the preferences offer of it (what it is, its
// size, its download with progress and cancel, its removal, a download
// again of files that would not load), and the model set the recogniser
// loads from its files. Files that are there but do not load are told
// once, and the row says so until they load, are removed or are downloaded
// again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/foundation/PublishedModelDownload.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

class OnDeviceSpeechModel {
public:
    // Tells the user something they did not see happen (title, body).
    using Notice = std::function<void(const std::string& title, const std::string& body)>;

    // The catalogue id of the model for a locale ("en-US", "de_DE.UTF-8"); none
    // for a language no published export knows.
    static std::optional<std::string_view> modelIdFor(std::string_view locale);

    // `service` holds the model's files and must outlive this; the state lives
    // on `main`, downloads run on `workers`. `notice` is told, on `main`,
    // when the files first fail to load.
    OnDeviceSpeechModel(auralith::PublishedModelService& service, auralith::PublishedModel model,
                        platform::Executor& main, platform::Executor& workers, Notice notice = {});
    ~OnDeviceSpeechModel();

    const auralith::PublishedModel& model() const { return download_.model(); }
    // Every file is in place. Any thread.
    bool isReady() const;
    // The model set from its files, for the recogniser: the encoder with a
    // few threads, the per-step decoder-joint with one. Blocks; fails when a
    // file is missing or the graphs cannot be loaded. Any thread; what it
    // finds of files that are all there reaches the state on `main`.
    platform::Result<auralith::AsrModels> load();

    // ---- What the preferences offer (main executor)

    enum class Phase { notDownloaded, downloading, downloaded, cannotLoad, failed, cancelled };
    struct State {
        Phase phase = Phase::notDownloaded;
        int percent = 0;      // downloading
        std::string failure;  // failed, cannotLoad: why, in plain words
        friend bool operator==(const State&, const State&) = default;
    };
    const platform::Observable<State>& state() const { return state_; }
    void startDownload();
    void cancelDownload();
    // Deletes the files; fails while a download runs.
    platform::Status remove();
    // Deletes files that would not load and downloads them afresh.
    platform::Status downloadAgain();

    // "661 MB"
    std::string sizeText() const;
    // What the preferences say under the model's name.
    std::string statusText(const State& state) const;

private:
    State stateFrom(const auralith::PublishedModelDownloadState& download) const;
    void loaded(std::optional<std::string> failure);
    void forgetLoadFailure();

    auralith::PublishedModelService& service_;
    auralith::PublishedModelDownload download_;
    platform::Executor& main_;
    Notice notice_;
    platform::Observable<State> state_;
    platform::Subscription watching_;
    std::optional<std::string> loadFailure_;  // main executor
    bool noticed_ = false;                     // the current load failure has been told
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
