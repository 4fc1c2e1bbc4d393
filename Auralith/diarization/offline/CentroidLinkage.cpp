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
// Dimensions summed before the first look at whether a block can still
// matter, and at most between two looks: a tight bound often settles a block
// within its first few dimensions.
constexpr std::size_t kFirstStretch = 8;
constexpr std::size_t kStretch = 32;

// Squared distances from x to the eight entries of `block`. A rounded sum
// of squares never shrinks as terms are added, so once every lane in
// `lanes` (a bit per lane) has passed `bound` none of them can end at or
// below it, and the block is left there: those lanes then hold partial
// sums above `bound`. With a bound of +inf every sum is complete.
using BlockKernel = void (*)(const double* x, const double* block, std::size_t d, double bound, unsigned lanes,
                             double* out);

void blockDistancesPortable(const double* x, const double* block, std::size_t d, double bound, unsigned lanes,
                            double* out) {
    double sums[kLanes] = {};
    for (std::size_t from = 0, stretch = kFirstStretch; from < d;
         from += stretch, stretch = std::min(2 * stretch, kStretch)) {
        const std::size_t to = std::min(d, from + stretch);
        for (std::size_t i = from; i < to; ++i) {
            const double xi = x[i];
            const double* y = block + i * kLanes;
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
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void blockDistancesAvx512(const double* x, const double* block, std::size_t d,
                                                              double bound, unsigned lanes, double* out) {
    const __m512d limit = _mm512_set1_pd(bound);
    __m512d s = _mm512_setzero_pd();
    for (std::size_t from = 0, stretch = kFirstStretch; from < d;
         from += stretch, stretch = std::min(2 * stretch, kStretch)) {
        const std::size_t to = std::min(d, from + stretch);
        for (std::size_t i = from; i < to; ++i) {
            const __m512d diff = _mm512_sub_pd(_mm512_set1_pd(x[i]), _mm512_loadu_pd(block + i * kLanes));
            s = _mm512_fmadd_pd(diff, diff, s);
        }
        const unsigned reached = _mm512_cmp_pd_mask(s, limit, _CMP_GT_OQ);
        if ((reached & lanes) == lanes) break;
    }
    _mm512_storeu_pd(out, s);
}

__attribute__((target("avx2,fma"))) void blockDistancesAvx2(const double* x, const double* block, std::size_t d,
                                                             double bound, unsigned lanes, double* out) {
    const __m256d limit = _mm256_set1_pd(bound);
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (std::size_t from = 0, stretch = kFirstStretch; from < d;
         from += stretch, stretch = std::min(2 * stretch, kStretch)) {
        const std::size_t to = std::min(d, from + stretch);
        for (std::size_t i = from; i < to; ++i) {
            const __m256d xi = _mm256_set1_pd(x[i]);
            const __m256d d0 = _mm256_sub_pd(xi, _mm256_loadu_pd(block + i * kLanes));
            const __m256d d1 = _mm256_sub_pd(xi, _mm256_loadu_pd(block + i * kLanes + 4));
            low = _mm256_fmadd_pd(d0, d0, low);
            high = _mm256_fmadd_pd(d1, d1, high);
        }
        const auto reached = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(low, limit, _CMP_GT_OQ))) |
                             static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(high, limit, _CMP_GT_OQ))) << 4;
        if ((reached & lanes) == lanes) break;
    }
    _mm256_storeu_pd(out, low);
    _mm256_storeu_pd(out + 4, high);
}
#endif

BlockKernel blockKernel() {
    static const BlockKernel kernel = [] {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx512f")) return &blockDistancesAvx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &blockDistancesAvx2;
#endif
        return &blockDistancesPortable;
    }();
    return kernel;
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
          x_(d),
          kernel_(blockKernel()),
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
        ++activeEntries_;
        if (noNan_) nearVectors_[roundedHash(vector)].push_back(node);
        if (duplicatesKnown_) {
            if (node >= n_ && !zeroOnlyWhenEqual(vector, d_)) {
                duplicatesKnown_ = false;
                equalVectors_.clear();
            } else {
                equalVectors_[contentHash(vector)].push_back(node);
            }
        }
    }

    // Equal vectors hash alike (a negative zero counts as zero).
    std::uint64_t contentHash(const double* vector) const {
        std::uint64_t hash = 0x9e3779b97f4a7c15ull;
        for (std::size_t i = 0; i < d_; ++i) {
            std::uint64_t bits;
            const double value = vector[i] == 0 ? 0.0 : vector[i];
            std::memcpy(&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 0x100000001b3ull;
            hash ^= hash >> 29;
        }
        return hash;
    }

    // Vectors equal once rounded to single precision hash alike: a bucket
    // holds near neighbours (and, rarely, strangers).
    std::uint64_t roundedHash(const double* vector) const {
        std::uint64_t hash = 0x2545f4914f6cdd1dull;
        for (std::size_t i = 0; i < d_; ++i) {
            const float value = static_cast<float>(vector[i]) == 0 ? 0.0f : static_cast<float>(vector[i]);
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 0x100000001b3ull;
            hash ^= hash >> 29;
        }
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
        const auto found = nearVectors_.find(roundedHash(x_.data()));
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
        const auto found = equalVectors_.find(contentHash(x_.data()));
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
                entryNode_[kept] = node;
                entryOf_[idx(node)] = kept;
            }
            ++kept;
        }
        entries_ = kept;
    }

    void deactivate(int32_t node) {
        active_[idx(node)] = 0;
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
        for (std::size_t begin = 0; begin < limit; begin += kLanes) {
            const std::size_t end = std::min(limit, begin + kLanes);
            unsigned lanes = 0;
            for (std::size_t e = begin; e < end; ++e)
                if (active_[idx(entryNode_[e])]) lanes |= 1u << (e - begin);
            if (lanes == 0) continue;
            // Only a sum that could still win needs finishing; with a NaN
            // possible every sum is finished and tested.
            const double bound = noNan_ && best >= 0 ? bestDistance : infinity;
            kernel_(x_.data(), store_.data() + begin * d_, d_, bound, lanes, distances);
            for (std::size_t e = begin; e < end; ++e) {
                if (!(lanes >> (e - begin) & 1u)) continue;
                const double distance = distances[e - begin];
                if (std::isnan(distance)) throw NanDistance{};
                const int32_t j = entryNode_[e];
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
    std::vector<double> x_;
    BlockKernel kernel_;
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
