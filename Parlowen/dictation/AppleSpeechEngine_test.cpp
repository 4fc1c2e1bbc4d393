#include "Parlowen/dictation/AppleSpeechEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/testing/FakeWorkerPool.h"
#include "platform/speech/testing/FakeSpeechRecognizer.h"

namespace parlowen {
namespace {

using platform::ManualExecutor;
using platform::FakeSpeechRecognizer;
using platform::SpeechTaskState;
using namespace std::chrono_literals;

// 21 ms of audio whose every sample is `mark`, and as loud.
platform::PcmBuffer markedBuffer(float mark, std::uint32_t frames = 1024) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(48000, 1), frames);
    for (std::uint32_t f = 0; f < frames; ++f) buffer.setSample(0, f, mark);
    buffer.setFrameLength(frames);
    return buffer;
}

class AppleSpeechEngineTest : public ::testing::Test {
protected:
    AppleSpeechEngineTest() {
        engine.setOnPartial([this](const std::string& text) {
            std::lock_guard lock(mutex);
            partials.push_back(text);
        });
    }

    // The microphone hears a voice (-12 dBFS): the session has something to recognise.
    void soundHeard() { engine.append(markedBuffer(0.25f)); }
    // A voice for `seconds`, in buffers of a tenth of a second.
    void speakFor(double seconds) {
        const auto buffer = markedBuffer(0.25f, 4800);
        for (long i = std::lround(seconds * 10); i > 0; --i) engine.append(buffer);
    }
    void startSession() {
        auto h = platform::spawn(main, engine.start());
        main.runUntilIdle();
        ASSERT_TRUE(h.done());
        ASSERT_TRUE(h.value());
    }
    platform::JoinHandle<platform::Result<std::string>> beginFinish() {
        auto h = platform::spawn(main, engine.finish());
        main.runUntilIdle();
        return h;
    }
    // Finishes when the recogniser has nothing more to say.
    std::string finishNow() {
        if (auto task = recognizer->lastTask()) task->setState(SpeechTaskState::completed);
        auto h = beginFinish();
        EXPECT_TRUE(h.done());
        if (!h.done() || !h.value()) return "<failed>";
        return *h.value();
    }
    // Emits to the running (most recent) task.
    void say(const std::string& text, bool isFinal = false) {
        recognizer->emitResult(recognizer->taskCount() - 1, text, isFinal);
    }
    std::string lastPartial() {
        std::lock_guard lock(mutex);
        return partials.empty() ? "<none>" : partials.back();
    }
    std::size_t partialCount() {
        std::lock_guard lock(mutex);
        return partials.size();
    }

    platform::ScopedLogCapture log;
    ManualExecutor main;
    std::shared_ptr<FakeSpeechRecognizer> recognizer = std::make_shared<FakeSpeechRecognizer>();
    AppleSpeechEngine engine{recognizer, main};
    std::mutex mutex;
    std::vector<std::string> partials;
};

TEST(AppleSpeechEngineRules, SilentResetAndCombinedTranscript) {
    struct Case {
        std::string previous, next;
        bool reset;
    };
    const Case cases[] = {
        {"hello world", "goodbye", true},  // no common prefix, long enough
        {"Hello", "hello there", false},   // case-insensitive prefix 5
        {"abc", "xyz", false},             // only 3 characters before
        {"hello", "h", false},             // prefix 1 is not below min(3, 5, 1)
        {"hello", "a", true},              // prefix 0 is below 1
        {"hello", "HElp", false},
        {"", "anything", false},
        {"something", "", false},
        {"éclair", "Éclat", false},        // characters, not bytes, and case folded
        {"naïve", "nb", true},             // prefix 1 below min(3, 5, 2)
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppleSpeechEngine::isSilentReset(c.previous, c.next), c.reset) << c.previous << " -> " << c.next;
    EXPECT_EQ(AppleSpeechEngine::isSilentReset("hello", "hex"), true)
        << "prefix 2 is below min(3, 5, 3) = 3";

    EXPECT_EQ(AppleSpeechEngine::combinedTranscript({}, ""), "");
    EXPECT_EQ(AppleSpeechEngine::combinedTranscript({"first part"}, ""), "first part");
    EXPECT_EQ(AppleSpeechEngine::combinedTranscript({"a", "b"}, "c"), "a b c");
    EXPECT_EQ(AppleSpeechEngine::combinedTranscript({" lead"}, "tail\n"), "lead tail");
}

