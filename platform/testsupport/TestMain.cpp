/*
 * Test entry point: isolates HOME before anything else, then initialises GoogleTest and runs the
 * tests through runTests.
 */
#include <gtest/gtest.h>

#include "platform/testsupport/SuiteProcess.h"
#include "platform/testsupport/TempHome.h"

int main(int argc, char** argv) {
    testsupport::isolateHome();
    testsupport::joinTestSuite();
    ::testing::InitGoogleTest(&argc, argv);
    return testsupport::runTests();
}
