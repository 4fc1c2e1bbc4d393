/*
 * Turns user actions and pulled cloud records into Listen Later queue items and drives their
 * renders. Selections, prompted URLs, pending records and rerenders end in queue.add or
 * queue.ingest, then startListenLaterRender. That spawns renderTask on the worker and keeps its
 * handle in renders_; results return on main as audio-ready or error states plus an announcement.
 * Hero images download beside the render, and shares run one task per item under a single panel.
 * Every coroutine is static, takes a raw pointer and a weak lifetime token, and rechecks the token
 * after each suspension.
 */
#include "Parlowen/listenlater/intake/ListenLaterIntake.h"

#include <algorithm>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/model/WebLink.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Unicode.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Announcer.h"
#include "platform/values/Files.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using platform::Url;
using platform::Uuid;

namespace {

// An http(s) URL from text trimmed of white space and line breaks.
std::optional<Url> webURL(std::string_view text) {
    // Trims spaces and line breaks before parsing.
    const std::string trimmed = platform::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    auto url = Url::parse(trimmed);
    // Text that parses but is not http(s) is rejected too.
    if (!url || !isWebLink(*url)) return std::nullopt;
    return url;
}

std::string orNone(const std::optional<Url>& url) { return url ? url->absoluteString() : std::string("<none>"); }

}  // namespace

ListenLaterIntake::ListenLaterIntake(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Ending the lifetime first means tasks still suspended find their token expired and return
// without touching this object.
ListenLaterIntake::~ListenLaterIntake() {
    lifetime_.end();
    if (activeSharePanel_) activeSharePanel_->close();
}

std::string ListenLaterIntake::currentEngine() const {
    return std::string(rawValue(deps_.preferences.readAloudEngine()));
}

std::string ListenLaterIntake::currentVoice() const {
    // An empty string when no voice is chosen.
    return deps_.preferences.activeVoiceIdentifier().value_or("");
}

// ---- the selection ----

platform::Task<void> ListenLaterIntake::addSelectionToListenLater() {
    return addSelectionTask(this, lifetime_.weak());
}

platform::Task<void> ListenLaterIntake::addSelectionTask(ListenLaterIntake* self, std::weak_ptr<void> alive) {
    std::optional<std::string> captured = co_await self->deps_.captureSelection();
    // The intake may have been destroyed while the selection was being captured.
    if (alive.expired()) co_return;
    // A missing capture and whitespace-only text both count as no selection. The toast is shown
    // only if a toast callback was provided.
    std::string text = captured ? platform::text::trim(*captured) : std::string();
    if (text.empty()) {
        if (self->deps_.showToast) self->deps_.showToast(kNoSelectionMessage);
        co_return;
    }
    std::optional<std::string> sourceApp;
    // Records the frontmost app's name as the item's source when there is one.
    if (auto app = self->deps_.workspace.frontmostApplication()) sourceApp = app->localizedName;
    QueueItem item = self->deps_.queue.add({.text = std::move(text),
                                            .sourceApp = std::move(sourceApp),
                                            .voiceEngine = self->currentEngine(),
                                            .voiceID = self->currentVoice()});
    self->startListenLaterRender(std::move(item));
}

// ---- a URL ----

void ListenLaterIntake::addURLToListenLater() {
    // The prompt runs synchronously here; only the cleaning is deferred.
    auto url = promptForListenLaterURL();
    if (!url) return;
    // The cleaning runs in its own task, so the menu is not held up.
    platform::spawn(deps_.main, queueArticleTask(this, lifetime_.weak(), std::move(*url)));
}

std::optional<Url> ListenLaterIntake::promptForListenLaterURL() {
    platform::ui::Alert alert;
    alert.messageText = kURLPrompt;
    alert.informativeText = kURLPromptInfo;
    alert.style = platform::ui::AlertStyle::informational;
    alert.buttons = {"Queue", "Cancel"};
    // Escape picks "Cancel", index 1.
    alert.escapeButton = 1;
    std::string prefill;
    // The field is prefilled only when the pasteboard holds a web URL; other text is ignored.
    if (auto text = deps_.pasteboard.string())
        if (auto url = webURL(*text)) prefill = url->absoluteString();
    alert.textField = platform::ui::AlertTextField{
        .text = prefill, .placeholder = kURLPlaceholder, .editable = true, .name = kURLFieldName};

    const auto response = deps_.alerts.respond(alert);
    // Any button but "Queue" cancels silently.
    if (response.button != 0) return std::nullopt;
    auto url = webURL(response.fieldText);
    // Text that is not an http(s) URL gets an alert instead of being queued.
    if (!url) {
        showInfoAlert(kNotAURLTitle, kNotAURLMessage);
        return std::nullopt;
    }
    return url;
}

platform::Task<void> ListenLaterIntake::queueArticle(Url url) {
    return queueArticleTask(this, lifetime_.weak(), std::move(url));
}

platform::Task<void> ListenLaterIntake::queueArticleTask(ListenLaterIntake* self, std::weak_ptr<void> alive, Url url) {
    auto cleaned = co_await self->deps_.cleanArticle(url.absoluteString());
    if (alive.expired()) co_return;
    // A cleaning failure is shown to the user, and nothing is queued.
    if (!cleaned) {
        self->showInfoAlert(kQueueFailedTitle, cleaned.error().description);
        co_return;
    }
    const CleanedArticle& article = *cleaned;
    QueueItem item = self->deps_.queue.add({.text = article.textContent,
                                            .title = article.title,
                                            .sourceApp = article.siteName,
                                            .sourceURL = url,
                                            .voiceEngine = self->currentEngine(),
                                            .voiceID = self->currentVoice()});
    // item is passed by copy because item.id is still needed for the hero task below.
    self->startListenLaterRender(item);
    // Side by side with the render, which does not wait for the image.
    if (article.heroImageURL)
        platform::spawn(self->deps_.worker, heroTask(self, alive, article.heroImageURL, item.id, &self->deps_.main));
    self->log_.info("listen-later URL queued: {} chars={} hero-src={}", platform::priv(url.absoluteString()),
                    platform::text::graphemeCount(article.textContent), platform::priv(orNone(article.heroImageURL)));
}

platform::Task<void> ListenLaterIntake::heroTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                                 std::optional<Url> url, Uuid itemID, platform::Executor* main) {
    // What the fetch needs was handed over with the task: `self` is read on the main executor only.
    co_await platform::resumeOn(*main);
    if (alive.expired()) co_return;
    // The pointers and a cache copy are taken on main, so the worker-side fetch never reads self.
    platform::HttpClient* http = &self->deps_.http;
    platform::Executor* worker = &self->deps_.worker;
    ListenLaterCache cache = self->deps_.cache;
    co_await platform::resumeOn(*worker);
    auto file = co_await fetchHeroImage(http, worker, std::move(cache), std::move(url), itemID);
    co_await platform::resumeOn(*main);
    // The file is stored only if the intake still exists and the download succeeded; otherwise the
    // item keeps no image.
    if (alive.expired() || !file) co_return;
    self->deps_.queue.setHeroImage(itemID, *file);
}

