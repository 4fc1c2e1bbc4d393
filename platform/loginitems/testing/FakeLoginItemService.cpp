#include "platform/loginitems/testing/FakeLoginItemService.h"

#include "platform/loginitems/LoginItemService.h"
#include <system_error>
#include "platform/values/Files.h"
#include "platform/values/XdgDirs.h"
#include "platform/workspace/DesktopEntries.h"

namespace platform {

LoginItemStatus FakeLoginItemService::status() {
    std::lock_guard lock(mutex_);
    // Every status read is counted, including reads made only to check state, so statusReads()
    // reports all calls.
    ++reads_;
    return status_;
}

Status FakeLoginItemService::registerItem() {
    std::lock_guard lock(mutex_);
    ++registrations_;
    // The exchange empties the slot, so a scripted failure hits one call only. That failed call is
    // still counted and leaves the status as it was.
    if (auto failure = std::exchange(registerFailure_, std::nullopt)) return fail(*failure);
    // The approval flag is read when registration happens, so setting it after a registration has
    // no effect on that registration.
    status_ = requiresApproval_ ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
    return ok();
}

Status FakeLoginItemService::unregisterItem() {
    std::lock_guard lock(mutex_);
    ++unregistrations_;
    if (auto failure = std::exchange(unregisterFailure_, std::nullopt)) return fail(*failure);
    status_ = LoginItemStatus::notRegistered;
    return ok();
}

void FakeLoginItemService::setStatus(LoginItemStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void FakeLoginItemService::setRequiresApproval(bool required) {
    std::lock_guard lock(mutex_);
    requiresApproval_ = required;
}

void FakeLoginItemService::failNextRegistration(Error error) {
    std::lock_guard lock(mutex_);
    registerFailure_ = std::move(error);
}

void FakeLoginItemService::failNextUnregistration(Error error) {
    std::lock_guard lock(mutex_);
    unregisterFailure_ = std::move(error);
}

int FakeLoginItemService::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

int FakeLoginItemService::unregistrations() const {
    std::lock_guard lock(mutex_);
    return unregistrations_;
}

int FakeLoginItemService::statusReads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace platform
