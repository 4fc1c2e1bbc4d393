/*
 * Exercises the SpeakerUtilities helpers: cosine distance, embedding quality checks, the
 * assignment decision table, nearest-speaker search with and without kept sums of squares,
 * blending, speaker creation, raw-embedding history edits, update processing, merging and
 * averaging. Each test checks both the returned value and the exact lines logged under the
 * "SpeakerUtilities" category. The fixture turns off private redaction so counts and magnitudes
 * appear verbatim in those lines. Tests call capture_->clear() between calls so each expectation
 * sees only one call's output.
 */
#include "Auralith/diarization/SpeakerUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "Auralith/diarization/testing/SpeakerVectors.h"
#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using platform::Date;
using platform::Uuid;
using Utils = SpeakerUtilities;
using testing::at;
using testing::kInf;
using testing::scaled;
using testing::unit;

// The fixture's lifetime brackets one test: redaction is off while it runs and the capture
// collects every line logged in that time.
class SpeakerUtilitiesTest : public ::testing::Test {
protected:
    // Redaction is switched off so that values such as counts and magnitudes are written into
    // messages as they are. The destructor turns it back on so later tests start from that
    // setting.
    SpeakerUtilitiesTest() { platform::setRedactPrivate(false); }
    ~SpeakerUtilitiesTest() override { platform::setRedactPrivate(true); }
    // Keeps only the message text of lines in the "SpeakerUtilities" category, in the order they
    // were logged, so tests can compare them against plain string vectors.
    std::vector<std::string> logLines() {
        std::vector<std::string> messages;
        for (const auto& line : capture_->linesOfCategory("SpeakerUtilities")) messages.push_back(line.message);
        return messages;
    }
    platform::ScopedLogCapture capture_;
};

// Identical vectors give 0, opposite vectors give 2 and orthogonal vectors give 1, with nothing
// logged. The log shows that unit(0) has 256 values.
TEST_F(SpeakerUtilitiesTest, CosineDistance) {
    const auto a = unit(0);
    EXPECT_FLOAT_EQ(Utils::cosineDistance(a, a), 0);
    EXPECT_FLOAT_EQ(Utils::cosineDistance(a, scaled(a, -1)), 2);
    EXPECT_FLOAT_EQ(Utils::cosineDistance(a, unit(1)), 1);
    EXPECT_TRUE(logLines().empty());

    // A length mismatch (256 against 192) gives infinity and logs both counts. Empty inputs take
    // the same path with counts of 0.
    EXPECT_EQ(Utils::cosineDistance(a, unit(0, 192)), kInf);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Invalid embeddings: a.count=256, b.count=192"}));
    capture_->clear();
    EXPECT_EQ(Utils::cosineDistance(std::vector<float>{}, std::vector<float>{}), kInf);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Invalid embeddings: a.count=0, b.count=0"}));
    capture_->clear();
    // An all-zero vector of the right length passes the length check but gives infinity, and it
    // logs a separate zero-magnitude message instead.
    EXPECT_EQ(Utils::cosineDistance(a, std::vector<float>(256, 0.0f)), kInf);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Zero magnitude embedding detected"}));
}

// With a fixed angle of 1 radian, only the scale k decides which path is taken.
TEST_F(SpeakerUtilitiesTest, CosineDistanceSkipsTheNormsOnlyNearUnitLength) {
    // a = (1, 0) and b = (c, s) scaled so that both sums of squares are k.
    const float angle = 1.0f;
    for (const float k : {1.0005f, 1.01f}) {
        const float f = std::sqrt(k);
        const std::vector<float> a{f, 0}, b{f * std::cos(angle), f * std::sin(angle)};
        const float dot = f * f * std::cos(angle);
        // For k = 1.0005 the expected value 1 - dot ≈ 1 - 0.540572 = 0.459428 skips the division
        // by the norms. For k = 1.01 the expected value is 1 - cos(1) ≈ 0.459698. The gap of about
        // 2.7e-4 is far above the 1e-6 tolerance, so this pins down where the shortcut stops.
        const float expected = k == 1.0005f ? 1 - dot : 1 - std::cos(angle);
        EXPECT_NEAR(Utils::cosineDistance(a, b), expected, 1e-6) << k;
    }
}

