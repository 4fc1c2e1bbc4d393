/*
 * Builds every folder path the program stores data in from the XDG directories, and describes each
 * one for the uninstall. The constructor derives all paths once. all() turns them into
 * StoredFolder records in removal order, each with its report line, its error prefix or its reason
 * for being kept. keptReasons() filters that list down to the kept ones.
 */
#include "Parlowen/services/StoredData.h"

namespace parlowen {

namespace {
constexpr const char* kAppFolder = "com.kelvatrum.Parlowen";

// `path` as users read it: the home folder as "~".
std::string shown(const std::filesystem::path& path, const std::filesystem::path& home) {
    // lexically_relative only compares the path text. For example, with home /h, /h/Documents/X
    // shows as "~/Documents/X", while /srv/x gives "../srv/x" and is shown in full.
    const auto relative = path.lexically_relative(home);
    if (!home.empty() && !relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
    return path.string();
}
}  // namespace

// queueFile is built from `data`, which is declared earlier and so already set. speechCache sits
// under the home folder's .cache whatever XDG_CACHE_HOME says.
AppFolders::AppFolders(const platform::XdgDirs& dirs)
    : preferences(dirs.configHome() / kAppFolder),
      autostartEntry(dirs.configHome() / "autostart" / "com.kelvatrum.Parlowen.desktop"),
      data(dirs.dataHome() / kAppFolder),
      queueFile(data / "listen-later-queue.json"),
      listenLaterAudio(dirs.cacheHome() / kAppFolder / "listen-later"),
      caches(dirs.cacheHome() / kAppFolder),
      usage(dirs.dataHome() / "Parlowen"),
      cloudDatabase(dirs.dataHome() / "iCloud.com.kelvatrum.Parlowen"),
      models(dirs.dataHome() / "Auralith"),
      speechCache(dirs.homeDir() / ".cache" / "auralith"),
      notes(dirs.documentsDir() / "Parlowen"),
      home_(dirs.homeDir()) {}

std::vector<StoredFolder> AppFolders::all() const {
    using Fate = StoredFolder::Fate;
    // The notes' reason is built on each call from home_, which the constructor has set by then.
    return {
        {preferences, Fate::removed, "All app preferences", "App preferences", {}},
        // Before the caches: the queue's audio stays when the queue cannot go.
        {data, Fate::removed, "Listen Later queue, podcasts + website sign-ins", "App data", {}},
        {caches, Fate::removed, "App caches", "App caches", {}},
        {usage, Fate::removed, "Quon Report data", "Quon Report data", {}},
        {cloudDatabase, Fate::removed, "Listen Later items shared from other programs", "Shared items", {}},
        {models, Fate::removed, "Downloaded speech models", "Speech models", {}},
        {speechCache, Fate::removed, "Quon voice packs + neural models", "Auralith cache", {}},
        {notes, Fate::kept, {}, {},
         "Notes you saved from the Notepad stay in " + shown(notes, home_) + ": they are your documents."},
    };
}

// Reasons keep the order of all().
std::vector<std::string> AppFolders::keptReasons() const {
    std::vector<std::string> reasons;
    for (const auto& folder : all())
        if (folder.fate == StoredFolder::Fate::kept) reasons.push_back(folder.keptReason);
    return reasons;
}

}  // namespace parlowen
