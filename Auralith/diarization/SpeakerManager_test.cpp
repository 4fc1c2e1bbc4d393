/*
 * Tests SpeakerManager through its asynchronous interface. The fixture spawns each operation on a
 * manual executor, runs it until idle and reads the result, so the manager's strand finishes every
 * step before the next check. Log lines of the manager's category are captured and compared word
 * for word, which fixes both the messages and when they are written. Cases cover the assignment
 * thresholds, the three loading modes, the id counters, upserting, permanence, merging, removal,
 * reset, segment reassignment, queries and statistics. One case checks the cached sums of squares
 * against a plain search after every kind of change, and a last case runs four tasks at once on a
 * worker pool.
 */
#include "Auralith/diarization/SpeakerManager.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <latch>
#include <limits>

#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/SpeakerUtilities.h"
#include "Auralith/diarization/testing/SpeakerVectors.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"

namespace auralith {
namespace {

using platform::Date;
using platform::Task;
using platform::Uuid;
using Mode = SpeakerInitializationMode;
using testing::at;
using testing::encoded;
using testing::kInf;
using testing::scaled;
using testing::unit;

// The largest int64, used for ids that leave the counters no room for a next id.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A unit vector at cosine similarity `cosine` to unit(0), in the plane of unit(0) and unit(1).
std::vector<float> atCosine(float cosine) {
    // The vector has the embedding size the manager accepts, 256, so it is never refused for its
    // size.
    std::vector<float> v(256, 0.0f);
    v[0] = cosine;
    // The squares sum to cosine² + (1 − cosine²) = 1, so the vector is unit length and its cosine
    // distance to unit(0) is 1 − cosine. For example, 0.3 gives about (0.3, 0.954) and a distance
    // of 0.7.
    v[1] = std::sqrt(1 - cosine * cosine);
    return v;
}

Speaker known(const std::string& id, std::vector<float> embedding = unit(0), bool permanent = false) {
    // Duration 3, created and updated at at(100). Merges and statistics below add up these
    // durations, for example 3 + 3 = 6.
    return Speaker(id, "Speaker " + id, embedding, 3, at(100), at(100), permanent);
}

class SpeakerManagerTest : public ::testing::Test {
protected:
    // The expected log texts contain ids and values verbatim, so private redaction is off during
    // each test and turned back on by the destructor.
    SpeakerManagerTest() { platform::setRedactPrivate(false); }
    ~SpeakerManagerTest() override { platform::setRedactPrivate(true); }

    template <class T>
    T run(Task<T> task) {
        // The manager's strand runs over ex_, so running ex_ until idle also finishes the
        // operation's own steps. A task still pending afterwards fails the check below instead of
        // blocking.
        auto handle = platform::spawn(ex_, std::move(task));
        ex_.runUntilIdle();
        EXPECT_TRUE(handle.done());
        // Void tasks return nothing. Other tasks hand back their value, so each call to run is a
        // single complete operation.
        if constexpr (!std::is_void_v<T>) return handle.value();
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> messages;
        // Only the manager's own category is kept: "SpeakerManager" is the name its logger is
        // given.
        for (const auto& line : capture_->linesOfCategory("SpeakerManager")) messages.push_back(line.message);
        return messages;
    }
    std::vector<std::string> takeLog() {
        auto lines = logLines();
        // Clearing lets the next comparison see only the lines logged after this call.
        capture_->clear();
        return lines;
    }
    std::pair<std::int64_t, std::int64_t> counters() {
        // Two separate operations, next id first and then highest id, read back as one pair.
        return {run(manager_.nextSpeakerId()), run(manager_.highestSpeakerId())};
    }
    Speaker stored(const std::string& id) {
        auto s = run(manager_.getSpeaker(id));
        EXPECT_TRUE(s.has_value()) << id;
        // A missing speaker fails the test but still yields a bare record, so the caller's later
        // checks can run.
        return s.value_or(Speaker(id));
    }

    platform::ScopedLogCapture capture_;
    // Members are destroyed in reverse order, so the manager goes before the executor its strand
    // runs on, and the capture outlives both.
    platform::ManualExecutor ex_;
    // The diarizer's values for a clustering threshold of 0.7.
    SpeakerManager manager_{0.84f, 0.56f, 1.0f, 2.0f, ex_};
};

TEST_F(SpeakerManagerTest, FirstAssignmentCreatesSpeakerOne) {
    const auto first = run(manager_.assignSpeaker(unit(0), 1.0f));  // exactly minSpeechDuration
    // A duration equal to minSpeechDuration still creates a speaker, so only shorter segments are
    // refused.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->currentEmbedding, unit(0));
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->updateCount, 1);
    // With no speakers the closest distance is infinite, and the log prints it as inf.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)"}));
    // Creating "1" leaves the next id at 2 and the highest id at 1.
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{2}, std::int64_t{1}));
    // The constructor value is kept as given even though no database operation reads it.
    EXPECT_FLOAT_EQ(manager_.minEmbeddingUpdateDuration(), 2.0f);
}

