// The shared cloud-voice playback, driven through the OpenAI voice on the
// doubles: buffers, error bodies, the fetch window, failures, pause, skips
// and the output's routing.

#include <gtest/gtest.h>

#include "Parlowen/readaloud/testing/CloudVoiceFixture.h"
#include "Parlowen/readaloud/OpenAITTSEngine.h"
#include "platform/audio/testing/FakeAudioOutput.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::FakeHttpAnswer;
using State = SpeechSynthesisState;
using testing::audioAnswer;

using testing::kOpenAIBase;
using testing::kOpenAISpeech;
// kTwo splits into two sentences and kFive into five. The tests below count events, requests and
// indexes on that split, and they read kTwo's first sentence back as "First sentence here.".
const char* kTwo = "First sentence here. Second sentence here.";
const char* kFive = "One. Two. Three. Four. Five.";

class CloudVoiceTest : public ::testing::Test {
protected:
    CloudVoiceTest() {
        // The engine reads this key when it fetches, not when it is built. Removing it later, as
        // AMissingKey... does, still stops the next reading.
        EXPECT_TRUE(rig.keychain.write(KeychainStore::Key::openAI, "sk-test"));
        engine = std::make_unique<OpenAITTSEngine>(rig.services(), kOpenAIBase);
        // After watch, the engine's state changes and errors show up in rig.events, rig.states and
        // rig.errors, which the tests compare against.
        rig.watch(*engine);
    }

    // Answers the next sentence requests in order.
    void answer(std::initializer_list<FakeHttpAnswer> answers) {
        // Each answer is used once, in queue order. The n-th POST to the speech path, prefetches
        // included, gets the n-th queued answer, and a retried sentence takes the next one.
        for (const auto& a : answers) rig.http.answerOnce("POST", kOpenAISpeech, a);
    }
    // Null until the engine has opened its output, which is why several tests assert it is
    // non-null first.
    platform::FakeAudioOutputStream* out() { return rig.stream(*engine); }
    // Plays out whatever the output holds, and what that brings, until nothing moves.
    void playOut() {
        // Finishing buffers can let the engine schedule more, such as the next sentence's audio
        // and marker. So the loop alternates running the executor and finishing everything
        // pending, with 100 rounds as a bound.
        for (int i = 0; i < 100; ++i) {
            rig.main.advanceUntilIdle();
            auto* s = out();
            // finishAll returns how many items it completed, so zero means the output is drained.
            if (!s || s->finishAll() == 0) break;
        }
        // One last run delivers the callbacks of the final finished items, such as the move to
        // finished.
        rig.main.advanceUntilIdle();
    }

    testing::CloudVoiceRig rig;
    std::unique_ptr<OpenAITTSEngine> engine;
};

TEST_F(CloudVoiceTest, CutsTheBodyInto100msBuffersWithAShorterLastOne) {
    struct Case {
        std::size_t bytes;
        std::size_t chunk;
        std::vector<std::uint32_t> frames;  // scheduled, the end marker last
    };
    // Samples are 16-bit mono at 24 kHz, so 100 ms is 2400 frames or 4800 bytes. 9601 bytes gives
    // 4800 whole samples and a dropped stray byte, and 10000 bytes gives 2400, 2400, 200. The
    // trailing 24 frames are the end marker.
    const Case cases[] = {
        {9601, 4800, {2400, 2400, 24}},     // the odd byte makes no buffer
        {9602, 4800, {2400, 2400, 1, 24}},  // two bytes do: one frame
        {10000, 10000, {2400, 2400, 200, 24}},
        {9601, 7, {2400, 2400, 24}},  // small chunks are gathered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes in chunks of " << c.chunk);
        // Cleared so the "stream done" check matches this case's byte count only.
        rig.logs->clear();
        answer({audioAnswer(c.bytes, c.chunk)});
        engine->speak("Just one sentence.", "coral", 0.5f);
        rig.main.advanceUntilIdle();
        EXPECT_EQ(rig.scheduledFrames(*engine), c.frames);
        EXPECT_TRUE(rig.logs->contains("openai stream done: " + std::to_string(c.bytes) + " bytes"));
        // The samples arrive unchanged and in order.
        auto buffers = out()->scheduledBuffers();
        ASSERT_GE(buffers.size(), 2u);
        // The expectations rely on the answer's samples counting up from 1. So 2401 at the head of
        // the second buffer shows nothing was lost or repeated at the boundary, and the marker's
        // last frame is silence.
        EXPECT_EQ(buffers[0].int16Channel(0)[0], 1);
        EXPECT_EQ(buffers[1].int16Channel(0)[0], 2401);
        EXPECT_EQ(buffers.back().int16Channel(0)[23], 0);
        playOut();
        EXPECT_EQ(engine->state(), State::finished());
        EXPECT_FALSE(engine->audioEngineRunning());
    }
    // rig.errors is never cleared in the loop, so this covers all four readings.
    EXPECT_TRUE(rig.errors.empty());
}

