/*
 * Tests the commit layer on a manual executor and a fixed clock, recording every update passed to
 * the callback in updates_. Operations are driven to completion through run, and timers are
 * reached by advancing the executor's time. The cases check where text splits at the last mark,
 * how explicit and timed commits append the ghost text, what reset reports, how a released layer's
 * timer behaves, and which timeouts create refuses.
 */
#include "Auralith/asr/streaming/PunctuationCommitLayer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/streaming/TestRun.h"
#include "platform/runtime/ManualExecutor.h"

namespace auralith {
namespace {

using platform::Task;

class PunctuationCommitLayerTest : public ::testing::Test {
protected:
    // Builds a layer whose callback appends to the shared updates_, so tests clear updates_ before
    // they count.
    std::shared_ptr<PunctuationCommitLayer> make(double timeout = 1.0, bool commitOnTimeout = true,
                                                 std::set<std::string> marks = {".", "?", "!"}) {
        auto layer = PunctuationCommitLayer::create(timeout, std::move(marks), commitOnTimeout, ex_, clock_);
        EXPECT_TRUE(layer);
        (*layer)->setUpdateCallback([this](const CommitLayerUpdate& u) { updates_.push_back(u); });
        return *layer;
    }

    template <class T>
    T run(Task<T> task) {
        return testing::runToEnd(ex_, std::move(task));
    }

