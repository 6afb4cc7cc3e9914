// The matrix products: a * b, Transpose(a) * b and Transpose(a) * a.
//
// Every result element starts at 0.0 and receives its products one at a
// time, k ascending, with one rounding per addition; that is the arithmetic
// of the plain triple loop, so the results are the same bits. What differs is
// only the order in which the elements are visited: the product kernel
// (MatrixKernels.h, bodies in ProductKernels.inc) works through packed blocks
// of both operands with register tiles of the result, and the products with
// a column vector run whole rows. Large products are cut into blocks of the
// result (rows of it for the products with a vector), which the threads of
// the pool compute side by side; each element is still the one chain of its
// own block, so the cut changes no bit.
#include <algorithm>
#include <cstddef>

#include "sbk/base/Parallel.h"
#include "sbk/matrix/ElementLoops.h"
#include "sbk/base/Fatal.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

namespace {

using elementloops::inFours;

// r[j] := r[j] + c * x[j] for j < n. Not inlined, so that the restrict
// promises hold for certain and the loop vectorises wherever it is called.
[[gnu::noinline]] void addScaled(double* __restrict r, const double* __restrict x, double c,
                                 size_t n)
{
    inFours(n, [=](size_t t) { r[t] = r[t] + c * x[t]; });
}

// Four terms per element, added in the order 0, 1, 2, 3 (four steps of k).
[[gnu::noinline]] void addScaled4(double* __restrict r, const double* __restrict x0,
                                  const double* __restrict x1, const double* __restrict x2,
                                  const double* __restrict x3, double c0, double c1, double c2,
                                  double c3, size_t n)
{
    inFours(n, [=](size_t t) {
        r[t] = (((r[t] + c0 * x0[t]) + c1 * x1[t]) + c2 * x2[t]) + c3 * x3[t];
    });
}

// Width of the strip of result elements that Transpose(a) * x keeps in cache
// while every row of a passes over it.
constexpr size_t colBlock = 256;

// r (p x 1) := a (p x q) times the column x (q x 1). Each element is a chain
// over k; four rows run side by side so that the chains overlap.
void multiplyVector(double* r, const double* a, const double* x, size_t p, size_t q)
{
    size_t i = 0;
    for (; i + 4 <= p; i += 4) {
        const double* a0 = a + i * q;
        const double* a1 = a0 + q;
        const double* a2 = a1 + q;
        const double* a3 = a2 + q;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t k = 0; k < q; ++k) {
            const double xk = x[k];
            s0 = s0 + a0[k] * xk;
            s1 = s1 + a1[k] * xk;
            s2 = s2 + a2[k] * xk;
            s3 = s3 + a3[k] * xk;
        }
        r[i] = s0;
        r[i + 1] = s1;
        r[i + 2] = s2;
        r[i + 3] = s3;
    }
    for (; i < p; ++i) {
        const double* ai = a + i * q;
        double s = 0.0;
        for (size_t k = 0; k < q; ++k)
            s = s + ai[k] * x[k];
        r[i] = s;
    }
}

// The same, the rows shared among the threads in groups of four.
void multiplyVectorShared(double* r, const double* a, const double* x, size_t p, size_t q)
{
    const size_t groups = (p + 3) / 4;
    ParallelFor(0, groups, GrainFor(4 * q, parallelTaskWork), [=](size_t lo, size_t hi) {
        const size_t i0 = 4 * lo;
        const size_t i1 = std::min(p, 4 * hi);
        multiplyVector(r + i0, a + i0 * q, x, i1 - i0, q);
    });
}

// r (q x 1, zero on entry) := Transpose(a) * x for a (p x q) and x (p x 1):
// row k of a, scaled by x[k], is added to the whole result, k ascending, in
// strips of at most colBlock result elements. The threads share the result
// elements in runs of stripUnit.
constexpr size_t stripUnit = 32;