TEST_F(SpeakerManagerTest, RefusedAndTooShortEmbeddingsChangeNothing) {
    // A 255-long embedding is refused by size before any search, so nothing is created and the
    // counters stay at their start.
    EXPECT_FALSE(run(manager_.assignSpeaker(std::vector<float>(255, 0.1f), 5)).has_value());
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Invalid embedding size: 255"}));

    run(manager_.assignSpeaker(unit(0), 2));
    const std::string before = encoded(stored("1"));
    takeLog();
    // unit(5) is orthogonal to unit(0), so its distance of 1 is beyond 0.84 and only a new speaker
    // could take it. At 0.5 s it is below the 1 s minimum, so the call returns nothing.
    EXPECT_FALSE(run(manager_.assignSpeaker(unit(5), 0.5f)).has_value());
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Audio segment too short (0.5s) to create new speaker"}));
    EXPECT_EQ(run(manager_.speakerCount()), 1);
    // The encoded record is compared whole, so a refused segment must not touch even the duration
    // or timestamps of speaker 1.
    EXPECT_EQ(encoded(stored("1")), before);
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{2}, std::int64_t{1}));
}

TEST_F(SpeakerManagerTest, AssigningByIdDecidesAsAssigningTheSpeaker) {
    EXPECT_EQ(run(manager_.assignSpeakerId(unit(0), 2)), std::optional<std::string>("1"));  // created
    // The same embedding matches at distance 0, so the durations add up: 2 + 3 = 5.
    EXPECT_EQ(run(manager_.assignSpeakerId(unit(0), 3)), std::optional<std::string>("1"));  // matched and updated
    EXPECT_FLOAT_EQ(stored("1").duration, 5.0f);
    EXPECT_EQ(run(manager_.assignSpeakerId(unit(5), 0.5f)), std::nullopt);  // too short for a new speaker
    EXPECT_EQ(run(manager_.assignSpeakerId(std::vector<float>(255, 0.1f), 5)), std::nullopt);
    EXPECT_EQ(run(manager_.speakerCount()), 1);
}

TEST_F(SpeakerManagerTest, DistanceEqualToTheThresholdDoesNotMatch) {
    run(manager_.assignSpeaker(unit(0), 2));
    const auto query = atCosine(0.3f);  // beyond the embedding threshold: the match leaves the embedding alone
    // nextafter below steps one float above this exact distance, so the two calls differ only by
    // whether the threshold equals the distance.
    const float distance = SpeakerUtilities::cosineDistance(unit(0), l2Normalize(query));
    const auto above = run(manager_.assignSpeaker(query, 2, std::nextafter(distance, 1.0f)));
    ASSERT_TRUE(above.has_value());
    EXPECT_EQ(above->id(), "1");
    // With the threshold equal to the distance there is no match. The segment lasts 2 s, above the
    // minimum, so a new speaker "2" is created.
    const auto at = run(manager_.assignSpeaker(query, 2, distance));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->id(), "2");
}

TEST_F(SpeakerManagerTest, UpdatesDependOnTheEmbeddingThreshold) {
    run(manager_.assignSpeaker(unit(0), 2));
    const Speaker before = stored("1");

    // Distance 0.7: a match (below 0.84) but not close enough to refine the embedding.
    const auto far = run(manager_.assignSpeaker(atCosine(0.3f), 1.5f));
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->id(), "1");
    // Only the duration is counted (2 + 1.5 = 3.5) and the time stamped. The update count, raw
    // history and embedding stay as they were.
    EXPECT_FLOAT_EQ(far->duration, 3.5f);
    EXPECT_GE(far->updatedAt, before.updatedAt);
    EXPECT_EQ(far->updateCount, 1);
    EXPECT_EQ(far->rawEmbeddings.size(), 1u);
    EXPECT_EQ(far->currentEmbedding, before.currentEmbedding);

    // Distance 0.1: refined, whatever the duration.
    const auto near = run(manager_.assignSpeaker(atCosine(0.9f), 0.1f));
    EXPECT_EQ(near->updateCount, 2);
    EXPECT_EQ(near->rawEmbeddings.size(), 2u);
    // 3.5 + 0.1 = 3.6. The refinement adds one raw embedding and raises the update count to 2.
    EXPECT_FLOAT_EQ(near->duration, 3.6f);
    EXPECT_NE(near->currentEmbedding, before.currentEmbedding);

    // A weak embedding below the embedding threshold changes nothing, not even the duration.
    const std::string now = encoded(stored("1"));
    std::vector<float> weak(256, 0.0f);
    // The vector's length is only 0.09. A distance of 0.1 alone would refine, so it is this small
    // length that leaves the record unchanged.
    weak[0] = 0.09f;
    run(manager_.updateExistingSpeaker("1", weak, 5, 0.1f));
    EXPECT_EQ(encoded(stored("1")), now);

    takeLog();
    // An unknown id only logs. It does not create a speaker.
    run(manager_.updateExistingSpeaker("9", unit(0), 5, 0.1f));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Speaker 9 not found in database"}));
}

