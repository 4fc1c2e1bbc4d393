/*
 * Turns each window of powerset scores into a per-frame log-softmax and 0/1 speaker weights, using
 * the class-to-speaker-set table. Each chunk goes to a handler and/or is stored in the shared
 * `PowersetDecodingState`. One state is passed to every `decodePowersetBatch` call of a run, so
 * chunk indices, stored records and counters accumulate across batches. `logPowersetStatistics`
 * then reads that state once at the end.
 */
#include "Auralith/diarization/offline/SegmentationPowerset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/accel/Vector.h"

namespace auralith {

const PowersetTable& SegmentationPowerset::table() {
    // Built once on first use. Class 0 is the empty set, 1–3 are single speakers, 4–6 are pairs
    // and 7 is all three.
    static const PowersetTable entries{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return entries;
}

// `powersetEntries` should match the table's size, because both vectors are indexed by class index
// below it.
PowersetDecodingState::PowersetDecodingState(std::size_t powersetEntries, bool handlerActive)
    : handlerActive(handlerActive), classProbabilitySums(powersetEntries, 0.0f), argmaxCounts(powersetEntries, 0) {}

void decodePowersetBatch(const PowersetBatch& batch, const PowersetDecodingSettings& settings,
                         const PowersetTable& powerset, const SegmentationChunkHandler& handler,
                         PowersetDecodingState& state, const AppLogger& logger) {
    const std::int64_t F = batch.frames;
    const std::int64_t C = batch.classes;
    const auto P = static_cast<std::int64_t>(powerset.size());
    if (C > P)
        logger.error("Segmentation model returned " + std::to_string(C) + " classes but only " + std::to_string(P) +
                     " powerset entries available");
    // Example: a 10 s window with 500 frames gives 0.02 s per frame.
    const double frameDuration = settings.windowDurationSeconds / static_cast<double>(F);
    state.lastFrames = F;
    state.lastFrameDuration = frameDuration;
    // Only classes covered by the table add to the per-class probability sums.
    const std::int64_t summed = std::min(C, P);
    const auto values = static_cast<std::size_t>(F * C);
    // A window's frames are normalised together: its maxima first, then one
    // vector exponential and logarithm over all its values, then the
    // statistics frame by frame in order.
    std::vector<float> best(static_cast<std::size_t>(F));
    // These scratch buffers are sized once per call and reused for every window in the batch.
    std::vector<std::int64_t> bestClass(static_cast<std::size_t>(F));
    std::vector<float> exponentials(values);
    std::vector<float> normalisers(static_cast<std::size_t>(F));
    std::vector<float> probabilities(values);

    // A window decodes only if it has both a score block and a start sample.
    const auto windows = std::min<std::int64_t>(batch.batches, static_cast<std::int64_t>(batch.windowStarts.size()));
    for (std::int64_t b = 0; b < windows; ++b) {
        // Converts the start from samples to seconds; 80000 samples at 16000 Hz gives 5.0 s.
        const double offset =
            static_cast<double>(batch.windowStarts[static_cast<std::size_t>(b)]) / settings.sampleRate;
        state.chunkOffsets.push_back(offset);
        // The chunk's own records, each one buffer made once at its size.
        auto logProbs = FrameRows::filled(static_cast<std::size_t>(F), static_cast<std::size_t>(C), 0.0f);
        auto weights = FrameRows::filled(static_cast<std::size_t>(F),
                                         static_cast<std::size_t>(SegmentationPowerset::numSpeakers), 0.0f);
        // Precondition: `scores` holds at least batches × F × C values.
        const float* scores = batch.scores.data() + b * F * C;
        for (std::int64_t f = 0; f < F; ++f) {
            const float* row = scores + f * C;
            // Arg-max from the lowest finite float: ties go to the lower
            // class and NaN never wins.
            std::int64_t a = 0;
            float top = std::numeric_limits<float>::lowest();
            // `top` picks the arg-max class, while `maximum` is the shift for the softmax. A
            // non-finite maximum is replaced by 0 so the subtraction below does not produce
            // infinity minus infinity.
            float maximum = -std::numeric_limits<float>::infinity();
            for (std::int64_t c = 0; c < C; ++c) {
                if (row[c] > top) {
                    top = row[c];
                    a = c;
                }
                maximum = std::max(maximum, row[c]);
            }
            if (!std::isfinite(maximum)) maximum = 0;
            bestClass[static_cast<std::size_t>(f)] = a;
            best[static_cast<std::size_t>(f)] = maximum;
            float* shifted = exponentials.data() + f * C;
            // All shifted values are at most 0 when the maximum is finite, so their exponentials
            // stay within (0, 1] and cannot overflow.
            for (std::int64_t c = 0; c < C; ++c) shifted[c] = row[c] - maximum;
        }
        // One vector exponential covers all F×C values of the window.
        platform::accel::expInPlace(exponentials);
        for (std::int64_t f = 0; f < F; ++f) {
            const float* e = exponentials.data() + f * C;
            float sum = 0;
            for (std::int64_t c = 0; c < C; ++c) sum += e[c];
            normalisers[static_cast<std::size_t>(f)] = sum;
        }
        // After this step, each frame's normaliser holds log Σ exp(score − max).
        platform::accel::logInPlace(normalisers);
        // The rows lie one after another in the chunk's buffer.
        float* logValues = F > 0 ? logProbs[0].data() : nullptr;
        for (std::int64_t f = 0; f < F; ++f) {
            // Log-softmax: score − (max + log Σ exp(score − max)). Example: scores [1, 1] give max
            // 1, sum 2, normaliser 1.693, log-probabilities −0.693 each and probabilities 0.5.
            const float normaliser = best[static_cast<std::size_t>(f)] + normalisers[static_cast<std::size_t>(f)];
            const float* row = scores + f * C;
            for (std::int64_t c = 0; c < C; ++c) logValues[f * C + c] = row[c] - normaliser;
        }
        // The log-probabilities stay in the chunk's buffer; a copy is exponentiated to get the
        // probabilities.
        if (values > 0) std::copy_n(logValues, values, probabilities.data());
        platform::accel::expInPlace(probabilities);

        for (std::int64_t f = 0; f < F; ++f) {
            const float* p = probabilities.data() + f * C;
            for (std::int64_t c = 0; c < summed; ++c) state.classProbabilitySums[static_cast<std::size_t>(c)] += p[c];
            const std::int64_t a = bestClass[static_cast<std::size_t>(f)];
            // Arg-max classes past the table are not counted.
            if (a < P) ++state.argmaxCounts[static_cast<std::size_t>(a)];

            // Classes past the table decode as its last entry. `empty` is the probability of class
            // 0, the no-speaker set.
            const auto k = static_cast<std::size_t>(std::min(a, P - 1));
            const float empty = p[0];
            bool active = false;
            const auto weightRow = weights[static_cast<std::size_t>(f)];
            // Sets weight 1 for each speaker in the winning set. Class 0's empty set leaves the
            // row all zero and the frame inactive.
            for (const int speaker : powerset[k])
                if (speaker >= 0 && speaker < SegmentationPowerset::numSpeakers) {
                    weightRow[static_cast<std::size_t>(speaker)] = 1.0f;
                    active = true;
                }
            // Winning-probability statistics cover only frames whose winning class has at least
            // one speaker.
            if (active) {
                ++state.speechFrames;
                const float winning = p[k];
                state.winningProbabilityMin = std::min(state.winningProbabilityMin, winning);
                state.winningProbabilityMax = std::max(state.winningProbabilityMax, winning);
                // The histogram is cumulative. A winning probability of 0.96 increments the first
                // five bins, 0.5 through 0.95.
                for (std::size_t i = 0; i < SegmentationPowerset::histogramThresholds.size(); ++i)
                    if (SegmentationPowerset::histogramThresholds[i] <= winning) ++state.winningHistogram[i];
                state.winningProbabilitySum += static_cast<double>(winning);
                state.emptyClassProbabilitySum += static_cast<double>(empty);
            }
            // Mask speech depends only on 1 − p(empty), not on the arg-max. An empty probability
            // of 0.3 gives 0.7, which counts at the default threshold of 0.5.
            const float speech = std::clamp(1.0f - empty, 0.0f, 1.0f);
            if (settings.speechOnsetThreshold <= speech) ++state.maskSpeechFrames;
        }

        // `chunkIndex` runs across batches, so these counts are taken only for the first window of
        // the whole call.
        const bool firstChunk = state.chunkIndex == 0;
        std::array<std::int64_t, SegmentationPowerset::numSpeakers> firstCounts{};
        if (firstChunk)
            for (const auto& row : weights)
                for (std::size_t s = 0; s < firstCounts.size(); ++s)
                    if (row[s] >= settings.speechOnsetThreshold) ++firstCounts[s];

        if (state.handlerActive && handler) {
            // The handler gets its own copy; the output keeps every chunk.
            auto logProbsHandedOn = state.keepRecords ? FrameRows(logProbs) : std::move(logProbs);
            auto weightsHandedOn = state.keepRecords ? FrameRows(weights) : std::move(weights);
            // A true return switches the handler off for the rest of the call, including later
            // batches.
            if (handler(SegmentationChunk(state.chunkIndex, offset, frameDuration, std::move(logProbsHandedOn),
                                          std::move(weightsHandedOn))))
                state.handlerActive = false;
        }
        // With `keepRecords` off, both buffers were moved to the handler and nothing is stored. If
        // the handler is also inactive, the chunk's records are dropped.
        if (state.keepRecords) {
            state.logProbs.push_back(std::move(logProbs));
            state.speakerWeights.push_back(std::move(weights));
        }
        if (firstChunk)
            logger.debug(fmt::format("Chunk 0 speaker frame counts: [{}]", fmt::join(firstCounts, ", ")));
        // Incremented even when nothing is stored, so chunk indices stay in step with
        // `chunkOffsets`.
        ++state.chunkIndex;
    }
}

void logPowersetStatistics(const PowersetDecodingState& state, const AppLogger& logger) {
    std::int64_t total = 0;
    // `total` counts frames whose arg-max class fell inside the table.
    for (const auto count : state.argmaxCounts) total += count;
    if (total > 0) {
        const std::int64_t nonSpeech = state.argmaxCounts.empty() ? 0 : state.argmaxCounts[0];
        const float emptySum = state.classProbabilitySums.empty() ? 0.0f : state.classProbabilitySums[0];
        // Example: total 1000 with 250 arg-max frames on class 0 gives speechFrames=750 and
        // speechRatio=0.750.
        logger.debug(fmt::format(
            "Segmentation histogram: speechFrames={} totalFrames={} speechRatio={:.3f} avgNonSpeechProb={:.3f}",
            total - nonSpeech, total, static_cast<double>(total - nonSpeech) / static_cast<double>(total),
            emptySum / static_cast<float>(total)));
    }
    // The last batch's frame count is applied to every chunk to get the frame total.
    const std::int64_t frames = state.lastFrames * static_cast<std::int64_t>(state.chunkOffsets.size());
    if (frames > 0)
        logger.debug(fmt::format("Segmentation mask speech frames = {} / {} (ratio={:.3f}, speechSeconds\u2248{:.1f}s)",
                                 state.maskSpeechFrames, frames,
                                 static_cast<double>(state.maskSpeechFrames) / static_cast<double>(frames),
                                 state.lastFrameDuration * static_cast<double>(state.maskSpeechFrames)));
    if (state.speechFrames > 0) {
        const auto speech = static_cast<double>(state.speechFrames);
        logger.debug(fmt::format("Winning speaker probability stats: count={}, avg={:.3f}, min={:.3f}, max={:.3f}",
                                 state.speechFrames, state.winningProbabilitySum / speech,
                                 state.winningProbabilityMin, state.winningProbabilityMax));
        std::vector<std::string> items;
        for (std::size_t i = 0; i < state.winningHistogram.size(); ++i)
            items.push_back(fmt::format("\u2265{:.3f}:{}", SegmentationPowerset::histogramThresholds[i],
                                        state.winningHistogram[i]));
        logger.debug("Winning probability distribution " + fmt::format("{}", fmt::join(items, ", ")));
        logger.debug(fmt::format("Empty-class probability on speech frames: avg={:.3f}",
                                 state.emptyClassProbabilitySum / speech));
    }
}

}  // namespace auralith
