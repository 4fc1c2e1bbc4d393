#pragma once

// When the Wayland key source asks the desktop to bind its gestures: at
// open and after each change; after a refusal again after a delay that
// doubles up to a limit, or at once when asked (the user's Try Again, the
// desktop's service or portal back on the bus). One request is under way at
// a time. Plain state without a clock of its own: the source guards it with
// its lock and passes the time in.

#include <optional>

#include "platform/keyevents/KeyEventSource.h"
#include "platform/runtime/Executor.h"

namespace platform {

class PortalBindSchedule {
public:
    enum class Step {
        wait,    // nothing to ask now
        bind,    // ask for a session with the gestures (closing the one there is)
        unbind,  // nothing to bind: close the session there is
        giveUp,  // the request under way went unanswered too long: it is dropped and counts as refused
    };

    explicit PortalBindSchedule(PortalKeyEventSourceOptions options);

    // A new open: the gestures are to be bound, nothing counts as refused.
    void restart();
    // The gestures changed: they are bound anew.
    void changed();
    // A refused binding is asked again at the next step, without its delay;
    // while a request is under way, only if that is refused too.
    void askAgain();

    // What the source does now, given whether it has gestures at all:
    // nothing while a request is under way.
    Step next(TimePoint now, bool nothingToBind);
    // The source sends a request with the gestures as they are now.
    void started();
    // The request's call found no answer in time: it stays under way (its
    // answer may come yet) until `answerBound` after `now`. Meanwhile the
    // desktop counts as refusing (it does not answer); returns whether that
    // is new.
    bool unanswered(TimePoint now);

    // The answers. The desktop holds the gestures (or there are none to
    // hold); returns whether they were refused until now.
    bool held();
    // Refused, failed or lost: asked again after the returned delay.
    Duration refused(TimePoint now);
    // Answered without a verdict (the user declined): nothing is asked again unasked.
    void answered();

    bool isRefused() const { return refused_; }
    bool isPending() const { return pending_; }
    // When a refused binding is asked again by itself, or an unanswered
    // request is given up, if either is due.
    std::optional<TimePoint> retryAt() const { return pending_ ? answerBy_ : retryAt_; }

private:
    PortalKeyEventSourceOptions options_;
    Duration retryDelay_;
    std::optional<TimePoint> retryAt_;
    std::optional<TimePoint> answerBy_;  // an unanswered request's last moment
    bool dirty_ = false;
    bool pending_ = false;
    bool refused_ = false;
    bool asked_ = false;
};

}  // namespace platform
