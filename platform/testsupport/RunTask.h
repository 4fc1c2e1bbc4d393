#pragma once

// Runs a task to its end on a manual executor and hands out its result,
// moved out so that move-only results (streams, owners) work too.

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "platform/runtime/KeepResult.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"

namespace testsupport {

// Fails the current test when the task has not ended within `timeout` of real time.
template <class T>
T runToEnd(platform::ManualExecutor& executor, platform::Task<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
        auto h = platform::spawn(executor, std::move(task));
        EXPECT_TRUE(executor.runUntil([&] { return h.done(); }, timeout));
    } else {
        std::optional<T> out;
        auto h = platform::spawn(executor, platform::keepResult(std::move(task), &out));
        EXPECT_TRUE(executor.runUntil([&] { return h.done(); }, timeout));
        return std::move(*out);
    }
}

// Runs the executor until `done`: its jobs, work other threads hand back to
// it, and virtual time in steps of 1 ms for waits on its timers (at most two
// simulated seconds).
inline void settle(platform::ManualExecutor& executor, const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        executor.runUntil(done, std::chrono::milliseconds(5));
        if (!done()) executor.advance(std::chrono::milliseconds(1));
    }
}

// `settle` until the task has ended; fails the current test when it has not.
// The result is moved out, so move-only results work too.
template <class T>
T runSettled(platform::ManualExecutor& executor, platform::Task<T> task) {
    auto h = platform::spawn(executor, std::move(task));
    settle(executor, [&] { return h.done(); });
    EXPECT_TRUE(h.done());
    // The handle is ours alone, so its result may be moved out.
    if constexpr (!std::is_void_v<T>) return std::move(const_cast<T&>(h.value()));
}

}  // namespace testsupport
