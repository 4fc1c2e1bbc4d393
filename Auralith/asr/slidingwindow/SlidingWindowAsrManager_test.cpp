/*
 * Tests for the sliding-window manager, which drive it through the fixture: each test streams
 * sample ranges, runs the executor and then checks three things, the updates drained from the
 * update stream, the inputs recorded for each "sw_preprocessor" prediction, and the log lines. At
 * 16 kHz, one second is 16,000 samples and one 80 ms frame is 1,280 samples, so window edges can
 * be traced from the config. Texts are built with `ids(a, b)`, and `finish` is expected to return
 * confirmed and volatile text joined. Failures are injected into the media converter and into
 * model predictions to exercise recovery.
 */
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"

#include <gtest/gtest.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/slidingwindow/testing/SlidingWindowFixture.h"

namespace auralith {
namespace {

using SlidingWindowTest = testing::SlidingWindowFixture;

using namespace platform::ml;
using namespace ::auralith::testing;
using platform::Result;
using Update = SlidingWindowTranscriptionUpdate;

// Pins the presets field by field. The named constructors keep 10 s left, 2 s right and 10 s
// minimum context. The hypothesis length comes out as 0.75 for a 1.5 s chunk and 1.0 for a 4 s
// chunk.
TEST(SlidingWindowAsrConfigTest, PresetsAndNamedConstructors) {
    EXPECT_EQ(SlidingWindowAsrConfig::defaultValue(), (SlidingWindowAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
    EXPECT_EQ(SlidingWindowAsrConfig::shortContext(), (SlidingWindowAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
    EXPECT_EQ(SlidingWindowAsrConfig::withChunkAndThreshold(1.5, 0.7),
              (SlidingWindowAsrConfig{1.5, 0.75, 10.0, 2.0, 10.0, 0.7}));
    EXPECT_EQ(SlidingWindowAsrConfig::withThresholdAndChunk(0.7, 4.0),
              (SlidingWindowAsrConfig{4.0, 1.0, 10.0, 2.0, 10.0, 0.7}));
}

// Each description has a fixed prefix. The three wrapping cases append the cause's description
// ("boom"), and the stream case appends `caseName` of the source.
TEST(SlidingWindowAsrErrorTest, Descriptions) {
    const platform::Error cause = platform::Error::make("X", 1, "x", "boom");
    EXPECT_EQ(toError(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system)).description,
              "A stream already exists for source: system");
    EXPECT_EQ(toError(SlidingWindowAsrError::audioBufferProcessingFailed(cause)).description,
              "Audio buffer processing failed: boom");
    EXPECT_EQ(toError(SlidingWindowAsrError::audioConversionFailed(cause)).description, "Audio conversion failed: boom");
    EXPECT_EQ(toError(SlidingWindowAsrError::modelProcessingFailed(cause)).description, "Model processing failed: boom");
    EXPECT_EQ(toError(SlidingWindowAsrError::invalidConfiguration("bad")).description, "Invalid configuration: bad");
    EXPECT_EQ(toError(SlidingWindowAsrError::modelsNotLoaded()).description, "ASR models have not been loaded");
    EXPECT_EQ(toError(SlidingWindowAsrError::bufferOverflow()).description, "Audio buffer overflow occurred");
}

// Default preset: 15 s chunk = 240,000 samples, 10 s left = 160,000, 2 s right = 32,000. The first
// window needs chunk plus right context, 17 s = 272,000 samples, so one sample short must produce
// nothing.
TEST_F(SlidingWindowTest, DefaultPresetWindowsStartAtTheirStreamPositions) {
    auto manager = started(SlidingWindowAsrConfig::defaultValue());
    EXPECT_TRUE(logs_->contains("Initialized SlidingWindowAsrManager with config: chunk=15.0s left=10.0s right=2.0s"));
    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, 271999);
    EXPECT_TRUE(drain(updates).empty());  // nothing before 17 s
    feed(*manager, 271999, 272000);
    auto first = drain(updates);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, ids(1, 211));
    EXPECT_TRUE(first[0].isConfirmed);  // 0.9 >= 0.85 after 17 s
    EXPECT_NEAR(first[0].confidence, 0.9f, 1e-5);

    // The second chunk is [240,000, 480,000). It needs right context to 512,000 (32 s) and left
    // context back to 80,000. 80,000 / 1,280 = 62.5 frames, so the timing shift is the 62 whole
    // frames.
    feed(*manager, 272000, 511999);
    EXPECT_TRUE(drain(updates).empty());  // the second window needs 32 s
    feed(*manager, 511999, 512000);
    auto second = drain(updates);
    ASSERT_EQ(second.size(), 1u);
    // [80,000, 512,000): stream frame 212 first (after the carried token 211),
    // stamped with the window's 62-frame shift.
    EXPECT_EQ(second[0].text, ids(213, 399));
    ASSERT_FALSE(second[0].tokenTimings.empty());
    EXPECT_NEAR(second[0].tokenTimings[0].startTime, 211 * 0.08, 1e-6);
    EXPECT_EQ(second[0].tokenIds.front(), 213);
    // `tokens()` gives the text piece of each id; here the piece carries its leading space.
    EXPECT_EQ(second[0].tokens().front(), " w213");
    EXPECT_EQ(manager->confirmedTranscript(), ids(1, 211));
    EXPECT_EQ(manager->volatileTranscript(), ids(213, 399));
    // The second window was low enough to stay volatile, and `finish` still returns it after the
    // confirmed text.
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 399));
}

// framedAudio(512000) is exactly 32 s, enough for two windows and no more.
TEST_F(SlidingWindowTest, WindowsAreCutAcrossBuffersOfAnySize) {
    // Odd buffer sizes put window edges inside buffers; some buffers carry
    // spare room, and some carry nothing at all. The text follows the
    // samples, so a window cut in the wrong place shows; so does its audio.
    auto manager = started(SlidingWindowAsrConfig::defaultValue());
    auto updates = manager->transcriptionUpdates();
    const auto audio = framedAudio(512000);
    const auto format = platform::PcmFormat::float32(16000, 1);
    std::size_t at = 0;
    for (int i = 0; at < audio.size(); ++i) {
        // Buffers of 4,093 samples, with every third one 7,001, so no window edge falls on a
        // buffer boundary.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(i % 3 == 2 ? 7001 : 4093, audio.size() - at));
        // Every fourth buffer has three times the capacity it fills; only `setFrameLength` samples
        // may be read.
        platform::PcmBuffer buffer(format, i % 4 == 1 ? 3 * n : n);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannel(0));
        buffer.setFrameLength(n);
        manager->streamAudio(std::move(buffer));
        // A buffer with capacity but no frame length set, which must add no samples.
        if (i % 5 == 0) manager->streamAudio(platform::PcmBuffer(format, 16));
        at += n;
    }
    ex_.runUntilIdle();
    const auto got = drain(updates);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, ids(1, 211));
    EXPECT_EQ(got[1].text, ids(213, 399));
    const auto calls = runtime_->predictions("sw_preprocessor");
    ASSERT_EQ(calls.size(), 2u);
    // The second window's audio must be 432,000 samples (27 s), starting at stream sample 80,000.
    const auto second = *calls[1].inputs.at("audio_signal").multiArrayIf();
    ASSERT_EQ(second.count(), 432000);
    std::int64_t mismatched = 0;  // the window [80,000, 512,000) sample for sample
    for (std::int64_t i = 0; i < 432000; ++i)
        if (second.getLogical(i) != audio[static_cast<std::size_t>(80000 + i)]) ++mismatched;
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 399));
}

