/*
 * Keeps the Listen Later queue as an observable list and mirrors it to one JSON file. The
 * constructor loads the file once. Each mutator runs on the main thread: it copies the list, edits
 * the copy (directly or through change), publishes it with items_.set, and then writes, at once
 * through persist or later through schedulePersist. Entries that failed to decode at load stay in
 * kept_ and are put back by every write. A file that failed as a whole is moved aside, and if that
 * fails writesBlockedReason_ stops every write. pruneOrphanedRenders reads lastLoadWasClean to
 * decide whether the cache may be pruned.
 */
#include "Parlowen/listenlater/queue/QueueService.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"
#include "platform/values/JsonKept.h"

namespace parlowen {

namespace fs = std::filesystem;
using platform::Uuid;

QueueService::QueueService(Dependencies deps, fs::path storageURL)
    : main_(deps.main),
      clock_(deps.clock),
      renderProgress_(deps.renderProgress),
      cache_(std::move(deps.cache)),
      removePodcastRecord_(std::move(deps.removePodcastRecord)),
      storageURL_(std::move(storageURL)) {
    // Runs in the body, after every member, including log_, kept_ and items_, has been
    // initialised, because load uses all of them.
    load();
}

QueueService::~QueueService() = default;

fs::path QueueService::defaultStorageURL(const platform::XdgDirs& dirs) {
    // With XDG_DATA_HOME set to "/data", this gives
    // "/data/com.kelvatrum.Parlowen/listen-later-queue.json".
    return dirs.dataHome() / kAppFolder / kFileName;
}

// A linear scan that returns the first match. Ids are kept unique by ingest's check and by add's
// random ids.
std::optional<std::size_t> QueueService::indexOf(const std::vector<QueueItem>& items, const Uuid& id) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == id) return i;
    return std::nullopt;
}

// One announcement per field an operation sets, as observers expect.
template <class F>
void QueueService::change(std::size_t index, F mutate) {
    // Copies the whole list, edits one item and republishes it, so each call makes exactly one
    // announcement. The index must be valid for the current list; callers take it from items_ just
    // before, on the same thread.
    auto items = items_.get();
    mutate(items[index]);
    items_.set(std::move(items));
}

void QueueService::load() {
    std::error_code ec;
    // symlink_status does not follow links. A missing path, or one whose status cannot be read
    // (type none), counts as absent: the queue stays empty, lastLoadWasClean stays true and
    // nothing is created. A dangling link counts as present, fails to read and is moved aside.
    if (!fs::exists(fs::symlink_status(storageURL_, ec))) return;

    // The file as a JSON array; each element is then read on its own, so that
    // one entry this version cannot read costs only that entry.
    std::size_t skipped = 0;
    // Every failure inside this lambda happens before the per-entry loop. It makes the whole file
    // unreadable and leads to the move-aside path below.
    auto decoded = [&]() -> platform::Result<std::vector<QueueItem>> {
        auto bytes = platform::readFile(storageURL_);
        if (!bytes) return platform::fail(bytes.error());
        auto json = platform::decodeJson(platform::ByteView(*bytes));
        if (!json) return platform::fail(json.error());
        if (!json->is_array())
            return platform::fail(platform::Error::make(platform::kJsonErrorDomain,
                                                        static_cast<int>(platform::JsonErrorCode::typeMismatch),
                                                        "typeMismatch", "the queue file does not hold an array"));
        // The same bytes, viewed as text and split into each element's exact source, so an
        // unreadable entry can be written back byte for byte.
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto texts = platform::jsonArrayElementTexts(text);
        if (!texts) return platform::fail(texts.error());
        // Index i of the parsed array must be element text i. If the two counts differ, no entry
        // can be matched to its bytes, so the file is treated as unreadable.
        if (texts->size() != json->size())
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      "the queue file's entries could not be told apart"));
        std::vector<QueueItem> items;
        // Taken once before the loop, so every entry decoded in this load is given the same time.
        const platform::Date now = clock_.now();
        for (std::size_t index = 0; index < json->size(); ++index) {
            auto item = QueueItem::fromJson((*json)[index], now);
            if (!item) {
                log_.error("load: entry {} cannot be read and is kept in the file as it is: {}", index,
                           item.error().description);
                // keepElement and elementRead are called once per entry, in file order. This lets
                // kept_.writeArray later put each kept text back among the written items where it
                // sat.
                kept_.keepElement((*texts)[index]);
                ++skipped;
                continue;
            }
            kept_.elementRead();
            items.push_back(std::move(*item));
        }
        return items;
    }();

    if (decoded) {
        // The count is read before the vector is moved into items_.
        const std::size_t count = decoded->size();
        items_.set(std::move(*decoded));
        log_.info("loaded {} items from disk", count);
        // The entries left out are not deletions: nothing that mirrors the
        // queue may act on their absence.
        if (skipped > 0) lastLoadWasClean_ = false;
        return;
    }

    // On this path nothing from the file is kept, so later writes hold only the items in memory.
    kept_ = {};
    log_.error("load failed: {}", decoded.error().description);
    lastLoadWasClean_ = false;
    // Keep the unreadable file: the next change would otherwise replace it with an empty queue.
    auto moved = platform::moveAside(storageURL_, platform::corruptSuffix(clock_.now()));
    // The original path is now free, and the next persist creates a fresh file there.
    if (moved) {
        movedAsideFile_ = *moved;
        log_.error("moved the unreadable queue file aside to {}", moved->string());
    } else {
        // From here on, persist returns without writing for the rest of this instance's life, so
        // the file that could not be moved is never replaced.
        writesBlockedReason_ = moved.error().description;
        log_.error("could not move the unreadable queue file aside, so it will not be written: {}",
                   moved.error().description);
    }
}

