/*
 * Runs diarize end to end over the tone fake models on a ManualExecutor: each test spawns the
 * task, runs the executor until idle, then reads the result. The cases cover ids that stay stable
 * across chunks and calls, debug-mode output, overlapping chunks left unmerged, the minimum-speech
 * and activity gates, masking of overlapped frames, refused configurations, when the recording's
 * memory comes back, and the mask that extractEmbedding uses.
 */
#include "Auralith/diarization/segmentation/DiarizerManager.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <set>

#include "Auralith/diarization/DiarizationDER.h"
#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/diarization/segmentation/testing/ToneModels.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using testing::ToneSpan;

class DiarizerManagerTest : public ::testing::Test {
protected:
    platform::Result<DiarizationResult> run(DiarizerManager& manager, std::vector<float> samples,
                                            std::int64_t rate = 16000) {
        auto handle = platform::spawn(ex_, manager.diarize(std::move(samples), rate, 0));
        ex_.runUntilIdle();
        // The task must have finished within runUntilIdle before value is read.
        EXPECT_TRUE(handle.done());
        return handle.value();
    }
    std::unique_ptr<DiarizerManager> makeManager(DiarizerConfig config = {}) {
        auto manager = std::make_unique<DiarizerManager>(config, ex_);
        manager->initialize(fakes_.models());
        return manager;
    }

    platform::ManualExecutor ex_;
    ::testsupport::TempDir dir_;
    // Members are built in declaration order, so dir_ exists before the fixture writes into it.
    testing::ToneModelFixture fakes_{dir_.path()};
};

std::vector<DERSpeakerSegment> asDER(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& s : segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    return out;
}

// 25 s, three tone speakers, one overlap; the third chunk holds 5 s and is zero-padded.
const std::vector<ToneSpan> kScript{{0, 0.5, 6.0}, {1, 6.0, 12.5}, {0, 12.5, 16.0}, {1, 15.5, 19.0}, {2, 20.0, 24.5}};

TEST_F(DiarizerManagerTest, ToneSpeakersAreFoundWithStableIdsAcrossChunksAndCalls) {
    auto manager = makeManager();
    const auto audio = testing::toneAudio(kScript, 25.0);
    auto first = run(*manager, audio);
    ASSERT_TRUE(first.has_value()) << first.error().description;
    EXPECT_FALSE(first->speakerDatabase.has_value());
    EXPECT_FALSE(first->timings.has_value());

    std::vector<DERSpeakerSegment> reference;
    for (const auto& s : kScript) reference.push_back({"tone" + std::to_string(s.tone), s.start, s.end});
    auto score = DiarizationDER::compute(reference, asDER(first->segments), 0.01, 0.1).value();
    EXPECT_LT(score.der, 0.02);
    // Ids are strings that start at "1"; the expected mapping pins tone0 to "1", tone1 to "2" and
    // tone2 to "3".
    EXPECT_EQ(score.mapping, (std::map<std::string, std::string>{{"1", "tone0"}, {"2", "tone1"}, {"3", "tone2"}}));

    // Each chunk's segments start at or after its offset; chunk 3 (20 s) is present.
    EXPECT_GE(first->segments.back().startTimeSeconds(), 20.0f);
    // The third chunk is padded with zeros from 25 to 30 s; silence is never active, so no segment
    // reaches into the padding.
    EXPECT_LE(first->segments.back().endTimeSeconds(), 25.0f);

    auto second = run(*manager, audio);
    ASSERT_TRUE(second.has_value());
    // The second call reuses the speaker database from the first, so ids match and the count stays
    // at three.
    ASSERT_EQ(second->segments.size(), first->segments.size());
    for (std::size_t i = 0; i < first->segments.size(); ++i)
        EXPECT_EQ(second->segments[i].speakerId(), first->segments[i].speakerId());
    auto handle = platform::spawn(ex_, manager->speakerManager().speakerCount());
    ex_.runUntilIdle();
    EXPECT_EQ(handle.value(), 3);
}

