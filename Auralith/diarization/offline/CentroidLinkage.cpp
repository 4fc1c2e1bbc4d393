#include "Auralith/diarization/offline/CentroidLinkage.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

// Müllner's generic clustering algorithm for stored points: every node keeps
// a nearest-neighbour candidate among the lower-numbered active nodes, a
// min-heap orders nodes by that distance, and stale candidates are
// recomputed only when they reach the top. Distances stay squared until the
// output is written.

namespace {

struct NanDistance {};

// Squared distances from x to eight vectors, each summed by fused
// multiply-adds in index order exactly as a single distance is: the eight
// independent chains (two vector registers) only hide each other's latency,
// and the values are the same bit for bit.
constexpr int kGroup = 8;

template <bool Hardware>
inline double fusedSquare(double e, double s) {
    if constexpr (Hardware) return __builtin_fma(e, e, s);
    return std::fma(e, e, s);
}

template <bool Hardware>
inline void squaredDistances(const double* x, const double* const* y, std::size_t d, double* out) {
    const double *y0 = y[0], *y1 = y[1], *y2 = y[2], *y3 = y[3], *y4 = y[4], *y5 = y[5], *y6 = y[6], *y7 = y[7];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        const double xi = x[i];
        s0 = fusedSquare<Hardware>(xi - y0[i], s0);
        s1 = fusedSquare<Hardware>(xi - y1[i], s1);
        s2 = fusedSquare<Hardware>(xi - y2[i], s2);
        s3 = fusedSquare<Hardware>(xi - y3[i], s3);
        s4 = fusedSquare<Hardware>(xi - y4[i], s4);
        s5 = fusedSquare<Hardware>(xi - y5[i], s5);
        s6 = fusedSquare<Hardware>(xi - y6[i], s6);
        s7 = fusedSquare<Hardware>(xi - y7[i], s7);
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
    out[4] = s4;
    out[5] = s5;
    out[6] = s6;
    out[7] = s7;
}

#if defined(__x86_64__)
// Without this the build's baseline instruction set leaves every fma to a
// library call; a fused multiply-add rounds once either way.
__attribute__((target("fma"))) void squaredDistancesFma(const double* x, const double* const* y, std::size_t d,
                                                         double* out) {
    squaredDistances<true>(x, y, d, out);
}

bool hasFma() {
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}
#endif

void squaredDistancesDispatched(const double* x, const double* const* y, std::size_t d, double* out) {
#if defined(__x86_64__)
    if (hasFma()) return squaredDistancesFma(x, y, d, out);
#endif
    squaredDistances<false>(x, y, d, out);
}

struct Merge {
    int32_t a;
    int32_t b;
    double distance;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* points, int32_t n, std::size_t d)
        : points_(points),
          n_(n),
          d_(d),
          centroids_(static_cast<std::size_t>(n - 1) * d, 0.0),
          members_(static_cast<std::size_t>(2 * n - 1), 0),
          merges_(static_cast<std::size_t>(n - 1)),
          candidate_(static_cast<std::size_t>(2 * n - 2), 0),
          candidateDistance_(static_cast<std::size_t>(2 * n - 2), 0.0),
          next_(static_cast<std::size_t>(2 * n - 1)),
          previous_(static_cast<std::size_t>(2 * n - 1)),
          active_(static_cast<std::size_t>(2 * n - 1), 1),
          heap_(static_cast<std::size_t>(n - 1)),
          position_(static_cast<std::size_t>(2 * n - 2), 0) {
        for (int32_t i = 0; i < n; ++i) members_[static_cast<std::size_t>(i)] = 1;
        // Every node, created or not, starts in the list in increasing order.
        for (int32_t i = 0; i < 2 * n - 1; ++i) {
            next_[static_cast<std::size_t>(i)] = i + 1;
            previous_[static_cast<std::size_t>(i)] = i - 1;
        }
    }

    void run(double* output) {
        const int32_t n = n_;
        // Nothing is removed yet, so the list walk visits 0 … i−1 in order.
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

    const double* vectorOf(int32_t node) const {
        if (node < n_) return points_ + idx(node) * d_;
        return centroids_.data() + idx(node - n_) * d_;
    }

    double distance(int32_t u, int32_t v) const {
        const double* x = vectorOf(u);
        const double* y = vectorOf(v);
        double sum = 0.0;
        for (std::size_t i = 0; i < d_; ++i) {
            const double diff = x[i] - y[i];
            sum = std::fma(diff, diff, sum);
        }
        if (std::isnan(sum)) throw NanDistance{};
        return sum;
    }

    double sizeOf(int32_t node, const double* output) const {
        if (node < n_) return 1.0;
        return output[4 * idx(node - n_) + 3];
    }

    void deactivate(int32_t node) {
        active_[idx(node)] = 0;
        const int32_t before = previous_[idx(node)];
        const int32_t after = next_[idx(node)];
        if (node == start_) {
            start_ = after;
        } else {
            next_[idx(before)] = after;
        }
        if (after < 2 * n_ - 1) previous_[idx(after)] = before;
    }

    // The nearest active node numbered below `node`, walking the list from its
    // start; only a strictly smaller distance replaces, so the lowest of equals wins.
    // Distances are taken eight at a time and compared in list order.
    void findCandidate(int32_t node) {
        int32_t best = start_;
        double bestDistance = distance(node, start_);
        const double* x = vectorOf(node);
        int32_t group[kGroup];
        const double* vectors[kGroup];
        double distances[kGroup];
        int count = 0;
        auto compare = [&] {
            for (int k = count; k < kGroup; ++k) vectors[k] = vectors[0];
            squaredDistancesDispatched(x, vectors, d_, distances);
            for (int k = 0; k < count; ++k) {
                if (std::isnan(distances[k])) throw NanDistance{};
                if (distances[k] < bestDistance) {
                    bestDistance = distances[k];
                    best = group[k];
                }
            }
            count = 0;
        };
        for (int32_t j = next_[idx(start_)]; j < node; j = next_[idx(j)]) {
            group[count] = j;
            vectors[count] = vectorOf(j);
            if (++count == kGroup) compare();
        }
        if (count > 0) compare();
        candidate_[idx(node)] = best;
        candidateDistance_[idx(node)] = bestDistance;
    }

    void makeCentroid(int32_t k, int32_t a, int32_t b) {
        const double ma = members_[idx(a)];
        const double mb = members_[idx(b)];
        const double total = ma + mb;
        const double* xa = vectorOf(a);
        const double* xb = vectorOf(b);
        double* xk = centroids_.data() + idx(k - n_) * d_;
        for (std::size_t i = 0; i < d_; ++i) xk[i] = std::fma(xa[i], ma, xb[i] * mb) / total;
        members_[idx(k)] = members_[idx(a)] + members_[idx(b)];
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

    const double* points_;
    int32_t n_;
    std::size_t d_;
    std::vector<double> centroids_;
    std::vector<int32_t> members_;
    std::vector<Merge> merges_;
    std::vector<int32_t> candidate_;
    std::vector<double> candidateDistance_;
    std::vector<int32_t> next_;
    std::vector<int32_t> previous_;
    std::vector<unsigned char> active_;
    std::vector<int32_t> heap_;
    std::vector<int32_t> position_;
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
