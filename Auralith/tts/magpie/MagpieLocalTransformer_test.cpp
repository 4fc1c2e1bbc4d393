/*
 * Tests the layer against a plain double-precision re-implementation, and checks the two
 * projections one element at a time. Exact identities are tested too: zero layers, causality,
 * constant rows and gelu values. Weights are built in memory from seeded generators, so each run
 * sees the same numbers. The loader tests write NPY folders into a temporary directory, then check
 * which shapes are accepted and the exact error texts for wrong shapes and missing files.
 */
#include "Auralith/tts/magpie/MagpieLocalTransformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using magpietest::writeNpy;
using magpietest::zeros;

// Draws uniformly from [-scale, scale]. The shared generator advances on every call, so the order
// of calls decides the values.
std::vector<float> randomValues(std::size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Weights of the real shapes (dModel 32, two codebooks of 50 codes), random
// where `random`, zero for attention and feed-forward otherwise.
std::shared_ptr<MagpieLocalTransformerWeights> weights(bool random, unsigned seed = 7) {
    // Sizes 256, 768, 1024 and 10 match the layer's fixed dimensions. When random is false, the
    // zeroed matrices draw nothing from rng, so the output projections get different values than
    // in the random case.
    std::mt19937 rng(seed);
    auto w = std::make_shared<MagpieLocalTransformerWeights>();
    w->dModel = 32;
    w->numCodebooks = 2;
    w->numCodesPerCodebook = 50;
    w->inProjWeight = randomValues(256 * 32, rng, 0.2f);
    w->inProjBias = randomValues(256, rng, 0.1f);
    w->posEmbedding = randomValues(10 * 256, rng, 0.5f);
    w->norm1Weight = randomValues(256, rng, 1.0f);
    w->norm2Weight = randomValues(256, rng, 1.0f);
    w->saQkvWeight = random ? randomValues(768 * 256, rng, 0.1f) : zeros(768 * 256);
    w->saOWeight = random ? randomValues(256 * 256, rng, 0.1f) : zeros(256 * 256);
    w->ffnConv1Weight = random ? randomValues(1024 * 256, rng, 0.1f) : zeros(1024 * 256);
    w->ffnConv2Weight = random ? randomValues(256 * 1024, rng, 0.05f) : zeros(256 * 1024);
    for (int c = 0; c < 2; ++c) {
        w->outProjWeights.push_back(randomValues(50 * 256, rng, 0.1f));
        w->outProjBiases.push_back(randomValues(50, rng, 0.1f));
    }
    return w;
}

// The forward pass written out plainly in double precision.
std::vector<double> naiveForward(const MagpieLocalTransformerWeights& w, const std::vector<float>& input, int T) {
    // Hard-codes D = 256 and FF = 1024, so the weights must have those sizes, and input must hold
    // at least T·D floats.
    const int D = 256, FF = 1024;
    std::vector<double> x(static_cast<std::size_t>(T * D));
    for (int i = 0; i < T * D; ++i) x[i] = static_cast<double>(input[i]) + w.posEmbedding[i];
    // norm reads x at the moment it is called, so the second call sees x after the attention
    // residual.
    auto norm = [&](const std::vector<float>& weight) {
        std::vector<double> h(x.size());
        for (int t = 0; t < T; ++t) {
            double mean = 0, var = 0;
            for (int c = 0; c < D; ++c) mean += x[t * D + c] / D;
            for (int c = 0; c < D; ++c) var += (x[t * D + c] - mean) * (x[t * D + c] - mean) / D;
            for (int c = 0; c < D; ++c) h[t * D + c] = (x[t * D + c] - mean) / std::sqrt(var + 1e-5) * weight[c];
        }
        return h;
    };
    // Computes a·mᵀ with m row-major [outs, inner], the same layout the layer's weight files use.
    auto product = [&](const std::vector<double>& a, int rows, int inner, const std::vector<float>& m, int outs) {
        std::vector<double> y(static_cast<std::size_t>(rows * outs), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < outs; ++o)
                for (int k = 0; k < inner; ++k) y[r * outs + o] += a[r * inner + k] * m[o * inner + k];
        return y;
    };
    const auto h = norm(w.norm1Weight);
    const auto qkv = product(h, T, D, w.saQkvWeight, 3 * D);
    std::vector<double> attended(static_cast<std::size_t>(T * D), 0.0);
    // Row i's query (first D floats of its qkv row) is scored against the keys of rows j ≤ i (next
    // D floats). The division by 16 is 1/√256. The softmax weights then mix the values (last D
    // floats).
    for (int i = 0; i < T; ++i) {
        std::vector<double> s(static_cast<std::size_t>(i + 1));
        double m = -INFINITY, total = 0;
        for (int j = 0; j <= i; ++j) {
            for (int c = 0; c < D; ++c) s[j] += qkv[i * 3 * D + c] * qkv[j * 3 * D + D + c];
            s[j] /= 16.0;
            m = std::max(m, s[j]);
        }
        for (int j = 0; j <= i; ++j) total += s[j] = std::exp(s[j] - m);
        for (int j = 0; j <= i; ++j)
            for (int c = 0; c < D; ++c) attended[i * D + c] += s[j] / total * qkv[j * 3 * D + 2 * D + c];
    }
    const auto o = product(attended, T, D, w.saOWeight, D);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    const auto h2 = norm(w.norm2Weight);
    auto f = product(h2, T, D, w.ffnConv1Weight, FF);
    // The tanh form of GELU, evaluated in double.
    for (auto& v : f) v = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    const auto g = product(f, T, FF, w.ffnConv2Weight, D);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    return x;
}

// T = 1, 4 and 10 cover a single row, a partial sequence and the full maxPositions. The tolerance
// grows with the size of the expected value to absorb the gap between float and double.
TEST(MagpieLocalTransformerTest, ForwardMatchesAPlainDoublePrecisionPass) {
    const auto w = weights(true);
    const MagpieLocalTransformer lt(w);
    std::mt19937 rng(11);
    const auto input = randomValues(256 * 10, rng, 1.0f);
    for (const int T : {1, 4, 10}) {
        const auto out = lt.forward(input, T);
        const auto expected = naiveForward(*w, input, T);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-3 * (1 + std::abs(expected[i]))) << T << " " << i;
    }
    // Projections: W · x + b, row per output.
    const auto x = randomValues(32, rng, 1.0f);
    const auto projected = lt.inputProjection(x);
    // Row 5 is recomputed in double and compared with the gemv result.
    double y5 = w->inProjBias[5];
    for (int k = 0; k < 32; ++k) y5 += static_cast<double>(w->inProjWeight[5 * 32 + k]) * x[k];
    EXPECT_NEAR(projected[5], y5, 1e-4);
    // The first 256 input floats serve as a localDim vector, and codebook 1 yields 50 logits.
    const auto logits = lt.outputProjection(std::span(input).first(256), 1);
    ASSERT_EQ(logits.size(), 50u);
    double l7 = w->outProjBiases[1][7];
    for (int k = 0; k < 256; ++k) l7 += static_cast<double>(w->outProjWeights[1][7 * 256 + k]) * input[k];
    EXPECT_NEAR(logits[7], l7, 1e-4);
}