// Short preset: 11 s chunk = 176,000 samples with 2 s left and 2 s right context, so the first
// window is ready at 13 s = 208,000 samples.
TEST_F(SlidingWindowTest, ShortContextWindowsArePaddedAndShifted) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, 208000);
    auto first = drain(updates);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, ids(1, 161));
    auto calls = runtime_->predictions("sw_preprocessor");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inputs.at("audio_signal").multiArrayIf()->shape(), (Shape{1, 240000}));  // padded to 15 s
    // 208,000 / 1,280 = 162.5 frames, rounded up to 163 frames = 208,640 samples, even though the
    // signal is padded to 240,000.
    EXPECT_EQ(calls[0].inputs.at("audio_length").multiArrayIf()->get(0), 208640);               // whole frames of real audio

    // The second chunk [176,000, 352,000) needs right context to 384,000 (24 s). Its window
    // [144,000, 384,000) is exactly 15 s, so there is no padding and `audio_length` is the full
    // 240,000.
    feed(*manager, 208000, 384000);
    auto second = drain(updates);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, ids(163, 299));  // [144,000, 384,000)
    // 144,000 / 1,280 = 112.5 frames, so the window shift is 112 frames, added to the token's
    // frame in the window.
    EXPECT_NEAR(second[0].tokenTimings[0].startTime, (49 + 112) * 0.08, 1e-6);
    calls = runtime_->predictions("sw_preprocessor");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].inputs.at("audio_length").multiArrayIf()->get(0), 240000);
}

