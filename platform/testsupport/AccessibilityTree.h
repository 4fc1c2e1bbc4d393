#pragma once

// A program's windows as a screen reader sees them over the AT-SPI bus, for
// desktop tests: what is shown, element by element, and pressing an element
// through its accessible action. The bus is the one this process's DISPLAY
// and DBUS_SESSION_BUS_ADDRESS lead to (set them before the first call).
// The readings run on the accessibility layer's AT-SPI thread (libatspi is
// used on that one thread of a process) and the caller waits for them;
// libatspi blocks until the program answers: never ask about this process
// from its own main thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

struct AccessibleElement {
    std::string name;
    std::string role;  // AT-SPI's role name: "push button", "list item", "text", ...
    bool focused = false;
    bool selected = false;
    int children = 0;
};

// Every element that the program with `pid` shows now (hidden widgets and
// everything inside them left out), depth first, read afresh (no cache).
std::vector<AccessibleElement> shownElements(pid_t pid);

std::size_t countShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                       const std::string& role = {});
const AccessibleElement* findShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                                   const std::string& role);
// One line per named element, for failure messages.
std::string describeShown(const std::vector<AccessibleElement>& elements);

// Performs action `index` (a button's "Press") of the first element that
// the program with `pid` shows with `name` and `role`.
platform::Status doAccessibleAction(pid_t pid, const std::string& name, const std::string& role, int index = 0);

// The whole text of the first element that the program with `pid` shows
// with `name` and `role` (an editor's content); none when nothing shown has
// that name and role or it holds no text.
std::optional<std::string> shownText(pid_t pid, const std::string& name, const std::string& role);

// Gives the keyboard focus to the first element the program with `pid` shows
// with `name` that takes it, as a screen reader's "move to" does. False when none took it.
bool focusShown(pid_t pid, const std::string& name);

}  // namespace testsupport
