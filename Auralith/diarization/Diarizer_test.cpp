/*
 * Checks the fake diarizer twice: once through the shared diarizer contract and once through
 * direct calls. For the contract, ScriptedDriver gives each contract check a fake with or without
 * a model and speech measured in seconds. The direct tests stream audio in chunks, process a whole
 * buffer and a WAV file, and check that a fake without a model refuses. In the fake's numbers, one
 * frame is 0.08 s (12.5 Hz) and 64 samples at 800 Hz, and the fake finalizes frames four at a
 * time.
 */
#include "Auralith/diarization/Diarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <filesystem>

#include "Auralith/diarization/DiarizerContract.h"
#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/diarization/testing/FakeDiarizer.h"
#include "platform/audio/AudioFile.h"

namespace auralith {
namespace {

using testing::FakeDiarizer;

struct ScriptedDriver : contract::DiarizerDriver {
    // The unloaded fake at the end of the second test differs only in its second argument and is
    // refused with notInitialized, so that argument decides whether a model counts as loaded.
    std::unique_ptr<Diarizer> makeLoaded() override { return std::make_unique<FakeDiarizer>(2, true); }
    std::unique_ptr<Diarizer> makeUnloaded() override { return std::make_unique<FakeDiarizer>(2, false); }
    std::vector<float> speech(int voice, double seconds) override {
        // Seconds become whole frames of 0.08 s, rounded to nearest with halves away from zero:
        // 1.0 s is 12.5 frames, which becomes 13.
        return FakeDiarizer::speech(voice, static_cast<std::int64_t>(std::lround(seconds / 0.08)));
    }
};

class FakeDiarizerContractTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each contract check starts with its own driver.
    ScriptedDriver driver;
};

TEST_F(FakeDiarizerContractTest, ProcessNeedsAModel) { contract::processNeedsAModel(driver); }
TEST_F(FakeDiarizerContractTest, ProcessWithNothingBufferedChangesNothing) {
    contract::processWithNothingBufferedChangesNothing(driver);
}
TEST_F(FakeDiarizerContractTest, FinalizeSessionAnswersOnce) { contract::finalizeSessionAnswersOnce(driver); }
TEST_F(FakeDiarizerContractTest, ProcessCompleteKeepsEnrolledSpeakersOfAFreshStream) {
    contract::processCompleteKeepsEnrolledSpeakersOfAFreshStream(driver);
}
TEST_F(FakeDiarizerContractTest, ResetForgetsTheStream) { contract::resetForgetsTheStream(driver); }
TEST_F(FakeDiarizerContractTest, EnrolmentKeepsAssignedNamesUnlessAllowed) {
    contract::enrolmentKeepsAssignedNamesUnlessAllowed(driver);
}

TEST(ScriptedDiarizerTest, StreamsChunksIntoTheTimeline) {
    FakeDiarizer diarizer;
    // 12.5 Hz is the reciprocal of the 0.08 s per frame that the driver uses.
    EXPECT_EQ(diarizer.modelFrameHz(), 12.5);
    EXPECT_EQ(diarizer.numSpeakers(), 2);
    // Six frames: one chunk of four finalized, two tentative.
    auto audio = FakeDiarizer::speech(1, 6);
    // Adding audio only buffers it; no frame counts as processed until process() runs.
    ASSERT_TRUE(diarizer.addAudio(audio, std::nullopt));
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    auto update = diarizer.process();
    // Both layers of the result must hold a value before the chunk result is read.
    ASSERT_TRUE(update.has_value() && update->has_value());
    EXPECT_EQ((*update)->chunkResult.finalizedFrameCount(), 4);
    EXPECT_EQ((*update)->chunkResult.tentativeFrameCount(), 2);
    ASSERT_EQ((*update)->tentativeSegments.size(), 1u);
    EXPECT_EQ((*update)->tentativeSegments[0].speakerIndex, 1);
    EXPECT_EQ((*update)->tentativeSegments[0].endFrame, 6);
    // Only finalized frames are counted, so this is 4 and not 6.
    EXPECT_EQ(diarizer.numFramesProcessed(), 4);

    // Audio at twice the rate is brought to the model's rate first.
    std::vector<float> doubled;
    // Each sample is written twice, so 4 frames take 512 samples at 1600 Hz. Brought to 800 Hz,
    // they join the 2 tentative frames left over to make 6, and one more chunk of 4 is finalized,
    // which takes the count from 4 to 8.
    for (float s : FakeDiarizer::speech(1, 4)) doubled.insert(doubled.end(), {s, s});
    ASSERT_TRUE(diarizer.process(doubled, 1600.0).has_value());
    EXPECT_EQ(diarizer.numFramesProcessed(), 8);
}

TEST(ScriptedDiarizerTest, ProcessesWholeRecordingsAndFiles) {
    FakeDiarizer diarizer;
    std::vector<std::array<std::int64_t, 3>> progress;
    auto audio = FakeDiarizer::speech(0, 10);
    auto timeline = diarizer.processComplete(audio, std::nullopt, false, true,
                                             [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                 // Each report is (samples done, samples in total,
                                                 // chunks so far).
                                                 progress.push_back({done, total, chunks});
                                             });
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ((*timeline)->numFinalizedFrames(), 10);
    // 10 frames of 64 samples make 640 samples. Chunks of 4 frames are 256 samples each, so the
    // third chunk holds the last 2 frames and ends at 640.
    EXPECT_EQ(progress, (std::vector<std::array<std::int64_t, 3>>{{256, 640, 1}, {512, 640, 2}, {640, 640, 3}}));
    auto speaker = (*timeline)->speakers().at(0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_EQ(speaker->finalizedSegments()[0].endFrame, 10);

    // A random UUID in the directory name keeps concurrent runs from sharing a file.
    const auto dir = std::filesystem::temp_directory_path() / ("scripted-diarizer-" + platform::Uuid::random().uuidString());
    std::filesystem::create_directories(dir);
    const auto path = dir / "speech.wav";
    {
        auto writer =
            platform::AudioFileWriter::create(path, platform::AudioFileType::wav, 800, 1, platform::PcmSampleType::float32);
        ASSERT_TRUE(writer.has_value());
        platform::PcmBuffer buffer(platform::PcmFormat::float32(800, 1), static_cast<std::uint32_t>(audio.size()));
        std::copy(audio.begin(), audio.end(), buffer.floatChannel(0));
        buffer.setFrameLength(static_cast<std::uint32_t>(audio.size()));
        ASSERT_TRUE(writer->write(buffer));
        // Closing the writer inside this scope finishes the file before processComplete reads it
        // below.
        ASSERT_TRUE(writer->close());
    }
    auto fromFile = diarizer.processComplete(platform::Url::fromFilePath(path), false, true, {});
    // The directory is removed before the assertions, so a failing ASSERT cannot leave it behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(fromFile.has_value());
    EXPECT_EQ((*fromFile)->numFinalizedFrames(), 10);
    EXPECT_EQ((*fromFile)->speakers().at(0)->finalizedSegments()[0].endFrame, 10);

    FakeDiarizer unloaded(2, false);
    auto refused = unloaded.processComplete(audio, std::nullopt, std::nullopt, false, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isDiarizerError(refused.error(), DiarizerError::Case::notInitialized));
}

}  // namespace
}  // namespace auralith
