/*
 * Tests the bridge against a `ManualExecutor`, so posted work runs only when a test drains it,
 * which shows that callbacks change nothing by themselves. The tests cover the version-before-flag
 * order, both clearing paths, delivery from another thread, the activate-then-raise alert
 * sequence, and a `PackageManagedUpdater` driving the bridge end to end. Two table and sequence
 * tests check how `applyUpdaterLocationGuard` and `followAutoUpdateSetting` set the controller's
 * two flags.
 */
#include "Parlowen/shell/SoftwareUpdate.h"

#include <thread>

#include <gtest/gtest.h>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/updater/testing/FakeUpdaterController.h"

namespace parlowen {
namespace {

using Status = BundleLocation::Status;

// Members are constructed in declaration order, so `availability`, `preferences` and `main` exist
// before `bridge` takes references to them. `appCalls` records each application hook as "activate"
// or "raise".
class UpdaterBridgeTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    UpdateAvailability availability;
    std::vector<std::string> appCalls;
    UpdaterBridge bridge{availability, preferences, main,
                         {.activateIgnoringOtherApps = [this] { appCalls.push_back("activate"); },
                          .raiseKeyWindowToFloatingIfNormal = [this] { appCalls.push_back("raise"); }}};
};

TEST_F(UpdaterBridgeTest, AFoundUpdateSetsTheVersionBeforeTheFlagOnTheMainExecutor) {
    std::vector<std::optional<std::string>> versionSeenWithFlag;
    // `dropFirst` skips the initial `false`, so only the change caused by the update is recorded,
    // along with the version visible at that moment.
    auto sub = availability.isAvailable.stream().dropFirst().subscribe(
        [&](const bool&) { versionSeenWithFlag.push_back(availability.pendingVersion.get()); });

    bridge.didFindValidUpdate({"1.5.0"});
    EXPECT_FALSE(availability.isAvailable.get()) << "nothing changes inside the callback";
    EXPECT_TRUE(logs->contains("update found version=1.5.0"));
    main.runUntilIdle();
    EXPECT_TRUE(availability.isAvailable.get());
    EXPECT_EQ(availability.pendingVersion.get(), "1.5.0");
    // Exactly one entry with "1.5.0" proves the version was already set when the flag changed.
    EXPECT_EQ(versionSeenWithFlag, (std::vector<std::optional<std::string>>{"1.5.0"}));
}

TEST_F(UpdaterBridgeTest, NotFoundOrAboutToInstallClearsBoth) {
    // Each pass starts from a freshly found update: pass 0 clears it through
    // `updaterDidNotFindUpdate` and pass 1 through `willInstallUpdate`.
    for (int which = 0; which < 2; ++which) {
        bridge.didFindValidUpdate({"2.0"});
        main.runUntilIdle();
        ASSERT_TRUE(availability.isAvailable.get());
        if (which == 0)
            bridge.updaterDidNotFindUpdate();
        else
            bridge.willInstallUpdate({"2.0"});
        main.runUntilIdle();
        EXPECT_FALSE(availability.isAvailable.get()) << which;
        EXPECT_EQ(availability.pendingVersion.get(), std::nullopt) << which;
    }
    EXPECT_FALSE(bridge.supportsGentleScheduledUpdateReminders());
}

TEST_F(UpdaterBridgeTest, CallbacksFromAnotherThreadLandOnTheMainExecutor) {
    std::thread::id changedOn;
    auto sub = availability.isAvailable.stream().dropFirst().subscribe(
        [&](const bool&) { changedOn = std::this_thread::get_id(); });
    // The callback runs on a separate thread that is joined before draining, so the change can
    // only happen while the test thread runs the executor.
    std::thread updaterThread([this] { bridge.didFindValidUpdate({"3.1"}); });
    updaterThread.join();
    ASSERT_TRUE(main.runUntil([&] { return availability.isAvailable.get(); }));
    // The observer must have run on the test thread, the one that drained `main`.
    EXPECT_EQ(changedOn, std::this_thread::get_id());
    EXPECT_EQ(availability.pendingVersion.get(), "3.1");
}

TEST_F(UpdaterBridgeTest, ModalAlertsActivateAtOnceAndRaiseTheKeyWindowAfterTheCallback) {
    bridge.standardUserDriverWillShowModalAlert();
    EXPECT_EQ(appCalls, std::vector<std::string>{"activate"});
    bridge.standardUserDriverDidShowModalAlert();
    // Still one call: the raise was posted, not run inside the callback.
    EXPECT_EQ(appCalls.size(), 1u);
    main.runUntilIdle();
    EXPECT_EQ(appCalls, (std::vector<std::string>{"activate", "raise"}));
}

TEST_F(UpdaterBridgeTest, TheLinuxUpdatersCheckClearsAWaitingUpdateAndShowsOneAlert) {
    platform::ui::FakeAlertPresenter alerts;
    // The updater is given this fixture's bridge as its delegate, so its check goes through the
    // same clearing and alert paths tested above.
    platform::PackageManagedUpdater updater(main, alerts, bridge);
    bridge.didFindValidUpdate({"9.9"});
    main.runUntilIdle();
    updater.startUpdater();
    updater.checkForUpdates();
    main.runUntilIdle();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, platform::PackageManagedUpdater::kPackageManagerMessage);
    EXPECT_FALSE(availability.isAvailable.get());
    // Showing the alert triggers the bridge's activate hook first and its posted raise second.
    EXPECT_EQ(appCalls, (std::vector<std::string>{"activate", "raise"}));
}

