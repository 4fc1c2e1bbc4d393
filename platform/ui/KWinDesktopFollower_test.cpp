// The KWin follower where no KWin takes its scripts, and the names KWin
// knows its scripts by. On a real KWin: AllDesktopsDesktop_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "platform/runtime/Environment.h"
#include "platform/testsupport/Services.h"
#include "platform/ui/KWinDesktopFollower.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

// A window waiting for the compositor is shown once it is ready: with no
// KWin to ask (no session bus, or a bus nobody serves KWin's name on) each
// request is answered all the same, the later ones too, and a follower that
// ends with requests still queued answers them as it ends.
TEST(KWinDesktopFollower, WithoutKWinEveryWindowWaitingToBeShownWithoutTheKeyboardIsToldToGoAhead) {
    testsupport::DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    struct Case {
        const char* name;
        Environment env;
    };
    for (const Case& c : {Case{"no session bus", Environment(std::map<std::string, std::string>{})},
                          Case{"a bus without KWin", Environment({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}})}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> ready{0};
        {
            auto follower = makeKWinDesktopFollower(c.env);
            follower->follow("Quon Notepad");
            follower->leaveKeyboardOnNextShow("Quon Notepad", [&] { ++ready; });
            EXPECT_TRUE(testsupport::waitUntil([&] { return ready == 1; }, 10s)) << ready;
            follower->leaveKeyboardOnNextShow("Quon Notepad", [&] { ++ready; });
            EXPECT_TRUE(testsupport::waitUntil([&] { return ready == 2; }, 10s)) << ready;
            for (int i = 0; i < 5; ++i) follower->leaveKeyboardOnNextShow("Quon Notepad", [&] { ++ready; });
        }
        EXPECT_EQ(ready, 7);
    }
}

// Loading a script unloads the one of the same name: each kind of script,
// for each title, has a name of its own.
TEST(KWinDesktopFollower, EachScriptForEachTitleHasANameOfItsOwn) {
    std::set<std::string> names;
    const std::vector<std::string> titles{"Quon Notepad", "Quon Report", "Listen Later"};
    for (const auto& title : titles)
        for (const auto& name :
             {kwinFollowScriptName(title), kwinBringScriptName(title), kwinKeepKeyboardScriptName(title)}) {
            EXPECT_TRUE(names.insert(name).second) << name;
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << name;
        }
    EXPECT_EQ(names.size(), titles.size() * 3);
    EXPECT_EQ(kwinKeepKeyboardScriptName("Quon Notepad"), kwinKeepKeyboardScriptName("Quon Notepad"));
}

}  // namespace
}  // namespace platform::ui
