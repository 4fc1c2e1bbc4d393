/*
 * Samples one audio code per codebook from the decoder's hidden state. MagpieMT19937 wraps a
 * Mersenne Twister and derives 64-bit words, doubles and weighted index draws from it;
 * MagpieSamplerRng seeds one and draws an index from a probability vector. MagpieLocalSampler runs
 * the local transformer one codebook at a time: the logits can be mixed with an unconditional
 * branch for classifier-free guidance, forbidden codes are masked, a code is drawn by top-k
 * sampling with temperature, and its embedding feeds the next codebook. Each draw advances the one
 * generator passed in, so the same seed and inputs give the same codes.
 */
#include "Auralith/tts/magpie/MagpieSampler.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "platform/values/SecureRandom.h"

namespace auralith {

// ---- MT19937 ----

MagpieMT19937::MagpieMT19937(std::uint32_t seed) : mt_(seed) {}

// Narrows the engine's output to 32 bits; each call advances it one step.
std::uint32_t MagpieMT19937::nextUInt32() { return static_cast<std::uint32_t>(mt_()); }

std::uint64_t MagpieMT19937::next() {
    const std::uint64_t a = nextUInt32();
    const std::uint64_t b = nextUInt32();
    // The first draw fills the low half and the second the high half.
    return (b << 32) | a;
}

double MagpieMT19937::nextDouble() {
    // The shifts keep the top 27 bits of one draw and the top 26 of the next, which are joined
    // into one 53-bit integer before scaling to a double.
    const std::uint32_t a = nextUInt32() >> 5;
    const std::uint32_t b = nextUInt32() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

namespace {

// Bisection over running sums: the first index whose sum exceeds u.
template <class Sums>
std::size_t bisect(const Sums& cum, double u) {
    // The answer stays within [lo, hi]; for sums [1, 1, 4] and u 2.5 the search ends at 2, and a
    // zero weight such as index 1 is never chosen because its sum equals the one before.
    std::size_t lo = 0, hi = cum.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (u < cum[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    // The clamp keeps the index in range when rounding makes u reach the last sum.
    return std::min(lo, cum.size() - 1);
}

template <class T>
T positivePart(T p) {
    // Negative and NaN weights count as zero.
    return (std::isnan(p) || p < 0) ? T(0) : p;
}

}  // namespace

std::size_t MagpieMT19937::sampleIndex(std::span<const double> weights) {
    if (weights.empty()) throw std::invalid_argument("MagpieMT19937::sampleIndex needs at least one weight");
    std::vector<double> cum(weights.size());
    double running = 0;
    // Running totals after clamping; weights [2, -1, 3] give [2, 2, 5].
    for (std::size_t i = 0; i < weights.size(); ++i) cum[i] = running += positivePart(weights[i]);
    const double total = cum.back();
    // When no weight is positive, the last index is returned without a draw, so the generator does
    // not advance.
    if (!(total > 0)) return weights.size() - 1;
    return bisect(cum, nextDouble() * total);
}

// ---- Random source ----

namespace {
std::uint32_t seedFrom(std::optional<std::uint64_t> seed) {
    // Only the low 32 bits of a given seed reach the engine, so seeds differing only above bit 31
    // give the same stream; without a seed a fresh random word is used.
    if (seed) return static_cast<std::uint32_t>(*seed & 0xffffffffu);
    return static_cast<std::uint32_t>(platform::secureRandomWord() & 0xffffffffu);
}
}  // namespace

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed) : mt_(seedFrom(seed)) {}

std::int64_t MagpieSamplerRng::sample(std::span<const float> probabilities) {
    // -1 marks an empty distribution.
    if (probabilities.empty()) return -1;
    std::vector<double> cum(probabilities.size());
    float running = 0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        running += positivePart(probabilities[i]);
        cum[i] = running;
    }
    const double total = cum.back();
    // As in sampleIndex, nothing positive yields the last index with no draw.
    if (!(total > 0)) return static_cast<std::int64_t>(probabilities.size()) - 1;
    return static_cast<std::int64_t>(bisect(cum, mt_.nextDouble() * total));
}

// ---- Sampler ----

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer lt,
                                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings)
    : lt_(std::move(lt)), audioEmbeddings_(std::move(audioEmbeddings)) {
    // A null table is rejected here so sample can dereference it without checking.
    if (!audioEmbeddings_) throw std::invalid_argument("MagpieLocalSampler needs the audio embeddings");
}

std::int32_t MagpieLocalSampler::sampleTopK(std::span<const float> logits, std::int64_t topK, MagpieSamplerRng& rng,
                                            float temperature) {
    const std::size_t n = logits.size();
    std::vector<float> work(logits.begin(), logits.end());
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

    // Masking happens only when 1 ≤ topK < n; zero, negative or oversized topK keep every logit.
    if (topK >= 1 && static_cast<std::uint64_t>(topK) < n) {
        const auto k = static_cast<std::size_t>(topK);
        // The k-th largest logit: the root of a min-heap of the k largest.
        std::vector<float> heap;
        heap.reserve(k);
        // The first k logits are sifted up into a min-heap, so the root is the smallest of them.
        for (std::size_t i = 0; i < k; ++i) {
            heap.push_back(logits[i]);
            std::size_t s = i;
            while (s > 0) {
                const std::size_t parent = (s - 1) / 2;
                if (!(heap[s] < heap[parent])) break;
                std::swap(heap[s], heap[parent]);
                s = parent;
            }
        }
        for (std::size_t i = k; i < n; ++i) {
            // A later logit replaces the root only if it is larger, then sinks to restore the
            // heap; a NaN never passes this test.
            if (!(logits[i] > heap[0])) continue;
            heap[0] = logits[i];
            std::size_t s = 0;
            for (;;) {
                const std::size_t left = 2 * s + 1, right = left + 1;
                std::size_t smallest = s;
                if (left < k && heap[left] < heap[smallest]) smallest = left;
                if (right < k && heap[right] < heap[smallest]) smallest = right;
                if (smallest == s) break;
                std::swap(heap[s], heap[smallest]);
                s = smallest;
            }
        }
        // The root is now the k-th largest logit.
        const float threshold = heap[0];
        std::size_t above = 0;
        for (const float l : logits) above += l > threshold;
        // Logits above the threshold always survive and ties fill the rest of the quota in index
        // order; with [5, 3, 3, 1] and k 2 the threshold is 3, one logit is above it, index 1 is
        // kept, and indices 2 and 3 are masked.
        std::size_t quota = k - std::min(above, k);
        for (std::size_t i = 0; i < n; ++i) {
            if (logits[i] > threshold) continue;
            if (logits[i] == threshold && quota > 0) {
                --quota;
                continue;
            }
            work[i] = minusInfinity;
        }
    }

    // Temperature is floored at 1e-8, so zero or negative values give a near-greedy distribution
    // instead of a division by zero.
    const float t = temperature > 1e-8f ? temperature : 1e-8f;
    for (auto& w : work) w /= t;
    float m = minusInfinity;
    // Subtracting the largest value before exp keeps each term at most 1 and avoids overflow.
    for (const float w : work) m = std::max(m, w);
    float total = 0;
    for (auto& w : work) {
        w = std::exp(w - m);
        total += w;
    }
    // A non-finite or zero total, as when every logit is -inf, skips the draw.
    if (std::isfinite(total) && total > 0) {
        const float inverse = 1.0f / total;
        for (auto& w : work) w *= inverse;
        return static_cast<std::int32_t>(rng.sample(work));
    }
    // The fallback picks the first largest input logit; with fewer than two logits index 0 is
    // returned.
    if (n < 2) return 0;
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (logits[i] > logits[best]) best = i;
    return static_cast<std::int32_t>(best);
}

std::vector<std::int32_t> MagpieLocalSampler::sample(std::span<const float> hidden,
                                                     std::optional<std::span<const float>> uncondHidden,
                                                     bool forbidEos, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    if (static_cast<std::int64_t>(hidden.size()) != w.dModel)
        throw std::invalid_argument("MagpieLocalSampler::sample: hidden must hold dModel floats");
    // Each codebook adds one position to the local sequence, so numCodebooks must fit the position
    // rows.
    if (w.numCodebooks > w.maxPositions)
        throw std::invalid_argument("MagpieLocalSampler::sample: more codebooks than position rows");
    // Guidance runs only with an unconditional state and a scale other than 1, since at 1 the mix
    // below leaves the conditional logits unchanged.
    const bool guidance = uncondHidden.has_value() && options.cfgScale != 1.0f;
    const auto D = static_cast<std::size_t>(w.dModel);

    // The sequences grow by one projected code embedding per codebook; each
    // codebook reads the output row of the newest position, which the
    // incremental sequence gives exactly as a full forward pass would.
    MagpieLocalTransformer::Sequence seq(lt_);
    std::optional<MagpieLocalTransformer::Sequence> useq;
    // The first input is the projected hidden state; later inputs are projected code embeddings.
    std::vector<float> next = lt_.inputProjection(hidden);
    std::vector<float> unext;
    if (guidance) {
        useq.emplace(lt_);
        unext = lt_.inputProjection(*uncondHidden);
    }

    std::vector<std::int32_t> forbidden;
    // End-of-audio is banned only on request, while the listed forbidden ids always are.
    if (forbidEos) forbidden.push_back(MagpieConstants::audioEosId);
    forbidden.insert(forbidden.end(), MagpieConstants::forbiddenTokenIds.begin(),
                     MagpieConstants::forbiddenTokenIds.end());

    std::vector<std::int32_t> codes(static_cast<std::size_t>(w.numCodebooks));
    for (std::int64_t j = 0; j < w.numCodebooks; ++j) {
        auto logits = lt_.outputProjection(seq.append(next), j);
        if (guidance) {
            const auto ulogits = lt_.outputProjection(useq->append(unext), j);
            const float scale = options.cfgScale;
            for (std::size_t c = 0; c < logits.size(); ++c)
                logits[c] = scale * logits[c] + (1.0f - scale) * ulogits[c];
        }
        // Masking comes after mixing so a forbidden code stays at -inf whatever the unconditional
        // logits; ids outside the logit range are ignored.
        for (const auto code : forbidden)
            if (code >= 0 && static_cast<std::size_t>(code) < logits.size())
                logits[static_cast<std::size_t>(code)] = -std::numeric_limits<float>::infinity();
        const std::int32_t code = sampleTopK(logits, options.topK, rng, options.temperature);
        codes[static_cast<std::size_t>(j)] = code;

        // The last codebook's code feeds nothing further, so no embedding is looked up.
        if (j + 1 == w.numCodebooks) break;
        // Codebook j's table is flat with dModel floats per code, so code c occupies floats c ×
        // dModel up to (c + 1) × dModel.
        const auto& table = (*audioEmbeddings_)[static_cast<std::size_t>(j)];
        const auto start = static_cast<std::size_t>(code) * D;
        if (code < 0 || start + D > table.size())
            throw std::out_of_range("MagpieLocalSampler::sample: code outside the embedding table");
        // The unconditional branch receives the same chosen code.
        next = lt_.inputProjection(std::span(table).subspan(start, D));
        if (guidance) unext = next;
    }
    return codes;
}

}  // namespace auralith