TEST_F(SlidingWindowTest, FlushRecognisesTheRestWithoutRightContext) {
    struct Case {
        std::size_t samples;
        std::vector<std::string> texts;
        std::string reason;
    };
    // 80,000 and 144,000 samples (5 s and 9 s) never reach the 17 s needed for a window, so
    // `finish` recognises all of it. 320,000 samples (20 s) gets one full window and then flushes
    // the 3 s after it.
    for (const Case& c : {Case{80000, {ids(1, 61)}, "insufficient context (5.0s)"},
                          Case{320000, {ids(1, 211), ids(213, 249)}, "low confidence"},
                          Case{144000, {ids(1, 111)}, "insufficient context (9.0s)"}}) {
        SCOPED_TRACE(c.samples);
        logs_->clear();
        runtime_->clearRecords();
        auto manager = started(SlidingWindowAsrConfig::defaultValue());
        auto updates = manager->transcriptionUpdates();
        feed(*manager, 0, c.samples);
        auto text = run(manager->finish());
        std::vector<std::string> texts;
        auto got = drain(updates);
        for (const auto& u : got) texts.push_back(u.text);
        EXPECT_EQ(texts, c.texts);
        ASSERT_FALSE(got.empty());
        // A last window is zero-padded to 15 s: the flush never has right context.
        EXPECT_EQ(runtime_->predictions("sw_preprocessor").back().inputs.at("audio_signal").multiArrayIf()->shape()[1], 240000);
        // Below 160,000 samples the context is under `minContextForConfirmation` (10 s), so the
        // flush stays volatile whatever its confidence.
        if (c.samples < 160000) {
            EXPECT_FALSE(got.back().isConfirmed);
            EXPECT_TRUE(logs_->contains("): " + c.reason + " - updated volatile"));
        }
        // The expected final text ends at the last id of a single flush, or at 249 when two
        // windows ran.
        EXPECT_EQ(text.value(), ids(1, c.texts.size() == 1 ? std::stoi(c.texts[0].substr(c.texts[0].rfind('w') + 1))
                                                            : 249));
    }
}

// The first window's confidence is 0.9, so a threshold of 0.85 confirms it and 0.95 does not. The
// logged context is the 17 s heard so far.
TEST_F(SlidingWindowTest, ConfirmationNeedsConfidenceAndContext) {
    // (threshold, confirmed, debug reason)
    for (auto [threshold, confirmed] : {std::pair{0.85, true}, std::pair{0.95, false}}) {
        SCOPED_TRACE(threshold);
        logs_->clear();
        auto manager = started(SlidingWindowAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, threshold});
        auto updates = manager->transcriptionUpdates();
        feed(*manager, 0, 272000);
        auto got = drain(updates);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].isConfirmed, confirmed);
        EXPECT_TRUE(logs_->contains(confirmed ? ", 17.0s context): promoted to confirmed; new volatile 'w1 w3"
                                              : "): low confidence - updated volatile 'w1 w3"));
        EXPECT_TRUE(logs_->contains("Chunk 1: 'w1 w3"));
        // Cancel and drain the executor before the next case so that no loop of this manager still
        // runs.
        manager->cancel();
        ex_.runUntilIdle();
    }
}

