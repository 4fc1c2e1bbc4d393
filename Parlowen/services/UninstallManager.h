#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "Parlowen/services/KeychainStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/loginitems/LoginItemService.h"
#include "platform/runtime/Environment.h"

namespace parlowen {

// Removes what the application stored on this computer outside its own
// install, so that the user only has to remove the program afterwards:
// every secret it keeps in the keyring, and every folder of `AppFolders`
// the uninstall removes (preferences, the Listen Later queue with its
// audio, podcasts, website sign-ins, caches, usage counts, the shared
// items' database, the downloaded speech models), then the login item.
// The notes the user saved stay: they are the user's documents.
//
// Linux keeps no per-application privacy grants (microphone, accessibility,
// ...), so there is none to reset and no step for them.
struct UninstallManager {
    struct Result {
        std::vector<std::string> removed;  // one line per kind of data removed, in step order
        std::vector<std::string> errors;   // one line per removal that failed
    };

    // Removes a folder and everything in it (std::filesystem::remove_all
    // unless a test says otherwise).
    using RemoveAll = std::function<std::error_code(const std::filesystem::path&)>;

    struct Dependencies {
        KeychainStore& keychain;
        // The application's own defaults domain.
        platform::UserDefaults& defaults;
        // HOME and the XDG folders.
        platform::Environment environment;
        platform::LoginItemService& loginItems;
        RemoveAll removeAll = {};
    };

    // Runs every step on the calling (main) thread; a failure never stops
    // the steps after it. The Listen Later queue and its audio go together:
    // when the queue cannot be removed, its audio stays with it.
    static Result uninstall(const Dependencies& dependencies);

    // The folders again, reporting nothing: what the program saved between
    // the uninstall and its exit goes too. Run once it has ended.
    static void removeLeftovers(const platform::Environment& environment, const RemoveAll& removeAll = {});
};

}  // namespace parlowen