TEST_F(AppleSpeechEngineTest, StitchesSegmentsAcrossResetsAndTasks) {
    struct Step {
        std::string text;
        bool isFinal = false;
    };
    struct Case {
        std::vector<Step> steps;
        std::string combined;
    };
    const Case cases[] = {
        {{{"hello world"}, {"goodbye"}}, "hello world goodbye"},
        {{{"Hello"}, {"hello there"}}, "hello there"},
        {{{"abc"}, {"xyz"}}, "xyz"},
        {{{"hello"}, {"h"}}, "h"},
        {{{"hello"}, {"a"}}, "hello a"},
        {{{"first part", true}, {"second part"}}, "first part second part"},
        {{{"one", true}, {"two", true}, {"three"}}, "one two three"},
        {{{"kept"}, {""}}, "kept"},
        {{{"kept", true}, {"", true}, {"more"}}, "kept more"},
    };
    for (const auto& c : cases) {
        startSession();
        for (const auto& step : c.steps) say(step.text, step.isFinal);
        EXPECT_EQ(lastPartial(), c.combined);
        EXPECT_EQ(finishNow(), c.combined);
        engine.cancel();
    }
}

// A recogniser whose pauses end the task revises its first guess into text
// that begins differently; keeping the guess as a segment repeated words.
TEST_F(AppleSpeechEngineTest, ARevisionIsNoResetWhenTheRecogniserNeverResetsSilently) {
    recognizer->setResetsTranscriptSilently(false);
    startSession();
    say("good");
    say("hello world");
    say("hello world second");
    EXPECT_EQ(lastPartial(), "hello world second");
    say("hello world second sentence", true);
    say("and more");
    EXPECT_EQ(finishNow(), "hello world second sentence and more");
    EXPECT_FALSE(log->contains("silent reset"));
}

TEST_F(AppleSpeechEngineTest, EachTaskAsksForDictationWithTheHintsAndAFinalStartsTheNext) {
    engine.setContextualStrings({"Parlowen", "Auralith"});
    startSession();
    ASSERT_EQ(recognizer->taskCount(), 1);
    const auto& options = recognizer->task(0)->request->options;
    EXPECT_TRUE(options.shouldReportPartialResults);
    EXPECT_EQ(options.taskHint, platform::SpeechTaskHint::dictation);
    EXPECT_TRUE(options.requiresOnDeviceRecognition);
    EXPECT_EQ(options.contextualStrings, (std::vector<std::string>{"Parlowen", "Auralith"}));

    say("first", true);
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(recognizer->task(1)->request->options.contextualStrings.size(), 2u);
    EXPECT_TRUE(log->contains("starting new recognition task (already finalized: 1 segments)"));
    // onPartial runs on the recogniser's thread, for every result.
    say("first");
    EXPECT_EQ(partialCount(), 2u);
}

TEST_F(AppleSpeechEngineTest, ATaskErrorKeepsTheTextAndStartsANewTask) {
    startSession();
    say("some words");
    recognizer->emitError(0, platform::Error::make("test", 1, "failed", "network down"));
    EXPECT_TRUE(log->contains("recognition task error: network down", platform::LogLevel::error));
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(partialCount(), 1u) << "errors never reach onPartial";
    say("more");
    EXPECT_EQ(lastPartial(), "some words more");
    EXPECT_EQ(finishNow(), "some words more");
}

TEST_F(AppleSpeechEngineTest, FinishBeforeAnyResultOrAfterCancelGivesNothing) {
    auto h = platform::spawn(main, engine.finish());
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "") << "finish without start";

    startSession();
    auto waiting = beginFinish();
    EXPECT_TRUE(recognizer->task(0)->request->audioEnded());
    recognizer->emitResult(0, "", true);
    main.advance(50ms);
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.value(), "");
    EXPECT_EQ(recognizer->taskCount(), 1) << "no new task while shutting down";

    startSession();
    say("dropped");
    engine.cancel();
    EXPECT_TRUE(recognizer->lastTask()->cancelled());
    EXPECT_TRUE(recognizer->lastTask()->request->audioEnded());
    EXPECT_EQ(finishNow(), "");
    engine.cancel();  // twice: harmless
}

TEST_F(AppleSpeechEngineTest, FinishWaitsForTheFinalResult) {
    startSession();
    say("hello wor");
    auto h = beginFinish();
    EXPECT_FALSE(h.done());
    main.advance(1s);
    EXPECT_FALSE(h.done());
    recognizer->emitResult(0, "hello world", true);
    main.advance(50ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "hello world");
    EXPECT_EQ(recognizer->taskCount(), 1);
    EXPECT_FALSE(recognizer->task(0)->cancelled());
}

