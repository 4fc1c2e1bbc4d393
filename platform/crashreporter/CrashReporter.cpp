/*
 * Keeps the options passed to start and, while started, the breadcrumbs that pass the
 * before-breadcrumb hook, in a queue bounded at the most recent 100. close drops both.
 */
#include "platform/crashreporter/CrashReporter.h"

#include <deque>

namespace platform {
namespace {

class LocalCrashReporter : public CrashReporter {
public:
    static constexpr std::size_t kMaxBreadcrumbs = 100;

    void start(CrashReporterOptions options) override {
        std::lock_guard lock(mutex_);
        options_ = std::move(options);
    }
    void addBreadcrumb(Breadcrumb breadcrumb) override {
        // The hook is copied under the lock and run outside it, so a hook that calls back into the
        // reporter cannot deadlock on mutex_.
        std::function<std::optional<Breadcrumb>(Breadcrumb)> hook;
        {
            std::lock_guard lock(mutex_);
            if (!options_) return;
            hook = options_->beforeBreadcrumb;
        }
        auto kept = throughHook(hook, std::move(breadcrumb));
        if (!kept) return;
        std::lock_guard lock(mutex_);
        // Checked again because close may have run while the hook did, and a closed reporter keeps
        // nothing.
        if (!options_) return;
        breadcrumbs_.push_back(std::move(*kept));
        // Dropping from the front removes the oldest, keeping the 100 most recent.
        if (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
    }
    void close() override {
        std::lock_guard lock(mutex_);
        options_.reset();
        breadcrumbs_.clear();
    }

private:
    std::mutex mutex_;
    std::optional<CrashReporterOptions> options_;
    std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace

std::unique_ptr<CrashReporter> makeLocalCrashReporter() { return std::make_unique<LocalCrashReporter>(); }

}  // namespace platform