TEST_F(SpeakerManagerTest, FindingSpeakers) {
    EXPECT_TRUE(run(manager_.findMatchingSpeakers(unit(0))).empty());
    const auto none = run(manager_.findClosestSpeaker(unit(0)));
    EXPECT_FALSE(none.id.has_value());
    // An empty database gives no id and an infinite distance, not an error.
    EXPECT_EQ(none.distance, kInf);

    // Distances to unit(0): b 0, c 0.4, a 0.8, d (orthogonal) 1.
    run(manager_.initializeKnownSpeakers({known("a", atCosine(0.2f)), known("b", unit(0)), known("c", atCosine(0.6f)),
                                          known("d", unit(2))},
                                         Mode::skip, true));
    const auto matches = run(manager_.findMatchingSpeakers(unit(0), 0.9f));
    // With threshold 0.9, d at distance 1 is left out, and the rest come sorted by rising
    // distance: b, c, a.
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].first, "b");
    EXPECT_EQ(matches[1].first, "c");
    EXPECT_EQ(matches[2].first, "a");
    EXPECT_NEAR(matches[2].second, 0.8f, 1e-6);

    // The query lies almost along a (cosines 0.3 and 0.2 give a distance of about 0.005), closer
    // than c (about 0.057) or b (0.7), and within 0.75.
    const auto found = run(manager_.findSpeaker(atCosine(0.3f), 0.75f));
    EXPECT_EQ(found.id, "a");
    const auto tooFar = run(manager_.findSpeaker(unit(3), 0.5f));
    EXPECT_FALSE(tooFar.id.has_value());
    // unit(3) is orthogonal to every speaker. With no speaker under 0.5, the reported distance is
    // infinite rather than the real one.
    EXPECT_EQ(tooFar.distance, kInf);  // not the real distance of 1
}

TEST_F(SpeakerManagerTest, LoadingSetsTheCountersFromTheLoadedSpeakersAlone) {
    run(manager_.initializeKnownSpeakers({known("3"), known("abc"), known("10"), known("7", unit(0, 255))},
                                         Mode::skip, true));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{11}, std::int64_t{10}));
    EXPECT_EQ(run(manager_.speakerCount()), 3);
    const auto log = takeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "Skipping speaker 7 - invalid embedding size: 255"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Initialized known speaker: abc with 0 raw embeddings"), log.end());
    EXPECT_EQ(log.back(), "Initialized with 3 known speakers, next ID will be: 11");

    // Loading an empty list stores nothing new, yet the counters are set from this load alone, (1,
    // 0), while the three stored speakers remain.
    run(manager_.initializeKnownSpeakers({}, Mode::skip, true));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
    EXPECT_EQ(run(manager_.speakerCount()), 3);
}

TEST_F(SpeakerManagerTest, LoadingModesWithAndWithoutPreservingPermanentSpeakers) {
    enum class Outcome { kept, merged, overwritten };
    const struct {
        Mode mode;
        bool preserve;
        bool permanent;
        Outcome outcome;
        const char* warning;
    } rows[] = {
        {Mode::skip, false, false, Outcome::kept, "Speaker 1 is already initialized. Skipping new speaker."},
        {Mode::skip, true, true, Outcome::kept, "Speaker 1 is already initialized. Skipping new speaker."},
        {Mode::merge, true, true, Outcome::kept,
         "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"},
        {Mode::merge, false, true, Outcome::merged, "Speaker 1 is already initialized. Merging with old speaker."},
        {Mode::merge, true, false, Outcome::merged, "Speaker 1 is already initialized. Merging with old speaker."},
        {Mode::overwrite, true, true, Outcome::kept, "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
        {Mode::overwrite, false, true, Outcome::overwritten,
         "Speaker 1 is already initialized. Overwriting old speaker."},
        {Mode::overwrite, true, false, Outcome::overwritten,
         "Speaker 1 is already initialized. Overwriting old speaker."},
        // reset: a permanent speaker that survives the reset is treated as under overwrite.
        {Mode::reset, true, true, Outcome::kept, "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
        {Mode::reset, false, true, Outcome::overwritten, nullptr},
        {Mode::reset, true, false, Outcome::overwritten, nullptr},
    };
    for (const auto& r : rows) {
        // Labels any failure with the row's mode and flags.
        SCOPED_TRACE(::testing::Message() << static_cast<int>(r.mode) << " preserve=" << r.preserve
                                        << " permanent=" << r.permanent);
        // Each row starts from a fresh database on the shared manual executor.
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f, ex_);
        // The stored and incoming records differ in every field, so the encoded comparison can
        // tell kept, merged and overwritten apart.
        Speaker old("1", "Old", unit(0), 3, at(10), at(10), r.permanent);
        old.rawEmbeddings = {RawEmbedding(Uuid::random(), unit(0), at(10))};
        old.updateCount = 2;
        Speaker incoming("1", "New", unit(1), 4, at(20), at(20), false);
        incoming.rawEmbeddings = {RawEmbedding(Uuid::random(), unit(1), at(20))};
        incoming.updateCount = 5;
        // The first load goes into an empty database, so both speakers are stored whatever the
        // mode.
        run(manager.initializeKnownSpeakers({old, known("2")}, Mode::skip, false));
        // Clearing the log leaves only the second load's lines for the warning check below.
        capture_->clear();

        run(manager.initializeKnownSpeakers({incoming}, r.mode, r.preserve));
        // value() is safe here: in every row speaker 1 is still present after the second load.
        const auto s = run(manager.getSpeaker("1")).value();
        switch (r.outcome) {
            case Outcome::kept:
                // Kept means the encoded old record, unchanged.
                EXPECT_EQ(encoded(s), encoded(old));
                // The second load takes in no speaker, and the counters come from that load alone,
                // so they fall to (1, 0) even though speakers 1 and 2 are stored.
                EXPECT_EQ(std::make_pair(run(manager.nextSpeakerId()), run(manager.highestSpeakerId())),
                          std::make_pair(std::int64_t{1}, std::int64_t{0}));
                break;
            case Outcome::merged:
                EXPECT_EQ(s.name, "New");
                // A merge keeps the old creation time and permanence. It sums durations (3 + 4)
                // and update counts (2 + 5) and joins both raw histories.
                EXPECT_EQ(s.createdAt, at(10));
                EXPECT_EQ(s.isPermanent, r.permanent);
                EXPECT_EQ(s.rawEmbeddings.size(), 2u);
                EXPECT_FLOAT_EQ(s.duration, 7);
                EXPECT_EQ(s.updateCount, 7);
                break;
            case Outcome::overwritten:
                // An overwrite stores the incoming record exactly.
                EXPECT_EQ(encoded(s), encoded(incoming));
                break;
        }
        if (r.outcome != Outcome::kept) {
            // An incoming speaker that is taken in sets the counters from its id 1: next 2,
            // highest 1.
            EXPECT_EQ(std::make_pair(run(manager.nextSpeakerId()), run(manager.highestSpeakerId())),
                      std::make_pair(std::int64_t{2}, std::int64_t{1}));
        }
        const auto log = logLines();
        // Rows with no expected warning (reset without a kept permanent speaker) skip this check.
        if (r.warning) {
            EXPECT_NE(std::find(log.begin(), log.end(), r.warning), log.end());
        }
        // Speaker 2 is not permanent: only a reset removes it.
        EXPECT_EQ(run(manager.hasSpeaker("2")), r.mode != Mode::reset);
    }
}

TEST_F(SpeakerManagerTest, CreatingNeverReplacesAStoredSpeaker) {
    // Loading "5" alone sets the counters to (6, 5). Loading "2" afterwards resets them from that
    // load to (3, 2), below the stored 5.
    run(manager_.initializeKnownSpeakers({known("5")}, Mode::skip, true));
    run(manager_.initializeKnownSpeakers({known("2")}, Mode::skip, true));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{3}, std::int64_t{2}));
    std::vector<std::string> created;
    for (int i = 0; i < 3; ++i) created.push_back(run(manager_.assignSpeaker(unit(10 + i), 2))->id());
    // Creation takes 3 and 4, then skips 5, which is already stored, and goes on to 6.
    EXPECT_EQ(created, (std::vector<std::string>{"3", "4", "6"}));
    EXPECT_EQ(stored("5").currentEmbedding, unit(0));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{7}, std::int64_t{6}));

    // After removing every speaker the counter goes on where it was.
    run(manager_.removeSpeakers([](const Speaker&) { return true; }, false));
    EXPECT_EQ(run(manager_.speakerCount()), 0);
    EXPECT_EQ(run(manager_.assignSpeaker(unit(0), 2))->id(), "7");
}

