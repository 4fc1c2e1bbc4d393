#pragma once

// Every place on this computer where Parlowen and its share extension keep
// something, what each holds in the words the uninstall reports, and
// whether the uninstall removes it. The one list: the uninstall goes by it,
// and the tests check every writer's own path against it. (The running
// copy's socket in $XDG_RUNTIME_DIR lasts only while it runs.)

#include <filesystem>
#include <string>
#include <vector>

#include "platform/values/XdgDirs.h"

namespace parlowen {

struct StoredFolder {
    enum class Fate { removed, kept };

    std::filesystem::path path;
    Fate fate = Fate::removed;
    // removed: the report's line once it is gone, and the start of its error line.
    std::string removedLine;
    std::string errorPrefix;
    // kept: what it holds and why it stays, as the uninstall's confirmation says.
    std::string keptReason;
};

struct AppFolders {
    explicit AppFolders(const platform::XdgDirs& dirs);

    // $XDG_CONFIG_HOME/com.kelvatrum.Parlowen: the settings file (and any
    // unreadable one moved aside).
    std::filesystem::path preferences;
    // $XDG_CONFIG_HOME/autostart/com.kelvatrum.Parlowen.desktop, the login
    // item, which the uninstall unregisters.
    std::filesystem::path autostartEntry;
    // $XDG_DATA_HOME/com.kelvatrum.Parlowen: the Listen Later queue, the
    // synced-record index, the podcasts' records, the web profile (website
    // sign-ins, history, cookies), the remote-desktop permission's token.
    std::filesystem::path data;
    // The Listen Later queue file in `data`, and its audio, hero images and
    // podcasts in `caches`: they go together or stay together.
    std::filesystem::path queueFile;
    std::filesystem::path listenLaterAudio;
    // $XDG_CACHE_HOME/com.kelvatrum.Parlowen: caches (the Listen Later audio,
    // the web cache, the on-device voice's availability record).
    std::filesystem::path caches;
    // $XDG_DATA_HOME/Parlowen: the Quon Report's counts.
    std::filesystem::path usage;
    // $XDG_DATA_HOME/iCloud.com.kelvatrum.Parlowen: the database the share
    // extension and the application exchange Listen Later records through,
    // with the records' audio.
    std::filesystem::path cloudDatabase;
    // $XDG_DATA_HOME/Auralith: the speech models downloaded for dictation
    // and the on-device voice.
    std::filesystem::path models;
    // ~/.cache/auralith: the speech package's cache (the voice packs, the
    // on-device voice's text models).
    std::filesystem::path speechCache;
    // $XDG_DOCUMENTS_DIR/Parlowen: the notes the user saved from the Notepad.
    std::filesystem::path notes;

    // Every folder, in the order the uninstall removes them; the login item
    // is its own step and not among them.
    std::vector<StoredFolder> all() const;
    // Why each kept folder stays, as the uninstall's confirmation says.
    std::vector<std::string> keptReasons() const;

private:
    std::filesystem::path home_;
};

}  // namespace parlowen
