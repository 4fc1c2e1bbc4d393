#pragma once

// A task that runs another and keeps its result, moved out of it, in a place
// the caller owns: for drivers that run a task to its end on an executor and
// then hand the result on (move-only results included).

#include <optional>
#include <utility>

#include "platform/runtime/Task.h"

namespace platform {

template <class T>
Task<void> keepResult(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

}  // namespace platform
