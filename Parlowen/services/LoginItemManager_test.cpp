/*
 * Exercises the manager against a fake login-item service. It records every value the two streams
 * publish after subscribing, in order, and the messages logged under the "loginitem" category. The
 * tests show that the switch always ends up matching what the service reports. They also show that
 * the manager's own corrections never cause an extra registration or unregistration.
 */
#include "Parlowen/services/LoginItemManager.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"

namespace parlowen {
namespace {

using platform::LoginItemStatus;

class LoginItemManagerTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::FakeLoginItemService service;
    std::vector<std::string> published;
    platform::SubscriptionSet watching;

    void watch(LoginItemManager& manager) {
        // dropFirst skips the value each stream holds when subscribed, so published lists only
        // changes.
        watching += manager.isEnabledStream().dropFirst().subscribe(
            [this](const bool& v) { published.push_back(v ? "on" : "off"); });
        watching += manager.statusStream().dropFirst().subscribe(
            [this](const LoginItemStatus& s) { published.push_back(std::string(platform::toString(s))); });
    }
    std::vector<std::string> loginLines() {
        std::vector<std::string> out;
        for (const auto& l : logs->linesOfCategory("loginitem")) out.push_back(l.message);
        return out;
    }
};

TEST_F(LoginItemManagerTest, SwitchingOnRegistersAndSwitchingOffUnregisters) {
    LoginItemManager manager(service);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.status(), LoginItemStatus::notRegistered);
    manager.setIsEnabled(true);
    EXPECT_EQ(service.registrations(), 1);
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.status(), LoginItemStatus::enabled);
    manager.setIsEnabled(false);
    EXPECT_EQ(service.unregistrations(), 1);
    EXPECT_EQ(manager.status(), LoginItemStatus::notRegistered);
    EXPECT_EQ(loginLines(), (std::vector<std::string>{"login item registered", "login item unregistered"}));
}

TEST_F(LoginItemManagerTest, WhenApprovalIsRequiredTheSwitchFallsBackOffAndApprovingShowsOnAtTheNextRefresh) {
    service.setRequiresApproval(true);
    LoginItemManager manager(service);
    watch(manager);
    manager.setIsEnabled(true);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.status(), LoginItemStatus::requiresApproval);
    // "on" comes from setIsEnabled itself. refresh then publishes the status before the switch,
    // because it sets status_ first.
    EXPECT_EQ(published, (std::vector<std::string>{"on", "requiresApproval", "off"}));
    EXPECT_EQ(service.registrations(), 1) << "the manager's own write back to off unregisters nothing";
    EXPECT_EQ(service.unregistrations(), 0);

    // The user approves in the system settings, then the section appears again.
    service.setStatus(LoginItemStatus::enabled);
    // refresh finds the status enabled while the switch is off, so it turns the switch on with
    // isUpdating_ raised, which registers nothing.
    manager.refresh();
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.status(), LoginItemStatus::enabled);
    EXPECT_EQ(service.registrations(), 1);
}

TEST_F(LoginItemManagerTest, ARefreshThatFindsNothingChangedPublishesNothing) {
    service.setStatus(LoginItemStatus::enabled);
    LoginItemManager manager(service);
    watch(manager);
    manager.refresh();
    manager.refresh();
    EXPECT_TRUE(published.empty());
    // One read by the constructor and one for each refresh; neither refresh finds a difference.
    EXPECT_EQ(service.statusReads(), 3);
}

TEST_F(LoginItemManagerTest, AFailedRegistrationIsLoggedAndTheSwitchReturnsToTheRealState) {
    LoginItemManager manager(service);
    // Only the next registerItem fails. apply logs the error, and its refresh finds notRegistered
    // and turns the switch back off.
    service.failNextRegistration(platform::Error::make("LoginItem", 1, "x", "Operation not permitted"));
    manager.setIsEnabled(true);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(logs->find("login item update failed: Operation not permitted", platform::LogLevel::error));
}

// The item is already enabled when the manager is built, so the switch starts on and turning it
// off unregisters once.
TEST_F(LoginItemManagerTest, TheUninstallsManagerUnregistersAnEnabledItem) {
    service.setStatus(LoginItemStatus::enabled);
    LoginItemManager manager(service);
    ASSERT_TRUE(manager.isEnabled());
    manager.setIsEnabled(false);
    EXPECT_EQ(service.unregistrations(), 1);
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace parlowen
