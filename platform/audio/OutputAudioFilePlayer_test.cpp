/*
 * Tests a file player that plays through an audio output. Each test writes a 440 Hz tone file into
 * a temporary directory and opens it through the factory. Playback is then driven either by
 * completing buffers by hand on the fake output's last stream, or by output doubles that refuse
 * every buffer or play each one at once. A feeder thread schedules the buffers, and the tests poll
 * for its effects against a deadline. The finish handler counts end reports and keeps the last
 * success flag; the tests check that flag alongside frame counts and player state.
 */
#include "platform/audio/OutputAudioFilePlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/audio/AllocationProbe.h"
#include "platform/audio/AudioFile.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioOutput.h"

namespace platform {
namespace {

// Sample rate of the written tone and of every expected frame count: one second is 22050 frames.
constexpr double kRate = 22050;

// Waits for something another thread does (the feeder), never for a fixed time.
template <class P>
bool eventually(P done) {
    // A generous deadline, so a stuck feeder fails the expectation instead of hanging the test
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Busy-waits with yields, so the check runs again as soon as the feeder has moved on.
        std::this_thread::yield();
    }
    return true;
}

std::filesystem::path writeTone(const std::filesystem::path& path, double seconds, AudioFileType type) {
    auto writer = AudioFileWriter::create(path, type, kRate, 1, PcmSampleType::float32);
    EXPECT_TRUE(writer) << writer.error().description;
    // Truncates toward zero: 1.0 s gives 22050 frames, 0.5 s gives 11025.
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    PcmBuffer tone(PcmFormat::float32(kRate, 1), frames);
    tone.setFrameLength(frames);
    // A mono sine at half scale, which keeps each sample well inside [-1, 1].
    for (std::uint32_t i = 0; i < frames; ++i) tone.floatChannel(0)[i] = 0.5f * std::sin(2 * M_PI * 440 * i / kRate);
    EXPECT_TRUE(writer->write(tone));
    EXPECT_TRUE(writer->close());
    return path;
}

class OutputAudioFilePlayerTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    FakeAudioOutput output;
    OutputAudioFilePlayerFactory factory{output};
    std::atomic<int> reports{0};
    std::atomic<bool> lastReport{false};
    // Run by the end report (on the feeder thread) before it is counted.
    std::function<void()> onReport;

    std::unique_ptr<AudioFilePlayer> open(double seconds) { return open(seconds, factory); }
    std::unique_ptr<AudioFilePlayer> open(double seconds, OutputAudioFilePlayerFactory& on) {
        // Every open writes the same tone.caf, replacing any earlier file of this fixture.
        auto player = on.open(writeTone(dir / "tone.caf", seconds, AudioFileType::caf));
        EXPECT_TRUE(player);
        (*player)->setFinishHandler([this](bool ok) {
            // The hook runs first, so anything it sets is visible once a waiter sees the count
            // change.
            if (onReport) onReport();
            // Set before the increment, so a test that sees reports change reads this report's
            // flag.
            lastReport = ok;
            ++reports;
        });
        return std::move(*player);
    }
    // Plays every buffer out until the end is reported; the frames played.
    std::size_t playToEnd() {
        // Returns 0 when no stream has been opened yet, for example after play failed.
        auto* s = output.lastStream();
        if (!s) return 0;
        const auto before = s->playedFrames();
        const int reportsBefore = reports;
        EXPECT_TRUE(eventually([&] {
            // Completes pending buffers one at a time until a report arrives or none is pending;
            // eventually retries while the feeder schedules more.
            while (reports == reportsBefore && s->finishNext()) {
            }
            return reports > reportsBefore;
        }));
        // Played frames are measured from the start of this call, so frames played before a seek
        // are not counted.
        return static_cast<std::size_t>(s->playedFrames() - before);
    }
};

