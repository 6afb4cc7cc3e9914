// The Cholesky factorisation: cholesky (the lower factor L) and chol (the
// upper factor R = L^T).
//
// Both check their argument once and then work on the raw buffer. Every
// element receives exactly the operations of the plain element loop, in its
// order, so the results are the same bits; what the code below changes is
// only when each element receives them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

namespace {

[[noreturn]] void notPositiveDefinite()
{
    fatalError("With rounding errors, the matrix is not positive-definite. Cholesky failed in "
               "cholesky.", 1, ErrorKind::NotPositiveDefinite);
}

void requireSquare(const SBKmatrix& a)
{
    if (!a.IsSquare())
        fatalError("Cholesky decomposition only support square matrix in cholesky.");
}

// Element (i, j), j >= i, of the upper factor R = L^T is the chain
//     s = a(i, j) - R(i-1, i) R(i-1, j) - ... - R(0, i) R(0, j),
// then sqrt(s) on the diagonal and s / R(i, i) beside it. Each chain runs k
// downwards and needs the finished rows above, so rows cannot share work;
// columns can: the columns of one panel tile of a row run their chains side
// by side in registers. The finished rows of a column block are kept in a
// contiguous strip (row k of the block at strip + k * tile), which the chains
// read straight through. The multipliers R(k, i) of row i are read from the
// strict lower triangle, where each finished element R(i, j) is also stored
// as L(j, i): the lower triangle of the input is never read, and one buffer
// holds both R and L = R^T.
//
// On one thread the column blocks go one after the other, each over all the
// rows that reach it, with one strip. Shared among threads the tiles go
// block row by block row: tile (I, J), rows and columns from I * tile and
// J * tile on, J >= I, needs the tiles above it, (I', J) for I' < I, and the
// multipliers of its rows, which the diagonal tile (I, I) completes. So in
// the step of block row I the tiles right of the diagonal are independent;
// the task of the first of them also takes the tile below it, the next
// diagonal tile, which the next step needs first. Each column block then
// keeps its own strip (n^2 / 2 values in all).

// Rows [i0, i1) of the factor in the columns [j0, j1) of one column block,
// whose rows [0, i0) are finished and in its strip; false when a diagonal
// value is not positive (the rows from there on are left unfinished).
bool factorRows(double* a, size_t n, size_t i0, size_t i1, size_t j0, size_t j1, double* strip,
                const CholeskyKernels& kernels)
{
    const size_t tile = kernels.stripWidth;
    for (size_t i = i0; i < i1; ++i) {
        const size_t from = std::max(i, j0);
        const size_t count = j1 - from;
        double* x = a + i * n + from;
        // k = i - 1 down to 0: multiplier L(i, k), row k of the block.
        kernels.subtractDown(x, count, strip, from - j0, a + i * n, i);
        size_t t = 0;
        if (from == i) {
            if (!(x[0] > 0.0))
                return false;
            x[0] = std::sqrt(x[0]);
            t = 1;
        }
        const double diagonal = a[i * n + i];
        for (; t < count; ++t) {
            const double v = x[t] / diagonal;
            x[t] = v;
            a[(from + t) * n + i] = v;
        }
        std::copy(x, x + count, strip + i * tile + (from - j0));
    }
    return true;
}

// Factors the n x n matrix at a in place on the calling thread.
void factorAlone(double* a, size_t n, const CholeskyKernels& kernels)
{
    const size_t tile = kernels.stripWidth;
    std::unique_ptr<double[]> strip(new (std::nothrow) double[n * tile]);
    if (!strip)
        fatalError("Cannot Allocate Work Arrays in cholesky");
    for (size_t j0 = 0; j0 < n; j0 += tile) {
        const size_t j1 = std::min(n, j0 + tile);
        if (!factorRows(a, n, 0, j1, j0, j1, strip.get(), kernels))
            notPositiveDefinite();
    }
}

// The same, the tiles of each block row shared among the threads. Only the
// diagonal tiles can fail; the caller reports it after the step.
void factorShared(double* a, size_t n, const CholeskyKernels& kernels)
{
    const size_t tile = kernels.stripWidth;
    const size_t blocks = (n + tile - 1) / tile;
    // The strip of column block J holds its rows [0, (J + 1) * tile).
    std::unique_ptr<double[]> strips(
        new (std::nothrow) double[blocks * (blocks + 1) / 2 * tile * tile]);
    if (!strips)
        fatalError("Cannot Allocate Work Arrays in cholesky");
    auto factorTile = [&](size_t I, size_t J) {
        const size_t i0 = I * tile;
        const size_t j0 = J * tile;
        return factorRows(a, n, i0, std::min(n, i0 + tile), j0, std::min(n, j0 + tile),
                          strips.get() + J * (J + 1) / 2 * tile * tile, kernels);
    };
    if (!factorTile(0, 0))
        notPositiveDefinite();
    std::atomic<bool> failed{false};
    for (size_t I = 0; I + 1 < blocks; ++I) {
        // Task 0: tile (I, I + 1), then the diagonal tile (I + 1, I + 1);
        // task t > 0: tile (I, I + 1 + t).
        ParallelFor(0, blocks - I - 1, 1, [&](size_t lo, size_t hi) {
            for (size_t t = lo; t < hi; ++t) {
                factorTile(I, I + 1 + t);
                if (t == 0 && !factorTile(I + 1, I + 1))
                    failed.store(true, std::memory_order_relaxed);
            }
        });
        if (failed.load())
            notPositiveDefinite();
    }
}

// Factors the n x n matrix at a in place, R in the upper triangle and L in
// the lower; fatal when it is not positive definite.
void factorBoth(double* a, size_t n, const CholeskyKernels& kernels)
{
    if (n == 0)
        return;
    // A step of block row I costs tile^3 * I multiply-adds per tile; below
    // a few blocks the steps are too short to share.
    const size_t blocks = (n + kernels.stripWidth - 1) / kernels.stripWidth;
    if (blocks >= 8 && ParallelWidth(blocks, 1) > 1)
        factorShared(a, n, kernels);
    else
        factorAlone(a, n, kernels);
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
