#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace platform {

// The test double: a status and a request answer the test sets; records
// every query, request and posted notification. A request that answers
// sets the status to authorized or denied. Thread-safe.
class FakeNotificationCenter : public NotificationCenter {
public:
    explicit FakeNotificationCenter(
        NotificationAuthorizationStatus status = NotificationAuthorizationStatus::notDetermined)
        : status_(status) {}

    Task<NotificationAuthorizationStatus> authorizationStatus() override;
    Task<Result<bool>> requestAuthorization() override;
    Task<Status> add(NotificationRequest request) override;

    void setStatus(NotificationAuthorizationStatus status);
    void answerRequestWith(Result<bool> answer);
    void failAddWith(std::optional<Error> error);

    int statusQueries() const;
    int requests() const;
    std::vector<NotificationRequest> added() const;

private:
    mutable std::mutex mutex_;
    NotificationAuthorizationStatus status_;
    Result<bool> answer_ = true;
    std::optional<Error> addFailure_;
    int queries_ = 0;
    int requests_ = 0;
    std::vector<NotificationRequest> added_;
};

}  // namespace platform
