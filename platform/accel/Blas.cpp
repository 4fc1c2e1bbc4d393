/*
 * Wraps OpenBLAS's cblas routines for single and double precision behind size_t arguments, always
 * in row-major order. Each product first calls pinThreads, so the thread count is set to
 * kDefaultBlasThreads once per process before OpenBLAS does any work. setBlasThreadCount and
 * blasThreadCount also pin first, so the one-time default can never overwrite a count set
 * explicitly later. gemm and gemv return without calling the library when m or n is zero. matmul
 * routes dense spans through denseProduct to gemm, with row strides taken from the matrix shapes.
 */
#include "platform/accel/Blas.h"

#include <cblas.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace platform::accel {

namespace {
CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }
// Narrows a size to the library's integer type with a plain cast and no range check, so callers
// must keep sizes within blasint.
blasint i(std::size_t v) { return static_cast<blasint>(v); }

// call_once on this flag applies the default exactly once, even when several threads reach their
// first product at the same moment.
std::once_flag pinned;
// Before the first product: the library's own default (every core) never applies.
void pinThreads() {
    std::call_once(pinned, [] { openblas_set_num_threads(kDefaultBlasThreads); });
}
}  // namespace

void setBlasThreadCount(int count) {
    pinThreads();
    // Pinning first means a later first product cannot reset this count to the default. The max
    // turns 0 or any negative count into 1.
    openblas_set_num_threads(std::max(count, 1));
}

int blasThreadCount() {
    pinThreads();
    return openblas_get_num_threads();
}

void copy(std::size_t n, const float* x, std::ptrdiff_t incX, float* y, std::ptrdiff_t incY) {
    // With nothing to copy the library is not called at all, so x and y may be anything.
    if (n == 0) return;
    cblas_scopy(i(n), x, static_cast<blasint>(incX), y, static_cast<blasint>(incY));
}

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
    // An empty C has nothing to write, so the library is skipped; k is passed through even when it
    // is zero.
    if (m == 0 || n == 0) return;
    pinThreads();
    cblas_sgemm(CblasRowMajor, toCblas(transA), toCblas(transB), i(m), i(n), i(k), alpha, a, i(lda), b, i(ldb),
                beta, c, i(ldc));
}

void gemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc) {
    if (m == 0 || n == 0) return;
    pinThreads();
    cblas_dgemm(CblasRowMajor, toCblas(transA), toCblas(transB), i(m), i(n), i(k), alpha, a, i(lda), b, i(ldb),
                beta, c, i(ldc));
}

void gemv(Transpose trans, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda,
          const float* x, std::size_t incX, float beta, float* y, std::size_t incY) {
    if (m == 0 || n == 0) return;
    pinThreads();
    cblas_sgemv(CblasRowMajor, toCblas(trans), i(m), i(n), alpha, a, i(lda), x, i(incX), beta, y, i(incY));
}

void gemv(Transpose trans, std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
          const double* x, std::size_t incX, double beta, double* y, std::size_t incY) {
    if (m == 0 || n == 0) return;
    pinThreads();
    cblas_dgemv(CblasRowMajor, toCblas(trans), i(m), i(n), alpha, a, i(lda), x, i(incX), beta, y, i(incY));
}

namespace {
template <class T>
void denseProduct(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m, std::size_t n,
                  std::size_t p) {
    // Only the leading m·p, p·n and m·n elements are used, so longer spans are accepted.
    assert(a.size() >= m * p && b.size() >= p * n && c.size() >= m * n);
    if (p == 0) {  // BLAS refuses a row stride of 0; the empty sum is 0
        std::fill_n(c.begin(), m * n, T{0});
        return;
    }
    // Each dense row-major matrix has a row stride equal to its column count. For A (2×3) times B
    // (3×2) that gives lda 3, ldb 2 and ldc 2. Because beta is 0, the earlier contents of c never
    // reach the result.
    gemm(Transpose::no, Transpose::no, m, n, p, T{1}, a.data(), p, b.data(), n, T{0}, c.data(), n);
}
}  // namespace

void matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m,
            std::size_t n, std::size_t p) {
    denseProduct(a, b, c, m, n, p);
}

void matmul(std::span<const double> a, std::span<const double> b, std::span<double> c, std::size_t m,
            std::size_t n, std::size_t p) {
    denseProduct(a, b, c, m, n, p);
}

}  // namespace platform::accel
