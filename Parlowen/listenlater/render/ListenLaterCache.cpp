/*
 * Maps an item identifier to file paths in one cache folder and sweeps that folder by name. The
 * constructor fixes the folder path; directory() creates it on every call and every URL builder
 * goes through it, so asking for any name creates the folder. The three sweeps each list the
 * folder once, then read the first 36 characters of each entry's name: pruning and
 * unfinished-render removal require them to parse as an identifier, while removeFiles only matches
 * the item's text. Entries are deleted with remove_all, so folders go along with their contents,
 * and every filesystem error is swallowed.
 */
#include "Parlowen/listenlater/render/ListenLaterCache.h"

#include "Parlowen/listenlater/render/StagedFile.h"

#include <optional>
#include <string>
#include <vector>

namespace parlowen {

namespace fs = std::filesystem;

namespace {
// Length of an identifier's text: 32 hex digits plus 4 hyphens.
constexpr std::size_t kIdLength = 36;

// The folder's direct entries, hidden ones included; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> listEntries(const fs::path& folder) {
    std::error_code ec;
    // A missing or unreadable folder gives no list, which makes each sweep a no-op returning 0.
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    // An error while advancing drops the whole listing rather than acting on a partial one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        out.push_back(it->path());
    }
    return out;
}

bool removeEntry(const fs::path& p) {
    std::error_code ec;
    // remove_all so that a folder named after an item is removed with everything in it, not just
    // empty entries.
    fs::remove_all(p, ec);
    // Only entries whose removal reported no error are counted by the callers.
    return !ec;
}
}  // namespace

ListenLaterCache::ListenLaterCache(fs::path cachesDirectory)
    : folder_(std::move(cachesDirectory) / kAppFolder / kLeafFolder) {}

ListenLaterCache ListenLaterCache::standard(const platform::XdgDirs& dirs) { return ListenLaterCache(dirs.cacheHome()); }

fs::path ListenLaterCache::directory() const {
    std::error_code ec;
    // A creation failure is ignored and the path is returned anyway; a later write there fails
    // instead, e.g. when a plain file sits where the caches folder should be.
    fs::create_directories(folder_, ec);
    return folder_;
}

platform::Url ListenLaterCache::audioFileURL(const platform::Uuid& id, std::string_view ext) const {
    return platform::Url::fromFilePath(directory() / (id.uuidString() + "." + std::string(ext)));
}

platform::Url ListenLaterCache::heroImageURL(const platform::Uuid& id, std::string_view ext) const {
    return platform::Url::fromFilePath(directory() / (id.uuidString() + "-hero." + std::string(ext)));
}

platform::Url ListenLaterCache::podcastAudioFileURL(const platform::Uuid& id) const {
    return platform::Url::fromFilePath(directory() / (id.uuidString() + std::string(kPodcastSuffix)));
}

std::size_t ListenLaterCache::pruneOrphans(const std::unordered_set<platform::Uuid>& liveIDs) const {
    // Comparison is done on text because file names are text; uuidString yields the upper-case
    // form, so a lower-case name of a live item does not match and is pruned.
    std::unordered_set<std::string> live;
    for (const auto& id : liveIDs) live.insert(id.uuidString());
    auto entries = listEntries(folder_);
    if (!entries) return 0;
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        const std::string name = entry.filename().string();
        // Names such as ".DS_Store" are too short to hold an identifier and are kept.
        if (name.size() < kIdLength) continue;
        const std::string prefix = name.substr(0, kIdLength);
        // A 36-character prefix that does not parse as an identifier, e.g. one ending in "x", is
        // kept.
        if (!platform::Uuid::fromString(prefix)) continue;
        if (live.count(prefix)) continue;
        if (removeEntry(entry)) ++removed;
    }
    return removed;
}

std::size_t ListenLaterCache::removeUnfinishedRenders() const {
    auto entries = listEntries(folder_);
    if (!entries) return 0;
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        const std::string name = entry.filename().string();
        if (name.size() < kIdLength || !platform::Uuid::fromString(name.substr(0, kIdLength))) continue;
        // Only names ending in ".rendering" are staging files; "<UUID>.rendering.caf" does not end
        // so and stays.
        if (!name.ends_with(StagedFile::kSuffix)) continue;
        if (removeEntry(entry)) ++removed;
    }
    return removed;
}

void ListenLaterCache::removeFiles(const platform::Uuid& id) const {
    // Unlike the sweeps above, no identifier parsing: any entry starting with this item's text
    // goes, and failures to remove are ignored.
    const std::string prefix = id.uuidString();
    auto entries = listEntries(folder_);
    if (!entries) return;
    for (const auto& entry : *entries)
        if (entry.filename().string().starts_with(prefix)) removeEntry(entry);
}

}  // namespace parlowen