TEST_F(OutputAudioFilePlayerTest, PlaysToTheEndReportsSuccessAndRewinds) {
    auto player = open(1.0);
    EXPECT_DOUBLE_EQ(player->duration(), 1.0);
    ASSERT_TRUE(player->prepareToPlay());
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    const std::size_t frames = playToEnd();
    // The whole one-second file, within 5% (about 1100 frames).
    EXPECT_NEAR(static_cast<double>(frames), kRate, 0.05 * kRate);
    EXPECT_TRUE(lastReport);
    EXPECT_FALSE(player->isPlaying());
    // After the end the position is back at the start.
    EXPECT_EQ(player->currentTime(), 0);
    EXPECT_EQ(output.lastStream()->options().sinkName, std::nullopt);  // the default output
}

TEST_F(OutputAudioFilePlayerTest, TheRateShortensPlaybackOnlyWhenEnabled) {
    auto player = open(2.0);
    player->setRate(1.5f);  // not enabled yet
    player->setEnableRate(true);
    // The rate reads back as 2.0 here, so a request of 2.5 is limited to 2.0.
    player->setRate(2.5f);
    EXPECT_EQ(player->rate(), 2.0f);
    player->setRate(1.5f);
    ASSERT_TRUE(player->play());
    // Two seconds at 1.5x is 44100 / 1.5 = 29400 frames.
    EXPECT_NEAR(static_cast<double>(playToEnd()), 2 * kRate / 1.5, 0.05 * kRate);
}

TEST_F(OutputAudioFilePlayerTest, PauseHoldsAndASeekPlaysOnlyTheRest) {
    auto player = open(1.0);
    ASSERT_TRUE(player->play());
    auto* stream = output.lastStream();
    // Waits for the feeder to have scheduled at least two buffers.
    ASSERT_TRUE(eventually([&] { return stream->pendingCount() >= 2; }));
    stream->finishNext();
    stream->finishNext();
    // Each completed buffer advances the position by kBufferFrames / kRate seconds.
    const double expected = 2.0 * OutputAudioFilePlayerFactory::kBufferFrames / kRate;
    EXPECT_NEAR(player->currentTime(), expected, 1e-6);
    player->pause();
    // finishNext returns false while the stream is paused.
    EXPECT_FALSE(stream->finishNext());  // nothing plays while paused
    EXPECT_NEAR(player->currentTime(), expected, 1e-6);

    // Seeking to 0.5 s of the 1 s file leaves 11025 frames to play.
    player->setCurrentTime(0.5);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.5);
    ASSERT_TRUE(player->play());
    EXPECT_NEAR(static_cast<double>(playToEnd()), 0.5 * kRate, 0.05 * kRate);
    EXPECT_TRUE(lastReport);
}

TEST_F(OutputAudioFilePlayerTest, CompletionsAllocateNothing) {
    auto player = open(1.0);
    ASSERT_TRUE(player->play());
    auto* stream = output.lastStream();
    ASSERT_TRUE(eventually([&] { return stream->pendingCount() >= 2; }));
    // Counts allocations on this thread from here on; the completions run inside finishNext.
    AllocationProbe probe;  // the completions run on this thread, as on the audio thread
    EXPECT_TRUE(stream->finishNext());
    EXPECT_TRUE(stream->finishNext());
    EXPECT_EQ(probe.count(), 0u);
}

TEST_F(OutputAudioFilePlayerTest, AFileThatIsNotAudioFailsWithADescription) {
    // A text file with an audio extension.
    std::ofstream(dir / "notes.caf") << "not audio at all";
    auto player = factory.open(dir / "notes.caf");
    ASSERT_FALSE(player);
    EXPECT_FALSE(player.error().description.empty());
    // A path that does not exist fails as well.
    EXPECT_FALSE(factory.open(dir / "missing.caf"));
}

