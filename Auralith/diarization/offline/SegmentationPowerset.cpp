#include "Auralith/diarization/offline/SegmentationPowerset.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "platform/accel/Vector.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace auralith {

const PowersetTable& SegmentationPowerset::table() {
    static const PowersetTable entries{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return entries;
}

PowersetDecodingState::PowersetDecodingState(std::size_t powersetEntries, bool handlerActive)
    : handlerActive(handlerActive), classProbabilitySums(powersetEntries, 0.0f), argmaxCounts(powersetEntries, 0) {}

namespace {

// For every frame of a window: the class counted as its best (the first
// strictly greater score from the lowest finite float: ties go to the lower
// class, NaN never wins), the maximum it is normalised by (NaN left out; 0
// when it is not finite), and its scores less that maximum. Written without
// branches on the scores, and for a known class count unrolled by the compiler.
template <std::int64_t kClasses>
void frameMaxima(const float* scores, std::int64_t frames, std::int64_t classes, float* maxima,
                 std::int64_t* bestClasses, float* shifted) {
    const std::int64_t C = kClasses > 0 ? kClasses : classes;
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* row = scores + f * C;
        std::int64_t a = 0;
        float top = std::numeric_limits<float>::lowest();
        float maximum = -std::numeric_limits<float>::infinity();
#pragma GCC unroll 8
        for (std::int64_t c = 0; c < C; ++c) {
            const bool greater = row[c] > top;
            top = greater ? row[c] : top;
            a = greater ? c : a;
            maximum = std::max(maximum, row[c]);
        }
        if (!std::isfinite(maximum)) maximum = 0;
        bestClasses[f] = a;
        maxima[f] = maximum;
#pragma GCC unroll 8
        for (std::int64_t c = 0; c < C; ++c) shifted[f * C + c] = row[c] - maximum;
    }
}

// Each frame's sum of its C values, added in class order.
template <std::int64_t kClasses>
void frameSums(const float* values, std::int64_t frames, std::int64_t classes, float* sums) {
    const std::int64_t C = kClasses > 0 ? kClasses : classes;
    for (std::int64_t f = 0; f < frames; ++f) {
        float sum = 0;
#pragma GCC unroll 8
        for (std::int64_t c = 0; c < C; ++c) sum += values[f * C + c];
        sums[f] = sum;
    }
}

// out = scores less each frame's normaliser (its maximum plus the logarithm
// of its sum of exponentials).
template <std::int64_t kClasses>
void logProbabilities(const float* scores, std::int64_t frames, std::int64_t classes, const float* maxima,
                      const float* logSums, float* out) {
    const std::int64_t C = kClasses > 0 ? kClasses : classes;
    for (std::int64_t f = 0; f < frames; ++f) {
        const float normaliser = maxima[f] + logSums[f];
#pragma GCC unroll 8
        for (std::int64_t c = 0; c < C; ++c) out[f * C + c] = scores[f * C + c] - normaliser;
    }
}

using Float4 = float __attribute__((vector_size(16)));

// How many histogram thresholds `winning` reaches. They ascend, so those
// reached are the first ones and the count is the run of ones at the bottom
// of their comparison mask; a NaN reaches none.
std::size_t thresholdsReached(float winning) {
    constexpr auto& thresholds = SegmentationPowerset::histogramThresholds;
    static_assert(std::is_sorted(thresholds.begin(), thresholds.end()));
#if defined(__SSE2__)
    static_assert(thresholds.size() == 9);
    const __m128 w = _mm_set1_ps(winning);
    const auto low = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(thresholds.data()), w)));
    const auto high = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(thresholds.data() + 4), w)));
    const unsigned last = thresholds[8] <= winning ? 1u : 0u;
    return static_cast<std::size_t>(std::countr_one(low | high << 4 | last << 8));
#else
    std::size_t count = 0;
    for (const float threshold : thresholds) count += threshold <= winning ? 1 : 0;
    return count;
#endif
}

}  // namespace

