/*
 * Test double for the workspace, driven by what a test sets. Every method takes the one mutex, so
 * a test may change state and read the records from other threads. apps_, keyed by process id, is
 * the only record of running applications, and frontmost_ is looked up in it. activate, openURL
 * and selectFile log each call before deciding their answer, so failed calls still show in
 * activations(), openedURLs() and fileSelections().
 */
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace platform {

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    std::lock_guard lock(mutex_);
    // frontmost_ can name a pid that setFrontmost set without addApplication; then there is no
    // frontmost application.
    if (!frontmost_) return std::nullopt;
    auto it = apps_.find(*frontmost_);
    if (it == apps_.end()) return std::nullopt;
    return it->second;
}

std::optional<RunningApplication> FakeWorkspace::runningApplication(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return std::nullopt;
    return it->second;
}

bool FakeWorkspace::sameApplicationInstance(pid_t a, pid_t b) {
    std::lock_guard lock(mutex_);
    // A pid is always its own instance; two different pids match only when both were given equal
    // instance strings (10 as "x" and 11 with none gives false).
    if (a == b) return true;
    const auto ia = instances_.find(a), ib = instances_.find(b);
    return ia != instances_.end() && ib != instances_.end() && ia->second == ib->second;
}

void FakeWorkspace::setApplicationInstance(pid_t pid, std::string instance) {
    std::lock_guard lock(mutex_);
    instances_[pid] = std::move(instance);
}

bool FakeWorkspace::activate(pid_t pid) {
    std::lock_guard lock(mutex_);
    activations_.push_back(pid);
    // The pid is logged even when this fails, whether because activation is switched off or
    // because the pid is unknown.
    if (!activationSucceeds_ || !apps_.count(pid)) return false;
    frontmost_ = pid;
    return true;
}

bool FakeWorkspace::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return openSucceeds_;
}

bool FakeWorkspace::selectFile(const std::string& path, const std::string& rootFolder) {
    std::lock_guard lock(mutex_);
    selections_.push_back({path, rootFolder});
    // This shares openSucceeds_ with openURL, so setOpenURLSucceeds decides both answers.
    return openSucceeds_;
}

std::vector<FakeWorkspace::FileSelection> FakeWorkspace::fileSelections() const {
    std::lock_guard lock(mutex_);
    return selections_;
}

void FakeWorkspace::addApplication(RunningApplication app) {
    std::lock_guard lock(mutex_);
    // The key is read before the move empties app.
    pid_t pid = app.processIdentifier;
    apps_[pid] = std::move(app);
}

void FakeWorkspace::terminate(pid_t pid) {
    std::lock_guard lock(mutex_);
    apps_.erase(pid);
    if (frontmost_ == pid) frontmost_.reset();
}

void FakeWorkspace::setFrontmost(std::optional<pid_t> pid) {
    std::lock_guard lock(mutex_);
    frontmost_ = pid;
}

void FakeWorkspace::setActivationSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    activationSucceeds_ = succeeds;
}

void FakeWorkspace::setOpenURLSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    openSucceeds_ = succeeds;
}

std::vector<pid_t> FakeWorkspace::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

std::vector<std::string> FakeWorkspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace platform
