/*
 * Exercises Speaker and SendableSpeaker: normalisation, construction defaults, blending a
 * segment's embedding into the current one, the 50-entry sample history, rebuilding from that
 * history, removing samples, absorbing another speaker, numeric sendable ids, equality and
 * hashing, and the JSON form. A blend adds the normalised sample to the history, rebuilds the
 * current embedding as the normalised mean of entries of the first entry's length, then blends
 * that with the new embedding and normalises again. Many tests compare encoded(s) before and after
 * a call to show that a rejected input left every field untouched.
 */
#include "Auralith/diarization/Speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/testing/SpeakerVectors.h"

namespace auralith {
namespace {

using platform::Date;
using platform::Uuid;
using testing::at;
using testing::encoded;
using testing::unit;

// An embedding whose float sum of squares is exactly 0.01f.
std::vector<float> sumOfSquaresExactlyOneHundredth() {
    // These two floats are chosen so that the float sum of their squares is exactly 0.01f, and the
    // expectation asserts it. That puts the vector exactly at the quality boundary.
    const std::vector<float> v{0.0900000036f, 0.043588981f};
    float sum = 0;
    for (const float x : v) sum += x * x;
    EXPECT_EQ(sum, 0.01f);
    return v;
}

TEST(L2NormalizeTest, ScalesToUnitLength) {
    // (3, 4) → (0.6, 0.8) is compared exactly. A zero vector stays zero instead of being divided
    // by zero, and an empty vector stays empty.
    EXPECT_EQ(l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(l2Normalize(std::vector<float>{}).empty());
}

TEST(SpeakerTest, NewSpeakerWithoutIdOrName) {
    // Without an id, the speaker gets a random UUID string of 36 characters, which must equal its
    // own uppercase round trip. The name defaults to that id and the embedding is normalised.
    const Speaker s(std::nullopt, std::nullopt, std::vector<float>{3, 4}, 2.5f);
    EXPECT_EQ(s.id().size(), 36u);
    EXPECT_TRUE(Uuid::fromString(s.id()).has_value());
    EXPECT_EQ(s.id(), Uuid::fromString(s.id())->uuidString());  // upper case
    EXPECT_EQ(s.name, s.id());
    EXPECT_EQ(s.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.createdAt, s.updatedAt);
    EXPECT_FALSE(s.isPermanent);
    // Every default-constructed speaker gets a fresh id.
    EXPECT_NE(Speaker().id(), Speaker().id());

    // A given createdAt is kept, but with updatedAt left unset the constructor picks a time other
    // than at(10).
    const Speaker given("7", "Ann", unit(0), 1, at(10), std::nullopt, true);
    EXPECT_EQ(given.name, "Ann");
    EXPECT_EQ(given.createdAt, at(10));
    EXPECT_NE(given.updatedAt, at(10));
    EXPECT_TRUE(given.isPermanent);
}

TEST(SpeakerTest, UnusableEmbeddingsChangeNothing) {
    const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 1.0f};
    const std::vector<float> infinite{1.0f, std::numeric_limits<float>::infinity()};
    // None of these may reach the history: magnitude exactly 0.1, empty, NaN, all-zero and
    // infinite.
    const std::vector<std::vector<float>> unusable{sumOfSquaresExactlyOneHundredth(), {}, nan, {0, 0}, infinite};
    for (const auto& embedding : unusable) {
        Speaker s("1", "One", unit(0, 1), 3, at(1), at(2));
        const std::string before = encoded(s);
        // The blend duration and alpha are irrelevant here, because a rejected embedding must
        // leave the encoded speaker identical.
        s.blendSegmentEmbedding(5, embedding, Uuid::random(), 0.9f);
        EXPECT_EQ(encoded(s), before) << embedding.size();
        // The sample constructor normalises, so only empty, zero and NaN samples stay unusable.
        if (embedding.size() == 2 && embedding[0] > 0.01f) continue;
        s.appendEmbeddingSample(RawEmbedding(Uuid::random(), embedding, at(3)));
        EXPECT_EQ(encoded(s), before) << embedding.size();
    }
    // Just above the threshold is usable.
    Speaker s("1", "One", unit(0, 1), 3, at(1), at(2));
    // 0.11 is a magnitude just over 0.1, so it is accepted and the history grows to one entry.
    s.blendSegmentEmbedding(5, std::vector<float>{0.11f}, Uuid::random(), 0.9f);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
}

TEST(SpeakerTest, BlendAddsSampleRebuildsAndBlends) {
    Speaker s("1", "One", unit(5), 1, at(1), at(1));
    // The four-value embedding replaces the 256-value one. The duration goes from 1 to 3, the
    // count from 1 to 2, and updatedAt moves past at(1).
    s.blendSegmentEmbedding(2, std::vector<float>{0, 3, 0, 4}, Uuid::random(), 0.9f);
    // Empty history: the rebuild yields the new embedding, and blending it with itself changes nothing.
    ASSERT_EQ(s.currentEmbedding.size(), 4u);
    EXPECT_FLOAT_EQ(s.currentEmbedding[1], 0.6f);
    EXPECT_FLOAT_EQ(s.currentEmbedding[3], 0.8f);
    EXPECT_FLOAT_EQ(s.duration, 3);
    EXPECT_EQ(s.updateCount, 2);
    EXPECT_GT(s.updatedAt, at(1));

    Speaker t("2", "Two", unit(0, 2));
    t.blendSegmentEmbedding(1, unit(0, 2), Uuid::random(), 0.9f);
    t.blendSegmentEmbedding(1, std::vector<float>{0, 2}, Uuid::random(), 0.9f);
    // Rebuild: (e0 + e1) / 2 normalised = (r, r); blend 0.9 (r, r) + 0.1 e1, normalised.
    const float r = 1 / std::sqrt(2.0f);
    // With r ≈ 0.7071: x ≈ 0.6364, y ≈ 0.7364 and n ≈ 0.9733, so the current embedding is about
    // (0.6539, 0.7566).
    const float x = 0.9f * r, y = 0.9f * r + 0.1f, n = std::sqrt(x * x + y * y);
    ASSERT_EQ(t.rawEmbeddings.size(), 2u);
    EXPECT_EQ(t.rawEmbeddings[1].embedding(), (std::vector<float>{0, 1}));
    EXPECT_NEAR(t.currentEmbedding[0], x / n, 1e-6);
    EXPECT_NEAR(t.currentEmbedding[1], y / n, 1e-6);
    EXPECT_EQ(t.updateCount, 3);
}

TEST(SpeakerTest, BlendOfAnotherLengthRebuildsFromTheFirstEntrysLength) {
    Speaker s("1", "One", unit(0));
    s.blendSegmentEmbedding(1, unit(0), Uuid::random(), 0.9f);
    // The 192-value sample is still stored, but the rebuild keeps only entries of the first
    // entry's length. No blend happens across lengths, yet the duration and the update count still
    // rise.
    s.blendSegmentEmbedding(1, unit(1, 192), Uuid::random(), 0.5f);
    ASSERT_EQ(s.rawEmbeddings.size(), 2u);
    EXPECT_EQ(s.currentEmbedding, unit(0));  // rebuilt from the 256-value entry only, no blend
    EXPECT_FLOAT_EQ(s.duration, 2);
    EXPECT_EQ(s.updateCount, 3);
}

// Fifty samples cycling through four axes fill the history exactly to the cap.
TEST(SpeakerTest, HistoryIsCappedAtFiftyByDroppingTheFirstEntry) {
    Speaker s("1");
    std::vector<Uuid> ids;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(Uuid::random());
        s.appendEmbeddingSample(RawEmbedding(ids.back(), unit(i % 4, 4), at(i)));
    }
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    const Uuid extra = Uuid::random();
    // The fifty-first sample evicts the first one appended, ids[0].
    s.appendEmbeddingSample(RawEmbedding(extra, unit(0, 4), at(100)));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().segmentId(), ids[1]);
    EXPECT_EQ(s.rawEmbeddings.back().segmentId(), extra);
    EXPECT_EQ(s.updateCount, 1);  // samples alone do not count as updates
}

