/*
 * Checks DiarizerSpeaker one behaviour per test: display-name fallback, which list a segment lands
 * in, which segment pops first, duration and frame sums, snapshot and restore, and finalized lists
 * long enough to span several sealed blocks.
 */
#include "Auralith/diarization/DiarizerSpeaker.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Every test segment belongs to slot 0, has a frame duration of 0.08 s and an activity of 0.5. A
// 10-frame segment therefore lasts 0.8 s.
DiarizerSegment seg(std::int64_t start, std::int64_t end, bool finalized) {
    return DiarizerSegment(0, start, end, finalized, 0.08f, 0.5f);
}

// The speaker is unnamed in slot 2, so the fallback text is used until a name is set.
TEST(DiarizerSpeakerTest, DisplayNameFallsBackToTheSlot) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 2);
    EXPECT_EQ(speaker.displayName(), "Speaker 2");
    speaker.setName("Ann");
    EXPECT_EQ(speaker.displayName(), "Ann");
}

TEST(DiarizerSpeakerTest, LastSegmentPrefersTheTentativeList) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 0);
    speaker.append(seg(0, 10, true));
    speaker.append(seg(12, 14, false));
    EXPECT_EQ(speaker.lastSegment(), seg(12, 14, false));

    // A refusing predicate leaves both lists as they were.
    EXPECT_EQ(speaker.popLastSegment([](const DiarizerSegment&) { return false; }), std::nullopt);
    EXPECT_EQ(speaker.segmentCount(), 2);

    // With the tentative segment gone, lastSegment falls back to the finalized one. The accepting
    // predicate then empties both lists.
    EXPECT_EQ(speaker.popLastSegment(), seg(12, 14, false));
    EXPECT_EQ(speaker.lastSegment(), seg(0, 10, true));
    EXPECT_EQ(speaker.popLastSegment([](const DiarizerSegment& s) { return s.startFrame >= 0; }), seg(0, 10, true));
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.popLastSegment(), std::nullopt);
}

TEST(DiarizerSpeakerTest, SegmentsGoWhereTheirFlagSays) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 0);
    speaker.append(seg(0, 2, false));  // not final, whatever the caller means by it
    speaker.appendFinalized(seg(3, 4, false));
    speaker.appendTentative(seg(5, 6, true));
    EXPECT_EQ(speaker.tentativeSegments(), (std::vector<DiarizerSegment>{seg(0, 2, false), seg(5, 6, true)}));
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1);

    // The finalized list becomes (3,4,false), (0,2,false), (5,6,true). Flags travel unchanged, so
    // index 1 is still unflagged, and popLast(true) takes (5,6,true) back off the end.
    speaker.finalizeTentativeSegments();
    auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_FALSE(finalized[1].isFinalized);
    EXPECT_TRUE(finalized[2].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
    EXPECT_EQ(speaker.popLast(true), seg(5, 6, true));
    EXPECT_EQ(speaker.popLastTentative(), std::nullopt);

    // The front entry is (3,4,false); its end is rewritten to 9 through the take-out/put-back
    // path.
    speaker.modifyFinalizedSegments([](std::vector<DiarizerSegment>& list) { list.front().endFrame = 9; });
    EXPECT_EQ(speaker.finalizedSegments().front().endFrame, 9);
}

// 10 finalized frames × 0.08 s = 0.8 s, and 5 tentative frames × 0.08 s = 0.4 s, for 1.2 s and 15
// frames in total.
TEST(DiarizerSpeakerTest, SumsDurationsAndFrames) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 0);
    speaker.append(seg(0, 10, true));
    speaker.append(seg(20, 25, false));
    EXPECT_NEAR(speaker.speechDuration(), 1.2f, 1e-6);
    EXPECT_NEAR(speaker.finalizedSpeechDuration(), 0.8f, 1e-6);
    EXPECT_NEAR(speaker.tentativeSpeechDuration(), 0.4f, 1e-6);
    EXPECT_EQ(speaker.speechFrameCount(), 15);
    EXPECT_EQ(speaker.finalizedSpeechFrameCount(), 10);
    EXPECT_EQ(speaker.tentativeSpeechFrameCount(), 5);
}

TEST(DiarizerSpeakerTest, SnapshotsAndRestores) {
    DiarizerSpeaker speaker(platform::Uuid::random(), 1, "Ann");
    speaker.append(seg(0, 4, true));
    const auto frozen = speaker.snapshot();
    speaker.setName("Bob");
    speaker.setIndex(3);
    speaker.clearSegments();

    // keepingName keeps "Bob", but the slot still comes back to 1 and the segment list to the
    // snapshot's.
    speaker.restore(frozen, true);
    EXPECT_EQ(speaker.name(), "Bob");
    EXPECT_EQ(speaker.index(), 1);
    EXPECT_EQ(speaker.finalizedSegments(), frozen.finalizedSegments);
    speaker.restore(frozen, false);
    EXPECT_EQ(speaker.name(), "Ann");

    // A speaker built from a snapshot gets a new id but keeps the name and segments.
    const DiarizerSpeaker copy(frozen);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.displayName(), "Ann");
    EXPECT_EQ(copy.finalizedSegmentCount(), 1);
}

// Long finalized lists are kept in shared blocks: reads, pops and rewrites
// across block boundaries must see one list in order.
TEST(DiarizerSpeakerTest, LongFinalizedListsStayInOrder) {
    // 130 segments fill two sealed blocks of 64 (128 segments) and leave 2 in the tail. At 5
    // frames each they total 650 frames.
    DiarizerSpeaker speaker(platform::Uuid::random(), 0);
    for (std::int64_t i = 0; i < 130; ++i) speaker.append(seg(i * 10, i * 10 + 5, true));
    const auto copy = speaker.finalizedSegments();  // shares the sealed blocks
    ASSERT_EQ(copy.size(), 130u);
    for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(copy[i].startFrame, static_cast<std::int64_t>(i) * 10);
    EXPECT_EQ(speaker.finalizedSpeechFrameCount(), 650);

    // The first two pops empty the tail (starts 1290 and 1280). The third copies the second block
    // (segments 64–127) back into the tail and pops 1270, and the fourth pops 1260, leaving
    // segment 125 (start 1250) last.
    for (std::int64_t i = 129; i >= 126; --i) EXPECT_EQ(speaker.popLastFinalized()->startFrame, i * 10);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 1250);
    // The list is now segments 0–125 plus the new one, 127 in all, with start 1250 at index 125.
    speaker.append(seg(5000, 5001, true));
    auto now = speaker.finalizedSegments();
    ASSERT_EQ(now.size(), 127u);
    EXPECT_EQ(now[125].startFrame, 1250);
    EXPECT_EQ(now.back().startFrame, 5000);
    EXPECT_EQ(copy.back().startFrame, 1290);  // earlier copies are untouched

    // Erasing the first segment leaves 126. The new front is the segment that starts at frame 10.
    speaker.modifyFinalizedSegments([](std::vector<DiarizerSegment>& list) { list.erase(list.begin()); });
    EXPECT_EQ(speaker.finalizedSegmentCount(), 126);
    EXPECT_EQ(speaker.snapshot().finalizedSegments.front().startFrame, 10);
}

}  // namespace
}  // namespace auralith