// ---- records from the cloud ----

platform::Task<void> ListenLaterIntake::processPendingItem(QueueItem item) {
    return pendingItemTask(this, lifetime_.weak(), std::move(item));
}

platform::Task<void> ListenLaterIntake::pendingItemTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                                        QueueItem pulled) {
    const Uuid id = pulled.id;
    // A second pull of the same id, arriving while the first is still being processed, is dropped.
    if (!self->pendingRenderInFlight_.insert(id).second) co_return;  // another task has it

    // Records that already carry text, or have no URL to clean, skip cleaning and are ingested as
    // they are.
    if (!pulled.text.empty() || !pulled.sourceURL) {
        QueueItem item = pulled;
        item.state = QueueItem::State::rendering;
        // A refused ingest starts no render.
        if (self->deps_.queue.ingest(item)) {
            self->startListenLaterRender(item);
            self->log_.info("ingested + rendering pendingRender item {} (text already populated)", id.uuidString());
        }
        self->pendingRenderInFlight_.erase(id);
        co_return;
    }

    const Url source = *pulled.sourceURL;
    auto cleaned = co_await self->deps_.cleanArticle(source.absoluteString());
    // Returns without erasing the id, since the intake holding the set is gone.
    if (alive.expired()) co_return;
    if (!cleaned) {
        const std::string description = cleaned.error().description;
        std::string title = pulled.title;
        // The title falls back to the source host, then to "Untitled" when the host is missing or
        // empty.
        if (title.empty()) title = source.host().value_or("Untitled");
        if (title.empty()) title = "Untitled";
        // The failure is kept as a text-less error item carrying the cleaning error as its render
        // error, so the record still appears in the queue.
        QueueItem failed = QueueItem::create({.id = id,
                                              .text = "",
                                              .title = std::move(title),
                                              .sourceApp = pulled.sourceApp,
                                              .sourceURL = pulled.sourceURL,
                                              .voiceEngine = pulled.voiceEngine,
                                              .voiceID = pulled.voiceID,
                                              .state = QueueItem::State::error,
                                              .createdAt = pulled.createdAt,
                                              .renderError = description});
        (void)self->deps_.queue.ingest(std::move(failed));
        self->log_.error("pendingRender clean failed for {} src={}: {}", id.uuidString(),
                         platform::priv(source.absoluteString()), description);
        self->pendingRenderInFlight_.erase(id);
        co_return;
    }

    CleanedArticle article = std::move(*cleaned);
    // Unlike the URL path, the image is awaited before the item is ingested, so the item carries
    // its image URL from the start.
    auto hero = co_await self->downloadHeroImage(article.heroImageURL, id);
    if (alive.expired()) co_return;
    // A missing site name keeps the record's own source app. An empty engine or voice id takes the
    // current setting.
    QueueItem item = QueueItem::create({.id = id,
                                        .text = std::move(article.textContent),
                                        .title = std::move(article.title),
                                        .sourceApp = article.siteName ? article.siteName : pulled.sourceApp,
                                        .sourceURL = pulled.sourceURL,
                                        .voiceEngine = pulled.voiceEngine.empty() ? self->currentEngine()
                                                                                  : pulled.voiceEngine,
                                        .voiceID = pulled.voiceID.empty() ? self->currentVoice() : pulled.voiceID,
                                        .heroImageURL = std::move(hero),
                                        .state = QueueItem::State::rendering,
                                        .createdAt = pulled.createdAt});
    if (self->deps_.queue.ingest(item)) {
        self->startListenLaterRender(item);
        self->log_.info("ingested + rendering pendingRender item {} src={}", id.uuidString(),
                        platform::priv(source.absoluteString()));
    }
    self->pendingRenderInFlight_.erase(id);
}