TEST(SpeakerTest, RebuildAveragesEntriesOfTheFirstLength) {
    Speaker s("1");
    // The middle entry has 192 values and is skipped. unit(0) + unit(2), halved and normalised,
    // gives r at indices 0 and 2.
    s.rawEmbeddings = {RawEmbedding(Uuid::random(), unit(0), at(0)), RawEmbedding(Uuid::random(), unit(1, 192), at(1)),
                       RawEmbedding(Uuid::random(), unit(2), at(2))};
    s.rebuildCurrentEmbedding();
    ASSERT_EQ(s.currentEmbedding.size(), 256u);
    const float r = 1 / std::sqrt(2.0f);
    EXPECT_FLOAT_EQ(s.currentEmbedding[0], r);
    EXPECT_FLOAT_EQ(s.currentEmbedding[1], 0);
    EXPECT_FLOAT_EQ(s.currentEmbedding[2], r);
}

// The rebuilt embedding is exactly the normalised mean summed in history
// order, and the blend exactly alpha * rebuilt + (1 - alpha) * new, normalised:
// compared bit for bit, past the cap and onto a previous embedding's storage.
TEST(SpeakerTest, RefinementIsExactlyTheNormalisedMeanThenTheBlend) {
    // With seed 3, 55 blends run the history past the cap of 50. Alpha alternates between 0.7 and
    // 0.9.
    std::mt19937 rng(3);
    std::normal_distribution<float> d;
    auto random = [&] {
        std::vector<float> v(256);
        for (auto& x : v) x = d(rng);
        return v;
    };
    Speaker s("1", "One", random());
    for (int i = 0; i < 55; ++i) {
        const std::vector<float> e = random();
        const float alpha = i % 2 ? 0.9f : 0.7f;
        s.blendSegmentEmbedding(1, e, Uuid::random(), alpha);

        // The reference sums entries in history order in float and then divides by the count.
        // Exact equality holds only because the model uses the same order of operations.
        std::vector<float> mean(256, 0.0f);
        for (const auto& r : s.rawEmbeddings) {
            for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += r.embedding()[k];
        }
        for (auto& v : mean) v /= static_cast<float>(s.rawEmbeddings.size());
        std::vector<float> blended = l2Normalize(mean);
        // The new embedding is normalised separately before weighting, and the weighted sum is
        // normalised once more.
        const std::vector<float> n = l2Normalize(e);
        for (std::size_t k = 0; k < blended.size(); ++k) blended[k] = alpha * blended[k] + (1 - alpha) * n[k];
        ASSERT_EQ(s.currentEmbedding, l2Normalize(blended)) << "after blend " << i;

        // A rebuild on its own drops the blend and leaves exactly the normalised mean.
        s.rebuildCurrentEmbedding();
        ASSERT_EQ(s.currentEmbedding, l2Normalize(mean)) << "after rebuild " << i;
    }
    EXPECT_EQ(s.rawEmbeddings.size(), Speaker::maxEmbeddingSamples);
}