// The words are inserted the moment the recogniser has them: the end of the
// task wakes the finish, no clock has to pass. A cancel while finishing, or
// an error, ends the wait just as well.
TEST_F(AppleSpeechEngineTest, TheTasksEndAnswersTheFinishAtOnce) {
    const auto began = main.now();
    startSession();
    say("first part", true);
    say("the rest so");
    auto h = beginFinish();
    EXPECT_FALSE(h.done());
    recognizer->emitResult(1, "the rest so far", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "first part the rest so far");

    startSession();
    say("broken off");
    auto failed = beginFinish();
    recognizer->emitError(recognizer->taskCount() - 1, platform::Error::make("test", 1, "x", "audio lost"));
    main.runUntilIdle();
    ASSERT_TRUE(failed.done());
    EXPECT_EQ(failed.value(), "broken off");

    startSession();
    say("dropped");
    auto cancelled = beginFinish();
    engine.cancel();
    main.runUntilIdle();
    ASSERT_TRUE(cancelled.done());
    EXPECT_EQ(cancelled.value(), "");
    EXPECT_EQ(main.now(), began) << "no waiting on the clock";
}

TEST_F(AppleSpeechEngineTest, FinishGivesUpAfterFourSecondsWithTheTextSoFar) {
    startSession();
    say("first part", true);
    say("the rest so");
    auto h = beginFinish();
    main.advance(3950ms);
    EXPECT_FALSE(h.done());
    main.advance(50ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "first part the rest so");
    EXPECT_TRUE(recognizer->task(1)->cancelled());
    EXPECT_TRUE(log->contains(
        "finish() timed out after 4s waiting for task to finalize; cancelling and returning current partials",
        platform::LogLevel::error));
    // A late final of the abandoned task changes nothing.
    recognizer->emitResult(1, "the rest so late", true);
    EXPECT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(finishNow(), "first part the rest so");
}

TEST_F(AppleSpeechEngineTest, ACancelledFinishFailsWithCancellation) {
    startSession();
    soundHeard();
    auto h = beginFinish();
    h.cancel();
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    ASSERT_FALSE(h.value());
    EXPECT_TRUE(h.value().error().isCancellation());
}

TEST_F(AppleSpeechEngineTest, OnPartialMayCallBackIntoTheEngine) {
    std::vector<std::string> seen;
    engine.setOnPartial([&](const std::string& text) {
        seen.push_back(text);
        // Each of these takes the engine's lock: none may be held here.
        engine.setContextualStrings({text});
        (void)engine.onPartial();
        engine.append(platform::PcmBuffer(platform::PcmFormat::float32(16000, 1), 16));
        if (text.ends_with("stop")) engine.cancel();
    });
    startSession();
    say("hello");
    say("stop");
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "hello stop"}));
    EXPECT_TRUE(recognizer->task(0)->cancelled());
    EXPECT_EQ(engine.contextualStrings(), std::vector<std::string>{"hello stop"});
}

TEST_F(AppleSpeechEngineTest, AppendFeedsOnlyTheRunningTask) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(48000, 1), 1024);
    buffer.setFrameLength(1024);
    engine.append(buffer);  // outside a session: dropped
    startSession();
    engine.append(buffer);
    EXPECT_EQ(recognizer->task(0)->request->appendedBuffers(), 1);
    say("next", true);
    engine.append(buffer);
    EXPECT_EQ(recognizer->task(0)->request->appendedBuffers(), 1);
    EXPECT_EQ(recognizer->task(1)->request->appendedBuffers(), 1);
    engine.cancel();
    engine.append(buffer);
    EXPECT_EQ(recognizer->task(1)->request->appendedBuffers(), 1);
}

TEST_F(AppleSpeechEngineTest, ASecondStartDropsTheFirstSessionsText) {
    startSession();
    say("old text");
    startSession();
    EXPECT_TRUE(recognizer->task(0)->cancelled());
    recognizer->emitResult(0, "old text again");  // the old task's late result
    say("new");
    EXPECT_EQ(finishNow(), "new");
}

// Fault mended: a start whose turn on the pool came late, after a newer
// start or a cancel, ended the newer session's task mid-speech, and the
// words that task had heard never settled.
TEST(AppleSpeechEngineOrder, AStartOvertakenByANewerStartOrACancelLeavesTheSessionAlone) {
    ManualExecutor main;
    platform::FakeWorkerPool pool;
    auto recognizer = std::make_shared<FakeSpeechRecognizer>();
    AppleSpeechEngine engine{recognizer, pool};
    std::vector<std::string> partials;
    engine.setOnPartial([&](const std::string& text) { partials.push_back(text); });
    recognizer->drain();

    // A restart: the old session is cancelled, and a start follows while an older one still waits.
    auto late = platform::spawn(main, engine.start());
    main.runUntilIdle();
    engine.cancel();
    auto newer = platform::spawn(main, engine.start());
    main.runUntilIdle();
    ASSERT_EQ(pool.size(), 2u);
    pool.run(1);
    main.runUntilIdle();
    ASSERT_TRUE(newer.done());
    EXPECT_TRUE(newer.value());
    ASSERT_EQ(recognizer->taskCount(), 1);
    recognizer->emitResult(0, "second");

    pool.run(0);
    main.runUntilIdle();
    EXPECT_FALSE(recognizer->task(0)->cancelled()) << "the running task hears on";
    EXPECT_EQ(recognizer->taskCount(), 1);
    recognizer->emitResult(0, "second sentence", true);
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "second sentence");
    ASSERT_TRUE(late.done());
    EXPECT_TRUE(!late.value() && late.value().error().isCancellation());

    // A start that comes after the recording stopped starts no task.
    const int tasks = recognizer->taskCount();
    auto afterStop = platform::spawn(main, engine.start());
    main.runUntilIdle();
    engine.cancel();
    ASSERT_EQ(pool.size(), 1u);
    pool.run(0);
    main.runUntilIdle();
    ASSERT_TRUE(afterStop.done());
    EXPECT_FALSE(afterStop.value());
    EXPECT_EQ(recognizer->taskCount(), tasks);
}

