/*
 * Tests PermissionsManager against four fake permission sources and a manual executor. The fixture
 * gives each source a preset raw status, hands the sources and the executor to the manager, and
 * counts the states the manager publishes after the fixture subscribes. The tests cover several
 * areas: how raw system values map to states, where obstacles come from, when refresh and request
 * publish, and the order in which the first missing permission is found. Async calls are spawned
 * on the executor and driven with runUntilIdle, so each test runs in order on its own thread.
 */
#include <gtest/gtest.h>

#include "Parlowen/services/PermissionsManager.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/permissions/testing/FakePermissionSource.h"

using namespace parlowen;
using platform::FakePermissionSource;

namespace {

// The raw statuses 3, 3, 1 and 0 are granted for their kinds by the mapping table below, so every
// kind starts granted in the sources. The sources and the executor are declared before `manager`
// because it is built from them, and `sub` comes last so the manager exists when it subscribes.
struct Fixture {
    FakePermissionSource mic{3}, speech{3}, ax{1}, input{0};
    platform::ManualExecutor main;
    PermissionsManager manager{{mic, speech, ax, input}, main};
    int changes = 0;
    // dropFirst skips the stream's first value, so `changes` stays 0 until the manager publishes
    // after construction, as the firstMissingPermission test relies on.
    platform::Subscription sub = manager.states.stream().dropFirst().subscribe([this](const PermissionStates&) { ++changes; });
};

TEST(PermissionsManager, RawStatusMappingTables) {
    using K = PermissionKind;
    using S = PermissionState;
    struct Row {
        K kind;
        std::int64_t raw;
        S state;
    };
    // Microphone and speech share one scheme: 0 is notDetermined, 1 and 2 are denied, 3 is
    // granted, and anything else is unknown. Accessibility is 1 granted and 0 denied. Input
    // monitoring runs the other way: 0 granted, 1 denied, 2 notDetermined, 3 unknown.
    const Row rows[] = {
        {K::microphone, 0, S::notDetermined}, {K::microphone, 1, S::denied},  {K::microphone, 2, S::denied},
        {K::microphone, 3, S::granted},       {K::microphone, 4, S::unknown}, {K::microphone, -1, S::unknown},
        {K::speech, 0, S::notDetermined},     {K::speech, 1, S::denied},      {K::speech, 2, S::denied},
        {K::speech, 3, S::granted},           {K::speech, 7, S::unknown},     {K::accessibility, 1, S::granted},
        {K::accessibility, 0, S::denied},     {K::inputMonitoring, 0, S::granted}, {K::inputMonitoring, 1, S::denied},
        {K::inputMonitoring, 2, S::notDetermined}, {K::inputMonitoring, 3, S::unknown},
    };
    // The kind's raw name and the raw value go into the message, so a failing row names itself.
    for (const auto& r : rows)
        EXPECT_EQ(PermissionsManager::stateFromRaw(r.kind, r.raw), r.state) << rawValue(r.kind) << " " << r.raw;
}

// What stands in the way is read from the system, and only input monitoring has it.
TEST(PermissionsManager, ObstaclesOfInputMonitoring) {
    Fixture f;
    // A raw obstacle outside the known values, such as 7, reads as none.
    const std::pair<std::int64_t, PermissionObstacle> rows[] = {
        {0, PermissionObstacle::none},
        {1, PermissionObstacle::noGlobalShortcutsPortal},
        {2, PermissionObstacle::shortcutServiceRefused},
        {7, PermissionObstacle::none},
    };
    for (const auto& [raw, obstacle] : rows) {
        f.input.setRawObstacle(raw);
        // The microphone gets the same raw obstacle, yet it must still read none.
        f.mic.setRawObstacle(raw);
        EXPECT_EQ(f.manager.obstacle(PermissionKind::inputMonitoring), obstacle) << raw;
        EXPECT_EQ(f.manager.obstacle(PermissionKind::microphone), PermissionObstacle::none) << raw;
    }
}

TEST(PermissionsManager, StartsWithFourUnknownsAndRefreshAlwaysPublishesOnce) {
    Fixture f;
    auto initial = f.manager.states.get();
    ASSERT_EQ(initial.size(), 4u);
    // The sources already report granted, but the states stay unknown until a refresh, so
    // constructing the manager reads nothing.
    for (auto& [kind, state] : initial) EXPECT_EQ(state, PermissionState::unknown);

    // Every refresh publishes, even when nothing changed: the first turns each unknown into
    // granted, the second changes nothing, and both bump `changes`. With every kind granted the
    // returned list is empty.
    EXPECT_TRUE(f.manager.refresh().empty());
    EXPECT_EQ(f.changes, 1);
    EXPECT_TRUE(f.manager.refresh().empty());  // nothing changed, still one change
    EXPECT_EQ(f.changes, 2);

    f.mic.setRawStatus(1);  // restricted
    f.input.setRawStatus(2);
    // Entries read "kind=state", microphone first.
    EXPECT_EQ(f.manager.refresh(), (std::vector<std::string>{"microphone=denied", "inputMonitoring=notDetermined"}));
    EXPECT_EQ(f.manager.states.get().at(PermissionKind::microphone), PermissionState::denied);
}

TEST(PermissionsManager, RefreshAsyncReadsOnTheMainExecutorAndAssignsOnce) {
    Fixture f;
    f.speech.setRawStatus(0);
    // refreshAsync is a task that only runs once the executor is driven; runUntilIdle takes it to
    // completion.
    auto h = platform::spawn(f.main, f.manager.refreshAsync());
    f.main.runUntilIdle();
    ASSERT_TRUE(h.done());
    // All four kinds are read, yet the states are assigned with a single publication.
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.manager.states.get().at(PermissionKind::speech), PermissionState::notDetermined);
    EXPECT_EQ(f.manager.states.get().at(PermissionKind::microphone), PermissionState::granted);
}

