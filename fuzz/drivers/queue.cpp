// The Listen Later queue file ("listen-later-queue.json"), as the queue
// store reads it at start.
//
// Beyond crashes it checks that what was read survives the store's own
// write, and that the store can still write: after an item is added, the
// items read back are the items read before and the new one. A JSON text
// never holds a NUL byte, so a file with one is never a clean load.

#include <vector>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen;
using namespace parlowen::fuzz;

namespace {

struct Queue {
    platform::ManualExecutor main;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    RenderProgressStore progress{main};
    ListenLaterCache cache;
    QueueService store;
    Queue(const std::filesystem::path& folder, const std::filesystem::path& file)
        : cache(folder / "caches"), store(QueueService::Dependencies{main, clock, progress, cache, {}}, file) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto folder = freshScratchFolder();
    const auto file = folder / "listen-later-queue.json";
    writeFile(file, input.text());

    std::vector<QueueItem> items;
    {
        Queue first(folder, file);
        if (input.contains(0))
            check(!first.store.lastLoadWasClean(), "a queue file with a NUL byte was taken as it is");
        first.store.add(QueueService::NewItem{.text = "Added while fuzzing", .voiceEngine = "kokoro", .voiceID = "af_heart"});
        first.main.runUntilIdle();
        items = first.store.items();
    }
    Queue second(folder, file);
    check(second.store.items() == items,
          "the queue read back after adding an item differs from the one read before it and the new item");
    return 0;
}