// A buffer of the microphone's whose first sample marks it, so that a test
// sees which audio reached which recognition task.
// Fault mended: audio that came after start() was called and before its
// task started on the worker pool, or after a pause ended a task and before
// the next one started, found no request and was dropped, and the words
// spoken there with it. Now the next task's request takes it at once.
TEST(AppleSpeechEngineAudio, AudioBetweenTwoTasksReachesTheNextInOrder) {
    ManualExecutor main;
    platform::FakeWorkerPool pool;
    auto recognizer = std::make_shared<FakeSpeechRecognizer>();
    AppleSpeechEngine engine{recognizer, pool};
    auto speak = [&](float mark) { engine.append(markedBuffer(mark)); };

    // Spoken while a start waits for the pool, and on while a newer start
    // (another keystroke in the Notepad) overtakes it before either ran.
    auto first = platform::spawn(main, engine.start());
    main.runUntilIdle();
    speak(0.125f);
    auto second = platform::spawn(main, engine.start());
    main.runUntilIdle();
    speak(0.25f);
    ASSERT_EQ(pool.size(), 2u);
    pool.run(1);
    speak(0.375f);
    pool.run(0);  // late: overtaken, it does nothing
    main.runUntilIdle();
    ASSERT_EQ(recognizer->taskCount(), 1);
    EXPECT_EQ(recognizer->task(0)->request->marks(), (std::vector<float>{0.125f, 0.25f, 0.375f}));
    EXPECT_TRUE(second.done() && second.value());
    EXPECT_TRUE(first.done() && !first.value());

    // Spoken as a pause ends the task, while its final words are handed on
    // and before the next task has started.
    engine.setOnPartial([&](const std::string& text) {
        if (text == "hello world") speak(0.5f);
    });
    recognizer->emitResult(0, "hello world", true);
    speak(0.625f);
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(recognizer->task(1)->request->marks(), (std::vector<float>{0.5f, 0.625f}));
    EXPECT_EQ(recognizer->task(0)->request->marks().size(), 3u);

    // Nothing is carried over a cancel, nor over a start once a task heard it.
    engine.cancel();
    speak(0.75f);
    auto third = platform::spawn(main, engine.start());
    main.runUntilIdle();
    speak(0.875f);
    pool.run(0);
    main.runUntilIdle();
    ASSERT_EQ(recognizer->taskCount(), 3);
    EXPECT_EQ(recognizer->task(2)->request->marks(), std::vector<float>{0.875f});
    auto fourth = platform::spawn(main, engine.start());
    main.runUntilIdle();
    pool.run(0);
    main.runUntilIdle();
    ASSERT_EQ(recognizer->taskCount(), 4);
    EXPECT_TRUE(recognizer->task(2)->cancelled());
    EXPECT_TRUE(recognizer->task(3)->request->marks().empty());
}

// A finish that comes just after a pause ended a task, while the next task
// is still to start: that task hears what was said after the pause, and the
// finish waits for its words instead of leaving them unheard.
TEST_F(AppleSpeechEngineTest, AFinishJustAfterAPauseWaitsForTheWordsAfterIt) {
    startSession();
    std::latch handingOn(1), resume(1);
    engine.setOnPartial([&](const std::string& text) {
        if (text != "first part") return;
        handingOn.count_down();
        resume.wait();
    });
    recognizer->emitResultLater(0, "first part", true);
    handingOn.wait();
    engine.append(markedBuffer(0.5f));
    auto h = beginFinish();
    EXPECT_FALSE(h.done());
    resume.count_down();
    recognizer->drain();
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(recognizer->task(1)->request->marks(), std::vector<float>{0.5f});
    EXPECT_TRUE(recognizer->task(1)->request->audioEnded());
    recognizer->emitResult(1, "the rest", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "first part the rest");
    EXPECT_EQ(recognizer->taskCount(), 2) << "no task after the finish";
}

