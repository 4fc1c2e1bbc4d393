/*
 * Drives the fake recogniser through two tasks and checks that handlers run on the double's own
 * thread, that a final result or an error completes its task, and that a request records the audio
 * appended to it.
 */
#include "platform/speech/testing/FakeSpeechRecognizer.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(FakeSpeechRecognizer, DeliversOnItsOwnThreadAndCompletesTasksOnFinalsAndErrors) {
    FakeSpeechRecognizer recognizer;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    auto request = recognizer.makeRequest({.contextualStrings = {"Parlowen"}});
    // Each call becomes one string: a partial gives its text, a final adds "!", and an error gives
    // "error:" plus its case name.
    auto handler = [&](const std::optional<SpeechRecognitionResult>& r, const std::optional<Error>& e) {
        threads.push_back(std::this_thread::get_id());
        texts.push_back(r ? r->bestTranscription + (r->isFinal ? "!" : "") : "error:" + e->caseName);
    };
    auto first = recognizer.recognitionTask(request, handler);
    auto second = recognizer.recognitionTask(recognizer.makeRequest({}), handler);
    ASSERT_EQ(recognizer.taskCount(), 2);
    EXPECT_EQ(recognizer.task(0)->request->options.contextualStrings, std::vector<std::string>{"Parlowen"});

    recognizer.emitResult(0, "hel");
    EXPECT_EQ(first->state(), SpeechTaskState::running);
    recognizer.emitResult(0, "hello", true);
    EXPECT_EQ(first->state(), SpeechTaskState::completed);
    recognizer.emitError(1, Error::cancelled());
    EXPECT_EQ(second->state(), SpeechTaskState::completed);
    EXPECT_EQ(texts, (std::vector<std::string>{"hel", "hello!", "error:cancelled"}));
    // emitResult and emitError return only after the handler has run, so both vectors are complete
    // when read here.
    for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());

    PcmBuffer buffer(PcmFormat::float32(48000, 1), 256);
    buffer.setFrameLength(256);
    request->append(buffer);
    request->endAudio();
    // task(0)->request is the same object as `request`, kept by recognitionTask through its cast.
    EXPECT_EQ(recognizer.task(0)->request->appendedFrames(), 256u);
    EXPECT_TRUE(recognizer.task(0)->request->audioEnded());
    second->cancel();
    EXPECT_TRUE(recognizer.task(1)->cancelled());
}

}  // namespace
}  // namespace platform