// With zero attention and feed-forward weights, q, k and v are zero and every projection adds
// exactly 0. Each output is therefore input plus position embedding with no rounding, so exact
// equality holds.
TEST(MagpieLocalTransformerTest, ZeroLayersAddOnlyPositionsAndAttentionIsCausal) {
    std::mt19937 rng(3);
    const auto input = randomValues(256 * 3, rng, 2.0f);
    const auto w = weights(false);
    const auto out = MagpieLocalTransformer(w).forward(input, 3);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], input[i] + w->posEmbedding[i]);

    // Row 0 sees only itself: later rows do not change it.
    const MagpieLocalTransformer random(weights(true));
    // forward(…, 1) must equal the first row of forward(…, 3) bit for bit.
    const auto three = random.forward(input, 3);
    const auto one = random.forward(input, 1);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), three.begin()));
    auto changed = input;
    // Rows 1 and 2 are shifted by 1. Row 0 must stay identical, while the later rows must change.
    for (std::size_t i = 256; i < changed.size(); ++i) changed[i] += 1.0f;
    const auto other = random.forward(changed, 3);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), other.begin()));
    EXPECT_FALSE(std::equal(three.begin() + 256, three.end(), other.begin() + 256));
}

// With zero position embeddings each constant row normalises to zeros, so every product is zero
// and forward returns its input unchanged.
TEST(MagpieLocalTransformerTest, ConstantRowsNormaliseToZerosAndGeluHasItsShape) {
    // Without position embeddings a constant row normalises to zeros, so
    // attention and feed-forward add exactly nothing, whatever their weights.
    auto w = weights(true);
    w->posEmbedding = zeros(10 * 256);
    std::vector<float> input(256 * 2, 3.5f);
    std::fill(input.begin() + 256, input.end(), -1.25f);
    EXPECT_EQ(MagpieLocalTransformer(w).forward(input, 2), input);

    EXPECT_EQ(MagpieLocalTransformer::gelu(0.0f), 0.0f);
    // In float, tanh of the large argument rounds to 1, so 0.5·20·2 gives exactly 20.
    EXPECT_EQ(MagpieLocalTransformer::gelu(20.0f), 20.0f);
    EXPECT_NEAR(MagpieLocalTransformer::gelu(-10.0f), 0.0f, 1e-6);
    EXPECT_NEAR(MagpieLocalTransformer::gelu(1.0f), 0.841192f, 1e-5);
    EXPECT_NEAR(MagpieLocalTransformer::gelu(-0.5f), -0.154286f, 1e-5);
}

