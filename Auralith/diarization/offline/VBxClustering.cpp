/*
 * Refines speaker responsibilities by iterative Bayesian updates over projected feature vectors.
 * cluster validates the features, turns the initial labels into a one-hot warm start (uniform when
 * there are none) and calls run. It then copies the resulting responsibilities into per-frame rows
 * and takes their argmax as hard labels. run smooths the warm start, then repeatedly updates
 * speaker counts, per-speaker posterior means (alpha), per-frame responsibilities (gamma) and
 * mixture weights (pi), recording one ELBO per iteration. clusterWithConstraints keeps cluster's
 * result unless its cluster count falls outside the given bounds, in which case k-means on the
 * embeddings supplies new labels.
 */
#include "Auralith/diarization/offline/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "Auralith/asr/ASRError.h"
#include "platform/accel/Blas.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

// The natural log of 2π, used in the Gaussian log-normaliser g below.
constexpr double kLog2Pi = 1.8378770664093453;

// Exponentiates row − max in place and divides by the sum; a sum that
// vanishes or overflows gives uniform weights instead of NaN. Returns the
// row's log-sum-exp (max alone when the sum is unusable).
double softmaxRow(double* row, std::size_t s) {
    // Example: the row {0, log 3} has max log 3 and exponentials {1/3, 1}, with sum 4/3. The row
    // becomes {0.25, 0.75} and the function returns log 3 + log(4/3) = log 4. An all -inf row
    // makes every difference NaN, so it falls back to uniform and returns -inf.
    double max = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < s; ++k) max = std::max(max, row[k]);
    double sum = 0;
    for (std::size_t k = 0; k < s; ++k) {
        row[k] = std::exp(row[k] - max);
        sum += row[k];
    }
    if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t k = 0; k < s; ++k) row[k] /= sum;
        return max + std::log(sum);
    }
    std::fill(row, row + s, 1.0 / static_cast<double>(s));
    return max;
}

// Used after the optional smoothing, so even rows that were never smoothed enter the iterations
// summing to 1. An all-zero or non-finite row becomes uniform.
void normaliseRow(double* row, std::size_t s) {
    double sum = 0;
    for (std::size_t k = 0; k < s; ++k) sum += row[k];
    if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t k = 0; k < s; ++k) row[k] /= sum;
    } else {
        std::fill(row, row + s, 1.0 / static_cast<double>(s));
    }
}

