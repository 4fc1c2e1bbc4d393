// The bridge on the real SQLite database, with a second process writing the
// same file (the way the share extension does).
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Parlowen/listenlater/queue/sync/testing/QueueSyncFixture.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/Process.h"

using namespace parlowen;
using namespace std::chrono_literals;
using platform::Date;
using platform::Url;
using platform::Uuid;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary home, database container and bridge from `ApplicationSide`.
// `logs` captures the log lines the tests wait on.
class QueueSyncTwoProcessTest : public ::testing::Test, protected queuesynctest::ApplicationSide {
protected:
    platform::ScopedLogCapture logs;

    // The helper binary runs with the same environment, so it resolves the same data home and
    // shared container as the bridge.
    testsupport::RunResult peer(std::vector<std::string> args) {
        args.insert(args.begin(), QUEUE_SYNC_PEER);
        return testsupport::runProcess(args, env, {.timeout = 60s});
    }
};

TEST_F(QueueSyncTwoProcessTest, ALinkSavedByTheOtherProcessIsHandedOverOnce) {
    bridge.start();
    // The peer saves only after the bridge has begun observing the shared database.
    ASSERT_TRUE(main.runUntil([&] { return logs->contains("started observing"); }));
    const Uuid id = Uuid::random();
    const auto saved = peer({"save-pending", container.string(), id.uuidString(), "https://example.com/shared"});
    ASSERT_TRUE(saved.ok()) << saved.describe();

    // The refresh pulls the peer's record, and the fixture's hand-over callback appends it to
    // `pending`.
    runToEnd(bridge.refreshPendingItems());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, id);
    EXPECT_EQ(pending[0].sourceURL->absoluteString(), "https://example.com/shared");
    EXPECT_EQ(pending[0].state, QueueItem::State::pendingRender);
    EXPECT_TRUE(logs->contains("pulled 1 pendingRender items"));

    // A second refresh must not hand the same record over again, so `pending` stays at one.
    runToEnd(bridge.refreshPendingItems());
    EXPECT_EQ(pending.size(), 1u);
}

TEST_F(QueueSyncTwoProcessTest, AQueueChangeIsReadBackByTheOtherProcessWithItsAudio) {
    const fs::path audio = home / "caches" / "rendered.caf";
    fs::create_directories(audio.parent_path());
    std::ofstream(audio) << "rendered audio";
    QueueItem item = QueueItem::create({.text = "An article",
                                        .title = "Title",
                                        .voiceEngine = "kokoro",
                                        .voiceID = "af_heart",
                                        .audioFileURL = Url::fromFilePath(audio),
                                        .durationSec = 42,
                                        .state = QueueItem::State::ready,
                                        .createdAt = clock.now(),
                                        .playedThru = 3.5});
    store.ingest(item);
    bridge.start();
    // This moves the manual executor past the bridge's debounce so the queued push of the ingested
    // item becomes due.
    main.advance(QueueCloudKitBridge::kDebounce);
    const std::string pushed = "pushed " + item.id.uuidString() + " state=ready";
    ASSERT_TRUE(main.runUntil([&] { return logs->contains(pushed); }, 20s)) << ::testing::PrintToString(logs->messages());

    // The peer reads the record from the shared database and prints it as JSON. "audioContent"
    // equal to the file's text shows the audio travelled with the record.
    const auto read = peer({"read", container.string(), item.id.uuidString()});
    ASSERT_TRUE(read.ok()) << read.describe();
    const auto json = nlohmann::json::parse(read.out);
    EXPECT_EQ(json["state"], "ready");
    EXPECT_EQ(json["text"], "An article");
    EXPECT_EQ(json["playedThru"], 3.5);
    EXPECT_EQ(json["audioContent"], "rendered audio");
}

TEST_F(QueueSyncTwoProcessTest, ConcurrentWritesFromBothProcessesNeverFailAsLocked) {
    // The peer writes concurrently with this process. Its records are looked up later as 0000AAAA
    // ids 1 to 150, and its output goes to peer.log for the failure message.
    auto other = testsupport::Process::spawn({QUEUE_SYNC_PEER, "hammer", container.string(), "1", "150"}, env,
                                             {.outputFile = home / "peer.log"});
    ASSERT_TRUE(other) << other.error().description;
    platform::SqliteCloudDatabase db(pool, container);
    std::vector<std::string> failures;
    for (int i = 1000; i < 1150; ++i) {
        // The id ends in the counter padded to 12 digits, for example i = 1000 gives
        // 0000BBBB-0000-4000-8000-000000001000.
        platform::CloudRecord record("QueueItem", {fmt::format("0000BBBB-0000-4000-8000-{:012d}", i),
                                                   platform::CloudZoneID::defaultZone()});
        record.set("state", std::string("pendingRender"));
        record.set("createdAt", Date::now());
        std::vector<platform::CloudRecord> records{record};
        // Each save is awaited before the next, so this process's 150 writes interleave with the
        // peer's.
        auto h = platform::spawn(main, db.saveRecords(std::move(records)));
        ASSERT_TRUE(main.runUntil([&] { return h.done(); }, 30s));
        const auto& saved = h.value();
        // Both a failed call and a failed single record count as failures.
        if (!saved) failures.push_back(saved.error().description);
        else if (!(*saved)[0].result) failures.push_back((*saved)[0].result.error().description);
    }
    ASSERT_TRUE(other->waitForExit(60s));
    EXPECT_EQ(other->exitStatus()->code, 0) << other->output();
    EXPECT_TRUE(failures.empty()) << failures.front();

    // Every record of both writers is there.
    std::vector<platform::CloudRecordID> ids;
    for (int i = 1; i <= 150; ++i)
        ids.push_back({fmt::format("0000AAAA-0000-4000-8000-{:012d}", i), platform::CloudZoneID::defaultZone()});
    for (int i = 1000; i < 1150; ++i)
        ids.push_back({fmt::format("0000BBBB-0000-4000-8000-{:012d}", i), platform::CloudZoneID::defaultZone()});
    // Only the "state" field is fetched for all 300 ids.
    auto h = platform::spawn(main, db.fetchRecords(ids, std::vector<std::string>{"state"}));
    ASSERT_TRUE(main.runUntil([&] { return h.done(); }));
    ASSERT_TRUE(h.value());
    int found = 0;
    for (const auto& r : *h.value()) found += r.result.has_value();
    // 150 records from the peer plus 150 from this process.
    EXPECT_EQ(found, 300);
}

}  // namespace
