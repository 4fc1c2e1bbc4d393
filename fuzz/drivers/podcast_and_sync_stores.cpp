// The two smaller stored files of Listen Later. The first byte picks one,
// the rest is the file:
//   0  the podcast render records ("podcast-renders.json")
//   1  the cloud sync's push index ("queue-dedup-index.json")
//
// Beyond crashes it checks that what was read survives the store's own
// write: read back after a write, it is what was read before; and that a
// file of which the store kept fewer records than it holds is kept beside
// before it is overwritten. A JSON text never holds a NUL byte, so a file
// with one is never read as it stands.

#include <nlohmann/json.hpp>
#include <set>

#include "Parlowen/listenlater/queue/sync/QueueDedupIndex.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen;
using namespace parlowen::fuzz;

namespace {

void podcastRenders(const Input& input) {
    const auto folder = freshScratchFolder();
    const auto file = folder / PodcastRenderStore::kFileName;
    writeFile(file, input.text());
    platform::ManualExecutor main;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    PodcastRenderStore::Renders written;
    {
        PodcastRenderStore store(main, clock, file);
        main.runUntilIdle();
        store.persist();
        main.runUntilIdle();
        written = store.renders();
    }
    bool movedAside = false;
    for (const auto& [path, bytes] : filesBelow(folder)) {
        if (path == file) continue;
        movedAside = true;
        check(bytes == input.text(), "a podcast render file moved aside does not hold the original bytes");
    }
    if (input.contains(0)) check(movedAside, "a podcast render file with a NUL byte was taken as it is");
    if (auto json = platform::decodeJson(input.text()); json && json->is_object() && written.size() < json->size())
        check(movedAside, "podcast render records were dropped and the file as read was not kept");
    PodcastRenderStore reread(main, clock, file);
    main.runUntilIdle();
    check(reread.renders() == written, "the podcast renders read back after a write differ from those written");
}

void pushIndex(const Input& input) {
    const auto folder = freshScratchFolder();
    const auto file = folder / QueueDedupIndex::kFileName;
    writeFile(file, input.text());
    platform::ManualExecutor background;
    std::set<platform::Uuid> known;
    const auto added = platform::Uuid::random();
    {
        QueueDedupIndex index(background, file);
        known = run(background, index.knownIDs());
        run(background, index.setHash(42, added));
        background.runUntilIdle();
    }
    known.insert(added);
    QueueDedupIndex reread(background, file);
    check(run(background, reread.knownIDs()) == known, "the push index read back after a write lost entries");
    check(run(background, reread.hash(added)) == std::optional<std::uint64_t>(42), "the push index lost a new hash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return runOneOf(data, size, {podcastRenders, pushIndex});
}
