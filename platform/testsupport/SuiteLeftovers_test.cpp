// Run after every other test of the suite: whatever a test started (a
// fixture's daemon, a program under test, something one of those started in
// turn) carries the suite's mark, and none of it may still run. What is found
// is reported and then ended, so it cannot pile up on the machine.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "platform/testsupport/Process.h"
#include "platform/testsupport/SuiteProcess.h"

namespace testsupport {
namespace {

std::vector<LiveProcess> leftovers() {
    return processesWithEnvironment(kSuiteVariable, suiteBuildFolder().string());
}

TEST(SuiteLeftovers, NothingTheSuiteStartedOutlivesIt) {
    // Processes ended by a test's last step may take a moment to go.
    if (waitUntil([] { return leftovers().empty(); }, std::chrono::seconds(10))) return;
    const auto found = leftovers();
    std::string list;
    for (const auto& p : found) list += "\n  " + std::to_string(p.pid) + " " + p.commandLine;
    ADD_FAILURE() << found.size() << " processes started by the tests outlived them:" << list;
    for (const auto& p : found) ::kill(p.pid, SIGTERM);
    if (!waitUntil([] { return leftovers().empty(); }, std::chrono::seconds(2)))
        for (const auto& p : leftovers()) ::kill(p.pid, SIGKILL);
}

}  // namespace
}  // namespace testsupport