// Faults mended: a recogniser that fails at once is not restarted without
// end, and nothing from a superseded task reaches the session.
TEST_F(AppleSpeechEngineTest, StopsRestartingAfterThreeFailuresWithoutText) {
    startSession();
    say("kept");
    recognizer->emitError(0, platform::Error::make("test", 1, "x", "boom"));  // had text: no failure
    for (int i = 1; i <= 3; ++i) recognizer->emitError(i, platform::Error::make("test", 1, "x", "boom"));
    EXPECT_EQ(recognizer->taskCount(), 4) << "three empty tasks in a row, then no more";
    EXPECT_TRUE(log->contains("3 recognition tasks in a row ended without text; not starting another"));
    EXPECT_EQ(finishNow(), "kept");

    // Text between failures starts the count again.
    startSession();
    int first = recognizer->taskCount() - 1;
    recognizer->emitError(first, platform::Error::make("test", 1, "x", "boom"));
    recognizer->emitError(first + 1, platform::Error::make("test", 1, "x", "boom"));
    say("words", true);
    recognizer->emitError(first + 3, platform::Error::make("test", 1, "x", "boom"));
    recognizer->emitError(first + 4, platform::Error::make("test", 1, "x", "boom"));
    EXPECT_EQ(recognizer->taskCount(), first + 6);
}

TEST_F(AppleSpeechEngineTest, IgnoresResultsAndErrorsOfSupersededTasks) {
    startSession();
    // A final that comes with an error restarts once, not twice.
    recognizer->emitResultAndError(0, "one", true, platform::Error::make("test", 1, "x", "ended"));
    ASSERT_EQ(recognizer->taskCount(), 2);
    // Late words and errors of the first task change nothing.
    std::size_t before = partialCount();
    recognizer->emitResult(0, "stray words");
    recognizer->emitError(0, platform::Error::make("test", 1, "x", "late"));
    EXPECT_EQ(partialCount(), before);
    EXPECT_EQ(recognizer->taskCount(), 2);
    EXPECT_TRUE(log->contains("ignoring a result of a superseded recognition task"));
    say("two");
    EXPECT_EQ(finishNow(), "one two");
}

// A new run for the Notepad, asked for while a word is being said: the word
// and everything up to the speaker's next pause stay in the running task,
// whose request ends with the buffer that completes the pause; the next
// run hears everything after it, with its own transcript.
class AppleSpeechEngineRunTest : public AppleSpeechEngineTest {
protected:
    AppleSpeechEngineRunTest() {
        engine.setOnPartial([this](const std::string& text) { note(text); });
        engine.setOnRunEnded([this] { note("<run ended>"); });
    }
    void note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // `buffers` of 21 ms, each marked by (and as loud as) `mark`.
    void speak(float mark, int buffers) {
        for (int i = 0; i < buffers; ++i) engine.append(markedBuffer(mark));
    }
    std::vector<float> heardBy(int task) { return recognizer->task(task)->request->marks(); }
    static std::vector<float> times(float mark, int count) { return std::vector<float>(count, mark); }
    static std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
        std::vector<float> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    static constexpr float kWord = 0.25f, kWordGoesOn = 0.5f, kNextWords = 0.75f;
    static constexpr float kHush = 1e-4f, kLastOfThePause = 2e-4f;  // -80 dBFS
    std::vector<std::string> events;
};

TEST_F(AppleSpeechEngineRunTest, ANewRunBeginsWhereTheSpeakerPausesWithNoAudioLostOrCut) {
    startSession();
    speak(kWord, 10);
    say("this is a test of the dick");
    engine.startNewRunAtPause();  // mid-word
    engine.startNewRunAtPause();  // asked again: one run ends, once
    speak(kWordGoesOn, 20);
    speak(kHush, 14);  // 0.299 s: no pause yet
    EXPECT_FALSE(recognizer->task(0)->request->audioEnded());
    speak(kLastOfThePause, 1);
    EXPECT_TRUE(recognizer->task(0)->request->audioEnded());
    speak(kNextWords, 5);
    EXPECT_EQ(recognizer->taskCount(), 1) << "the next task waits for this one's last words";
    EXPECT_EQ(heardBy(0), joined({times(kWord, 10), times(kWordGoesOn, 20), times(kHush, 14), {kLastOfThePause}}));

    say("this is a test of the dictation system", true);
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(heardBy(1), times(kNextWords, 5));
    say("next");
    say("next words", true);  // a pause the recogniser heard: the run goes on
    say("go on");
    EXPECT_EQ(events, (std::vector<std::string>{"this is a test of the dick", "this is a test of the dictation system",
                                                "<run ended>", "next", "next words", "next words go on"}));
    EXPECT_EQ(finishNow(), "this is a test of the dictation system next words go on") << "finish gives every run";
}