// Each dimension must fit in 32 bits before it is handed to the BLAS calls in run.
bool fitsInt32(std::size_t value) { return value <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

platform::Result<VBxIterationResult> VBxClustering::run(const std::vector<double>& x, const std::vector<double>& psi,
                                                        std::vector<double> gamma, std::size_t t, std::size_t s,
                                                        std::size_t d, double fa, double fb,
                                                        std::int64_t maxIterations, double tolerance,
                                                        double initialSmoothing) {
    const std::pair<std::size_t, const char*> sizes[] = {
        {t, "VBx frame count"}, {s, "VBx speaker count"}, {d, "VBx feature dimension"}};
    for (const auto& [size, subject] : sizes) {
        if (!fitsInt32(size)) {
            return platform::fail(toError(ASRError::processingFailed(std::string(subject) +
                                                                     " exceeds supported range")));
        }
    }

    // s == 0 is rejected here, so the divisions by s below never see zero.
    if (x.size() < t * d || psi.size() < d || gamma.size() < t * s || s == 0) {
        return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
            "VBx matrices smaller than " + std::to_string(t) + " × " + std::to_string(d) + " features and " +
            std::to_string(s) + " speakers")));
    }

    // Scaling a one-hot row by 7 and applying softmax turns {1, 0, 0} into about {0.998, 0.0009,
    // 0.0009}, which keeps every speaker reachable. An all-zero row (a frame with no label) comes
    // out uniform. A negative initialSmoothing skips this step.
    if (initialSmoothing >= 0) {
        for (std::size_t i = 0; i < t; ++i) {
            double* row = gamma.data() + i * s;
            for (std::size_t k = 0; k < s; ++k) row[k] *= initialSmoothing;
            softmaxRow(row, s);
        }
    }
    for (std::size_t i = 0; i < t; ++i) normaliseRow(gamma.data() + i * s, s);

    const double uniform = 1.0 / static_cast<double>(s);
    std::vector<double> pi(s, uniform);
    std::vector<double> phi(d);
    // The 1e-12 floor keeps sqrt(phi) real and phi positive even when a psi entry is zero or
    // negative.
    for (std::size_t j = 0; j < d; ++j) phi[j] = std::max(psi[j], 1e-12);
    std::vector<double> rho(t * d);
    std::vector<double> g(t);
    for (std::size_t i = 0; i < t; ++i) {
        double sumOfSquares = 0;
        for (std::size_t j = 0; j < d; ++j) {
            const double value = x[i * d + j];
            // rho is x scaled by sqrt(phi) per dimension. g uses the unscaled x, as the Gaussian
            // log-normaliser of each frame.
            rho[i * d + j] = value * std::sqrt(phi[j]);
            sumOfSquares += value * value;
        }
        g[i] = -0.5 * (static_cast<double>(d) * kLog2Pi + sumOfSquares);
    }

    VBxIterationResult result;
    // A zero or negative maxIterations reserves one slot rather than casting a negative count to
    // size_t. The loop then never runs, so elbos stays empty and pi stays uniform.
    result.elbos.reserve(static_cast<std::size_t>(std::max<std::int64_t>(maxIterations, 1)));
    const double ratio = fa / fb;
    const std::vector<double> ones(t, 1.0);
    std::vector<double> counts(s), lInv(s * d), alpha(s * d), q(s), logLikelihoods(t * s);
    double previous = std::numeric_limits<double>::lowest();
    using platform::accel::Transpose;
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // counts[k] is the column sum of gamma, the soft number of frames owned by speaker k.
        platform::accel::gemv(Transpose::yes, t, s, 1.0, gamma.data(), s, ones.data(), 1, 0.0, counts.data(), 1);
        for (std::size_t k = 0; k < s; ++k) {
            for (std::size_t j = 0; j < d; ++j) {
                const double denominator = 1.0 + ratio * counts[k] * phi[j];
                // Each entry is 1/(1 + (fa/fb)·N_k·phi_j). A denominator at or below 1e-12 is
                // capped at 1e12 instead of being divided through.
                lInv[k * d + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        // gammaᵀ·rho, an S × D matrix, is scaled element-wise below into the posterior means
        // alpha.
        platform::accel::gemm(Transpose::yes, Transpose::no, s, d, t, 1.0, gamma.data(), s, rho.data(), d, 0.0,
                              alpha.data(), d);
        for (std::size_t e = 0; e < s * d; ++e) alpha[e] = ratio * lInv[e] * alpha[e];
        for (std::size_t k = 0; k < s; ++k) {
            double sum = 0;
            for (std::size_t j = 0; j < d; ++j) {
                const double a = alpha[k * d + j];
                // q[k] sums (alpha² + lInv)·phi over the dimensions. It is the quadratic term
                // subtracted from every frame's score for speaker k.
                sum += (a * a + lInv[k * d + j]) * phi[j];
            }
            q[k] = sum;
        }
        // rho·alphaᵀ gives the T × S cross terms that each row update below turns into
        // log-likelihoods.
        platform::accel::gemm(Transpose::no, Transpose::yes, t, s, d, 1.0, rho.data(), d, alpha.data(), d, 0.0,
                              logLikelihoods.data(), s);
        std::vector<double> logPi(s);
        // The 1e-8 floor keeps a speaker whose weight has collapsed at a finite log weight, so its
        // column does not become -inf.
        for (std::size_t k = 0; k < s; ++k) logPi[k] = std::log(std::max(pi[k], 1e-8));

        double totalLogLikelihood = 0;
        for (std::size_t i = 0; i < t; ++i) {
            double* row = logLikelihoods.data() + i * s;
            for (std::size_t k = 0; k < s; ++k) row[k] = fa * (row[k] - 0.5 * q[k] + g[i]) + logPi[k];
            // softmaxRow turns the row into responsibilities and returns its log-sum-exp. The sum
            // of those values over frames is the data part of the ELBO.
            totalLogLikelihood += softmaxRow(row, s);
            // Overwriting gamma here means the next iteration's counts and alpha use these new
            // responsibilities.
            std::copy(row, row + s, gamma.data() + i * s);
        }

        // pi is the new column sums normalised to 1. If the sum is zero or not finite, pi is reset
        // to uniform.
        platform::accel::gemv(Transpose::yes, t, s, 1.0, gamma.data(), s, ones.data(), 1, 0.0, pi.data(), 1);
        double piSum = 0;
        for (const double weight : pi) piSum += weight;
        if (piSum > 0 && std::isfinite(piSum)) {
            for (auto& weight : pi) weight /= piSum;
        } else {
            std::fill(pi.begin(), pi.end(), uniform);
        }

        double bound = static_cast<double>(s * d);
        for (std::size_t e = 0; e < s * d; ++e) bound += std::log(lInv[e]) - lInv[e] - alpha[e] * alpha[e];
        // The bound term is S·D + Σ(log lInv − lInv − alpha²), weighted by fb/2.
        const double elbo = totalLogLikelihood + 0.5 * fb * bound;
        result.elbos.push_back(elbo);

        // The tolerance is checked only from the second iteration on, since the first has no
        // previous ELBO. Example: ELBOs −100.0, −99.9999 with tolerance 1e-3 stop after two
        // iterations.
        if (iteration > 0 && std::fabs(elbo - previous) < tolerance) break;
        if (iteration + 1 == maxIterations) break;
        previous = elbo;
    }
    result.gamma = std::move(gamma);
    result.pi = std::move(pi);
    return result;
}

platform::Result<VBxOutput> VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                                   const std::vector<std::int64_t>& initialLabels) const {
    const std::size_t t = features.size();
    // No frames gives an empty output without calling run.
    if (t == 0) return VBxOutput({}, {}, {}, {}, 0, {});
    const std::size_t d = features.front().size();
    if (d == 0) {
        logger.error("VBx received empty feature vectors");
        return VBxOutput({}, {}, {}, {}, 0, {});
    }
    for (std::size_t i = 1; i < t; ++i) {
        // Only shorter vectors fail. Longer ones are cut to the first vector's length d by the
        // copy below.
        if (features[i].size() < d) {
            return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
                "VBx feature vector " + std::to_string(i) + " has " + std::to_string(features[i].size()) +
                " values, expected " + std::to_string(d))));
        }
    }

    const auto interval = signposter.beginInterval("VBx Clustering Algorithm");
    std::vector<double> effectivePsi = psi;
    if (effectivePsi.size() != d) {
        logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                       std::to_string(d) + "); falling back to identity");
        // When psi does not match d, the identity is used, meaning phi = 1 in every dimension.
        effectivePsi.assign(d, 1.0);
    }

    std::map<std::int64_t, std::int64_t> histogram;
    for (const auto label : initialLabels) ++histogram[label];
    // s is the number of distinct labels, and never less than 1. Example: labels {0, 0, 1} give s
    // = 2 and the histogram text "0: 2, 1: 1". Without labels, the text shows ":".
    const std::size_t s = std::max<std::size_t>(histogram.size(), 1);
    std::string histogramText;
    for (const auto& [label, count] : histogram) {
        if (!histogramText.empty()) histogramText += ", ";
        histogramText += std::to_string(label) + ": " + std::to_string(count);
    }
    logger.debug("VBx warm start clusters: " + std::to_string(s) + " histogram: [" +
                 (histogramText.empty() ? std::string(":") : histogramText) + "]");

    std::vector<double> x(t * d);
    for (std::size_t i = 0; i < t; ++i) std::copy_n(features[i].begin(), d, x.begin() + static_cast<long>(i * d));

    std::vector<double> warmStart(t * s, 0.0);
    if (initialLabels.empty()) {
        // With no labels, s is 1, so each row is the single value 1.0.
        std::fill(warmStart.begin(), warmStart.end(), 1.0 / static_cast<double>(s));
    } else {
        // Labels beyond the features have no row to mark.
        const auto maxLabel = static_cast<std::int64_t>(s) - 1;
        for (std::size_t j = 0; j < std::min(t, initialLabels.size()); ++j) {
            // Each label indexes its column directly after clamping into [0, s−1]. Rows past the
            // end of the labels stay all zero, and run's smoothing turns them uniform.
            warmStart[j * s + static_cast<std::size_t>(std::clamp<std::int64_t>(initialLabels[j], 0, maxLabel))] = 1;
        }
    }

    auto iterated = run(x, effectivePsi, warmStart, t, s, d, config.clustering.warmStartFa,
                        config.clustering.warmStartFb, config.vbx.maxIterations, config.vbx.convergenceTolerance);
    VBxIterationResult state;
    if (iterated) {
        state = std::move(*iterated);
    } else {
        logger.error("VBx failed to prepare BLAS arguments: " + iterated.error().description);
        // On failure, the raw warm start and uniform weights stand in for the result, and no ELBOs
        // are reported.
        state.gamma = std::move(warmStart);
        state.pi.assign(s, 1.0 / static_cast<double>(s));
    }

    std::vector<std::vector<double>> gamma(t);
    std::vector<std::int64_t> labels(t, 0);
    for (std::size_t i = 0; i < t; ++i) {
        const auto row = state.gamma.begin() + static_cast<long>(i * s);
        gamma[i].assign(row, row + static_cast<long>(s));
        // The argmax picks the first maximum on a tie. With a single speaker, every label stays 0.
        if (s >= 2) labels[i] = std::max_element(gamma[i].begin(), gamma[i].end()) - gamma[i].begin();
    }

    if (state.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [min, max] = std::minmax_element(state.pi.begin(), state.pi.end());
        logger.debug("VBx mixture weights – min: " + platform::formatShortest(*min) +
                     ", max: " + platform::formatShortest(*max) + ", count: " + std::to_string(s));
    }
    return VBxOutput(std::move(gamma), std::move(state.pi), {std::move(labels)}, {}, static_cast<std::int64_t>(s),
                     std::move(state.elbos));
}

