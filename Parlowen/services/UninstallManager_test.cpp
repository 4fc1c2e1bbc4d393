/*
 * Tests UninstallManager in a temporary HOME with a fake keyring, fake defaults and a fake
 * login-item service. The fixture's run() passes an optional removeAll hook. writeInEveryFolder
 * fills each folder from AppFolders::all(), so that list decides what is expected to go. The tests
 * check the removed and error lines, what is left on disk, and the log line. The last test runs
 * against a real Secret Service and file-backed defaults, and skips when the service cannot start.
 */
#include "Parlowen/services/UninstallManager.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/defaults/testing/FakeUserDefaults.h"
#include "Parlowen/services/StoredData.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/XdgDirs.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using Key = KeychainStore::Key;
using Lines = std::vector<std::string>;

void touch(const fs::path& file) {
    // The parent folders are created first because ofstream creates no directories. One byte is
    // written so the file exists and is not empty.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// These lines follow step order: the keyring count, the preferences line that step 2 adds itself,
// each removed folder's line in all() order (the preferences folder adds none of its own), then
// the login item. The 7 is the number of keys the first test stores from storedSecrets().
const Lines kEveryLine{"7 keyring entries",
                       "All app preferences",
                       "Listen Later queue, podcasts + website sign-ins",
                       "App caches",
                       "Quon Report data",
                       "Listen Later items shared from other programs",
                       "Downloaded speech models",
                       "Quon voice packs + neural models",
                       "Launch at login"};

class UninstallTest : public ::testing::Test {
protected:
    // The capture is declared first, so it is in place before any other member can log.
    platform::ScopedLogCapture logs;
    testsupport::TempDir home;
    // Only HOME is set, so the XDG folders follow their defaults under it, as the XDG test relies
    // on.
    platform::Environment env{std::map<std::string, std::string>{{"HOME", home.path().string()}}};
    platform::FakeSecretStore secrets;
    platform::ManualExecutor keychainWork;
    KeychainStore keychain{secrets, keychainWork};
    platform::FakeUserDefaults defaults;
    platform::FakeLoginItemService loginItems;

    UninstallManager::Result run(UninstallManager::RemoveAll removeAll = {}) {
        return UninstallManager::uninstall({keychain, defaults, env, loginItems, std::move(removeAll)});
    }
    void store(Key key) { ASSERT_TRUE(keychain.write(key, "secret-" + KeychainStore::service(key))); }
    // The folders are rebuilt from `env` on each call, so they follow variables a test changes
    // later.
    AppFolders folders() const { return AppFolders(platform::XdgDirs(env)); }
    // A file in every folder of the list, as the program would have written.
    void writeInEveryFolder() {
        for (const auto& folder : folders().all()) touch(folder.path / "written");
        // The queue file and its audio are written as well, so the uninstall's rule of keeping the
        // queue's audio has something to act on.
        touch(folders().queueFile);
        touch(folders().listenLaterAudio / "item.caf");
    }
};

// Everything the program keeps goes but the notes the user saved; the
// files are written first in every folder of the one list the program's
// writers are checked against.
TEST_F(UninstallTest, RemovesEverySecretAndEveryFolderButTheUsersNotesInTheFixedOrder) {
    for (const auto& secret : storedSecrets()) store(secret.key);
    // A stored value lets the empty-keys check show that the whole domain was removed.
    defaults.set("selectedTheme", std::string("dusk"));
    writeInEveryFolder();
    loginItems.setStatus(platform::LoginItemStatus::enabled);

    auto result = run();
    EXPECT_EQ(result.removed, kEveryLine);
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    for (const auto& secret : storedSecrets())
        EXPECT_FALSE(keychain.exists(secret.key)) << KeychainStore::service(secret.key);
    EXPECT_TRUE(defaults.keys().empty());
    for (const auto& folder : folders().all())
        EXPECT_EQ(fs::exists(folder.path), folder.fate == StoredFolder::Fate::kept) << folder.path;
    EXPECT_TRUE(fs::exists(folders().notes / "written"));
    // The speech cache removes only its own subfolder, not the .cache folder it sits in.
    EXPECT_TRUE(fs::exists(home / ".cache")) << "only the application's folders go";
    EXPECT_EQ(loginItems.unregistrations(), 1);
    EXPECT_EQ(loginItems.status(), platform::LoginItemStatus::notRegistered);
    ASSERT_EQ(logs->linesOfCategory("uninstall").size(), 1u);
    EXPECT_EQ(logs->linesOfCategory("uninstall")[0].message, "uninstall complete — removed 9 items, errors 0");
}

// With nothing stored there is no keyring line (0 deleted), missing folders add no line, and a
// login item that is not enabled is never unregistered. Only the unconditional preferences line
// remains.
TEST_F(UninstallTest, WithNothingStoredOnlyThePreferencesLineRemains) {
    auto result = run();
    EXPECT_EQ(result.removed, Lines{"All app preferences"});
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(loginItems.unregistrations(), 0);
    EXPECT_TRUE(logs->contains("uninstall complete — removed 1 items, errors 0"));
}

TEST_F(UninstallTest, OneKeychainEntryIsSingularAndAFailedDeletionDoesNotStopTheOthers) {
    store(Key::openAI);
    store(Key::elevenLabs);
    // The first key's removal fails with the given code and text. The error line then reads
    // "Keyring <service>: Keychain error <code>: <text>".
    secrets.failRemovalOf(KeychainStore::account, "openai-tts", {-25308, "User interaction is not allowed."});
    touch(folders().speechCache / "x");
    auto result = run();
    // With exactly one deletion the line uses "entry". The speech cache is the only folder that
    // exists, so its line is the only folder line.
    EXPECT_EQ(result.removed, (Lines{"1 keyring entry", "All app preferences", "Quon voice packs + neural models"}));
    EXPECT_EQ(result.errors,
              Lines{"Keyring openai-tts: Keychain error -25308: User interaction is not allowed."});
    EXPECT_TRUE(keychain.exists(Key::openAI));
    EXPECT_FALSE(keychain.exists(Key::elevenLabs));
    EXPECT_TRUE(logs->contains("uninstall complete — removed 3 items, errors 1"));
}

// Whatever secrets there are, each goes, in the order users see them listed
// (the order the failures show in): the Groq, Google AI Studio and share
// secrets too.
TEST_F(UninstallTest, EverySecretTheProgramKeepsGoesInItsOrder) {
    // Every removal fails, so the errors list every secret in storedSecrets() order and none stops
    // the next.
    Lines expectedErrors;
    for (const auto& secret : storedSecrets()) {
        store(secret.key);
        secrets.failRemovalOf(KeychainStore::account, KeychainStore::service(secret.key), {-25308, "locked"});
        expectedErrors.push_back("Keyring " + KeychainStore::service(secret.key) + ": Keychain error -25308: locked");
    }
    EXPECT_EQ(run().errors, expectedErrors);
    for (Key k : {Key::groq, Key::googleAIStudio, Key::shareUpload})
        EXPECT_NE(std::ranges::find(expectedErrors, "Keyring " + KeychainStore::service(k) + ": Keychain error -25308: locked"),
                  expectedErrors.end());

    // A second store in which removals succeed shows that the count line covers every stored
    // secret.
    platform::FakeSecretStore working;
    KeychainStore keys(working, keychainWork);
    for (const auto& secret : storedSecrets()) ASSERT_TRUE(keys.write(secret.key, "secret"));
    const auto result = UninstallManager::uninstall({keys, defaults, env, loginItems});
    EXPECT_EQ(result.removed.front(), std::to_string(storedSecrets().size()) + " keyring entries");
    EXPECT_EQ(working.itemCount(), 0u);
}

TEST_F(UninstallTest, AnAutostartEntryTheUserSwitchedOffGoesTooWithoutALine) {
    // An entry that is not registered gives no "Launch at login" line, but the file is still
    // deleted because isEnabled() is false.
    touch(folders().autostartEntry);  // Hidden=true: not registered
    EXPECT_EQ(run().removed, Lines{"All app preferences"});
    EXPECT_FALSE(fs::exists(folders().autostartEntry));
}

TEST_F(UninstallTest, AFailedUnregistrationStillReportsTheLoginItemAndIsLogged) {
    loginItems.setStatus(platform::LoginItemStatus::enabled);
    // The unregistration fails, yet the line is still added and no error is recorded. The failure
    // reaches only the log.
    loginItems.failNextUnregistration(platform::Error::make("LoginItem", 1, "x", "read-only file system"));
    auto result = run();
    EXPECT_EQ(result.removed, (Lines{"All app preferences", "Launch at login"}));
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(logs->contains("login item update failed: read-only file system"));
}

TEST_F(UninstallTest, FoldersFollowTheXdgVariablesButTheSpeechCacheStaysUnderHome) {
    testsupport::TempDir elsewhere;
    // Each variable moves its folder elsewhere, while speechCache stays under HOME's .cache.
    env = env.with("XDG_CACHE_HOME", (elsewhere / "cache").string())
              .with("XDG_DATA_HOME", (elsewhere / "data").string())
              .with("XDG_CONFIG_HOME", (elsewhere / "config").string());
    writeInEveryFolder();
    // These paths are where the defaults would be without the variables. They are no longer the
    // program's folders and must survive.
    touch(home / ".cache" / "com.kelvatrum.Parlowen" / "kept");  // not the caches folder now
    touch(home / ".local" / "share" / "com.kelvatrum.Parlowen" / "kept");
    EXPECT_EQ(folders().caches, elsewhere / "cache" / "com.kelvatrum.Parlowen");
    EXPECT_EQ(folders().speechCache, home / ".cache" / "auralith");
    auto result = run();
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_FALSE(fs::exists(elsewhere / "cache" / "com.kelvatrum.Parlowen"));
    EXPECT_FALSE(fs::exists(elsewhere / "data" / "com.kelvatrum.Parlowen"));
    EXPECT_FALSE(fs::exists(elsewhere / "config" / "com.kelvatrum.Parlowen"));
    EXPECT_FALSE(fs::exists(home / ".cache" / "auralith"));
    EXPECT_TRUE(fs::exists(home / ".cache" / "com.kelvatrum.Parlowen" / "kept"));
    EXPECT_TRUE(fs::exists(home / ".local" / "share" / "com.kelvatrum.Parlowen" / "kept"));
}

// A queue that cannot be removed keeps its audio, and says so; what was
// left goes once the program has ended (the sweep after its exit).
TEST_F(UninstallTest, AQueueThatCannotBeRemovedKeepsItsAudioAndTheLeftoversGoAfterTheExit) {
    writeInEveryFolder();
    const auto data = folders().data;
    // Only the data folder refuses removal, so the queue file inside it stays. The caches are then
    // cleared except for the Listen Later audio.
    auto result = run([&](const fs::path& path) -> std::error_code {
        if (path == data) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::remove_all(path, ec);
        return ec;
    });
    EXPECT_EQ(result.errors,
              (Lines{"App data: " + std::make_error_code(std::errc::permission_denied).message(),
                     "Listen Later audio: kept with the Listen Later queue, which could not be removed"}));
    EXPECT_TRUE(fs::exists(folders().queueFile));
    EXPECT_TRUE(fs::exists(folders().listenLaterAudio / "item.caf"));
    // The caches' other entries went, so "App caches" is still reported next to the two errors.
    EXPECT_FALSE(fs::exists(folders().caches / "written")) << "the rest of the caches go";
    EXPECT_NE(std::ranges::find(result.removed, "App caches"), result.removed.end());

    // The program saved its queue once more before it ended; then the sweep.
    touch(folders().preferences / "defaults.json");
    // The queue-keeping rule no longer applies here. removeLeftovers uses remove_all and handles
    // data before caches, so the queue is gone when the caches are reached and the audio goes with
    // them. The preferences written after the uninstall go too.
    UninstallManager::removeLeftovers(env);
    for (const auto& folder : folders().all())
        EXPECT_EQ(fs::exists(folder.path), folder.fate == StoredFolder::Fate::kept) << folder.path;
}

// Against a real Secret Service, the defaults file and the autostart entry
// on a fixture's own HOME.
TEST(UninstallOnTheDesktop, RemovesKeysFilesAndTheAutostartEntry) {
    platform::ScopedLogCapture logs;
    testsupport::KeyringService keyring;
    // Skips the test when no Secret Service can be started.
    PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
    keyring.exportToProcess();
    const platform::Environment env = keyring.environment();
    const platform::XdgDirs dirs(env);
    auto secrets = platform::makeLibsecretStore();
    platform::ManualExecutor keychainWork;
    KeychainStore keychain(*secrets, keychainWork);
    ASSERT_TRUE(keychain.write(Key::openAI, "sk-openai"));
    ASSERT_TRUE(keychain.write(Key::cartesia, "sk-cartesia"));
    ASSERT_TRUE(keychain.write(Key::groq, "gsk-groq"));

    auto defaults = platform::JsonFileUserDefaults::forDomain(dirs, "com.kelvatrum.Parlowen");
    defaults->set("hasCompletedFirstRun", true);
    ASSERT_TRUE(fs::exists(defaults->path()));
    touch(dirs.cacheHome() / "com.kelvatrum.Parlowen" / "cache.db");
    touch(dirs.homeDir() / ".cache" / "auralith" / "models" / "m.onnx");
    platform::XdgAutostartLoginItem autostart(env, "/usr/bin/Parlowen");
    ASSERT_TRUE(autostart.registerItem());

    auto result = UninstallManager::uninstall({keychain, *defaults, env, autostart});
    // Only folders that exist add a line: caches and the speech cache here. The preferences line
    // comes from step 2.
    EXPECT_EQ(result.removed, (Lines{"3 keyring entries", "All app preferences", "App caches",
                                     "Quon voice packs + neural models", "Launch at login"}));
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_FALSE(keychain.exists(Key::openAI));
    EXPECT_FALSE(keychain.exists(Key::cartesia));
    EXPECT_FALSE(keychain.exists(Key::groq));
    EXPECT_FALSE(fs::exists(defaults->path()));
    EXPECT_FALSE(fs::exists(dirs.cacheHome() / "com.kelvatrum.Parlowen"));
    EXPECT_FALSE(fs::exists(dirs.homeDir() / ".cache" / "auralith"));
    EXPECT_FALSE(fs::exists(autostart.entryPath()));
}

}  // namespace
}  // namespace parlowen
