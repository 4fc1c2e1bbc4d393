#pragma once

// What every test process of one build's suite shares: a mark in its
// environment, which whatever it starts inherits, so a check after the suite
// can find what the suite left running; and no session bus autolaunched for
// it or its children.

#include <filesystem>
#include <string_view>

namespace testsupport {

// The session bus address that forbids libdbus (and GLib) to autolaunch a
// bus, which they do through X11 for a client with a display and no bus.
inline constexpr std::string_view kNoSessionBus = "disabled:";

// The variable that marks the suite's processes; its value is the build folder.
inline constexpr const char* kSuiteVariable = "PARLOWEN_TEST_SUITE";

// The build folder whose suite this executable belongs to.
const std::filesystem::path& suiteBuildFolder();

// Marks this process as the suite's and, unless one of the suite's tests
// started it (with the environment it chose), sets DBUS_SESSION_BUS_ADDRESS
// so that no session bus is autolaunched (fixtures give a bus of their own
// to the tests that need one). Called by the test mains before any test runs.
void joinTestSuite();

// What a test executable ends with when every test it ran was skipped and
// none failed, so that CTest reports the run as skipped (SKIP_RETURN_CODE);
// a run with a failure still fails, whatever else it printed.
inline constexpr int kEverythingSkipped = 77;

// Runs the tests (RUN_ALL_TESTS) and gives the exit code: 0 when they
// passed, kEverythingSkipped when every test that ran was skipped, else 1.
int runTests();

}  // namespace testsupport
