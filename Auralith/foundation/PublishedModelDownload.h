#pragma once

// A published model as an application gets it: the store it lives in (with
// the downloader and the model hub it comes from), and its download as the
// user follows it, at most one at a time, joined by everyone who waits for
// the model, its progress and outcome published on one executor (the
// application's main one), and cancellable.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/PublishedModelStore.h"
#include "Auralith/foundation/SystemInfo.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The store of the published models under the environment's models root,
// with its downloader and the model hub the environment names.
struct PublishedModelService {
    PublishedModelService(platform::HttpClient& http, platform::Executor& workers, platform::Environment environment);

    platform::Environment environment;
    ModelRegistry registry;
    SystemInfoReporter reporter;
    DownloadUtils downloads;
    PublishedModelStore store;
};

struct PublishedModelDownloadState {
    enum class Phase { none, downloading, failed, cancelled };
    Phase phase = Phase::none;
    PublishedModelProgress progress;  // downloading
    std::string failure;              // failed: why, in plain words
    friend bool operator==(const PublishedModelDownloadState&, const PublishedModelDownloadState&) = default;
};

class PublishedModelDownload {
public:
    using State = PublishedModelDownloadState;
    using Ready = platform::Result<ReadyPublishedModel>;

    // `main` holds the state; `workers` runs the download. The store must
    // outlive every download started here (a running one ends soon after
    // this object, which cancels it).
    PublishedModelDownload(PublishedModelStore& store, PublishedModel model, platform::Executor& main,
                           platform::Executor& workers);
    ~PublishedModelDownload();
    PublishedModelDownload(const PublishedModelDownload&) = delete;
    PublishedModelDownload& operator=(const PublishedModelDownload&) = delete;

    const PublishedModel& model() const;
    PublishedModelStore& store() const;

    // The model when it is ready, else what the download (the running one,
    // or a new one) gives. A cancelled download fails with the cancellation
    // error. Any thread.
    platform::Task<Ready> ready();
    // Starts a download unless one runs. Any thread.
    void start();
    // Stops the running download; what arrived is kept for the next one.
    void cancel();
    bool isDownloading() const;
    // Whether the user's cancel (not, say, a shutdown) ended the last download.
    bool cancelledByUser() const;

    // Main executor only: the state the user sees. Like every Observable,
    // `state()` hands each new value to its subscribers before it holds it;
    // `changed()` tells of a change once it does, for those that read afresh.
    const platform::Observable<State>& state() const;
    const platform::Signal<int>& changed() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace auralith
