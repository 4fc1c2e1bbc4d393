#include "platform/testsupport/SuiteProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

const std::filesystem::path& suiteBuildFolder() {
    static const std::filesystem::path folder = PARLOWEN_TEST_SUITE_DIR;
    return folder;
}

void joinTestSuite() {
    // A test run again by one of the suite's tests (on a fixture's display)
    // keeps the bus that test gave it; any other test process starts with none.
    const char* mark = std::getenv(kSuiteVariable);
    if (!mark || suiteBuildFolder() != mark)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus).c_str(), 1);
    ::setenv(kSuiteVariable, suiteBuildFolder().c_str(), 1);
}

int runTests() {
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    // Told apart by counts, not by what GoogleTest prints: a run whose every
    // test failed also prints that none passed.
    if (result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return kEverythingSkipped;
    return result == 0 ? 0 : 1;
}

}  // namespace testsupport
