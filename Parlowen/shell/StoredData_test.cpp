// Every file the program's writers put on this computer lies in a folder of
// the one list the uninstall goes by: written there first, it is removed by
// the uninstall, unless the list keeps that folder on purpose (the notes
// the user saved).

#include "Parlowen/services/StoredData.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "Auralith/foundation/CacheRoots.h"
#include "Parlowen/brand/UsageLog.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroVoiceAvailability.h"
#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/listenlater/queue/sync/QueueDedupIndex.h"
#include "Parlowen/listenlater/render/ListenLaterCache.h"
#include "Parlowen/model/QueueItem.h"
#include "Parlowen/notepad/NotesExporter.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "Parlowen/services/UninstallManager.h"
#include "platform/clouddb/SqliteCloudDatabase.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/testing/FakeSecretStore.h"
#include "platform/loginitems/LoginItemService.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/webview/QtWebProfile.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

// Whether `file` lies inside `folder`.
bool inside(const fs::path& file, const fs::path& folder) {
    // Both paths are normalised so that forms such as "a/./b" compare equal. lexically_relative
    // never touches the filesystem, so links are not resolved.
    const auto relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
    // An empty result means the paths share no base, and a leading ".." means the file climbs out
    // of the folder. For example, /h/data/x/q.json against /h/data gives "x/q.json", which is
    // inside; against /h/cache it gives "../data/x/q.json", which is not. A file equal to the
    // folder gives ".", which counts as inside.
    return !relative.empty() && *relative.begin() != "..";
}

TEST(StoredData, EveryWritersFileIsInAListedFolderAndTheUninstallLeavesOnlyTheUsersNotes) {
    // Used as HOME, so every write and the uninstall stay inside a temporary tree.
    testsupport::TempDir home;
    // Each XDG folder somewhere of its own, as a user may set them.
    const platform::Environment env(std::map<std::string, std::string>{
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / "cfg").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_DOCUMENTS_DIR", (home / "docs").string()}});
    const platform::XdgDirs dirs(env);
    const AppFolders folders(dirs);
    // A random id gives concrete paths for the per-item cache files.
    const auto id = platform::Uuid::random();

    struct Written {
        const char* what;
        fs::path file;
    };
    // Each path comes from its writer's own function, so a writer that moves its file outside the
    // list fails here.
    const std::vector<Written> written{
        {"settings", platform::JsonFileUserDefaults::pathForDomain(dirs, platform::JsonFileUserDefaults::kApplicationDomain)},
        {"Listen Later queue", QueueService::defaultStorageURL(dirs)},
        {"synced-record index", QueueDedupIndex::defaultFileURL(env)},
        {"podcast records", PodcastRenderStore::defaultStorageURL(dirs)},
        {"Quon Report counts", UsageLog::defaultStorageURL(dirs)},
        {"Listen Later audio", ListenLaterCache::standard(dirs).audioFileURL(id, "caf").filePath()},
        {"hero image", ListenLaterCache::standard(dirs).heroImageURL(id, "jpg").filePath()},
        {"podcast audio", ListenLaterCache::standard(dirs).podcastAudioFileURL(id).filePath()},
        {"on-device voice's record", KokoroVoiceAvailability::recordFileFor(env)},
        {"voice pack", KokoroVoicePackStaging::forEnvironment(env).folder() / "af_heart.bin"},
        {"web profile", platform::webProfileLocation(dirs).storage / "Cookies"},
        {"web cache", platform::webProfileLocation(dirs).cache / "index"},
        {"shared items", platform::SqliteCloudDatabase::containerFolder(dirs, kCloudContainerIdentifier) / "db.sqlite"},
        {"downloaded models", auralith::MLModelConfigurationUtils::defaultModelsDirectory(env) / "model.onnx"},
        {"speech cache", *auralith::ttsModelsCacheDirectory(env) / "kokoro" / "g2p.bin"},
        {"a saved note", dirs.documentsDir() / NotesExporter::folderName / "note.html"},
    };
    // The list's named entries must equal the paths the writers actually use.
    EXPECT_EQ(QueueService::defaultStorageURL(dirs), folders.queueFile);
    EXPECT_EQ(ListenLaterCache::standard(dirs).directory(), folders.listenLaterAudio);
    EXPECT_EQ(platform::XdgAutostartLoginItem(env, "/usr/bin/Parlowen").entryPath(), folders.autostartEntry);

    const auto listed = folders.all();
    for (const auto& w : written) {
        fs::create_directories(w.file.parent_path());
        // Each file is written so that the uninstall has something real to remove.
        std::ofstream(w.file) << "x";
        // Takes the first listed folder that holds the file; its fate decides whether the
        // uninstall keeps it.
        const auto folder = std::ranges::find_if(listed, [&](const StoredFolder& f) { return inside(w.file, f.path); });
        ASSERT_NE(folder, listed.end()) << w.what << " at " << w.file << " is in no listed folder";
        // Only the saved note may fall in a kept folder.
        EXPECT_EQ(folder->fate == StoredFolder::Fate::kept, std::string_view(w.what) == "a saved note") << w.what;
    }

    platform::FakeSecretStore secrets;
    platform::ManualExecutor work;
    KeychainStore keychain(secrets, work);
    platform::FakeUserDefaults defaults;
    platform::FakeLoginItemService loginItems;
    // Secrets, defaults and login items are fakes, but the environment is real, so file removal
    // acts on the temporary tree.
    const auto result = UninstallManager::uninstall({keychain, defaults, env, loginItems});
    // The message is streamed only when the check fails, so front() is read only when errors is
    // non-empty.
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    for (const auto& w : written)
        EXPECT_EQ(fs::exists(w.file), std::string_view(w.what) == "a saved note") << w.what << " at " << w.file;
}

}  // namespace
}  // namespace parlowen
