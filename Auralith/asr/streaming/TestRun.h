#pragma once

// For the streaming tests: runs one task to its end on a manual executor
// whose work is all ready (nothing waits on a timer).

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"

namespace auralith::testing {

template <class T>
T runToEnd(platform::ManualExecutor& executor, platform::Task<T> task) {
    auto handle = platform::spawn(executor, std::move(task));
    executor.runUntilIdle();
    EXPECT_TRUE(handle.done());
    return handle.value();
}

inline void runToEnd(platform::ManualExecutor& executor, platform::Task<void> task) {
    auto handle = platform::spawn(executor, std::move(task));
    executor.runUntilIdle();
    EXPECT_TRUE(handle.done());
}

}  // namespace auralith::testing
