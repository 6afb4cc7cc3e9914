// The matrix products: a * b, Transpose(a) * b and Transpose(a) * a.
//
// Every result element starts at 0.0 and receives its products one at a
// time, k ascending, with one rounding per addition; that is the arithmetic
// of the plain triple loop, so the results are the same bits. What differs is
// only the order in which the elements are visited: the loops below run over
// whole result rows (i-k-j), four values of k per pass over a row, in column
// strips and depth blocks that stay in cache.
#include <algorithm>
#include <cstddef>

#include "matrix/Fatal.h"
#include "matrix/SBKmatrix.h"

namespace {

// Width of a strip of result columns and depth of a block of k: one block
// of the right operand (depthBlock x colBlock doubles) stays in the second
// level cache while every result row passes over it.
constexpr size_t colBlock = 256;
constexpr size_t depthBlock = 128;
// Rows of the result tile that Transpose(a) * b keeps in cache for a whole
// pass over k.
constexpr size_t rowBlock = 64;

// Runs step(0) ... step(n - 1), four calls at a time: each block of four is
// straight-line code over adjacent elements, which the compiler vectorises
// at -O2 when the pointers the step uses are restrict-qualified parameters
// of the enclosing function.
template <class Step>
inline void inFours(size_t n, Step step)
{
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        step(j);
        step(j + 1);
        step(j + 2);
        step(j + 3);
    }
    for (; j < n; ++j)
        step(j);
}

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

// r (p x s, zero on entry) := a (p x q) times b (q x s).
void multiplyMatrix(double* r, const double* a, const double* b, size_t p, size_t q, size_t s)
{
    for (size_t j0 = 0; j0 < s; j0 += colBlock) {
        const size_t width = std::min(colBlock, s - j0);
        for (size_t k0 = 0; k0 < q; k0 += depthBlock) {
            const size_t k1 = std::min(q, k0 + depthBlock);
            for (size_t i = 0; i < p; ++i) {
                double* ri = r + i * s + j0;
                const double* ai = a + i * q;
                const double* bk = b + k0 * s + j0;
                size_t k = k0;
                for (; k + 4 <= k1; k += 4, bk += 4 * s)
                    addScaled4(ri, bk, bk + s, bk + 2 * s, bk + 3 * s, ai[k], ai[k + 1], ai[k + 2],
                               ai[k + 3], width);
                for (; k < k1; ++k, bk += s)
                    addScaled(ri, bk, ai[k], width);
            }
        }
    }
}

// Adds to r (q x s) the products of Transpose(a) * b, k over all p rows, for
// the result rows [i0, i1) and columns [j0, j1); with upper set only for the
// columns j >= i of each row i (the upper triangle of a Gram matrix). a is
// p x q and b is p x s.
void addTransposeProductTile(double* r, const double* a, const double* b, size_t p, size_t q,
                             size_t s, size_t i0, size_t i1, size_t j0, size_t j1, bool upper)
{
    size_t k = 0;
    for (; k + 4 <= p; k += 4) {
        const double* a0 = a + k * q;
        const double* a1 = a0 + q;
        const double* a2 = a1 + q;
        const double* a3 = a2 + q;
        const double* b0 = b + k * s;
        const double* b1 = b0 + s;
        const double* b2 = b1 + s;
        const double* b3 = b2 + s;
        for (size_t i = i0; i < i1; ++i) {
            const size_t from = upper ? std::max(i, j0) : j0;
            if (from >= j1)
                continue;
            addScaled4(r + i * s + from, b0 + from, b1 + from, b2 + from, b3 + from, a0[i], a1[i],
                       a2[i], a3[i], j1 - from);
        }
    }
    for (; k < p; ++k) {
        const double* ak = a + k * q;
        const double* bk = b + k * s;
        for (size_t i = i0; i < i1; ++i) {
            const size_t from = upper ? std::max(i, j0) : j0;
            if (from >= j1)
                continue;
            addScaled(r + i * s + from, bk + from, ak[i], j1 - from);
        }
    }
}

// r (q x 1, zero on entry) := Transpose(a) * x for a (p x q) and x (p x 1):
// row k of a, scaled by x[k], is added to the whole result, k ascending.
void transposeMultiplyVector(double* r, const double* a, const double* x, size_t p, size_t q)
{
    for (size_t i0 = 0; i0 < q; i0 += colBlock) {
        const size_t width = std::min(colBlock, q - i0);
        const double* ak = a + i0;
        size_t k = 0;
        for (; k + 4 <= p; k += 4, ak += 4 * q)
            addScaled4(r + i0, ak, ak + q, ak + 2 * q, ak + 3 * q, x[k], x[k + 1], x[k + 2],
                       x[k + 3], width);
        for (; k < p; ++k, ak += q)
            addScaled(r + i0, ak, x[k], width);
    }
}

}  // namespace

SBKmatrix operator*(const SBKmatrix& a, const SBKmatrix& b)
{
    if (a.GetCols() != b.GetRows())
        fatalError("Matrix Size Not Matched in operator* ");
    const size_t p = a.GetRows();
    const size_t q = a.GetCols();
    const size_t s = b.GetCols();
    SBKmatrix result(a.GetRows(), b.GetCols());
    if (s == 1) {
        multiplyVector(result.Buffer(), a.Buffer(), b.Buffer(), p, q);
    } else {
        result.Fill(0.0);
        multiplyMatrix(result.Buffer(), a.Buffer(), b.Buffer(), p, q, s);
    }
    return result;
}

SBKmatrix TransposeProduct(const SBKmatrix& a, const SBKmatrix& b)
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
        return result;
    }
    for (size_t i0 = 0; i0 < q; i0 += rowBlock) {
        const size_t i1 = std::min(q, i0 + rowBlock);
        for (size_t j0 = 0; j0 < s; j0 += colBlock)
            addTransposeProductTile(r, a.Buffer(), b.Buffer(), p, q, s, i0, i1, j0,
                                    std::min(s, j0 + colBlock), false);
    }
    return result;
}

SBKmatrix GramProduct(const SBKmatrix& a)
{
    const size_t p = a.GetRows();
    const size_t q = a.GetCols();
    SBKmatrix result(a.GetCols(), a.GetCols());
    result.Fill(0.0);
    double* r = result.Buffer();
    // The upper triangle, tile by tile; tiles wholly below the diagonal are
    // skipped.
    for (size_t i0 = 0; i0 < q; i0 += rowBlock) {
        const size_t i1 = std::min(q, i0 + rowBlock);
        for (size_t j0 = i0 - i0 % colBlock; j0 < q; j0 += colBlock)
            addTransposeProductTile(r, a.Buffer(), a.Buffer(), p, q, q, i0, i1, j0,
                                    std::min(q, j0 + colBlock), true);
    }
    // Element (j, i) sums the same products as (i, j), each with its factors
    // swapped, in the same order: the mirror image is the same bits.
    const size_t tile = 32;
    for (size_t i0 = 0; i0 < q; i0 += tile) {
        const size_t i1 = std::min(q, i0 + tile);
        for (size_t j0 = i0; j0 < q; j0 += tile) {
            const size_t j1 = std::min(q, j0 + tile);
            for (size_t i = i0; i < i1; ++i)
                for (size_t j = std::max(j0, i + 1); j < j1; ++j)
                    r[j * q + i] = r[i * q + j];
        }
    }
    return result;
}
