#pragma once

// The controls a screen reader can only call by their kind ("check box",
// "push button"): shown, and read over the accessibility bus without a
// name. Each is told with the named element before it, so a failure says
// where it sits; a screen that could not be read whole is told as well.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {

inline bool isControlRole(const std::string& role) {
    static const std::set<std::string> kControls{
        "push button", "toggle button", "check box",   "radio button", "combo box",  "text",
        "password text", "entry",       "spin button", "slider",       "dial",       "list",
        "list box",    "list item",     "tree",        "tree table",   "table",      "page tab",
        "page tab list", "menu item",   "check menu item", "radio menu item", "link", "split button"};
    return kControls.count(role) > 0;
}

// One line per shown control without a name; `where` says on which screen.
// A reading that is not whole cannot tell that no control lacks a name: it
// gives a line of its own.
inline std::vector<std::string> unnamedControls(const testsupport::ShownElements& shown, const std::string& where) {
    std::vector<std::string> out;
    std::string before = "(the start)";
    for (const auto& e : shown) {
        if (isControlRole(e.role) && e.name.empty()) out.push_back(where + ": a " + e.role + " after \"" + before + "\"");
        if (!e.name.empty()) before = e.name;
    }
    if (!shown.whole()) out.push_back(where + ": not all of it could be read (" + shown.unread + ")");
    return out;
}

inline ::testing::AssertionResult noUnnamedControls(const std::vector<std::string>& unnamed) {
    if (unnamed.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "not every control is known to carry a name:\n";
    for (const auto& u : unnamed) failure << "  " << u << "\n";
    return failure;
}

}  // namespace e2e
