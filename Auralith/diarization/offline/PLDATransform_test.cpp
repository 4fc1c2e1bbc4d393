/*
 * Exercises `PLDATransform` against a fake model runtime that records each prediction. The
 * recorded batch sizes show the warm-up and the slicing into groups of 32. Outputs are compared
 * with the `projectPlda` reference. Further cases cover dimension errors, a failing warm-up,
 * cancellation between batches, malformed `rho` outputs and the cosine score.
 */
#include "Auralith/diarization/offline/PLDATransform.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using namespace offlinetest;
using Rows = std::vector<std::vector<double>>;

// Builds deterministic test embeddings. Value (i, k) is cos(0.01·(i·257 + k)), so every row
// differs from its neighbours and from a plain shift of them.
std::vector<std::vector<float>> embeddings(std::size_t n, std::size_t dimension = 256) {
    std::vector<std::vector<float>> out(n, std::vector<float>(dimension));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < dimension; ++k)
            out[i][k] = static_cast<float>(std::cos(0.01 * static_cast<double>(i * 257 + k)));
    return out;
}

// Compares row by row within 1e-4 and reports the failing row and column. Every row must hold
// exactly 128 values.
void expectRowsNear(const Rows& actual, const Rows& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j) ASSERT_NEAR(actual[i][j], expected[i][j], 1e-4) << i << "," << j;
    }
}

class PLDATransformTest : public ::testing::Test {
protected:
    // Private-value redaction in logs is off for each test's lifetime and turned back on when the
    // fixture is destroyed.
    PLDATransformTest() { platform::setRedactPrivate(false); }
    ~PLDATransformTest() override { platform::setRedactPrivate(true); }
    void SetUp() override {
        // Every fixture test uses a model bundle bound to the "offline-plda" fake behaviour and
        // psi {0.5, 2.0}.
        ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "PldaRho.mlmodelc", pldaDescription(), "offline-plda"));
        transform_.emplace(ml::Model::load(dir_ / "PldaRho.mlmodelc").value(), std::vector<double>{0.5, 2.0});
    }

    template <class T>
    T run(platform::Task<T> task, std::function<void(platform::JoinHandle<T>&)> started = {}) {
        // The task is spawned on the manual executor and only advances inside `runUntil`.
        auto h = platform::spawn(ex_, std::move(task));
        // `started` receives the handle before anything runs; the cancellation test uses this to
        // capture it.
        if (started) started(h);
        // Runs the executor for up to 20 seconds until the task finishes.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }
    // The batch sizes of the recorded predictions, warm-up included.
    std::vector<std::int64_t> batches(const std::string& behaviour = "offline-plda") const {
        std::vector<std::int64_t> sizes;
        for (const auto& p : fakes_.runtime->predictions(behaviour))
            sizes.push_back(p.inputs.at("embeddings").multiArrayValue()->shape()[0]);
        return sizes;
    }

    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    testsupport::TempDir dir_;
    OfflineFakes fakes_;
    std::optional<PLDATransform> transform_;
};

TEST_F(PLDATransformTest, ProjectsInBatchesOfThirtyTwoAfterAWarmUpAndNothingForNoEmbeddings) {
    struct Case {
        std::size_t n;
        std::vector<std::int64_t> predictions;
    };
    // Expected sizes: 0 embeddings make no prediction (not even the warm-up); 1 gives warm-up plus
    // one batch; 33 gives warm-up, 32 and 1; 64 gives warm-up and two full batches.
    for (const Case& c : {Case{0, {}}, Case{1, {1, 1}}, Case{33, {1, 32, 1}}, Case{64, {1, 32, 32}}}) {
        SCOPED_TRACE(c.n);
        // Records are cleared per case, so each case sees only its own predictions.
        fakes_.runtime->clearRecords();
        const auto input = embeddings(c.n);
        auto rows = run(transform_->transform(input));
        ASSERT_TRUE(rows.has_value()) << rows.error().description;
        expectRowsNear(*rows, projectPlda(input));
        EXPECT_EQ(batches(), c.predictions);
    }
    // The warm-up input is all zeros.
    fakes_.runtime->clearRecords();
    ASSERT_TRUE(run(transform_->transform(embeddings(2))).has_value());
    // The first recorded prediction of the call is the warm-up.
    const auto warmUp = fakes_.runtime->predictions("offline-plda").front().inputs.at("embeddings").multiArrayValue();
    for (float v : warmUp->toFloats()) ASSERT_EQ(v, 0.0f);
    // `phiParameters` returns the psi given at construction unchanged.
    EXPECT_EQ(transform_->phiParameters(), (std::vector<double>{0.5, 2.0}));
}

