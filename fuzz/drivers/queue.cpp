// The Listen Later queue file ("listen-later-queue.json"), as the queue
// store reads it at start.
//
// Beyond crashes it checks that what was read survives the store's own
// write: the items read back after a write are the items read before it. A
// JSON text never holds a NUL byte, so a file with one is never a clean load.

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
        items = first.store.items();
        if (input.contains(0))
            check(!first.store.lastLoadWasClean(), "a queue file with a NUL byte was taken as it is");
        first.store.persist();
        first.main.runUntilIdle();
    }
    Queue second(folder, file);
    check(second.store.items() == items, "the queue read back after a write differs from the one read before it");
    return 0;
}