void QueueService::persist() {
    PARLOWEN_ASSERT_ON(main_);
    // Checked before any encoding, so a blocked store does no work beyond the log line.
    if (writesBlockedReason_) {
        log_.error("persist failed: {}", "the queue file could not be read and is kept as it is");
        return;
    }
    // One JSON text per item, in list order (newest insertion first). Items that cannot be encoded
    // even after repair are left out, not written empty.
    std::vector<std::string> elements;
    for (const auto& item : items_.get()) {
        // Text made at run time (a selection, an error from a lower layer) may
        // hold broken UTF-8: it is saved repaired rather than costing every
        // later change of the queue.
        auto text = platform::encodeJsonReplacingInvalidText(item.toJson());
        if (!text) {
            // No item may keep the others from being saved: what the file
            // cannot hold is written as not set.
            log_.error("persist: item {} cannot be written as it is: {}", item.id.uuidString(),
                       text.error().description);
            // The copy takes the finite numbers. The item in memory keeps its values, and only its
            // written form changes.
            QueueItem writable = item;
            writable.makeNumbersFinite(clock_.now());
            text = platform::encodeJsonReplacingInvalidText(writable.toJson());
        }
        // Still failing after the numbers were made finite: only this item is skipped, and the
        // rest of the queue is written.
        if (!text) {
            log_.error("persist: item {} left out of this write: {}", item.id.uuidString(), text.error().description);
            continue;
        }
        elements.push_back(std::move(*text));
    }
    // Entries that could not be read at load go back where they were, byte for byte.
    if (auto written = platform::writeFileAtomically(storageURL_, kept_.writeArray(elements)); !written)
        log_.error("persist failed: {}", written.error().description);
}

void QueueService::schedulePersist(bool immediately) {
    PARLOWEN_ASSERT_ON(main_);
    // Any delayed write still waiting is dropped first, so at most one write is ever pending.
    pendingPersist_.cancel();
    if (immediately) {
        // An empty timer makes persistPending report false after this write.
        pendingPersist_ = platform::ScopedTimer();
        persist();
        return;
    }
    // Each delayed request restarts the 500 ms wait. Updates at 0, 100, …, 900 ms give a single
    // write at 1400 ms. The lifetime guard stops the callback from running once the store is
    // destroyed.
    pendingPersist_ = main_.postAfter(kPersistDelay, lifetime_.guard([this] {
        persist();
        // Reset after the write, so persistPending stays true until the file has been written.
        pendingPersist_ = platform::ScopedTimer();
    }));
}