void ListenLaterIntake::offerRerender(const QueueItem& pulled) {
    const std::string engine = currentEngine();
    // Text, title, source and hero image are kept. Only the engine and voice take the current
    // choices, and the item returns to rendering.
    QueueItem item = QueueItem::create({.id = pulled.id,
                                        .text = pulled.text,
                                        .title = pulled.title,
                                        .sourceApp = pulled.sourceApp,
                                        .sourceURL = pulled.sourceURL,
                                        .voiceEngine = engine,
                                        .voiceID = currentVoice(),
                                        .heroImageURL = pulled.heroImageURL,
                                        .state = QueueItem::State::rendering,
                                        .createdAt = pulled.createdAt});
    // A refused replacement leaves the queued item alone: rendering it anyway
    // would overwrite that item's audio file and state with this engine's render.
    if (deps_.queue.ingest(item)) startListenLaterRender(item);
    // Logged whether or not the ingest was accepted.
    log_.info("upgrading {} from {} → {}", pulled.id.uuidString(), pulled.voiceEngine, engine);
}

// ---- renders ----

void ListenLaterIntake::startListenLaterRender(QueueItem item) {
    // Once stopRenders has run, no new render begins.
    if (stopped_) {
        // Quitting: the item stays `rendering` for the next start.
        log_.info("render not started: {} (quitting)", item.id.uuidString());
        return;
    }
    // Finished handles are pruned first, so the map holds only running renders plus the new one.
    std::erase_if(renders_, [](const auto& entry) { return entry.second.done(); });
    const Uuid id = item.id;
    // Any earlier handle kept for the same id is replaced.
    renders_.insert_or_assign(id, platform::spawn(deps_.worker, renderTask(this, lifetime_.weak(), std::move(item),
                                                                           &deps_.renderer, &deps_.main)));
}

