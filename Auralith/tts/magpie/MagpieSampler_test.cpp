/*
 * Checks the sampler from its lowest layer up. MagpieMT19937 is compared draw for draw with
 * std::mt19937. MagpieSamplerRng is tested for seeding, draw counting and degenerate weights, and
 * sampleTopK for its top-k, temperature and fallback rules. MagpieLocalSampler runs over a
 * generated transformer fixture to check end-of-speech handling, the forbidden special codes and
 * classifier-free guidance. Tests that count draws keep a second generator with the same seed and
 * compare the next output, so a draw spent where none is allowed shows up as a mismatch.
 */
#include "Auralith/tts/magpie/MagpieSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

// Logits of −inf must never survive top-k or be drawn.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The seeds include 0 and the largest 32-bit value, so both edges of the seed range are checked
// against the standard engine.
TEST(MagpieMT19937Test, MatchesTheReferenceGenerator) {
    for (const std::uint32_t seed : {5489u, 0u, 42u, 0xffffffffu}) {
        MagpieMT19937 ours(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.nextUInt32(), reference()) << seed << " " << i;
    }
    MagpieMT19937 first(5489);
    EXPECT_EQ(first.nextUInt32(), 3499211612u);  // the published first output

    MagpieMT19937 doubles(5489);
    std::mt19937 reference(5489);
    // The shifts keep the top 27 bits of the first draw and the top 26 of the second, which
    // together form a 53-bit fraction.
    const std::uint32_t a = reference() >> 5, b = reference() >> 6;
    EXPECT_EQ(doubles.nextDouble(), (a * 67108864.0 + b) / 9007199254740992.0);
    MagpieMT19937 wide(5489);
    std::mt19937 pairs(5489);
    // The first draw is the low half and the second the high half, so the expected value is built
    // as (high << 32) | low.
    const std::uint64_t low = pairs(), high = pairs();
    EXPECT_EQ(wide.next(), (high << 32) | low);

    // A range check over 100000 draws that no value reaches 1.0 or falls below 0.
    MagpieMT19937 many(1);
    for (int i = 0; i < 100000; ++i) {
        const double d = many.nextDouble();
        ASSERT_TRUE(d >= 0.0 && d < 1.0);
    }
}

TEST(MagpieSamplerRngTest, SeedsDrawsAndDegenerateDistributions) {
    // 2^32 + 7 keeps only its low 32 bits as the seed, so its stream must match the stream for
    // seed 7 exactly.
    MagpieSamplerRng wrapped(std::uint64_t{(1ull << 32) + 7});
    MagpieSamplerRng seven(std::uint64_t{7});
    for (int i = 0; i < 50; ++i) ASSERT_EQ(wrapped.generator().nextUInt32(), seven.generator().nextUInt32());
    // Absent seeds come from the system source: two of them differ (2^-32 chance of a false failure per run).
    MagpieSamplerRng r1(std::nullopt), r2(std::nullopt);
    std::vector<std::uint32_t> s1, s2;
    for (int i = 0; i < 4; ++i) s1.push_back(r1.generator().nextUInt32()), s2.push_back(r2.generator().nextUInt32());
    EXPECT_NE(s1, s2);

    // [0, 0, 1] always gives 2; [0, 0, 0] gives 2 without drawing.
    MagpieSamplerRng rng(std::uint64_t{9});
    // Each sample over a positive distribution is expected to use one nextDouble's worth of draws,
    // so the shadow advances once per call in the loop.
    MagpieMT19937 shadow(9);
    for (int i = 0; i < 20; ++i) {
        const std::vector<float> certain{0, 0, 1};
        EXPECT_EQ(rng.sample(certain), 2);
        shadow.nextDouble();
    }
    const std::vector<float> none{0, 0, 0};
    EXPECT_EQ(rng.sample(none), 2);
    // NaN and −1 count as zero weight, so this list is degenerate like `none` and also gives the
    // last index.
    const std::vector<float> bad{std::nanf(""), -1.0f, 0.0f};
    EXPECT_EQ(rng.sample(bad), 2);
    EXPECT_EQ(rng.generator().nextUInt32(), shadow.nextUInt32());  // no draw was spent on them

    // Weights 1 : 3 split draws about 1 : 3, and zero weights never win.
    MagpieMT19937 mt(5);
    int counts[3] = {0, 0, 0};
    const std::vector<double> weights{1.0, 0.0, 3.0};
    for (int i = 0; i < 40000; ++i) ++counts[mt.sampleIndex(weights)];
    EXPECT_EQ(counts[1], 0);
    EXPECT_NEAR(counts[2] / 40000.0, 0.75, 0.01);
}

