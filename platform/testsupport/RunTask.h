#pragma once

// Runs a task to its end on a manual executor and hands out its result,
// moved out so that move-only results (streams, owners) work too.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"

namespace testsupport {

namespace detail {
template <class T>
platform::Task<void> keepResult(platform::Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

// Fails the current test when the task has not ended within `timeout` of real time.
template <class T>
T runToEnd(platform::ManualExecutor& executor, platform::Task<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
        auto h = platform::spawn(executor, std::move(task));
        EXPECT_TRUE(executor.runUntil([&] { return h.done(); }, timeout));
    } else {
        std::optional<T> out;
        auto h = platform::spawn(executor, detail::keepResult(std::move(task), &out));
        EXPECT_TRUE(executor.runUntil([&] { return h.done(); }, timeout));
        return std::move(*out);
    }
}

}  // namespace testsupport