TEST(PermissionsManager, RequestChangesOnlyItsOwnKind) {
    Fixture f;
    // This first refresh accounts for one of the two expected changes.
    f.manager.refresh();
    f.mic.setRawStatus(0);
    f.ax.setRawStatus(0);  // changed in the system, but not requested
    f.mic.answerRequestWith(3);
    auto h = platform::spawn(f.main, f.manager.request(PermissionKind::microphone));
    f.main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(f.mic.requestCount(), 1);
    // The request publishes once: 1 from the refresh, plus 1.
    EXPECT_EQ(f.changes, 2);
    auto s = f.manager.states.get();
    EXPECT_EQ(s.at(PermissionKind::microphone), PermissionState::granted);
    // The request writes back only the microphone's answer, so accessibility keeps the value from
    // the refresh even though its source now says denied.
    EXPECT_EQ(s.at(PermissionKind::accessibility), PermissionState::granted);  // stale until the next refresh
}

TEST(PermissionsManager, FirstMissingPermissionWalksTheKindsInOrder) {
    Fixture f;
    // Every kind is granted in the sources, so nothing is missing.
    EXPECT_EQ(f.manager.firstMissingPermission(), std::nullopt);
    f.input.setRawStatus(2);
    EXPECT_EQ(f.manager.firstMissingPermission(), PermissionKind::inputMonitoring);
    f.ax.setRawStatus(0);
    f.mic.setRawStatus(1);
    // With microphone, accessibility and input monitoring all missing, microphone wins: the kinds
    // are walked in their declared order, not the order in which they changed.
    EXPECT_EQ(f.manager.firstMissingPermission(), PermissionKind::microphone);
    // The lookup reads the sources directly and publishes nothing.
    EXPECT_EQ(f.changes, 0);  // never touches states
}

TEST(PermissionsManager, KindsFromRawValuesAndSettingsUrls) {
    EXPECT_EQ(permissionKindFromRawValue("microphone"), PermissionKind::microphone);
    EXPECT_EQ(permissionKindFromRawValue("inputMonitoring"), PermissionKind::inputMonitoring);
    // Raw names must match exactly, case included.
    EXPECT_EQ(permissionKindFromRawValue("Microphone"), std::nullopt);
    EXPECT_EQ(permissionKindFromRawValue(""), std::nullopt);
    EXPECT_EQ(PermissionsManager::settingsURL(PermissionKind::inputMonitoring),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
    EXPECT_EQ(PermissionsManager::settingsURL(PermissionKind::speech),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition");
}

}  // namespace
