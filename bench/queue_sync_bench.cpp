// A push pass of the queue's cloud sync over 300 entries of 40 KB with nothing
// changed, against raw SHA-256 over the same bytes in the same run: skipping
// unchanged entries may cost little more than hashing them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Parlowen/listenlater/queue/sync/QueueCloudKitBridge.h"
#include "bench/BenchMain.h"
#include "platform/clouddb/testing/FakeCloudDatabase.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/values/Bytes.h"

namespace {

using namespace parlowen;

// Three hundred entries of 40,960 bytes each give 12,288,000 bytes of text for every pass to get
// through.
constexpr int kEntries = 300;
constexpr std::size_t kTextBytes = 40 * 1024;

std::vector<QueueItem> entries() {
    std::vector<QueueItem> items;
    for (int i = 0; i < kEntries; ++i) {
        std::string text;
        while (text.size() < kTextBytes) text += fmt::format("Sentence {} of article {} goes on a while. ", text.size(), i);
        // The sentence loop above overshoots 40,960 bytes. Cutting back makes every entry's text
        // exactly that length, possibly mid-sentence.
        text.resize(kTextBytes);
        // Each entry gets a fresh random id, and its title, URL and createdAt carry its index. All
        // the other fields are the same for every entry.
        items.push_back(QueueItem::create({.id = platform::Uuid::random(),
                                           .text = std::move(text),
                                           .title = fmt::format("Article {}", i),
                                           .sourceURL = platform::Url::parse(fmt::format("https://example.com/{}", i)),
                                           .voiceEngine = "kokoro",
                                           .voiceID = "af_heart",
                                           .durationSec = 321.5,
                                           .state = QueueItem::State::ready,
                                           .createdAt = platform::Date::fromTimeIntervalSinceReferenceDate(7e8 + i),
                                           .playedThru = 12}));
    }
    return items;
}

// The twelve texts as one NUL-joined buffer, as the content hash sees them.
std::string hashedBytes(const QueueItem& item) {
    // Twelve parts go in a fixed order. The literal ones repeat, as formatted text, values that
    // entries() gives every item: for example, 321.5 written as "321.500000".
    const std::vector<std::string> parts = {item.text, item.title, "", item.sourceURL->absoluteString(),
                                            item.voiceEngine, item.voiceID, "321.500000", "ready",
                                            "1678307200000", "12.000000", "", ""};
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A NUL goes before every part except the first, so twelve parts give eleven separators,
        // and an empty part still keeps its slot.
        if (i) joined.push_back('\0');
        joined += parts[i];
    }
    return joined;
}

void BM_RawSha256(benchmark::State& state) {
    std::vector<std::string> buffers;
    // The buffers are built once, before timing starts, so only hashing is measured.
    for (const auto& item : entries()) buffers.push_back(hashedBytes(item));
    // Each iteration hashes all 300 buffers. DoNotOptimize keeps the digests from being discarded
    // as unused.
    for (auto _ : state)
        for (const auto& b : buffers) benchmark::DoNotOptimize(platform::sha256(platform::asBytes(b)));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedPushPass(benchmark::State& state) {
    platform::ManualExecutor main;
    const std::vector<QueueItem> items = entries();
    RenderProgressStore progress{main};
    // The process id keeps concurrent runs from sharing one folder.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("queue-sync-bench-{}", ::getpid());
    platform::FixedClock clock;
    {
        // This scope ends before the folder is removed below, so the store, index and bridge are
        // destroyed by then.
        QueueService store({main, clock, progress, ListenLaterCache(folder / "caches"), {}}, folder / "queue.json");
        QueueDedupIndex index(main, folder / "index.json");
        auto db = std::make_shared<platform::FakeCloudDatabase>();
        platform::Environment env;
        // The database factory ignores its argument and always returns the one fake, so the counts
        // checked below see every call the bridge made.
        QueueCloudKitBridge bridge({main, env, [db](const std::string&) { return db; }}, store,
                                   QueueCloudKitBridge::kDefaultContainerIdentifier, [](QueueItem) {},
                                   [](QueueItem) {}, [] { return std::string(); }, index);
        std::set<platform::Uuid> ids;
        std::map<platform::Uuid, QueueItem> byID;
        for (const auto& item : items) {
            ids.insert(item.id);
            byID.emplace(item.id, item);
        }
        // The first pass pushes everything; the measured ones find nothing changed.
        (void)platform::spawn(main, bridge.pushChanges(ids, byID));
        main.runUntilIdle();
        // After the first pass the fake should hold two calls per entry, 600 in all. A different
        // count means the measured passes would not start from a fully pushed state.
        if (db->calls().size() != 2 * items.size()) state.SkipWithError("the first pass did not push every entry");
        for (auto _ : state) {
            // pushChanges consumes its arguments, so fresh copies of 300 items of 40 KB each are
            // made with the clock paused, keeping copying out of the timing.
            state.PauseTiming();
            auto idsCopy = ids;
            auto byIDCopy = byID;
            state.ResumeTiming();
            auto h = platform::spawn(main, bridge.pushChanges(std::move(idsCopy), std::move(byIDCopy)));
            main.runUntilIdle();
            // runUntilIdle must have driven the whole pass, because an unfinished handle would
            // make the iteration's time meaningless.
            if (!h.done()) state.SkipWithError("the pass did not finish");
        }
        // The count is still 600 after every timed pass, so no unchanged entry reached the
        // database.
        if (db->calls().size() != 2 * items.size()) state.SkipWithError("an unchanged entry was pushed");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing, and the result
    // is ignored.
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_UnchangedPushPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The unchanged push pass may take at most 1.3 times as long as raw hashing of the same bytes.
PARLOWEN_RATIO_TARGET("BM_UnchangedPushPass/real_time", "BM_RawSha256/real_time", 1.3);
