#include "platform/keyevents/PortalBindSchedule.h"

#include <algorithm>
#include <utility>

namespace platform {

PortalBindSchedule::PortalBindSchedule(PortalKeyEventSourceOptions options)
    : options_(options), retryDelay_(options.firstRetry) {}

void PortalBindSchedule::restart() {
    dirty_ = true;
    pending_ = false;
    refused_ = false;
    asked_ = false;
    retryAt_.reset();
    retryDelay_ = options_.firstRetry;
}

void PortalBindSchedule::changed() { dirty_ = true; }

void PortalBindSchedule::askAgain() { asked_ = true; }

PortalBindSchedule::Step PortalBindSchedule::next(TimePoint now, bool nothingToBind) {
    const bool due = retryAt_ && now >= *retryAt_;
    if (due) retryAt_.reset();
    const bool asked = std::exchange(asked_, false);
    if ((due || asked) && refused_) dirty_ = true;
    if (!dirty_ || pending_) return Step::wait;
    if (nothingToBind) {
        dirty_ = false;
        return Step::unbind;
    }
    return Step::bind;
}

void PortalBindSchedule::started() {
    dirty_ = false;
    pending_ = true;
}

bool PortalBindSchedule::held() {
    pending_ = false;
    retryAt_.reset();
    retryDelay_ = options_.firstRetry;
    return std::exchange(refused_, false);
}

Duration PortalBindSchedule::refused(TimePoint now) {
    pending_ = false;
    const Duration delay = retryDelay_;
    retryAt_ = now + delay;
    retryDelay_ = std::min(retryDelay_ * 2, options_.lastRetry);
    refused_ = true;
    return delay;
}

void PortalBindSchedule::answered() { pending_ = false; }

}  // namespace platform
