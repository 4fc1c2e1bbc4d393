#pragma once

// Projects 256-dimensional speaker embeddings into the 128-dimensional PLDA
// space the clustering works in, through the PldaRho model ("embeddings"
// [batch, 256] float32 → "rho" batch × 128 float32), at most 32 embeddings
// per prediction, and carries the PLDA psi vector for VBx. A value: copies
// share the model and the buffer pool. The transform must outlive the tasks
// it returns.

#include <cstdint>
#include <memory>
#include <vector>

#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Task.h"

namespace auralith {

class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(platform::ml::Model pldaRhoModel, std::vector<double> psi);

    const platform::ml::Model& pldaRhoModel() const { return pldaRhoModel_; }
    const std::vector<double>& psi() const { return psi_; }
    // The values VBx uses: psi unchanged.
    const std::vector<double>& phiParameters() const { return psi_; }

    // One row of 128 values per embedding, in input order. Every embedding
    // must hold 256 values (else invalidConfiguration, before anything runs).
    // An empty list returns at once. Each call first runs one zero
    // prediction to warm the model (a failure there is only logged), then
    // the batches, checking for cancellation before each; a failure ends the
    // call and drops the rows of earlier batches. A "rho" output that is
    // absent, not float32 or shorter than its batch is processingFailed.
    platform::Task<platform::Result<std::vector<std::vector<double>>>> transform(
        std::vector<std::vector<float>> embeddings) const;
    // The 128 projected values of one embedding of 256 values.
    platform::Task<platform::Result<std::vector<double>>> transform(std::vector<float> embedding) const;

    // Cosine similarity of two 128-value vectors; 0 for any other length or
    // when either vector has no length.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

private:
    platform::Task<platform::Status> warmUp() const;
    platform::Task<platform::Status> runBatch(const std::vector<std::vector<float>>& embeddings, std::size_t first,
                                              std::size_t count, std::vector<std::vector<double>>& rows) const;

    platform::ml::Model pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace auralith
