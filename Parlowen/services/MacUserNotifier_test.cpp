/*
 * Tests the notifier against a FakeNotificationCenter on a ManualExecutor, reading the messages
 * logged under the "notify" category. A table test checks, for each authorization status and
 * request answer, whether posts go out and how often status is queried and permission requested.
 * It also checks the log lines and the cached answer. The remaining tests check the request
 * contents of both post methods and how a failed add is handled.
 */
#include "Parlowen/services/MacUserNotifier.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/notifications/testing/FakeNotificationCenter.h"

namespace parlowen {
namespace {

using AuthStatus = platform::NotificationAuthorizationStatus;

// The expected strings below spell this identifier in upper case.
const platform::Uuid kItem = *platform::Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

class MacUserNotifierTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    platform::FakeNotificationCenter center;
    // Built on the fixture's center; the table test builds its own center and notifier per case.
    MacUserNotifier notifier{center};

    // runUntilIdle suffices because nothing here waits on virtual time. The assert proves the task
    // finished.
    void post(const std::string& title) {
        auto h = platform::spawn(main, notifier.notifyPodcastReady(kItem, title));
        main.runUntilIdle();
        ASSERT_TRUE(h.done());
    }
    // Keeps only the message text of the "notify" lines.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& l : logs->linesOfCategory("notify")) out.push_back(l.message);
        return out;
    }
};

TEST_F(MacUserNotifierTest, StatusDecidesWhetherToPostAndTheAnswerIsCached) {
    struct Case {
        AuthStatus status;
        // Consulted only when a request is actually made; a failed Result stands for a request
        // that errored.
        platform::Result<bool> answer;
        bool posts;
        int requests;
        std::vector<std::string> lines;
    };
    const std::string posted = "posted podcast-ready: E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const platform::Error busDown = platform::Error::make("Notifications", 1, "x", "no session bus");
    // Traced for notDetermined answered false: round one queries the status, requests, logs
    // granted=false and caches false. Round two returns false from the cache. Result: no posts,
    // one status query, one request, and authGranted is false.
    const std::vector<Case> table{
        {AuthStatus::authorized, true, true, 0, {posted}},
        {AuthStatus::provisional, true, true, 0, {posted}},
        {AuthStatus::denied, true, false, 0, {"notification auth previously denied; not re-prompting"}},
        {AuthStatus::notDetermined, true, true, 1, {"notification auth requested → granted=true", posted}},
        {AuthStatus::ephemeral, true, true, 1, {"notification auth requested → granted=true", posted}},
        {AuthStatus::notDetermined, false, false, 1, {"notification auth requested → granted=false"}},
        {AuthStatus::notDetermined, platform::fail(busDown), false, 1,
         {"notification auth request failed: no session bus"}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        SCOPED_TRACE(i);
        logs->clear();
        // A fresh center per case keeps the query and request counters at zero at the start.
        platform::FakeNotificationCenter fresh(c.status);
        fresh.answerRequestWith(c.answer);
        MacUserNotifier n(fresh);
        // Two rounds show that the second one runs on the cached answer.
        for (int round = 0; round < 2; ++round) {
            auto h = platform::spawn(main, n.notifyPodcastReady(kItem, "Episode"));
            main.runUntilIdle();
            ASSERT_TRUE(h.done());
        }
        EXPECT_EQ(fresh.added().size(), c.posts ? 2u : 0u);
        EXPECT_EQ(fresh.statusQueries(), 1) << "the second post uses the cached answer";
        EXPECT_EQ(fresh.requests(), c.requests);
        auto expected = c.lines;
        if (c.posts) expected.push_back(posted);
        EXPECT_EQ(lines(), expected);
        // In every case the cache ends up set, equal to whether posting was allowed.
        EXPECT_EQ(n.authGranted(), c.posts);
    }
}

TEST_F(MacUserNotifierTest, PostsPodcastReadyWithTheItemTitleUnderAStableIdentifier) {
    center.setStatus(AuthStatus::authorized);
    post("How Rivers Bend");
    // Posted twice to show the identifier does not change between renders.
    post("How Rivers Bend (new render)");
    auto added = center.added();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].identifier, "podcast-ready-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(added[1].identifier, added[0].identifier) << "a later render replaces the earlier notification";
    EXPECT_EQ(added[0].content.title, "Podcast ready");
    EXPECT_EQ(added[0].content.body, "How Rivers Bend");
    // Podcast notifications sound; notify posts silently, as the next test checks.
    EXPECT_TRUE(added[0].content.defaultSound);
}

TEST_F(MacUserNotifierTest, AnyNoticePostsItsTitleAndBodyQuietlyUnderItsIdentifier) {
    center.setStatus(AuthStatus::authorized);
    auto h = platform::spawn(main,
                             notifier.notify("model-cannot-load", "A model couldn't be loaded", "Why, and what to do."));
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    auto added = center.added();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].identifier, "model-cannot-load");
    EXPECT_EQ(added[0].content.title, "A model couldn't be loaded");
    EXPECT_EQ(added[0].content.body, "Why, and what to do.");
    EXPECT_FALSE(added[0].content.defaultSound);
    // For notify the success line names the identifier itself.
    EXPECT_EQ(lines(), std::vector<std::string>{"posted model-cannot-load"});
}

TEST_F(MacUserNotifierTest, AFailedPostIsLoggedAndTheCallEndsNormally) {
    center.setStatus(AuthStatus::authorized);
    // The expected line uses the kind "podcast-ready", not the item's identifier.
    center.failAddWith(platform::Error::make("Notifications", 1, "x", "Notify failed: server gone"));
    post("Episode");
    ASSERT_TRUE(logs->find("failed to post podcast-ready: Notify failed: server gone", platform::LogLevel::error));
}

}  // namespace
}  // namespace parlowen