void decodePowersetBatch(const PowersetBatch& batch, const PowersetDecodingSettings& settings,
                         const PowersetTable& powerset, const SegmentationChunkHandler& handler,
                         PowersetDecodingState& state, const AppLogger& logger) {
    const std::int64_t F = batch.frames;
    const std::int64_t C = batch.classes;
    const auto P = static_cast<std::int64_t>(powerset.size());
    if (C > P)
        logger.error("Segmentation model returned " + std::to_string(C) + " classes but only " + std::to_string(P) +
                     " powerset entries available");
    const double frameDuration = settings.windowDurationSeconds / static_cast<double>(F);
    state.lastFrames = F;
    state.lastFrameDuration = frameDuration;
    const std::int64_t summed = std::min(C, P);
    const auto values = static_cast<std::size_t>(F * C);
    // A window's frames are normalised together: its maxima first, then one
    // vector exponential and logarithm over all its values, then the
    // statistics frame by frame in order.
    std::vector<float> best(static_cast<std::size_t>(F));
    std::vector<std::int64_t> bestClass(static_cast<std::size_t>(F));
    std::vector<float> exponentials(values);
    std::vector<float> normalisers(static_cast<std::size_t>(F));
    // One value more: the last frame's eighth lane reads past its seven.
    std::vector<float> probabilities(values + 1, 0.0f);
    // Each entry's local speakers (those below three) as bits.
    std::vector<unsigned> speakerBits(powerset.size(), 0);
    for (std::size_t k = 0; k < powerset.size(); ++k)
        for (const int speaker : powerset[k])
            if (speaker >= 0 && speaker < SegmentationPowerset::numSpeakers) speakerBits[k] |= 1u << speaker;
    // And as a weight row: 1.0 for each of them, 0.0 for the others.
    std::vector<std::array<float, SegmentationPowerset::numSpeakers>> speakerRows(powerset.size());
    for (std::size_t k = 0; k < powerset.size(); ++k)
        for (std::size_t speaker = 0; speaker < speakerRows[k].size(); ++speaker)
            speakerRows[k][speaker] = (speakerBits[k] >> speaker & 1u) != 0 ? 1.0f : 0.0f;

    const auto windows = std::min<std::int64_t>(batch.batches, static_cast<std::int64_t>(batch.windowStarts.size()));
    for (std::int64_t b = 0; b < windows; ++b) {
        const double offset =
            static_cast<double>(batch.windowStarts[static_cast<std::size_t>(b)]) / settings.sampleRate;
        state.chunkOffsets.push_back(offset);
        // The chunk's own records, each one buffer made once at its size.
        auto logProbs = FrameRows::filled(static_cast<std::size_t>(F), static_cast<std::size_t>(C), 0.0f);
        auto weights = FrameRows::filled(static_cast<std::size_t>(F),
                                         static_cast<std::size_t>(SegmentationPowerset::numSpeakers), 0.0f);
        const float* scores = batch.scores.data() + b * F * C;
        // The rows lie one after another in the chunk's buffer.
        float* logValues = F > 0 ? logProbs[0].data() : nullptr;
        const auto normalise = [&](auto known) {
            constexpr std::int64_t k = decltype(known)::value;
            frameMaxima<k>(scores, F, C, best.data(), bestClass.data(), exponentials.data());
            platform::accel::expInPlace(exponentials);
            frameSums<k>(exponentials.data(), F, C, normalisers.data());
            platform::accel::logInPlace(normalisers);
            logProbabilities<k>(scores, F, C, best.data(), normalisers.data(), logValues);
        };
        // The model's usual seven classes get the unrolled forms.
        if (C == 7)
            normalise(std::integral_constant<std::int64_t, 7>{});
        else
            normalise(std::integral_constant<std::int64_t, 0>{});
        if (values > 0) std::copy_n(logValues, values, probabilities.data());
        platform::accel::expInPlace(std::span<float>(probabilities).first(values));

        // The statistics in frame order, kept in locals meanwhile.
        std::array<float, 8> classSums{};
        std::array<std::int64_t, 8> argmaxCounts{};
        const auto kept = static_cast<std::size_t>(std::min<std::int64_t>(summed, 8));
        std::copy_n(state.classProbabilitySums.begin(), kept, classSums.begin());
        std::copy_n(state.argmaxCounts.begin(), std::min<std::size_t>(8, state.argmaxCounts.size()), argmaxCounts.begin());
        // Frames by how many thresholds their winning probability reaches
        // (the thresholds ascend, so those are the first ones).
        std::array<std::int64_t, SegmentationPowerset::histogramThresholds.size() + 1> reached{};
        std::int64_t speechFrames = state.speechFrames, maskSpeechFrames = state.maskSpeechFrames;
        double winningSum = state.winningProbabilitySum, emptySum = state.emptyClassProbabilitySum;
        float winningMin = state.winningProbabilityMin, winningMax = state.winningProbabilityMax;
        float* weightValues = F > 0 ? weights[0].data() : nullptr;
        const auto frameStatistics = [&](auto sevenClasses) {
            // Seven classes sum in two four-lane vectors: each lane adds its
            // class's probabilities in frame order, as the plain loop does; the
            // eighth lane reads the next frame's first value and is left out.
            Float4 sumsLow{}, sumsHigh{};
            if constexpr (sevenClasses) {
                std::memcpy(&sumsLow, classSums.data(), sizeof sumsLow);
                std::memcpy(&sumsHigh, classSums.data() + 4, sizeof sumsHigh);
            }
            for (std::int64_t f = 0; f < F; ++f) {
                const float* p = probabilities.data() + f * C;
                if constexpr (sevenClasses) {
                    Float4 low, high;
                    std::memcpy(&low, p, sizeof low);
                    std::memcpy(&high, p + 4, sizeof high);
                    sumsLow += low;
                    sumsHigh += high;
                } else {
                    for (std::size_t c = 0; c < kept; ++c) classSums[c] += p[c];
                    for (std::int64_t c = static_cast<std::int64_t>(kept); c < summed; ++c)
                        state.classProbabilitySums[static_cast<std::size_t>(c)] += p[c];
                }
                const std::int64_t a = bestClass[static_cast<std::size_t>(f)];
                if (a < P) {
                    if (a < 8) ++argmaxCounts[static_cast<std::size_t>(a)];
                    else ++state.argmaxCounts[static_cast<std::size_t>(a)];
                }

                const auto k = static_cast<std::size_t>(std::min(a, P - 1));
                const float empty = p[0];
                // The row was zero; an entry without speakers leaves it so.
                std::copy_n(speakerRows[k].data(), speakerRows[k].size(), weightValues + f * SegmentationPowerset::numSpeakers);
                if (speakerBits[k] != 0) {
                    ++speechFrames;
                    const float winning = p[k];
                    winningMin = std::min(winningMin, winning);
                    winningMax = std::max(winningMax, winning);
                    ++reached[thresholdsReached(winning)];
                    winningSum += static_cast<double>(winning);
                    emptySum += static_cast<double>(empty);
                }
                const float speech = std::clamp(1.0f - empty, 0.0f, 1.0f);
                if (settings.speechOnsetThreshold <= speech) ++maskSpeechFrames;
            }
            if constexpr (sevenClasses) {
                std::memcpy(classSums.data(), &sumsLow, sizeof sumsLow);
                std::memcpy(classSums.data() + 4, &sumsHigh, 3 * sizeof(float));
            }
        };
        if (C == 7 && kept == 7)
            frameStatistics(std::true_type{});
        else
            frameStatistics(std::false_type{});
        std::copy_n(classSums.begin(), kept, state.classProbabilitySums.begin());
        std::copy_n(argmaxCounts.begin(), std::min<std::size_t>(8, state.argmaxCounts.size()), state.argmaxCounts.begin());
        // A frame reaching `count` thresholds counts in the first `count` buckets.
        std::int64_t atLeast = 0;
        for (std::size_t i = SegmentationPowerset::histogramThresholds.size(); i-- > 0;) {
            atLeast += reached[i + 1];
            state.winningHistogram[i] += atLeast;
        }
        state.speechFrames = speechFrames;
        state.maskSpeechFrames = maskSpeechFrames;
        state.winningProbabilitySum = winningSum;
        state.emptyClassProbabilitySum = emptySum;
        state.winningProbabilityMin = winningMin;
        state.winningProbabilityMax = winningMax;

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
            if (handler(SegmentationChunk(state.chunkIndex, offset, frameDuration, std::move(logProbsHandedOn),
                                          std::move(weightsHandedOn))))
                state.handlerActive = false;
        }
        if (state.keepRecords) {
            state.logProbs.push_back(std::move(logProbs));
            state.speakerWeights.push_back(std::move(weights));
        }
        if (firstChunk)
            logger.debug(fmt::format("Chunk 0 speaker frame counts: [{}]", fmt::join(firstCounts, ", ")));
        ++state.chunkIndex;
    }
}

void logPowersetStatistics(const PowersetDecodingState& state, const AppLogger& logger) {
    std::int64_t total = 0;
    for (const auto count : state.argmaxCounts) total += count;
    if (total > 0) {
        const std::int64_t nonSpeech = state.argmaxCounts.empty() ? 0 : state.argmaxCounts[0];
        const float emptySum = state.classProbabilitySums.empty() ? 0.0f : state.classProbabilitySums[0];
        logger.debug(fmt::format(
            "Segmentation histogram: speechFrames={} totalFrames={} speechRatio={:.3f} avgNonSpeechProb={:.3f}",
            total - nonSpeech, total, static_cast<double>(total - nonSpeech) / static_cast<double>(total),
            emptySum / static_cast<float>(total)));
    }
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