platform::Result<VBxOutput> VBxClustering::clusterWithConstraints(
    const std::vector<std::vector<double>>& features, const std::vector<std::vector<double>>& embeddings,
    const std::vector<std::int64_t>& initialLabels, const std::optional<SpeakerCountConstraints>& constraints) const {
    auto result = cluster(features, initialLabels);
    if (!result) return result;
    const std::int64_t count = result->numClusters();
    // A result with no constraints, or a count within [min, max] inclusive, is returned unchanged.
    if (!constraints || (constraints->minSpeakers <= count && count <= constraints->maxSpeakers)) return result;

    // The target is the bound the count passed. Example: a count of 1 with bounds [2, 4] gives a
    // target of 2.
    const std::int64_t target = count < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger.info("Speaker count " + std::to_string(count) + " outside bounds [" +
                std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                "]; re-clustering to " + std::to_string(target));
    // k-means runs on the embeddings, not on the VBx features.
    auto kMeansResult = kMeans.cluster(embeddings, target, 100);
    if (!kMeansResult) return platform::fail(kMeansResult.error());
    // gamma, pi and the ELBOs still come from VBx and keep their s columns. The labels, centroids
    // and cluster count come from k-means, and the count VBx found is passed along as well.
    VBxOutput adjusted(result->gamma(), result->pi(), {std::move(kMeansResult->assignments)},
                       std::move(kMeansResult->centroids), target, result->elbos(), true, count);
    return adjusted;
}

}  // namespace auralith
