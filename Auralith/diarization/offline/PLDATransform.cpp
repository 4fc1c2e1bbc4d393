/*
 * Validates embedding sizes, runs one zero-filled prediction to warm the PldaRho model, then feeds
 * the embeddings through `runBatch` in slices of up to `maxBatchSize`. All batches append to one
 * shared `rows` vector, so the output order follows the input order. The warm-up draws a named
 * buffer from the pool held by `memoryOptimizer_`, while each batch gets a fresh aligned array.
 * `score` works on already projected rows and touches neither the model nor the pool.
 */
#include "Auralith/diarization/offline/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"

namespace auralith {

namespace ml = platform::ml;

// The optimizer is made here and held by shared pointer, so a copied transform shares its pool
// with the original.
PLDATransform::PLDATransform(ml::Model pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

platform::Task<platform::Status> PLDATransform::warmUp() const {
    // The buffer's name includes the dimension, so repeated warm-ups ask the pool for the same
    // 1×256 buffer.
    auto buffer = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        ml::DataType::float32);
    if (!buffer) co_return platform::fail(buffer.error());
    // Zeroed on every call because a pooled buffer can come back holding earlier contents.
    buffer->zero();
    ml::FeatureMap features;
    features.emplace("embeddings", *buffer);
    // Only success matters here; the prediction's output is discarded.
    auto output = co_await pldaRhoModel_.predictionAsync(ZeroCopyDiarizerFeatureProvider(std::move(features)));
    if (!output) co_return platform::fail(output.error());
    co_return platform::ok();
}

platform::Task<platform::Status> PLDATransform::runBatch(const std::vector<std::vector<float>>& embeddings,
                                                         std::size_t first, std::size_t count,
                                                         std::vector<std::vector<double>>& rows) const {
    const auto b = static_cast<std::int64_t>(count);
    // Guards direct calls; `transform` never passes more than `maxBatchSize`.
    if (b > maxBatchSize)
        co_return platform::fail(toError(OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(b))));
    auto input = memoryOptimizer_->createAlignedArray({b, embeddingDimension}, ml::DataType::float32);
    if (!input) co_return platform::fail(input.error());
    float* data = input->dataAs<float>();
    // The array's own row stride is used rather than 256, since an aligned array may lay its rows
    // out wider than the data they hold.
    const std::int64_t rowStride = input->strides()[0];
    for (std::int64_t j = 0; j < b; ++j)
        std::copy_n(embeddings[first + static_cast<std::size_t>(j)].data(), embeddingDimension, data + j * rowStride);

    ml::FeatureMap features;
    features.emplace("embeddings", *input);
    auto output = co_await pldaRhoModel_.predictionAsync(ZeroCopyDiarizerFeatureProvider(std::move(features)));
    if (!output) co_return platform::fail(output.error());
    auto rho = ml::multiArrayFeature(*output, "rho");
    if (!rho)
        co_return platform::fail(
            toError(OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output")));
    std::vector<float> scratch;
    // Asks for exactly b×128 values. `scratch` stays alive until the rows are copied, since the
    // returned view may refer to it.
    auto values = ml::readFloat32(*rho, b * rhoDimension, scratch);
    if (!values)
        co_return platform::fail(toError(OfflineDiarizationError::processingFailed(
            "PldaRho model produced an unreadable rho output: " + values.error().description)));
    for (std::int64_t j = 0; j < b; ++j) {
        const float* row = values->data() + j * rhoDimension;
        // Widens float to double and appends after any earlier batches' rows.
        rows.emplace_back(row, row + rhoDimension);
    }
    co_return platform::ok();
}

platform::Task<platform::Result<std::vector<std::vector<double>>>> PLDATransform::transform(
    std::vector<std::vector<float>> embeddings) const {
    std::vector<std::vector<double>> rows;
    // Returns before the warm-up, so an empty list makes no prediction at all.
    if (embeddings.empty()) co_return rows;
    // Every embedding is checked before any prediction, so one bad length anywhere fails the whole
    // call with nothing run.
    for (const auto& embedding : embeddings)
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
            co_return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(embedding.size()))));

    if (auto warmed = co_await warmUp(); !warmed)
        logger_.debug("PLDA warmup skipped due to error: " + warmed.error().description);

    rows.reserve(embeddings.size());
    // The stop token is read once and polled before every batch, including the first.
    const std::stop_token stop = co_await platform::currentStopToken();
    for (std::size_t first = 0; first < embeddings.size(); first += maxBatchSize) {
        if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());
        // Example: 70 embeddings give `first` = 0, 32, 64 with counts 32, 32 and 6.
        const std::size_t count = std::min<std::size_t>(maxBatchSize, embeddings.size() - first);
        if (auto done = co_await runBatch(embeddings, first, count, rows); !done)
            co_return platform::fail(done.error());
    }
    co_return rows;
}

platform::Task<platform::Result<std::vector<double>>> PLDATransform::transform(std::vector<float> embedding) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
        co_return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
            "Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
            std::to_string(embedding.size()))));
    std::vector<std::vector<float>> one;
    one.push_back(std::move(embedding));
    auto rows = co_await transform(std::move(one));
    if (!rows) co_return platform::fail(rows.error());
    // Guards the front access. A valid 256-value input always yields one row, so this path returns
    // an empty vector only if the batch path produced none.
    if (rows->empty()) co_return std::vector<double>{};
    co_return std::move(rows->front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || static_cast<std::int64_t>(b.size()) != rhoDimension)
        return 0;
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Either vector having zero length makes the denominator 0, and the guard below returns 0
    // instead of dividing.
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    return denominator > 0 ? dot / denominator : 0;
}

}  // namespace auralith
