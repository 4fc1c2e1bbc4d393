/*
 * Drives QueueService against a temporary home, a manual executor and a fixed clock, reading the
 * queue file after each operation. The cases cover the file's life: created by the first write,
 * reloaded in file order, moved aside when unreadable as a whole, and kept entry by entry when
 * only some entries are unreadable. They also cover the announcements each operation makes, the
 * 500 ms coalescing of position writes and its cancellation on destruction, cache pruning, and
 * items whose numbers or text the file could not hold as they are.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

using namespace parlowen;
using namespace std::chrono_literals;
using platform::Date;
using platform::Url;
using platform::Uuid;
namespace fs = std::filesystem;

namespace {

// Every test's clock starts here, and items created without advancing the clock get this
// createdAt.
const Date kStart = Date::fromTimeIntervalSinceReferenceDate(700000000);

class QueueServiceTest : public ::testing::Test {
protected:
    // Timers fire only when the test calls main.advance, so a delayed write happens at an exact,
    // chosen moment.
    platform::ManualExecutor main;
    platform::FixedClock clock{kStart};
    RenderProgressStore progress{main};
    testsupport::TempDir home;
    ListenLaterCache cache{home / "caches"};
    // Records each id passed to the podcast-record callback, in call order.
    std::vector<Uuid> podcastRemovals;
    platform::ScopedLogCapture logs;
    fs::path file = home / "support" / "com.kelvatrum.Parlowen" / "listen-later-queue.json";

    // The callback appends to podcastRemovals. The path parameter lets a test point the store at a
    // location that cannot be written.
    std::unique_ptr<QueueService> makeStore(fs::path at) {
        return std::make_unique<QueueService>(
            QueueService::Dependencies{main, clock, progress, cache,
                                       [this](const Uuid& id) { podcastRemovals.push_back(id); }},
            std::move(at));
    }
    std::unique_ptr<QueueService> makeStore() { return makeStore(file); }

    // Returns the marker "<no file>" when the file is missing, so comparisons fail readably
    // instead of throwing.
    std::string fileText() const {
        auto bytes = platform::readFile(file);
        return bytes ? platform::toString(*bytes) : std::string("<no file>");
    }
    nlohmann::json fileJson() const { return nlohmann::json::parse(fileText()); }

    QueueItem itemAt(const QueueService& store, const Uuid& id) const {
        for (const auto& item : store.items())
            if (item.id == id) return item;
        ADD_FAILURE() << "no item " << id.uuidString();
        return {};
    }

    // No title is given, so add derives one from the text.
    QueueItem addItem(QueueService& store, std::string text = "Some article text") {
        return store.add({.text = std::move(text), .voiceEngine = "kokoro", .voiceID = "af_heart"});
    }
};

TEST_F(QueueServiceTest, StartsEmptyWithoutAFileAndTheFirstAddCreatesIt) {
    auto store = makeStore();
    EXPECT_TRUE(store->items().empty());
    // With no file, the load counts as clean and logs nothing.
    EXPECT_TRUE(store->lastLoadWasClean());
    EXPECT_TRUE(logs->lines().empty());
    // Loading creates nothing on disk, not even the folder.
    EXPECT_FALSE(fs::exists(file.parent_path()));

    const QueueItem item = addItem(*store, "Hello\n\nworld");
    const auto j = fileJson();
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["id"], item.id.uuidString());
    EXPECT_EQ(item.title, "Hello world");
    EXPECT_EQ(item.state, QueueItem::State::rendering);
    EXPECT_EQ(item.durationSec, 0);
    EXPECT_EQ(item.playedThru, 0);
    EXPECT_EQ(item.createdAt, kStart);
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"add: " + item.id.uuidString() +
                                                         " chars=12 engine=kokoro hero=<none>"});
}

TEST_F(QueueServiceTest, AddsGoToTheFrontAndReloadInFileOrder) {
    auto store = makeStore();
    const QueueItem first = addItem(*store);
    // Ten seconds later, so the second item's createdAt is newer and the active order matches the
    // list order.
    clock.advance(10);
    const QueueItem second = store->add({.text = "x",
                                         .title = "",
                                         .voiceEngine = "appleSpeech",
                                         .heroImageURL = Url::fromFilePath("/c/ID-hero.webp")});
    EXPECT_EQ(second.title, "");  // an empty title stays empty
    // The log names only the hero URL's last path component.
    EXPECT_TRUE(logs->contains("engine=appleSpeech hero=ID-hero.webp"));
    ASSERT_EQ(store->items().size(), 2u);
    EXPECT_EQ(store->items()[0].id, second.id);
    EXPECT_EQ(store->items()[1].id, first.id);
    EXPECT_EQ(store->activeItems()[0].id, second.id);

    store.reset();
    logs->clear();
    auto reloaded = makeStore();
    // The reload yields the list in file order, newest insertion first, with every field equal.
    EXPECT_EQ(reloaded->items(), (std::vector<QueueItem>{second, first}));
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"loaded 2 items from disk"});
}

TEST_F(QueueServiceTest, IngestRefusesKnownIdentifiersAndActiveItemsOrderByCreation) {
    auto store = makeStore();
    const QueueItem recent = addItem(*store);
    // createdAt is an hour before the start. ingest puts the item at the front of the list, but
    // activeItems sorts it after the newer item.
    QueueItem old = QueueItem::create({.id = Uuid::random(),
                                       .text = "pulled",
                                       .state = QueueItem::State::pendingRender,
                                       .createdAt = kStart.addingTimeInterval(-3600)});
    EXPECT_TRUE(store->ingest(old));
    EXPECT_TRUE(logs->contains("ingest: " + old.id.uuidString() + " chars=6 state=pendingRender"));
    EXPECT_EQ(store->items()[0], old);  // inserted unchanged at the front
    EXPECT_EQ(store->activeItems()[0].id, recent.id);
    EXPECT_EQ(store->activeItems()[1].id, old.id);

    // With the file removed, any write would recreate it, so its absence below shows the refused
    // ingest wrote nothing.
    fs::remove(file);
    logs->clear();
    QueueItem again = old;
    again.text = "changed";
    EXPECT_FALSE(store->ingest(again));
    EXPECT_FALSE(fs::exists(file));  // nothing written
    EXPECT_TRUE(logs->lines().empty());
    EXPECT_EQ(itemAt(*store, old.id).text, "pulled");
}

TEST_F(QueueServiceTest, ActiveItemsHideFailedAndArchivedAndKeepEqualTimesInListOrder) {
    auto store = makeStore();
    std::vector<Uuid> ids;
    // Each ingest inserts at the front, so the list ends up archived, error, ready, rendering,
    // pendingRender. All share one createdAt, so activeItems keeps this list order.
    for (auto state : {QueueItem::State::pendingRender, QueueItem::State::rendering, QueueItem::State::ready,
                       QueueItem::State::error, QueueItem::State::archived}) {
        QueueItem item = QueueItem::create({.id = Uuid::random(), .text = "t", .state = state, .createdAt = kStart});
        ASSERT_TRUE(store->ingest(item));
        ids.push_back(item.id);
    }
    const auto active = store->activeItems();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0].id, ids[2]);
    EXPECT_EQ(active[1].id, ids[1]);
    EXPECT_EQ(active[2].id, ids[0]);
}

TEST_F(QueueServiceTest, HeroImageIsWrittenOnlyWhenItChanges) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    const Url hero = Url::fromFilePath("/cache/" + item.id.uuidString() + "-hero.png");
    store->setHeroImage(item.id, hero);
    EXPECT_EQ(itemAt(*store, item.id).heroImageURL, hero);
    EXPECT_TRUE(logs->contains("hero-image: " + item.id.uuidString() + " " + item.id.uuidString() + "-hero.png"));

    // With the file removed, any write would show up as a new file. The same URL again and an
    // unknown id must write nothing.
    fs::remove(file);
    store->setHeroImage(item.id, hero);
    store->setHeroImage(Uuid::random(), hero);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(QueueServiceTest, MarkAudioReadyClearsTheErrorAndProgressAndAnnouncesEachField) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    // An error and a progress entry are set first, so markAudioReady must clear both.
    store->setState(item.id, QueueItem::State::error, "Synthesis failed: x");
    progress.update(item.id, 0.4);

    int announcements = 0;
    // A subscription receives the current value once, then every later change.
    auto sub = store->itemsStream().subscribe([&](const std::vector<QueueItem>&) { ++announcements; });
    const Url audio = Url::fromFilePath("/cache/" + item.id.uuidString() + ".caf");
    store->markAudioReady(item.id, audio, 42.5);

    // One for the current value plus one each for the audio, duration, state and error changes.
    EXPECT_EQ(announcements, 1 + 4);  // the current value, then one per field
    const QueueItem ready = itemAt(*store, item.id);
    EXPECT_EQ(ready.state, QueueItem::State::ready);
    EXPECT_EQ(ready.renderError, std::nullopt);
    EXPECT_EQ(ready.audioFileURL, audio);
    EXPECT_EQ(ready.durationSec, 42.5);
    EXPECT_EQ(progress.progress().count(item.id), 0u);
    EXPECT_EQ(fileJson()[0]["state"], "ready");
    // The duration is logged with six decimal places.
    EXPECT_TRUE(logs->contains("audio-ready: " + item.id.uuidString() + " duration=42.500000s"));
}

TEST_F(QueueServiceTest, SetStateStoresTheErrorOnlyForError) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    progress.update(item.id, 0.5);
    store->setState(item.id, QueueItem::State::error, "Engine unavailable: gone");
    EXPECT_EQ(itemAt(*store, item.id).renderError, "Engine unavailable: gone");
    EXPECT_TRUE(progress.progress().empty());
    EXPECT_TRUE(logs->contains("state: " + item.id.uuidString() + " \u2192 error"));

    progress.update(item.id, 0.1);
    // A non-error state ignores the given text, keeps the earlier error text and leaves the
    // progress entry alone.
    store->setState(item.id, QueueItem::State::rendering, "ignored");
    EXPECT_EQ(itemAt(*store, item.id).state, QueueItem::State::rendering);
    EXPECT_EQ(itemAt(*store, item.id).renderError, "Engine unavailable: gone");
    EXPECT_EQ(progress.progress().at(item.id), 0.1);
    EXPECT_EQ(fileJson()[0]["state"], "rendering");

    // The error state with no text replaces the earlier text with none.
    store->setState(item.id, QueueItem::State::error);
    EXPECT_EQ(itemAt(*store, item.id).renderError, std::nullopt);
}

TEST_F(QueueServiceTest, CompletionAtNinetyFivePercentIsSetOnceAndWrittenAtOnce) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    // A duration of 100 s makes 95 s the completion point.
    store->markAudioReady(item.id, Url::fromFilePath("/a.caf"), 100);
    const std::string before = fileText();

    // 94.9 / 100 = 0.949 is below 0.95, so only a delayed write is scheduled and the file is
    // unchanged.
    store->updatePlayedThru(item.id, 94.9);
    EXPECT_EQ(itemAt(*store, item.id).completedAt, std::nullopt);
    EXPECT_TRUE(store->persistPending());
    EXPECT_EQ(fileText(), before);

    clock.advance(5);
    // Exactly 0.95 completes. completedAt takes the clock's time at this call, and the write
    // happens at once.
    store->updatePlayedThru(item.id, 95);
    const Date completed = kStart.addingTimeInterval(5);
    EXPECT_EQ(itemAt(*store, item.id).completedAt, completed);
    EXPECT_FALSE(store->persistPending());  // the waiting write was folded into this one
    EXPECT_EQ(fileJson()[0]["completedAt"], completed.timeIntervalSinceReferenceDate());
    EXPECT_EQ(fileJson()[0]["playedThru"], 95);

    clock.advance(5);
    // Going back to 10 s does not clear completedAt; the new position waits for a delayed write.
    store->updatePlayedThru(item.id, 10);
    EXPECT_EQ(itemAt(*store, item.id).completedAt, completed);
    EXPECT_TRUE(store->persistPending());
    main.advance(500ms);
    EXPECT_EQ(fileJson()[0]["playedThru"], 10);
    EXPECT_EQ(fileJson()[0]["completedAt"], completed.timeIntervalSinceReferenceDate());
    EXPECT_FALSE(store->persistPending());
}

TEST_F(QueueServiceTest, WithoutADurationNoPositionCompletes) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    // Without markAudioReady the duration stays 0, so not even 1e9 completes, though the position
    // is still stored.
    for (double position : {0.0, 1.0, 1e9}) store->updatePlayedThru(item.id, position);
    EXPECT_EQ(itemAt(*store, item.id).completedAt, std::nullopt);
    EXPECT_EQ(itemAt(*store, item.id).playedThru, 1e9);
}

TEST_F(QueueServiceTest, ABurstOfPositionsIsWrittenOnceHalfASecondAfterTheLast) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    store->markAudioReady(item.id, Url::fromFilePath("/a.caf"), 600);
    const std::string before = fileText();

    // Ten updates 100 ms apart. Each restarts the 500 ms wait, so nothing is written during the
    // burst.
    for (int i = 1; i <= 10; ++i) {
        store->updatePlayedThru(item.id, i);
        if (i < 10) main.advance(100ms);
        EXPECT_EQ(fileText(), before) << "written early, after update " << i;
    }
    // The write lands exactly 500 ms after the last update, and no timer is left.
    main.advance(499ms);
    EXPECT_EQ(fileText(), before);
    main.advance(1ms);
    EXPECT_EQ(fileJson()[0]["playedThru"], 10);
    EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(QueueServiceTest, ADelayedWriteDiesWithTheStoreOrIsFlushed) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    store->updatePlayedThru(item.id, 3);
    // flush writes the waiting position now and clears the pending state.
    store->flushPendingPersist();
    EXPECT_EQ(fileJson()[0]["playedThru"], 3);
    EXPECT_FALSE(store->persistPending());

    store->updatePlayedThru(item.id, 4);
    // Destroying the store with a write pending; the lifetime guard keeps the callback from
    // running afterwards.
    store.reset();
    main.advance(1s);  // the cancelled write does not run into a destroyed store
    EXPECT_EQ(fileJson()[0]["playedThru"], 3);
}

TEST_F(QueueServiceTest, DeleteRemovesFilesAndPodcastRecordAndWritesEvenForUnknownIds) {
    auto store = makeStore();
    const QueueItem keep = addItem(*store);
    const QueueItem gone = addItem(*store);
    // Cache files for the removed item and one audio file for the kept item. Only the removed
    // item's files may go.
    for (const Url& u : {cache.audioFileURL(gone.id, "caf"), cache.heroImageURL(gone.id, "jpg"),
                         cache.podcastAudioFileURL(gone.id), cache.audioFileURL(keep.id, "caf")})
        std::ofstream(u.filePath()) << "x";

    store->remove(gone.id);
    ASSERT_EQ(store->items().size(), 1u);
    EXPECT_EQ(store->items()[0].id, keep.id);
    EXPECT_EQ(fileJson().size(), 1u);
    EXPECT_FALSE(fs::exists(cache.audioFileURL(gone.id, "caf").filePath()));
    EXPECT_FALSE(fs::exists(cache.podcastAudioFileURL(gone.id).filePath()));
    EXPECT_TRUE(fs::exists(cache.audioFileURL(keep.id, "caf").filePath()));
    EXPECT_EQ(podcastRemovals, std::vector<Uuid>{gone.id});

    // With the file removed, the rewrite below shows that remove writes even for an id that is not
    // queued.
    fs::remove(file);
    const Uuid unknown = Uuid::random();
    store->remove(unknown);
    EXPECT_EQ(fileJson().size(), 1u);  // rewritten all the same
    EXPECT_TRUE(logs->contains("delete: " + unknown.uuidString()));
    EXPECT_EQ(podcastRemovals.back(), unknown);
}

TEST_F(QueueServiceTest, AnUnreadableQueueFileIsMovedAsideNotOverwritten) {
    // JSON cut off mid-value, so the file as a whole cannot be decoded.
    const std::string bad = R"([{"text":"kept","state":"ready"},{"text":)";
    ASSERT_TRUE(platform::writeFileAtomically(file, bad));
    // The moved-aside name's suffix is made from this clock value.
    clock.set(Date::fromTimeIntervalSince1970(1741515300));  // 2025-03-09T10:15:00Z

    auto store = makeStore();
    EXPECT_TRUE(store->items().empty());
    EXPECT_FALSE(store->lastLoadWasClean());
    EXPECT_TRUE(logs->contains("load failed: ", platform::LogLevel::error));
    const fs::path aside = file.parent_path() / "listen-later-queue.json.corrupt-20250309T101500Z";
    EXPECT_EQ(store->movedAsideFile(), aside);
    // The unreadable file no longer sits at the queue path, so the next write creates a new file
    // and does not overwrite it.
    EXPECT_FALSE(fs::exists(file));

    addItem(*store);
    EXPECT_EQ(fileJson().size(), 1u);
    EXPECT_EQ(platform::toString(*platform::readFile(aside)), bad);  // the user's data is still there
}

// Entries this version cannot read (a state it does not know, a wrongly typed
// member) cost only themselves: every other item loads, and the unreadable
// ones go back into the file byte for byte, in their places.
TEST_F(QueueServiceTest, AnUnreadableEntryIsSkippedAndKeptTheOthersLoad) {
    const Uuid first = Uuid::random(), second = Uuid::random(), odd = Uuid::random();
    // A valid id but a state the reader rejects. The unusual spacing shows that the entry is kept
    // byte for byte, not re-encoded.
    const std::string unknownState = R"({ "id" : ")" + odd.uuidString() + R"(", "text":"later","state":"READY" })";
    // durationSec is given as a string.
    const std::string wrongType = R"({"text":"bad","durationSec":"12"})";
    // Entries at indexes 1 and 2 are unreadable. A newline and spaces between them check that
    // separators outside the entries need not survive.
    const std::string text = "[" + std::string(R"({"id":")") + first.uuidString() + R"(","text":"one","state":"ready"},)" +
                             unknownState + ",\n  " + wrongType + R"(,{"id":")" + second.uuidString() +
                             R"(","text":"two","state":"ready"}])";
    ASSERT_TRUE(platform::writeFileAtomically(file, text));
    // Audio exists for the unread item, so a wrongful prune would delete it.
    std::ofstream(cache.audioFileURL(odd, "caf").filePath()) << "x";

    auto store = makeStore();
    ASSERT_EQ(store->items().size(), 2u);
    EXPECT_EQ(store->items()[0].id, first);
    EXPECT_EQ(store->items()[1].id, second);
    EXPECT_TRUE(logs->contains("loaded 2 items from disk"));
    EXPECT_TRUE(logs->contains("load: entry 1 cannot be read", platform::LogLevel::error));
    EXPECT_TRUE(logs->contains("load: entry 2 cannot be read", platform::LogLevel::error));
    EXPECT_FALSE(logs->contains("load failed"));
    EXPECT_FALSE(store->movedAsideFile());
    EXPECT_EQ(fileText(), text) << "loading writes nothing";
    // Not a clean load: the unread item's audio is not an orphan.
    EXPECT_FALSE(store->lastLoadWasClean());
    EXPECT_EQ(pruneOrphanedRenders(*store, cache), 0u);
    EXPECT_TRUE(fs::exists(cache.audioFileURL(odd, "caf").filePath()));

    store->remove(first);
    const QueueItem added = addItem(*store, "three");
    const std::string written = fileText();
    // After the first item is removed and a new one added at the front, both kept entries sit
    // together between the new item and the second item.
    EXPECT_NE(written.find("," + unknownState + "," + wrongType + ","), std::string::npos) << written;
    const auto j = fileJson();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["id"], added.id.uuidString());
    EXPECT_EQ(j[3]["id"], second.uuidString());

    // The next start reads the same: the good items, the bad ones still kept.
    store = makeStore();
    ASSERT_EQ(store->items().size(), 2u);
    EXPECT_EQ(store->items()[1].id, second);
    store->persist();
    EXPECT_EQ(fileText(), written);
}

TEST_F(QueueServiceTest, PruningRemovesOnlyOrphansAndNothingAfterAnUnreadableQueueFile) {
    const Uuid orphan = Uuid::random();
    auto touch = [](const Url& u) { std::ofstream(u.filePath()) << "x"; };
    {
        auto store = makeStore();
        const QueueItem kept = addItem(*store);
        touch(cache.audioFileURL(kept.id, "caf"));
        touch(cache.audioFileURL(orphan, "caf"));
        touch(cache.heroImageURL(orphan, "jpg"));
        // The orphan's audio and hero image are the two files removed; the queued item's audio
        // stays.
        EXPECT_EQ(pruneOrphanedRenders(*store, cache), 2u);
        EXPECT_TRUE(fs::exists(cache.audioFileURL(kept.id, "caf").filePath()));
        EXPECT_FALSE(fs::exists(cache.audioFileURL(orphan, "caf").filePath()));
    }
    // The queue file is unreadable: the empty queue is no reason to delete audio.
    ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view("[{\"text\":")));
    touch(cache.audioFileURL(orphan, "caf"));
    auto store = makeStore();
    ASSERT_FALSE(store->lastLoadWasClean());
    EXPECT_EQ(pruneOrphanedRenders(*store, cache), 0u);
    EXPECT_TRUE(fs::exists(cache.audioFileURL(orphan, "caf").filePath()));
    EXPECT_TRUE(logs->contains("queue did not load cleanly; render cache left as it is"));
}

TEST_F(QueueServiceTest, InvalidJsonAndWrongShapesAreUnreadableToo) {
    // A cut-off value, an object instead of an array, a JSON string, and an empty file: each is
    // treated as unreadable and moved aside.
    for (const char* text : {"[{\"text\":", "{\"text\":\"t\"}", "\"[]\"", ""}) {
        fs::remove_all(file.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(file, std::string_view(text)));
        auto store = makeStore();
        EXPECT_TRUE(store->items().empty()) << text;
        EXPECT_FALSE(store->lastLoadWasClean()) << text;
        EXPECT_TRUE(store->movedAsideFile()) << text;
    }
}

// Text the JSON reader once took in part (up to a NUL) or crashed on (deep
// nesting): the file is kept aside as it was, not rewritten without the rest.
TEST_F(QueueServiceTest, TextAfterANulAndDeepNestingMakeTheFileUnreadable) {
    using namespace std::string_literals;
    // Brackets nested 70000 deep, and a valid array followed by a NUL and more text.
    const std::string texts[] = {
        "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"b\":0}",
        "[{\"text\":\"kept\"}]\0[{\"text\":\"lost\"}]"s,
    };
    for (const auto& text : texts) {
        fs::remove_all(file.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(file, text));
        auto store = makeStore();
        EXPECT_TRUE(store->items().empty());
        EXPECT_FALSE(store->lastLoadWasClean());
        ASSERT_TRUE(store->movedAsideFile());
        addItem(*store);
        // Written after an add, the moved-aside file still holds the original bytes, the NUL
        // included.
        EXPECT_TRUE(platform::toString(*platform::readFile(*store->movedAsideFile())) == text);
    }
}

TEST_F(QueueServiceTest, AWriteThatFailsIsLoggedAndTheListKept) {
    // A regular file stands where a folder is needed, so every write under it fails.
    std::ofstream(home / "blocker") << "a file where a folder should be";
    auto store = makeStore(home / "blocker" / "sub" / "listen-later-queue.json");
    const QueueItem item = addItem(*store);
    EXPECT_TRUE(logs->contains("persist failed: ", platform::LogLevel::error));
    ASSERT_EQ(store->items().size(), 1u);
    EXPECT_EQ(store->items()[0].id, item.id);
    // The failed write is only logged: add still returns and logs, and the item stays in memory.
    EXPECT_TRUE(logs->contains("add: "));  // the operation still completes and logs
}

TEST_F(QueueServiceTest, NonFiniteNumbersNeverReachTheFile) {
    auto store = makeStore();
    const QueueItem item = addItem(*store);
    // A NaN duration is stored as 0.
    store->markAudioReady(item.id, Url::fromFilePath("/a.caf"), std::nan(""));
    EXPECT_EQ(itemAt(*store, item.id).durationSec, 0);
    // An infinite position is ignored entirely: nothing changes and no delayed write is scheduled.
    store->updatePlayedThru(item.id, std::numeric_limits<double>::infinity());
    EXPECT_EQ(itemAt(*store, item.id).playedThru, 0);
    main.advance(1s);
    EXPECT_FALSE(logs->contains("persist failed"));
    EXPECT_EQ(fileJson()[0]["durationSec"], 0);
}

// A record pulled from the cloud database (another device, the share
// extension) may carry infinities: the item comes in with them taken as not
// set, and the queue, items added later included, is still saved.
TEST_F(QueueServiceTest, AnIngestedItemWithNumbersThatAreNotFiniteDoesNotStopTheQueueBeingSaved) {
    const double inf = std::numeric_limits<double>::infinity();
    auto store = makeStore();
    // Every number the file cannot hold: an infinite duration, a NaN position, and infinite
    // creation and completion times.
    QueueItem pulled = QueueItem::create({.id = Uuid::random(),
                                          .text = "pulled",
                                          .durationSec = inf,
                                          .state = QueueItem::State::ready,
                                          .createdAt = Date::fromTimeIntervalSinceReferenceDate(-inf),
                                          .playedThru = std::nan(""),
                                          .completedAt = Date::fromTimeIntervalSinceReferenceDate(inf)});
    ASSERT_TRUE(store->ingest(pulled));
    const QueueItem taken = itemAt(*store, pulled.id);
    EXPECT_EQ(taken.durationSec, 0);
    EXPECT_EQ(taken.playedThru, 0);
    EXPECT_EQ(taken.completedAt, std::nullopt);
    // An infinite createdAt is replaced by the clock's current time, and an infinite completedAt
    // is dropped.
    EXPECT_EQ(taken.createdAt, kStart);
    EXPECT_TRUE(logs->contains("ingest: " + pulled.id.uuidString() + " held numbers that are not finite",
                               platform::LogLevel::error));
    const QueueItem later = addItem(*store, "Added after the pull");
    EXPECT_FALSE(logs->contains("persist failed"));

    store.reset();
    auto reloaded = makeStore();
    EXPECT_TRUE(reloaded->lastLoadWasClean());
    // The reload is clean and equal to the items in memory, so the repaired values are what the
    // file holds.
    EXPECT_EQ(reloaded->items(), (std::vector<QueueItem>{later, taken}));
}

// Broken UTF-8 can reach an item through any of its texts; the queue is still
// written, with U+FFFD in place of the broken bytes, and so is every later change.
TEST_F(QueueServiceTest, BrokenTextIsSavedRepairedAndLaterChangesStillReachTheFile) {
    // Two broken byte sequences. The expected repair puts one U+FFFD in place of each.
    const std::string broken = "caf\xC3 \xFF!";
    const std::string repaired = "caf\uFFFD \uFFFD!";
    auto store = makeStore();
    const QueueItem titled = store->add({.text = "Text " + broken, .title = broken, .voiceEngine = "kokoro"});
    const QueueItem failed = addItem(*store);
    // Broken text also arrives through the error text and, below, through an ingested item's
    // fields.
    store->setState(failed.id, QueueItem::State::error, "Synthesis failed: " + broken);
    QueueItem pulled = QueueItem::create({.id = Uuid::random(),
                                          .text = "pulled",
                                          .sourceApp = broken,
                                          .voiceID = broken,
                                          .state = QueueItem::State::pendingRender,
                                          .createdAt = kStart});
    ASSERT_TRUE(store->ingest(pulled));
    const QueueItem later = addItem(*store, "A later article");
    // The later add must still be written, so broken text in earlier items does not stop saving.
    EXPECT_FALSE(logs->contains("persist failed"));

    const auto j = fileJson();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["id"], later.id.uuidString());

    store.reset();
    auto reloaded = makeStore();
    EXPECT_TRUE(reloaded->lastLoadWasClean());
    ASSERT_EQ(reloaded->items().size(), 4u);
    EXPECT_EQ(itemAt(*reloaded, titled.id).title, repaired);
    EXPECT_EQ(itemAt(*reloaded, titled.id).text, "Text " + repaired);
    EXPECT_EQ(itemAt(*reloaded, failed.id).renderError, "Synthesis failed: " + repaired);
    EXPECT_EQ(itemAt(*reloaded, pulled.id).sourceApp, repaired);
    EXPECT_EQ(itemAt(*reloaded, pulled.id).voiceID, repaired);
    EXPECT_EQ(itemAt(*reloaded, later.id).text, "A later article");
}

TEST_F(QueueServiceTest, DefaultLocationIsUnderApplicationSupport) {
    // XDG_DATA_HOME is set, so the data folder comes from it and HOME plays no part in the result.
    platform::XdgDirs dirs(platform::Environment({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}));
    EXPECT_EQ(QueueService::defaultStorageURL(dirs), fs::path("/data/com.kelvatrum.Parlowen/listen-later-queue.json"));
}

}  // namespace
