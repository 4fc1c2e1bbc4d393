#pragma once

// Variational Bayes refinement (VBx without a transition model) of the
// agglomerative labels over PLDA-projected embeddings, and the wrapper that
// re-clusters with k-means when the speaker count leaves its bounds.

#include <cstdint>
#include <optional>
#include <vector>

#include "Auralith/diarization/offline/AHCClustering.h"
#include "Auralith/diarization/offline/KMeansClustering.h"
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/Signposter.h"
#include "platform/runtime/Error.h"

namespace auralith {

// What one run of the VBx iterations leaves behind.
struct VBxIterationResult {
    std::vector<double> gamma;  // T × S, row-major
    std::vector<double> pi;     // S
    std::vector<double> elbos;  // one per iteration run
};

struct VBxClustering {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultValue();
    // The diagonal across-class covariance of the PLDA space.
    std::vector<double> psi;
    AppLogger logger = AppLogger("OfflineVBx");
    Signposter signposter{kDiarizationSubsystem, Signposter::kPointsOfInterest};
    KMeansClustering kMeans;

    // Responsibilities, weights and hard labels refined from the warm-start
    // labels. Empty input gives an empty output. Fails (invalidConfiguration)
    // only when a feature vector is shorter than the first one.
    platform::Result<VBxOutput> cluster(const std::vector<std::vector<double>>& features,
                                        const std::vector<std::int64_t>& initialLabels) const;

    // `cluster`, then k-means on `embeddings` to the nearest bound when the
    // warm-start cluster count lies outside the constraints.
    platform::Result<VBxOutput> clusterWithConstraints(const std::vector<std::vector<double>>& features,
                                                       const std::vector<std::vector<double>>& embeddings,
                                                       const std::vector<std::int64_t>& initialLabels,
                                                       const std::optional<SpeakerCountConstraints>& constraints) const;

    // The iterations on x (T × D, row-major), psi (D) and the warm start
    // gamma (T × S). Fails with ASRError.processingFailed when a size does
    // not fit in 32 bits, and with invalidConfiguration when an array is
    // smaller than its shape or there is no speaker.
    static platform::Result<VBxIterationResult> run(const std::vector<double>& x, const std::vector<double>& psi,
                                                    std::vector<double> gamma, std::size_t t, std::size_t s,
                                                    std::size_t d, double fa, double fb, std::int64_t maxIterations,
                                                    double tolerance, double initialSmoothing = 7.0);
};

}  // namespace auralith