// The values come from sin and cos sequences, so no length yields orthogonal or unit-length inputs
// by chance.
TEST_F(SpeakerUtilitiesTest, DistancesOverAnyLengthMatchThePlainFormulaAndTheNearestSearch) {
    // Lengths below, at and past a group of eight lanes, with a tail.
    for (const std::size_t n : {1u, 7u, 8u, 13u, 256u, 259u}) {
        std::vector<float> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = std::sin(0.7f * static_cast<float>(i) + 1.0f) * 3.0f;
            b[i] = std::cos(0.3f * static_cast<float>(i)) * 0.5f;
        }
        // The reference is summed in double. It clamps the cosine at 1, so the expected distance
        // is never negative. The 1e-5 tolerance absorbs float accumulation in the function under
        // test.
        double dot = 0, sa = 0, sb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            dot += double{a[i]} * b[i];
            sa += double{a[i]} * a[i];
            sb += double{b[i]} * b[i];
        }
        const float distance = Utils::cosineDistance(a, b);
        EXPECT_NEAR(distance, 1 - std::min(1.0, dot / std::sqrt(sa * sb)), 1e-5) << n;
        // The search takes the embedding's sums once; the distance it reports is the same, bit for bit.
        const std::vector<Speaker> one{Speaker("x", "", b)};
        // With a single candidate, the search must report the same float that cosineDistance
        // returns, compared with exact equality.
        EXPECT_EQ(Utils::nearestSpeaker(a, one).distance, Utils::cosineDistance(a, one.front().currentEmbedding)) << n;
    }
}

// A unit vector passes at threshold 0.1 and logs nothing.
TEST_F(SpeakerUtilitiesTest, EmbeddingQuality) {
    EXPECT_TRUE(Utils::checkEmbeddingQuality(unit(0), 0.1f));
    EXPECT_TRUE(logLines().empty());

    // Each failing case is listed with the single line it must log. {1, NaN} is reported as low
    // magnitude, while {1, inf} reaches the NaN-or-Inf message. So the magnitude test comes first
    // and rejects a NaN magnitude, but lets an infinite one through.
    const struct {
        std::vector<float> embedding;
        const char* line;
    } failures[] = {
        {{}, "Empty embedding"},
        {{0.1f}, "Low magnitude embedding: 0.1"},
        {{1.0f, kInf}, "Embedding contains NaN or Inf"},
        {{1.0f, std::numeric_limits<float>::quiet_NaN()}, "Low magnitude embedding: nan"},
        {{0.0f, 0.0f}, "Low magnitude embedding: 0.0"},
    };
    // The capture is cleared per case so that each comparison holds exactly that call's one line.
    for (const auto& f : failures) {
        capture_->clear();
        EXPECT_FALSE(Utils::checkEmbeddingQuality(f.embedding, 0.1f)) << f.line;
        EXPECT_EQ(logLines(), (std::vector<std::string>{f.line}));
    }
}

// The rows show that distance 0.1 assigns at any duration but updates only with the longer
// duration, and that 0.2 already falls into the duration-dependent rules. Up to 0.5 with 5 s, the
// segment is assigned. An update happens at 0.4 and 0.45 but not at 0.5. A duration of 0.5 s is
// too short there, and 0.65 or infinity is too far.
TEST_F(SpeakerUtilitiesTest, AssignmentDecisionTable) {
    const auto standard = Utils::AssignmentConfig::standard();
    const struct {
        float distance, duration;
        bool assign, update;
        const char* reason;
    } rows[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.2f, 5.0f, true, true, "Sufficient confidence and duration"},  // 0.2 is not "very high"
        {0.2f, 0.5f, false, false, "Duration too short"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {0.65f, 5.0f, false, false, "Distance too far"},
        {kInf, 5.0f, false, false, "Distance too far"},
    };
    for (const auto& r : rows) {
        const auto d = Utils::decideAssignment(r.distance, r.duration, standard);
        EXPECT_EQ(d.shouldAssign, r.assign) << r.distance << " " << r.duration;
        EXPECT_EQ(d.shouldUpdate, r.update) << r.distance << " " << r.duration;
        EXPECT_EQ(d.reason, r.reason) << r.distance << " " << r.duration;
        // Confidence is 1 - distance in every row. In the infinity row that makes it negative
        // infinity.
        EXPECT_FLOAT_EQ(d.confidence, 1 - r.distance);
    }
    // The strict config rejects a distance of 0.6 even with 5 s of audio.
    EXPECT_EQ(Utils::decideAssignment(0.6f, 5, Utils::AssignmentConfig::strict()).reason, "Distance too far");
}