// Zeros are fed in one-second buffers up to the 13 s the short preset needs for a window.
TEST_F(SlidingWindowTest, SilentWindowGetsLowConfidenceAndStillSendsAnUpdate) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto updates = manager->transcriptionUpdates();
    for (std::size_t at = 0; at < 208000; at += 16000) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(16000, 208000 - at));
        platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), n);
        buffer.setFrameLength(n);  // zeros
        manager->streamAudio(std::move(buffer));
    }
    ex_.runUntilIdle();
    auto got = drain(updates);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "");
    // A window with no tokens still sends an update, with confidence 0.1, which is under the 0.8
    // threshold.
    EXPECT_FLOAT_EQ(got[0].confidence, 0.1f);
    EXPECT_FALSE(got[0].isConfirmed);
    EXPECT_EQ(manager->volatileTranscript(), "");
}

// Windows tile the stream, so no window's text drops out of the transcripts,
// whether the window after it is confirmed or not.
TEST_F(SlidingWindowTest, AnUnconfirmedWindowDoesNotLoseThePreviousText) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    // 384,000 samples is two short-preset windows: the first confirmed, the second volatile.
    feed(*manager, 0, 384000);
    EXPECT_EQ(manager->confirmedTranscript(), ids(1, 161));
    EXPECT_EQ(manager->volatileTranscript(), ids(163, 299));
    // A silent third window (confidence 0.1): the second's text is kept.
    std::vector<float> silence(176000, 0.0f);
    // 11 s more reaches 35 s = 560,000 samples, the third window's right-context end.
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 176000);
    buffer.setFrameLength(176000);
    manager->streamAudio(std::move(buffer));
    ex_.runUntilIdle();
    // The unconfirmed silent window replaces the volatile text. The earlier volatile text is moved
    // into the confirmed text rather than lost.
    EXPECT_EQ(manager->confirmedTranscript(), ids(1, 161) + " " + ids(163, 299));
    EXPECT_EQ(manager->volatileTranscript(), "");
}

TEST_F(SlidingWindowTest, OnlyTheLastUpdateStreamIsFed) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto first = manager->transcriptionUpdates();
    auto second = manager->transcriptionUpdates();
    // Only `second`, the stream made last, receives the first window's update.
    feed(*manager, 0, 208000);
    EXPECT_TRUE(drain(first).empty());
    EXPECT_EQ(drain(second).size(), 1u);
    // The first stream's consumer stops: the clearing job forgets the current stream.
    first.stopConsuming();
    ex_.runUntilIdle();
    feed(*manager, 208000, 384000);
    // No stream is fed now, so the window at 384,000 samples reaches nobody until a new stream is
    // asked for.
    EXPECT_TRUE(drain(second).empty());
    auto third = manager->transcriptionUpdates();
    feed(*manager, 384000, 560000);
    EXPECT_EQ(drain(third).size(), 1u);
}

