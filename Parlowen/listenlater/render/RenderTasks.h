#pragma once

#include <algorithm>
#include <vector>

#include "platform/runtime/Task.h"

namespace parlowen {

// Renders that run on their own once started, kept so that quitting can stop
// them all and wait until each has ended: they write through objects the
// program tears down after its event loop. Main executor only.
class RenderTasks {
public:
    // Keeps the task; one added after `stopAll` is stopped at once.
    void add(platform::JoinHandle<void> task) {
        std::erase_if(tasks_, [](const platform::JoinHandle<void>& t) { return t.done(); });
        if (stopped_) task.cancel();
        tasks_.push_back(std::move(task));
    }
    // Stops every task under way and every one added from now on.
    void stopAll() {
        stopped_ = true;
        for (const auto& task : tasks_) task.cancel();
    }
    // Whether one has not yet come to its end (a stopped one included).
    bool running() const {
        return std::any_of(tasks_.begin(), tasks_.end(), [](const platform::JoinHandle<void>& t) { return !t.done(); });
    }

private:
    std::vector<platform::JoinHandle<void>> tasks_;
    bool stopped_ = false;
};

}  // namespace parlowen
