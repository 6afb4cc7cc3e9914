// The Cholesky factorisation: cholesky (the lower factor L) and chol (the
// upper factor R = L^T).
//
// Both check their argument once and then work on the raw buffer. Every
// element receives exactly the operations of the plain element loop, in its
// order, so the results are the same bits; what the code below changes is
// only when each element receives them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "sbk/base/Fatal.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

namespace {

[[noreturn]] void notPositiveDefinite()
{
    fatalError("With rounding errors, the matrix is not positive-definite. Cholesky failed in "
               "cholesky.");
}

void requireSquare(const SBKmatrix& a)
{
    if (!a.IsSquare())
        fatalError("Cholesky decomposition only support square matrix in cholesky.");
}

// Factors the n x n matrix at a in place, R in the upper triangle and L in
// the lower; fatal when it is not positive definite.
//
// Element (i, j), j >= i, of the upper factor R = L^T is the chain
//     s = a(i, j) - R(i-1, i) R(i-1, j) - ... - R(0, i) R(0, j),
// then sqrt(s) on the diagonal and s / R(i, i) beside it. Each chain runs k
// downwards and needs the finished rows above, so rows cannot share work;
// columns can: the columns of one panel tile of a row run their chains side
// by side in registers. The tiles go column block by column block, each
// block over all rows that reach it, and the finished part of the block is
// kept in a contiguous strip (row k of the block at strip + k * tile), which
// the chains read straight through. The multipliers R(k, i) of row i are
// read from the strict lower triangle, where each finished element R(i, j) is
// also stored as L(j, i): the lower triangle of the input is never read, and
// one buffer holds both R and L = R^T.
void factorBoth(double* a, size_t n, const CholeskyKernels& kernels)
{
    if (n == 0)
        return;
    const size_t tile = kernels.stripWidth;
    std::unique_ptr<double[]> strip(new (std::nothrow) double[n * tile]);
    if (!strip)
        fatalError("Cannot Allocate Work Arrays in cholesky");
    for (size_t j0 = 0; j0 < n; j0 += tile) {
        const size_t j1 = std::min(n, j0 + tile);
        for (size_t i = 0; i < j1; ++i) {
            const size_t from = std::max(i, j0);
            const size_t count = j1 - from;
            double* x = a + i * n + from;
            // k = i - 1 down to 0: multiplier L(i, k), row k of the block.
            kernels.subtractDown(x, count, strip.get(), from - j0, a + i * n, i);
            size_t t = 0;
            if (from == i) {
                if (!(x[0] > 0.0))
                    notPositiveDefinite();
                x[0] = std::sqrt(x[0]);
                t = 1;
            }
            const double diagonal = a[i * n + i];
            for (; t < count; ++t) {
                const double v = x[t] / diagonal;
                x[t] = v;
                a[(from + t) * n + i] = v;
            }
            std::copy(x, x + count, strip.get() + i * tile + (from - j0));
        }
    }
}

}  // namespace

void cholesky(SBKmatrix& a, const CholeskyKernels& kernels)
{
    requireSquare(a);
    const size_t n = a.GetRows();
    double* A = a.Buffer();
    factorBoth(A, n, kernels);
    // L is in the lower triangle; clear the strict upper one.
    for (size_t i = 0; i + 1 < n; ++i)
        std::fill(A + i * n + i + 1, A + (i + 1) * n, 0.0);
}

SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r, const CholeskyKernels& kernels)
{
    // Copy and factor: the upper triangle holds R = L^T, the factor
    // cholesky followed by the transpose gives; clear the strict lower one.
    r = a;
    requireSquare(r);
    const size_t n = r.GetRows();
    double* R = r.Buffer();
    factorBoth(R, n, kernels);
    for (size_t i = 1; i < n; ++i)
        std::fill(R + i * n, R + i * n + i, 0.0);
    return r;
}

void cholesky(SBKmatrix& a)
{
    cholesky(a, matrixKernels().cholesky);
}

SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r)
{
    return chol(a, r, matrixKernels().cholesky);
}

} // namespace sbk
