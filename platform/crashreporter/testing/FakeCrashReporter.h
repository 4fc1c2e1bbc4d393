#pragma once

#include "platform/crashreporter/CrashReporter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// The test double: records every call; breadcrumbs are recorded after the
// hook, as the reporter would keep them.
class FakeCrashReporter : public CrashReporter {
public:
    void start(CrashReporterOptions options) override;
    void addBreadcrumb(Breadcrumb breadcrumb) override;
    void close() override;

    int startCount() const;
    int closeCount() const;
    std::optional<CrashReporterOptions> options() const;
    std::vector<Breadcrumb> breadcrumbs() const;
    // Passes `event` through the started reporter's before-send hook.
    std::optional<CrashEvent> send(CrashEvent event) const;

private:
    mutable std::mutex mutex_;
    int starts_ = 0;
    int closes_ = 0;
    std::optional<CrashReporterOptions> options_;
    std::vector<Breadcrumb> breadcrumbs_;
};

}  // namespace platform