// An empty speaker list yields a null speaker at infinite distance.
TEST_F(SpeakerUtilitiesTest, NearestSpeaker) {
    const auto none = Utils::nearestSpeaker(unit(0), std::vector<Speaker>{});
    EXPECT_EQ(none.speaker, nullptr);
    EXPECT_EQ(none.distance, kInf);

    // mixed is (1, 1, 0, …), which is not unit length. Its cosine with both unit(0) and unit(1) is
    // 1/√2, so a, b and c all sit at 1 - 1/√2 ≈ 0.2929. The winner is decided by order, which
    // means a later candidate must be strictly closer to replace the current best.
    std::vector<float> mixed = unit(0);
    mixed[1] = 1;
    const std::vector<Speaker> speakers{Speaker("short", "", unit(0, 192)), Speaker("a", "", unit(1)),
                                        Speaker("b", "", unit(0)), Speaker("c", "", unit(0))};
    const auto best = Utils::nearestSpeaker(mixed, speakers);
    ASSERT_NE(best.speaker, nullptr);
    EXPECT_EQ(best.speaker->id(), "a");  // a, b and c tie: the first wins; "short" never can
    EXPECT_NEAR(best.distance, 1 - 1 / std::sqrt(2.0f), 1e-6);
    // An exact match at distance 0 beats the others, and b wins over its duplicate c by coming
    // first.
    EXPECT_EQ(Utils::nearestSpeaker(unit(0), speakers).speaker->id(), "b");
}

// With the speakers' sums of squares kept, the search finds the same speaker
// at the same distance, bit for bit: speakers four at a time and singly,
// lengths with and without a tail of fewer than eight values, speakers of
// another length (skipped and logged in their place), ties and non-unit
// embeddings off the fast path.
TEST_F(SpeakerUtilitiesTest, NearestSpeakerWithKeptSquaresMatchesThePlainSearch) {
    std::mt19937 rng(3);
    std::normal_distribution<float> d;
    for (const std::size_t length : {std::size_t{256}, std::size_t{13}}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
            std::vector<Speaker> speakers;
            for (std::size_t i = 0; i < count; ++i) {
                // Speaker 5 gets one extra value, so every run with count 7 or 9 has a candidate
                // of another length.
                std::vector<float> e(i == 5 ? length + 1 : length);
                for (auto& x : e) x = d(rng);
                speakers.emplace_back(std::to_string(i), "", e);
                // Every third speaker is scaled by 2.5, so its sum of squares is about 6.25 times
                // that of its unscaled random vector. That keeps such speakers off any near-unit
                // shortcut.
                if (i % 3 == 2) speakers.back().currentEmbedding = scaled(speakers.back().currentEmbedding, 2.5f);
            }
            if (count > 3) speakers[3].currentEmbedding = speakers[1].currentEmbedding;  // a tie: 1 wins
            std::vector<float> squares;
            // The squares vector runs parallel to speakers, one entry per speaker in the same
            // order, including the mismatched-length one.
            for (const auto& s : speakers) squares.push_back(Utils::embeddingSquares(s.currentEmbedding));
            for (int q = 0; q < 4; ++q) {
                std::vector<float> query(length);
                for (auto& x : query) x = d(rng);
                // The first query copies speaker 1's embedding, giving a distance of 0 and, when
                // count > 3, a tie with speaker 3.
                if (q == 0 && count > 1) query = speakers[1].currentEmbedding;
                capture_->clear();
                const auto plain = Utils::nearestSpeaker(query, speakers);
                const auto plainLog = logLines();
                capture_->clear();
                const auto kept = Utils::nearestSpeaker(query, speakers, squares);
                EXPECT_EQ(kept.speaker, plain.speaker) << length << " " << count << " " << q;
                // bit_cast compares the raw bit patterns, so even a one-ulp rounding difference
                // between the two search paths fails.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(kept.distance), std::bit_cast<std::uint32_t>(plain.distance));
                // The kept-squares path must also log the skipped speakers in the same words and
                // order as the plain search.
                EXPECT_EQ(logLines(), plainLog);
            }
        }
    }
}

