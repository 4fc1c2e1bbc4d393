/*
 * Holds a raw status and obstacle that a test sets, counts requests, and lets a request replace
 * the status with a preset answer. Every member locks one mutex, so a test can set values while
 * the code under test reads them from another thread.
 */
#pragma once

#include "platform/permissions/PermissionSource.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include "platform/runtime/Task.h"

namespace platform {

// The test double: a status a test sets, and a request that can change it.
class FakePermissionSource : public PermissionSource {
public:
    explicit FakePermissionSource(std::int64_t raw = 0) : raw_(raw) {}

    std::int64_t rawStatus() override {
        std::lock_guard lock(mutex_);
        return raw_;
    }
    // The task holds only a pointer to this fake, so it must finish before the fake is destroyed.
    Task<void> request() override { return doRequest(this); }
    std::int64_t rawObstacle() override {
        std::lock_guard lock(mutex_);
        return obstacle_;
    }
    void setRawObstacle(std::int64_t raw) {
        std::lock_guard lock(mutex_);
        obstacle_ = raw;
    }

    void setRawStatus(std::int64_t raw) {
        std::lock_guard lock(mutex_);
        raw_ = raw;
    }
    // The status a request leaves behind (the user's answer), if any.
    void answerRequestWith(std::optional<std::int64_t> raw) {
        std::lock_guard lock(mutex_);
        answer_ = raw;
    }
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static Task<void> doRequest(FakePermissionSource* self) {
        std::lock_guard lock(self->mutex_);
        ++self->requests_;
        // With no answer set, a request leaves the status as it was, like a user who has not
        // decided.
        if (self->answer_) self->raw_ = *self->answer_;
        co_return;
    }

    // Mutable so the const requestCount can lock.
    mutable std::mutex mutex_;
    std::int64_t raw_;
    std::int64_t obstacle_ = 0;
    std::optional<std::int64_t> answer_;
    int requests_ = 0;
};

}  // namespace platform
