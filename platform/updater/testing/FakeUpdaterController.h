#pragma once

#include "platform/updater/Updater.h"

#include <memory>
#include <mutex>
#include <string>
#include "platform/runtime/Executor.h"

namespace platform {

// The test double: keeps the flags and counts starts and user checks.
// Thread-safe.
class FakeUpdaterController : public UpdaterController {
public:
    void startUpdater() override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    bool automaticallyDownloadsUpdates() const override;
    void checkForUpdates() override;

    int startCount() const;
    int checkCount() const;
    // How many times each flag was set.
    int checkFlagWrites() const;
    int downloadFlagWrites() const;

private:
    mutable std::mutex mutex_;
    bool checks_ = false;
    bool downloads_ = false;
    int starts_ = 0;
    int userChecks_ = 0;
    int checkWrites_ = 0;
    int downloadWrites_ = 0;
};

}  // namespace platform