TEST(UpdaterFlags, AutomaticChecksOnlyFromAnInstallLocationDownloadsAlsoNeedTheSetting) {
    struct Case {
        Status location;
        bool autoUpdate;
        bool checks;
        bool downloads;
    };
    // Only `applications` and `userApplications` turn checks on, and downloads are on only where
    // checks are on and the setting is also on.
    for (const Case& c : {Case{Status::applications, true, true, true},
                          Case{Status::userApplications, true, true, true},
                          Case{Status::applications, false, true, false},
                          Case{Status::derivedData, true, false, false},
                          Case{Status::translocated, true, false, false},
                          Case{Status::otherUnknown, true, false, false}}) {
        platform::FakeUpdaterController controller;
        applyUpdaterLocationGuard(controller, c.location, c.autoUpdate);
        EXPECT_EQ(controller.automaticallyChecksForUpdates(), c.checks) << toString(c.location);
        EXPECT_EQ(controller.automaticallyDownloadsUpdates(), c.downloads) << toString(c.location);
    }
}

TEST(UpdaterFlags, TheSettingChangesOnlyTheDownloadFlag) {
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences(defaults, {});
    platform::FakeUpdaterController controller;
    // `otherUnknown` leaves checks off, and with the setting on, the guard also leaves downloads
    // off.
    applyUpdaterLocationGuard(controller, Status::otherUnknown, preferences.autoUpdateEnabled());
    auto follow = followAutoUpdateSetting([&]() -> platform::UpdaterController& { return controller; },
                                          preferences.autoUpdateEnabled);
    // Downloads turn on even though the location guard left them off, because following ignores
    // location.
    EXPECT_TRUE(controller.automaticallyDownloadsUpdates()) << "the setting's current value at once, alone";
    preferences.autoUpdateEnabled.set(false);
    EXPECT_FALSE(controller.automaticallyDownloadsUpdates());
    preferences.autoUpdateEnabled.set(true);
    EXPECT_TRUE(controller.automaticallyDownloadsUpdates());
    // The single write is the guard's own, so following never wrote the checks flag.
    EXPECT_EQ(controller.checkFlagWrites(), 1);
    EXPECT_FALSE(controller.automaticallyChecksForUpdates()) << "a copy outside the install locations";
    // The user's check still runs.
    controller.checkForUpdates();
    EXPECT_EQ(controller.checkCount(), 1);
}

}  // namespace
}  // namespace parlowen