void transposeMultiplyVector(double* r, const double* a, const double* x, size_t p, size_t q)
{
    const size_t units = (q + stripUnit - 1) / stripUnit;
    ParallelFor(0, units, GrainFor(stripUnit * p, parallelTaskWork), [=](size_t lo, size_t hi) {
        const size_t end = std::min(q, hi * stripUnit);
        for (size_t i0 = lo * stripUnit; i0 < end; i0 += colBlock) {
            const size_t width = std::min(colBlock, end - i0);
            const double* ak = a + i0;
            size_t k = 0;
            for (; k + 4 <= p; k += 4, ak += 4 * q)
                addScaled4(r + i0, ak, ak + q, ak + 2 * q, ak + 3 * q, x[k], x[k + 1], x[k + 2],
                           x[k + 3], width);
            for (; k < p; ++k, ak += q)
                addScaled(r + i0, ak, x[k], width);
        }
    });
}

// The operand from row i0 and column j0 on.
StridedOperand from(StridedOperand x, size_t i0, size_t j0)
{
    return StridedOperand{x.data + i0 * x.rowStride + j0 * x.colStride, x.rowStride, x.colStride};
}

// The blocks of a p x s result of depth q that the threads share: about
// four per thread of a large machine, each big enough that packing its rows
// and columns of the operands costs little beside its products. One block
// when the product is too small to share.
struct Blocks {
    size_t rows;  // rows of a block
    size_t cols;  // columns of a block
    size_t across;
    size_t count;
};

Blocks productBlocks(size_t p, size_t q, size_t s)
{
    const double work = double(p) * double(q) * double(s);
    if (work < 8.0 * parallelTaskWork)
        return Blocks{p, s, 1, 1};
    size_t rows = 64, cols = 128;
    auto count = [&] { return ((p + rows - 1) / rows) * ((s + cols - 1) / cols); };
    while (count() < 64 && (rows > 16 || cols > 16) &&
           work / double(count()) > 8.0 * parallelTaskWork) {
        if (cols > rows)
            cols /= 2;
        else
            rows /= 2;
    }
    return Blocks{rows, cols, (s + cols - 1) / cols, count()};
}

// r (p x s, zero on entry) := A * B through the kernel, block by block.
void multiplyShared(const ProductKernels& kernels, double* r, size_t p, size_t q, size_t s,
                    StridedOperand a, StridedOperand b)
{
    const Blocks blocks = productBlocks(p, q, s);
    ParallelFor(0, blocks.count, 1, [&](size_t lo, size_t hi) {
        if (lo == 0 && hi == blocks.count) {
            kernels.multiplyAdd(r, s, p, q, s, a, b, false);  // the whole product on one thread
            return;
        }
        for (size_t t = lo; t < hi; ++t) {
            const size_t i0 = t / blocks.across * blocks.rows;
            const size_t j0 = t % blocks.across * blocks.cols;
            kernels.multiplyAdd(r + i0 * s + j0, s, std::min(blocks.rows, p - i0), q,
                                std::min(blocks.cols, s - j0), from(a, i0, 0), from(b, 0, j0),
                                false);
        }
    });
}

}  // namespace

SBKmatrix Product(const SBKmatrix& a, const SBKmatrix& b, const ProductKernels& kernels)
{
    if (a.GetCols() != b.GetRows())
        fatalError("Matrix Size Not Matched in operator* ");
    const size_t p = a.GetRows();
    const size_t q = a.GetCols();
    const size_t s = b.GetCols();
    SBKmatrix result(a.GetRows(), b.GetCols());
    if (s == 1) {
        multiplyVectorShared(result.Buffer(), a.Buffer(), b.Buffer(), p, q);
    } else {
        result.Fill(0.0);
        multiplyShared(kernels, result.Buffer(), p, q, s, StridedOperand{a.Buffer(), q, 1},
                       StridedOperand{b.Buffer(), s, 1});
    }
    return result;
}