// The cases where the run ends at once, only at the audio's pause, or not at all.
TEST_F(AppleSpeechEngineRunTest, ARunEndsAtOnceInSilenceOnlyAtTheAudiosPauseAndNeverOutsideASession) {
    engine.startNewRunAtPause();  // no session
    startSession();
    speak(kWord, 5);
    say("hello");
    speak(kHush, 20);  // already pausing when asked: the next buffer is the cut
    engine.startNewRunAtPause();
    EXPECT_FALSE(recognizer->task(0)->request->audioEnded());
    speak(kLastOfThePause, 1);
    EXPECT_TRUE(recognizer->task(0)->request->audioEnded());
    say("hello", true);
    ASSERT_EQ(recognizer->taskCount(), 2);

    // Fault mended: a recogniser that lags ended its task at a pause it had
    // heard before the run was asked to end, and that ended the run: the
    // words said after that pause, before the keys, went behind the keys.
    // The run now goes on in the next task, up to the pause in the audio.
    speak(kWord, 5);
    say("again");
    engine.startNewRunAtPause();
    speak(kWord, 5);
    say("again and", true);
    ASSERT_EQ(recognizer->taskCount(), 3);
    speak(kNextWords, 2);
    EXPECT_EQ(heardBy(2), times(kNextWords, 2));
    say("more");
    speak(kHush, 15);
    EXPECT_TRUE(recognizer->task(2)->request->audioEnded());
    say("more words", true);
    ASSERT_EQ(recognizer->taskCount(), 4);
    say("after");
    EXPECT_EQ(events, (std::vector<std::string>{"hello", "hello", "<run ended>", "again", "again and",
                                                "again and more", "again and more words", "<run ended>", "after"}));
    // A cancel drops a run that waits for its pause.
    engine.startNewRunAtPause();
    engine.cancel();
    speak(kHush, 20);
    recognizer->emitResult(3, "late", true);
    EXPECT_EQ(recognizer->taskCount(), 4);
    EXPECT_EQ(events.back(), "after");
}

// A finish that comes after the cut, while the first task still settles its
// words, waits for the next task too: nothing said after the pause is lost.
TEST_F(AppleSpeechEngineRunTest, AFinishAfterTheCutWaitsForTheWordsOfBothRuns) {
    startSession();
    speak(kWord, 5);
    say("first words");
    engine.startNewRunAtPause();
    speak(kHush, 15);
    speak(kNextWords, 3);
    auto h = beginFinish();
    EXPECT_FALSE(h.done());
    say("first words here", true);
    ASSERT_EQ(recognizer->taskCount(), 2);
    EXPECT_EQ(heardBy(1), times(kNextWords, 3));
    EXPECT_TRUE(recognizer->task(1)->request->audioEnded());
    main.runUntilIdle();
    EXPECT_FALSE(h.done());
    recognizer->emitResult(1, "and the rest", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "first words here and the rest");
    EXPECT_EQ(recognizer->taskCount(), 2);
}

// Fault mended: a finish waited 4 s for the recogniser, then cancelled it
// and kept what it had. A recogniser that was still loading its model (the
// on-device one takes seconds) had nothing yet, and the dictation was lost.
// Now the finish waits for the load, then gives the recogniser its 4 s.
TEST_F(AppleSpeechEngineTest, FinishWaitsWhileTheRecogniserLoadsItsModel) {
    std::vector<bool> loading;
    engine.setOnModelLoading([&](bool now) {
        std::lock_guard lock(mutex);
        loading.push_back(now);
    });
    startSession();
    soundHeard();
    const auto& waitsForModel = recognizer->task(0)->request->options.onModelLoading;
    ASSERT_TRUE(waitsForModel);
    waitsForModel(true);
    auto h = beginFinish();
    main.advance(30s);
    EXPECT_FALSE(h.done()) << "given up while the model loads";
    waitsForModel(false);
    main.advance(5900ms);
    EXPECT_FALSE(h.done()) << "the words the recogniser kept need their time after the load";
    say("every word of it", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "every word of it");
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
    EXPECT_TRUE(log->contains("finish() waits for the recogniser's model to load"));

    // Two requests waiting at once (a warm-up's and a session's) are one wait.
    startSession();
    const auto& first = recognizer->task(1)->request->options.onModelLoading;
    startSession();
    const auto& second = recognizer->task(2)->request->options.onModelLoading;
    first(true);
    second(true);
    first(false);
    EXPECT_EQ(loading.size(), 3u);
}

