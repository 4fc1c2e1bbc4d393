// Suites that end each way a suite can, for the build's test of how CTest
// reports them. Built beside the tests, never run as one of them.

#include <gtest/gtest.h>

TEST(EveryTestFails, First) { ADD_FAILURE() << "fails on purpose"; }
TEST(EveryTestFails, Second) { ADD_FAILURE() << "fails on purpose"; }

TEST(EveryTestSkipped, First) { GTEST_SKIP() << "skipped on purpose"; }
TEST(EveryTestSkipped, Second) { GTEST_SKIP() << "skipped on purpose"; }

TEST(OneSkippedOneFailed, Skipped) { GTEST_SKIP() << "skipped on purpose"; }
TEST(OneSkippedOneFailed, Failed) { ADD_FAILURE() << "fails on purpose"; }

TEST(OneSkippedOnePassed, Skipped) { GTEST_SKIP() << "skipped on purpose"; }
TEST(OneSkippedOnePassed, Passed) { SUCCEED(); }