// However the body is cut into chunks (empty ones included, which the HTTP
// layer hands over as no bytes and no pointer), the samples come out whole
// and in order.
TEST(PcmBlockCutterTest, ChunkBoundariesNeverChangeTheSamples) {
    std::vector<std::uint8_t> body(22);
    // Even bytes hold i/2+1 and odd bytes 0, so read as little-endian 16-bit values the 22 bytes
    // are the samples 1 to 11.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i % 2 == 0 ? i / 2 + 1 : 0);
    // Every cut sums to 22 bytes. Empty pieces sit at the start, middle and end, and {1,1,1,19}
    // splits the first samples byte by byte.
    const std::vector<std::vector<std::size_t>> cuts = {
        {22}, {3, 0, 19}, {8, 0, 0, 14}, {1, 1, 1, 19}, {0, 22, 0}, {7, 0, 8, 0, 7},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(::testing::PrintToString(cut));
        std::vector<std::int16_t> samples;
        std::vector<std::uint32_t> sizes;
        // An 8-byte block is 4 frames, so 11 samples must come out as 4, 4, 3 whatever the cuts.
        PcmBlockCutter cutter(8, [&](platform::PcmBuffer&& buffer) {
            sizes.push_back(buffer.frameLength());
            for (std::uint32_t f = 0; f < buffer.frameLength(); ++f) samples.push_back(buffer.int16Channel(0)[f]);
        });
        std::size_t at = 0;
        for (const auto length : cut) {
            cutter.append(length == 0 ? nullptr : body.data() + at, length);
            at += length;
        }
        // finish flushes the partial last block of 3 samples; without it the sizes would stop at
        // 4, 4.
        cutter.finish();
        EXPECT_EQ(cutter.total(), 22);
        EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4, 4, 3}));
        EXPECT_EQ(samples, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

TEST_F(CloudVoiceTest, StatesOfAReadingFromLoadingToFinished) {
    // One 4800-byte answer per sentence, each exactly one 100 ms buffer.
    answer({audioAnswer(4800), audioAnswer(4800)});
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    EXPECT_TRUE(out()->isPlaying());
    playOut();
    // Sentence 1 still reports loading when it becomes current, even though it was fetched ahead.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "speaking 0", "loading 1", "speaking 1", "finished"}));
    // states[1] is the first speaking state, carrying the index, the sentence count and the text.
    EXPECT_EQ(rig.states[1], State::speaking(0, 2, "First sentence here."));
    // After finished the sentences stay, so skips work on them again.
    EXPECT_EQ(engine->sentences().size(), 2u);
}

TEST_F(CloudVoiceTest, TextWithoutSentencesFinishesWithoutARequest) {
    // Only whitespace and blank lines, so there is no sentence. The reading goes straight to
    // finished with no loading state and no request.
    engine->speak("   \n\n  \n", "coral", 0.5f);
    rig.main.advanceUntilIdle();
    EXPECT_EQ(rig.events, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(rig.http.requestCount(), 0u);
}

TEST_F(CloudVoiceTest, ErrorAnswersGiveTheirBodyOnOneLine) {
    std::string longBody;
    // Numbered CRLF lines, trimmed to exactly 2000 bytes.
    for (int i = 0; longBody.size() < 2000; ++i) longBody += "line " + std::to_string(i) + " of the answer\r\n";
    longBody.resize(2000);
    FakeHttpAnswer chunked;
    chunked.status = 400;
    chunked.chunkDelay = 1ms;  // the body is still coming when reading stops
    // Seven chunks, the last one 200 bytes.
    for (std::size_t at = 0; at < longBody.size(); at += 300) chunked.chunks.push_back(platform::toBytes(longBody.substr(at, 300)));
    // Only the first 600 bytes make the description: CRs are dropped and LFs become spaces.
    std::string first600 = longBody.substr(0, 600);
    std::string oneLine;
    for (char c : first600)
        if (c != '\r') oneLine.push_back(c == '\n' ? ' ' : c);

    // "a" and 1,000 two-byte characters: the 600th byte is half of one.
    std::string accented = "a";
    // 1 + 2×1000 = 2001 bytes. The first 600 end on the first byte of the 300th "é", which the
    // message drops, leaving "a" and 299 of them.
    for (int i = 0; i < 1000; ++i) accented += "\u00e9";
    FakeHttpAnswer cutCharacter;
    cutCharacter.status = 400;
    cutCharacter.chunkDelay = 1ms;
    for (std::size_t at = 0; at < accented.size(); at += 300) cutCharacter.chunks.push_back(platform::toBytes(accented.substr(at, 300)));
    std::string accented299 = "a";
    for (int i = 0; i < 299; ++i) accented299 += "\u00e9";

    // 0xFF and 0xFE are not valid UTF-8, so the whole body gives way to "<non-utf8>".
    FakeHttpAnswer notText = FakeHttpAnswer::text(400, "bad \xff\xfe bytes");

    struct Case {
        const char* name;
        FakeHttpAnswer answer;
        std::string description;
    };
    const Case cases[] = {
        {"2,000 bytes in 300-byte chunks", chunked, "HTTP 400: " + oneLine},
        {"a character cut at the end", cutCharacter, "HTTP 400: " + accented299},
        {"an empty 500", FakeHttpAnswer::text(500, ""), "HTTP 500: "},
        {"not UTF-8", notText, "HTTP 400: <non-utf8>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.errors.clear();
        rig.events.clear();
        // Aborts are counted from this case's start, since the double's count only grows.
        const auto aborted = rig.http.abortedStreams();
        answer({c.answer});
        engine->speak("Only sentence.", "coral", 0.5f);
        rig.main.advanceUntilIdle();
        ASSERT_EQ(rig.errors.size(), 1u);
        EXPECT_EQ(rig.errors[0].description, c.description);
        EXPECT_EQ(rig.errors[0].domain, "OpenAITTSError");
        // The engine goes idle before it reports the error, so listeners see the state change
        // first.
        EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "idle", "error: " + c.description}));
        // Only multi-chunk answers still have unread body when reading stops, and that stream is
        // aborted exactly once.
        if (c.answer.chunks.size() > 2) {
            EXPECT_EQ(rig.http.abortedStreams(), aborted + 1);  // the rest is not read
        }
    }
}

