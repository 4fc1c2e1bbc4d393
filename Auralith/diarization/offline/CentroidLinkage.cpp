#include "Auralith/diarization/offline/CentroidLinkage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/accel/Simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Müllner's generic clustering algorithm for stored points: every node keeps
// a nearest-neighbour candidate among the lower-numbered active nodes, a
// min-heap orders nodes by that distance, and stale candidates are
// recomputed only when they reach the top. Distances stay squared until the
// output is written.

namespace {

struct NanDistance {};

// Vectors live in blocks of eight, dimension-major inside a block: value i of
// entry e sits at (e / 8)·8d + 8i + e % 8. One vector register then holds one
// dimension of eight vectors, and eight squared distances to one vector are
// summed side by side, each by its own fused multiply-adds in index order:
// the same values, bit for bit, as a distance summed alone.
constexpr std::size_t kLanes = 8;
// Dimensions summed at most between two looks at whether a block can still
// matter: a tight bound often settles a block within its first few.
constexpr std::size_t kStretch = 32;
// The first kHead values of every entry are also kept in a store of their
// own, a row per dimension (row i holds value i of every entry, in entry
// order): most blocks are left within them, and a scan then streams through
// one short row instead of reading scattered lines of the whole store.
constexpr std::size_t kHead = 8;

// Where the stretch starting at `from` ends: the first dimension alone
// (distinct vectors far beyond a near neighbour's bound are told apart by
// it), the rest of the head, then 16 and 32 at a time.
constexpr std::size_t stretchEnd(std::size_t from, std::size_t d) {
    const std::size_t end = from == 0 ? 1 : from < kHead ? kHead : from == kHead ? kHead + 16 : from + kStretch;
    return end < d ? end : d;
}

// Squared distances from x to the eight entries of `block`, whose first
// kHead values are also at `head`, one row every `headStride` values. A rounded sum of squares never shrinks
// as terms are added, so once every lane in `lanes` (a bit per lane) has
// passed `bound` none of them can end at or below it, and the block is left
// there: those lanes then hold partial sums above `bound`. With a bound of
// +inf every sum is complete. Returns the lanes whose sums are at most
// `bound` (a NaN sum is not).
using BlockKernel = unsigned (*)(const double* x, const double* head, std::size_t headStride, const double* block,
                                 std::size_t d, double bound, unsigned lanes, double* out);

unsigned blockDistancesPortable(const double* x, const double* head, std::size_t headStride, const double* block,
                                std::size_t d, double bound, unsigned lanes, double* out) {
    double sums[kLanes] = {};
    for (std::size_t from = 0; from < d; from = stretchEnd(from, d)) {
        const std::size_t to = stretchEnd(from, d);
        // The first stretches are the head.
        const bool inHead = from < kHead;
        for (std::size_t i = from; i < to; ++i) {
            const double xi = x[i];
            const double* y = inHead ? head + i * headStride : block + i * kLanes;
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double diff = xi - y[l];
                sums[l] = std::fma(diff, diff, sums[l]);
            }
        }
        unsigned reached = 0;
        for (std::size_t l = 0; l < kLanes; ++l)
            if (sums[l] > bound) reached |= 1u << l;
        if ((reached & lanes) == lanes) break;
    }
    std::memcpy(out, sums, sizeof sums);
    unsigned within = 0;
    for (std::size_t l = 0; l < kLanes; ++l)
        if (sums[l] <= bound) within |= 1u << l;
    return within;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) unsigned blockDistancesAvx512(const double* x, const double* head,
                                                                  std::size_t headStride, const double* block,
                                                                  std::size_t d, double bound, unsigned lanes,
                                                                  double* out) {
    const __m512d limit = _mm512_set1_pd(bound);
    __m512d s = _mm512_setzero_pd();
    for (std::size_t from = 0; from < d; from = stretchEnd(from, d)) {
        const std::size_t to = stretchEnd(from, d);
        // The first stretches are the head.
        const bool inHead = from < kHead;
        for (std::size_t i = from; i < to; ++i) {
            const double* y = inHead ? head + i * headStride : block + i * kLanes;
            const __m512d diff = _mm512_sub_pd(_mm512_set1_pd(x[i]), _mm512_loadu_pd(y));
            s = _mm512_fmadd_pd(diff, diff, s);
        }
        const unsigned reached = _mm512_cmp_pd_mask(s, limit, _CMP_GT_OQ);
        if ((reached & lanes) == lanes) break;
    }
    _mm512_storeu_pd(out, s);
    return _mm512_cmp_pd_mask(s, limit, _CMP_LE_OQ);
}

