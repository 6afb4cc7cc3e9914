// Gauss-Jordan elimination with full pivoting (gaussj), the solution alone
// (gaussjSolve) and the inverse (inv): the argument checks and the pass loop
// over the elimination engine of Elimination.h.
//
// The arguments are checked once; then the engine works on the raw buffers.
// Every element receives exactly the operations of the plain element loop,
// in its order, so the results are the same bits; what the engine changes
// is when each element receives them (and, where that is provably the same
// bits, that a subtraction of an exact zero is left out).
#include <algorithm>
#include <cstddef>

#include "sbk/matrix/Elimination.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

namespace {

// The passes of gaussj on a and b; solving only, the pivoted columns of a
// are left out and a ends up as work space.
void eliminateAll(SBKmatrix& a, SBKmatrix& b, bool solveOnly, const GaussJordanKernels& kernels)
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
    // row); one with no columns is never touched. The first pass stops either
    // way, so b takes no part before.
    const bool shortRightSide = m != 0 && b.GetRows() < n;
    Elimination elimination(kernels, a.Buffer(), a.GetCols(), b.Buffer(), shortRightSide ? 0 : m,
                            n, solveOnly);

    for (size_t pass = 0; pass < n; ++pass) {
        size_t irow = 0, icol = 0;
        double big = 0.0;
        if (!elimination.search(pass, irow, icol, big))
            singularMatrix();
        if (shortRightSide) {
            // Only the row swap comes before the singular test; if it stays
            // inside b, a zero pivot stops first, else b's rows run out.
            const bool swapInside = irow == icol || std::max(irow, icol) < b.GetRows();
            if (swapInside && big == 0.0)
                singularMatrix();
            b(b.GetRows(), 0);
        }
        elimination.eliminate(pass, irow, icol);
    }
    if (!solveOnly)
        elimination.unscramble();
}

}  // namespace

void gaussj(SBKmatrix& a, SBKmatrix& b, const GaussJordanKernels& kernels)
{
    eliminateAll(a, b, false, kernels);
}

void gaussjSolve(SBKmatrix& a, SBKmatrix& b, const GaussJordanKernels& kernels)
{
    eliminateAll(a, b, true, kernels);
}

void inv(SBKmatrix& a, const GaussJordanKernels& kernels)
{
    SBKmatrix none(a.GetRows(), 0);
    gaussj(a, none, kernels);
}

void gaussj(SBKmatrix& a, SBKmatrix& b)
{
    gaussj(a, b, matrixKernels().gaussJordan);
}

void gaussjSolve(SBKmatrix& a, SBKmatrix& b)
{
    gaussjSolve(a, b, matrixKernels().gaussJordan);
}

void inv(SBKmatrix& a)
{
    inv(a, matrixKernels().gaussJordan);
}

} // namespace sbk
