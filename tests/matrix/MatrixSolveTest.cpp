// gaussj, inv, cholesky and chol on hand-worked systems, and the properties
// that tie them together (A * inv(A) = I, L * L^T = A, R^T * R = A).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "MatrixTestSupport.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace {

// The largest |x(i, j) - y(i, j)|; the counts must agree.
double maxDifference(const SBKmatrix& x, const SBKmatrix& y)
{
    // Callers pass matrices of equal counts, since the loop below takes its range from x and uses
    // the same linear index for both.
    EXPECT_EQ(x.GetRows(), y.GetRows());
    EXPECT_EQ(x.GetCols(), y.GetCols());
    double worst = 0.0;
    for (uint32_t i = 0; i < x.GetRows() * x.GetCols(); ++i)
        worst = std::fmax(worst, std::fabs(x._(i) - y._(i)));
    return worst;
}

// Expands an n x 1 column of ones with diag, which places element i at (i, i) and zeros elsewhere.
SBKmatrix identity(uint32_t n)
{
    SBKmatrix ones(n, 1);
    ones.Fill(1.0);
    return diag(ones);
}

// The Gram product of a square b is symmetric and has no negative eigenvalue; adding n times the
// identity lifts them all to at least n. With elements of b in [-1, 1) the largest is at most n *
// n + n, so the condition number stays within n + 1, 61 for n = 60. The tight tolerances below
// rest on that. The generator comes by reference, so successive calls draw different matrices.
SBKmatrix randomSpd(uint32_t n, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    SBKmatrix b(n, n);
    for (uint32_t i = 0; i < n * n; ++i)
        b._(i) = u(rng);
    return GramProduct(b) + double(n) * identity(n);
}

}  // namespace