// Cases: for {1,3,3,2}, k=2 keeps indices 1 and 2, and k=1 breaks the tie at 3 towards index 1.
// Five equal logits with k=2 keep only 0 and 1. k of 0, −4, 4 or 9 turns top-k off, and −inf
// entries are never drawn.
TEST(MagpieSamplerTopKTest, KeepsTheKLargestWithTiesToTheLowerIndex) {
    struct Case {
        std::vector<float> logits;
        std::int64_t topK;
        std::set<std::int32_t> possible;
    };
    const Case cases[] = {
        {{1, 3, 3, 2}, 2, {1, 2}},
        {{1, 3, 3, 2}, 1, {1}},
        {{3, 3, 3, 3, 3}, 2, {0, 1}},
        {{1, 3, 3, 2}, 0, {0, 1, 2, 3}},
        {{1, 3, 3, 2}, -4, {0, 1, 2, 3}},
        {{1, 3, 3, 2}, 4, {0, 1, 2, 3}},
        {{1, 3, 3, 2}, 9, {0, 1, 2, 3}},
        {{5, -kInf, 4, -kInf}, 1, {0}},
    };
    for (const auto& c : cases) {
        // A fresh rng per case keeps each case independent and reproducible.
        MagpieSamplerRng rng(std::uint64_t{3});
        std::set<std::int32_t> seen;
        // Temperature 3 flattens the distribution so every survivor shows up.
        for (int i = 0; i < 400; ++i) seen.insert(MagpieLocalSampler::sampleTopK(c.logits, c.topK, rng, 3.0f));
        EXPECT_EQ(seen, c.possible) << "topK " << c.topK;
    }
}

// Temperature 0 is raised to 1e-8, so a gap of 0.001 becomes a ratio of e^100000. Index 1 wins
// every time.
TEST(MagpieSamplerTopKTest, TemperatureZeroAndHopelessLogits) {
    MagpieSamplerRng rng(std::uint64_t{1});
    const std::vector<float> close{1.0f, 1.001f, 0.999f};
    for (int i = 0; i < 50; ++i) EXPECT_EQ(MagpieLocalSampler::sampleTopK(close, 0, rng, 0.0f), 1);

    // Every logit −inf: the first index, without a draw.
    MagpieSamplerRng counted(std::uint64_t{4});
    MagpieMT19937 shadow(4);
    const std::vector<float> hopeless(5, -kInf);
    // All −inf cannot be normalised, so the first largest logit, index 0, is returned without a
    // draw.
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(hopeless, 2, counted, 0.6f), 0);
    const std::vector<float> nans{1.0f, std::nanf(""), 2.0f};
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(nans, 0, counted, 0.6f), 2);  // argmax of the numbers
    // Neither fallback call used a draw, so the generator still matches a fresh one with the same
    // seed.
    EXPECT_EQ(counted.generator().nextUInt32(), shadow.nextUInt32());
    // An empty list returns 0.
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{}, 3, counted, 1.0f), 0);
}