class MagpieLocalTransformerLoaderTest : public ::testing::Test {
protected:
    // Private redaction is turned off during each test so that logged text can be matched in full,
    // and it is turned back on afterwards.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }
    fs::path dir() const { return dir_.path() / "constants" / "local_transformer"; }
    // dModel 32 makes the loader expect in_proj_weight of shape [256, 32].
    MagpieModelConfig config(std::int64_t codebooks = 2) const {
        MagpieModelConfig c;
        c.dModel = 32;
        c.numCodebooks = codebooks;
        c.numCodesPerCodebook = 2024;
        return c;
    }
    platform::Result<MagpieLocalTransformerWeights> load(std::int64_t codebooks = 2) {
        return MagpieLocalTransformerLoader::load(dir_.path() / "constants", config(codebooks));
    }
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(MagpieLocalTransformerLoaderTest, LoadsEitherFeedForwardShapeAndNamesWrongShapes) {
    // Writes a complete folder. ffnConv1Weight is written as [1024, 256, 1] and must load as
    // 1024·256 floats.
    magpietest::writeLocalTransformer(dir_.path() / "constants", 32, 2, 2024);
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(loaded->ffnConv1Weight.size(), 1024u * 256);  // written [1024, 256, 1]
    EXPECT_EQ(loaded->outProjWeights.size(), 2u);
    EXPECT_EQ(loaded->outProjWeights[1][2017 * 256], 1000.0f);
    EXPECT_EQ(loaded->dModel, 32);
    EXPECT_EQ(loaded->numCodesPerCodebook, 2024);
    EXPECT_TRUE(log_->contains(
        "Loaded local transformer weights: localDim=256, ffnDim=1024, maxPositions=10, codebooks=2"));

    struct Case {
        std::string file;
        std::vector<std::int64_t> shape;
        std::string error;
    };
    const Case cases[] = {
        {"ffn_conv1_weight.npy", {256, 1024},
         "Invalid .npy file at ffn_conv1_weight.npy: expected shape [1024, 256] or [1024, 256, 1], got [256, 1024]"},
        {"ffn_conv2_weight.npy", {256, 1024, 2},
         "Invalid .npy file at ffn_conv2_weight.npy: expected shape [256, 1024] or [256, 1024, 1], got [256, 1024, 2]"},
        {"pos_emb.npy", {12, 256}, "Invalid .npy file at pos_emb.npy: expected shape [10, 256], got [12, 256]"},
        {"in_proj_weight.npy", {256, 768}, "Invalid .npy file at in_proj_weight.npy: expected shape [256, 32], got [256, 768]"},
    };
    // Each case rewrites the full folder, then overwrites a single file with zeros of a wrong
    // shape, so only that file fails. n is the product of the dimensions.
    for (const auto& c : cases) {
        magpietest::writeLocalTransformer(dir_.path() / "constants", 32, 2, 2024);
        std::int64_t n = 1;
        for (const auto d : c.shape) n *= d;
        writeNpy(dir() / c.file, c.shape, zeros(n));
        auto refused = load();
        ASSERT_FALSE(refused) << c.file;
        EXPECT_TRUE(isMagpieError(refused.error(), MagpieError::Case::invalidNpyFile));
        EXPECT_EQ(refused.error().description, c.error);
    }
}

TEST_F(MagpieLocalTransformerLoaderTest, MissingFilesAndNoCodebooks) {
    auto noFolder = load();
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().description, "Magpie model file not found: local_transformer");

    // A folder written for one codebook but loaded as two must fail on codebook 1's weight file.
    magpietest::writeLocalTransformer(dir_.path() / "constants", 32, 1, 2024);
    auto missing = load(2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Magpie model file not found: local_transformer/out_proj_1_weight.npy");

    fs::remove_all(dir());
    // With zero codebooks the load succeeds with empty projection lists, and the log reports
    // codebooks=0.
    magpietest::writeLocalTransformer(dir_.path() / "constants", 32, 0, 2024);
    auto none = load(0);
    ASSERT_TRUE(none) << none.error().description;
    EXPECT_TRUE(none->outProjWeights.empty());
    EXPECT_TRUE(log_->contains("codebooks=0"));
}

}  // namespace
}  // namespace auralith