__attribute__((target("avx2,fma"))) unsigned blockDistancesAvx2(const double* x, const double* head,
                                                                 std::size_t headStride, const double* block,
                                                                 std::size_t d, double bound, unsigned lanes,
                                                                 double* out) {
    const __m256d limit = _mm256_set1_pd(bound);
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (std::size_t from = 0; from < d; from = stretchEnd(from, d)) {
        const std::size_t to = stretchEnd(from, d);
        // The first stretches are the head.
        const bool inHead = from < kHead;
        for (std::size_t i = from; i < to; ++i) {
            const double* y = inHead ? head + i * headStride : block + i * kLanes;
            const __m256d xi = _mm256_set1_pd(x[i]);
            const __m256d d0 = _mm256_sub_pd(xi, _mm256_loadu_pd(y));
            const __m256d d1 = _mm256_sub_pd(xi, _mm256_loadu_pd(y + 4));
            low = _mm256_fmadd_pd(d0, d0, low);
            high = _mm256_fmadd_pd(d1, d1, high);
        }
        const auto reached = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(low, limit, _CMP_GT_OQ))) |
                             static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(high, limit, _CMP_GT_OQ))) << 4;
        if ((reached & lanes) == lanes) break;
    }
    _mm256_storeu_pd(out, low);
    _mm256_storeu_pd(out + 4, high);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(low, limit, _CMP_LE_OQ))) |
           static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(high, limit, _CMP_LE_OQ))) << 4;
}
#endif

// The first block from `block` on, below the one holding entry `limit`,
// with an active entry (a bit of `active`, entries below `limit` only)
// whose first value alone does not put it beyond `bound`: the first term
// of a squared distance, (x0 - y0)², rounded as the kernels round it. A
// block passed over is one the kernels would leave after its first
// dimension with no lane at or below the bound. `row` is the head's first
// row. Returns the block count when there is none.
using BlockFilter = std::size_t (*)(double x0, const double* row, const unsigned char* active, std::size_t block,
                                    std::size_t limit, double bound);

unsigned laneMask(const unsigned char* active, std::size_t block, std::size_t limit) {
    const std::size_t begin = block * kLanes;
    const unsigned below = limit - begin >= kLanes ? 0xFFu : (1u << (limit - begin)) - 1;
    return active[block] & below;
}

std::size_t firstOpenBlockPortable(double x0, const double* row, const unsigned char* active, std::size_t block,
                                   std::size_t limit, double bound) {
    const std::size_t blocks = (limit + kLanes - 1) / kLanes;
    for (; block < blocks; ++block) {
        const unsigned lanes = laneMask(active, block, limit);
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (!(lanes >> l & 1u)) continue;
            const double diff = x0 - row[block * kLanes + l];
            if (!(std::fma(diff, diff, 0.0) > bound)) return block;
        }
    }
    return blocks;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) std::size_t firstOpenBlockAvx512(double x0, const double* row,
                                                                    const unsigned char* active, std::size_t block,
                                                                    std::size_t limit, double bound) {
    const std::size_t blocks = (limit + kLanes - 1) / kLanes;
    const __m512d x = _mm512_set1_pd(x0), limitValue = _mm512_set1_pd(bound);
    for (; block < blocks; ++block) {
        const unsigned lanes = laneMask(active, block, limit);
        if (lanes == 0) continue;
        const __m512d diff = _mm512_sub_pd(x, _mm512_loadu_pd(row + block * kLanes));
        const unsigned beyond = _mm512_cmp_pd_mask(_mm512_mul_pd(diff, diff), limitValue, _CMP_GT_OQ);
        if ((beyond & lanes) != lanes) return block;
    }
    return blocks;
}

