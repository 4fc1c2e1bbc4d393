#pragma once

// The application coordinator's side of Listen Later: every way an item
// enters the queue from the application (the selection, a URL, records the
// share extension left in the cloud database, re-render offers), the render
// of each new item with its announcement, and share links for rendered items.
//
// Main thread only: the operations, `pendingRenderInFlight` and every queue
// update run on the main executor. Renders and the URL path's hero download
// run on the worker executor and hop back for each store update and
// announcement. Nothing is retried; hero tasks run to their end even when
// the object that started them is gone (they then change nothing). Renders
// are kept track of: quitting stops them (their items stay `rendering`), and
// the next start renders such items again.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Parlowen/listenlater/queue/ShareService.h"
#include "Parlowen/listenlater/render/ListenLaterCache.h"
#include "Parlowen/listenlater/render/ListenLaterRenderer.h"
#include "Parlowen/listenlater/render/cleaner/ArticleCleaner.h"
#include "Parlowen/model/QueueItem.h"
#include "Parlowen/listenlater/intake/ShareProgressPanel.h"
#include "platform/http/HttpClient.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"
#include "platform/values/Url.h"
#include "platform/values/Uuid.h"

namespace platform {
class Pasteboard;
class Workspace;
namespace ui {
class AlertPresenter;
class Announcer;
}  // namespace ui
}  // namespace platform

namespace parlowen {

class PreferencesStore;
class QueueService;

class ListenLaterIntake {
public:
    static constexpr const char* kNoSelectionMessage = "Select some text to queue, then try again.";
    static constexpr const char* kURLPrompt = "Add a URL to Listen Later";
    static constexpr const char* kURLPromptInfo =
        "Parlowen will fetch the page, extract the article, and queue it for listening.";
    static constexpr const char* kURLPlaceholder = "https://example.com/2024/05/an-article-worth-hearing";
    static constexpr const char* kURLFieldName = "URL";
    static constexpr const char* kNotAURLTitle = "That doesn't look like a URL";
    static constexpr const char* kNotAURLMessage =
        "Paste a full http:// or https:// link to the article you want to listen to.";
    static constexpr const char* kQueueFailedTitle = "Couldn't queue that article";
    static constexpr const char* kShareFailedTitle = "Couldn't generate share link";
    static constexpr const char* kShareReadyTitle = "Share link ready";
    static constexpr platform::Duration kHeroTimeout = platform::seconds(5);
    static constexpr const char* kHeroAccept = "image/*,*/*;q=0.8";
    // A hero image larger than this counts as none: a page's image URL may serve anything.
    static constexpr std::size_t kMaxHeroImageBytes = 10u * 1024 * 1024;

    using CleanArticle = std::function<platform::Task<platform::Result<CleanedArticle>>(std::string url)>;
    using CaptureSelection = std::function<platform::Task<std::optional<std::string>>()>;
    using Share = std::function<platform::Task<platform::Result<ShareResult>>(QueueItem item)>;

    struct Dependencies {
        platform::Executor& main;
        // Renders and the URL path's hero download.
        platform::Executor& worker;
        QueueService& queue;
        PreferencesStore& preferences;
        ListenLaterRenderer& renderer;
        CleanArticle cleanArticle;
        // The selection capture with its 0.5 s copy delay.
        CaptureSelection captureSelection;
        platform::Workspace& workspace;
        platform::Pasteboard& pasteboard;
        platform::ui::AlertPresenter& alerts;
        platform::ui::Announcer& announcer;
        std::function<void(const std::string&)> showToast;
        platform::HttpClient& http;
        ListenLaterCache cache;
        // The share-link upload (ShareService::share).
        Share share;
        // Builds the progress panel; none leaves the share without one.
        std::function<std::unique_ptr<ShareProgressPanel>()> makeSharePanel;
        // Where the Listen Later window asks for a share.
        const platform::Signal<platform::Uuid>& shareRequests;
    };

