/*
 * Provides single-precision complex and real FFTs on FFTW, with PackedRealFft layering a split
 * real/imaginary layout on top of RealFft. plansFor builds one forward/inverse plan pair per
 * (kind, size) under a process-wide mutex, measuring on aligned scratch arrays, and caches it for
 * the life of the process. The make functions validate the size and keep only a pointer to that
 * cached pair. Execution runs FFTW's new-array calls directly on caller buffers when they are
 * aligned and do not alias; otherwise it copies through thread_local aligned scratch. Only
 * planning takes the lock, never execution.
 */
#include "platform/accel/Fft.h"

#include <fftw3.h>

#include <cassert>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::accel {

namespace detail {

// The two plans for one kind and size; both are non-null for every pair stored in the cache.
struct FftPlans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

}  // namespace detail

namespace {

enum class Kind { complex, real };

// A function-local static, built on the first call, so every user shares one mutex without
// depending on initialisation order.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// Memory from fftwf_malloc must be released with fftwf_free, so aligned buffers carry this
// deleter.
struct AlignedFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using AlignedBuffer = std::unique_ptr<void, AlignedFree>;

// Plans are made on aligned scratch arrays and kept for the life of the
// process; execution goes through FFTW's new-array functions, which are
// thread-safe, with caller buffers of the same alignment, or with per-thread
// aligned copies otherwise.
// Plans live until the process exits, when they are released so leak checkers stay quiet.
struct PlanCache {
    std::map<std::pair<Kind, std::size_t>, detail::FftPlans> plans;
    // Plans are destroyed under the planner lock. fftwf_cleanup then releases FFTW's remaining
    // internal state once every plan is gone.
    ~PlanCache() {
        std::lock_guard lock(plannerMutex());
        for (auto& [key, p] : plans) {
            fftwf_destroy_plan(p.forward);
            fftwf_destroy_plan(p.inverse);
        }
        fftwf_cleanup();
    }
};

const detail::FftPlans* plansFor(Kind kind, std::size_t n) {
    std::mutex& mutex = plannerMutex();  // made before the cache, so it outlives the cache's destructor
    static PlanCache planCache;
    auto& cache = planCache.plans;
    // The lock covers the lookup, the planning and the insert, so two threads asking for a new
    // size cannot plan it twice or run the planner concurrently.
    std::lock_guard lock(mutex);
    auto it = cache.find({kind, n});
    if (it != cache.end()) return &it->second;

    const int size = static_cast<int>(n);
    detail::FftPlans plans;
    // FFTW_MEASURE times candidate algorithms by running them and overwrites the arrays it plans
    // on. That is why planning uses fresh scratch and never caller data.
    const unsigned flags = FFTW_MEASURE;
    if (kind == Kind::complex) {
        AlignedBuffer in(fftwf_malloc(sizeof(fftwf_complex) * n));
        AlignedBuffer out(fftwf_malloc(sizeof(fftwf_complex) * n));
        // A failed allocation returns nullptr and caches nothing, so a later request for the same
        // size tries again.
        if (!in || !out) return nullptr;
        auto* i = static_cast<fftwf_complex*>(in.get());
        auto* o = static_cast<fftwf_complex*>(out.get());
        plans.forward = fftwf_plan_dft_1d(size, i, o, FFTW_FORWARD, flags);
        // Both directions are planned out of place on the same pair of arrays.
        plans.inverse = fftwf_plan_dft_1d(size, i, o, FFTW_BACKWARD, flags);
    } else {
        AlignedBuffer real(fftwf_malloc(sizeof(float) * n));
        // A real transform of n values has n/2 + 1 complex bins; n 8 gives 5.
        AlignedBuffer bins(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
        if (!real || !bins) return nullptr;
        auto* r = static_cast<float*>(real.get());
        auto* c = static_cast<fftwf_complex*>(bins.get());
        plans.forward = fftwf_plan_dft_r2c_1d(size, r, c, flags);
        plans.inverse = fftwf_plan_dft_c2r_1d(size, c, r, flags);
    }
    // If either plan fails, neither is kept and make returns nullopt.
    if (!plans.forward || !plans.inverse) {
        if (plans.forward) fftwf_destroy_plan(plans.forward);
        if (plans.inverse) fftwf_destroy_plan(plans.inverse);
        return nullptr;
    }
    // std::map never moves its elements on later inserts, so the returned pointer, held by
    // transform objects, stays valid for the process.
    return &cache.emplace(std::make_pair(kind, n), plans).first->second;
}

// Zero means the pointer has the alignment FFTW assumes for its plans, which the new-array execute
// calls require.
bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

// Per-thread aligned scratch, grown as needed and reused between calls.
class Scratch {
public:
    // The buffer only grows. A failed allocation sets capacity to 0 and returns null, so the next
    // call tries to allocate again.
    void* get(std::size_t bytes) {
        if (bytes > capacity_) {
            buffer_.reset(fftwf_malloc(bytes));
            capacity_ = buffer_ ? bytes : 0;
        }
        return buffer_.get();
    }

private:
    AlignedBuffer buffer_;
    std::size_t capacity_ = 0;
};

// Separate input and output buffers per thread, so a copied transform never runs in place and
// threads never share scratch.
thread_local Scratch scratchIn;
thread_local Scratch scratchOut;

void runComplex(fftwf_plan plan, std::size_t n, const std::complex<float>* in, std::complex<float>* out) {
    const std::size_t bytes = sizeof(fftwf_complex) * n;
    // c2c may run in place only when FFTW planned it so; copy aliased input apart.
    if (aligned(in) && aligned(out) && in != out) {
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in)),
                          reinterpret_cast<fftwf_complex*>(out));
        return;
    }
    auto* i = static_cast<fftwf_complex*>(scratchIn.get(bytes));
    auto* o = static_cast<fftwf_complex*>(scratchOut.get(bytes));
    std::memcpy(i, in, bytes);
    fftwf_execute_dft(plan, i, o);
    // The result is copied out only after execution, so out may be the same buffer as in.
    std::memcpy(static_cast<void*>(out), o, bytes);
}

}  // namespace

