// Gauss-Jordan elimination with full pivoting, inversion, and the Cholesky
// factorisation.
//
// Both routines check their arguments once and then work on the raw
// buffers, operation for operation in the order of the plain element loops:
// the bits of every result are those of the element-by-element algorithm.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "matrix/Fatal.h"
#include "matrix/SBKmatrix.h"

namespace {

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

// The row operations below are not inlined, so that the restrict promises
// hold for certain and the loops vectorise wherever they are called.

// r[j] := r[j] - x[j] * c for j < n.
[[gnu::noinline]] void subtractScaled(double* __restrict r, const double* __restrict x, double c,
                                      size_t n)
{
    inFours(n, [=](size_t t) { r[t] = r[t] - x[t] * c; });
}

// Four terms per element, subtracted in the order 0, 1, 2, 3.
[[gnu::noinline]] void subtractScaled4(double* __restrict r, const double* __restrict x0,
                                       const double* __restrict x1, const double* __restrict x2,
                                       const double* __restrict x3, double c0, double c1,
                                       double c2, double c3, size_t n)
{
    inFours(n, [=](size_t t) {
        r[t] = (((r[t] - c0 * x0[t]) - c1 * x1[t]) - c2 * x2[t]) - c3 * x3[t];
    });
}

[[gnu::noinline]] void scaleRow(double* __restrict r, double c, size_t n)
{
    inFours(n, [=](size_t t) { r[t] = r[t] * c; });
}

[[gnu::noinline]] void divideRow(double* __restrict r, double d, size_t n)
{
    inFours(n, [=](size_t t) { r[t] = r[t] / d; });
}

inline void swapRows(double* __restrict x, double* __restrict y, size_t n)
{
    for (size_t j = 0; j < n; ++j)
        std::swap(x[j], y[j]);
}

// The pivot candidate of one row: the largest magnitude among the columns
// listed in open, with the position in open of the last column that has it
// (greater-or-equal, as the row-major scan). -1.0 when every one of them is
// not a number, which never compares.
inline double rowCandidate(const double* row, const size_t* open, size_t count,
                           size_t& position)
{
    double big = -1.0;
    for (size_t kk = 0; kk < count; ++kk) {
        const double v = std::fabs(row[open[kk]]);
        if (v >= big) {
            big = v;
            position = kk;
        }
    }
    return big;
}

[[noreturn]] void singular()
{
    fatalError("Singular Matrix in gaussj");
}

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

// Replaces the upper triangle (diagonal included) of the n x n row-major
// matrix a by the upper factor R = L^T, reading only that triangle; the
// strict lower triangle is left as it was.
//
// Row i of R is the whole chain of the element loop for every j >= i at
// once: s_j starts at a(i, j) and loses L(i, k) * L(j, k) = R(k, i) * R(k, j)
// for k from i - 1 down to 0. Rows k < i of R are final by then, and row k
// from column i on is contiguous, so each step is one vector operation over
// the row. Four steps of k share one pass over the row.
void factorUpper(double* a, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        double* s = a + i * n + i;  // s[t] is element (i, i + t)
        const size_t length = n - i;
        size_t k = i;
        for (; k >= 4; k -= 4) {
            const double* r0 = a + (k - 1) * n + i;
            const double* r1 = r0 - n;
            const double* r2 = r1 - n;
            const double* r3 = r2 - n;
            subtractScaled4(s, r0, r1, r2, r3, r0[0], r1[0], r2[0], r3[0], length);
        }
        while (k > 0) {
            --k;
            const double* rk = a + k * n + i;
            subtractScaled(s, rk, rk[0], length);
        }
        if (!(s[0] > 0.0))
            notPositiveDefinite();
        const double d = std::sqrt(s[0]);
        s[0] = d;
        divideRow(s + 1, d, length - 1);
    }
}

}  // namespace