TEST_F(DiarizerManagerTest, DebugModeFillsTheDatabaseAndTimingsAndEmptyAudioHasNoChunk) {
    DiarizerConfig config;
    config.debugMode = true;
    auto manager = makeManager(config);
    // Empty audio still yields an empty database and zeroed timings in debug mode.
    auto empty = run(*manager, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->segments.empty());
    ASSERT_TRUE(empty->speakerDatabase && empty->timings);
    EXPECT_TRUE(empty->speakerDatabase->empty());
    EXPECT_EQ(empty->timings->segmentationSeconds, 0);
    // No prediction was recorded, which shows that no model ran for empty audio.
    EXPECT_EQ(fakes_.runtime->predictions().size(), 0u);

    auto result = run(*manager, testing::toneAudio({{0, 0, 5}, {1, 5, 10}}, 10.0));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->speakerDatabase.has_value());
    EXPECT_EQ(result->speakerDatabase->size(), 2u);
    // Each stored embedding has the 256 values the embedding model outputs.
    EXPECT_EQ(result->speakerDatabase->at("1").size(), 256u);
    EXPECT_GT(result->timings->segmentationSeconds, 0);
}

TEST_F(DiarizerManagerTest, OverlappingChunksAreConcatenatedUnmerged) {
    DiarizerConfig config;
    // With 10 s chunks and a step of 5 s, 15 s of audio gives chunks at 0, 5 and 10 s; the last
    // holds 5 s and is zero-padded, and the loop stops there because 15 s is not below the total.
    config.chunkOverlap = 5;
    auto manager = makeManager(config);
    auto result = run(*manager, testing::toneAudio({{0, 0, 15}}, 15.0));
    ASSERT_TRUE(result.has_value());
    // Chunks start at 0, 5 and 10 s; each yields one segment of the one speaker.
    ASSERT_EQ(result->segments.size(), 3u);
    EXPECT_FLOAT_EQ(result->segments[0].startTimeSeconds(), 0.0f);
    EXPECT_FLOAT_EQ(result->segments[1].startTimeSeconds(), 5.0f);
    EXPECT_FLOAT_EQ(result->segments[2].startTimeSeconds(), 10.0f);
    // A speaker active to the last frame ends at offset + 0.016875 x 589.
    EXPECT_FLOAT_EQ(result->segments[0].endTimeSeconds(), static_cast<float>(0.016875 * 589));
}

TEST_F(DiarizerManagerTest, RunsShorterThanTheMinimumSpeechAreDroppedAndActivityMustExceedTheMinimum) {
    struct Case {
        int frames;
        std::size_t segments;
    };
    // 59 frames = 0.995625 s < 1.0; 60 frames = 1.0125 s.
    for (auto c : {Case{59, 0}, Case{60, 1}}) {
        // Each case uses a new manager, so no speaker carries over from the previous case.
        auto manager = makeManager();
        const double seconds = c.frames * 0.016875;
        auto result = run(*manager, testing::toneAudio({{0, 0, seconds}}, 10.0));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->segments.size(), c.segments) << c.frames;
    }
    // Exactly minActiveFramesCount active frames: no label, so no segment.
    DiarizerConfig config;
    // With a 0.1 s minimum, runs of 10 and 11 frames (0.16875 and 0.185625 s) pass the duration
    // gate, so only the activity gate decides.
    config.minSpeechDuration = 0.1f;
    auto manager = makeManager(config);
    auto ten = run(*manager, testing::toneAudio({{0, 0, 10 * 0.016875}}, 10.0));
    ASSERT_TRUE(ten.has_value());
    EXPECT_TRUE(ten->segments.empty());
    auto eleven = run(*manager, testing::toneAudio({{0, 0, 11 * 0.016875}}, 10.0));
    ASSERT_TRUE(eleven.has_value());
    EXPECT_EQ(eleven->segments.size(), 1u);
}