TEST(SpeakerTest, CopiesKeepTheirHistoryWhenTheOriginalChanges) {
    Speaker s("1", "One", unit(0, 4));
    const Uuid first = Uuid::random();
    s.appendEmbeddingSample(RawEmbedding(first, std::vector<float>{0, 3, 0, 4}, at(0)));
    // The copy is taken with one normalised sample and is then compared against everything done to
    // the original afterwards.
    const Speaker copy = s;
    const std::string copyBefore = encoded(copy);

    // Sixty blends overflow the original's cap, and then a removal and a clear empty it. None of
    // this may reach the copy.
    for (int i = 0; i < 60; ++i) s.blendSegmentEmbedding(1, unit(i % 4, 4), Uuid::random(), 0.9f);
    s.removeEmbeddingSample(s.rawEmbeddings.front().segmentId());
    s.rawEmbeddings.clear();

    EXPECT_EQ(encoded(copy), copyBefore);
    ASSERT_EQ(copy.rawEmbeddings.size(), 1u);
    EXPECT_EQ(copy.rawEmbeddings[0].segmentId(), first);
    EXPECT_EQ(copy.rawEmbeddings[0].embedding(), (std::vector<float>{0, 0.6f, 0, 0.8f}));
}

TEST(SpeakerTest, RemovingSamples) {
    Speaker s("1", "One", unit(3), 1, at(1), at(1));
    const Uuid only = Uuid::random();
    s.rawEmbeddings = {RawEmbedding(only, unit(0), at(0))};
    const std::string before = encoded(s);

    // An unknown id returns nothing and changes nothing.
    EXPECT_FALSE(s.removeEmbeddingSample(Uuid::random()).has_value());
    EXPECT_EQ(encoded(s), before);

    // Removing the only entry leaves an empty history. No rebuild happens, so unit(3) and
    // updatedAt at(1) both stay.
    const auto removed = s.removeEmbeddingSample(only);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId(), only);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, unit(3));  // an empty history rebuilds nothing
    EXPECT_EQ(s.updatedAt, at(1));

    Speaker t("2");
    const Uuid a = Uuid::random(), b = Uuid::random();
    t.rawEmbeddings = {RawEmbedding(a, unit(0), at(0)), RawEmbedding(b, unit(1), at(1))};
    // With b as the only entry left, the rebuild sets the current embedding to unit(1).
    t.removeEmbeddingSample(a);
    EXPECT_EQ(t.currentEmbedding, unit(1));
}

