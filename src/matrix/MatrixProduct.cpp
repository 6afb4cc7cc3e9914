// The matrix products: a * b, Transpose(a) * b and Transpose(a) * a.
//
// Every result element starts at 0.0 and receives its products one at a
// time, k ascending, with one rounding per addition; that is the arithmetic
// of the plain triple loop, so the results are the same bits. What differs is
// only the order in which the elements are visited: the product kernel
// (MatrixKernels.h, bodies in ProductKernels.inc) works through packed blocks
// of both operands with register tiles of the result, and the products with
// a column vector run whole rows.
#include <algorithm>
#include <cstddef>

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

SBKmatrix Product(const SBKmatrix& a, const SBKmatrix& b, const ProductKernels& kernels)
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
        kernels.multiplyAdd(result.Buffer(), p, q, s, StridedOperand{a.Buffer(), q, 1},
                                    StridedOperand{b.Buffer(), s, 1}, false);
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
        kernels.multiplyAdd(r, q, p, s, StridedOperand{a.Buffer(), 1, q},
                                    StridedOperand{b.Buffer(), s, 1}, false);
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
    // The tiles that reach the upper triangle; those wholly below the
    // diagonal are left out.
    kernels.multiplyAdd(r, q, p, q, StridedOperand{a.Buffer(), 1, q},
                                StridedOperand{a.Buffer(), q, 1}, true);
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