TEST_F(CloudVoiceTest, AMissingKeySendsNothingAndReportsTheKeychainError) {
    ASSERT_TRUE(rig.keychain.remove(KeychainStore::Key::openAI));
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    EXPECT_EQ(rig.http.requestCount(), 0u);
    // The keychain's own error goes out unchanged in its own domain. It is also logged at error
    // level with the sentence index.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "idle", "error: Keychain item not found"}));
    EXPECT_EQ(rig.errors[0].domain, "KeychainError");
    EXPECT_TRUE(rig.logs->contains("openai stream failed (sentence 0): Keychain item not found",
                                   platform::LogLevel::error));
}

TEST_F(CloudVoiceTest, FetchesTheCurrentSentenceAndTwoAheadAtMost) {
    for (int i = 0; i < 5; ++i) answer({audioAnswer(4800)});
    engine->speak(kFive, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    // Right after speak, only sentences 0, 1 and 2 are in flight: the current one and two ahead.
    EXPECT_EQ(engine->streamIndexes(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(rig.http.requestCount(), 3u);
    std::vector<std::vector<std::int64_t>> windows;
    std::size_t mostHeld = 0;
    // Each round finishes one pending item, a buffer or a marker. While a sentence is still
    // current, it records which streams are open.
    while (engine->state().hasSentence()) {
        mostHeld = std::max(mostHeld, engine->heldAudioBytes());
        ASSERT_TRUE(out()->finishNext());
        rig.main.advanceUntilIdle();
        if (engine->state().hasSentence()) windows.push_back(engine->streamIndexes());
    }
    // Every sentence is in flight for its buffer, then its marker.
    EXPECT_EQ(engine->state(), State::finished());
    EXPECT_EQ(rig.http.requestCount(), 5u);
    // Held audio never exceeds three sentences' worth, 3 × 4800 bytes.
    EXPECT_LE(mostHeld, 3u * 4800u);
    for (const auto& w : windows) EXPECT_LE(w.size(), 3u);
    // After sentence 0 ends the window slides to 1, 2, 3, and at the very end only sentence 4 is
    // left.
    EXPECT_NE(std::find(windows.begin(), windows.end(), std::vector<std::int64_t>{1, 2, 3}), windows.end());
    EXPECT_NE(std::find(windows.begin(), windows.end(), std::vector<std::int64_t>{4}), windows.end());
}

TEST_F(CloudVoiceTest, APrefetchFailureIsSilentUntilItsSentenceFailsAgainAsCurrent) {
    // Consumed in request order: sentence 0, the prefetch of 1 (fails), sentence 2, then the retry
    // of 1 once it is current.
    answer({audioAnswer(4800), FakeHttpAnswer::text(401, "no"), audioAnswer(4800), FakeHttpAnswer::text(401, "still no")});
    engine->speak("One. Two. Three.", "coral", 0.5f);
    rig.main.advanceUntilIdle();
    EXPECT_TRUE(rig.errors.empty());
    EXPECT_EQ(engine->streamIndexes(), (std::vector<std::int64_t>{0, 2}));  // the failed one is dropped
    // The prefetch failure is only logged, with its body hidden as "<private>".
    EXPECT_TRUE(rig.logs->contains("openai stream failed (sentence 1): HTTP 401: <private>"));
    playOut();  // sentence 0 ends; sentence 1 is asked for again and fails again
    EXPECT_EQ(rig.http.requestCount(), 4u);
    // When the retried sentence fails, the reading ends idle with that error, and sentence 2's
    // fetched audio is never played.
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"loading 0", "speaking 0", "loading 1", "idle", "error: HTTP 401: still no"}));
}