std::optional<ComplexFft> ComplexFft::make(std::size_t n) {
    // Sizes run from 1 to 2^30, which keeps n within the int that the FFTW planner takes.
    if (n == 0 || n > static_cast<std::size_t>(1) << 30) return std::nullopt;
    const auto* plans = plansFor(Kind::complex, n);
    if (!plans) return std::nullopt;
    return ComplexFft(n, plans);
}

void ComplexFft::forward(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) const {
    // Only the first n_ elements of each span are read or written.
    assert(in.size() >= n_ && out.size() >= n_);
    runComplex(plans_->forward, n_, in.data(), out.data());
}

void ComplexFft::inverse(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) const {
    assert(in.size() >= n_ && out.size() >= n_);
    // FFTW's backward transform is unnormalised, so forward followed by inverse returns the input
    // times n.
    runComplex(plans_->inverse, n_, in.data(), out.data());
}

std::optional<RealFft> RealFft::make(std::size_t n) {
    if (n == 0 || n > static_cast<std::size_t>(1) << 30) return std::nullopt;
    const auto* plans = plansFor(Kind::real, n);
    if (!plans) return std::nullopt;
    return RealFft(n, plans);
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) const {
    assert(in.size() >= n_ && out.size() >= binCount());
    const void* inEnd = in.data() + n_;
    // The half-open ranges [in, in+n_) and [out, out+binCount()) intersect exactly when each
    // starts before the other ends.
    const bool overlap = static_cast<const void*>(out.data()) < inEnd &&
                         static_cast<const void*>(in.data()) < static_cast<const void*>(out.data() + binCount());
    // The direct call needs both buffers aligned and apart; any other case goes through the
    // per-thread copies.
    if (aligned(in.data()) && aligned(out.data()) && !overlap) {
        fftwf_execute_dft_r2c(plans_->forward, const_cast<float*>(in.data()),
                              reinterpret_cast<fftwf_complex*>(out.data()));
        return;
    }
    auto* i = static_cast<float*>(scratchIn.get(sizeof(float) * n_));
    auto* o = static_cast<fftwf_complex*>(scratchOut.get(sizeof(fftwf_complex) * binCount()));
    std::memcpy(i, in.data(), sizeof(float) * n_);
    fftwf_execute_dft_r2c(plans_->forward, i, o);
    std::memcpy(static_cast<void*>(out.data()), o, sizeof(fftwf_complex) * binCount());
}

void RealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) const {
    assert(in.size() >= binCount() && out.size() >= n_);
    // c2r destroys its input, so it always runs on a copy; the caller's bins stay intact.
    auto* i = static_cast<fftwf_complex*>(scratchIn.get(sizeof(fftwf_complex) * binCount()));
    std::memcpy(i, in.data(), sizeof(fftwf_complex) * binCount());
    // The input is always the scratch copy at this point, so only the output's alignment decides
    // whether a second copy is needed.
    if (aligned(out.data())) {
        fftwf_execute_dft_c2r(plans_->inverse, i, out.data());
        return;
    }
    auto* o = static_cast<float*>(scratchOut.get(sizeof(float) * n_));
    fftwf_execute_dft_c2r(plans_->inverse, i, o);
    std::memcpy(out.data(), o, sizeof(float) * n_);
}

std::optional<PackedRealFft> PackedRealFft::make(std::size_t log2n) {
    // log2n from 1 to 30 gives n from 2 to 2^30, so half is at least 1.
    if (log2n < 1 || log2n > 30) return std::nullopt;
    auto fft = RealFft::make(static_cast<std::size_t>(1) << log2n);
    if (!fft) return std::nullopt;
    return PackedRealFft(*fft);
}

void PackedRealFft::forward(std::span<const float> in, std::span<float> realp, std::span<float> imagp) const {
    const std::size_t n = size();
    const std::size_t half = n / 2;
    assert(in.size() >= n && realp.size() >= half && imagp.size() >= half);
    // Aligned bins, so the transform writes them directly rather than through a copy.
    thread_local Scratch packedBins;
    // Holds half + 1 bins: for n 8, five complex values.
    auto* bins = static_cast<std::complex<float>*>(packedBins.get(sizeof(fftwf_complex) * (half + 1)));
    fft_.forward(in, std::span<std::complex<float>>(bins, half + 1));
    const float* interleaved = reinterpret_cast<const float*>(bins);
    float* __restrict re = realp.data();
    float* __restrict im = imagp.data();
    // Bins 0 and half are purely real, so their real parts share slot 0: re[0] takes bin 0 and
    // im[0] takes bin half. Every packed value is twice the bin; for n 8, im[0] is 2 × Re(bin 4).
    re[0] = 2.0f * interleaved[0];
    im[0] = 2.0f * interleaved[2 * half];
    // Bins 1 to half−1 are split into real and imaginary arrays, each doubled.
    for (std::size_t k = 1; k < half; ++k) {
        re[k] = 2.0f * interleaved[2 * k];
        im[k] = 2.0f * interleaved[2 * k + 1];
    }
}

void PackedRealFft::inverse(std::span<const float> realp, std::span<const float> imagp, std::span<float> out) const {
    const std::size_t n = size();
    const std::size_t half = n / 2;
    assert(out.size() >= n && realp.size() >= half && imagp.size() >= half);
    // Reused per thread; resize only reallocates when a larger size appears.
    thread_local std::vector<std::complex<float>> bins;
    bins.resize(half + 1);
    // Unpacking sets the imaginary parts of bins 0 and half to zero. Nothing undoes the doubling
    // from forward, so a round trip returns the input times 2n (times 16 for n 8).
    bins[0] = {realp[0], 0.0f};
    bins[half] = {imagp[0], 0.0f};
    for (std::size_t k = 1; k < half; ++k) bins[k] = {realp[k], imagp[k]};
    // RealFft::inverse copies the bins before c2r, so this vector is not consumed.
    fft_.inverse(bins, out);
}

}  // namespace platform::accel