TEST_F(SlidingWindowTest, FinishCancelAndStartRules) {
    {
        // A manager that was never initialised finishes with empty text and refuses `start` with
        // the ASR error notInitialized.
        auto never = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::defaultValue(), dependencies());
        EXPECT_EQ(run(never->finish()).value(), "");
        EXPECT_TRUE(logs_->contains("Final transcription: 0 characters"));
        auto refused = run(never->start(AudioSource::system));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isASRError(refused.error(), ASRError::Case::notInitialized));
    }
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    // A second `start` fails while the loop runs, and the source stays as first started.
    auto again = run(manager->start(AudioSource::system));
    ASSERT_FALSE(again);  // one loop reads the input
    EXPECT_EQ(manager->audioSource(), AudioSource::microphone);

    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, 208000);
    manager->cancel();
    feed(*manager, 208000, 384000);  // dropped
    // Only the window recognised before `cancel` is in the final text; no flush of later audio
    // runs.
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 161));
    EXPECT_EQ(drain(updates).size(), 1u);
    EXPECT_TRUE(logs_->contains("SlidingWindowAsrManager cancelled"));
    // Cancellation is logged as a plain notice, neither as an error with a cause nor as a model
    // failure.
    for (const auto& line : logs_->lines()) EXPECT_EQ(line.message.find("cancelled:"), std::string::npos);
    EXPECT_FALSE(logs_->contains("Model processing error"));
}

TEST_F(SlidingWindowTest, ResetStartsTheStreamAgainWhileTheLoopReads) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto updates = manager->transcriptionUpdates();
    // 300,000 samples gives one window (208,000 samples) and leaves the rest buffered.
    feed(*manager, 0, 300000);
    EXPECT_EQ(manager->volatileTranscript(), ids(1, 161));
    run(manager->reset());
    EXPECT_TRUE(logs_->contains("SlidingWindowAsrManager reset for source: microphone"));
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    // Stream positions restart at 0 and the decoder is fresh: the same audio
    // gives the same first window.
    feed(*manager, 0, 208000);
    auto got = drain(updates);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].text, ids(1, 161));
    // `finish` flushes the samples left after the reset's first window, which extends the text to
    // 163.
    EXPECT_EQ(run(manager->finish()).value(), ids(1, 163));
}

TEST_F(SlidingWindowTest, AFailedConversionDropsOneBuffer) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto updates = manager->transcriptionUpdates();
    media_.failConverterCreation(platform::Error::make("Fake", 3, "gate", "gate closed"));
    // A 48 kHz buffer needs conversion, which fails; then 16 kHz audio goes on.
    platform::PcmBuffer odd(platform::PcmFormat::float32(48000, 1), 4800);
    odd.setFrameLength(4800);
    manager->streamAudio(std::move(odd));
    ex_.runUntilIdle();
    media_.failConverterCreation(std::nullopt);
    EXPECT_TRUE(logs_->contains("Audio buffer processing error: Audio buffer processing failed: "));
    EXPECT_TRUE(logs_->contains("Recovering from audio buffer error"));
    // Feeding from position 0 gives the same first window as a fresh stream, which shows the
    // failed buffer left no samples behind.
    feed(*manager, 0, 208000);
    auto got = drain(updates);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, ids(1, 161));
}

TEST_F(SlidingWindowTest, AFailedWindowResetsTheDecoderState) {
    auto manager = started(SlidingWindowAsrConfig::shortContext());
    auto updates = manager->transcriptionUpdates();
    feed(*manager, 0, 208000);
    // Only the next encoder prediction fails, which is the second window's.
    runtime_->failPredictions("sw_encoder", platform::Error::make("Fake", 4, "boom", "encoder down"), 1);
    feed(*manager, 208000, 384000);  // the second window fails
    EXPECT_TRUE(logs_->contains("Model processing error: Model processing failed: encoder down"));
    EXPECT_TRUE(logs_->contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(logs_->contains("Successfully reset decoder state during error recovery"));
    // The third chunk [352,000, 528,000) has left context from 320,000 = 250 whole frames and
    // right context to 560,000.
    feed(*manager, 384000, 560000);  // [320,000, 560,000), fresh state
    auto got = drain(updates);
    ASSERT_EQ(got.size(), 2u);
    // Without the carried token the window starts at its own first token
    // frame (stream frame 250); the overlap with the earlier output is removed.
    EXPECT_EQ(got[1].text.substr(0, 4), "w251");
}

}  // namespace
}  // namespace auralith
