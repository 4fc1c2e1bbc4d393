#pragma once

// A tray for tests on a desktop that has none (the headless KWin session).
// It serves org.kde.StatusNotifierWatcher with a host registered, as a
// desktop's panel does, so that programs show their tray icon there (Qt's
// system tray icon finds it over the session bus); and it opens an icon's
// menu and clicks one of its entries the way the panel does, over the
// icon's com.canonical.dbusmenu.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

class StatusNotifierHost {
public:
    // A registered icon: the bus name that serves it and its object.
    struct Item {
        std::string service;
        std::string path;
    };

    StatusNotifierHost() = default;
    ~StatusNotifierHost();
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    // Takes the watcher's name on the bus at `busAddress`; serves on a thread of its own.
    platform::Status start(const std::string& busAddress);
    void stop();

    // The icon the program with `pid` registered, if any.
    std::optional<Item> itemOf(pid_t pid) const;
    // The labels of the icon's menu entries that are shown, as the panel
    // lists them once it told the program the menu is about to open.
    platform::Result<std::vector<std::string>> menu(const Item& item) const;
    // Opens the icon's menu and clicks the shown, enabled entry `label` (at
    // any depth), as the user does; waits a little for the program to put it there.
    platform::Status choose(const Item& item, const std::string& label) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