__attribute__((target("avx2,fma"))) std::size_t firstOpenBlockAvx2(double x0, const double* row,
                                                                   const unsigned char* active, std::size_t block,
                                                                   std::size_t limit, double bound) {
    const std::size_t blocks = (limit + kLanes - 1) / kLanes;
    const __m256d x = _mm256_set1_pd(x0), limitValue = _mm256_set1_pd(bound);
    for (; block < blocks; ++block) {
        const unsigned lanes = laneMask(active, block, limit);
        if (lanes == 0) continue;
        const __m256d low = _mm256_sub_pd(x, _mm256_loadu_pd(row + block * kLanes));
        const __m256d high = _mm256_sub_pd(x, _mm256_loadu_pd(row + block * kLanes + 4));
        const auto beyond =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(low, low), limitValue, _CMP_GT_OQ))) |
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(high, high), limitValue, _CMP_GT_OQ)))
                << 4;
        if ((beyond & lanes) != lanes) return block;
    }
    return blocks;
}
#endif

// Chosen once per search: a whole search takes one path.
BlockFilter blockFilter() {
    using platform::accel::canUse;
    using platform::accel::Isa;
#if defined(__x86_64__)
    if (canUse(Isa::avx512f)) return &firstOpenBlockAvx512;
    if (canUse(Isa::avx2Fma)) return &firstOpenBlockAvx2;
#endif
    return &firstOpenBlockPortable;
}

BlockKernel blockKernel() {
    using platform::accel::canUse;
    using platform::accel::Isa;
#if defined(__x86_64__)
    if (canUse(Isa::avx512f)) return &blockDistancesAvx512;
    if (canUse(Isa::avx2Fma)) return &blockDistancesAvx2;
#endif
    return &blockDistancesPortable;
}

// With every coordinate finite and at most 1e150 in size no distance can be
// NaN: differences stay finite, a sum can at worst overflow to +inf, and
// centroids are weighted means within the same bound.
bool boundedAndFinite(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!(std::fabs(values[i]) <= 1e150)) return false;
    return true;
}

// Whether equal vectors are the only ones at squared distance 0: with every
// coordinate 0 or between 1e-100 and 1e150 in size, two different values
// differ by at least 1e-100·2^-53, whose square does not underflow, and a
// sum of squares never shrinks as it is rounded.
bool zeroOnlyWhenEqual(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double size = std::fabs(values[i]);
        if (size != 0 && !(size >= 1e-100 && size <= 1e150)) return false;
    }
    return true;
}

struct Merge {
    int32_t a;
    int32_t b;
    double distance;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* points, int32_t n, std::size_t d)
        : n_(n),
          d_(d),
          capacity_(roundUp(static_cast<std::size_t>(n) + std::max<std::size_t>(64, static_cast<std::size_t>(n) / 4))),
          store_(capacity_ * d, 0.0),
          head_(capacity_ * kHead, 0.0),
          blockActive_(capacity_ / kLanes, 0),
          entryNode_(capacity_, -1),
          entryOf_(static_cast<std::size_t>(2 * n - 1), 0),
          members_(static_cast<std::size_t>(2 * n - 1), 0),
          merges_(static_cast<std::size_t>(n - 1)),
          candidate_(static_cast<std::size_t>(2 * n - 2), 0),
          candidateDistance_(static_cast<std::size_t>(2 * n - 2), 0.0),
          next_(static_cast<std::size_t>(2 * n - 1)),
          previous_(static_cast<std::size_t>(2 * n - 1)),
          active_(static_cast<std::size_t>(2 * n - 1), 1),
          heap_(static_cast<std::size_t>(n - 1)),
          position_(static_cast<std::size_t>(2 * n - 2), 0),
          contentHashOf_(static_cast<std::size_t>(2 * n - 1), 0),
          roundedHashOf_(static_cast<std::size_t>(2 * n - 1), 0),
          x_(d),
          kernel_(blockKernel()),
          filter_(blockFilter()),
          noNan_(boundedAndFinite(points, static_cast<std::size_t>(n) * d)),
          duplicatesKnown_(noNan_ && zeroOnlyWhenEqual(points, static_cast<std::size_t>(n) * d)) {
        for (int32_t i = 0; i < n; ++i) {
            members_[idx(i)] = 1;
            append(i, points + idx(i) * d);
        }
        // Every node, created or not, starts in the list in increasing order.
        for (int32_t i = 0; i < 2 * n - 1; ++i) {
            next_[idx(i)] = i + 1;
            previous_[idx(i)] = i - 1;
        }
    }

    void run(double* output) {
        const int32_t n = n_;
        // Nothing is removed yet, so every point below i is a candidate.
        for (int32_t i = 1; i < n; ++i) findCandidate(i);
        heapSize_ = n - 1;
        for (int32_t p = 0; p < heapSize_; ++p) {
            heap_[idx(p)] = p + 1;
            position_[idx(p + 1)] = p;
        }
        for (int32_t p = heapSize_ / 2 - 1; p >= 0; --p) siftDown(p);

        for (int32_t k = n; k <= 2 * n - 2; ++k) {
            int32_t a = heap_[0];
            while (!active_[idx(candidate_[idx(a)])]) {
                findCandidate(a);
                siftDown(position_[idx(a)]);
                a = heap_[0];
            }
            const int32_t b = candidate_[idx(a)];
            deactivate(a);
            deactivate(b);
            merges_[idx(k - n)] = Merge{a, b, candidateDistance_[idx(a)]};
            if (k < 2 * n - 2) {
                makeCentroid(k, a, b);
                findCandidate(k);
                // The lowest active node never sits in the heap: if b was the
                // lowest, the new lowest leaves it; otherwise b does.
                if (b < start_) {
                    heapRemove(start_);
                } else {
                    heapRemove(b);
                }
                heapReplace(a, k, candidateDistance_[idx(k)]);
            }
        }

        for (int32_t m = 0; m < n - 1; ++m) {
            const Merge& merge = merges_[idx(m)];
            double* row = output + 4 * static_cast<std::size_t>(m);
            row[0] = static_cast<double>(merge.a < merge.b ? merge.a : merge.b);
            row[1] = static_cast<double>(merge.a < merge.b ? merge.b : merge.a);
            row[2] = std::sqrt(merge.distance);
            row[3] = sizeOf(merge.a, output) + sizeOf(merge.b, output);
        }
    }