TEST_F(CloudVoiceTest, StopDuringAFetchIsSilentAndDropsLateBuffers) {
    // 9600 bytes is two 100 ms buffers, and with 50 ms between chunks the body is still arriving
    // at 60 ms.
    auto slow = audioAnswer(9600);
    slow.chunkDelay = 50ms;
    answer({slow});
    engine->speak("Only sentence.", "coral", 0.5f);
    rig.main.advance(60ms);  // the first buffer plays
    ASSERT_EQ(engine->state().kind, State::Case::speaking);
    engine->stop();
    rig.main.advanceUntilIdle();
    // Stopping mid-body gives idle with no error. The aborted stream logs neither completion nor
    // failure.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "speaking 0", "idle"}));
    EXPECT_TRUE(rig.errors.empty());
    EXPECT_FALSE(engine->audioEngineRunning());
    EXPECT_EQ(rig.http.abortedStreams(), 1u);
    EXPECT_FALSE(rig.logs->contains("stream failed"));
    EXPECT_FALSE(rig.logs->contains("stream done"));
}

TEST_F(CloudVoiceTest, PauseWhileLoadingDoesNothingAndTheFirstBufferStillPlays) {
    auto late = audioAnswer(4800);
    // The delay holds back the whole answer for 100 ms.
    late.delay = 100ms;
    answer({late});
    engine->speak("Only sentence.", "coral", 0.5f);
    rig.main.advanceUntilIdle();
    ASSERT_EQ(engine->state().kind, State::Case::speaking);  // advanceUntilIdle ran the delay
    // The first reading only showed that advanceUntilIdle runs the delay. Events are reset before
    // the real check.
    rig.events.clear();

    answer({late});
    engine->speak("Only sentence.", "coral", 0.5f);
    rig.main.advance(50ms);
    // 50 ms in, no answer has arrived yet, and pause leaves the loading state untouched.
    engine->pause();
    EXPECT_EQ(engine->state(), State::loading(0, 1, "Only sentence."));
    rig.main.advance(60ms);
    // At 110 ms the answer has arrived, and its buffer plays despite the earlier pause.
    EXPECT_EQ(engine->state(), State::speaking(0, 1, "Only sentence."));
    EXPECT_TRUE(out()->isPlaying());
}