// An output whose streams refuse every buffer, as when the sound server goes away.
struct RefusingOutput final : AudioOutput {
    struct Stream final : FakeAudioOutputStream {
        Stream(AudioOutputOptions options, std::atomic<int>& tries) : FakeAudioOutputStream(std::move(options)), tries_(tries) {}
        // Every offer fails and is counted, so the test can tell how often the player retried.
        Status schedule(PcmBuffer, Completion) override {
            ++tries_;
            return fail(Error::make("test", 1, "gone", "The sound server went away"));
        }
        std::atomic<int>& tries_;
    };
    Result<std::unique_ptr<AudioOutputStream>> openStream(AudioOutputOptions options) override {
        return std::unique_ptr<AudioOutputStream>(std::make_unique<Stream>(std::move(options), tries));
    }
    std::atomic<int> tries{0};
};

TEST_F(OutputAudioFilePlayerTest, ARefusedBufferEndsPlaybackWithOneFailureReport) {
    RefusingOutput refusing;
    OutputAudioFilePlayerFactory refusingFactory{refusing};
    auto player = open(2.0, refusingFactory);
    // Preset to true, so a false value can only come from the failure report.
    lastReport = true;
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(eventually([&] { return reports > 0; }));
    player.reset();  // joins the feeder: whatever it would still do has happened
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(lastReport);
    // The player tries once and then stops, without offering the rest of the file.
    EXPECT_EQ(refusing.tries, 1) << "the rest of the file is not offered to a refusing output";
}

// An output that plays each buffer the moment it is scheduled, whether or
// not the stream plays (as an output double in a benchmark does). Buffers
// offered once the end has been reported are only counted, never completed,
// so a player that went on feeding waits for them instead of spinning.
struct ImmediateOutput final : AudioOutput {
    struct Stream final : FakeAudioOutputStream {
        Stream(AudioOutputOptions options, ImmediateOutput& owner)
            : FakeAudioOutputStream(std::move(options)), owner_(owner) {}
        Status schedule(PcmBuffer buffer, Completion completion) override {
            // After the end only counts frames; the completion is never run.
            if (owner_.ended) {
                owner_.framesAfterEnd += buffer.frameLength();
                return ok();
            }
            owner_.frames += buffer.frameLength();
            // The completion runs inside schedule, on the feeder thread.
            if (completion) completion(ScheduledBufferEnd::played);
            return ok();
        }
        ImmediateOutput& owner_;
    };
    Result<std::unique_ptr<AudioOutputStream>> openStream(AudioOutputOptions options) override {
        return std::unique_ptr<AudioOutputStream>(std::make_unique<Stream>(std::move(options), *this));
    }
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> framesAfterEnd{0};
};

TEST_F(OutputAudioFilePlayerTest, AnOutputThatPlaysAtOnceGetsTheFileOnceAndThePlayerRestsAtTheStart) {
    ImmediateOutput immediate;
    OutputAudioFilePlayerFactory immediateFactory{immediate};
    // The report runs on the feeder thread, before it looks at its work again.
    onReport = [&] { immediate.ended = true; };
    // The ended flag is set by the report itself, so buffers offered after the report land in
    // framesAfterEnd.
    auto player = open(1.0, immediateFactory);
    player->setEnableRate(true);
    player->setRate(1.5f);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(eventually([&] { return reports > 0; }));
    EXPECT_TRUE(lastReport);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTime(), 0);
    // One second at 1.5x is 22050 / 1.5 = 14700 frames.
    EXPECT_NEAR(static_cast<double>(immediate.frames), kRate / 1.5, 0.05 * kRate);
    player.reset();  // returns: the feeder rests once the end is reported
    EXPECT_EQ(reports, 1);
    // A feeder that went on decoding after the end would show up here as a nonzero count.
    EXPECT_EQ(immediate.framesAfterEnd, 0u) << "nothing is decoded after the end until the next play";
}

TEST_F(OutputAudioFilePlayerTest, AFailedOutputMakesPlayFail) {
    // Opening a stream fails, so play returns false and the player stays stopped.
    output.failOpenWith(Error::make("test", 1, "noServer", "No sound server"));
    auto player = open(0.5);
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->isPlaying());
}

}  // namespace
}  // namespace platform
