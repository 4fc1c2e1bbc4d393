/*
 * Tests the sampler with the model's own settings and its vocabulary of 6761. It checks the
 * generator arithmetic, that seed 0 acts as the default seed, what enters the nucleus, when a
 * repetition forces a second draw, and that queued tokens replay first. The generator state grows
 * by kStep per draw, so the state after each case also shows how many draws it took. The file also
 * tests the speech embedding table loader: exact widening of fp16 rows, strided writes, and
 * refusal of tables of the wrong form.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3RasSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "platform/accel/Half.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace C = CosyVoice3Constants;
using Ids = std::vector<std::int32_t>;
using testing::SafetensorsWriter;
// The amount the generator adds to its state on each output; after n draws from seed s the state
// is s + n * kStep.
constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;

// Seed 0 here means the sampler's defaultSeed.
CosyVoice3RasSampler sampler(std::uint64_t seed = 0) {
    return CosyVoice3RasSampler(C::rasTopP, C::rasTopK, C::rasWinSize, C::rasTauR, C::speechVocabSize, seed);
}

// 6761 logits of 0 with one id raised.
std::vector<float> peaked(std::int32_t id, float height) {
    std::vector<float> logits(C::speechVocabSize, 0.0f);
    logits[static_cast<std::size_t>(id)] = height;
    return logits;
}

// On failure, records it and returns -1, so later assertions still run.
std::int32_t draw(CosyVoice3RasSampler& s, std::span<const float> logits, const Ids& history = {}) {
    auto id = s.sample(logits, history);
    EXPECT_TRUE(id) << id.error().description;
    return id ? *id : -1;
}

TEST(CosyVoice3RasSamplerTest, GeneratorSteps) {
    // The published SplitMix64, written out: its first output from 0xDEADBEEF.
    std::uint64_t z = 0xDEADBEEFull + kStep;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    SeedableRng rng{0xDEADBEEF};
    const float u = rng.nextFloat();
    // The stored state advances by kStep only; the mixing works on a copy.
    EXPECT_EQ(rng.state, 0xDEADBEEFull + kStep);
    // nextFloat keeps the top 24 bits of the mixed value and scales them by 2^-24.
    EXPECT_EQ(u, static_cast<float>(z >> 40) / 16777216.0f);
    // 1000 more draws all stay in [0, 1); the 24-bit scaling never reaches 1.
    for (int i = 0; i < 1000; ++i) {
        const float v = rng.nextFloat();
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
    }

    // Seed 0 is stored as the default seed; any other seed is stored as given.
    EXPECT_EQ(sampler(0).rng().state, 0xDEADBEEFull);
    EXPECT_EQ(sampler(42).rng().state, 42u);
}

TEST(CosyVoice3RasSamplerTest, SeedZeroIsTheDefaultSeed) {
    // A fixed generator seed gives the same logits on every run. A spread of 3 gives several
    // tokens real mass, so the draws depend on the sampler's seed.
    std::mt19937 noise(3);
    std::normal_distribution<float> normal(0, 3);
    auto zero = sampler(0), deadbeef = sampler(0xDEADBEEF), other = sampler(7);
    Ids a, b, c;
    for (int step = 0; step < 40; ++step) {
        std::vector<float> logits(C::speechVocabSize);
        for (float& l : logits) l = normal(noise);
        // Each sampler gets its own history, so a redraw in one does not change the others'
        // inputs.
        a.push_back(draw(zero, logits, a));
        b.push_back(draw(deadbeef, logits, b));
        c.push_back(draw(other, logits, c));
    }
    // Seed 0 and the default seed give equal streams; seed 7 differs within 40 draws.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(CosyVoice3RasSamplerTest, NucleusDraws) {
    // One dominant logit: kept alone and returned, for one generator step.
    auto s = sampler(99);
    // A logit of 30 over 6760 zeros holds nearly all the mass, so the nucleus stops at one
    // candidate; the draw still costs one generator step.
    EXPECT_EQ(draw(s, peaked(42, 30)), 42);
    EXPECT_EQ(s.rng().state, 99 + kStep);

    // All equal: ties go by index, so the 25 candidates are ids 0 ... 24.
    const std::vector<float> flat(C::speechVocabSize, 1.5f);
    std::set<std::int32_t> seen;
    for (int i = 0; i < 300; ++i) {
        const std::int32_t id = draw(s, flat);
        ASSERT_GE(id, 0);
        ASSERT_LE(id, 24);
        seen.insert(id);
    }
    // More than 20 of the 25 ids over 300 draws shows the draw spreads across the nucleus rather
    // than always taking its first entry.
    EXPECT_GT(seen.size(), 20u);

    // Two ids sharing the mass: both come up, nothing else does.
    std::vector<float> two(C::speechVocabSize, -40.0f);
    two[7] = two[3000] = 0;
    std::set<std::int32_t> pair;
    for (int i = 0; i < 100; ++i) pair.insert(draw(s, two));
    EXPECT_EQ(pair, (std::set<std::int32_t>{7, 3000}));
}

TEST(CosyVoice3RasSamplerTest, RepetitionForcesASecondDraw) {
    // Id 42 at 20 over zeros is always the nucleus pick, so each outcome rests only on the
    // history.
    const auto logits = peaked(42, 20);
    const struct {
        Ids history;
        bool redraw;
    } cases[] = {
        {{}, false},
        {{42, 1, 2}, true},                             // a short history is searched whole
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 42}, true},        // once in the last ten is enough
        {{42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},   // eleven back is outside the window
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 42, 42}, true},
    };
    for (const auto& c : cases) {
        auto s = sampler(5);
        const std::int32_t id = draw(s, logits, c.history);
        // One generator step without a redraw, two with one.
        EXPECT_EQ(s.rng().state, 5 + (c.redraw ? 2 : 1) * kStep) << ::testing::PrintToString(c.history);
        if (c.redraw) {
            EXPECT_NE(id, 42);
        } else {
            EXPECT_EQ(id, 42);
        }
    }

    // The redraw can give the repeated id back only through the fallback to
    // the last id: here every other id has no probability at all.
    std::vector<float> only(C::speechVocabSize, -std::numeric_limits<float>::infinity());
    only.back() = 0;
    auto s = sampler(5);
    EXPECT_EQ(draw(s, only, {6760}), 6760);
    EXPECT_EQ(s.rng().state, 5 + 2 * kStep);
}

TEST(CosyVoice3RasSamplerTest, ReplaysTheSeedQueueFirst) {
    auto s = sampler(11);
    s.setSeedQueue({5, 7});
    // Queued tokens ignore the logits, even a list of the wrong length.
    EXPECT_EQ(draw(s, {}), 5);
    EXPECT_EQ(draw(s, peaked(1, 30)), 7);
    // The two queued tokens took no generator step.
    EXPECT_EQ(s.rng().state, 11u);
    EXPECT_EQ(s.seedIdx(), 2u);
    // Once the queue is used up, sampling resumes and takes one step.
    EXPECT_EQ(draw(s, peaked(1, 30)), 1);
    EXPECT_EQ(s.rng().state, 11 + kStep);
    // A new queue restarts from its first token.
    s.setSeedQueue({9});
    EXPECT_EQ(draw(s, peaked(1, 30)), 9);

    const std::vector<float> tooFew(100, 0.0f);
    // 100 logits against a vocabulary of 6761 are refused before any draw, so the state stays at
    // 11 + kStep.
    auto refused = s.sample(tooFew, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isCosyVoice3Error(refused.error(), CosyVoice3Error::Case::invalidShape));
    EXPECT_EQ(refused.error().description, "CosyVoice3 shape mismatch: sampler expects 6761 logits, got 100");
    EXPECT_EQ(s.rng().state, 11 + kStep);
}

// Each test gets a fresh temporary folder and writes the table file into it.
class CosyVoice3SpeechEmbeddingsTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    std::filesystem::path path_ = dir_ / "speech_embedding-fp16.safetensors";
};

TEST_F(CosyVoice3SpeechEmbeddingsTest, WidensRowsExactly) {
    // Row 0 holds every kind of half: normal, subnormal, zeros, extremes,
    // infinities; the last row a ramp. The rest of the table is a hole.
    std::vector<platform::accel::Half> row0(896), last(896);
    const platform::accel::Half specials[] = {0x3C00, 0xBC00, 0x0001, 0x8000, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x3555};
    for (std::size_t i = 0; i < 896; ++i) {
        row0[i] = i < std::size(specials) ? specials[i] : static_cast<platform::accel::Half>(0x1000 + i * 37);
        last[i] = platform::accel::floatToHalf(static_cast<float>(i) / 8.0f);
    }
    SafetensorsWriter writer;
    // Declares 6761 x 896 fp16 values at 2 bytes each but supplies the bytes of row 0 only.
    writer.add("speech_embedding", "F16", {6761, 896}, SafetensorsWriter::bytesOf(row0), 6761 * 896 * 2);
    writer.write(path_);
    // Overwrites the last row with the ramp, at 6760 * 896 * 2 bytes from the tensor's data start.
    SafetensorsWriter::patch(path_, writer.dataStart("speech_embedding") + 6760 * 896 * 2, last);

    auto table = CosyVoice3SpeechEmbeddings::load(path_);
    ASSERT_TRUE(table) << table.error().description;
    EXPECT_EQ((*table)->numTokens(), 6761);
    EXPECT_EQ((*table)->embedDim(), 896);

    auto first = (*table)->embedding(0);
    ASSERT_TRUE(first) << first.error().description;
    EXPECT_EQ(first->shape(), (platform::ml::Shape{1, 1, 896}));
    // Compared bit for bit, so signed zeros and infinities must widen exactly, not merely compare
    // equal.
    for (std::size_t i = 0; i < 896; ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(first->dataAs<float>()[i]),
                  std::bit_cast<std::uint32_t>(platform::accel::halfToFloat(row0[i])))
            << i;
    // Element 2 is a subnormal half and must widen to exactly 2^-24.
    EXPECT_EQ(first->dataAs<float>()[2], 0x1p-24f);

    // A destination whose last stride is 3: the values land 3 apart, the gaps stay.
    auto strided = platform::ml::MultiArray::make({1, 1, 896}, platform::ml::DataType::float32, {2688, 2688, 3});
    ASSERT_TRUE(strided);
    ASSERT_TRUE((*table)->writeEmbedding(6760, *strided));
    const float* out = strided->dataAs<float>();
    for (int i = 0; i < 896; ++i) {
        // Every i / 8 up to 895 / 8 is exact in half precision, so equality survives the round
        // trip.
        ASSERT_EQ(out[3 * i], static_cast<float>(i) / 8.0f) << i;
        if (i < 895) {
            ASSERT_EQ(out[3 * i + 1], 0.0f);
        }
    }

    // 6761 is one past the last row and -1 lies below the first; both are refused by range.
    for (const std::int32_t id : {6761, -1}) {
        auto refused = (*table)->embedding(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description,
                  "CosyVoice3 shape mismatch: speech token id " + std::to_string(id) + " out of range [0, 6761)");
    }
    // A destination too small for the row is refused, not overrun.
    auto small = platform::ml::MultiArray::make({1, 1, 100}, platform::ml::DataType::float32);
    // 100 slots cannot hold a row of 896 values.
    EXPECT_FALSE((*table)->writeEmbedding(1, *small));
    auto halves = platform::ml::MultiArray::make({1, 1, 896}, platform::ml::DataType::float16);
    // A float32 destination was accepted above; a float16 one is not.
    EXPECT_FALSE((*table)->writeEmbedding(1, *halves));
}

TEST_F(CosyVoice3SpeechEmbeddingsTest, RefusesTablesOfTheWrongForm) {
    const struct {
        std::string name;
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t bytes;
        std::string message;
    } cases[] = {
        {"speech", "F16", {4, 896}, 4 * 896 * 2, "CosyVoice3 embedding table missing: speech_embedding"},
        {"speech_embedding", "F32", {4, 896}, 4 * 896 * 4,
         "CosyVoice3 shape mismatch: speech_embedding expects [vocab, 896] fp16, got shape=[4, 896] dtype=F32"},
        {"speech_embedding", "F16", {4, 2, 448}, 4 * 896 * 2,
         "CosyVoice3 shape mismatch: speech_embedding expects [vocab, 896] fp16, got shape=[4, 2, 448] dtype=F16"},
        {"speech_embedding", "F16", {4, 512}, 4 * 512 * 2,
         "CosyVoice3 shape mismatch: speech_embedding dim=512 does not match CosyVoice3 embedDim=896"},
        {"speech_embedding", "F16", {5, 896}, 4 * 896 * 2,
         "CosyVoice3 shape mismatch: speech_embedding holds 7168 bytes but shape=[5, 896] needs 8960"},
    };
    // Each case writes a one-tensor file and expects load to fail with exactly the listed text.
    // The causes are a wrong name, dtype, rank or width, and a byte count that does not match the
    // shape: 5 * 896 * 2 = 8960 needed, 4 * 896 * 2 = 7168 given.
    for (const auto& c : cases) {
        SafetensorsWriter writer;
        writer.add(c.name, c.dtype, c.shape, std::vector<std::uint8_t>(static_cast<std::size_t>(c.bytes)));
        writer.write(path_);
        auto loaded = CosyVoice3SpeechEmbeddings::load(path_);
        ASSERT_FALSE(loaded) << c.message;
        EXPECT_EQ(loaded.error().description, c.message);
    }
    // A file that does not exist fails as well.
    EXPECT_FALSE(CosyVoice3SpeechEmbeddings::load(dir_ / "absent.safetensors"));
}

}  // namespace
}  // namespace auralith