SBKmatrix TransposeProduct(const SBKmatrix& a, const SBKmatrix& b,
                           const ProductKernels& kernels)
{
    if (a.GetRows() != b.GetRows())
        fatalError("Matrix Size Not Matched in operator* ");
    const size_t p = a.GetRows();
    const size_t q = a.GetCols();
    const size_t s = b.GetCols();
    SBKmatrix result(a.GetCols(), b.GetCols());
    result.Fill(0.0);
    double* r = result.Buffer();
    if (s == 1) {
        transposeMultiplyVector(r, a.Buffer(), b.Buffer(), p, q);
    } else {
        // Element (i, k) of Transpose(a) is a(k, i).
        multiplyShared(kernels, r, q, p, s, StridedOperand{a.Buffer(), 1, q},
                       StridedOperand{b.Buffer(), s, 1});
    }
    return result;
}

SBKmatrix GramProduct(const SBKmatrix& a, const ProductKernels& kernels)
{
    const size_t p = a.GetRows();
    const size_t q = a.GetCols();
    SBKmatrix result(a.GetCols(), a.GetCols());
    result.Fill(0.0);
    double* r = result.Buffer();
    const StridedOperand left{a.Buffer(), 1, q};
    const StridedOperand right{a.Buffer(), q, 1};
    // The tiles that reach the upper triangle; those wholly below the
    // diagonal are left out. Shared, the result is cut into square blocks,
    // of which those on the diagonal and above are computed.
    const double work = double(q) * double(q) * double(p) / 2;
    size_t block = std::max<size_t>(q, 1);
    if (work >= 8.0 * parallelTaskWork) {
        block = 128;
        while (block > 32 && (q + block - 1) / block < 12 &&
               work * double(block) / double(q) > 64.0 * parallelTaskWork)
            block /= 2;
    }
    const size_t across = (q + block - 1) / block;
    const size_t tasks = across * (across + 1) / 2;
    ParallelFor(0, tasks, 1, [&](size_t lo, size_t hi) {
        if (lo == 0 && hi == tasks) {
            kernels.multiplyAdd(r, q, q, p, q, left, right, true);  // the whole product on one thread
            return;
        }
        // Task t is block (bi, bj), bj >= bi, counted row by row.
        size_t bi = 0, first = 0;
        while (first + (across - bi) <= lo)
            first += across - bi++;
        size_t bj = bi + (lo - first);
        for (size_t t = lo; t < hi; ++t) {
            const size_t i0 = bi * block;
            const size_t j0 = bj * block;
            kernels.multiplyAdd(r + i0 * q + j0, q, std::min(block, q - i0), p,
                                std::min(block, q - j0), from(left, i0, 0), from(right, 0, j0),
                                bi == bj);
            if (++bj == across)
                bj = ++bi;
        }
    });
    // Element (j, i) sums the same products as (i, j), each with its factors
    // swapped, in the same order: the mirror image is the same bits.
    const size_t tile = 32;
    const size_t strips = (q + tile - 1) / tile;
    ParallelFor(0, strips, GrainFor(tile * q / 2, parallelTaskWork), [=](size_t lo, size_t hi) {
        for (size_t i0 = lo * tile; i0 < std::min(q, hi * tile); i0 += tile) {
            const size_t i1 = std::min(q, i0 + tile);
            for (size_t j0 = i0; j0 < q; j0 += tile) {
                const size_t j1 = std::min(q, j0 + tile);
                for (size_t i = i0; i < i1; ++i)
                    for (size_t j = std::max(j0, i + 1); j < j1; ++j)
                        r[j * q + i] = r[i * q + j];
            }
        }
    });
    return result;
}

SBKmatrix operator*(const SBKmatrix& a, const SBKmatrix& b)
{
    return Product(a, b, matrixKernels().product);
}

SBKmatrix TransposeProduct(const SBKmatrix& a, const SBKmatrix& b)
{
    return TransposeProduct(a, b, matrixKernels().product);
}

SBKmatrix GramProduct(const SBKmatrix& a)
{
    return GramProduct(a, matrixKernels().product);
}

} // namespace sbk
