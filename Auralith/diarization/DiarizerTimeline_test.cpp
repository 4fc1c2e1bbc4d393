/*
 * Drives a whole DiarizerTimeline. Frame-major finalized and tentative predictions go in through
 * addChunk, and the tests read back the segments each update lists, the speaker objects that hold
 * them, the stored predictions, snapshots and resets. A table of single-speaker cases traces the
 * segment builder through thresholds, pads and minimum durations. Segments are reduced to (start,
 * end) spans so ids and activity stay out of comparisons, and the last test polls from a second
 * thread while chunks arrive.
 */
#include "Auralith/diarization/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace auralith {
namespace {

// NaN as a prediction neither exceeds the onset threshold nor reaches the offset threshold, so it
// can neither start nor carry speech.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Span = std::pair<std::int64_t, std::int64_t>;

std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
    std::vector<Span> out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

// One speaker, thresholds 0.5 and 0.5, pads and minimums 0 unless changed.
DiarizerTimelineConfig oneSpeaker(std::int64_t onsetPad = 0, std::int64_t offsetPad = 0, std::int64_t minOn = 0,
                                  std::int64_t minOff = 0) {
    // fromFrames fills in a frame duration of 0.08 s, so every span below is counted in 0.08 s
    // frames.
    return DiarizerTimelineConfig::fromFrames({.numSpeakers = 1,
                                               .onsetPadFrames = onsetPad,
                                               .offsetPadFrames = offsetPad,
                                               .minFramesOn = minOn,
                                               .minFramesOff = minOff});
}

std::shared_ptr<DiarizerTimeline> timelineFor(const DiarizerTimelineConfig& config) {
    auto made = DiarizerTimeline::create(config);
    EXPECT_TRUE(made.has_value());
    return *made;
}

struct Step {
    std::vector<float> finalized;
    std::vector<float> tentative;
};

// Each case feeds its steps in order and checks only the segments of the last update.
struct BuilderCase {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<Step> steps;
    // Of the last step.
    std::vector<Span> finalized;
    std::vector<Span> tentative;
    std::vector<float> activities;  // of finalized then tentative segments; empty: not checked
};

// In "one run", frames 1 and 2 exceed 0.5 and frame 3 falls to 0.2, giving [1,3) with an exclusive
// end and activity (0.9 + 0.9) / 2. Onset needs a value strictly above 0.5 while 0.5 itself keeps
// a run going, so 0.9 then 0.5 gives [0,2) with activity 0.7.
TEST(DiarizerTimelineTest, SegmentBuilderFollowsThresholdsPadsAndMinimums) {
    // A two-frame gap between runs at frames 0 and 3 is bridged into [0,4) when minFramesOff is 2
    // and splits when it is 1; the bridged gap frames stay out of the activity, which remains 0.9.
    // A two-frame run is dropped when minFramesOn is 3, and an onset pad of 2 moves a start at
    // frame 0 to -2.
    const std::vector<BuilderCase> cases{
        {"one run", oneSpeaker(), {{{0.1f, 0.9f, 0.9f, 0.2f, 0.1f}, {}}}, {{1, 3}}, {}, {0.9f}},
        {"0.5 does not start speech", oneSpeaker(), {{{0.5f, 0.5f, 0.1f}, {}}}, {}, {}, {}},
        {"0.5 keeps speech going", oneSpeaker(), {{{0.9f, 0.5f, 0.1f, 0.1f}, {}}}, {{0, 2}}, {}, {0.7f}},
        {"NaN does not start speech", oneSpeaker(), {{{kNaN, kNaN, 0.1f}, {}}}, {}, {}, {}},
        {"NaN ends speech", oneSpeaker(), {{{0.9f, kNaN, 0.1f}, {}}}, {{0, 1}}, {}, {0.9f}},
        {"gap of 2 bridged with minFramesOff 2", oneSpeaker(0, 0, 0, 2),
         {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, 4}}, {}, {0.9f}},
        {"gap of 2 splits with minFramesOff 1", oneSpeaker(0, 0, 0, 1),
         {{{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, 1}, {3, 4}}, {}, {}},
        {"run of two below minFramesOn 3", oneSpeaker(0, 0, 3, 0),
         {{{0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.1f}}}, {}, {}, {}},
        {"pads keep the segment waiting at the limit", oneSpeaker(1, 1),
         {{{0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}}}, {}, {{0, 3}}, {}},
        {"onset pad before frame 0", oneSpeaker(2, 0),
         {{{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}}, {{-2, 1}}, {}, {}},
        {"tentative run then finalized", oneSpeaker(), {{{0.9f, 0.9f}, {0.9f, 0.1f}}}, {}, {{0, 3}}, {0.9f}},
        {"finalized once the offset arrives", oneSpeaker(), {{{0.9f, 0.9f}, {0.9f, 0.1f}}, {{0.1f}, {}}},
         {{0, 2}}, {}, {0.9f}},
        {"speaking at the last tentative frame", oneSpeaker(0, 1), {{{0.1f}, {0.9f, 0.9f}}}, {}, {{1, 4}}, {}},
    };
    // With pads of 1 each, the run at frame 1 becomes [0,3) but is still listed as tentative
    // although all five frames are finalized. With an offset pad of 1, a run still open at the
    // last tentative frame 2 ends at 3 + 1 = 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timeline = timelineFor(c.config);
        std::optional<DiarizerTimelineUpdate> last;
        for (const auto& step : c.steps) {
            // A later step's finalized frames start where the earlier ones stopped. In the
            // two-step case the 0.1 lands on frame 2, where the earlier tentative 0.9 stood, and
            // closes the run at [0,2).
            auto update = timeline->addChunk(step.finalized, step.tentative);
            ASSERT_TRUE(update.has_value());
            last = std::move(*update);
        }
        EXPECT_EQ(spans(last->finalizedSegments), c.finalized);
        EXPECT_EQ(spans(last->tentativeSegments), c.tentative);
        for (const auto& s : last->finalizedSegments) EXPECT_TRUE(s.isFinalized);
        for (const auto& s : last->tentativeSegments) EXPECT_FALSE(s.isFinalized);
        if (!c.activities.empty()) {
            std::vector<float> activities;
            for (const auto& s : last->finalizedSegments) activities.push_back(s.activity);
            for (const auto& s : last->tentativeSegments) activities.push_back(s.activity);
            ASSERT_EQ(activities.size(), c.activities.size());
            for (std::size_t i = 0; i < activities.size(); ++i) EXPECT_NEAR(activities[i], c.activities[i], 1e-6);
        }
    }
}

TEST(DiarizerTimelineTest, EmittedSegmentsLandWithAnUnnamedSpeakerOfTheSlot) {
    auto timeline = timelineFor(oneSpeaker());
    // The finalized run [1,3) creates an unnamed speaker in slot 0 by itself; no addSpeaker call
    // is needed.
    ASSERT_TRUE(timeline->addChunk({0.1f, 0.9f, 0.9f, 0.2f, 0.1f}, {}));
    auto speakers = timeline->speakers();
    ASSERT_EQ(speakers.size(), 1u);
    const auto& speaker = speakers.at(0);
    EXPECT_EQ(speaker->name(), std::nullopt);
    EXPECT_EQ(speaker->index(), 0);
    EXPECT_EQ(spans(speaker->finalizedSegments()), (std::vector<Span>{{1, 3}}));

    // The open run is re-emitted tentatively at every step and replaced once final.
    timeline->reset(false);
    // After the reset, frames 0 and 1 are finalized and 2 and 3 are tentative; the run covers
    // frames 0 to 2, so its tentative segment is [0,3).
    ASSERT_TRUE(timeline->addChunk({0.9f, 0.9f}, {0.9f, 0.1f}));
    auto held = timeline->speakers().at(0);
    EXPECT_EQ(spans(held->tentativeSegments()), (std::vector<Span>{{0, 3}}));
    // The speaker object fetched before this step receives the final [0,2), so speaker objects
    // persist across steps; 2 + 1 finalized frames give 3.
    ASSERT_TRUE(timeline->addChunk({0.1f}, {}));
    EXPECT_EQ(spans(held->finalizedSegments()), (std::vector<Span>{{0, 2}}));
    EXPECT_TRUE(held->tentativeSegments().empty());
    EXPECT_EQ(timeline->numFinalizedFrames(), 3);
}

TEST(DiarizerTimelineTest, MisalignedPredictionsAreRefusedWithoutChange) {
    auto timeline = timelineFor(DiarizerTimelineConfig(2, 0.08f));
    ASSERT_TRUE(timeline->addChunk({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.1f}));
    // This snapshot is compared field by field at the end to show that no refused call changed
    // predictions, the frame count or segments.
    const auto before = timeline->snapshot();

    // Three values cannot be split into frames of two speakers.
    auto refused = timeline->addChunk({0.9f, 0.9f, 0.9f}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isDiarizerTimelineError(refused.error(),
                                        DiarizerTimelineError::Case::misalignedFinalizedPredictions));
    EXPECT_EQ(refused.error().description,
              "The number of finalized predictions (3) isn't a multiple of the speaker count (2).");
    // rebuild checks the tentative array as well, and fromPredictions applies the same check
    // before any timeline exists.
    auto tentative = timeline->rebuild({}, {0.5f}, true, false);
    ASSERT_FALSE(tentative.has_value());
    EXPECT_TRUE(isDiarizerTimelineError(tentative.error(),
                                        DiarizerTimelineError::Case::misalignedTentativePredictions));
    EXPECT_FALSE(DiarizerTimeline::fromPredictions({0.1f}, {}, DiarizerTimelineConfig(2, 0.08f), false));

    EXPECT_EQ(timeline->finalizedPredictions(), before.finalizedPredictions);
    EXPECT_EQ(timeline->tentativePredictions(), before.tentativePredictions);
    EXPECT_EQ(timeline->numFinalizedFrames(), before.numFinalizedFrames);
    EXPECT_EQ(spans(timeline->speakers().at(0)->tentativeSegments()),
              spans(before.speakers.at(0).tentativeSegments));
}

TEST(DiarizerTimelineTest, StoredPredictionsKeepOnlyTheConfiguredFrames) {
    auto config = DiarizerTimelineConfig(2, 0.08f);
    // maxStoredFrames counts frames, not values: with two speakers, 2 frames keep 4 values.
    config.maxStoredFrames = 2;
    auto timeline = timelineFor(config);
    ASSERT_TRUE(timeline->addChunk({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {}));
    ASSERT_TRUE(timeline->addChunk({0.7f, 0.8f, 0.9f, 1.0f}, {0.25f, 0.75f}));
    // Five finalized frames arrive; only the last two, frames 3 and 4, remain, and here they are
    // exactly the second chunk.
    EXPECT_EQ(timeline->finalizedPredictions(), (std::vector<float>{0.7f, 0.8f, 0.9f, 1.0f}));
    // Lookups take absolute frame numbers. An evicted frame, a frame not yet finalized and a slot
    // past the speaker count all read NaN, unlike the 0 returned by DiarizerChunkResult lookups.
    EXPECT_EQ(timeline->finalizedPrediction(1, 4), 1.0f);
    EXPECT_EQ(timeline->finalizedPrediction(0, 3), 0.7f);
    EXPECT_TRUE(std::isnan(timeline->finalizedPrediction(0, 2)));
    EXPECT_TRUE(std::isnan(timeline->finalizedPrediction(0, 5)));
    EXPECT_TRUE(std::isnan(timeline->finalizedPrediction(2, 4)));
    // Tentative frames begin at the finalized count 5, so frame 4 reads NaN here even though it is
    // finalized.
    EXPECT_EQ(timeline->tentativePrediction(1, 5), 0.75f);
    EXPECT_TRUE(std::isnan(timeline->tentativePrediction(0, 4)));
    EXPECT_TRUE(std::isnan(timeline->tentativePrediction(0, std::numeric_limits<std::int64_t>::max())));

    // With 0, nothing is stored, yet the frame count still advances to 3 and frame 0 is still
    // segmented.
    config.maxStoredFrames = 0;
    auto none = timelineFor(config);
    auto update = none->addChunk({0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(none->finalizedPredictions().empty());
    EXPECT_EQ(none->numFinalizedFrames(), 3);
    EXPECT_EQ(spans(update->finalizedSegments), (std::vector<Span>{{0, 1}}));
}

TEST(DiarizerTimelineTest, WithoutStoredSegmentsUpdatesStillListThem) {
    auto config = oneSpeaker();
    config.storeSegments = false;
    auto timeline = timelineFor(config);
    // The update still carries [0,1) from frame 0 and [3,4) from tentative frame 3, but no speaker
    // object is made, so addSpeaker and setSpeaker both return nullptr.
    auto update = timeline->addChunk({0.9f, 0.1f, 0.1f}, {0.9f});
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(spans(update->finalizedSegments), (std::vector<Span>{{0, 1}}));
    EXPECT_EQ(spans(update->tentativeSegments), (std::vector<Span>{{3, 4}}));
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(timeline->addSpeaker("Ann"), nullptr);
    EXPECT_EQ(timeline->setSpeaker(std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 0), 0, false),
              nullptr);
}

TEST(DiarizerTimelineTest, SpeakersTakeTheFirstFreeSlot) {
    auto timeline = timelineFor(DiarizerTimelineConfig(3, 0.08f));
    // Slots 0 and 1 are filled explicitly, so a speaker added without a slot takes the first free
    // one, 2.
    auto first = timeline->addSpeaker(std::nullopt, 0);
    auto second = timeline->addSpeaker(std::nullopt, 1);
    auto ann = timeline->addSpeaker("Ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->index(), 2);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_NE(ann->id(), first->id());

    // All three slots are taken; slots 3 and -1 lie outside 0 to 2 and are refused as well.
    EXPECT_EQ(timeline->addSpeaker("Bob"), nullptr);
    EXPECT_EQ(timeline->speakers().size(), 3u);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(timeline->addSpeaker("Bob", 3), nullptr);
    EXPECT_EQ(timeline->addSpeaker("Bob", -1), nullptr);

    // An occupied slot given explicitly renames its speaker.
    EXPECT_EQ(timeline->addSpeaker("Cy", 1), second);
    EXPECT_EQ(second->name(), "Cy");

    // Removal returns the speaker once and nullptr for an empty slot; the freed slot 1 is then the
    // first free one again.
    EXPECT_EQ(timeline->removeSpeaker(1, true), second);
    EXPECT_EQ(timeline->removeSpeaker(1, true), nullptr);
    EXPECT_EQ(timeline->addSpeaker("Dee")->index(), 1);
}

TEST(DiarizerTimelineTest, AnotherSpeakerCanInheritTheOpenSegment) {
    auto timeline = timelineFor(oneSpeaker());
    // Frames 1 and 2 and tentative frame 3 exceed 0.5, leaving the run open with tentative segment
    // [1,4).
    ASSERT_TRUE(timeline->addChunk({0.1f, 0.9f, 0.9f}, {0.9f}));  // open run from frame 1
    auto former = timeline->speakers().at(0);
    auto enrolled = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 7, "Ann");
    EXPECT_EQ(timeline->setSpeaker(enrolled, std::nullopt, true), nullptr);  // slot 0 is taken
    // With slot 0 and inheriting, the speaker's own index 7 becomes 0, the open segment moves to
    // it and the former occupant keeps none.
    EXPECT_EQ(timeline->setSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    EXPECT_EQ(spans(enrolled->tentativeSegments()), (std::vector<Span>{{1, 4}}));
    EXPECT_FALSE(former->hasSegments());
    EXPECT_EQ(timeline->speakers().at(0), enrolled);

    // Without inheriting, the slot starts silent: the run is not continued.
    auto other = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), 0);
    timeline->setSpeaker(other, 0, false);
    // Frame 4 at 0.1 would close the inherited run, but after a non-inheriting switch no segment
    // is finalized.
    auto update = timeline->addChunk({0.1f}, {});
    ASSERT_TRUE(update.has_value());
    EXPECT_TRUE(update->finalizedSegments.empty());
}

TEST(DiarizerTimelineTest, FinalizeMovesTentativeSegmentsAsTheyAre) {
    auto timeline = timelineFor(oneSpeaker());
    ASSERT_TRUE(timeline->addChunk({0.1f}, {0.9f, 0.9f}));
    // The two tentative frames become finalized, giving 1 + 2 = 3 frames with their predictions
    // appended; segment [1,3) moves to the finalized list but keeps isFinalized false.
    timeline->finalize();
    EXPECT_TRUE(timeline->tentativePredictions().empty());
    EXPECT_EQ(timeline->numFinalizedFrames(), 3);
    EXPECT_EQ(timeline->finalizedPredictions(), (std::vector<float>{0.1f, 0.9f, 0.9f}));
    auto speaker = timeline->speakers().at(0);
    auto finalized = speaker->finalizedSegments();
    ASSERT_EQ(spans(finalized), (std::vector<Span>{{1, 3}}));
    EXPECT_FALSE(finalized[0].isFinalized);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimelineTest, SnapshotsRebuildAndRestore) {
    // Slot 0 speaks in frames 0 and 3, slot 1 in frame 1, slot 2 never.
    auto timeline = timelineFor(DiarizerTimelineConfig(3, 0.08f));
    // With three slots, frame 0 is 0.9, 0.1, 0.1 and frame 1 is 0.1, 0.9, 0.1, giving slot 0 [0,1)
    // and slot 1 [1,2); tentative frame 3 gives slot 0 [3,4). Slot 2 never speaks and gets no
    // speaker.
    ASSERT_TRUE(timeline->addChunk({0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f}));
    auto ann = timeline->addSpeaker("Ann", 0);
    const auto configured = timeline->configuredSnapshot();

    // The copy has new speaker objects with new ids but the same names and segments.
    auto copy = DiarizerTimeline::fromConfiguredSnapshot(configured);
    ASSERT_TRUE(copy.has_value());
    auto copied = (*copy)->speakers();
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_NE(copied.at(0)->id(), ann->id());
    EXPECT_EQ(copied.at(0)->name(), "Ann");
    EXPECT_EQ(spans(copied.at(0)->finalizedSegments()), (std::vector<Span>{{0, 1}}));
    EXPECT_EQ(spans(copied.at(0)->tentativeSegments()), (std::vector<Span>{{3, 4}}));
    EXPECT_EQ((*copy)->numFinalizedFrames(), 3);
    // The copy goes on where the original stood.
    auto next = (*copy)->addChunk({0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(spans(next->finalizedSegments), (std::vector<Span>{{3, 4}}));

    auto noSegments = configured.config;
    noSegments.storeSegments = false;
    EXPECT_TRUE((*DiarizerTimeline::fromSnapshot(configured.snapshot, noSegments))->speakers().empty());

    // Restoring drops later speakers and gives back the snapshot's names.
    ann->setName("Changed");
    auto late = timeline->addSpeaker("Late");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->index(), 2);
    ASSERT_TRUE(timeline->addChunk({0.9f, 0.9f, 0.9f}, {}));
    // Restoring with false brings back the snapshot's name, frame count and tentative predictions,
    // drops the later speaker and keeps the same object in slot 0.
    ASSERT_TRUE(timeline->restore(configured.snapshot, false));
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_EQ(timeline->numFinalizedFrames(), 3);
    EXPECT_EQ(timeline->tentativePredictions(), (std::vector<float>{0.9f, 0.1f, 0.1f}));
    EXPECT_EQ(timeline->speakers().size(), 2u);
    EXPECT_EQ(timeline->speakers().at(0), ann);
    EXPECT_EQ(spans(ann->tentativeSegments()), (std::vector<Span>{{3, 4}}));

    ann->setName("Kept");
    timeline->addSpeaker("Late", 2);
    // With true, the current name and the later speaker both stay, so three speakers remain.
    ASSERT_TRUE(timeline->restore(configured.snapshot, true));
    EXPECT_EQ(ann->name(), "Kept");
    EXPECT_EQ(timeline->speakers().size(), 3u);
}

TEST(DiarizerTimelineTest, RebuildsFromWholePredictionArrays) {
    // Four finalized frames and one tentative frame give 5 * 0.08 = 0.4 s; frames 0 and 1 form
    // [0,2) and tentative frame 4 forms [4,5).
    auto made = DiarizerTimeline::fromPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {0.9f}, oneSpeaker(), false);
    ASSERT_TRUE(made.has_value());
    auto timeline = *made;
    EXPECT_EQ(timeline->numFinalizedFrames(), 4);
    EXPECT_EQ(timeline->numTentativeFrames(), 1);
    EXPECT_NEAR(timeline->duration(), 0.4f, 1e-6);
    auto speaker = timeline->speakers().at(0);
    EXPECT_EQ(spans(speaker->finalizedSegments()), (std::vector<Span>{{0, 2}}));
    EXPECT_EQ(spans(speaker->tentativeSegments()), (std::vector<Span>{{4, 5}}));

    speaker->setName("Ann");
    // rebuild replaces every frame: the update's chunk starts at frame 0, and the same speaker
    // object stays in slot 0 with the span [1,2) from frame 1.
    auto update = timeline->rebuild({0.1f, 0.9f}, {}, true, true);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->chunkResult.startFrame(), 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount(), 2);
    EXPECT_EQ(spans(update->tentativeSegments), (std::vector<Span>{{1, 2}}));
    EXPECT_EQ(timeline->speakers().at(0), speaker);
    EXPECT_EQ(spans(speaker->finalizedSegments()), (std::vector<Span>{{1, 2}}));
}

TEST(DiarizerTimelineTest, ResetsKeepTheChosenSpeakers) {
    struct Case {
        DiarizerKeptOnReset kept;
        std::vector<std::int64_t> slots;
    };
    // Slot 0: named with segments; slot 1: unnamed with segments; slot 2: named, no segments.
    for (const auto& c : {Case{DiarizerKeptOnReset::nothing, {}}, Case{DiarizerKeptOnReset::allSpeakers, {0, 1, 2}},
                          Case{DiarizerKeptOnReset::namedSpeakers, {0, 2}},
                          Case{DiarizerKeptOnReset::speakersWithSegments, {0, 1}},
                          Case{DiarizerKeptOnReset::speakersWithoutSegments, {2}}}) {
        SCOPED_TRACE(static_cast<int>(c.kept));
        auto timeline = timelineFor(DiarizerTimelineConfig(3, 0.08f));
        // Frame 0 is 0.9 for slots 0 and 1 and frame 1 is silent, so each of those slots gets
        // [0,1).
        ASSERT_TRUE(timeline->addChunk({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}));
        timeline->addSpeaker("Ann", 0);
        timeline->addSpeaker("Cy", 2);
        // Each survivor keeps its slot but loses its segments, and frames and predictions go back
        // to zero.
        timeline->reset(c.kept);
        std::vector<std::int64_t> slots;
        for (const auto& [slot, speaker] : timeline->speakers()) {
            slots.push_back(slot);
            EXPECT_FALSE(speaker->hasSegments());
        }
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(timeline->numFrames(), 0);
        EXPECT_TRUE(timeline->finalizedPredictions().empty());
    }

    auto timeline = timelineFor(DiarizerTimelineConfig(2, 0.08f));
    timeline->addSpeaker("Ann", 0);
    timeline->addSpeaker(std::nullopt, 1);
    // The predicate takes the place of a fixed choice; only Ann passes it.
    timeline->resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name() == "Ann"; });
    ASSERT_EQ(timeline->speakers().size(), 1u);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
}