// Builds count entries cycling through the three axes of length 3, stamped firstTime + i. It
// appends their ids to the caller's vector.
std::vector<RawEmbedding> history(int count, double firstTime, std::vector<Uuid>& ids) {
    std::vector<RawEmbedding> h;
    for (int i = 0; i < count; ++i) {
        ids.push_back(Uuid::random());
        h.emplace_back(ids.back(), unit(i % 3, 3), at(firstTime + i));
    }
    return h;
}

TEST(SpeakerTest, AbsorbKeepsJoinedOrderUpToFiftyElseTheNewest) {
    // 30 + 20 entries fit in the cap of 50, while 30 + 21 forces the newest-first pick.
    for (const int otherCount : {20, 21}) {
        std::vector<Uuid> ids;
        Speaker s("1", "One", unit(0, 3), 2, at(1), at(1), true);
        // ids[0..29] are the speaker's own entries, and ids[30..] are the other's.
        s.rawEmbeddings = history(30, 1000, ids);  // newer than the other's entries
        s.updateCount = 4;
        Speaker other("2", "Two", unit(1, 3), 3, at(5), at(5), false);
        other.rawEmbeddings = history(otherCount, 0, ids);
        other.updateCount = 6;
        const std::string otherBefore = encoded(other);

        // A name is passed only in the first round, to show that a missing name keeps the old one.
        s.absorbSpeaker(other, otherCount == 20 ? std::optional<std::string>("Merged") : std::nullopt);
        ASSERT_EQ(s.rawEmbeddings.size(), 50u);
        // The duration is 2 + 3 and the count is 4 + 6. The id, createdAt and isPermanent stay
        // with the absorbing speaker, and other is not modified.
        EXPECT_FLOAT_EQ(s.duration, 5);
        EXPECT_EQ(s.updateCount, 10);
        EXPECT_EQ(s.id(), "1");
        EXPECT_EQ(s.createdAt, at(1));
        EXPECT_TRUE(s.isPermanent);
        EXPECT_EQ(encoded(other), otherBefore);
        if (otherCount == 20) {
            EXPECT_EQ(s.name, "Merged");
            for (int i = 0; i < 50; ++i) EXPECT_EQ(s.rawEmbeddings[i].segmentId(), ids[i]);
        } else {
            EXPECT_EQ(s.name, "One");
            // Newest first: the speaker's own 30 (newest last-added first), then the other's, minus its oldest.
            EXPECT_EQ(s.rawEmbeddings.front().segmentId(), ids[29]);
            EXPECT_EQ(s.rawEmbeddings[29].segmentId(), ids[0]);
            EXPECT_EQ(s.rawEmbeddings[30].segmentId(), ids[50]);
            EXPECT_EQ(s.rawEmbeddings.back().segmentId(), ids[31]);
            // ids[30] is the other speaker's oldest entry and is the one left out.
            for (const auto& e : s.rawEmbeddings) EXPECT_NE(e.segmentId(), ids[30]);

            // The next append drops the front entry, which is now the newest.
            const Uuid next = Uuid::random();
            s.appendEmbeddingSample(RawEmbedding(next, unit(0, 3), at(5000)));
            EXPECT_EQ(s.rawEmbeddings.front().segmentId(), ids[28]);
            EXPECT_EQ(s.rawEmbeddings.back().segmentId(), next);
        }
    }
}

TEST(SendableSpeakerTest, NumericIdentifiers) {
    const struct {
        const char* id;
        // nothing: the hash
        std::optional<std::int64_t> number;  // nothing: the hash
    } cases[] = {
        {"42", 42}, {"+5", 5}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"+-3", std::nullopt}, {" 4", std::nullopt},
    };
    for (const auto& c : cases) {
        const Speaker s(std::string(c.id), "n");
        const std::int64_t id = s.makeSendable().id();
        if (c.number) {
            EXPECT_EQ(id, *c.number) << c.id;
        } else {
            // The fallback is never negative and equals sendableSpeakerId of the same string.
            EXPECT_GE(id, 0) << c.id;
            EXPECT_EQ(id, sendableSpeakerId(c.id)) << c.id;
        }
    }
    // A fixed hash: the same number in every run (64-bit FNV-1a, absolute value).
    EXPECT_EQ(sendableSpeakerId("abc"), 0x18e05de6fabea8b5LL);
    // Changing one character changes the result.
    EXPECT_NE(sendableSpeakerId("abc"), sendableSpeakerId("abd"));
}