TEST_F(CloudVoiceTest, PauseResumeAndASkipWhilePausedThatResumesByItself) {
    answer({audioAnswer(4800), audioAnswer(4800)});
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    // Pause keeps the sentence and its count and stops the output; resume starts it again.
    engine->pause();
    EXPECT_EQ(engine->state(), State::paused(0, 2, "First sentence here."));
    EXPECT_FALSE(out()->isPlaying());
    engine->resume();
    EXPECT_EQ(engine->state(), State::speaking(0, 2, "First sentence here."));
    EXPECT_TRUE(out()->isPlaying());
    engine->pause();
    engine->skipForwardSentence();
    // Sentence 1 was fetched ahead: its buffer starts the player again.
    EXPECT_EQ(engine->state(), State::speaking(1, 2, "Second sentence here."));
    EXPECT_TRUE(out()->isPlaying());
    // Still two requests: sentence 1's audio came from the prefetch.
    EXPECT_EQ(rig.http.requestCount(), 2u);
}

TEST_F(CloudVoiceTest, EarlierEndMarkersDoNotMovePlaybackOn) {
    // Sentence 0 fully received: its buffer and its end marker wait in the output.
    answer({audioAnswer(4800), audioAnswer(4800)});
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    // Pending are sentence 0's buffer and its end marker.
    ASSERT_EQ(out()->pendingCount(), 2u);

    // A skip back on sentence 0 replays it from the kept buffers, with no request.
    engine->skipBack(15);
    rig.main.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(0, 2, "First sentence here."));
    EXPECT_EQ(engine->currentIndex(), 0);
    EXPECT_EQ(rig.http.requestCount(), 2u);

    // Stop and speak in one turn: the stopped markers belong to the old reading.
    answer({audioAnswer(4800), audioAnswer(4800)});
    // Stop and speak run without the executor in between, so the old markers can only complete
    // after the new reading has started.
    engine->stop();
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(0, 2, "First sentence here."));
    EXPECT_EQ(engine->currentIndex(), 0);
}

TEST_F(CloudVoiceTest, AnAnswerWithoutAudioStillMovesOn) {
    // Both sizes hold no whole 16-bit sample.
    for (std::size_t bytes : {0u, 1u}) {
        SCOPED_TRACE(bytes);
        // Ends the previous case's reading before the next one starts.
        engine->stop();
        rig.events.clear();
        answer({audioAnswer(bytes), audioAnswer(4800)});
        engine->speak(kTwo, "coral", 0.5f);
        rig.main.advanceUntilIdle();
        ASSERT_NE(out(), nullptr);
        // The only item scheduled is a 24-frame marker.
        EXPECT_EQ(rig.scheduledFrames(*engine), (std::vector<std::uint32_t>{24}));
        playOut();
        // Sentence 0 never reports speaking, since there was no audio, yet its marker still moves
        // the reading on to sentence 1.
        EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "loading 1", "speaking 1", "finished"}));
    }
}

TEST_F(CloudVoiceTest, AnOutputThatCannotStart) {
    // Every attempt to open the output fails with this error from now on.
    rig.output.failOpenWith(platform::Error::make("audio", 1, "noServer", "Connection refused"));
    // On the first buffer: the reading ends, with no error passed on.
    answer({audioAnswer(4800)});
    engine->speak("Only sentence.", "coral", 0.5f);
    rig.main.advanceUntilIdle();
    // The failure ends the reading as idle then finished, and is only logged at error level.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"loading 0", "idle", "finished"}));
    EXPECT_TRUE(rig.errors.empty());
    EXPECT_TRUE(rig.logs->contains("audioEngine start failed: Connection refused", platform::LogLevel::error));

    // On resume: logged, and nothing else changes.
    rig.logs->clear();
    rig.events.clear();
    auto late = audioAnswer(4800);
    late.delay = 1s;
    answer({late});
    engine->speak("Only sentence.", "coral", 0.5f);
    // The test relies on runUntilIdle not running the 1 s delay, so the reading is still loading
    // at resume.
    rig.main.runUntilIdle();
    // resume tries to start the output again; the failure is logged and the state stays loading.
    engine->resume();
    EXPECT_EQ(engine->state().kind, State::Case::loading);
    EXPECT_FALSE(engine->audioEngineRunning());
    EXPECT_TRUE(rig.logs->contains("audioEngine start failed: Connection refused", platform::LogLevel::error));
}