TEST_F(SpeakerUtilitiesTest, UpdateEmbedding) {
    // The inputs (3, 0) and (0, 5) are normalised to (1, 0) and (0, 1), then weighted 0.75/0.25
    // into (0.75, 0.25). Dividing by its length ≈ 0.7906 gives about (0.9487, 0.3162).
    const auto blended = Utils::updateEmbedding(scaled(unit(0, 2), 3), scaled(unit(1, 2), 5), 0.75f);
    ASSERT_TRUE(blended.has_value());
    EXPECT_NEAR((*blended)[0], 0.75f / std::hypot(0.75f, 0.25f), 1e-6);
    EXPECT_NEAR((*blended)[1], 0.25f / std::hypot(0.75f, 0.25f), 1e-6);
    // An empty old embedding and a length mismatch (3 against 2) both return nothing.
    EXPECT_FALSE(Utils::updateEmbedding(std::vector<float>{}, unit(0, 2), 0.5f));
    EXPECT_FALSE(Utils::updateEmbedding(unit(0, 3), unit(0, 2), 0.5f));
    capture_->clear();
    // A new embedding of magnitude 0.05 fails the quality check first. That logs two lines in
    // order: the magnitude, then the update failure.
    EXPECT_FALSE(Utils::updateEmbedding(unit(0, 2), std::vector<float>{0.05f, 0}, 0.5f));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Low magnitude embedding: 0.05", "Invalid embeddings for update"}));
}

TEST_F(SpeakerUtilitiesTest, SpeakerCreation) {
    const auto standard = Utils::AssignmentConfig::standard();
    // The minimum for the standard config is 4.0. The reason formats both durations to one
    // decimal, so 3.9 just misses.
    const auto tooShort = Utils::validateSpeakerCreation("1", "Ann", unit(0), 3.9f, standard);
    ASSERT_FALSE(tooShort.isSuccess());
    EXPECT_EQ(tooShort.reason(), "Duration 3.9 < minimum 4.0");
    const auto weak = Utils::validateSpeakerCreation("1", "Ann", scaled(unit(0), 0.05f), 4, standard);
    ASSERT_FALSE(weak.isSuccess());
    EXPECT_EQ(weak.reason(), "Invalid embedding: failed quality checks");

    // With no name given, the default is "Speaker " plus the id. The embedding is normalised, so
    // 4·unit(2) becomes unit(2), and both timestamps are equal.
    const auto ok = Utils::validateSpeakerCreation("12", std::nullopt, scaled(unit(2), 4), 4, standard);
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.params().id, "12");
    EXPECT_EQ(ok.params().name, "Speaker 12");
    EXPECT_EQ(ok.params().embedding, unit(2));
    EXPECT_EQ(ok.params().createdAt, ok.params().updatedAt);
    // The params constructor applies the default name itself, independent of validation.
    EXPECT_EQ(Utils::SpeakerCreationParams("7", std::nullopt, 1, {}, at(0), at(0)).name, "Speaker 7");

    // makeSpeaker normalises 2·unit(1) to unit(1). It starts the count at 1 with an empty history
    // and a non-permanent speaker.
    const auto made = Utils::makeSpeaker("4", "Dee", scaled(unit(1), 2), 5, standard);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->id(), "4");
    EXPECT_EQ(made->name, "Dee");
    EXPECT_EQ(made->currentEmbedding, unit(1));
    EXPECT_EQ(made->updateCount, 1);
    EXPECT_TRUE(made->rawEmbeddings.empty());
    EXPECT_FALSE(made->isPermanent);
    capture_->clear();
    // A rejected creation logs its reason with a prefix, and the duration 1 is written as 1.0.
    EXPECT_FALSE(Utils::makeSpeaker("4", "Dee", unit(1), 1, standard).has_value());
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Failed to create speaker: Duration 1.0 < minimum 4.0"}));
}

