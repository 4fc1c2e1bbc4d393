/*
 * Implements the test double's operations: each takes the mutex only to read or change the state a
 * test set, and releases it before co_return, so no coroutine suspends holding it.
 */
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/testing/FakeNotificationCenter.h"

namespace platform {

Task<NotificationAuthorizationStatus> FakeNotificationCenter::authorizationStatus() {
    NotificationAuthorizationStatus status;
    {
        std::lock_guard lock(mutex_);
        ++queries_;
        status = status_;
    }
    co_return status;
}

Task<Result<bool>> FakeNotificationCenter::requestAuthorization() {
    Result<bool> answer = false;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        answer = answer_;
        // Only an answer holding a value sets the status, true to authorized and false to denied;
        // a failure leaves it unchanged.
        if (answer)
            status_ = *answer ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
    }
    co_return answer;
}

Task<Status> FakeNotificationCenter::add(NotificationRequest request) {
    Status result;
    {
        std::lock_guard lock(mutex_);
        // While a failure is set, add returns it and records nothing; passing an empty optional
        // lets later adds be recorded.
        if (addFailure_)
            result = fail(*addFailure_);
        else
            added_.push_back(std::move(request));
    }
    co_return result;
}

void FakeNotificationCenter::setStatus(NotificationAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void FakeNotificationCenter::answerRequestWith(Result<bool> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void FakeNotificationCenter::failAddWith(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    addFailure_ = std::move(error);
}

int FakeNotificationCenter::statusQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

int FakeNotificationCenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<NotificationRequest> FakeNotificationCenter::added() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller reads it without holding the lock.
    return added_;
}

}  // namespace platform