// The sampler over the fixture transformer: identity input projection, zero
// layers, only the end-of-speech code's logit is non-zero (1000·hidden[0]).
class MagpieLocalSamplerTest : public ::testing::Test {
protected:
    // Builds a 300-dimensional, 4-codebook, 2024-code transformer on disk, loads it and fails the
    // test if loading fails.
    void SetUp() override {
        magpietest::writeLocalTransformer(dir_.path(), kDModel, kCodebooks, kCodes);
        MagpieModelConfig config;
        config.dModel = kDModel;
        config.numCodebooks = kCodebooks;
        config.numCodesPerCodebook = kCodes;
        auto weights = MagpieLocalTransformerLoader::load(dir_.path(), config);
        ASSERT_TRUE(weights) << weights.error().description;
        auto tables = std::make_shared<std::vector<std::vector<float>>>();
        for (int j = 0; j < kCodebooks; ++j) {
            // Each table holds (i·7 + j) mod 13 / 13, a value in [0, 12/13], so the four codebooks
            // get different embeddings.
            std::vector<float> table(static_cast<std::size_t>(kCodes * kDModel));
            for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>((i * 7 + j) % 13) / 13.0f;
            tables->push_back(std::move(table));
        }
        sampler_.emplace(MagpieLocalTransformer(std::make_shared<const MagpieLocalTransformerWeights>(std::move(*weights))),
                         std::move(tables));
    }
    // Every dimension is 0.25 except dimension 0, which alone drives the end-of-speech logit.
    std::vector<float> hidden(float first) const {
        std::vector<float> h(kDModel, 0.25f);
        h[0] = first;
        return h;
    }

    static constexpr int kDModel = 300, kCodebooks = 4, kCodes = 2024;
    testsupport::TempDir dir_;
    std::optional<MagpieLocalSampler> sampler_;
};

TEST_F(MagpieLocalSamplerTest, EndOfSpeechWinsUnlessForbiddenAndSpecialCodesNever) {
    MagpieSynthesisOptions options;
    options.seed = 1;
    MagpieSamplerRng rng(options.seed);
    const auto h = hidden(1.0f);
    // Only codebook 0 sees hidden[0] = 1 through the identity: its end-of-speech logit is 1000.
    const auto codes = sampler_->sample(h, std::nullopt, false, options, rng);
    ASSERT_EQ(codes.size(), 4u);
    // 2017 is the end-of-speech code in this fixture.
    EXPECT_EQ(codes[0], 2017);

    std::set<std::int32_t> seen;
    // 60 frames of 4 codebooks give 240 draws with forbidEos. Codes 2016 to 2023 must never appear
    // among them.
    for (int frame = 0; frame < 60; ++frame)
        for (const auto code : sampler_->sample(h, std::nullopt, true, options, rng)) seen.insert(code);
    for (const std::int32_t special : {2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023}) EXPECT_FALSE(seen.contains(special));
    EXPECT_GT(seen.size(), 40u);  // the other codes are drawn from a flat distribution
}

TEST_F(MagpieLocalSamplerTest, GuidanceMixesBranchesAndScaleOneIsNoGuidance) {
    MagpieSynthesisOptions options;
    const auto h = hidden(0.0f);
    const auto u = hidden(-1.0f);
    // Under the default options, passing the unconditional vector must not change the codes for
    // any of these seeds.
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        MagpieSamplerRng a(seed), b(seed);
        EXPECT_EQ(sampler_->sample(h, std::span<const float>(u), false, options, a),
                  sampler_->sample(h, std::nullopt, false, options, b));
    }
    // Scale 2: logits = 2·0 − (−1000) → end of speech from the unconditional branch alone.
    options.cfgScale = 2.0f;
    MagpieSamplerRng rng(std::uint64_t{5});
    EXPECT_EQ(sampler_->sample(h, std::span<const float>(u), false, options, rng)[0], 2017);
    // Without the unconditional vector the scale changes nothing.
    MagpieSamplerRng c(std::uint64_t{5}), d(std::uint64_t{5});
    options.cfgScale = 1.0f;
    const auto plain = sampler_->sample(h, std::nullopt, false, options, c);
    options.cfgScale = 3.0f;
    EXPECT_EQ(sampler_->sample(h, std::nullopt, false, options, d), plain);
}

}  // namespace
}  // namespace auralith