// Builds count history entries alternating between unit(0, 2) and unit(1, 2), stamped firstTime +
// i. It appends their ids to the caller's vector without clearing it, so callers clear ids when
// they need fresh indices.
std::vector<RawEmbedding> entries(int count, std::vector<Uuid>& ids, double firstTime = 0) {
    std::vector<RawEmbedding> h;
    for (int i = 0; i < count; ++i) {
        ids.push_back(Uuid::random());
        h.emplace_back(ids.back(), unit(i % 2, 2), at(firstTime + i));
    }
    return h;
}

TEST_F(SpeakerUtilitiesTest, AppendAndRemoveRawEmbeddings) {
    std::vector<Uuid> ids;
    const Uuid next = Uuid::random();
    // Fifty entries plus one, with a cap of 50, drops the oldest, so ids[1] is now first. The new
    // entry (3, 0) is stored normalised, and recalculation is requested.
    const auto full = Utils::appendRawEmbedding(entries(50, ids), next, scaled(unit(0, 2), 3), at(99), 50);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->history.size(), 50u);
    EXPECT_EQ(full->history.front().segmentId(), ids[1]);
    EXPECT_EQ(full->history.back().embedding(), unit(0, 2));
    EXPECT_TRUE(full->shouldRecalculate);

    ids.clear();
    // One existing entry plus the new one gives a history of two without a recalculation request.
    const auto two = Utils::appendRawEmbedding(entries(1, ids), next, unit(0, 2), at(1), 50);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->history.size(), 2u);
    EXPECT_FALSE(two->shouldRecalculate);

    // A cap of 0 still succeeds but keeps no entries at all.
    const auto none = Utils::appendRawEmbedding(entries(3, ids), next, unit(0, 2), at(1), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->history.empty());

    capture_->clear();
    // An all-zero embedding is rejected, and the last line logged names the segment.
    EXPECT_FALSE(Utils::appendRawEmbedding({}, next, std::vector<float>{0, 0}, at(1), 50).has_value());
    EXPECT_EQ(logLines().back(), "Invalid embedding for segment " + next.uuidString());

    ids.clear();
    // ids is empty here, so the default Uuid is used against an empty history and nothing is
    // removed.
    const auto only = Utils::removeRawEmbedding(ids.empty() ? Uuid() : ids[0], {});
    EXPECT_FALSE(only.removed.has_value());
    auto one = entries(1, ids);
    const auto removed = Utils::removeRawEmbedding(ids[0], one);
    ASSERT_TRUE(removed.removed.has_value());
    EXPECT_EQ(removed.removed->segmentId(), ids[0]);
    EXPECT_TRUE(removed.history.empty());
    EXPECT_FALSE(removed.shouldRecalculate);
    auto three = entries(3, ids);
    // ids[0] belongs to the single-entry history, so ids[2] is the middle entry of three. Removing
    // it leaves two entries and requests recalculation.
    const auto fromThree = Utils::removeRawEmbedding(ids[2], three);
    EXPECT_EQ(fromThree.history.size(), 2u);
    EXPECT_TRUE(fromThree.shouldRecalculate);
    // An unknown id leaves all three entries in place and requests nothing.
    const auto unknown = Utils::removeRawEmbedding(Uuid::random(), three);
    EXPECT_FALSE(unknown.removed.has_value());
    EXPECT_EQ(unknown.history.size(), 3u);
    EXPECT_FALSE(unknown.shouldRecalculate);
}