// gaussj overwrites its first argument with the inverse and its second with the solution; inv must
// leave the same inverse. Each determinant in the table is a power of two in magnitude, such as
// -0.0625 in the first case, so the results are exact in binary and can be compared bit by bit.
TEST(MatrixSolveTest, GaussjHandWorked)
{
    struct {
        const char* name;
        SBKmatrix a, b, inverse, solution;
    } const cases[] = {
        {"pivots by the greater-or-equal rule", makeMatrix(2, 2, {0.5, 0.25, 0.25, 0}),
         SBKmatrix(2, 0), makeMatrix(2, 2, {0, 4, 4, -8}), SBKmatrix(2, 0)},
        {"a swap of rows and columns", makeMatrix(2, 2, {0, 1, 1, 0}), SBKmatrix(2, 0),
         makeMatrix(2, 2, {0, 1, 1, 0}), SBKmatrix(2, 0)},
        {"a diagonal system", makeMatrix(2, 2, {2, 0, 0, 4}), makeMatrix(2, 1, {2, 8}),
         makeMatrix(2, 2, {0.5, 0, 0, 0.25}), makeMatrix(2, 1, {1, 2})},
        {"two right-hand sides", makeMatrix(2, 2, {1, 1, 0, 2}),
         makeMatrix(2, 2, {3, 1, 4, -2}), makeMatrix(2, 2, {1, -0.5, 0, 0.5}),
         makeMatrix(2, 2, {1, 2, 2, -1})},
        {"a permutation", makeMatrix(3, 3, {0, 0, 2, 4, 0, 0, 0, 8, 0}),
         makeMatrix(3, 1, {2, 4, 8}),
         makeMatrix(3, 3, {0, 0.25, 0, 0, 0, 0.125, 0.5, 0, 0}), makeMatrix(3, 1, {1, 1, 1})},
        {"one by one", makeMatrix(1, 1, {-4}), makeMatrix(1, 1, {2}), makeMatrix(1, 1, {-0.25}),
         makeMatrix(1, 1, {-0.5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Working copies, because gaussj writes over both arguments and c.a is needed again for
        // inv.
        SBKmatrix a = c.a, b = c.b;
        gaussj(a, b);
        EXPECT_TRUE(sameBits(a, c.inverse)) << a;
        EXPECT_TRUE(sameBits(b, c.solution)) << b;
        SBKmatrix inverse = c.a;
        inv(inverse);
        EXPECT_TRUE(sameBits(inverse, c.inverse)) << inverse;
    }
}

// Picks x first and derives b = a * x, so the right answer is known without a second solver.
TEST(MatrixSolveTest, GaussjSolvesAndInverts)
{
    std::mt19937_64 rng(11);
    for (uint32_t n : {1u, 3u, 10u, 60u}) {
        SCOPED_TRACE(n);
        const SBKmatrix a = randomSpd(n, rng);
        SBKmatrix x(n, 2);
        // Cycles through the whole numbers -3 to 3: index 0 gives -3, index 6 gives 3 and index 7
        // starts again at -3.
        for (uint32_t i = 0; i < 2 * n; ++i)
            x._(i) = double(i % 7) - 3.0;
        SBKmatrix inverse = a, b = a * x;
        gaussj(inverse, b);
        // Only the copy was overwritten, so a still holds the system that was inverted.
        EXPECT_LT(maxDifference(a * inverse, identity(n)), 1e-12);
        EXPECT_LT(maxDifference(b, x), 1e-12);
    }
}

TEST(MatrixSolveTest, CallsThatTouchNothingOutOfRangeRunThrough)
{
    // Empty systems.
    SBKmatrix empty, none;
    gaussj(empty, none);
    inv(empty);
    EXPECT_EQ(empty.GetRows(), 0u);
    SBKmatrix emptyRows(0, 0), rhs(0, 4);
    gaussj(emptyRows, rhs);
    // The four columns survive although there is no row to solve.
    EXPECT_EQ(rhs.GetCols(), 4u);

    // A right-hand side without columns is never touched, whatever its rows.
    SBKmatrix a = makeMatrix(2, 2, {2, 0, 0, 4});
    SBKmatrix noColumns;
    gaussj(a, noColumns);
    EXPECT_TRUE(sameBits(a, makeMatrix(2, 2, {0.5, 0, 0, 0.25})));

    // Columns beyond the row count are never touched.
    SBKmatrix wide = makeMatrix(2, 3, {2, 0, 7, 0, 4, 9});
    // Inverts the leading 2 x 2 block only; 7 and 9 in the third column stay as they were.
    inv(wide);
    EXPECT_TRUE(sameBits(wide, makeMatrix(2, 3, {0.5, 0, 7, 0, 0.25, 9})));

    // Neither are right-hand-side rows beyond it.
    SBKmatrix d = makeMatrix(2, 2, {2, 0, 0, 4});
    SBKmatrix tall = makeMatrix(3, 1, {2, 8, 5});
    gaussj(d, tall);
    EXPECT_TRUE(sameBits(tall, makeMatrix(3, 1, {1, 2, 5})));
}

// cholesky turns its argument into the lower factor with zeros above the diagonal, and chol writes
// the transpose of that factor into its second argument. For {4, 2, 2, 3} the steps are sqrt(4) =
// 2, 2 / 2 = 1 and sqrt(3 - 1 * 1) = sqrt(2).
TEST(MatrixSolveTest, CholeskyHandWorked)
{
    const double root2 = std::sqrt(2.0);
    struct {
        const char* name;
        SBKmatrix a, lower;
    } const cases[] = {
        {"two by two", makeMatrix(2, 2, {4, 2, 2, 3}), makeMatrix(2, 2, {2, 0, 1, root2})},
        {"the lower triangle is never read", makeMatrix(2, 2, {4, 2, 99, 3}),
         makeMatrix(2, 2, {2, 0, 1, root2})},
        {"three by three", makeMatrix(3, 3, {4, 2, -2, 2, 10, 5, -2, 5, 21}),
         makeMatrix(3, 3, {2, 0, 0, 1, 3, 0, -1, 2, 4})},
        {"one by one", makeMatrix(1, 1, {9}), makeMatrix(1, 1, {3})},
        {"empty", SBKmatrix(0, 0), SBKmatrix(0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SBKmatrix l = c.a;
        cholesky(l);
        EXPECT_TRUE(sameBits(l, c.lower)) << l;
        // Starts with the wrong counts and stale elements, so chol has to replace both.
        SBKmatrix r = makeMatrix(1, 2, {5, 5});
        EXPECT_EQ(&chol(c.a, r), &r);
        EXPECT_TRUE(sameBits(r, c.lower.Transpose())) << r;
    }
}

TEST(MatrixSolveTest, FactorsReproduceTheMatrix)
{
    std::mt19937_64 rng(12);
    for (uint32_t n : {1u, 2u, 7u, 50u}) {
        SCOPED_TRACE(n);
        const SBKmatrix a = randomSpd(n, rng);
        SBKmatrix l = a;
        cholesky(l);
        // The bound grows with n because the elements of a do: its diagonal can reach 2n.
        EXPECT_LT(maxDifference(l * l.Transpose(), a), 1e-12 * n);
        SBKmatrix r;
        chol(a, r);
        EXPECT_LT(maxDifference(TransposeProduct(r, r), a), 1e-12 * n);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < i; ++j) {
                // Exact zeros are required in the unused triangle, not merely small values, as
                // code that reads the full matrix relies on them.
                EXPECT_EQ(l(j, i), 0.0);
                EXPECT_EQ(r(i, j), 0.0);
            }
        // The learners' use: the inverse of the factor.
        SBKmatrix s = r;
        inv(s);
        EXPECT_LT(maxDifference(r * s, identity(n)), 1e-12 * n);
    }
}