void QueueService::flushPendingPersist() {
    // Does nothing when no delayed write is waiting.
    if (persistPending()) schedulePersist(true);
}

QueueItem QueueService::add(NewItem request) {
    PARLOWEN_ASSERT_ON(main_);
    // A fresh random id, state rendering and the clock's current time. An absent title is filled
    // in from the text: "Hello\n\nworld" becomes "Hello world".
    QueueItem item = QueueItem::create({
        .id = Uuid::random(),
        .text = std::move(request.text),
        .title = std::move(request.title),
        .sourceApp = std::move(request.sourceApp),
        .sourceURL = std::move(request.sourceURL),
        .voiceEngine = std::move(request.voiceEngine),
        .voiceID = std::move(request.voiceID),
        .heroImageURL = std::move(request.heroImageURL),
        .state = QueueItem::State::rendering,
        .createdAt = clock_.now(),
    });
    auto items = items_.get();
    // New items go to the front. activeItems sorts by createdAt separately.
    items.insert(items.begin(), item);
    items_.set(std::move(items));
    persist();
    // Logs a grapheme count, not a byte count: "Hello\n\nworld" logs chars=12.
    log_.info("add: {} chars={} engine={} hero={}", item.id.uuidString(), platform::text::graphemeCount(item.text),
              item.voiceEngine, item.heroImageURL ? item.heroImageURL->lastPathComponent() : std::string("<none>"));
    return item;
}

void QueueService::setHeroImage(const Uuid& id, const platform::Url& url) {
    PARLOWEN_ASSERT_ON(main_);
    const auto items = items_.get();
    auto index = indexOf(items, id);
    // An unknown id or an unchanged URL returns before any announcement or write.
    if (!index || items[*index].heroImageURL == url) return;
    change(*index, [&](QueueItem& item) { item.heroImageURL = url; });
    persist();
    log_.info("hero-image: {} {}", id.uuidString(), url.lastPathComponent());
}

bool QueueService::ingest(QueueItem item) {
    PARLOWEN_ASSERT_ON(main_);
    // A duplicate id returns false before any change, log or write, and the queued item stays as
    // it was.
    if (indexOf(items_.get(), item.id)) return false;
    // The id, the grapheme count and the state name are captured here, because the item is moved
    // into the list below.
    const std::string id = item.id.uuidString();
    // Items come in from other writers (the cloud database, the share extension).
    if (item.makeNumbersFinite(clock_.now()))
        log_.error("ingest: {} held numbers that are not finite; they are taken as not set", id);
    const std::size_t chars = platform::text::graphemeCount(item.text);
    const std::string state(rawValue(item.state));
    auto items = items_.get();
    items.insert(items.begin(), std::move(item));
    items_.set(std::move(items));
    persist();
    log_.info("ingest: {} chars={} state={}", id, chars, state);
    return true;
}

void QueueService::markAudioReady(const Uuid& id, const platform::Url& audioFileURL, double durationSec) {
    PARLOWEN_ASSERT_ON(main_);
    auto index = indexOf(items_.get(), id);
    if (!index) return;
    // A duration that is not a finite number could never be written to the file
    // again; it counts as "could not be measured".
    if (!std::isfinite(durationSec)) durationSec = 0;
    // Four separate changes make four announcements, in this order. Observers see state ready only
    // after the audio URL and the duration are already set.
    change(*index, [&](QueueItem& item) { item.audioFileURL = audioFileURL; });
    change(*index, [&](QueueItem& item) { item.durationSec = durationSec; });
    change(*index, [&](QueueItem& item) { item.state = QueueItem::State::ready; });
    change(*index, [&](QueueItem& item) { item.renderError.reset(); });
    // The progress entry is cleared before the write. It is also cleared when the item already had
    // audio.
    renderProgress_.clear(id);
    persist();
    log_.info("audio-ready: {} duration={:.6f}s", id.uuidString(), durationSec);
}