TEST_F(PLDATransformTest, AWrongDimensionFailsBeforeTheWarmUpNamingItsLength) {
    auto input = embeddings(40);
    // Row 35 is shortened to 255 values. The error names that length, and the empty record shows
    // no prediction ran, not even the warm-up.
    input[35].pop_back();
    auto rows = run(transform_->transform(input));
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(rows.error(), OfflineDiarizationError::Case::invalidConfiguration));
    EXPECT_EQ(rows.error().description, "Invalid configuration: Expected 256-dim embeddings, got 255");
    EXPECT_TRUE(batches().empty());

    // The single-embedding overload checks the length itself, and its message says "embedding" in
    // the singular.
    auto single = run(transform_->transform(std::vector<float>(255, 1.0f)));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().description, "Invalid configuration: Expected 256-dim embedding, got 255");
    EXPECT_TRUE(batches().empty());

    // A valid single embedding yields the same 128 values as the batch path gives for that row.
    auto one = run(transform_->transform(embeddings(1)[0]));
    ASSERT_TRUE(one.has_value()) << one.error().description;
    ASSERT_EQ(one->size(), 128u);
    expectRowsNear({*one}, projectPlda(embeddings(1)));
}

TEST_F(PLDATransformTest, AFailingWarmUpIsLoggedAndTheBatchesStillRun) {
    // The first "offline-plda" prediction is made to fail, which is the warm-up. The batches still
    // run, and the failure text appears in a debug line under the "OfflinePLDA" category.
    fakes_.runtime->failPredictions("offline-plda", platform::Error::make("test", 1, "rejected", "batch 1 rejected"), 1);
    const auto input = embeddings(33);
    auto rows = run(transform_->transform(input));
    ASSERT_TRUE(rows.has_value()) << rows.error().description;
    expectRowsNear(*rows, projectPlda(input));
    EXPECT_EQ(batches(), (std::vector<std::int64_t>{1, 32, 1}));
    auto line = log_->find("PLDA warmup skipped due to error: batch 1 rejected", platform::LogLevel::debug);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->category, "OfflinePLDA");
}

TEST_F(PLDATransformTest, CancellationBetweenBatchesEndsTheCall) {
    // The first batch's prediction cancels the calling task.
    std::atomic<int> calls{0};
    std::function<void()> cancel;
    fakes_.runtime->registerBehaviour("cancelling-plda", [&](const ml::TestPrediction& p) {
        // Cancels during the first batch. The batch completes, and the stop check before the
        // second batch ends the call, so only sizes 1 and 32 are recorded.
        if (++calls == 2) cancel();
        return projectPldaBehaviour(p);
    });
    ASSERT_TRUE(ml::writeTestModelBundle(dir_ / "Cancelling.mlmodelc", pldaDescription(), "cancelling-plda"));
    // An empty psi is enough here, because only the projection path runs.
    PLDATransform transform(ml::Model::load(dir_ / "Cancelling.mlmodelc").value(), {});
    auto rows = run<platform::Result<Rows>>(
        transform.transform(embeddings(100)),
        [&](platform::JoinHandle<platform::Result<Rows>>& h) { cancel = [h] { h.cancel(); }; });
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().isCancellation());
    EXPECT_EQ(batches("cancelling-plda"), (std::vector<std::int64_t>{1, 32}));
}

