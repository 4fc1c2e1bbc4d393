#include "Parlowen/services/UninstallManager.h"

#include <optional>

#include "Parlowen/services/LoginItemManager.h"
#include "Parlowen/services/StoredData.h"
#include "platform/log/Log.h"
#include "platform/values/XdgDirs.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

const platform::Logger& uninstallLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "uninstall");
    return log;
}

std::error_code removeAllOf(const fs::path& path, const UninstallManager::RemoveAll& removeAll) {
    if (removeAll) return removeAll(path);
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

bool uninstallTargetExists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Removes `folder` (all but `except` inside it, when given): nothing when
// there was nothing, else the error.
std::optional<std::error_code> removeFolder(const fs::path& folder, const fs::path& except,
                                            const UninstallManager::RemoveAll& removeAll) {
    if (!uninstallTargetExists(folder)) return std::nullopt;
    if (except.empty() || !uninstallTargetExists(except)) return removeAllOf(folder, removeAll);
    std::error_code ec, first;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path() != except)
            if (auto failed = removeAllOf(it->path(), removeAll); failed && !first) first = failed;
    return ec ? ec : first;
}

// Every folder the uninstall removes, in its order; each outcome goes to `result`.
void removeFolders(const AppFolders& folders, const UninstallManager::RemoveAll& removeAll,
                   UninstallManager::Result& result) {
    for (const auto& folder : folders.all()) {
        if (folder.fate != StoredFolder::Fate::removed) continue;
        // A queue that could not be removed keeps its audio.
        const bool queueStays = folder.path == folders.caches && uninstallTargetExists(folders.queueFile);
        const auto failed = removeFolder(folder.path, queueStays ? folders.listenLaterAudio : fs::path(), removeAll);
        if (failed && *failed)
            result.errors.push_back(folder.errorPrefix + ": " + failed->message());
        else if (failed && folder.path != folders.preferences)  // preferences have their line already
            result.removed.push_back(folder.removedLine);
        if (queueStays && uninstallTargetExists(folders.listenLaterAudio))
            result.errors.push_back("Listen Later audio: kept with the Listen Later queue, which could not be removed");
    }
}

}  // namespace

UninstallManager::Result UninstallManager::uninstall(const Dependencies& deps) {
    Result result;

    // 1. Every secret in the keyring.
    int deleted = 0;
    for (const auto& secret : storedSecrets()) {
        if (!deps.keychain.exists(secret.key)) continue;
        if (auto removed = deps.keychain.remove(secret.key))
            ++deleted;
        else
            result.errors.push_back("Keyring " + KeychainStore::service(secret.key) + ": " +
                                    removed.error().description);
    }
    if (deleted > 0)
        result.removed.push_back(std::to_string(deleted) + " keyring entr" + (deleted == 1 ? "y" : "ies"));

    // 2. Preferences: the whole domain, through the store so that it forgets
    //    its values too; then the folders, the preferences' first.
    deps.defaults.removeDomain();
    result.removed.push_back("All app preferences");
    const AppFolders folders(platform::XdgDirs(deps.environment));
    removeFolders(folders, deps.removeAll, result);

    // 3. The login item; a failed unregistration is logged by the manager.
    LoginItemManager loginItem(deps.loginItems);
    if (loginItem.isEnabled()) {
        loginItem.setIsEnabled(false);
        result.removed.push_back("Launch at login");
    }
    // An entry the user switched off (Hidden=true) is ours all the same.
    std::error_code ignored;
    if (!loginItem.isEnabled()) fs::remove(folders.autostartEntry, ignored);

    uninstallLog().info("uninstall complete — removed {} items, errors {}", result.removed.size(),
                        result.errors.size());
    return result;
}

void UninstallManager::removeLeftovers(const platform::Environment& environment, const RemoveAll& removeAll) {
    Result result;
    removeFolders(AppFolders(platform::XdgDirs(environment)), removeAll, result);
    for (const auto& error : result.errors) uninstallLog().error("left after the uninstall: {}", error);
}

}  // namespace parlowen
