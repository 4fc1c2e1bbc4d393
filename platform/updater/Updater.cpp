#include "platform/updater/Updater.h"

#include "platform/ui/AlertPresenter.h"

namespace platform {

PackageManagedUpdater::PackageManagedUpdater(Executor& main, ui::AlertPresenter& alerts, UpdaterDelegate& delegate)
    : main_(main), alerts_(alerts), delegate_(delegate) {}

PackageManagedUpdater::~PackageManagedUpdater() = default;

void PackageManagedUpdater::startUpdater() {
    started_ = true;
    schedule();
}

void PackageManagedUpdater::setAutomaticallyChecksForUpdates(bool on) {
    if (checks_ == on) return;
    checks_ = on;
    schedule();
}

void PackageManagedUpdater::schedule() {
    if (!started_ || !checks_) {
        scheduled_.cancel();
        return;
    }
    if (scheduled_.active()) return;
    // There is no feed to ask: a scheduled check finds nothing.
    scheduled_ = main_.repeating(kScheduledCheckInterval, [this] { delegate_.updaterDidNotFindUpdate(); });
}

void PackageManagedUpdater::checkForUpdates() {
    delegate_.updaterDidNotFindUpdate();
    ui::Alert alert;
    alert.messageText = kPackageManagerMessage;
    alert.style = ui::AlertStyle::informational;
    alert.buttons = {"OK"};
    delegate_.standardUserDriverWillShowModalAlert();
    // The delegate's did-show work is queued; it runs while the alert is up.
    delegate_.standardUserDriverDidShowModalAlert();
    alerts_.run(alert);
}

}  // namespace platform