std::size_t ListenLaterIntake::resumeInterruptedRenders() {
    std::size_t started = 0;
    for (auto& item : deps_.queue.items()) {
        // Skips items in any other state, and items whose render is still running; the count
        // returned is the number of renders started.
        if (item.state != QueueItem::State::rendering) continue;
        if (auto running = renders_.find(item.id); running != renders_.end() && !running->second.done()) continue;
        log_.info("render resumed: {} (an earlier run left it unfinished)", item.id.uuidString());
        startListenLaterRender(std::move(item));
        ++started;
    }
    return started;
}

void ListenLaterIntake::stopRenders() {
    // The stop runs once: a second call finds stopped_ set and returns.
    if (stopped_) return;
    stopped_ = true;
    std::size_t stopped = 0;
    // Only unfinished renders are cancelled and counted.
    for (const auto& [id, render] : renders_) {
        if (render.done()) continue;
        render.cancel();
        ++stopped;
    }
    if (stopped > 0) log_.info("stopping {} render(s)", stopped);
}

bool ListenLaterIntake::rendersRunning() const {
    return std::any_of(renders_.begin(), renders_.end(), [](const auto& entry) { return !entry.second.done(); });
}

platform::Task<void> ListenLaterIntake::renderTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                                   QueueItem item, ListenLaterRenderer* renderer,
                                                   platform::Executor* main) {
    auto result = co_await renderer->render(item);
    // The render ran on the worker; the queue and announcer are touched only after the hop back to
    // main.
    co_await platform::resumeOn(*main);
    if (alive.expired()) co_return;
    // A cancelled render leaves the item in the rendering state, and resumeInterruptedRenders
    // picks it up on the next start.
    if (!result && result.error().isCancellation()) {
        // Stopped by a quit: not a failure to show; the next start renders it again.
        self->log_.info("render stopped: {}", item.id.uuidString());
        co_return;
    }
    if (!result) {
        self->handleRenderFailure(item, result.error());
        co_return;
    }
    self->deps_.queue.markAudioReady(item.id, result->fileURL, result->durationSec);
    // The title as it was when the render started.
    self->announce(item.title + " ready to listen.");
}

void ListenLaterIntake::handleRenderFailure(const QueueItem& item, const platform::Error& error) {
    // The error description becomes both the item's stored error and the spoken announcement.
    deps_.queue.setState(item.id, QueueItem::State::error, error.description);
    announce("Couldn't render " + item.title + ". " + error.description);
}

// ---- hero images ----

std::optional<std::string> ListenLaterIntake::heroImageExtension(const std::optional<std::string>& contentType) {
    if (!contentType) return std::nullopt;
    std::string type = *contentType;
    // The type is lowercased before substring matching, and png is tested first. "image/PNG" gives
    // "png", "image/pjpeg" gives "jpg", and "image/svg+xml" gives nothing.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    auto has = [&type](std::string_view part) { return type.find(part) != std::string::npos; };
    if (has("png")) return "png";
    if (has("webp")) return "webp";
    if (has("gif")) return "gif";
    if (has("jpeg") || has("jpg")) return "jpg";
    return std::nullopt;
}

platform::Task<std::optional<Url>> ListenLaterIntake::downloadHeroImage(std::optional<Url> url, Uuid itemID) {
    return fetchHeroImage(&deps_.http, &deps_.worker, deps_.cache, std::move(url), itemID);
}

platform::Task<std::optional<Url>> ListenLaterIntake::fetchHeroImage(platform::HttpClient* http,
                                                                     platform::Executor* worker,
                                                                     ListenLaterCache cache, std::optional<Url> url,
                                                                     Uuid itemID) {
    // With no URL, no request is made.
    if (!url) co_return std::nullopt;
    platform::HttpRequest request = platform::HttpRequest::get(url->absoluteString(), kHeroTimeout);
    request.headers.set("Accept", kHeroAccept);
    auto opened = co_await http->stream(std::move(request));
    // A transport failure or a non-success status yields no image.
    if (!opened || !opened->isSuccess()) co_return std::nullopt;
    platform::HttpStream stream = std::move(*opened);
    platform::Bytes body;
    while (true) {
        auto chunk = co_await stream.body.next();
        // An error mid-stream abandons the download; an empty chunk value marks the end of the
        // body.
        if (!chunk) co_return std::nullopt;
        if (!*chunk) break;
        // Size is checked before appending, so the body never exceeds kMaxHeroImageBytes. The
        // stream is cancelled rather than drained.
        if (body.size() + (*chunk)->size() > kMaxHeroImageBytes) {
            stream.cancel();
            co_return std::nullopt;
        }
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
    }
    // An empty body writes no file.
    if (body.empty()) co_return std::nullopt;
    // Missing or unrecognised content types are saved as jpg.
    const std::string extension = heroImageExtension(stream.headers.value("Content-Type")).value_or("jpg");

    co_await platform::resumeOn(*worker);  // the write may be large; never on the main thread
    const Url file = cache.heroImageURL(itemID, extension);
    cache.directory();
    // A failed write returns nothing rather than a URL to a missing file.
    if (!platform::writeFileAtomically(file.filePath(), body)) co_return std::nullopt;
    co_return file;
}

