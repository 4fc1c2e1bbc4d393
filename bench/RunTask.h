#pragma once

// Runs a task to its end and hands out its result, moved out (a copy would be
// work the caller never does), so benchmarks time only what the caller would do.

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "platform/runtime/Executor.h"
#include "platform/runtime/KeepResult.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"

namespace bench {

// Runs `task` on a manual executor, driving it on this thread.
template <class T>
T run(platform::ManualExecutor& executor, platform::Task<T> task) {
    std::optional<T> result;
    auto handle = platform::spawn(executor, platform::keepResult(std::move(task), &result));
    while (!handle.done()) executor.runUntil([&] { return handle.done(); }, std::chrono::seconds(600));
    return std::move(result).value();
}

// Runs `task` on an executor with threads of its own and waits for it.
template <class T>
T run(platform::Executor& executor, platform::Task<T> task) {
    std::optional<T> result;
    std::promise<void> finished;
    auto handle = platform::spawn(executor, platform::keepResult(std::move(task), &result));
    handle.onDone([&finished] { finished.set_value(); });
    finished.get_future().wait();
    return std::move(result).value();
}

}  // namespace bench