TEST_F(DiarizerManagerTest, OverlappedFramesLeaveTheMasksButCountForActivityAndRuns) {
    auto manager = makeManager();
    // Tone 0 alone for 1 s, then tones 0 and 1 together until 5 s: speaker 1
    // has no clean frame, so a zero embedding, no label and no segment;
    // speaker 0's run spans the overlap.
    auto result = run(*manager, testing::toneAudio({{0, 0, 5}, {1, 1, 5}}, 10.0));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0].speakerId(), "1");
    EXPECT_NEAR(result->segments[0].endTimeSeconds(), 5.0, 0.02);
    // Activity 296 over a run of 296 frames, norm 1: quality 0.1.
    EXPECT_NEAR(result->segments[0].qualityScore(), 0.1, 1e-4);
    auto calls = fakes_.runtime->predictions("tone-embedding");
    ASSERT_EQ(calls.size(), 1u);
    auto mask = *calls[0].inputs.at("mask").multiArrayValue();
    // Frame 10 (about 0.17 s) lies in the clean first second; frame 100 (1.6875 s) lies in the
    // overlap.
    EXPECT_EQ(mask.getAt({0, 10}), 1.0);
    EXPECT_EQ(mask.getAt({0, 100}), 0.0);  // overlapped
}

TEST_F(DiarizerManagerTest, RefusesChunkingThatCannotAdvanceAndRequiresModels) {
    struct Case {
        float duration;
        float overlap;
        std::int64_t rate;
    };
    // The cases are: overlap equal to the duration, overlap longer than the duration, 0.4 s
    // rounding to 0, and sample rates of 0 and −1.
    for (auto c : {Case{10, 10, 16000}, Case{10, 12, 16000}, Case{0.4f, 0, 16000}, Case{10, 0, 0}, Case{10, 0, -1}}) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        auto manager = makeManager(config);
        auto result = run(*manager, std::vector<float>(16000, 0.1f), c.rate);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(isDiarizerError(result.error(), DiarizerError::Case::processingFailed));
    }
    auto manager = makeManager();
    // After cleanup, notInitialized is reported before any configuration check.
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    auto result = run(*manager, std::vector<float>(16000, 0.1f));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(isDiarizerError(result.error(), DiarizerError::Case::notInitialized));
}

// Giving back a long recording's pages takes a while, so the manager does it
// after the result has reached the caller. On one thread, that is: when the
// caller hears of the result, the recording is still allocated, and the next
// turns of the executor release it.
TEST_F(DiarizerManagerTest, TheRecordingIsGivenBackAfterTheResultReachesTheCaller) {
    const auto inUse = [] {
        // glibc's mallinfo2 reports bytes in use in the heap arena (uordblks) plus mmap'd blocks
        // (hblkhd). A 25 s recording at 16 kHz is 400000 floats, or 1.6 MB.
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    for (const bool debug : {false, true}) {
        DiarizerConfig config;
        config.debugMode = debug;
        auto manager = makeManager(config);
        auto audio = testing::toneAudio(kScript, 25.0);
        const auto recordingBytes = audio.size() * sizeof(float);
        auto handle = platform::spawn(ex_, manager->diarize(std::move(audio), 16000, 0));
        std::size_t inUseAtDelivery = 0;
        // This callback runs when the result reaches the caller, and it samples memory use at that
        // moment.
        handle.onDone([&] { inUseAtDelivery = inUse(); });
        ex_.runUntilIdle();
        ASSERT_TRUE(handle.done());
        ASSERT_TRUE(handle.value().has_value());
        EXPECT_EQ(handle.value()->timings.has_value(), debug);
        // More memory in use at delivery than afterwards shows that the recording was freed only
        // after the result arrived, in both modes.
        EXPECT_GE(inUseAtDelivery, inUse() + recordingBytes) << "debug " << debug;
    }
}

TEST_F(DiarizerManagerTest, ExtractEmbeddingUsesAFullMaskOfTheSegmentationFrameCount) {
    auto manager = makeManager();
    // The fake embedding for tone 1 puts 1.0 at index 1. The mask has 589 frames, taken from the
    // segmentation model's shape rather than from the 3 s of audio.
    auto embedding = manager->extractEmbedding(testing::toneAudio({{1, 0, 3}}, 3.0));
    ASSERT_TRUE(embedding.has_value());
    EXPECT_FLOAT_EQ((*embedding)[1], 1.0f);
    auto calls = fakes_.runtime->predictions("tone-embedding");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inputs.at("mask").multiArrayValue()->shape(), (platform::ml::Shape{3, 589}));
}

}  // namespace
}  // namespace auralith
