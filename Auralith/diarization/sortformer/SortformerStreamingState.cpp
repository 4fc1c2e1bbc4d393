/*
 * Keeps the streaming memory of one Sortformer stream and updates it after each model step.
 * streamingUpdate checks the state and its inputs. It then takes the FIFO's probabilities from the
 * new prediction and appends the chunk's core frames to the FIFO. When the FIFO grows past
 * fifoLen, its oldest frames move into the speaker cache, and silent ones feed a running mean
 * silence embedding. When the cache then grows past spkcacheLen, compressSpkcache scores every
 * cached frame per speaker, adds silence slots that always rank, and rebuilds the cache from the
 * spkcacheLen winners chosen by getTopKIndices.
 */
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "Auralith/diarization/sortformer/SortformerError.h"

namespace auralith {

namespace {

// Natural logarithms of 2 and 4. kLn2 is part of every log score, and both serve as the weak and
// strong top-k boosts.
constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;
// -inf marks a disabled score that never ranks; +inf marks an appended silence slot that always
// ranks.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Clamps a negative count to 0 before the conversion, so sz(-3) gives 0 rather than a huge size.
std::size_t sz(long long v) { return static_cast<std::size_t>(std::max<long long>(v, 0)); }

platform::Error predsError(const char* what, long long need, std::size_t count) {
    return toError(SortformerError::insufficientPredsLength(
        fmt::format("Not enough predictions for {} in streaming update: {} > {}", what, need, count)));
}

}  // namespace

// The products are done in long long so that large configurations cannot overflow int before sz
// clamps them.
SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(sz(config.preEncoderDims), 0.0f) {
    spkcache.reserve(sz(static_cast<long long>(config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(sz(static_cast<long long>(config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

// Clearing meanSilenceEmbedding makes its size differ from preEncoderDims, which streamingUpdate
// refuses as an invalid state.
void SortformerStreamingState::reset() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

// Applies the logistic function element by element; an empty span gives an empty vector.
std::vector<float> SortformerStateUpdater::sigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

platform::Result<StreamingUpdateResult> SortformerStateUpdater::streamingUpdate(
    SortformerStreamingState& state, std::span<const float> chunkEmbeddings, std::span<const float> predictions,
    int leftContext, int rightContext) const {
    const long long n = config_.numSpeakers;
    const long long d = config_.preEncoderDims;
    const long long S = state.spkcacheLength;
    const long long F = state.fifoLength;
    // Whole frames in the chunk; a trailing partial frame is dropped by the integer division.
    const long long total = d > 0 ? static_cast<long long>(chunkEmbeddings.size()) / d : 0;

    // Refusals before any change: what the steps below cannot handle safely.
    if (leftContext < 0 || rightContext < 0 || total < static_cast<long long>(leftContext) + rightContext)
        return platform::fail(toError(SortformerError::insufficientChunkLength(
            fmt::format("Chunk of {} frames is shorter than its context of {} + {} frames", total, leftContext,
                        rightContext))));
    // Catches states that were reset or built with another width.
    if (static_cast<long long>(state.meanSilenceEmbedding.size()) != d)
        return platform::fail(toError(SortformerError::invalidState(
            fmt::format("Mean silence embedding holds {} values instead of {}; start from a fresh state",
                        state.meanSilenceEmbedding.size(), d))));
    // True only when the array holds exactly frames × width values.
    const auto holds = [](const std::vector<float>& a, long long frames, long long width) {
        return frames >= 0 && static_cast<long long>(a.size()) == frames * width;
    };
    // Probability arrays are checked only when present, since each appears only after its first
    // use.
    if (!holds(state.spkcache, S, d) || !holds(state.fifo, F, d) ||
        (state.spkcachePreds && !holds(*state.spkcachePreds, S, n)) || (state.fifoPreds && !holds(*state.fifoPreds, F, n)))
        return platform::fail(toError(SortformerError::invalidState("Speaker cache or FIFO arrays disagree with their lengths")));

    // 1. The FIFO's probabilities as this prediction gives them.
    if (F > 0) {
        // The prediction is laid out as S cache frames, then F FIFO frames, then the chunk, so the
        // FIFO part spans [n·S, n·(S+F)). With n 4, S 0 and F 6, that is 24 values.
        const long long need = n * (S + F);
        if (static_cast<long long>(predictions.size()) < need)
            return platform::fail(predsError("FIFO", need, predictions.size()));
        // Replaces the stored FIFO probabilities with this step's fresh view. This happens before
        // the chunk checks below, so it stays in place if they fail.
        state.fifoPreds.emplace(predictions.begin() + n * S, predictions.begin() + need);
    }

    // 2. The chunk's core frames.
    const long long core = total - leftContext - rightContext;
    const long long needEmbeddings = (leftContext + core) * d;
    if (static_cast<long long>(chunkEmbeddings.size()) < needEmbeddings)
        return platform::fail(toError(SortformerError::insufficientChunkLength(
            fmt::format("Not enough chunk embeddings for streaming update: {} > {}", needEmbeddings,
                        chunkEmbeddings.size()))));
    // Only core frames are stored; the left context was stored by an earlier step and the right
    // context will be stored by a later one.
    const auto coreEmbeddings = chunkEmbeddings.subspan(sz(leftContext * d), sz(core * d));

    // 3. Their probabilities, and those of the right context.
    const long long coreStart = S + F + leftContext;
    const long long coreEnd = coreStart + core;
    // With S 0, F 6, left context 1, core 6 and right context 7: coreStart 7, coreEnd 13, end 20,
    // and 4 speakers need 80 values.
    const long long end = coreEnd + rightContext;
    const auto count = predictions.size();
    if (static_cast<long long>(count) < n * end) {
        // With 52 to 79 values the core is covered and only the right context is short, so the
        // error names tentative predictions; with fewer than 52 it names the chunk.
        if (static_cast<long long>(count) >= n * coreEnd) return platform::fail(predsError("tentative predictions", n * end, count));
        return platform::fail(predsError("chunk", n * coreEnd, count));
    }
    StreamingUpdateResult result;
    result.numSpeakers = static_cast<int>(n);
    result.confirmed.assign(predictions.begin() + n * coreStart, predictions.begin() + n * coreEnd);
    result.tentative.assign(predictions.begin() + n * coreEnd, predictions.begin() + n * end);

    // 4. Into the FIFO.
    state.fifo.insert(state.fifo.end(), coreEmbeddings.begin(), coreEmbeddings.end());
    state.fifoLength += static_cast<int>(core);
    // The first update on an empty FIFO skips step 1, so the vector is created here.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

    // 5. The oldest FIFO frames into the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        const long long length = state.fifoLength;
        // The pop is at least the overflow, at least spkcacheUpdatePeriod, and at most the whole
        // FIFO. With 42 frames, fifoLen 40 and period 31: max(2, 31) is 31 and min(42, 31) is 31.
        const long long pop = std::min(length, std::max(length - config_.fifoLen, static_cast<long long>(config_.spkcacheUpdatePeriod)));
        // Both spans view the front of the FIFO vectors and become invalid once those are erased
        // below.
        const std::span<const float> popEmbeddings(state.fifo.data(), sz(pop * d));
        const std::span<const float> popPreds(state.fifoPreds->data(), sz(pop * n));

        // The silence profile: a running mean of the embeddings of silent frames.
        for (long long i = 0; i < pop; ++i) {
            float sum = 0;
            for (long long k = 0; k < n; ++k)
                if (const auto at = i * n + k; at < static_cast<long long>(popPreds.size())) sum += popPreds[sz(at)];
            // A frame is silent only when its summed probability is below the threshold. A sum
            // equal to it, or a NaN sum, does not count.
            if (!(sum < config_.silenceThreshold)) continue;
            // c counts silent frames seen before this one, making the update an exact running
            // mean: with a mean of 20 over c = 1, a new 30 gives (20 + 30) / 2 = 25.
            const float c = static_cast<float>(state.silenceFrameCount);
            for (long long j = 0; j < d; ++j) {
                const auto at = i * d + j;
                if (at >= static_cast<long long>(popEmbeddings.size())) break;
                float& mean = state.meanSilenceEmbedding[sz(j)];
                mean = (mean * c + popEmbeddings[sz(at)]) / (c + 1);
            }
            state.silenceFrameCount += 1;
        }

        state.spkcache.insert(state.spkcache.end(), popEmbeddings.begin(), popEmbeddings.end());
        state.spkcacheLength += static_cast<int>(pop);
        // Copied here because popPreds points into fifoPreds, which the erase two lines below
        // invalidates.
        std::vector<float> popped(popPreds.begin(), popPreds.end());
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
        state.fifoLength -= static_cast<int>(pop);
        // Before the cache's first overflow no cache probabilities exist, so the popped ones are
        // dropped.
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popped.begin(), popped.end());

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // On the first overflow the cache probabilities are rebuilt from this prediction's
                // cache part plus the popped frames, matching spkcacheLength frames.
                std::vector<float> preds(predictions.begin(), predictions.begin() + n * S);
                preds.insert(preds.end(), popped.begin(), popped.end());
                state.spkcachePreds = std::move(preds);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

// ---- Compression

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int frameCount) const {
    const std::size_t n = sz(config_.numSpeakers);
    const std::size_t frames = sz(frameCount);
    const float q = config_.predScoreThreshold;
    std::vector<float> scores(frames * n);
    std::vector<float> b(n);
    for (std::size_t t = 0; t < frames; ++t) {
        float sumB = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = t * n + k;
            const float p = at < preds.size() ? preds[at] : 0.0f;
            // Each b[k] is log(1 − p) with p clamped to [0, 1 − q], so the log stays finite.
            // Missing probabilities count as 0.
            b[k] = std::log1p(-std::min(std::max(p, 0.0f), 1 - q));
            sumB += b[k];
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = t * n + k;
            const float p = at < preds.size() ? preds[at] : 0.0f;
            // score = log p_k + Σ_{j≠k} log(1 − p_j) + ln 2. For two speakers at 0.5 this gives
            // −ln 2 + ln 2 − ln 2 ≈ −0.69.
            scores[at] = std::log(std::max(p, q)) - b[k] + kLn2 + sumB;
        }
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            int frameCount, int minPositive) const {
    const std::size_t n = sz(config_.numSpeakers);
    // Limited to both frameCount and the frames the scores actually hold.
    const std::size_t frames = std::min(sz(frameCount), n > 0 ? scores.size() / n : 0);
    auto prob = [&](std::size_t at) { return at < preds.size() ? preds[at] : 0.0f; };
    std::vector<int> positives(n, 0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < n; ++k)
            if (prob(t * n + k) > 0.5f && scores[t * n + k] > 0) ++positives[k];
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t k = 0; k < n; ++k) {
            float& s = scores[t * n + k];
            // A NaN probability counts as not speaking, and a NaN score never ranks.
            if (!(prob(t * n + k) > 0.5f) || std::isnan(s)) s = kNegInf;
            else if (s <= 0 && positives[k] >= minPositive) s = kNegInf;
        }
    return scores;
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int numSpeakers, int topK, int frameCount,
                                             float boost) const {
    if (numSpeakers < 1 || topK < 1) return;
    const std::size_t n = sz(numSpeakers);
    const std::size_t frames = std::min(sz(frameCount), scores.size() / n);
    std::vector<std::size_t> best;  // frames, best score first, earlier frame first among equals
    best.reserve(sz(topK) + 1);
    for (std::size_t k = 0; k < n; ++k) {
        best.clear();
        for (std::size_t t = 0; t < frames; ++t) {
            const float s = scores[t * n + k];
            if (s == kNegInf) continue;
            // Once the list is full, a score equal to the worst kept one is skipped, so the
            // earlier frame keeps its place.
            if (best.size() == sz(topK) && !(s > scores[best.back() * n + k])) continue;
            // After every kept frame with a score at least s.
            auto at = std::upper_bound(best.begin(), best.end(), s,
                                       [&](float v, std::size_t frame) { return v > scores[frame * n + k]; });
            best.insert(at, t);
            if (best.size() > sz(topK)) best.pop_back();
        }
        // With speaker 0 scoring 2 at frames 1, 2 and 3 and topK 2, frames 1 and 2 rise to 3 while
        // frame 3 stays at 2. Disabled −inf scores are never boosted.
        for (std::size_t frame : best) scores[frame * n + k] += boost;
    }
}

SortformerStateUpdater::TopKIndices SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                          int frameCount, int k) const {
    TopKIndices out;
    if (k < 1) return out;
    const long long n = config_.numSpeakers;
    const long long F = frameCount;
    const long long pairs = F > 0 && n > 0 ? F * n : 0;
    const long long kept = std::min<long long>(pairs, k);
    // Pairs in flat-index order, e = speaker · F + frame (its score sits at
    // frame · n + speaker); a NaN score, or one the array lacks, never ranks.
    struct Pair {
        float score;
        long long e;
    };
    std::vector<Pair> order(sz(pairs));
    for (long long e = 0; e < pairs; ++e) {
        // Flat index e maps to frame e % F and speaker e / F. Sorting by e therefore groups slots
        // by speaker and, within each speaker, by time.
        const auto at = sz((e % F) * n + e / F);
        const float s = at < scores.size() ? scores[at] : kNegInf;
        order[sz(e)] = {std::isnan(s) ? kNegInf : s, e};
    }
    // Only which pairs are kept matters: the kept indices are sorted below.
    if (kept < pairs)
        std::nth_element(order.begin(), order.begin() + kept, order.end(), [](const Pair& a, const Pair& b) {
            // Ties go to the lower flat index, meaning the lower speaker and then the earlier
            // frame.
            return a.score > b.score || (a.score == b.score && a.e < b.e);
        });

    const long long maxIndex = config_.maxIndex;
    // Unfilled slots and −inf winners hold maxIndex and, when it exceeds every flat index, sort to
    // the end as empty slots.
    std::vector<long long> values(sz(k), maxIndex);
    // For 3 frames and 4 speakers with equal scores and k 5, flat indices 0 to 4 win, giving
    // frames 0, 1, 2 for speaker 0 and frames 0, 1 for speaker 1.
    for (long long i = 0; i < kept; ++i) values[sz(i)] = order[sz(i)].score == kNegInf ? maxIndex : order[sz(i)].e;
    std::sort(values.begin(), values.end());

    // Frames at or past silenceStart are the appended silence slots, which come out as empty
    // slots. With F 0 every value is maxIndex, so the modulo below never runs.
    const long long silenceStart = F - config_.spkcacheSilFramesPerSpk;
    out.indices.resize(sz(k), 0);
    out.isEmpty.resize(sz(k), true);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == maxIndex) continue;
        const long long frame = values[i] % F;
        if (frame >= silenceStart) continue;
        out.indices[i] = static_cast<int>(frame);
        out.isEmpty[i] = false;
    }
    return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int n = config_.numSpeakers;
    const long long d = config_.preEncoderDims;
    const int L = config_.spkcacheLen;
    const int sil = config_.spkcacheSilFramesPerSpk;
    const int T = state.spkcacheLength;
    const auto& preds = *state.spkcachePreds;

    // 1. Quotas per speaker.
    const int perSpeaker = n != 0 ? L / n - sil : 0;
    const int strongCount = static_cast<int>(static_cast<float>(perSpeaker) * config_.strongBoostRate);
    const int weakCount = static_cast<int>(static_cast<float>(perSpeaker) * config_.weakBoostRate);
    const int minPositive = static_cast<int>(static_cast<float>(perSpeaker) * config_.minPosScoresRate);

    // 2-4. Scores, the unlikely ones disabled, the newest frames favoured.
    auto scores = disableLowScores(preds, getLogPredScores(preds, T), T, minPositive);
    if (L < T)
        for (std::size_t i = sz(static_cast<long long>(L) * n); i < scores.size(); ++i) scores[i] += config_.scoresBoostLatest;

    // 5. Each speaker's best frames favoured, strongly then weakly.
    if (n >= 1 && T >= 1) {
        if (strongCount >= 1) boostTopKScores(scores, n, std::min(T, strongCount), T, kLn4);
        // The weak boost is applied after the strong one, so it picks among scores that already
        // include ln 4.
        if (weakCount >= 1) boostTopKScores(scores, n, std::min(T, weakCount), T, kLn2);
    }

    // 6-7. Silence slots that always rank, then the selection.
    scores.resize(scores.size() + sz(static_cast<long long>(sil) * n), kPosInf);
    const auto selection = getTopKIndices(scores, T + sil, L);

    // 8-9. The rebuilt cache, written slot by slot.
    std::vector<float> embeddings;
    // Empty slots keep all-zero probabilities.
    std::vector<float> newPreds(sz(static_cast<long long>(L) * n), 0.0f);
    embeddings.reserve(sz(L * d));
    for (std::size_t i = 0; i < selection.indices.size(); ++i) {
        const std::size_t begin = embeddings.size();
        if (selection.isEmpty[i]) {
            const auto take = std::min(sz(d), state.meanSilenceEmbedding.size());
            embeddings.insert(embeddings.end(), state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.begin() + take);
        } else {
            const std::size_t t = sz(selection.indices[i]);
            const std::size_t from = std::min(t * sz(d), state.spkcache.size());
            const std::size_t to = std::min(from + sz(d), state.spkcache.size());
            embeddings.insert(embeddings.end(), state.spkcache.begin() + from, state.spkcache.begin() + to);
            for (std::size_t k = 0; k < sz(n); ++k)
                if (t * n + k < preds.size()) newPreds[i * n + k] = preds[t * n + k];
        }
        // Pads each slot to exactly d values, even when the source embedding was short.
        embeddings.resize(begin + sz(d), 0.0f);  // values beyond the source's end stay 0
    }
    embeddings.resize(sz(L * d), 0.0f);
    state.spkcache = std::move(embeddings);
    // The rebuilt cache always holds exactly L frames, silence and empty slots included.
    state.spkcacheLength = L;
    state.spkcachePreds = std::move(newPreds);
}

}  // namespace auralith