TEST_F(SpeakerManagerTest, IdsAtTheTopOfTheRangeLeaveTheCountersAlone) {
    // kMax leaves no room for a next id, so it is logged and not counted. Only "4" sets the
    // counters.
    run(manager_.initializeKnownSpeakers({known(std::to_string(kMax), unit(1)), known("4", unit(2))}, Mode::skip, true));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{5}, std::int64_t{4}));
    EXPECT_EQ(takeLog().front(), "Speaker id 9223372036854775807 leaves no room for a next id; the id counters stay as they are");
    // kMax − 1 is not counted either: its next id would be kMax, and the counters stay (5, 4).
    run(manager_.upsertSpeaker(known(std::to_string(kMax - 1), unit(3))));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{5}, std::int64_t{4}));
    const auto created = run(manager_.assignSpeaker(unit(20), 2));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), "5");

    // The last countable id taken, the next free one would be out of range.
    run(manager_.upsertSpeaker(known(std::to_string(kMax - 2), unit(4))));
    EXPECT_EQ(counters(), std::make_pair(kMax - 1, kMax - 2));
    takeLog();
    // The next ids, kMax − 1 and kMax, are both stored, and nothing lies beyond them, so creation
    // fails with one log line.
    EXPECT_FALSE(run(manager_.assignSpeaker(unit(21), 2)).has_value());
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"No free speaker id left; no new speaker created"}));
    // Five speakers: kMax, 4, kMax − 1, the created 5, and kMax − 2.
    EXPECT_EQ(run(manager_.speakerCount()), 5);
}

