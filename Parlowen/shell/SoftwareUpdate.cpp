/*
 * Carries updater events into the application and builds the updater on demand. `UpdaterBridge`
 * receives the updater's delegate callbacks, which may arrive on any thread, and posts each change
 * to `UpdateAvailability` onto the main executor. Every posted task is wrapped by
 * `lifetime_.guard`, and the destructor calls `lifetime_.end()`. `SoftwareUpdates` creates the
 * bridge first, then the controller with the bridge as its delegate, starts it, and applies the
 * location guard. `followAutoUpdateSetting` keeps the download flag in step with the user's
 * setting afterwards.
 */
#include "Parlowen/shell/SoftwareUpdate.h"

#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {

UpdaterBridge::UpdaterBridge(UpdateAvailability& availability, PreferencesStore& preferences,
                             platform::Executor& main, Application application)
    : availability_(availability), preferences_(preferences), main_(main), application_(std::move(application)) {
    (void)preferences_;
}

UpdaterBridge::~UpdaterBridge() { lifetime_.end(); }

void UpdaterBridge::didFindValidUpdate(const platform::UpdateItem& item) {
    // The version is copied into a local string so the posted lambda owns its own copy and does
    // not depend on `item` outliving this callback.
    const std::string version = item.displayVersionString;
    log_.info("update found version={}", version);
    // Swapping the two `set` calls would let an `isAvailable` subscriber read the previous
    // version.
    main_.post(lifetime_.guard([this, version] {
        availability_.pendingVersion.set(version);
        availability_.isAvailable.set(true);
    }));
}

void UpdaterBridge::updaterDidNotFindUpdate() { clear(); }

void UpdaterBridge::willInstallUpdate(const platform::UpdateItem&) { clear(); }

void UpdaterBridge::clear() {
    // Clears in the same order as a find, with the version going first.
    main_.post(lifetime_.guard([this] {
        availability_.pendingVersion.set(std::nullopt);
        availability_.isAvailable.set(false);
    }));
}

void UpdaterBridge::standardUserDriverWillShowModalAlert() {
    // This runs synchronously, before the alert appears, and is skipped when no function was
    // supplied.
    if (application_.activateIgnoringOtherApps) application_.activateIgnoringOtherApps();
}

void UpdaterBridge::standardUserDriverDidShowModalAlert() {
    // After the callback has returned and the alert is up.
    main_.post(lifetime_.guard([this] {
        if (application_.raiseKeyWindowToFloatingIfNormal) application_.raiseKeyWindowToFloatingIfNormal();
    }));
}

void applyUpdaterLocationGuard(platform::UpdaterController& controller, BundleLocation::Status location,
                               bool autoUpdateEnabled) {
    // Checks depend on location alone, and downloads need both conditions; for example, an
    // `applications` copy with the setting off gets checks on and downloads off.
    const bool installed = isCanonical(location);
    controller.setAutomaticallyChecksForUpdates(installed);
    controller.setAutomaticallyDownloadsUpdates(autoUpdateEnabled && installed);
}

platform::Subscription followAutoUpdateSetting(std::function<platform::UpdaterController&()> controller,
                                               const Setting<bool>& autoUpdateEnabled) {
    // The factory is moved into the lambda and called at each delivery, not once up front.
    return autoUpdateEnabled.subscribe(
        [controller = std::move(controller)](const bool& on) { controller().setAutomaticallyDownloadsUpdates(on); });
}

SoftwareUpdates::SoftwareUpdates(Dependencies dependencies) : d_(std::move(dependencies)) {}

// The controller goes first: it holds the bridge as its delegate.
SoftwareUpdates::~SoftwareUpdates() { controller_.reset(); }

UpdaterBridge& SoftwareUpdates::updaterBridge() {
    // The bridge is built once; later calls return the same instance.
    if (!bridge_) bridge_ = std::make_unique<UpdaterBridge>(d_.availability, d_.preferences, d_.main, d_.application);
    return *bridge_;
}

platform::UpdaterController& SoftwareUpdates::updaterController() {
    if (!controller_) {
        auto& bridge = updaterBridge();
        // The bridge must exist before the controller, which is given it as its delegate.
        controller_ = d_.makeController(bridge);
        controller_->startUpdater();
        // The guard runs after `startUpdater`, only on the first call, using the setting's value
        // at that moment.
        applyUpdaterLocationGuard(*controller_, d_.location, d_.preferences.autoUpdateEnabled());
    }
    return *controller_;
}

}  // namespace parlowen
