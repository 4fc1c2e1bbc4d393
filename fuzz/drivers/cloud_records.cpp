// Records in the cloud database that the application shares with the share
// extension (and, through sync, with other devices): rows another writer put
// into the SQLite file, read back by the database layer and turned into
// Listen Later items.
//
// The input is rows, one per line, fields cut at tabs:
//   <record name> <key> <kind> <value type> <value>
// where an empty key gives the record's type (the value), <kind> is the
// stored kind number as text, and <value type> one of i (integer), r (real),
// t (text), b (bytes) or n (null).
//
// Beyond crashes it checks that an item read from a record survives its own
// mapping (made into a record again and read back, it is the same item),
// holds only finite numbers, and can be taken into the queue, whose file
// still keeps what is added after it.

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/model/QueueItem.h"
#include "fuzz/FuzzSupport.h"
#include "platform/clouddb/SqliteCloudDatabase.h"

using namespace parlowen;
using namespace parlowen::fuzz;

namespace {

std::vector<std::string_view> cut(std::string_view text, char separator, std::size_t maxParts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < maxParts) {
        auto at = text.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

void bindValue(sqlite3_stmt* st, int index, std::string_view type, std::string_view value) {
    const std::string text(value);
    if (type == "i") sqlite3_bind_int64(st, index, std::strtoll(text.c_str(), nullptr, 10));
    else if (type == "r") sqlite3_bind_double(st, index, std::strtod(text.c_str(), nullptr));
    else if (type == "b") sqlite3_bind_blob(st, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    else if (type == "n") sqlite3_bind_null(st, index);
    else sqlite3_bind_text(st, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void exec(sqlite3* db, const char* sql, std::string_view a, std::string_view b, std::string_view kind,
          std::string_view type, std::string_view value) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, std::strtoll(std::string(kind).c_str(), nullptr, 10));
    bindValue(st, 4, type, value);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

bool allFinite(const QueueItem& item) {
    return std::isfinite(item.durationSec) && std::isfinite(item.playedThru) &&
           std::isfinite(item.createdAt.timeIntervalSinceReferenceDate()) &&
           (!item.completedAt || std::isfinite(item.completedAt->timeIntervalSinceReferenceDate()));
}

// The pulled items go into a queue as the application takes them in; an
// item added after them must still be in the queue file.
void checkTheQueueKeepsWhatFollows(const std::vector<QueueItem>& pulled) {
    const auto folder = scratchFolder() / "queue";
    std::filesystem::remove_all(folder);
    const auto file = folder / QueueService::kFileName;
    platform::ManualExecutor main;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    RenderProgressStore progress{main};
    platform::Uuid added;
    {
        QueueService queue(QueueService::Dependencies{main, clock, progress, ListenLaterCache(folder / "caches"), {}},
                           file);
        for (const auto& item : pulled) (void)queue.ingest(item);
        added = queue.add(QueueService::NewItem{.text = "Added after the pull", .voiceEngine = "kokoro"}).id;
        main.runUntilIdle();
    }
    QueueService reread(QueueService::Dependencies{main, clock, progress, ListenLaterCache(folder / "caches"), {}},
                        file);
    check(reread.contains(added), "an item added after pulled records is gone from the queue file");
    for (const auto& item : pulled)
        check(reread.contains(item.id), "a pulled record taken into the queue is gone from the queue file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    platform::ManualExecutor main;
    const platform::CloudZoneID zone = platform::CloudZoneID::defaultZone();
    // The database as the program makes it, with one record of its own: made
    // once, copied for each input.
    static const std::string pristine = [&] {
        const auto made = scratchFolder().parent_path() / (scratchFolder().filename().string() + "-pristine");
        std::filesystem::remove_all(made);
        {
            platform::SqliteCloudDatabase database(main, made);
            auto item = QueueItem::create(QueueItem::Fields{.text = "seed"});
            auto saved = run(main, database.saveRecords({item.makeRecord(zone)}));
            check(saved.has_value(), "the database could not be made");
        }
        std::string bytes = readFileOrEmpty(made / platform::SqliteCloudDatabase::kDatabaseFileName);
        std::filesystem::remove_all(made);
        check(!bytes.empty(), "the database was not written back from its log");
        return bytes;
    }();
    const auto folder = freshScratchFolder() / "container";
    writeFile(folder / platform::SqliteCloudDatabase::kDatabaseFileName, pristine);
    {
        sqlite3* db = nullptr;
        if (sqlite3_open((folder / platform::SqliteCloudDatabase::kDatabaseFileName).c_str(), &db) != SQLITE_OK)
            fail("the database file does not open");
        sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
        for (std::string_view line : input.split("\n", 256)) {
            auto f = cut(line, '\t', 5);
            if (f.size() < 5) continue;
            if (f[1].empty()) {
                exec(db,
                     "INSERT OR REPLACE INTO records(zone, owner, name, type) SELECT zone, owner, ?1, ?4 FROM records "
                     "WHERE ?2 = ?2 AND ?3 = ?3 LIMIT 1",
                     f[0], f[1], f[2], f[3], f[4]);
            } else {
                exec(db,
                     "INSERT OR REPLACE INTO record_values(zone, owner, name, key, kind, value) SELECT zone, owner, "
                     "?1, ?2, ?3, ?4 FROM records LIMIT 1",
                     f[0], f[1], f[2], f[3], f[4]);
            }
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    platform::SqliteCloudDatabase database(main, folder, 8);
    auto query = run(main, database.queryRecords(platform::CloudQuery{kQueueItemRecordType, std::nullopt, {}}, zone,
                                                 std::nullopt, platform::kCloudMaximumResults));
    if (!query) return 0;
    std::vector<platform::CloudRecordID> ids;
    std::vector<QueueItem> pulled;
    for (const auto& match : query->matchResults) {
        ids.push_back(match.recordID);
        if (!match.result) continue;
        auto item = QueueItem::fromRecord(*match.result);
        if (!item) continue;
        check(allFinite(*item), "an item read from a record holds a number that is not finite");
        pulled.push_back(*item);
        item->audioFileURL.reset();
        item->heroImageURL.reset();
        auto again = QueueItem::fromRecord(item->makeRecord(zone));
        check(again.has_value() && *again == *item, "an item made into a record and read back is another item");
    }
    ids.push_back(platform::CloudRecordID{"missing", zone});
    auto fetched = run(main, database.fetchRecords(ids, std::vector<std::string>{"text", "state", "audio"}));
    if (fetched)
        for (const auto& match : *fetched)
            if (match.result) (void)QueueItem::fromRecord(*match.result);
    checkTheQueueKeepsWhatFollows(pulled);
    return 0;
}