TEST_F(SpeakerManagerTest, Upserting) {
    run(manager_.assignSpeaker(unit(0), 2));
    run(manager_.assignSpeaker(unit(1), 2));
    EXPECT_EQ(counters().first, 3);
    std::vector<float> raw(256, 0.0f);
    // The vector (3, 4, 0, …) has length 5, so normalising it gives 0.6 in the first place.
    raw[0] = 3;
    raw[1] = 4;
    // No name, no dates, numeric id 7: the counters move to (8, 7).
    run(manager_.upsertSpeaker("7", std::nullopt, raw, 2, {}, 4, std::nullopt, std::nullopt, false));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{8}, std::int64_t{7}));
    const Speaker seven = stored("7");
    // With no name given, an inserted speaker takes its id as its name.
    EXPECT_EQ(seven.name, "7");
    EXPECT_FLOAT_EQ(seven.currentEmbedding[0], 0.6f);  // inserted: normalised
    EXPECT_EQ(seven.updateCount, 4);
    // With both dates missing, creation and update time are set to the same moment.
    EXPECT_EQ(seven.createdAt, seven.updatedAt);
    run(manager_.upsertSpeaker("abc", "Alice", unit(0), 1, {}, 1, at(5), at(6), true));
    // "abc" has no numeric value, so the counters stay at (8, 7).
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{8}, std::int64_t{7}));
    EXPECT_EQ(stored("abc").createdAt, at(5));
    EXPECT_EQ(takeLog().back(), "Inserted new speaker: abc");

    const std::vector<RawEmbedding> history{RawEmbedding(Uuid::random(), unit(2), at(1))};
    // An update of an existing speaker: the name is omitted and createdAt and permanence are
    // passed differently.
    run(manager_.upsertSpeaker("abc", std::nullopt, raw, 9, history, 11, at(50), std::nullopt, false));
    const Speaker abc = stored("abc");
    // An update stores the embedding unnormalised, unlike the insert above.
    EXPECT_EQ(abc.currentEmbedding, raw);  // updated: stored as given
    EXPECT_EQ(abc.name, "Alice");
    // Name, permanence and creation time keep their stored values. Duration, update count and
    // history take the new ones, and updatedAt moves forward.
    EXPECT_TRUE(abc.isPermanent);
    EXPECT_EQ(abc.createdAt, at(5));
    EXPECT_GT(abc.updatedAt, at(6));
    EXPECT_FLOAT_EQ(abc.duration, 9);
    EXPECT_EQ(abc.updateCount, 11);
    EXPECT_EQ(abc.rawEmbeddings.size(), 1u);
    EXPECT_EQ(takeLog().back(), "Updated existing speaker: abc");

    Speaker renamed = abc;
    renamed.name = "Alicia";
    renamed.updatedAt = at(70);
    // The record overload takes the record's name and updatedAt as given.
    run(manager_.upsertSpeaker(renamed));
    EXPECT_EQ(stored("abc").name, "Alicia");
    EXPECT_EQ(stored("abc").updatedAt, at(70));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{8}, std::int64_t{7}));
}

TEST_F(SpeakerManagerTest, Permanence) {
    // Unknown ids only log, for both marking and revoking.
    run(manager_.markSpeakerPermanent("9"));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Failed to mark speaker 9 as permanent (speaker not found)."}));
    run(manager_.revokePermanence("9"));
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{"Failed to revoke permanence from speaker 9 (speaker not found)."}));

    run(manager_.assignSpeaker(unit(0), 2));
    run(manager_.assignSpeaker(unit(1), 2));
    takeLog();
    run(manager_.markSpeakerPermanent("1"));
    // Marking an already permanent speaker logs again and changes nothing else.
    run(manager_.markSpeakerPermanent("1"));
    EXPECT_TRUE(stored("1").isPermanent);
    EXPECT_EQ(takeLog(), (std::vector<std::string>(2, "Marking speaker 1 as permanent.")));
    run(manager_.markSpeakerPermanent("2"));
    // Both ids are listed in sorted order.
    EXPECT_EQ(run(manager_.permanentSpeakerIds()), (std::vector<std::string>{"1", "2"}));
    run(manager_.revokePermanence("2"));
    EXPECT_EQ(takeLog().back(), "Revoking permanence from speaker 2.");
    EXPECT_EQ(run(manager_.permanentSpeakerIds()), (std::vector<std::string>{"1"}));
    run(manager_.revokeAllPermanence());
    EXPECT_TRUE(run(manager_.permanentSpeakerIds()).empty());
}

TEST_F(SpeakerManagerTest, MergingSpeakers) {
    run(manager_.initializeKnownSpeakers({known("1", unit(0), true), known("2", unit(1))}, Mode::skip, true));
    takeLog();
    // A self-merge, a missing destination, a missing source, and a permanent source with
    // stopIfPermanent set each leave both speakers in place and log nothing.
    run(manager_.mergeSpeaker("1", "1", std::nullopt, false));
    run(manager_.mergeSpeaker("1", "9", std::nullopt, false));
    run(manager_.mergeSpeaker("9", "1", std::nullopt, false));
    run(manager_.mergeSpeaker("1", "2", std::nullopt, true));  // permanent source
    EXPECT_EQ(run(manager_.speakerCount()), 2);
    EXPECT_TRUE(logLines().empty());

    // Source 1 is permanent, but stopIfPermanent is false, so the merge goes ahead and 1 is
    // removed.
    run(manager_.mergeSpeaker("1", "2", "Both", false));
    EXPECT_FALSE(run(manager_.hasSpeaker("1")));
    const Speaker merged = stored("2");
    EXPECT_EQ(merged.name, "Both");
    // The durations add up, 3 + 3 = 6. The result keeps the destination's permanence (false) and
    // takes the new name.
    EXPECT_FLOAT_EQ(merged.duration, 6);
    EXPECT_FALSE(merged.isPermanent);
    EXPECT_EQ(merged.createdAt, at(100));
    EXPECT_TRUE(logLines().empty());
}

