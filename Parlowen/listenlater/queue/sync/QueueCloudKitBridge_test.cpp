/*
 * Tests QueueCloudKitBridge, which mirrors a local QueueService into a cloud database and pulls
 * records back from it. The free tests pin down the content hash and the upgrade rule. The fixture
 * wires a QueueService, a QueueDedupIndex and a FakeCloudDatabase onto one ManualExecutor, so
 * timers and simulated latency move only when a test advances the clock. The push tests cover
 * debounced passes, fetch-then-save merges, deletes driven by the dedup index, and failure
 * handling. The pull tests cover the three queries and the callbacks that hand records over.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>

#include "Parlowen/listenlater/queue/sync/QueueCloudKitBridge.h"
#include "platform/clouddb/testing/FakeCloudDatabase.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"

using namespace parlowen;
using namespace std::chrono_literals;
using platform::CloudErrorCode;
using platform::Date;
using platform::FakeCloudDatabase;
using platform::Url;
using platform::Uuid;
using Op = platform::FakeCloudDatabase::Operation;
namespace fs = std::filesystem;

namespace {

// Fixed base date: makeItem sets createdAt to kStart plus n seconds, so a higher n is newer, which
// the newest-first pull tests rely on.
const Date kStart = Date::fromTimeIntervalSinceReferenceDate(700000000);
// Completion dates for the merge cases; kMay1 is a day earlier than kMay2, so the
// earliest-completion rule keeps kMay1 whenever it is present.
const Date kMay1 = *platform::parseIso8601("2026-05-01T09:00:00Z");
const Date kMay2 = *platform::parseIso8601("2026-05-02T09:00:00Z");

// Builds a repeatable id whose last group is n zero-padded to twelve digits, e.g. 5 gives a group
// ending in 000000000005, so a test can rebuild an item's id from its case number.
Uuid uuidNumber(int n) { return *Uuid::fromString(fmt::format("5E1F0000-0000-4000-8000-{:012d}", n)); }

// A ready item with a source URL, a kokoro voice and a 60 s duration, so every hashed text starts
// out non-empty.
QueueItem makeItem(int n, QueueItem::State state = QueueItem::State::ready) {
    return QueueItem::create({.id = uuidNumber(n),
                              .text = fmt::format("Article {} text", n),
                              .title = fmt::format("Article {}", n),
                              .sourceURL = Url::parse(fmt::format("https://example.com/{}", n)),
                              .voiceEngine = "kokoro",
                              .voiceID = "af_heart",
                              .durationSec = 60,
                              .state = state,
                              .createdAt = kStart.addingTimeInterval(n)});
}

// Records are named by the id's string in the default zone, matching the name the bridge saves
// under, so tests can look up and fail exact records.
platform::CloudRecordID recordID(const Uuid& id) {
    return {id.uuidString(), platform::CloudZoneID::defaultZone()};
}

// SHA-256 of the texts joined by NUL, first eight bytes big-endian.
std::uint64_t referenceHash(const std::vector<std::string>& parts) {
    // Joins the parts with a NUL between neighbours and none at the end, e.g. {"a","b"} becomes
    // "a\0b".
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined.push_back('\0');
        joined += parts[i];
    }
    const auto digest = platform::sha256(platform::asBytes(joined));
    std::uint64_t v = 0;
    // Folds the first eight digest bytes most significant first, so digest[0] ends up in the top
    // byte of the result.
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    return v;
}

// The smallest item: no id, source URL or source app is given, the voice ID is empty, the duration
// is zero and createdAt is the 1970 epoch.
QueueItem workedExample() {
    return QueueItem::create({.text = "abc",
                              .title = "abc",
                              .voiceEngine = "appleSpeech",
                              .voiceID = "",
                              .durationSec = 0,
                              .state = QueueItem::State::pendingRender,
                              .createdAt = Date::fromTimeIntervalSince1970(0)});
}

TEST(QueueContentHash, WorkedExampleAndTheTextsItCovers) {
    const QueueItem example = workedExample();
    EXPECT_EQ(QueueCloudKitBridge::contentHash(example), 0xA5057C0C6AF83D72ull);
    // The same expected hash again, written in decimal; both checks must pass against one result.
    EXPECT_EQ(QueueCloudKitBridge::contentHash(example), 11891046783917768050ull);

    // The audio and hero file URLs and the id are not hashed, so changing all three keeps the hash
    // equal.
    QueueItem files = example;
    files.audioFileURL = Url::fromFilePath("/tmp/a.caf");
    files.heroImageURL = Url::fromFilePath("/tmp/h.webp");
    files.id = Uuid::random();
    EXPECT_EQ(QueueCloudKitBridge::contentHash(files), QueueCloudKitBridge::contentHash(example));

    QueueItem full = example;
    full.durationSec = 12.5;
    full.playedThru = 0.25;
    full.sourceApp = "Safari";
    full.sourceURL = Url::parse("https://example.com/a?b=1");
    full.createdAt = Date::fromTimeIntervalSince1970(-1.5005);  // -1500.5 ms, truncated toward zero
    full.completedAt = Date::fromTimeIntervalSince1970(1.0);
    full.renderError = "timed out";
    // The hashed texts in order: text, title, sourceApp, sourceURL, voiceEngine, voiceID,
    // durationSec with six decimals, state name, createdAt in whole milliseconds since 1970,
    // playedThru with six decimals, completedAt in milliseconds, renderError. So 12.5 gives
    // "12.500000" and 1.0 s gives "1000".
    const std::uint64_t expected = referenceHash({"abc", "abc", "Safari", "https://example.com/a?b=1", "appleSpeech", "",
                                                  "12.500000", "pendingRender", "-1500", "0.250000", "1000", "timed out"});
    EXPECT_EQ(QueueCloudKitBridge::contentHash(full), expected);

    // A locale with a decimal comma changes nothing.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "de_DE.utf8")) {
        EXPECT_EQ(QueueCloudKitBridge::contentHash(full), expected);
        // Restored inside the branch, because the locale was changed only when one of the
        // setlocale calls succeeded.
        std::setlocale(LC_ALL, previous.c_str());
    }
}

TEST(QueueContentHash, EveryHashedFieldChangesIt) {
    const QueueItem base = makeItem(1);
    const std::uint64_t h = QueueCloudKitBridge::contentHash(base);
    const std::vector<std::pair<const char*, std::function<void(QueueItem&)>>> changes = {
        {"text", [](QueueItem& i) { i.text += "!"; }},
        {"title", [](QueueItem& i) { i.title += "!"; }},
        {"sourceApp", [](QueueItem& i) { i.sourceApp = "Safari"; }},
        {"sourceURL", [](QueueItem& i) { i.sourceURL.reset(); }},
        {"voiceEngine", [](QueueItem& i) { i.voiceEngine = "apple"; }},
        {"voiceID", [](QueueItem& i) { i.voiceID = "x"; }},
        {"durationSec", [](QueueItem& i) { i.durationSec += 0.000001; }},
        {"state", [](QueueItem& i) { i.state = QueueItem::State::archived; }},
        {"createdAt", [](QueueItem& i) { i.createdAt = i.createdAt.addingTimeInterval(0.001); }},
        {"playedThru", [](QueueItem& i) { i.playedThru = 30; }},
        {"completedAt", [](QueueItem& i) { i.completedAt = kMay1; }},
        {"renderError", [](QueueItem& i) { i.renderError = "x"; }},
    };
    // An empty sourceApp must hash like an absent one, so the sourceApp change below uses a
    // non-empty value.
    QueueItem emptyApp = base;
    emptyApp.sourceApp = "";  // absent and empty are the same text
    EXPECT_EQ(QueueCloudKitBridge::contentHash(emptyApp), h);
    for (const auto& [name, change] : changes) {
        QueueItem changed = base;
        change(changed);
        EXPECT_NE(QueueCloudKitBridge::contentHash(changed), h) << name;
    }
}

// The table shows that engines are compared ignoring case, and that "apple" counts as
// "appleSpeech". An item is upgradable only when it is ready, has audio and text, has no playback
// progress, and its engine differs from the preferred one.
TEST(QueueCloudKitBridgeRules, IsUpgradable) {
    QueueItem ready = makeItem(1);
    ready.voiceEngine = "apple";
    ready.audioFileURL = Url::fromFilePath("/a.caf");
    struct Case {
        const char* name;
        std::function<void(QueueItem&)> change;
        std::string preferred;
        bool expected;
    };
    const Case cases[] = {
        {"apple against appleSpeech", [](QueueItem&) {}, "appleSpeech", false},
        {"apple against APPLESPEECH", [](QueueItem&) {}, "APPLESPEECH", false},
        {"apple against kokoro", [](QueueItem&) {}, "kokoro", true},
        {"Kokoro against kokoro", [](QueueItem& i) { i.voiceEngine = "Kokoro"; }, "kokoro", false},
        {"played a little", [](QueueItem& i) { i.playedThru = 0.1; }, "kokoro", false},
        {"empty text", [](QueueItem& i) { i.text.clear(); }, "kokoro", false},
        {"no audio", [](QueueItem& i) { i.audioFileURL.reset(); }, "kokoro", false},
        {"not ready", [](QueueItem& i) { i.state = QueueItem::State::archived; }, "kokoro", false},
    };
    // Each case starts from a fresh copy of the ready item, so the changes never add up across
    // cases.
    for (const Case& c : cases) {
        QueueItem item = ready;
        c.change(item);
        EXPECT_EQ(QueueCloudKitBridge::isUpgradable(item, c.preferred), c.expected) << c.name;
    }
}

// Builds the store and the index at once, but the bridge only through makeBridge, so a test can
// seed the server, the index or the environment before the bridge exists.
class QueueCloudKitBridgeTest : public ::testing::Test {
protected:
    // Every component runs its work on this executor; nothing happens until a test drains it or
    // advances its clock.
    platform::ManualExecutor main;
    platform::FixedClock clock{kStart};
    RenderProgressStore progress{main};
    testsupport::TempDir home;
    ListenLaterCache cache{home / "caches"};
    platform::ScopedLogCapture logs;
    fs::path queueFile = home / "support" / "listen-later-queue.json";
    // Both files live under the temporary home, so a relaunch that builds new objects on the same
    // paths reads back the saved queue and hashes.
    fs::path indexFile = home / "support" / "queue-dedup-index.json";
    // The database factory returns whatever db points at when it is called, so replacing db before
    // the next bridge gives that bridge an empty server.
    std::shared_ptr<FakeCloudDatabase> db = std::make_shared<FakeCloudDatabase>();
    platform::Environment env;
    // Counts factory calls; it stays zero when the bridge decides not to open a database.
    int databasesOpened = 0;
    std::string preferredEngine = "kokoro";
    // Record what the pending and upgradable callbacks receive, in order.
    std::vector<QueueItem> pending, upgradable;
    // What the pending callback does besides recording (an intake, say).
    std::function<void(const QueueItem&)> onPending;

    // Relies on member order: main, clock, progress, cache and queueFile are declared above and so
    // are built before the store and the index use them.
    std::unique_ptr<QueueService> store = makeStore();
    std::unique_ptr<QueueDedupIndex> index = std::make_unique<QueueDedupIndex>(main, indexFile);
    std::unique_ptr<QueueCloudKitBridge> bridge;

    std::unique_ptr<QueueService> makeStore() {
        return std::make_unique<QueueService>(QueueService::Dependencies{main, clock, progress, cache, {}}, queueFile);
    }

    QueueCloudKitBridge& makeBridge() {
        // The arguments are the dependencies, the store, the container id, the pending callback,
        // the upgradable callback, a getter for the preferred engine, and the index. The getter
        // reads preferredEngine on each call, so a test can change it between pulls.
        bridge = std::make_unique<QueueCloudKitBridge>(
            QueueCloudKitBridge::Dependencies{main, env,
                                              [this](const std::string& container) {
                                                  // The bridge must ask for the default container; any
                                                  // other name fails the test here.
                                                  EXPECT_EQ(container, "iCloud.com.kelvatrum.Parlowen");
                                                  ++databasesOpened;
                                                  return db;
                                              }},
            *store, QueueCloudKitBridge::kDefaultContainerIdentifier,
            [this](QueueItem item) {
                pending.push_back(item);
                if (onPending) onPending(item);
            },
            [this](QueueItem item) { upgradable.push_back(std::move(item)); }, [this] { return preferredEngine; },
            *index);
        return *bridge;
    }

    // Starts the bridge and lets the first pull and the first push pass finish.
    void startAndSettle() {
        // Reuses a bridge a test has already built, for example one made before its environment
        // was changed.
        if (!bridge) makeBridge();
        bridge->start();
        settle();
    }
    // Runs the work that is ready, fires the debounce timer, then advances up to a minute so that
    // calls held by simulated latency finish.
    void settle() {
        main.runUntilIdle();
        main.advance(QueueCloudKitBridge::kDebounce);
        main.advanceUntilIdle(std::chrono::minutes(1));
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(main, std::move(task));
        main.runUntilIdle();
        main.advanceUntilIdle(std::chrono::minutes(1));
        EXPECT_TRUE(h.done());
        if constexpr (!std::is_void_v<T>) return h.value();
    }

    // Flattens record names across all calls of one operation, so a single save of two records
    // counts as two entries.
    std::vector<std::string> callsOf(Op op) const {
        std::vector<std::string> out;
        for (const auto& c : db->calls())
            if (c.operation == op)
                for (const auto& n : c.recordNames) out.push_back(n);
        return out;
    }
    std::size_t queryCount() const {
        std::size_t n = 0;
        // Counts query calls, not the records they return.
        for (const auto& c : db->calls()) n += c.operation == Op::query;
        return n;
    }
    std::optional<std::uint64_t> indexed(const Uuid& id) { return run(index->hash(id)); }
    std::vector<std::string> bridgeLines() {
        std::vector<std::string> out;
        // Keeps only the bridge's own category, so lines logged by the store or the index do not
        // affect equality checks.
        for (const auto& l : logs->linesOfCategory("cloudkit-bridge")) out.push_back(l.message);
        return out;
    }
    // A record as another writer of the database would store it.
    void putOnServer(const QueueItem& item) { db->insert(item.makeRecord(platform::CloudZoneID::defaultZone())); }
};

// ---- Push

TEST_F(QueueCloudKitBridgeTest, AFirstRunPushesEveryEntry250msAfterStartAndARelaunchPushesNothing) {
    const QueueItem a = makeItem(1), b = makeItem(2);
    store->ingest(a);
    store->ingest(b);
    // The two items are ingested before start, so the first pass must push both without any
    // further change to the queue.
    makeBridge().start();
    main.runUntilIdle();
    // Starting runs three queries at once, one for each pull.
    EXPECT_EQ(queryCount(), 3u);  // the first pull ran at once
    // The first push waits the 250 ms debounce: nothing at 249 ms, both saves at 250 ms.
    main.advance(249ms);
    EXPECT_TRUE(callsOf(Op::save).empty());
    main.advance(1ms);
    main.advanceUntilIdle();
    EXPECT_EQ(callsOf(Op::save).size(), 2u);
    EXPECT_EQ(db->stored(recordID(a.id))->string("state"), "ready");
    // After a save, the index holds the item's content hash; this is what lets a relaunch skip
    // unchanged items.
    EXPECT_EQ(indexed(a.id), QueueCloudKitBridge::contentHash(a));
    EXPECT_EQ(indexed(b.id), QueueCloudKitBridge::contentHash(b));
    EXPECT_TRUE(logs->contains("started observing QueueService for CloudKit push", platform::LogLevel::info));
    EXPECT_TRUE(logs->contains("pushed " + a.id.uuidString() + " state=ready", platform::LogLevel::info));

    // Relaunch: the index file is read back and nothing has changed.
    bridge.reset();
    store = makeStore();
    index = std::make_unique<QueueDedupIndex>(main, indexFile);
    db = std::make_shared<FakeCloudDatabase>();
    startAndSettle();
    EXPECT_TRUE(callsOf(Op::save).empty());
    EXPECT_TRUE(callsOf(Op::fetch).empty());
    EXPECT_TRUE(callsOf(Op::deleteRecord).empty());
}

TEST_F(QueueCloudKitBridgeTest, OnlyHashedChangesArePushed) {
    const QueueItem a = makeItem(1, QueueItem::State::rendering);
    store->ingest(a);
    startAndSettle();
    ASSERT_EQ(callsOf(Op::save).size(), 1u);

    // The hero image is not hashed, so this change leaves the hash alone and no save follows.
    store->setHeroImage(a.id, Url::fromFilePath(home / "hero.webp"));  // a file path alone
    settle();
    EXPECT_EQ(callsOf(Op::save).size(), 1u);

    // playedThru is hashed, so this change triggers a second save carrying the new value.
    store->updatePlayedThru(a.id, 12);
    settle();
    EXPECT_EQ(callsOf(Op::save).size(), 2u);
    EXPECT_EQ(db->stored(recordID(a.id))->number("playedThru"), 12);
}

TEST_F(QueueCloudKitBridgeTest, ABurstOfChangesIsOnePass) {
    startAndSettle();
    // Each ingest lands 100 ms after the last, inside the 250 ms window. The debounce restarts
    // each time, so nothing is saved until the queue has been quiet.
    for (int i = 1; i <= 5; ++i) {
        store->ingest(makeItem(i));
        main.advance(100ms);
    }
    EXPECT_TRUE(callsOf(Op::save).empty());
    settle();
    EXPECT_EQ(callsOf(Op::save).size(), 5u);
    // One pass handles all five items, with one fetch and one save for each.
    EXPECT_EQ(callsOf(Op::fetch).size(), 5u);
}

TEST_F(QueueCloudKitBridgeTest, TheSavedRecordTakesTheFurthestPositionAndTheEarliestCompletion) {
    struct Case {
        const char* name;
        std::optional<Date> local, server, expected;
    };
    // The local item plays 30 s and the server 120 s, so the saved playedThru is always 120.
    // completedAt takes the earlier date when both are present, otherwise whichever one exists, or
    // none.
    const Case cases[] = {
        {"local later", kMay2, kMay1, kMay1},
        {"local earlier", kMay1, kMay2, kMay1},
        {"server only", std::nullopt, kMay1, kMay1},
        {"local only", kMay2, std::nullopt, kMay2},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    int n = 0;
    makeBridge();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueItem local = makeItem(++n);
        local.playedThru = 30;
        local.completedAt = c.local;
        // The server copy is built from the same item and then overridden with the values under
        // test; missing completedAt is modelled by removing the key.
        platform::CloudRecord server = makeItem(n).makeRecord(platform::CloudZoneID::defaultZone());
        server.set("playedThru", std::int64_t{120});
        if (c.server) server.set("completedAt", *c.server);
        else server.remove("completedAt");
        db->insert(server);

        // Pushes straight away, without start, so no pull or debounce is involved and the first
        // recorded call is this push's fetch.
        run(bridge->pushItem(local));
        auto saved = db->stored(recordID(local.id));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->number("playedThru"), 120);
        EXPECT_EQ(saved->date("completedAt"), c.expected);
    }
    // The fetch asks only for the two merged keys.
    const auto calls = db->calls();
    ASSERT_EQ(calls[0].operation, Op::fetch);
    // The fetch asks only for playedThru and completedAt, the two keys the merge reads from the
    // server.
    EXPECT_EQ(calls[0].desiredKeys, (std::vector<std::string>{"playedThru", "completedAt"}));
}

TEST_F(QueueCloudKitBridgeTest, TheMergeChangesOnlyTheSentRecord) {
    QueueItem local = makeItem(1);
    local.playedThru = 30;
    store->ingest(local);
    platform::CloudRecord server = local.makeRecord(platform::CloudZoneID::defaultZone());
    // The server is ahead (120 s against 30 s): the saved record takes 120, but the local store
    // keeps 30, and the index stores the hash of the local item rather than of the merged record.
    server.set("playedThru", 120.0);
    db->insert(server);
    startAndSettle();
    EXPECT_EQ(db->stored(recordID(local.id))->number("playedThru"), 120);
    EXPECT_EQ(store->items()[0].playedThru, 30);
    EXPECT_EQ(indexed(local.id), QueueCloudKitBridge::contentHash(local));
}

TEST_F(QueueCloudKitBridgeTest, AFailedSaveIsPushedAgainByTheNextChange) {
    const QueueItem a = makeItem(1);
    store->ingest(a);
    // The first save fails, so a has no hash and no record. The next pass pushes it again because
    // its hash is still missing.
    db->failNext(Op::save, platform::cloudError(CloudErrorCode::networkFailure));
    startAndSettle();
    EXPECT_TRUE(logs->contains("push failed for " + a.id.uuidString() + ": The network connection was lost.",
                               platform::LogLevel::error));
    EXPECT_FALSE(indexed(a.id));
    EXPECT_FALSE(db->stored(recordID(a.id)));

    // An unrelated ingest is enough to start a pass, and that pass retries a as well as pushing
    // item 2.
    store->ingest(makeItem(2));  // any change of the queue
    settle();
    EXPECT_TRUE(db->stored(recordID(a.id)));
    EXPECT_EQ(indexed(a.id), QueueCloudKitBridge::contentHash(a));
}

TEST_F(QueueCloudKitBridgeTest, AFailedRecordInASuccessfulSaveCountsAsAFailedPush) {
    const QueueItem a = makeItem(1);
    store->ingest(a);
    // The save call succeeds as a whole, but a's own record fails with a quota error, which is
    // treated like a failed save: logged and not hashed.
    db->failRecord(a.id.uuidString(), platform::cloudError(CloudErrorCode::quotaExceeded));
    startAndSettle();
    EXPECT_TRUE(logs->contains("push failed for " + a.id.uuidString() + ": The cloud storage quota is exceeded."));
    EXPECT_FALSE(indexed(a.id));
}

TEST_F(QueueCloudKitBridgeTest, ALocallyDeletedEntryIsDeletedOnTheServerOnce) {
    const QueueItem a = makeItem(1), b = makeItem(2);
    store->ingest(a);
    store->ingest(b);
    startAndSettle();
    // Logs are cleared so that the check below sees only the delete line; b is unchanged, so it
    // logs nothing.
    logs->clear();

    store->remove(a.id);
    settle();
    EXPECT_EQ(callsOf(Op::deleteRecord), std::vector<std::string>{a.id.uuidString()});
    EXPECT_FALSE(db->stored(recordID(a.id)));
    EXPECT_FALSE(indexed(a.id));
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"pushed delete " + a.id.uuidString()});

    // Gone from the server already: unknownItem is silent.
    store->remove(b.id);
    // b is removed from the server by the test itself, so the bridge's own delete finds no record.
    // That unknownItem result is silent, and it still drops b's hash.
    db->insert(platform::CloudRecord("Other", recordID(Uuid::random())));
    ASSERT_TRUE(run(db->deleteRecord(recordID(b.id))));
    logs->clear();
    settle();
    EXPECT_TRUE(bridgeLines().empty());
    EXPECT_FALSE(indexed(b.id));
    store->ingest(makeItem(3));
    settle();
    // The last pass leaves the count at three: a, b by the test, and b by the bridge; a deleted id
    // is not deleted again.
    EXPECT_EQ(callsOf(Op::deleteRecord).size(), 3u);  // a, b by the test, b by the bridge; no repeat
}

TEST_F(QueueCloudKitBridgeTest, IdsTheIndexKnowsButACleanQueueLacksAreDeleted) {
    const QueueItem gone = makeItem(9);
    putOnServer(gone);
    // An id with a hash in the index that a cleanly loaded queue lacks counts as deleted locally,
    // so the first pass deletes its record and its index entry.
    run(index->setHash(1, gone.id));
    startAndSettle();
    EXPECT_FALSE(db->stored(recordID(gone.id)));
    EXPECT_FALSE(indexed(gone.id));
}

TEST_F(QueueCloudKitBridgeTest, UnderTheTestHarnessNothingReachesADatabaseButHashesAreKept) {
    // With this variable set, the bridge opens no database and sends nothing, but the index still
    // tracks hashes for ingests and removals.
    env = env.with("XCTestConfigurationFilePath", "/tmp/x.xctestconfiguration");
    const QueueItem a = makeItem(1);
    store->ingest(a);
    startAndSettle();
    EXPECT_EQ(databasesOpened, 0);
    EXPECT_FALSE(bridge->database());
    EXPECT_TRUE(db->calls().empty());
    EXPECT_EQ(indexed(a.id), QueueCloudKitBridge::contentHash(a));
    EXPECT_EQ(bridgeLines(), (std::vector<std::string>{"XCTest environment detected — skipping CKContainer init",
                                                      "started observing QueueService for CloudKit push"}));
    store->remove(a.id);
    settle();
    EXPECT_FALSE(indexed(a.id));
}

// ---- Mended faults

TEST_F(QueueCloudKitBridgeTest, AnUncleanQueueLoadKeepsTheServerRecords) {
    const QueueItem a = makeItem(1), b = makeItem(2);
    putOnServer(a);
    putOnServer(b);
    run(index->setHash(1, a.id));
    run(index->setHash(2, b.id));
    // A queue file that does not parse makes the load unclean, so missing items may be a lost file
    // rather than real deletions.
    ASSERT_TRUE(platform::writeFileAtomically(queueFile, std::string_view("not json")));
    store = makeStore();
    ASSERT_FALSE(store->lastLoadWasClean());

    startAndSettle();
    EXPECT_TRUE(callsOf(Op::deleteRecord).empty());
    EXPECT_TRUE(db->stored(recordID(a.id)) && db->stored(recordID(b.id)));
    // After an unclean load the bridge deletes nothing on the server and empties the index, so no
    // later pass can treat the known ids as deleted.
    EXPECT_TRUE(run(index->knownIDs()).empty());

    // Later passes of this run and the next run delete nothing either.
    store->ingest(makeItem(3));
    settle();
    bridge.reset();
    // On the next launch the queue loads cleanly again, but the emptied index no longer names a or
    // b, so their records stay.
    store = makeStore();
    ASSERT_TRUE(store->lastLoadWasClean());
    index = std::make_unique<QueueDedupIndex>(main, indexFile);
    startAndSettle();
    EXPECT_TRUE(callsOf(Op::deleteRecord).empty());
    EXPECT_TRUE(db->stored(recordID(a.id)) && db->stored(recordID(b.id)));
}

TEST_F(QueueCloudKitBridgeTest, AFailedDeleteIsRetriedAndTheRecordIsNotPulledBackMeanwhile) {
    const QueueItem gone = makeItem(1, QueueItem::State::pendingRender);
    putOnServer(gone);
    run(index->setHash(1, gone.id));
    // The first delete fails, so the index keeps the hash (1) as a reminder to retry.
    db->failNext(Op::deleteRecord, platform::cloudError(CloudErrorCode::networkUnavailable));
    startAndSettle();
    EXPECT_TRUE(logs->contains("delete failed for " + gone.id.uuidString() +
                                   ": The Internet connection appears to be offline.",
                               platform::LogLevel::error));
    EXPECT_EQ(indexed(gone.id), 1u);
    EXPECT_TRUE(db->stored(recordID(gone.id)));

    // While the delete is outstanding, the pendingRender record on the server is not handed back
    // as pending, so the entry cannot return to the queue.
    run(bridge->refreshPendingItems());
    EXPECT_TRUE(pending.empty());

    store->ingest(makeItem(2));
    settle();
    // The next pass retries the delete; two calls in total, after which the record and its hash
    // are gone.
    EXPECT_EQ(callsOf(Op::deleteRecord).size(), 2u);
    EXPECT_FALSE(db->stored(recordID(gone.id)));
    EXPECT_FALSE(indexed(gone.id));
}

TEST_F(QueueCloudKitBridgeTest, SnapshotsArrivingDuringAPassWaitAndTheLatestWins) {
    // Each database call takes 1 s of simulated time, so a pass can still be running when later
    // changes arrive.
    db->setLatency(1s);
    QueueItem a = makeItem(1, QueueItem::State::rendering);
    store->ingest(a);
    makeBridge().start();
    main.runUntilIdle();
    main.advance(5s);  // the first pull and the first pass are done
    ASSERT_EQ(callsOf(Op::save).size(), 1u);

    store->setState(a.id, QueueItem::State::ready);
    // The debounce fired at 250 ms, so at 300 ms pass 2 is inside its 1 s fetch.
    main.advance(300ms);  // pass 2 is fetching
    ASSERT_EQ(callsOf(Op::fetch).size(), 2u);
    store->updatePlayedThru(a.id, 5);
    main.advance(300ms);
    store->updatePlayedThru(a.id, 9);
    main.advance(300ms);
    // Both later snapshots wait for pass 2 instead of starting their own fetch.
    EXPECT_EQ(callsOf(Op::fetch).size(), 2u);  // both snapshots wait for pass 2
    main.advanceUntilIdle();
    // After pass 2 only one more pass runs, and it uses the newest snapshot (playedThru 9); the
    // middle value 5 is never saved.
    EXPECT_EQ(callsOf(Op::save).size(), 3u);  // pass 2, then one pass with the latest snapshot
    auto stored = db->stored(recordID(a.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->string("state"), "ready");
    EXPECT_EQ(stored->number("playedThru"), 9);
    EXPECT_EQ(indexed(a.id), QueueCloudKitBridge::contentHash(store->items()[0]));
}

TEST_F(QueueCloudKitBridgeTest, AHeldFirstSaveDelaysTheSecondPassUntilItEnds) {
    // The first pass runs at 2 s per call; the latency is raised to 10 s afterwards for pass 2.
    db->setLatency(2s);
    QueueItem a = makeItem(1, QueueItem::State::rendering);
    store->ingest(a);
    makeBridge().start();
    main.runUntilIdle();
    main.advanceUntilIdle();  // pulls and the first pass done
    ASSERT_EQ(callsOf(Op::save).size(), 1u);
    db->setLatency(10s);
    store->setState(a.id, QueueItem::State::ready);  // pass 2: fetch then save, each 10 s
    main.advance(250ms);
    main.runUntilIdle();
    ASSERT_EQ(callsOf(Op::fetch).size(), 2u);
    store->updatePlayedThru(a.id, 7);  // pass 3 waits for pass 2
    main.advance(5s);
    EXPECT_EQ(callsOf(Op::fetch).size(), 2u);
    // Pass 2's fetch started near 250 ms, ended near 10.25 s, and its save ended near 20.25 s.
    // Only then does pass 3 fetch, so at 20.25 s there are two saves and three fetches.
    main.advance(15s);  // pass 2's save landed at 20 s; pass 3's fetch starts
    EXPECT_EQ(callsOf(Op::save).size(), 2u);
    EXPECT_EQ(callsOf(Op::fetch).size(), 3u);
    main.advanceUntilIdle();
    EXPECT_EQ(db->stored(recordID(a.id))->number("playedThru"), 7);
}

TEST_F(QueueCloudKitBridgeTest, AFailedFetchSkipsTheSaveAndRemovesTheHash) {
    QueueItem a = makeItem(1);
    putOnServer(a);
    // The server copy of a says 200 s played; the pushes below must not overwrite it while fetches
    // fail.
    platform::CloudRecord server = a.makeRecord(platform::CloudZoneID::defaultZone());
    server.set("playedThru", 200.0);
    db->insert(server);
    store->ingest(a);
    // A failed fetch means the merge has no server values, so the save is skipped and a's hash is
    // cleared so that a later pass tries again.
    db->failNext(Op::fetch, platform::cloudError(CloudErrorCode::serviceUnavailable));
    startAndSettle();
    EXPECT_TRUE(callsOf(Op::save).empty());
    EXPECT_FALSE(indexed(a.id));
    EXPECT_TRUE(logs->contains("push failed for " + a.id.uuidString() + ": The cloud service is unavailable."));

    // A failed record in the fetch answer counts the same, unless it is "not found".
    store->ingest(makeItem(2));
    // A per-record fetch failure other than not found also skips a's save; only item 2 is saved,
    // and the server keeps 200.
    db->failRecord(a.id.uuidString(), platform::cloudError(CloudErrorCode::permissionFailure));
    settle();
    EXPECT_TRUE(callsOf(Op::save).size() == 1u);  // item 2 only
    EXPECT_EQ(db->stored(recordID(a.id))->number("playedThru"), 200);
}

// ---- Pulls

TEST_F(QueueCloudKitBridgeTest, PendingRecordsAreHandedOverNewestFirstUnlessQueued) {
    const Date ten = *platform::parseIso8601("2026-05-01T10:00:00Z");
    // r1 to r3 are ten and five minutes apart so the newest-first order is clear; queued is also
    // ingested locally, so it must be skipped.
    QueueItem r1 = makeItem(1, QueueItem::State::pendingRender), r2 = makeItem(2, QueueItem::State::pendingRender),
              r3 = makeItem(3, QueueItem::State::pendingRender), queued = makeItem(4, QueueItem::State::pendingRender);
    r1.createdAt = ten;
    r2.createdAt = ten.addingTimeInterval(300);
    r3.createdAt = ten.addingTimeInterval(600);
    for (const auto& r : {r1, r2, r3, queued}) putOnServer(r);
    putOnServer(makeItem(5, QueueItem::State::ready));
    // A record that holds only a state cannot be made into an item and is skipped without any
    // bridge line.
    platform::CloudRecord malformed("QueueItem", recordID(uuidNumber(6)));
    malformed.set("state", std::string("pendingRender"));
    db->insert(malformed);
    store->ingest(queued);
    makeBridge();

    run(bridge->pullPendingItems());
    ASSERT_EQ(pending.size(), 3u);
    // The newest record is handed over whole, equal to the item that was stored.
    EXPECT_EQ(pending[0], r3);
    EXPECT_EQ(pending[1].id, r2.id);
    EXPECT_EQ(pending[2].id, r1.id);
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"pulled 3 pendingRender items"});
    const auto query = db->calls().back().query;
    ASSERT_TRUE(query);
    EXPECT_EQ(query->recordType, "QueueItem");
    // The query asks for QueueItem records whose state is pendingRender, sorted by one key
    // descending, with the largest allowed result limit.
    EXPECT_EQ(std::get<std::string>(query->predicate->value), "pendingRender");
    EXPECT_EQ(query->sortDescriptors.size(), 1u);
    EXPECT_FALSE(query->sortDescriptors[0].ascending);
    EXPECT_EQ(db->calls().back().resultsLimit, platform::kCloudMaximumResults);

    // Everything already queued: nothing handed over, nothing logged.
    for (const auto& r : {r1, r2, r3}) store->ingest(r);
    pending.clear();
    logs->clear();
    run(bridge->pullPendingItems());
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(bridgeLines().empty());
}

TEST_F(QueueCloudKitBridgeTest, AnEntryQueuedByTheCallbackIsSeenByLaterRecordsOfTheWalk) {
    QueueItem item = makeItem(1, QueueItem::State::pendingRender);
    putOnServer(item);
    // The same id under its lower-case name, older: the walk meets it second.
    QueueItem older = item;
    older.createdAt = item.createdAt.addingTimeInterval(-60);
    platform::CloudRecord lower = older.makeRecord(platform::CloudZoneID::defaultZone());
    // The same id under a lower-case record name, with a createdAt one minute earlier, so the
    // newest-first walk meets it second.
    platform::CloudRecord renamed("QueueItem", {fmt::format("{}", [&] {
                                      std::string s = item.id.uuidString();
                                      for (char& c : s) c = static_cast<char>(std::tolower(c));
                                      return s;
                                  }()), platform::CloudZoneID::defaultZone()});
    for (const auto& [k, v] : lower.values()) renamed.set(k, v);
    db->insert(renamed);
    // The callback queues each handed-over item at once, and the store is checked again for each
    // later record, so the second copy is skipped as already queued.
    onPending = [this](const QueueItem& i) { store->ingest(i); };
    makeBridge();
    run(bridge->pullPendingItems());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].createdAt, item.createdAt);
}

TEST_F(QueueCloudKitBridgeTest, UpgradableRecordsAreOfferedForThePreferredEngine) {
    QueueItem apple = makeItem(1), played = makeItem(2), kokoro = makeItem(3);
    // Writes a real file for the audio URLs of all three items to point at.
    std::ofstream(home / "a.caf") << "audio";
    for (QueueItem* i : {&apple, &played, &kokoro}) i->audioFileURL = Url::fromFilePath(home / "a.caf");
    apple.voiceEngine = "apple";
    played.voiceEngine = "apple";
    played.playedThru = 0.5;
    for (const auto& i : {apple, played, kokoro}) putOnServer(i);
    makeBridge();

    // With appleSpeech preferred, apple counts as the same engine and played has progress, so only
    // the kokoro item is offered.
    preferredEngine = "appleSpeech";
    run(bridge->pullUpgradableItems());
    EXPECT_EQ(upgradable.size(), 1u);  // only the kokoro one
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"offered 1 upgradable items (preferred=appleSpeech)"});

    upgradable.clear();
    logs->clear();
    // With kokoro preferred, only the unplayed apple item is offered, and it keeps its audio file
    // URL.
    preferredEngine = "kokoro";
    run(bridge->pullUpgradableItems());
    ASSERT_EQ(upgradable.size(), 1u);
    EXPECT_EQ(upgradable[0].id, apple.id);
    EXPECT_TRUE(upgradable[0].audioFileURL);
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"offered 1 upgradable items (preferred=kokoro)"});

    // No preference: no query, no line.
    const std::size_t queries = queryCount();
    logs->clear();
    // An empty preference ends the pull before any query or log line.
    preferredEngine.clear();
    run(bridge->pullUpgradableItems());
    EXPECT_EQ(queryCount(), queries);
    EXPECT_TRUE(bridgeLines().empty());
}

TEST_F(QueueCloudKitBridgeTest, ErrorRecordsWorthARetryAreRescuedAsPending) {
    struct Case {
        const char* name;
        bool hasSourceURL;
        std::optional<std::string> renderError;
        bool rescued;
    };
    // An error record is rescued only when it has a source URL and no error text, or error text
    // naming a timeout or a lost connection; a 404 is not retried.
    const Case cases[] = {
        {"timeout", true, "The request timed out.", true},
        {"lost connection", true, "The network connection was lost.", true},
        {"no error text", true, std::nullopt, true},
        {"no source URL", false, "The request timed out.", false},
        {"page not found", true, "HTTP 404 not found", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        QueueItem item = makeItem(++n, QueueItem::State::error);
        if (!c.hasSourceURL) item.sourceURL.reset();
        item.renderError = c.renderError;
        putOnServer(item);
    }
    makeBridge();
    run(bridge->rescueErrorItems());
    std::set<Uuid> rescuedIDs;
    // Rescued items reach the pending callback as pendingRender with the error text cleared.
    for (const auto& p : pending) {
        EXPECT_EQ(p.state, QueueItem::State::pendingRender);
        EXPECT_FALSE(p.renderError);
        rescuedIDs.insert(p.id);
    }
    n = 0;
    // Rebuilds each case's id from its position, in the same order as the loop above.
    for (const Case& c : cases) EXPECT_EQ(rescuedIDs.count(uuidNumber(++n)) == 1, c.rescued) << c.name;
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"rescued 3 error items for re-render"});
    // The rescue changes only the handed-over copy; the server record keeps its error state.
    EXPECT_EQ(db->stored(recordID(uuidNumber(1)))->string("state"), "error");  // the server is left as it was
}

TEST_F(QueueCloudKitBridgeTest, QueryFailuresEndOnlyTheirPull) {
    makeBridge();
    putOnServer(makeItem(1, QueueItem::State::pendingRender));
    db->failNext(Op::query, platform::cloudError(CloudErrorCode::unknownItem));
    // pullAll runs all three queries even though the first one fails. unknownItem logs nothing,
    // and the pendingRender record on the server produced no line, so the failed query was the
    // pending pull's.
    run(bridge->pullAll());
    EXPECT_EQ(queryCount(), 3u);
    EXPECT_TRUE(bridgeLines().empty());  // unknownItem is silent; nothing else matched

    struct Case {
        std::function<platform::Task<void>()> pull;
        std::string line;
    };
    // Each pull logs its own prefix followed by the error text, and the failure ends only that
    // pull.
    const Case cases[] = {
        {[this] { return bridge->pullPendingItems(); }, "pendingRender fetch failed: The network connection was lost."},
        {[this] { return bridge->pullUpgradableItems(); }, "upgradable fetch failed: The network connection was lost."},
        {[this] { return bridge->rescueErrorItems(); }, "error-item rescue fetch failed: The network connection was lost."},
    };
    for (const Case& c : cases) {
        logs->clear();
        db->failNext(Op::query, platform::cloudError(CloudErrorCode::networkFailure));
        run(c.pull());
        EXPECT_EQ(bridgeLines(), std::vector<std::string>{c.line});
    }
}

TEST_F(QueueCloudKitBridgeTest, PerRecordFailuresAreSkippedAndOnlyTheFirstBatchIsUsed) {
    for (int i = 1; i <= 3; ++i) putOnServer(makeItem(i, QueueItem::State::pendingRender));
    db->failRecord(uuidNumber(3).uuidString(), platform::cloudError(CloudErrorCode::permissionFailure));
    // With batches of two, the newest-first query returns 3 and 2 in its first batch; 1 would need
    // a follow-up query, which is never made.
    db->setBatchSize(2);
    makeBridge();
    run(bridge->pullPendingItems());
    // Newest first: 3 (failed) and 2; 1 would need a second batch.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, uuidNumber(2));
    EXPECT_EQ(queryCount(), 1u);
    EXPECT_EQ(bridgeLines(), (std::vector<std::string>{
                                 "pending fetch result failed: Permission to the cloud database was denied.",
                                 "pulled 1 pendingRender items"}));
}

}  // namespace
