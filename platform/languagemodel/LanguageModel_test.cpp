/*
 * Tests the Linux system language model, which reports no eligible device and fails prompts as
 * unavailable. Also tests the FakeLanguageModel double: scripted replies on a ManualExecutor's
 * virtual time, stop requests, and what it records.
 */
#include <gtest/gtest.h>

#include "platform/languagemodel/LanguageModel.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/runtime/ManualExecutor.h"

using namespace platform;
using namespace std::chrono_literals;
using Outcome = FakeLanguageModel::Outcome;

namespace {

// Wraps respond() in a task of its own so spawn() can run it on the test's executor.
Task<Result<std::string>> ask(std::shared_ptr<LanguageModelSession> session, std::string prompt) {
    co_return co_await session->respond(std::move(prompt));
}

TEST(SystemLanguageModel, LinuxHasNoOnDeviceModel) {
    auto model = makeSystemLanguageModel();
    EXPECT_EQ(model->availability(), LanguageModelAvailability::deviceNotEligible);

    ManualExecutor ex;
    auto h = spawn(ex, ask(model->makeSession("Reply with: ok"), "Hi."));
    // Nothing waits on time here, so running until idle is enough for the failure to arrive.
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    ASSERT_FALSE(h.value());
    EXPECT_TRUE(h.value().error().is(kLanguageModelErrorDomain, static_cast<int>(LanguageModelError::unavailable)));
}

TEST(FakeLanguageModel, RepliesInScriptOrderAfterTheirDelaysAndRecordsEverything) {
    FakeLanguageModel model;
    // Script: "first" after 2s, then a failure after 1s; every later prompt gets "default" with no
    // delay.
    model.replyNext(FakeReply::text("first", 2s));
    model.replyNext(FakeReply::failure(Error::make("fm", 7, "refused", "refused"), 1s));
    model.setDefaultReply(FakeReply::text("default"));

    ManualExecutor ex;
    auto a = spawn(ex, ask(model.makeSession("be brief"), "one"));
    auto b = spawn(ex, ask(model.makeSession("be long"), "two"));
    auto c = spawn(ex, ask(model.makeSession("be long"), "three"));
    // Replies go to prompts in the order they were made, whatever the session: a takes "first", b
    // the failure, c the default.
    ex.runUntilIdle();
    EXPECT_FALSE(a.done());
    EXPECT_FALSE(b.done());
    ASSERT_TRUE(c.done());  // the default reply has no delay
    EXPECT_EQ(c.value().value(), "default");

    // At 1s only b's shorter delay has passed: replies finish by their delays, not by script
    // order.
    ex.advance(1s);
    ASSERT_TRUE(b.done());
    EXPECT_EQ(b.value().error().caseName, "refused");
    EXPECT_FALSE(a.done());
    ex.advance(1s);
    ASSERT_TRUE(a.done());
    EXPECT_EQ(a.value().value(), "first");

    // Sessions are recorded even when two share the same instructions.
    EXPECT_EQ(model.sessionInstructions(), (std::vector<std::string>{"be brief", "be long", "be long"}));
    auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].instructions, "be brief");
    EXPECT_EQ(calls[0].prompt, "one");
    EXPECT_EQ(calls[0].outcome, Outcome::answered);
    EXPECT_EQ(calls[1].outcome, Outcome::failed);
    EXPECT_EQ(calls[2].prompt, "three");
}

TEST(FakeLanguageModel, StopRequestEndsAWaitUnlessTheReplyIgnoresIt) {
    FakeLanguageModel model;
    model.replyNext(FakeReply::text("polite", 10s));
    auto stubborn = FakeReply::text("stubborn", 10s);
    stubborn.ignoresCancellation = true;
    model.replyNext(stubborn);

    ManualExecutor ex;
    auto polite = spawn(ex, ask(model.makeSession(""), "a"));
    auto late = spawn(ex, ask(model.makeSession(""), "b"));
    // Both are cancelled at 1s, with 9s of their delays still to go.
    ex.advance(1s);
    polite.cancel();
    late.cancel();
    // The polite reply's sleep ends on the stop request with a cancellation error. The stubborn
    // one sleeps in a separate task, so its handle stays open.
    ex.runUntilIdle();
    ASSERT_TRUE(polite.done());
    EXPECT_TRUE(polite.value().error().isCancellation());
    EXPECT_FALSE(late.done());

    // At 10s in all, the stubborn reply arrives and is recorded as answered.
    ex.advance(9s);
    ASSERT_TRUE(late.done());
    EXPECT_EQ(late.value().value(), "stubborn");
    auto calls = model.calls();
    EXPECT_EQ(calls[0].outcome, Outcome::cancelled);
    EXPECT_EQ(calls[1].outcome, Outcome::answered);
}

TEST(FakeLanguageModel, AvailabilityIsAskedAfreshEachTime) {
    FakeLanguageModel model;
    EXPECT_EQ(model.availability(), LanguageModelAvailability::available);
    model.setAvailability(LanguageModelAvailability::modelNotReady);
    EXPECT_EQ(model.availability(), LanguageModelAvailability::modelNotReady);
    // Each availability() call counts, so the two reads above give 2.
    EXPECT_EQ(model.availabilityQueries(), 2u);
    EXPECT_EQ(caseName(LanguageModelAvailability::systemTooOld), "systemTooOld");
}

}  // namespace