private:
    static std::size_t idx(int32_t i) { return static_cast<std::size_t>(i); }
    static std::size_t roundUp(std::size_t entries) { return (entries + kLanes - 1) / kLanes * kLanes; }

    // Value i of the vector at entry e.
    double& at(std::size_t e, std::size_t i) { return store_[(e / kLanes) * kLanes * d_ + i * kLanes + e % kLanes]; }
    // Value i < kHead of the vector at entry e, in the head's copy.
    double& headAt(std::size_t e, std::size_t i) { return head_[i * capacity_ + e]; }
    static unsigned laneBit(std::size_t e) { return 1u << (e % kLanes); }

    double sizeOf(int32_t node, const double* output) const {
        if (node < n_) return 1.0;
        return output[4 * idx(node - n_) + 3];
    }

    // Entries stay in increasing node order (a new node is the highest yet),
    // so the entries below a node's own hold exactly the nodes numbered below
    // it. Inactive entries are squeezed out once they outnumber the active
    // ones, or when the store is full.
    void append(int32_t node, const double* vector) {
        if (entries_ == capacity_ || entries_ - activeEntries_ > activeEntries_ + 64) compact();
        const std::size_t e = entries_++;
        entryNode_[e] = node;
        entryOf_[idx(node)] = e;
        for (std::size_t i = 0; i < d_; ++i) at(e, i) = vector[i];
        for (std::size_t i = 0; i < std::min(d_, kHead); ++i) headAt(e, i) = vector[i];
        blockActive_[e / kLanes] |= static_cast<unsigned char>(laneBit(e));
        ++activeEntries_;
        if (noNan_) {
            roundedHashOf_[idx(node)] = roundedHash(vector);
            nearVectors_[roundedHashOf_[idx(node)]].push_back(node);
        }
        if (duplicatesKnown_) {
            if (node >= n_ && !zeroOnlyWhenEqual(vector, d_)) {
                duplicatesKnown_ = false;
                equalVectors_.clear();
            } else {
                contentHashOf_[idx(node)] = contentHash(vector);
                equalVectors_[contentHashOf_[idx(node)]].push_back(node);
            }
        }
    }

    // Equal vectors hash alike (a negative zero counts as zero).
    std::uint64_t contentHash(const double* vector) const {
        return mixedHash(0x9e3779b97f4a7c15ull, [vector](std::size_t i) {
            std::uint64_t bits;
            const double value = vector[i] == 0 ? 0.0 : vector[i];
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        });
    }

    // Vectors equal once rounded to single precision hash alike: a bucket
    // holds near neighbours (and, rarely, strangers).
    std::uint64_t roundedHash(const double* vector) const {
        return mixedHash(0x2545f4914f6cdd1dull, [vector](std::size_t i) {
            const float value = static_cast<float>(vector[i]) == 0 ? 0.0f : static_cast<float>(vector[i]);
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            return std::uint64_t{bits};
        });
    }

    // Mixes the d values' bits in four interleaved streams (each value's
    // multiply waits on the previous one of its stream only), then the streams.
    template <class Bits>
    std::uint64_t mixedHash(std::uint64_t seed, Bits bitsOf) const {
        constexpr std::uint64_t kPrime = 0x100000001b3ull;
        auto mix = [](std::uint64_t hash, std::uint64_t bits) {
            hash = (hash ^ bits) * kPrime;
            return hash ^ (hash >> 29);
        };
        std::uint64_t streams[4] = {seed, seed + 1, seed + 2, seed + 3};
        std::size_t i = 0;
        for (; i + 4 <= d_; i += 4)
            for (std::size_t k = 0; k < 4; ++k) streams[k] = mix(streams[k], bitsOf(i + k));
        for (; i < d_; ++i) streams[0] = mix(streams[0], bitsOf(i));
        std::uint64_t hash = streams[0];
        for (std::size_t k = 1; k < 4; ++k) hash = mix(hash, streams[k]);
        return hash;
    }

    // The squared distance from x_ to the vector at entry e, summed as the
    // blocks sum it.
    double distanceTo(std::size_t e) {
        double sum = 0.0;
        for (std::size_t i = 0; i < d_; ++i) {
            const double diff = x_[i] - at(e, i);
            sum = std::fma(diff, diff, sum);
        }
        return sum;
    }

    // A few active nodes below `node` whose vectors round like x_: the
    // nearest of them, lowest first among equals, or −1. Merged nodes are
    // dropped from the bucket as they are met.
    std::pair<int32_t, double> nearGuess(int32_t node) {
        const auto found = nearVectors_.find(roundedHashOf_[idx(node)]);
        if (found == nearVectors_.end()) return {-1, 0.0};
        auto& nodes = found->second;
        std::erase_if(nodes, [&](int32_t j) { return !active_[idx(j)]; });
        int32_t best = -1;
        double bestDistance = 0.0;
        int tried = 0;
        for (const int32_t j : nodes) {
            if (j >= node || tried++ == 4) break;
            const double distance = distanceTo(entryOf_[idx(j)]);
            if (best < 0 || distance < bestDistance) {
                best = j;
                bestDistance = distance;
            }
        }
        return {best, bestDistance};
    }

    bool sameVector(std::size_t e, std::size_t f) {
        for (std::size_t i = 0; i < d_; ++i)
            if (at(e, i) != at(f, i)) return false;
        return true;
    }

    // The lowest active node below `node` with a vector equal to its own, or
    // −1. Nodes join their list in increasing order; merged ones are dropped
    // from its front as they are met.
    int32_t lowestDuplicate(int32_t node) {
        const auto found = equalVectors_.find(contentHashOf_[idx(node)]);
        if (found == equalVectors_.end()) return -1;
        auto& nodes = found->second;
        std::size_t front = 0;
        while (front < nodes.size() && !active_[idx(nodes[front])]) ++front;
        nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(front));
        const std::size_t own = entryOf_[idx(node)];
        for (const int32_t j : nodes) {
            if (j >= node) break;
            if (active_[idx(j)] && sameVector(entryOf_[idx(j)], own)) return j;
        }
        return -1;
    }

    void compact() {
        std::size_t kept = 0;
        for (std::size_t e = 0; e < entries_; ++e) {
            const int32_t node = entryNode_[e];
            if (!active_[idx(node)]) continue;
            if (kept != e) {
                for (std::size_t i = 0; i < d_; ++i) at(kept, i) = at(e, i);
                for (std::size_t i = 0; i < std::min(d_, kHead); ++i) headAt(kept, i) = headAt(e, i);
                entryNode_[kept] = node;
                entryOf_[idx(node)] = kept;
            }
            ++kept;
        }
        entries_ = kept;
        std::fill(blockActive_.begin(), blockActive_.end(), 0);
        for (std::size_t e = 0; e < kept; ++e) blockActive_[e / kLanes] |= static_cast<unsigned char>(laneBit(e));
    }

    void deactivate(int32_t node) {
        active_[idx(node)] = 0;
        const std::size_t e = entryOf_[idx(node)];
        blockActive_[e / kLanes] &= static_cast<unsigned char>(~laneBit(e));
        --activeEntries_;
        const int32_t before = previous_[idx(node)];
        const int32_t after = next_[idx(node)];
        if (node == start_) {
            start_ = after;
        } else {
            next_[idx(before)] = after;
        }
        if (after < 2 * n_ - 1) previous_[idx(after)] = before;
    }

    // The nearest active node numbered below `node`, taken in increasing
    // order (the list's order): the first is taken, and only a strictly
    // smaller distance replaces, so the lowest of equals wins. A distance of
    // 0 cannot be beaten, so when no distance can be NaN (whose test is all
    // the rest could still change) the search stops there, and when only
    // equal vectors are at distance 0 the lowest equal one is looked up
    // directly: exact duplicates (a reused embedding) need no scan.
    void findCandidate(int32_t node) {
        const std::size_t limit = entryOf_[idx(node)];
        for (std::size_t i = 0; i < d_; ++i) x_[i] = at(limit, i);
        if (duplicatesKnown_) {
            if (const int32_t equal = lowestDuplicate(node); equal >= 0) {
                candidate_[idx(node)] = equal;
                candidateDistance_[idx(node)] = 0.0;
                return;
            }
        }
        // A near neighbour found by its rounded vector bounds the search from
        // the start; the result is still the lowest of the nearest, as the
        // comparison below breaks ties by node number.
        int32_t best = -1;
        double bestDistance = 0.0;
        if (noNan_) std::tie(best, bestDistance) = nearGuess(node);
        const double infinity = std::numeric_limits<double>::infinity();
        double distances[kLanes];
        const std::size_t blocks = (limit + kLanes - 1) / kLanes;
        for (std::size_t block = 0; block < blocks; ++block) {
            // With a bound, blocks whose first values alone put every entry
            // beyond it are passed over in one sweep.
            if (noNan_ && best >= 0) {
                block = filter_(x_[0], head_.data(), blockActive_.data(), block, limit, bestDistance);
                if (block == blocks) break;
                // Nothing later beats a distance of 0 held by a lower node.
                if (bestDistance == 0 && entryOf_[idx(best)] < block * kLanes) break;
            }
            const std::size_t begin = block * kLanes;
            const std::size_t end = std::min(limit, begin + kLanes);
            const unsigned lanes = laneMask(blockActive_.data(), block, limit);
            if (lanes == 0) continue;
            // Only a sum that could still win needs finishing; with a NaN
            // possible every sum is finished and tested.
            const double bound = noNan_ && best >= 0 ? bestDistance : infinity;
            const unsigned within = kernel_(x_.data(), head_.data() + begin, capacity_, store_.data() + begin * d_,
                                            d_, bound, lanes, distances);
            // Without NaN a lane beyond the bound cannot win; with one
            // possible, every lane is tested.
            for (unsigned open = noNan_ ? lanes & within : lanes; open != 0; open &= open - 1) {
                const auto lane = static_cast<std::size_t>(__builtin_ctz(open));
                const double distance = distances[lane];
                if (std::isnan(distance)) throw NanDistance{};
                const int32_t j = entryNode_[begin + lane];
                if (best < 0 || distance < bestDistance || (distance == bestDistance && j < best)) {
                    bestDistance = distance;
                    best = j;
                }
            }
            if (noNan_ && bestDistance == 0 && entryOf_[idx(best)] < end) break;
        }
        candidate_[idx(node)] = best;
        candidateDistance_[idx(node)] = bestDistance;
    }

    void makeCentroid(int32_t k, int32_t a, int32_t b) {
        const double ma = members_[idx(a)];
        const double mb = members_[idx(b)];
        const double total = ma + mb;
        const std::size_t ea = entryOf_[idx(a)];
        const std::size_t eb = entryOf_[idx(b)];
        for (std::size_t i = 0; i < d_; ++i) x_[i] = std::fma(at(ea, i), ma, at(eb, i) * mb) / total;
        members_[idx(k)] = members_[idx(a)] + members_[idx(b)];
        append(k, x_.data());
    }

    double key(int32_t p) const { return candidateDistance_[idx(heap_[idx(p)])]; }

    void swap(int32_t p, int32_t q) {
        const int32_t u = heap_[idx(p)];
        const int32_t v = heap_[idx(q)];
        heap_[idx(p)] = v;
        heap_[idx(q)] = u;
        position_[idx(v)] = p;
        position_[idx(u)] = q;
    }

    void siftDown(int32_t p) {
        for (;;) {
            const int32_t left = 2 * p + 1;
            if (left >= heapSize_) return;
            const int32_t right = left + 1;
            int32_t child;
            if (key(left) >= key(p)) {
                if (right < heapSize_ && key(right) < key(p)) {
                    child = right;
                } else {
                    return;
                }
            } else {
                child = left;
                if (right < heapSize_ && key(right) < key(left)) child = right;
            }
            swap(p, child);
            p = child;
        }
    }

    void siftUp(int32_t p) {
        while (p > 0) {
            const int32_t parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) return;
            swap(p, parent);
            p = parent;
        }
    }

    void heapRemove(int32_t node) {
        const int32_t p = position_[idx(node)];
        const double removedKey = candidateDistance_[idx(node)];
        --heapSize_;
        if (p == heapSize_) return;
        const int32_t moved = heap_[idx(heapSize_)];
        heap_[idx(p)] = moved;
        position_[idx(moved)] = p;
        if (candidateDistance_[idx(moved)] <= removedKey) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

    void heapReplace(int32_t oldNode, int32_t newNode, double value) {
        const int32_t p = position_[idx(oldNode)];
        const double oldKey = candidateDistance_[idx(oldNode)];
        heap_[idx(p)] = newNode;
        position_[idx(newNode)] = p;
        candidateDistance_[idx(newNode)] = value;
        if (value <= oldKey) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

    int32_t n_;
    std::size_t d_;
    std::size_t capacity_;
    std::vector<double> store_;
    std::vector<double> head_;
    std::vector<unsigned char> blockActive_;  // a bit per active entry
    std::vector<int32_t> entryNode_;
    std::vector<std::size_t> entryOf_;
    std::size_t entries_ = 0;
    std::size_t activeEntries_ = 0;
    std::vector<int32_t> members_;
    std::vector<Merge> merges_;
    std::vector<int32_t> candidate_;
    std::vector<double> candidateDistance_;
    std::vector<int32_t> next_;
    std::vector<int32_t> previous_;
    std::vector<unsigned char> active_;
    std::vector<int32_t> heap_;
    std::vector<int32_t> position_;
    // Each node's hashes, made once with its vector.
    std::vector<std::uint64_t> contentHashOf_;
    std::vector<std::uint64_t> roundedHashOf_;
    std::vector<double> x_;
    BlockKernel kernel_;
    BlockFilter filter_;
    bool noNan_;
    bool duplicatesKnown_;
    std::unordered_map<std::uint64_t, std::vector<int32_t>> equalVectors_;
    std::unordered_map<std::uint64_t, std::vector<int32_t>> nearVectors_;
    int32_t heapSize_ = 0;
    int32_t start_ = 0;
};

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t d, double* output,
                                                        uint64_t outputCapacity) {
    if (points == nullptr) return 1;
    if (output == nullptr) return 1;
    if (n == 0) return 0;
    if (d == 0) return 1;
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    if (n >= kLimit || d >= kLimit) return 2;
    if (outputCapacity < 4 * n - 4) return 3;
    if (n == 1) return 0;
    // Node numbers run to 2n−2 in 32-bit integers; beyond that no working
    // array can be indexed (such inputs could not be held anyway).
    if (n > (uint64_t{1} << 30)) return 5;
    try {
        CentroidLinkage linkage(points, static_cast<int32_t>(n), static_cast<std::size_t>(d));
        linkage.run(output);
        return 0;
    } catch (const NanDistance&) {
        return 5;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
