/*
 * Counts start and close calls and keeps the latest options. It also keeps each breadcrumb that
 * survives the current options' before-breadcrumb hook, all under one mutex.
 */
#include "platform/crashreporter/testing/FakeCrashReporter.h"

#include "platform/crashreporter/CrashReporter.h"
#include <deque>

namespace platform {

void FakeCrashReporter::start(CrashReporterOptions options) {
    std::lock_guard lock(mutex_);
    ++starts_;
    options_ = std::move(options);
}

void FakeCrashReporter::addBreadcrumb(Breadcrumb breadcrumb) {
    std::function<std::optional<Breadcrumb>(Breadcrumb)> hook;
    {
        std::lock_guard lock(mutex_);
        // Unlike the local reporter, this one keeps breadcrumbs before start too. With no options
        // there is no hook, so every breadcrumb passes.
        if (options_) hook = options_->beforeBreadcrumb;
    }
    auto kept = throughHook(hook, std::move(breadcrumb));
    if (!kept) return;
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(*kept));
}

void FakeCrashReporter::close() {
    std::lock_guard lock(mutex_);
    // close only counts. Options and breadcrumbs stay for inspection, and send still runs the last
    // started hook.
    ++closes_;
}

int FakeCrashReporter::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int FakeCrashReporter::closeCount() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::optional<CrashReporterOptions> FakeCrashReporter::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

std::vector<Breadcrumb> FakeCrashReporter::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    return breadcrumbs_;
}

// The hook is copied under the lock and run outside it. The result is nullopt when the hook drops
// the event, and the event unchanged when no hook is set.
std::optional<CrashEvent> FakeCrashReporter::send(CrashEvent event) const {
    std::function<std::optional<CrashEvent>(CrashEvent)> hook;
    {
        std::lock_guard lock(mutex_);
        if (options_) hook = options_->beforeSend;
    }
    return throughHook(hook, std::move(event));
}

}  // namespace platform
