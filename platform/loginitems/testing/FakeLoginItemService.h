#pragma once

#include "platform/loginitems/LoginItemService.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

// The test double: the status a test sets; registering gives `enabled` (or
// `requiresApproval` when scripted so) and unregistering `notRegistered`,
// unless the next call is scripted to fail. Thread-safe.
class FakeLoginItemService : public LoginItemService {
public:
    explicit FakeLoginItemService(LoginItemStatus initial = LoginItemStatus::notRegistered) : status_(initial) {}

    LoginItemStatus status() override;
    Status registerItem() override;
    Status unregisterItem() override;

    void setStatus(LoginItemStatus status);
    void setRequiresApproval(bool required);
    void failNextRegistration(Error error);
    void failNextUnregistration(Error error);
    int registrations() const;
    int unregistrations() const;
    int statusReads() const;

private:
    mutable std::mutex mutex_;
    LoginItemStatus status_;
    bool requiresApproval_ = false;
    std::optional<Error> registerFailure_;
    std::optional<Error> unregisterFailure_;
    int registrations_ = 0;
    int unregistrations_ = 0;
    int reads_ = 0;
};

}  // namespace platform