TEST(DiarizerTimelineTest, RefusesSettingsAndSnapshotsItCannotWorkWith) {
    // Zero speakers and a negative maxStoredFrames are both refused at creation.
    auto noSpeaker = DiarizerTimeline::create(DiarizerTimelineConfig(0, 0.08f));
    ASSERT_FALSE(noSpeaker.has_value());
    EXPECT_TRUE(isDiarizerTimelineError(noSpeaker.error(), DiarizerTimelineError::Case::invalidSpeakerCount));
    auto negative = oneSpeaker();
    negative.maxStoredFrames = -1;
    EXPECT_FALSE(DiarizerTimeline::create(negative).has_value());

    auto timeline = timelineFor(DiarizerTimelineConfig(2, 0.08f));
    auto snapshot = timeline->snapshot();
    // A snapshot needs one scratch per slot; two slots with a single scratch are refused by both
    // restore and fromSnapshot.
    snapshot.scratches.pop_back();
    auto restored = timeline->restore(snapshot, false);
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(isDiarizerTimelineError(restored.error(),
                                        DiarizerTimelineError::Case::misalignedSnapshotScratches));
    EXPECT_FALSE(DiarizerTimeline::fromSnapshot(snapshot, DiarizerTimelineConfig(2, 0.08f)).has_value());
}