void gaussj(SBKmatrix& a, SBKmatrix& b)
{
    const size_t n = a.GetRows();
    const size_t m = b.GetCols();
    if (n == 0)
        return;
    // The first pivot search reads every column of row 0 below n: with fewer
    // columns it meets the missing one and stops through the accessor. Columns
    // at n and beyond are never touched.
    if (a.GetCols() < n)
        a(0, a.GetCols());
    // A right-hand side with columns but too few rows is met out of range in
    // the first pass (the row swap, the scaling or the elimination reach every
    // row); one with no columns is never touched.
    const bool shortRightSide = m != 0 && b.GetRows() < n;
    const size_t aStride = a.GetCols();
    double* A = a.Buffer();
    double* B = b.Buffer();

    // The pivot row and column of each pass, and the indices whose pivot mark
    // is still 0, ascending. Marks only ever go from 0 to 1 (a pass without
    // pivot stops), so these are both the rows whose mark is not 1 and the
    // columns whose mark is 0: the rows and columns the pivot search scans.
    // For each open row its pivot candidate (see rowCandidate), and whether
    // it is open.
    std::unique_ptr<size_t[]> work(new (std::nothrow) size_t[4 * n]);
    std::unique_ptr<double[]> rowBest(new (std::nothrow) double[n]);
    std::unique_ptr<bool[]> isOpen(new (std::nothrow) bool[n]);
    if (!work || !rowBest || !isOpen)
        fatalError("Cannot Allocate Work Arrays in gaussj");
    size_t* pivotRow = work.get();
    size_t* pivotCol = pivotRow + n;
    size_t* open = pivotCol + n;
    size_t* rowBestPosition = open + n;
    for (size_t j = 0; j < n; ++j) {
        open[j] = j;
        isOpen[j] = true;
    }
    for (size_t j = 0; j < n; ++j)
        rowBest[j] = rowCandidate(A + j * aStride, open, n, rowBestPosition[j]);

    for (size_t pass = 0; pass < n; ++pass) {
        // Pivot search over the open rows, ascending, from their candidates:
        // the same element as the row-major scan of every open element.
        const size_t openCount = n - pass;
        double big = 0.0;
        bool found = false;
        size_t irow = 0;
        size_t colPosition = 0;  // of the pivot column in open
        for (size_t jj = 0; jj < openCount; ++jj) {
            const size_t j = open[jj];
            if (rowBest[j] >= big) {
                big = rowBest[j];
                irow = j;
                colPosition = rowBestPosition[j];
                found = true;
            }
        }
        if (!found)
            singular();
        // The pivot column's mark becomes 1.
        const size_t icol = open[colPosition];
        std::copy(open + colPosition + 1, open + openCount, open + colPosition);
        isOpen[icol] = false;

        if (shortRightSide) {
            // Only the row swap comes before the singular test; if it stays
            // inside b, a zero pivot stops first, else b's rows run out.
            const bool swapInside = irow == icol || std::max(irow, icol) < b.GetRows();
            if (swapInside && big == 0.0)
                singular();
            b(b.GetRows(), 0);
        }

        if (irow != icol) {
            swapRows(A + irow * aStride, A + icol * aStride, n);
            if (m != 0)
                swapRows(B + irow * m, B + icol * m, m);
        }
        pivotRow[pass] = irow;
        pivotCol[pass] = icol;

        double* pivotA = A + icol * aStride;
        double* pivotB = B + icol * m;
        if (pivotA[icol] == 0.0)
            singular();
        const double pivinv = 1.0 / pivotA[icol];
        pivotA[icol] = 1.0;
        scaleRow(pivotA, pivinv, n);
        if (m != 0)
            scaleRow(pivotB, pivinv, m);

        for (size_t r = 0; r < n; ++r) {
            if (r == icol)
                continue;
            double* rowA = A + r * aStride;
            const double d = rowA[icol];
            rowA[icol] = 0.0;
            subtractScaled(rowA, pivotA, d, n);
            if (m != 0)
                subtractScaled(B + r * m, pivotB, d, m);
            // The next pass searches the open rows; this one is in cache now.
            if (isOpen[r])
                rowBest[r] = rowCandidate(rowA, open, openCount - 1, rowBestPosition[r]);
        }
    }

    // Undo the column permutation, last pass first.
    for (size_t pass = n; pass-- > 0;) {
        const size_t c1 = pivotRow[pass];
        const size_t c2 = pivotCol[pass];
        if (c1 == c2)
            continue;
        for (size_t r = 0; r < n; ++r) {
            double* row = A + r * aStride;
            std::swap(row[c1], row[c2]);
        }
    }
}

void inv(SBKmatrix& a)
{
    SBKmatrix none(a.GetRows(), 0);
    gaussj(a, none);
}

void cholesky(SBKmatrix& a)
{
    requireSquare(a);
    const size_t n = a.GetRows();
    double* A = a.Buffer();
    factorUpper(A, n);
    // L := R^T into the lower triangle, zeros above the diagonal; tiled so
    // that the column-wise writes stay in cache.
    const size_t tile = 32;
    for (size_t i0 = 0; i0 < n; i0 += tile) {
        const size_t i1 = std::min(n, i0 + tile);
        for (size_t j0 = i0; j0 < n; j0 += tile) {
            const size_t j1 = std::min(n, j0 + tile);
            for (size_t i = i0; i < i1; ++i)
                for (size_t j = std::max(j0, i + 1); j < j1; ++j) {
                    A[j * n + i] = A[i * n + j];
                    A[i * n + j] = 0.0;
                }
        }
    }
}

SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r)
{
    // Copy, factor, transpose: factoring into the upper triangle gives the
    // transposed factor directly, with zeros below the diagonal.
    r = a;
    requireSquare(r);
    const size_t n = r.GetRows();
    double* R = r.Buffer();
    factorUpper(R, n);
    for (size_t i = 1; i < n; ++i)
        std::fill(R + i * n, R + i * n + i, 0.0);
    return r;
}