TEST_F(CloudVoiceTest, SkipBySecondsEstimatesFromTheStoredRate) {
    // "X", 128 "x" and "." make 130 characters.
    const std::string s130 = "X" + std::string(128, 'x') + ".";
    const std::string text = "Start. " + s130 + " End.";
    struct Case {
        float rate;
        double seconds;
        std::int64_t lands;
    };
    // At 0.5 the 130-character sentence counts 10 s; at 0.02 the divisor is 1.
    for (const auto& c : {Case{0.5f, 10, 1}, Case{0.5f, 10.5, 2}, Case{0.02f, 130, 1}, Case{0.02f, 131, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " " << c.seconds);
        // No answers are queued: the skip works from the text and the rate given to speak,
        // starting at sentence 0.
        engine->speak(text, "coral", c.rate);
        engine->skipForward(c.seconds);
        // Exactly 10 s at 0.5 still lands on the 130-character sentence; anything more passes it
        // onto "End.".
        EXPECT_EQ(engine->currentIndex(), c.lands);
    }
}

TEST_F(CloudVoiceTest, SkipsPastTheEndFinish) {
    answer({audioAnswer(4800), audioAnswer(4800)});
    engine->speak(kTwo, "coral", 0.5f);
    rig.main.advanceUntilIdle();
    engine->skipForwardSentence();
    rig.events.clear();
    // The first skip reached the last sentence, so this one runs past the end.
    engine->skipForwardSentence();
    EXPECT_EQ(rig.events, (std::vector<std::string>{"idle", "finished"}));
    EXPECT_FALSE(engine->audioEngineRunning());
}

TEST_F(CloudVoiceTest, OutputGoesToThePreferredDeviceReadAtEachStart) {
    // The UIDs "usb-headset" and "builtin" map to devices 7 and 9.
    rig.hardware.setDevices({{7, "usb-headset", "Headset", platform::AudioTransport::usb, 0, 2},
                             {9, "builtin", "Speakers", platform::AudioTransport::builtIn, 0, 2}});
    struct Case {
        std::optional<std::string> preferred;
        std::optional<platform::AudioDeviceID> device;
    };
    // An unknown UID keeps the device the last start chose.
    for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"usb-headset", 7}, Case{"builtin", 9},
                          Case{"gone", 9}}) {
        SCOPED_TRACE(c.preferred.value_or("(none)"));
        // The preference is only set, never cleared, so later cases keep the last value they do
        // not replace. With none set, the output opens with no device.
        if (c.preferred)
            rig.defaults.set(CloudVoiceEngine::kPreferredOutputKey, *c.preferred);
        answer({audioAnswer(4800)});
        engine->speak("Only sentence.", "coral", 0.5f);
        rig.main.advanceUntilIdle();
        ASSERT_NE(out(), nullptr);
        EXPECT_EQ(out()->options().device, c.device);
        // The output always opens at 24 kHz mono.
        EXPECT_EQ(out()->options().sampleRate, 24000);
        EXPECT_EQ(out()->options().channels, 1u);
    }
}

TEST_F(CloudVoiceTest, VoiceDisplayNameOfTheSharedRule) {
    // The OpenAI voice has its own rule; the shared one is reached through the base.
    CloudVoiceEngine& base = *engine;
    // The qualified call bypasses the override. No name or an empty one gives "Not set"; otherwise
    // up to 8 characters are kept and an ellipsis added.
    EXPECT_EQ(base.CloudVoiceEngine::voiceDisplayName(std::nullopt), "Not set");
    EXPECT_EQ(base.CloudVoiceEngine::voiceDisplayName(""), "Not set");
    EXPECT_EQ(base.CloudVoiceEngine::voiceDisplayName("abc"), "abc…");
    EXPECT_EQ(base.CloudVoiceEngine::voiceDisplayName("0123456789"), "01234567…");
}

TEST(CloudVoiceErrorMessage, CleansACutBody) {
    // CRs are dropped and LFs become spaces. An incomplete UTF-8 sequence at the end is cut off, a
    // complete one is kept, and an invalid lead byte anywhere turns the whole body into
    // "<non-utf8>".
    EXPECT_EQ(CloudVoiceEngine::errorMessage("a\r\nb\nc"), "a b c");
    EXPECT_EQ(CloudVoiceEngine::errorMessage("caf\xc3"), "caf");          // cut inside "é"
    EXPECT_EQ(CloudVoiceEngine::errorMessage("x\xe2\x82"), "x");           // cut inside "€"
    EXPECT_EQ(CloudVoiceEngine::errorMessage("ok \xe2\x82\xac"), "ok \u20ac");
    EXPECT_EQ(CloudVoiceEngine::errorMessage("\xff ok"), "<non-utf8>");
    EXPECT_EQ(CloudVoiceEngine::errorMessage(""), "");
}

}  // namespace
}  // namespace parlowen