// Fault mended: a finish gave up on a load after 90 s and cancelled the task
// that held the words, so a model on a slow disk that took a moment longer
// lost the dictation in silence while the panel promised it. The finish now
// waits for as long as the load runs; the words arrive once it is over.
TEST_F(AppleSpeechEngineTest, FinishWaitsForALoadHoweverLongItTakes) {
    startSession();
    soundHeard();
    const auto& waitsForModel = recognizer->task(0)->request->options.onModelLoading;
    waitsForModel(true);
    auto h = beginFinish();
    main.advance(10min);
    EXPECT_FALSE(h.done()) << "given up while the model loads";
    EXPECT_FALSE(recognizer->task(0)->cancelled());
    waitsForModel(false);
    say("every word of it", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "every word of it");
    // Without a load to wait for, a recogniser that does not answer is given up on as before.
    startSession();
    soundHeard();
    auto silent = beginFinish();
    main.advance(AppleSpeechEngine::kFinishTimeout);
    ASSERT_TRUE(silent.done());
    EXPECT_TRUE(recognizer->task(1)->cancelled());
}

// Fault mended: after the end gesture a finish gave the recogniser 4 s for
// its final words, however much audio it still had to work through. A
// desktop recogniser that took a dictation over from a model that failed to
// load hears all of it from the start, and on a busy machine it needed
// longer: nothing, or only the first words, were typed. The finish now
// waits in proportion to the session's audio, with a floor, waits on while
// the recogniser's words still come, up to a cap, and ends as soon as the
// words are there.
TEST_F(AppleSpeechEngineTest, FinishWaitsInProportionToTheAudioTheRecogniserHolds) {
    struct Case {
        double audioSeconds;
        platform::Duration wait;
    };
    int task = 0;
    for (const Case c : {Case{0.5, 4s}, Case{5, 15s}, Case{12, 36s}, Case{45, 120s}}) {
        SCOPED_TRACE(::testing::Message() << c.audioSeconds << " s of audio");
        EXPECT_EQ(AppleSpeechEngine::finishWait(c.audioSeconds), c.wait);
        startSession();
        speakFor(c.audioSeconds);
        say("the first");
        auto h = beginFinish();
        main.advance(c.wait - 50ms);
        EXPECT_FALSE(h.done()) << "given up while the recogniser may still be at work";
        main.advance(50ms);
        ASSERT_TRUE(h.done());
        EXPECT_EQ(h.value(), "the first") << "the words it had when the wait ran out";
        EXPECT_TRUE(recognizer->task(task)->cancelled());
        ++task;
    }
    EXPECT_TRUE(log->contains("finish() timed out after 15s waiting for task to finalize"));

    // The model failed to load after the end gesture, and the desktop's
    // recogniser hears the five seconds the session held from their start.
    startSession();
    speakFor(5);
    const auto& waitsForModel = recognizer->task(task)->request->options.onModelLoading;
    waitsForModel(true);
    const auto began = main.now();
    auto h = beginFinish();
    main.advance(20s);
    waitsForModel(false);
    main.advance(14s);
    EXPECT_FALSE(h.done()) << "given up while the desktop recogniser heard the dictation";
    say("every word of it", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "every word of it");
    EXPECT_EQ(main.now() - began, 34s) << "no wait once the words were there";

    // Slower still: its words come on past that time, and are waited for;
    // once they stop, the wait ends one wait later.
    startSession();
    speakFor(1);
    auto slow = beginFinish();
    for (int i = 1; i <= 10; ++i) {
        main.advance(2s);
        say("word " + std::to_string(i));
    }
    EXPECT_FALSE(slow.done()) << "given up while the words still came";
    main.advance(7s);
    EXPECT_FALSE(slow.done());
    main.advance(1s);
    ASSERT_TRUE(slow.done());
    EXPECT_EQ(slow.value(), "word 10");

    // Words that never end are given up on at the cap.
    startSession();
    speakFor(1);
    const auto talking = main.now();
    auto endless = beginFinish();
    for (int i = 0; i < 100 && !endless.done(); ++i) {
        main.advance(2s);
        say("again " + std::to_string(i));
    }
    ASSERT_TRUE(endless.done());
    EXPECT_EQ(main.now() - talking, AppleSpeechEngine::kMaxFinishWait);
}