    platform::ManualExecutor ex_;
    // Update timestamps equal clock_.now() exactly, and time moves only when the test calls
    // advance.
    platform::FixedClock clock_{platform::Date::fromTimeIntervalSinceReferenceDate(1000)};
    std::vector<CommitLayerUpdate> updates_;
};

TEST_F(PunctuationCommitLayerTest, TextIsCommittedUpToItsLastMark) {
    struct Case {
        const char* text;
        const char* committed;
        const char* ghost;
        std::optional<std::string> mark;
    };
    // Each case starts from a fresh layer, so the committed text comes from this one input. The
    // cases show that the last mark decides the split, that blanks after it stay committed, and
    // that "3.5 kg" gets a space inserted after a mark in the middle of a number.
    const Case cases[] = {
        {"Hello. How are", "Hello. ", "How are", "."},
        {"Hello.", "Hello. ", "", "."},
        {"One. Two? Three", "One. Two? ", "Three", "?"},
        {"Hi.\n\nthere", "Hi.\n\n", "there", "."},
        {"3.5 kg", "3. ", "5 kg", "."},
        {"Wow!\t \tyes", "Wow!\t \t", "yes", "!"},
        {"how are you", "", "how are you", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto layer = make();
        updates_.clear();
        const auto update = run(layer->processText(c.text));
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost);
        if (c.mark)
            EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(*c.mark));
        else
            EXPECT_FALSE(update.lastCommitReason);
        EXPECT_EQ(update.timestamp, clock_.now());
        // Only a text without a mark starts the timer.
        EXPECT_EQ(layer->hasDebounceTask(), !c.mark);
        // There is exactly one callback per processText, with or without a mark and for the empty
        // input.
        ASSERT_EQ(updates_.size(), 1u);
        EXPECT_EQ(updates_[0].totalText, update.totalText);
    }
}

TEST_F(PunctuationCommitLayerTest, MarksAreWholeCharacters) {
    // An e with a combining acute is one character; so is a flag.
    auto layer = make(1.0, true, {"\u3002", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"});
    auto update = run(layer->processText("caf\u0065\u0301\u3002 fin"));
    EXPECT_EQ(update.committedText, "caf\u0065\u0301\u3002 ");
    EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation("\u3002"));
    // The second call builds on the committed text from the first; only the ghost text is checked
    // here.
    update = run(layer->processText("go \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7now"));
    EXPECT_EQ(update.ghostText, "now");
}

TEST_F(PunctuationCommitLayerTest, TheFullHypothesisIsNotComparedWithWhatIsCommitted) {
    auto layer = make();
    run(layer->processText("One. Two"));
    auto update = run(layer->processText("One. Two. Three"));
    // "One. " was already committed and is committed again, because the layer takes each input as
    // wholly uncommitted.
    EXPECT_EQ(update.committedText, "One. One. Two. ");
    EXPECT_EQ(update.ghostText, "Three");
}

TEST_F(PunctuationCommitLayerTest, EndOfUtteranceAndManualCommitsAppendTheGhostText) {
    auto layer = make();
    run(layer->processText("Hello."));
    // "Bye" has no mark, so it becomes the ghost text and arms a timer, which commitEndOfUtterance
    // then cancels.
    run(layer->processText("Bye"));
    auto update = run(layer->commitEndOfUtterance());
    EXPECT_EQ(update.committedText, "Hello. Bye");  // no double space after "Hello. "
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_FALSE(layer->hasDebounceTask());

    auto other = make();
    run(other->processText("Hello"));
    // A manual commit onto empty committed text adds no leading space; the next one puts a space
    // before "Bye".
    run(other->commitManual());
    run(other->processText("Bye"));
    EXPECT_EQ(run(other->commitManual()).committedText, "Hello Bye");

    // Nothing to commit: the update still comes, with its reason.
    updates_.clear();
    auto empty = run(other->commitManual());
    EXPECT_EQ(empty.lastCommitReason, CommitReason::manualCommit());
    EXPECT_EQ(empty.committedText, "Hello Bye");
    ASSERT_EQ(updates_.size(), 1u);
    // commitGhostText in the same state reports nothing at all.
    run(other->commitGhostText(CommitReason::manualCommit()));
    EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(PunctuationCommitLayerTest, ResetReportsEmptyTexts) {
    auto layer = make();
    run(layer->processText("Hello. there"));
    updates_.clear();
    clock_.advance(5);
    run(layer->reset());
    ASSERT_EQ(updates_.size(), 1u);
    EXPECT_EQ(updates_[0].committedText, "");
    EXPECT_EQ(updates_[0].ghostText, "");
    EXPECT_EQ(updates_[0].totalText, "");
    EXPECT_FALSE(updates_[0].lastCommitReason);
    EXPECT_EQ(layer->lastUpdateTime(), clock_.now());
    EXPECT_FALSE(layer->hasDebounceTask());
}

TEST_F(PunctuationCommitLayerTest, QuietTimeCommitsTheGhostTextOnceAfterTheLastText) {
    auto layer = make(1.0);
    run(layer->processText("how are"));
    // The first timer is due at 1000 ms. The text at 600 ms cancels it and arms one due at 1600
    // ms, so nothing fires at 1200 ms and the second timer fires at 1600 ms.
    ex_.advance(platform::milliseconds(600));
    run(layer->processText("how are you"));
    ex_.advance(platform::milliseconds(600));
    EXPECT_EQ(updates_.size(), 2u);  // the first timer was cancelled
    ex_.advance(platform::milliseconds(400));
    ASSERT_EQ(updates_.size(), 3u);
    EXPECT_EQ(updates_[2].lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(updates_[2].committedText, "how are you");
    EXPECT_EQ(updates_[2].ghostText, "");
    // Draining the executor shows the cancelled first timer never fires late.
    ex_.advanceUntilIdle();
    EXPECT_EQ(updates_.size(), 3u);

    // A timer that may not commit runs and does nothing.
    auto quiet = make(1.0, false);
    updates_.clear();
    run(quiet->processText("words"));
    ex_.advanceUntilIdle();
    EXPECT_EQ(updates_.size(), 1u);
    EXPECT_EQ(quiet->ghostText(), "words");
}

TEST_F(PunctuationCommitLayerTest, ATimerFiringAfterReleaseDoesNothing) {
    auto layer = make(1.0);
    run(layer->processText("pending words"));
    std::weak_ptr<PunctuationCommitLayer> weak = layer;
    updates_.clear();
    // The layer's last owner lets go while the timer is pending: the timer
    // holds no strong reference.
    layer.reset();
    EXPECT_TRUE(weak.expired());
    // Draining runs the pending timer; its weak lock fails, so no update reaches the fixture's
    // callback.
    ex_.advanceUntilIdle();
    EXPECT_TRUE(updates_.empty());
}

TEST_F(PunctuationCommitLayerTest, TimeoutsTheClockCannotCountAreRefused) {
    // 1e12 s is 1e21 ns, beyond int64. NaN and infinity fail the finiteness check, and -0.001
    // fails the sign check.
    for (double timeout : {-0.001, static_cast<double>(NAN), static_cast<double>(INFINITY), 1e12}) {
        SCOPED_TRACE(timeout);
        EXPECT_FALSE(PunctuationCommitLayer::create(timeout, {"."}, true, ex_, clock_));
    }
    // Zero is accepted as a timeout.
    EXPECT_TRUE(PunctuationCommitLayer::create(0, {"."}, true, ex_, clock_));
}

}  // namespace
}  // namespace auralith