// ---- announcements and alerts ----

void ListenLaterIntake::announce(const std::string& text) {
    deps_.announcer.announce(text, platform::ui::AnnouncementPriority::high);
}

void ListenLaterIntake::showInfoAlert(const std::string& title, const std::string& message) {
    // Uses run rather than respond, since the button chosen is not needed.
    deps_.alerts.run(platform::ui::Alert{.messageText = title,
                                         .informativeText = message,
                                         .style = platform::ui::AlertStyle::informational,
                                         .buttons = {"OK"}});
}

// ---- share links ----

void ListenLaterIntake::registerShareObserver() {
    // Subscribes once; later calls do nothing.
    if (shareObserver_) return;
    shareObserver_ = deps_.shareRequests.subscribe(lifetime_.guard([this](const Uuid& id) {
        // The request is posted to main rather than handled inline, and both the subscription
        // callback and the posted closure are wrapped by lifetime_.guard.
        deps_.main.post(lifetime_.guard([this, id] { shareQueueItem(id); }));
    }));
}

void ListenLaterIntake::shareQueueItem(const Uuid& id) {
    const auto items = deps_.queue.items();
    auto it = std::find_if(items.begin(), items.end(), [&id](const QueueItem& item) { return item.id == id; });
    // An id no longer in the queue is ignored.
    if (it == items.end()) return;
    // One panel for every upload that runs; the first to finish closes it.
    if (!activeSharePanel_ && deps_.makeSharePanel) {
        // Without a makeSharePanel factory, uploads run with no panel.
        activeSharePanel_ = deps_.makeSharePanel();
        if (activeSharePanel_) activeSharePanel_->show();
    }
    platform::spawn(deps_.main, shareTask(this, lifetime_.weak(), *it));
}

platform::Task<void> ListenLaterIntake::performShare(QueueItem item) {
    return shareTask(this, lifetime_.weak(), std::move(item));
}

platform::Task<void> ListenLaterIntake::shareTask(ListenLaterIntake* self, std::weak_ptr<void> alive,
                                                  QueueItem item) {
    auto result = co_await self->deps_.share(item);
    if (alive.expired()) co_return;
    // Moving the panel out clears activeSharePanel_. Later finishers find nothing to close, and
    // the next share creates a new panel.
    if (auto panel = std::move(self->activeSharePanel_)) panel->close();
    if (!result) {
        self->showInfoAlert(kShareFailedTitle, result.error().description);
        co_return;
    }
    self->presentShareLinkReady(*result, item);
}

void ListenLaterIntake::presentShareLinkReady(const ShareResult& result, const QueueItem& item) {
    const std::string link = result.shareURL.absoluteString();
    platform::ui::Alert alert;
    alert.messageText = kShareReadyTitle;
    alert.informativeText = "Anyone with this link can listen to " + item.title +
                            " in their browser. Personal-use only — Parlowen doesn't host or index the content.";
    alert.style = platform::ui::AlertStyle::informational;
    alert.buttons = {"Copy link", "Open in browser", "Done"};
    alert.escapeButton = 2;
    alert.textField = platform::ui::AlertTextField{.text = link, .placeholder = "", .editable = false};
    // Button 0 copies the link, 1 opens it in the browser, and 2 or Escape dismisses.
    switch (deps_.alerts.respond(alert).button) {
        case 0:
            // Straight to the pasteboard: the user asked for exactly this.
            deps_.pasteboard.clearContents();
            deps_.pasteboard.setString(link);
            break;
        case 1: deps_.workspace.openURL(link); break;
        default: break;
    }
}

}  // namespace parlowen
