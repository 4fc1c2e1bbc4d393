#pragma once

// A worker pool whose jobs wait until the test runs them, one by one and in
// any order: the real pool's threads promise no order, and a job may come
// late.

#include <cstddef>
#include <vector>

#include "platform/runtime/Executor.h"

namespace platform {

class FakeWorkerPool : public Executor {
public:
    void post(Job job) override { jobs_.push_back(std::move(job)); }
    TimePoint now() const override { return {}; }
    bool isCurrent() const override { return false; }
    void scheduleTimer(Duration, Job, std::shared_ptr<std::atomic<bool>>) override {}

    // Jobs posted and not yet run.
    std::size_t size() const { return jobs_.size(); }
    // Runs the job at `index` among those waiting (0: the oldest).
    void run(std::size_t index) {
        Job job = std::move(jobs_.at(index));
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
        job();
    }

private:
    std::vector<Job> jobs_;
};

}  // namespace platform