    explicit ListenLaterIntake(Dependencies dependencies);
    ~ListenLaterIntake();
    ListenLaterIntake(const ListenLaterIntake&) = delete;
    ListenLaterIntake& operator=(const ListenLaterIntake&) = delete;

    // The engine and voice new items take: `readAloudEngine` and that engine's voice setting ("" when unset).
    std::string currentEngine() const;
    std::string currentVoice() const;

    // Captures the selection and queues it (or shows the toast).
    platform::Task<void> addSelectionToListenLater();
    // Asks for a link and queues its article in a task; returns once the dialog is answered.
    void addURLToListenLater();
    // The modal dialog; an http(s) URL or none.
    std::optional<platform::Url> promptForListenLaterURL();
    platform::Task<void> queueArticle(platform::Url url);
    // A pendingRender record the bridge pulled.
    platform::Task<void> processPendingItem(QueueItem item);
    // A rendered record of another engine the bridge offers to render again.
    void offerRerender(const QueueItem& pulled);

    // Renders on the worker executor; the outcome goes into the queue and is announced.
    void startListenLaterRender(QueueItem item);
    // Renders again every queued item left `rendering` with no render of
    // this run behind it (an earlier run quit or died during its render);
    // returns how many started.
    std::size_t resumeInterruptedRenders();
    // Stops every render under way, and starts none from then on (quitting).
    // A stopped render changes nothing: its item stays `rendering` and
    // renders again at the next start.
    void stopRenders();
    // Whether a render has not yet come to its end (a stopped one included).
    bool rendersRunning() const;
    // The file of the stored hero image, or none.
    platform::Task<std::optional<platform::Url>> downloadHeroImage(std::optional<platform::Url> url,
                                                                   platform::Uuid itemID);
    // From the content type, lower-cased: "png", "webp", "gif", "jpg" or none.
    static std::optional<std::string> heroImageExtension(const std::optional<std::string>& contentType);

    void announce(const std::string& text);
    void showInfoAlert(const std::string& title, const std::string& message);

    // Share links.
    void registerShareObserver();
    void shareQueueItem(const platform::Uuid& id);
    platform::Task<void> performShare(QueueItem item);
    void presentShareLinkReady(const ShareResult& result, const QueueItem& item);

    const std::set<platform::Uuid>& pendingRenderInFlight() const { return pendingRenderInFlight_; }
    bool hasRegisteredShareObserver() const { return shareObserver_.has_value(); }
    bool sharePanelShown() const { return activeSharePanel_ != nullptr; }

private:
    static platform::Task<void> addSelectionTask(ListenLaterIntake* self, std::weak_ptr<void> alive);
    static platform::Task<void> queueArticleTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                                 platform::Url url);
    static platform::Task<void> pendingItemTask(ListenLaterIntake* self, std::weak_ptr<void> alive, QueueItem item);
    static platform::Task<void> renderTask(ListenLaterIntake* self, std::weak_ptr<void> alive, QueueItem item,
                                           ListenLaterRenderer* renderer, platform::Executor* main);
    static platform::Task<void> heroTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                         std::optional<platform::Url> url, platform::Uuid itemID,
                                         platform::Executor* main);
    static platform::Task<std::optional<platform::Url>> fetchHeroImage(platform::HttpClient* http,
                                                                       platform::Executor* main,
                                                                       ListenLaterCache cache,
                                                                       std::optional<platform::Url> url,
                                                                       platform::Uuid itemID);
    static platform::Task<void> shareTask(ListenLaterIntake* self, std::weak_ptr<void> alive, QueueItem item);
    void handleRenderFailure(const QueueItem& item, const platform::Error& error);

    Dependencies deps_;
    std::set<platform::Uuid> pendingRenderInFlight_;
    // The render of each item started in this run; ended ones are dropped
    // when the next starts.
    std::map<platform::Uuid, platform::JoinHandle<void>> renders_;
    bool stopped_ = false;
    std::optional<platform::Subscription> shareObserver_;
    std::unique_ptr<ShareProgressPanel> activeSharePanel_;
    platform::Logger log_{"com.kelvatrum.Parlowen", "app"};
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