void QueueService::setState(const Uuid& id, QueueItem::State state, std::optional<std::string> error) {
    PARLOWEN_ASSERT_ON(main_);
    auto index = indexOf(items_.get(), id);
    if (!index) return;
    // The state is always set. The error text is touched only for the error state: a nullopt error
    // then clears any earlier text. For other states the argument is ignored and the render
    // progress is kept.
    change(*index, [&](QueueItem& item) { item.state = state; });
    if (state == QueueItem::State::error) {
        change(*index, [&](QueueItem& item) { item.renderError = std::move(error); });
        renderProgress_.clear(id);
    }
    persist();
    log_.info("state: {} \u2192 {}", id.uuidString(), rawValue(state));
}

bool QueueService::contains(const platform::Uuid& id) const {
    // read hands the lambda the stored vector, so no copy of the queue is made just to test
    // membership.
    return items_.read([&](const std::vector<QueueItem>& items) { return indexOf(items, id).has_value(); });
}

std::vector<QueueItem> QueueService::activeItems() const {
    std::vector<QueueItem> active;
    for (const auto& item : items_.get())
        if (item.state != QueueItem::State::error && item.state != QueueItem::State::archived) active.push_back(item);
    // Newest createdAt first. stable_sort keeps items with equal times in list order, which is
    // newest insertion first.
    std::stable_sort(active.begin(), active.end(),
                     [](const QueueItem& a, const QueueItem& b) { return a.createdAt > b.createdAt; });
    return active;
}

void QueueService::remove(const Uuid& id) {
    PARLOWEN_ASSERT_ON(main_);
    auto items = items_.get();
    // The list is republished only when something was removed, so an unknown id causes no
    // announcement. The write, the cache removal and the podcast callback still run.
    const auto removed = std::erase_if(items, [&](const QueueItem& item) { return item.id == id; });
    if (removed > 0) items_.set(std::move(items));
    persist();
    cache_.removeFiles(id);
    // The callback is optional and runs only after the write.
    if (removePodcastRecord_) removePodcastRecord_(id);
    log_.info("delete: {}", id.uuidString());
}

void QueueService::updatePlayedThru(const Uuid& id, double position) {
    PARLOWEN_ASSERT_ON(main_);
    // A position that is not a finite number would make the file unwritable.
    if (!std::isfinite(position)) return;
    const auto items = items_.get();
    auto index = indexOf(items, id);
    if (!index) return;
    change(*index, [&](QueueItem& item) { item.playedThru = position; });
    // This refers to the snapshot taken before the position was changed. Its durationSec and
    // completedAt are not touched by that change, so the check reads current values.
    const QueueItem& item = items[*index];
    // Duration 100 and position 94.9 give a ratio of 0.949, so no completion. Position 95 gives
    // 0.95 and completes. A duration of 0 never completes, and an existing completedAt is never
    // moved.
    if (item.durationSec > 0 && position / item.durationSec >= kCompletionFraction && !item.completedAt) {
        change(*index, [&](QueueItem& i) { i.completedAt = clock_.now(); });
        // The immediate write also cancels a delayed one still waiting, so the position and
        // completedAt reach the file together.
        schedulePersist(true);
        return;
    }
    // An ordinary position update is coalesced with any others in a burst.
    schedulePersist(false);
}

std::size_t pruneOrphanedRenders(const QueueService& queue, const ListenLaterCache& cache) {
    // Returns 0 and touches nothing when the load failed wholly or in part.
    if (!queue.lastLoadWasClean()) {
        platform::Logger("com.kelvatrum.Parlowen", "listen-later")
            .info("queue did not load cleanly; render cache left as it is");
        return 0;
    }
    // Ids of every item in memory. Cache files of any other id are pruned.
    std::unordered_set<platform::Uuid> live;
    for (const auto& item : queue.items()) live.insert(item.id);
    return cache.pruneOrphans(live);
}

}  // namespace parlowen
