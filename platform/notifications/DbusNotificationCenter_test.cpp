/*
 * Integration tests against private buses from test support: one that can start dunst, one with no
 * notification server, and none at all. A test is skipped when its bus or server cannot be set up.
 * The Task methods are driven by a ManualExecutor standing for the main thread, with a one-thread
 * WorkerPool as the background.
 */
#include "platform/notifications/NotificationCenter.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/testsupport/NotificationServer.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"

namespace platform {
namespace {

using Status = NotificationAuthorizationStatus;

template <class T>
T await(ManualExecutor& main, Task<T> task) {
    // The background work resumes on main, so main has to be run until the task is done; the
    // 60-second limit turns a hang into a failure.
    auto handle = spawn(main, std::move(task));
    EXPECT_TRUE(main.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)));
    return handle.value();
}

TEST(DbusNotificationCenter, TheFirstPostStartsTheServerAndAReusedIdentifierReplacesTheNotification) {
    testsupport::DesktopSession desktop;
    PARLOWEN_REQUIRE_OR_SKIP(testsupport::offerDunst(desktop.bus()));
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    ManualExecutor main;
    WorkerPool background(1);
    DbusNotificationCenter center(background, desktop.environment());

    // dunst is offered but not running, and NameHasOwner does not start it.
    EXPECT_EQ(await(main, center.authorizationStatus()), Status::notDetermined) << "no server runs yet";
    // GetServerInformation makes the bus start dunst, which then owns the name.
    auto granted = await(main, center.requestAuthorization());
    ASSERT_TRUE(granted) << granted.error().description;
    EXPECT_TRUE(*granted);
    EXPECT_EQ(await(main, center.authorizationStatus()), Status::authorized);

    NotificationRequest request{"podcast-ready-E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                {"Podcast ready", "First render", true}};
    // addNow stores the server's id, so the add below with the same identifier sends it as the id
    // to replace.
    auto first = center.addNow(request);
    ASSERT_TRUE(first) << first.error().description;
    request.content.body = "Second render";
    auto posted = await(main, center.add(request));
    ASSERT_TRUE(posted) << posted.error().description;

    auto count = desktop.run({"dunstctl", "count", "displayed"});
    auto waiting = desktop.run({"dunstctl", "count", "waiting"});
    ASSERT_TRUE(count.ok()) << count.describe();
    // Displayed and waiting are added because a notification may be in either; a total of one
    // means the second post replaced the first.
    EXPECT_EQ(std::stoi(count.out) + std::stoi(waiting.out), 1) << "one notification listed";

    // Another identifier is another notification; this one asks for no sound.
    ASSERT_TRUE(center.addNow({"other", {"Silent", "No sound", false}}));
    auto both = desktop.run({"dunstctl", "count", "displayed"});
    auto bothWaiting = desktop.run({"dunstctl", "count", "waiting"});
    EXPECT_EQ(std::stoi(both.out) + std::stoi(bothWaiting.out), 2);

    // Closing moves them to the history, where their texts can be read.
    ASSERT_TRUE(desktop.run({"dunstctl", "close-all"}).ok());
    auto kept = testsupport::notificationHistory(desktop);
    ASSERT_EQ(kept.size(), 2u);
    // The first identifier's entry holds the second body, so the second post changed that
    // notification.
    EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair<std::string, std::string>{"Podcast ready", "Second render"}),
              kept.end());
}

TEST(DbusNotificationCenter, WithNoServerTheStatusIsNotDeterminedAndTheRequestAnswersFalse) {
    // A bus that starts no notification server, whatever the machine has installed.
    testsupport::DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    WorkerPool background(1);
    DbusNotificationCenter center(background, bus.environment().without("DISPLAY"));
    // The *Now methods are called directly; no executor is needed for them.
    EXPECT_EQ(center.authorizationStatusNow(), Status::notDetermined);
    auto answer = center.requestAuthorizationNow();
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_FALSE(*answer);
    // The request did not start a server on this bus.
    EXPECT_FALSE(bus.hasOwner(DbusNotificationCenter::kServiceName));
    auto post = center.addNow({"x", {"Podcast ready", "t", true}});
    // Notify to a name nobody owns fails.
    EXPECT_FALSE(post);
}

TEST(DbusNotificationCenter, WithoutASessionBusTheRequestFails) {
    testsupport::TempDir runtime;
    // Only an empty runtime directory, so there is no bus socket to connect to.
    Environment env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.path().string()}});
    ManualExecutor main;
    WorkerPool background(1);
    DbusNotificationCenter center(background, env);
    // A failed connection still reads as notDetermined, not as an error.
    EXPECT_EQ(await(main, center.authorizationStatus()), Status::notDetermined);
    auto answer = await(main, center.requestAuthorization());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().description.find("no session bus"), std::string::npos);

    // An address where nothing listens is a bus error too.
    DbusNotificationCenter nowhere(background,
                                   Environment(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "none").string()}}));
    // An explicit address to a socket that does not exist fails to connect.
    EXPECT_FALSE(nowhere.requestAuthorizationNow());
}

}  // namespace
}  // namespace platform
