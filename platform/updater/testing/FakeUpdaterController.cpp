/*
 * Records calls to the updater interface under one mutex so tests on any thread can read the flags
 * and counters; each method locks only for the field it touches, and the counting getters report
 * totals since construction.
 */
#include "platform/updater/testing/FakeUpdaterController.h"

#include "platform/updater/Updater.h"
#include "platform/ui/AlertPresenter.h"

namespace platform {

void FakeUpdaterController::startUpdater() {
    std::lock_guard lock(mutex_);
    ++starts_;
}

void FakeUpdaterController::setAutomaticallyChecksForUpdates(bool on) {
    std::lock_guard lock(mutex_);
    checks_ = on;
    // Every write counts, even of the value already set, unlike PackageManagedUpdater, which
    // ignores a repeated automatic-checks setting.
    ++checkWrites_;
}

bool FakeUpdaterController::automaticallyChecksForUpdates() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

void FakeUpdaterController::setAutomaticallyDownloadsUpdates(bool on) {
    std::lock_guard lock(mutex_);
    downloads_ = on;
    ++downloadWrites_;
}

bool FakeUpdaterController::automaticallyDownloadsUpdates() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

void FakeUpdaterController::checkForUpdates() {
    std::lock_guard lock(mutex_);
    ++userChecks_;
}

int FakeUpdaterController::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int FakeUpdaterController::checkCount() const {
    std::lock_guard lock(mutex_);
    return userChecks_;
}

int FakeUpdaterController::checkFlagWrites() const {
    std::lock_guard lock(mutex_);
    return checkWrites_;
}

int FakeUpdaterController::downloadFlagWrites() const {
    std::lock_guard lock(mutex_);
    return downloadWrites_;
}

}  // namespace platform