TEST_F(SpeakerUtilitiesTest, ProcessEmbeddingUpdate) {
    std::vector<Uuid> ids;
    const Uuid segment = Uuid::random();
    // A segment duration of 1.9 against the last argument 2 yields nothing, and nothing is logged,
    // unlike the quality failures.
    EXPECT_FALSE(Utils::processEmbeddingUpdate(unit(0, 2), entries(2, ids), unit(1, 2), segment, 3, 1.9f, 0.5f, 2)
                     .has_value());
    EXPECT_TRUE(logLines().empty());
    // A new embedding of magnitude 0.01 is rejected even with an empty history.
    EXPECT_FALSE(Utils::processEmbeddingUpdate(unit(0, 2), {}, std::vector<float>{0.01f, 0}, segment, 3, 2, 0.5f, 2)
                     .has_value());

    // The main (1, 0) is blended half and half with the new (2, 0) → (0, 1), giving (0.5, 0.5),
    // which normalises to 1/√2 per value. The history stays capped at 50 with the normalised new
    // entry last, and the duration is 3 + 2 = 5.
    const auto result =
        Utils::processEmbeddingUpdate(unit(0, 2), entries(50, ids), scaled(unit(1, 2), 2), segment, 3, 2, 0.5f, 2);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->updatedMainEmbedding.has_value());
    EXPECT_NEAR((*result->updatedMainEmbedding)[0], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_EQ(result->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(result->updatedRawEmbeddings.back().segmentId(), segment);
    EXPECT_EQ(result->updatedRawEmbeddings.back().embedding(), unit(1, 2));
    EXPECT_FLOAT_EQ(result->updatedDuration, 5);
    EXPECT_TRUE(result->shouldRecalculate);

    // A main embedding of another length: the history still grows, the main embedding is not updated.
    const auto mismatch = Utils::processEmbeddingUpdate(unit(0, 3), {}, unit(1, 2), segment, 0, 2, 0.5f, 2);
    // With one history entry and a mismatched main embedding, no recalculation is requested.
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_FALSE(mismatch->updatedMainEmbedding.has_value());
    EXPECT_EQ(mismatch->updatedRawEmbeddings.size(), 1u);
    EXPECT_FALSE(mismatch->shouldRecalculate);
}

TEST_F(SpeakerUtilitiesTest, MergeSpeakerData) {
    std::vector<Uuid> ids;
    // ids holds a's three ids (times 100–102) and then b's two (times 0–1).
    const auto a = entries(3, ids, 100);  // newer
    const auto b = entries(2, ids, 0);
    // A cap of 5 fits all entries, so they keep joined order, a then b. The duration is 1.5 + 2.
    const auto kept = Utils::mergeSpeakerData(a, b, 5, 1.5f, 2);
    ASSERT_EQ(kept.history.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kept.history[i].segmentId(), ids[i]);
    EXPECT_FLOAT_EQ(kept.totalDuration, 3.5f);
    ASSERT_TRUE(kept.mainEmbedding.has_value());
    // The main embedding is the normalised mean of the kept entries: (3, 2)/√13.
    EXPECT_NEAR((*kept.mainEmbedding)[0], 3 / std::sqrt(13.0f), 1e-6);  // 3 of unit 0, 2 of unit 1

    // A cap of 4 forces a newest-first pick: a's entries from newest to oldest, then b's newest.
    // b's oldest entry, ids[3], is dropped.
    const auto newest = Utils::mergeSpeakerData(a, b, 4, 0, 0);
    ASSERT_EQ(newest.history.size(), 4u);
    const std::vector<Uuid> expected{ids[2], ids[1], ids[0], ids[4]};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(newest.history[i].segmentId(), expected[i]);

    // A negative cap yields an empty history.
    EXPECT_TRUE(Utils::mergeSpeakerData(a, b, -1, 1, 1).history.empty());
    // With no entries on either side there is nothing to average.
    EXPECT_FALSE(Utils::mergeSpeakerData({}, {}, 5, 1, 1).mainEmbedding.has_value());
}

TEST_F(SpeakerUtilitiesTest, AverageEmbedding) {
    // The 192-value vector differs in length from the first one and is left out, so unit(0) and
    // unit(2) average to (1, 0, 1)/√2 over 256 values.
    const std::vector<std::vector<float>> mixed{unit(0), unit(1, 192), unit(2)};
    const auto average = Utils::averageEmbedding(mixed);
    ASSERT_TRUE(average.has_value());
    ASSERT_EQ(average->size(), 256u);
    EXPECT_FLOAT_EQ((*average)[0], 1 / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ((*average)[1], 0);
    EXPECT_FLOAT_EQ((*average)[2], 1 / std::sqrt(2.0f));
    // An empty list gives nothing, and so does a list whose first embedding is empty.
    EXPECT_FALSE(Utils::averageEmbedding(std::vector<std::vector<float>>{}).has_value());
    EXPECT_FALSE(Utils::averageEmbedding(std::vector<std::vector<float>>{{}, {1.0f}}).has_value());
}

}  // namespace
}  // namespace auralith