// The database keeps each speaker's sum of squares for its searches; after
// every kind of change a search answers as the plain search over the list
// does. Non-unit embeddings (as upserting may store) make a stale sum show.
TEST_F(SpeakerManagerTest, SearchesFollowEveryChangeToTheSpeakers) {
    const auto mix = [](std::vector<float> v, std::size_t index, float value) {
        // Adds value at one index of a copy, giving non-unit or off-axis vectors.
        v[index] += value;
        return v;
    };
    // Two queries lie along axes and two are off-axis mixes, so a changed norm or a stale sum
    // shifts their distances.
    const std::vector<std::vector<float>> queries{unit(0), unit(2), mix(unit(1), 2, 0.7f), mix(unit(3), 0, 0.2f)};
    // Compares the manager's search with the plain search over a copy of the list. The bit-level
    // comparison catches a stale sum of squares even when it changes the distance by a single
    // float step.
    const auto expectPlain = [&](const char* step) {
        const auto list = run(manager_.speakerList());
        for (const auto& q : queries) {
            const auto plain = SpeakerUtilities::nearestSpeaker(q, list);
            const auto match = run(manager_.findClosestSpeaker(q));
            // With an empty list, both searches must report no speaker.
            ASSERT_EQ(match.id.has_value(), plain.speaker != nullptr) << step;
            if (!plain.speaker) continue;
            EXPECT_EQ(*match.id, plain.speaker->id()) << step;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(match.distance), std::bit_cast<std::uint32_t>(plain.distance))
                << step;
        }
    };
    run(manager_.initializeKnownSpeakers({known("1", unit(0)), known("2", unit(1)), known("3", unit(2))},
                                         Mode::skip, true));
    expectPlain("loaded");
    // Speaker 3 becomes 3·unit(2) plus 2 at index 1, an upsert that changes an existing embedding
    // without refining.
    run(manager_.upsertSpeaker("3", std::nullopt, mix(scaled(unit(2), 3), 1, 2), 1, {}, 0, std::nullopt,
                               std::nullopt, false));
    expectPlain("upserted");
    run(manager_.upsertSpeaker("4", std::nullopt, scaled(unit(3), 0.5f), 1, {}, 0, std::nullopt, std::nullopt,
                               false));
    expectPlain("inserted");
    // The query is at cosine 1/√1.09 ≈ 0.958 to speaker 2, a distance of about 0.042, so it is
    // blended in.
    ASSERT_TRUE(run(manager_.assignSpeaker(mix(unit(1), 2, 0.3f), 3)).has_value());  // refines 2
    expectPlain("refined");
    ASSERT_TRUE(run(manager_.assignSpeaker(unit(5), 3)).has_value());  // creates 5
    expectPlain("created");
    run(manager_.updateExistingSpeaker("5", unit(6), 3, 0.1f));
    expectPlain("updated");
    run(manager_.mergeSpeaker("3", "1", std::nullopt, false));
    expectPlain("merged");
    run(manager_.removeSpeaker("2", false));
    expectPlain("removed");
    // An overwriting load replaces speaker 4's embedding.
    run(manager_.initializeKnownSpeakers({known("4", unit(2))}, Mode::overwrite, false));
    expectPlain("overwritten");
    run(manager_.reset(false));
    expectPlain("reset");
    // A fresh insert after the database was emptied.
    run(manager_.upsertSpeaker("7", std::nullopt, scaled(unit(2), 2), 1, {}, 0, std::nullopt, std::nullopt, false));
    expectPlain("refilled");
}

TEST_F(SpeakerManagerTest, MergeablePairs) {
    // The distance between A and B, about 0.1, used below as a threshold that must not match.
    const float close = SpeakerUtilities::cosineDistance(unit(0), atCosine(0.9f));
    for (const bool permanentFirst : {true, false}) {
        SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f, ex_);
        auto a = known("A", unit(0), true);
        auto b = known("B", atCosine(0.9f), false);
        // Both load orders are tried, so the pair's order comes from permanence and not from list
        // order.
        run(manager.initializeKnownSpeakers(permanentFirst ? std::vector<Speaker>{a, b} : std::vector<Speaker>{b, a},
                                            Mode::skip, true));
        const auto pairs = run(manager.findMergeablePairs(0.5f, true));
        ASSERT_EQ(pairs.size(), 1u);
        // A is permanent, so it is the second of the pair in both orders.
        EXPECT_EQ(pairs[0], std::make_pair(std::string("B"), std::string("A")));
        // A threshold equal to the pair's distance yields nothing: closeness must be strictly
        // below it.
        EXPECT_TRUE(run(manager.findMergeablePairs(close, true)).empty());
    }
    EXPECT_TRUE(run(manager_.findMergeablePairs(std::nullopt, false)).empty());

    run(manager_.initializeKnownSpeakers({known("P", unit(0), true), known("Q", unit(0), true), known("R", unit(5))},
                                         Mode::skip, true));
    takeLog();
    // P and Q are identical but both permanent, so they are skipped with one log line. R is
    // orthogonal to both and pairs with neither.
    EXPECT_TRUE(run(manager_.findMergeablePairs(0.5f, true)).empty());
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"findMergeablePairs: Skipping P and Q as both are permanent"}));
    const auto both = run(manager_.findMergeablePairs(std::nullopt, false));
    ASSERT_EQ(both.size(), 1u);
    // With both-permanent pairs allowed, P and Q come in insertion order.
    EXPECT_EQ(both[0], std::make_pair(std::string("P"), std::string("Q")));
}

