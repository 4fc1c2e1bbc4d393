/*
 * Test double whose state sits under one mutex. run records each script and answers with the
 * oldest queued outcome, or the default when the queue is empty. The application queries return
 * what the test set. launchHidden counts launches and answers with the configured error.
 */
#include "platform/notes/testing/FakeNotesScripting.h"

#include "platform/notes/NotesScripting.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include "platform/values/XdgDirs.h"

namespace platform {

NotesScriptOutcome FakeNotesScripting::run(const NotesScript& script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    // The default is not used up; it answers every run once the queue is empty.
    if (queued_.empty()) return default_;
    NotesScriptOutcome next = queued_.front();
    // Taken from the front, so answers come in the order answerNext queued them.
    queued_.erase(queued_.begin());
    return next;
}

std::optional<std::string> FakeNotesScripting::applicationLocation() {
    std::lock_guard lock(mutex_);
    return location_;
}

bool FakeNotesScripting::isApplicationRunning() {
    std::lock_guard lock(mutex_);
    return running_;
}

void FakeNotesScripting::launchHidden(std::function<void(std::optional<Error>)> completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        ++launches_;
        error = launchError_;
    }
    // The completion runs after the lock is released, so it may call back into the fake without
    // deadlocking on the non-recursive mutex.
    if (completion) completion(error);
}

void FakeNotesScripting::answerNext(NotesScriptOutcome outcome) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(outcome));
}

void FakeNotesScripting::setDefaultOutcome(NotesScriptOutcome outcome) {
    std::lock_guard lock(mutex_);
    default_ = std::move(outcome);
}

void FakeNotesScripting::setApplicationLocation(std::optional<std::string> location) {
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
}

void FakeNotesScripting::setApplicationRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}

void FakeNotesScripting::setLaunchError(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    launchError_ = std::move(error);
}

std::vector<NotesScript> FakeNotesScripting::scripts() const {
    std::lock_guard lock(mutex_);
    // A copy, so callers can look at it while other threads keep running scripts.
    return scripts_;
}

int FakeNotesScripting::launchCount() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

}  // namespace platform
