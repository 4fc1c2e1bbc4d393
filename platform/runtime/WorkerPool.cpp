#include "platform/runtime/WorkerPool.h"

#include "platform/runtime/SpinWait.h"

namespace platform {
namespace {
thread_local const WorkerPool* t_currentPool = nullptr;

// How long an idle worker watches the queue before sleeping: long enough for
// a short visit to another thread (a main-thread step of a background task)
// to come back, short enough to cost little when nothing comes.
constexpr Duration kWatchBeforeSleeping = std::chrono::microseconds(50);
}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { workerLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    timersChanged_.notify_all();
    for (auto& t : workers_) t.join();
    timerThread_.join();
}

bool WorkerPool::push(Job job) {
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // Each watching worker takes one job; any beyond them need a sleeper.
    return jobs_.size() > watching_;
}

void WorkerPool::post(Job job) {
    if (!isCurrent()) posterCpu_.store(currentCpu(), std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = push(std::move(job));
    }
    if (wake) workAvailable_.notify_one();
}

bool WorkerPool::isCurrent() const { return t_currentPool == this; }

void WorkerPool::scheduleTimer(Duration delay, Job job, std::shared_ptr<std::atomic<bool>> cancelled) {
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(std::make_tuple(now() + std::max(delay, Duration::zero()), nextSeq_++),
                        Timer{std::move(job), std::move(cancelled)});
    }
    timersChanged_.notify_one();
}

void WorkerPool::workerLoop() {
    t_currentPool = this;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (jobs_.empty() && !stopping_ && watching_ == 0 &&
                worthWatchingFor(posterCpu_.load(std::memory_order_relaxed))) {
                // Watch without the lock; a job pushed meanwhile sees this
                // worker counted and wakes nobody, so the count goes back
                // under the lock before sleeping, where the queue is checked
                // again.
                ++watching_;
                lock.unlock();
                spinUntil([this] { return queued_.load(std::memory_order_acquire) != 0; }, kWatchBeforeSleeping);
                lock.lock();
                --watching_;
            }
            workAvailable_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.store(jobs_.size(), std::memory_order_relaxed);
        }
        job();
    }
}

void WorkerPool::timerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            timersChanged_.wait(lock);
            continue;
        }
        auto it = timers_.begin();
        auto due = std::get<0>(it->first);
        if (it->second.cancelled && it->second.cancelled->load()) {
            timers_.erase(it);
            continue;
        }
        if (due > now()) {
            timersChanged_.wait_until(lock, due);
            continue;
        }
        Timer t = std::move(it->second);
        timers_.erase(it);
        const bool wake = push([j = std::move(t.job), c = std::move(t.cancelled)]() mutable {
            if (!c || !c->load()) j();
        });
        if (wake) workAvailable_.notify_one();
    }
}

}  // namespace platform