TEST(SendableSpeakerTest, SummaryLabelAndEquality) {
    // The empty name gives the label "Speaker #" plus the numeric id. The summary carries the
    // duration, the main embedding and both dates, but not the history.
    Speaker s("3", "", unit(0, 2), 4.5f, at(1), at(2));
    s.rawEmbeddings = {RawEmbedding(Uuid::random(), unit(1, 2), at(0))};
    const SendableSpeaker summary = s.makeSendable();
    EXPECT_EQ(summary.id(), 3);
    EXPECT_EQ(summary.displayLabel(), "Speaker #3");
    EXPECT_FLOAT_EQ(summary.duration(), 4.5f);
    EXPECT_EQ(summary.mainEmbedding(), unit(0, 2));
    EXPECT_EQ(summary.createdAt(), at(1));
    EXPECT_EQ(summary.updatedAt(), at(2));
    EXPECT_EQ(SendableSpeaker(3, "Ann", 0, {}, at(0), at(0)).displayLabel(), "Ann");

    // Speaker equality and hashing depend on the id alone: names and embeddings differ here.
    EXPECT_EQ(Speaker("1", "A", unit(0, 2)), Speaker("1", "B", unit(1, 2)));
    EXPECT_FALSE(Speaker("1") == Speaker("2"));
    EXPECT_EQ(std::hash<Speaker>{}(Speaker("1", "A")), std::hash<Speaker>{}(Speaker("1", "B")));
    // SendableSpeaker equality compares names. The next line shows that it ignores duration,
    // embedding and both dates.
    EXPECT_FALSE(SendableSpeaker(1, "A", 0, {}, at(0), at(0)) == SendableSpeaker(1, "B", 0, {}, at(0), at(0)));
    EXPECT_EQ(SendableSpeaker(1, "A", 1, {1}, at(0), at(0)), SendableSpeaker(1, "A", 2, {}, at(5), at(6)));
}

TEST(SpeakerJsonTest, CodedFormRoundTripsExactly) {
    Speaker s("5", "Five", std::vector<float>{0.6f, 0.8f}, 1.5f, at(10), at(20.25), true);
    s.updateCount = 3;
    const Uuid segment = *Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    s.rawEmbeddings = {RawEmbedding(segment, std::vector<float>{0, 1}, at(15))};
    // Keys appear in a fixed order. Dates are written as seconds and whole floats with ".0", so
    // the string can be compared exactly.
    EXPECT_EQ(encoded(s),
              R"({"id":"5","name":"Five","currentEmbedding":[0.6,0.8],"duration":1.5,"createdAt":10.0,)"
              R"("updatedAt":20.25,"updateCount":3,"rawEmbeddings":[{"segmentId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("embedding":[0.0,1.0],"timestamp":15.0}],"isPermanent":true})");

    // Stored exactly as read: no normalising, no cap; extra keys ignored.
    auto json = s.toJson();
    // The current embedding (3, 4) is not normalised on decode. Fifty-one entries stay past the
    // cap, the first entry's (2, 0) is kept as given, and the extra key is ignored.
    json["currentEmbedding"] = {3, 4};
    json["rawEmbeddings"] = platform::Json::array();
    for (int i = 0; i < 51; ++i) json["rawEmbeddings"].push_back(s.rawEmbeddings[0].toJson());
    json["rawEmbeddings"][0]["embedding"] = {2, 0};
    json["extra"] = 1;
    const auto decoded = Speaker::fromJson(json);
    // On failure, the decode error's description is printed to help diagnose it.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
    EXPECT_EQ(decoded->id(), "5");
    EXPECT_EQ(decoded->currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(decoded->rawEmbeddings.size(), 51u);
    EXPECT_EQ(decoded->rawEmbeddings[0].embedding(), (std::vector<float>{2, 0}));
    EXPECT_EQ(decoded->rawEmbeddings[0].segmentId(), segment);
    EXPECT_EQ(decoded->updatedAt, at(20.25));
    EXPECT_EQ(decoded->updateCount, 3);
    EXPECT_TRUE(decoded->isPermanent);

    const struct {
        const char* key;
        platform::Json value;  // null: the key is removed
    } broken[] = {
        {"isPermanent", nullptr}, {"id", nullptr},         {"rawEmbeddings", nullptr},
        {"isPermanent", 1},       {"updateCount", 1.5},    {"currentEmbedding", {1, "x"}},
        {"createdAt", "2001"},    {"rawEmbeddings", {1}},
    };
    for (const auto& b : broken) {
        auto bad = s.toJson();
        if (b.value.is_null()) {
            bad.erase(b.key);
        } else {
            bad[b.key] = b.value;
        }
        EXPECT_FALSE(Speaker::fromJson(bad).has_value()) << b.key;
    }
    auto badSegment = s.toJson();
    // A segment id that does not parse as a UUID makes the whole speaker fail to decode.
    badSegment["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    EXPECT_FALSE(Speaker::fromJson(badSegment).has_value());
}

}  // namespace
}  // namespace auralith