TEST_F(PLDATransformTest, AnAbsentShortOrOtherwiseTypedRhoIsAProcessingFailure) {
    struct Case {
        const char* behaviour;
        ml::FeatureDescription output;
        std::string error;
    };
    // Three malformed outputs: a 128-wide array under the wrong name "projection", a "rho" only 64
    // wide, and a 128-wide "rho" typed float16.
    const std::vector<Case> cases = {
        {"plda-absent", rangedFeature("projection", {{1, 32}, {128, 128}}),
         "Processing failed: PldaRho model did not produce rho output"},
        {"plda-short", rangedFeature("rho", {{1, 32}, {64, 64}}),
         "Processing failed: PldaRho model produced an unreadable rho output: "},
        {"plda-half", [] {
             // The float16 case keeps the full 128 width, so only the data type makes it
             // unreadable.
             auto f = rangedFeature("rho", {{1, 32}, {128, 128}});
             f.multiArrayConstraint->dataType = ml::DataType::float16;
             return f;
         }(),
         "Processing failed: PldaRho model produced an unreadable rho output: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const auto output = c.output;
        fakes_.runtime->registerBehaviour(c.behaviour, [output](const ml::TestPrediction& p) {
            // The fake answers with one array per prediction, shaped batch × the lower bound of
            // the output's second dimension and typed as the description says.
            const auto batch = p.input("embeddings").shape()[0];
            auto array = ml::MultiArray::make({batch, output.multiArrayConstraint->shapeConstraint
                                                          .sizeRangeForDimension[1].lowerBound},
                                              output.multiArrayConstraint->dataType);
            if (!array) return platform::Result<ml::FeatureMap>(platform::fail(array.error()));
            ml::FeatureMap map;
            map.emplace(output.name, *array);
            return platform::Result<ml::FeatureMap>(std::move(map));
        });
        ml::ModelDescription description = pldaDescription();
        // Only the outputs are replaced; the input description stays the standard one.
        description.outputs = {c.output};
        const auto bundle = dir_ / (std::string(c.behaviour) + ".mlmodelc");
        ASSERT_TRUE(ml::writeTestModelBundle(bundle, description, c.behaviour));
        PLDATransform transform(ml::Model::load(bundle).value(), {});
        auto rows = run(transform.transform(embeddings(3)));
        ASSERT_FALSE(rows.has_value());
        EXPECT_TRUE(isOfflineDiarizationError(rows.error(), OfflineDiarizationError::Case::processingFailed));
        // Only a prefix is checked, since the unreadable-output message ends with the reader's own
        // error text.
        EXPECT_TRUE(rows.error().description.starts_with(c.error)) << rows.error().description;
    }
}

TEST(PLDATransformScore, IsTheCosineOfTwoRhoVectorsAndZeroOtherwise) {
    // A default model is enough, since `score` never touches it.
    const PLDATransform transform(ml::Model(), {});
    std::vector<double> a(128), b(128), zero(128, 0.0), opposite(128);
    for (int i = 0; i < 128; ++i) {
        a[i] = std::sin(i * 0.3) + 0.2;
        b[i] = std::cos(i * 0.7);
        // `opposite` is −2a. Cosine ignores scale, so it scores exactly −1.
        opposite[i] = -2 * a[i];
    }
    double dot = 0, aa = 0, bb = 0;
    for (int i = 0; i < 128; ++i) dot += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(transform.score(a, opposite), -1.0, 1e-12);
    EXPECT_NEAR(transform.score(a, b), dot / std::sqrt(aa * bb), 1e-12);
    // A zero vector makes the denominator 0, so the score is 0.
    EXPECT_EQ(transform.score(a, zero), 0.0);
    // Two 127-value vectors score 0 even though they are equal.
    EXPECT_EQ(transform.score(std::vector<double>(a.begin(), a.end() - 1), std::vector<double>(a.begin(), a.end() - 1)),
              0.0);
}

}  // namespace
}  // namespace auralith