TEST_F(SpeakerManagerTest, Removal) {
    run(manager_.initializeKnownSpeakers({known("1", unit(0), true), known("2", unit(1)), known("3", unit(2), true)},
                                         Mode::skip, true));
    takeLog();
    // keepIfPermanent refuses a permanent speaker and logs why.
    run(manager_.removeSpeaker("1", true));
    EXPECT_TRUE(run(manager_.hasSpeaker("1")));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Failed to remove speaker: 1 (Speaker is permanent)"}));
    run(manager_.removeSpeaker("1", false));
    EXPECT_FALSE(run(manager_.hasSpeaker("1")));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Removing speaker: 1"}));
    // A second removal of the same id only logs that it is missing.
    run(manager_.removeSpeaker("1", false));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Failed to remove speaker: 1 (Speaker not found)"}));

    run(manager_.removeSpeakers([](const Speaker&) { return true; }));  // keeps permanent speakers
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"3"}));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Removing speaker 2 based on predicate"}));
    // Removal leaves the counters where loading set them: highest 3, next 4.
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{4}, std::int64_t{3}));
}

TEST_F(SpeakerManagerTest, RemovingInactiveSpeakers) {
    run(manager_.upsertSpeaker("old", std::nullopt, unit(0), 1, {}, 1, at(0), at(99), false));
    run(manager_.upsertSpeaker("edge", std::nullopt, unit(1), 1, {}, 1, at(0), at(100), false));
    run(manager_.upsertSpeaker("kept", std::nullopt, unit(2), 1, {}, 1, at(0), at(50), true));
    takeLog();
    // The cutoff is strict: "old" (updated at at(99)) goes, "edge" (exactly at(100)) stays, and
    // the permanent "kept" is spared.
    run(manager_.removeInactiveSpeakers(at(100), true));
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"edge", "kept"}));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Removing speaker old due to inactivity"}));
    // Without keepPermanent, the permanent "kept" speaker, last updated at(50), is removed too.
    run(manager_.removeInactiveSpeakers(at(100), false));
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"edge"}));
    // Everything was last updated long ago.
    run(manager_.removeInactiveSpeakers(60.0, false));
    EXPECT_EQ(run(manager_.speakerCount()), 0);
}

TEST_F(SpeakerManagerTest, Reset) {
    run(manager_.initializeKnownSpeakers(
        {known("3", unit(0), true), known("abc", unit(1), true), known("8", unit(2))}, Mode::skip, true));
    run(manager_.reset(true));
    // A reset that keeps permanent speakers recomputes the counters from the survivors: 3 gives
    // (4, 3), and "abc" is not counted.
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"3", "abc"}));
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{4}, std::int64_t{3}));
    EXPECT_EQ(takeLog().back(), "Speaker database reset");

    // Reset mode without preserve empties the database before loading, so only "-5" remains.
    run(manager_.initializeKnownSpeakers({known("-5", unit(3), true)}, Mode::reset, false));
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"-5"}));
    run(manager_.reset(true));
    // The survivor "-5" is negative, so it is not counted and the counters return to (1, 0).
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
    run(manager_.reset(false));
    EXPECT_EQ(run(manager_.speakerCount()), 0);
    EXPECT_EQ(counters(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST_F(SpeakerManagerTest, ReassigningASegment) {
    run(manager_.assignSpeaker(unit(0), 2));
    run(manager_.assignSpeaker(unit(1), 2));
    const Speaker one = stored("1");
    // The first raw embedding of speaker 1, from its creating assignment.
    const Uuid segment = one.rawEmbeddings[0].segmentId();
    takeLog();

    // The segment is looked up in the source speaker only, so a wrong source fails even though the
    // segment exists elsewhere.
    EXPECT_FALSE(run(manager_.reassignSegment(segment, "2", "1")));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Segment " + segment.uuidString() + " not found in speaker 2"}));
    EXPECT_FALSE(run(manager_.reassignSegment(segment, "1", "9")));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"One or both speakers not found: from=1, to=9"}));
    // A missing destination makes the call fail without taking the segment out of speaker 1.
    EXPECT_EQ(stored("1").rawEmbeddings.size(), 1u);

    EXPECT_TRUE(run(manager_.reassignSegment(segment, "1", "2")));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Reassigned segment " + segment.uuidString() + " from 1 to 2"}));
    EXPECT_TRUE(stored("1").rawEmbeddings.empty());
    // Moving a segment changes neither speaker's current embedding.
    EXPECT_EQ(stored("1").currentEmbedding, one.currentEmbedding);
    const Speaker two = stored("2");
    ASSERT_EQ(two.rawEmbeddings.size(), 2u);
    // The moved entry is appended after speaker 2's own one.
    EXPECT_EQ(two.rawEmbeddings[1].segmentId(), segment);
    EXPECT_EQ(two.currentEmbedding, unit(1));
}