// A reader polls speakers and segments while a writer feeds chunks; run under
// ThreadSanitizer this shows the locks cover every shared read.
TEST(DiarizerTimelineTest, ReadersMayPollWhileChunksArrive) {
    auto timeline = timelineFor(DiarizerTimelineConfig(4, 0.08f));
    std::atomic<bool> done{false};
    // seen is written only by the reader thread and read after join.
    std::int64_t seen = 0;
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& [slot, speaker] : timeline->speakers()) {
                seen += static_cast<std::int64_t>(speaker->finalizedSegments().size() +
                                                  speaker->tentativeSegments().size());
                (void)speaker->displayName();
                (void)speaker->speechDuration();
            }
            (void)timeline->numFrames();
            (void)timeline->hasSegments();
        }
    });
    std::vector<float> finalized(6 * 4), tentative(7 * 4);
    for (int step = 0; step < 300; ++step) {
        // Slot s of frame f speaks when (step + f + s) % 5 < 2, so runs shift every step and
        // segments keep opening and closing.
        for (std::size_t i = 0; i < finalized.size(); ++i) finalized[i] = ((step + i / 4 + i % 4) % 5) < 2 ? 0.9f : 0.1f;
        for (std::size_t i = 0; i < tentative.size(); ++i) tentative[i] = (i % 3 == 0) ? 0.9f : 0.1f;
        ASSERT_TRUE(timeline->addChunk(finalized, tentative));
        // Adding a speaker midway changes the speaker set while the reader is polling it.
        if (step == 150) timeline->addSpeaker("Ann", 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(timeline->numFinalizedFrames(), 300 * 6);
    EXPECT_GE(seen, 0);
}

}  // namespace
}  // namespace auralith