// Fault mended: a dictation whose words the recogniser could not give (it
// failed, or did not finish in time) ended as if nothing had been said,
// while the user had only been told that the on-device model could not
// load. The finish now fails, and the dictation says it did not go through.
TEST_F(AppleSpeechEngineTest, AFinishWithoutTheWordsOfWhatWasHeardFails) {
    const auto failsUnrecognised = [](const platform::JoinHandle<platform::Result<std::string>>& h) {
        return h.done() && !h.value() && h.value().error().caseName == "wordsNotRecognized";
    };
    // The recogniser does not finish in time.
    startSession();
    speakFor(1);
    auto late = beginFinish();
    main.advance(AppleSpeechEngine::kFinishTimeout);
    EXPECT_TRUE(failsUnrecognised(late));

    // It fails while the session finishes (the desktop's recogniser could not load either).
    startSession();
    speakFor(2);
    auto failed = beginFinish();
    recognizer->emitError(1, platform::speechRecognizerError(platform::SpeechRecognizerErrorCode::modelUnavailable,
                                                             "the speech model could not be loaded"));
    main.runUntilIdle();
    EXPECT_TRUE(failsUnrecognised(failed));

    // It fails every task while the user speaks, and is given up on.
    startSession();
    speakFor(2);
    for (int i = 2; i < 2 + AppleSpeechEngine::kMaxConsecutiveFailures; ++i)
        recognizer->emitError(i, platform::Error::make("test", 1, "x", "boom"));
    EXPECT_TRUE(failsUnrecognised(beginFinish()));

    // Words and errors, or an empty final for what it heard, are no failure;
    // nor is a finish cancelled by the user.
    startSession();
    speakFor(2);
    say("some words");
    auto withWords = beginFinish();
    recognizer->emitError(recognizer->taskCount() - 1, platform::Error::make("test", 1, "x", "audio lost"));
    main.runUntilIdle();
    ASSERT_TRUE(withWords.done());
    EXPECT_EQ(withWords.value(), "some words");
    startSession();
    speakFor(2);
    auto heardNothing = beginFinish();
    say("", true);
    main.runUntilIdle();
    ASSERT_TRUE(heardNothing.done());
    EXPECT_EQ(heardNothing.value(), "");
    startSession();
    speakFor(2);
    auto cancelled = beginFinish();
    engine.cancel();
    main.runUntilIdle();
    ASSERT_TRUE(cancelled.done());
    EXPECT_EQ(cancelled.value(), "");
}

// Fault mended: a dictation stopped before anything was said waited for the
// recogniser all the same, for as long as it took to load its model and hear
// the silence (seconds on a busy machine), and gestures given meanwhile went
// nowhere. Without a sound there are no words: the finish ends at once, with
// the recogniser left to end its task unheeded, and the next session is its own.
TEST_F(AppleSpeechEngineTest, AFinishWithNothingHeardEndsAtOnceEvenWhileTheModelLoads) {
    struct Case {
        const char* name;
        int hushBuffers;  // -80 dBFS: a room quieter than any voice
        bool modelLoading;
    };
    int task = 0;
    for (const Case c : {Case{"no audio", 0, false}, Case{"a hush", 20, false}, Case{"model loading", 5, true}}) {
        SCOPED_TRACE(c.name);
        startSession();
        for (int i = 0; i < c.hushBuffers; ++i) engine.append(markedBuffer(1e-4f));
        if (c.modelLoading) recognizer->task(task)->request->options.onModelLoading(true);
        auto h = beginFinish();
        ASSERT_TRUE(h.done()) << "waited with nothing heard";
        EXPECT_EQ(h.value(), "");
        EXPECT_TRUE(recognizer->task(task)->request->audioEnded());
        EXPECT_FALSE(recognizer->task(task)->cancelled());
        recognizer->emitResult(task, "late", true);  // the task's own end, unheeded
        ++task;
    }
    EXPECT_EQ(recognizer->taskCount(), task) << "no task started after a finish";
    EXPECT_TRUE(log->contains("finish(): nothing was heard; not waiting for the recogniser"));

    // A sound, however short, is waited for.
    startSession();
    engine.append(markedBuffer(1e-4f));
    soundHeard();
    auto h = beginFinish();
    main.advance(1s);
    EXPECT_FALSE(h.done());
    recognizer->emitResult(task, "hi", true);
    main.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "hi");
}

TEST(AppleSpeechEngineMake, FallsBackToTheDefaultLocaleThenFails) {
    ManualExecutor main;
    std::vector<std::optional<std::string>> asked;
    auto onlyDefault = [&](const std::optional<std::string>& locale) -> std::shared_ptr<platform::SpeechRecognizer> {
        asked.push_back(locale);
        if (locale) return nullptr;
        return std::make_shared<FakeSpeechRecognizer>("en-US");
    };
    auto engine = AppleSpeechEngine::make("xx-YY", onlyDefault, main);
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->name(), "Apple Speech");
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"xx-YY", std::nullopt}));

    auto none = AppleSpeechEngine::make("xx-YY", [](const auto&) { return nullptr; }, main);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().domain, "AppleSpeechEngine.AppleSpeechError");
    EXPECT_EQ(none.error().caseName, "recognizerUnavailable");
}

}  // namespace
}  // namespace parlowen