TEST_F(SpeakerManagerTest, Queries) {
    run(manager_.initializeKnownSpeakers({known("2", unit(0)), known("10", unit(1), true), known("1", unit(2))},
                                         Mode::skip, true));
    // Ids compare as text, so "10" sorts before "2".
    EXPECT_EQ(run(manager_.speakerIds()), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(run(manager_.sortedSpeakerIds()), (std::vector<std::string>{"1", "10", "2"}));
    // The predicate form keeps insertion order (2, then 1) and does not sort.
    EXPECT_EQ(run(manager_.speakerIds([](const Speaker& s) { return !s.isPermanent; })),
              (std::vector<std::string>{"2", "1"}));
    std::vector<std::string> listed;
    for (const auto& s : run(manager_.speakerList())) listed.push_back(s.id());
    // The list follows insertion order.
    EXPECT_EQ(listed, (std::vector<std::string>{"2", "10", "1"}));
    EXPECT_EQ(run(manager_.allSpeakers()).size(), 3u);
    EXPECT_FALSE(run(manager_.getSpeaker("3")).has_value());

    // A returned record is a copy.
    auto copy = stored("2");
    copy.name = "changed";
    EXPECT_EQ(stored("2").name, "Speaker 2");
}

TEST_F(SpeakerManagerTest, GlobalStatistics) {
    const auto empty = run(manager_.globalStatistics());
    // An empty database answers with zeros and logs nothing.
    EXPECT_EQ(empty.speakerCount, 0);
    EXPECT_TRUE(logLines().empty());

    Speaker a = known("1");
    a.updateCount = 30;
    a.duration = 1.5f;
    a.rawEmbeddings = {RawEmbedding(Uuid::random(), unit(0), at(0))};
    Speaker b = known("2", unit(1));
    b.updateCount = 20;
    b.duration = 2;
    run(manager_.initializeKnownSpeakers({a, b}, Mode::skip, true));
    takeLog();
    const auto stats = run(manager_.globalStatistics());
    EXPECT_EQ(stats.speakerCount, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 3.5f);
    // Confidence is a tenth of the mean update count, held at most 1.0 in the returned value: 30
    // and 20 average 25, giving 2.5, returned as 1.0.
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);
    // Only a has a raw embedding, so one speaker counts as having history.
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{
                             "Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 2.50, With history: 1"}));

    a.updateCount = 1;
    b.updateCount = 2;
    // Overwriting without preserve replaces both records, so only the update counts change.
    run(manager_.initializeKnownSpeakers({a, b}, Mode::overwrite, false));
    // Update counts 1 and 2 average 1.5, and a tenth of that is 0.15.
    EXPECT_FLOAT_EQ(run(manager_.globalStatistics()).averageConfidence, 0.15f);
}

// Four tasks on the worker pool assign at once; every assignment gets its own id.
Task<void> assignMany(SpeakerManager* manager, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        // Each i from 0 to 159 sets a different axis. Every embedding is orthogonal to all others,
        // at distance 1 beyond 0.84, so each first assignment creates a speaker.
        std::vector<float> e(256, 0.0f);
        e[static_cast<std::size_t>(i)] = 1.0f;
        const auto s = co_await manager->assignSpeaker(e, 2.0f);
        EXPECT_TRUE(s.has_value());
        // The same vector matches its own speaker at distance 0, adding 1 s to the 2 s it was
        // created with, for 3 s in all.
        co_await manager->assignSpeaker(e, 1.0f);  // the same speaker again
    }
}

// Three separate operations awaited in turn. Nothing else is running by then, so they agree with
// each other.
Task<void> readBack(SpeakerManager* m, std::vector<Speaker>* out, std::int64_t* next, std::int64_t* highest) {
    *out = co_await m->speakerList();
    *next = co_await m->nextSpeakerId();
    *highest = co_await m->highestSpeakerId();
}

TEST(SpeakerManagerConcurrencyTest, AssignmentsFromFourTasksStayConsistent) {
    platform::ScopedLogCapture capture;
    platform::WorkerPool pool(4);
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f, pool);
    std::latch finished(4);
    std::vector<platform::JoinHandle<void>> handles;
    for (int t = 0; t < 4; ++t) {
        handles.push_back(platform::spawn(pool, assignMany(&manager, t * 40, 40)));
        // Each finished task counts the latch down, and the main thread waits below until all four
        // are done.
        handles.back().onDone([&] { finished.count_down(); });
    }
    finished.wait();

    std::latch read(1);
    std::vector<Speaker> speakers;
    std::int64_t next = 0, highest = 0;
    auto handle = platform::spawn(pool, readBack(&manager, &speakers, &next, &highest));
    handle.onDone([&] { read.count_down(); });
    read.wait();

    // 160 distinct speakers and counters at (161, 160) show that no assignment was lost or
    // duplicated under interleaving.
    ASSERT_EQ(speakers.size(), 160u);
    EXPECT_EQ(next, 161);
    EXPECT_EQ(highest, 160);
    // Sized 161 so an id indexes it directly; index 0 stays unused.
    std::vector<bool> seen(161, false);
    for (const auto& s : speakers) {
        const auto id = std::stoi(s.id());
        ASSERT_GE(id, 1);
        ASSERT_LE(id, 160);
        // An id seen twice would mean two creations were handed the same number.
        EXPECT_FALSE(seen[id]) << id;
        seen[id] = true;
        EXPECT_FLOAT_EQ(s.duration, 3.0f);
    }
}

}  // namespace
}  // namespace auralith
