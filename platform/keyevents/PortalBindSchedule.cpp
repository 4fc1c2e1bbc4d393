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
    answerBy_.reset();
    retryDelay_ = options_.firstRetry;
}

void PortalBindSchedule::changed() { dirty_ = true; }

void PortalBindSchedule::askAgain() { asked_ = true; }

PortalBindSchedule::Step PortalBindSchedule::next(TimePoint now, bool nothingToBind) {
    // While a request is under way its answer decides: held, a second
    // request would replace the session just made, and between closing one
    // and binding the next the desktop passes the gestures' keys on to the
    // focused field. A wish to ask again is kept for a refusal. One that
    // goes unanswered too long is given up.
    if (pending_) {
        if (!answerBy_ || now < *answerBy_) return Step::wait;
        answerBy_.reset();
        return Step::giveUp;
    }
    const bool due = retryAt_ && now >= *retryAt_;
    if (due) retryAt_.reset();
    const bool asked = std::exchange(asked_, false);
    if ((due || asked) && refused_) dirty_ = true;
    if (!dirty_) return Step::wait;
    if (nothingToBind) {
        dirty_ = false;
        return Step::unbind;
    }
    return Step::bind;
}

void PortalBindSchedule::started() {
    dirty_ = false;
    pending_ = true;
    // The answer sets the next retry, if there is one.
    retryAt_.reset();
    answerBy_.reset();
}

bool PortalBindSchedule::unanswered(TimePoint now) {
    if (!pending_) return false;
    answerBy_ = now + options_.answerBound;
    return !std::exchange(refused_, true);
}

bool PortalBindSchedule::held() {
    pending_ = false;
    answerBy_.reset();
    asked_ = false;
    retryAt_.reset();
    retryDelay_ = options_.firstRetry;
    return std::exchange(refused_, false);
}

Duration PortalBindSchedule::refused(TimePoint now) {
    pending_ = false;
    answerBy_.reset();
    const Duration delay = retryDelay_;
    retryAt_ = now + delay;
    retryDelay_ = std::min(retryDelay_ * 2, options_.lastRetry);
    refused_ = true;
    return delay;
}

void PortalBindSchedule::answered() {
    pending_ = false;
    answerBy_.reset();
}

}  // namespace platform
