// The fast routines against plain element-by-element loops written here
// through the range-checked accessors: every result must be the same bits.
// The routines whose inner loops run in the vector kernels are checked once
// for each instruction set the processor runs (the others are skipped), with
// that path's kernels handed to them, so every path is compared with the
// plain loops and thereby with each other.
#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "MatrixTestSupport.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace {

// ---------------------------------------------------------------------------
// The plain loops

SBKmatrix plainTranspose(const SBKmatrix& a)
{
    SBKmatrix r(a.GetCols(), a.GetRows());
    for (uint32_t i = 0; i < a.GetRows(); ++i)
        for (uint32_t j = 0; j < a.GetCols(); ++j)
            r(j, i) = a._(i, j);
    return r;
}

SBKmatrix plainProduct(const SBKmatrix& a, const SBKmatrix& b)
{
    SBKmatrix r(a.GetRows(), b.GetCols());
    for (uint32_t i = 0; i < a.GetRows(); ++i)
        for (uint32_t j = 0; j < b.GetCols(); ++j) {
            r(i, j) = 0.0;
            for (uint32_t k = 0; k < a.GetCols(); ++k)
                r(i, j) = a._(i, k) * b._(k, j) + r(i, j);
        }
    return r;
}

SBKmatrix plainSum(const SBKmatrix& m, uint8_t dim)
{
    if (m.IsVector())
        dim = 1;
    if (dim == 1) {
        SBKmatrix r(1, m.GetCols());
        for (uint32_t j = 0; j < m.GetCols(); ++j) {
            r(0, j) = 0.0;
            for (uint32_t i = 0; i < m.GetRows(); ++i)
                r(0, j) = r(0, j) + m._(i, j);
        }
        return r;
    }
    SBKmatrix r(m.GetRows(), 1);
    for (uint32_t i = 0; i < m.GetRows(); ++i) {
        r(i, 0) = 0.0;
        for (uint32_t j = 0; j < m.GetCols(); ++j)
            r(i, 0) = r(i, 0) + m._(i, j);
    }
    return r;
}

double plainDot(const SBKmatrix& a, const SBKmatrix& b)
{
    double s = 0.0;
    for (uint32_t i = 0; i < a.GetRows(); ++i)
        s = s + a._(i, 0) * b._(i, 0);
    return s;
}

template <class F>
SBKmatrix plainMap(const SBKmatrix& m, F f)
{
    SBKmatrix r(m.GetRows(), m.GetCols());
    for (uint32_t i = 0; i < m.GetRows(); ++i)
        for (uint32_t j = 0; j < m.GetCols(); ++j)
            r(i, j) = f(m._(i, j));
    return r;
}

// Gauss-Jordan elimination with full pivoting, step by step.
void plainGaussj(SBKmatrix& a, SBKmatrix& b)
{
    const uint32_t n = a.GetRows();
    const uint32_t m = b.GetCols();
    std::vector<int> mark(n, 0);
    std::vector<uint32_t> indxr(n), indxc(n);
    for (uint32_t i = 0; i < n; ++i) {
        double big = 0.0;
        uint32_t irow = 0, icol = 0;
        for (uint32_t j = 0; j < n; ++j)
            if (mark[j] != 1)
                for (uint32_t k = 0; k < n; ++k)
                    if (mark[k] == 0 && std::fabs(a(j, k)) >= big) {
                        big = std::fabs(a(j, k));
                        irow = j;
                        icol = k;
                    }
        ++mark[icol];
        if (irow != icol) {
            for (uint32_t l = 0; l < n; ++l)
                std::swap(a(irow, l), a(icol, l));
            for (uint32_t l = 0; l < m; ++l)
                std::swap(b(irow, l), b(icol, l));
        }
        indxr[i] = irow;
        indxc[i] = icol;
        EXPECT_NE(a(icol, icol), 0.0) << "test matrix turned out singular";
        const double pivinv = 1.0 / a(icol, icol);
        a(icol, icol) = 1.0;
        for (uint32_t l = 0; l < n; ++l)
            a(icol, l) = a(icol, l) * pivinv;
        for (uint32_t l = 0; l < m; ++l)
            b(icol, l) = b(icol, l) * pivinv;
        for (uint32_t r = 0; r < n; ++r)
            if (r != icol) {
                const double d = a(r, icol);
                a(r, icol) = 0.0;
                for (uint32_t l = 0; l < n; ++l)
                    a(r, l) = a(r, l) - a(icol, l) * d;
                for (uint32_t l = 0; l < m; ++l)
                    b(r, l) = b(r, l) - b(icol, l) * d;
            }
    }
    for (uint32_t l = n; l-- > 0;)
        if (indxr[l] != indxc[l])
            for (uint32_t k = 0; k < n; ++k)
                std::swap(a(k, indxr[l]), a(k, indxc[l]));
}

void plainCholesky(SBKmatrix& a)
{
    const uint32_t n = a.GetRows();
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i; j < n; ++j) {
            double s = a(i, j);
            for (uint32_t k = i; k-- > 0;)
                s = s - a(i, k) * a(j, k);
            if (j == i) {
                ASSERT_GT(s, 0.0) << "test matrix turned out not positive definite";
                a(i, i) = std::sqrt(s);
            } else {
                a(j, i) = s / a(i, i);
            }
        }
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < i; ++j)
            a(j, i) = 0.0;
}

// ---------------------------------------------------------------------------
// Test matrices

// Random numbers from the raw output of the generator, which the standard
// fixes bit for bit (the distributions it leaves to each library).
double unitRandom(std::mt19937_64& rng)  // in [-1, 1)
{
    return std::ldexp(double(rng() >> 11), -52) - 1.0;
}

// Elements of widely spread magnitudes and both signs, with some zeros of
// either sign: any change in the order of the additions, or a sum started
// from its first product instead of 0.0, shows in the bits.
SBKmatrix randomMatrix(uint32_t rows, uint32_t cols, std::mt19937_64& rng)
{
    SBKmatrix m(rows, cols);
    for (size_t i = 0; i < size_t(rows) * cols; ++i) {
        const uint64_t kind = rng() % 20;
        const int exponent = int(rng() % 25) - 12;
        m._(uint32_t(i)) = kind == 0   ? 0.0
                           : kind == 1 ? -0.0
                                       : std::ldexp(unitRandom(rng), exponent);
    }
    return m;
}

// A well-conditioned symmetric positive definite n x n matrix.
SBKmatrix randomSpd(uint32_t n, std::mt19937_64& rng)
{
    SBKmatrix b(n, n);
    for (uint32_t i = 0; i < n * n; ++i)
        b._(i) = unitRandom(rng);
    SBKmatrix a = plainProduct(plainTranspose(b), b);
    for (uint32_t i = 0; i < n; ++i)
        a(i, i) = a(i, i) + n;
    return a;
}

// A strictly diagonally dominant n x n matrix (never singular) whose other
// elements are mostly zeros of either sign: the elimination then subtracts
// many products of zero multipliers, whose signs the element loop keeps.
SBKmatrix sparseDominant(uint32_t n, std::mt19937_64& rng)
{
    SBKmatrix m(n, n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j) {
            const uint64_t kind = rng() % 10;
            const double x = unitRandom(rng);
            if (i == j)
                m(i, j) = (x < 0 ? -1.0 : 1.0) * (n + std::fabs(x));
            else
                m(i, j) = kind < 4 ? 0.0 : kind < 7 ? -0.0 : x;
        }
    return m;
}

// An n x n Hadamard matrix (n a power of two) with random signs on its rows
// and columns: every element has magnitude 1 and the elimination keeps
// producing equal magnitudes, so the greater-or-equal rule decides most
// pivots.
SBKmatrix signedHadamard(uint32_t n, std::mt19937_64& rng)
{
    std::vector<double> rowSign(n), colSign(n);
    for (uint32_t i = 0; i < n; ++i) {
        rowSign[i] = rng() % 2 ? 1.0 : -1.0;
        colSign[i] = rng() % 2 ? 1.0 : -1.0;
    }
    SBKmatrix h(n, n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j) {
            const bool odd = std::bitset<32>(i & j).count() % 2 != 0;
            h(i, j) = (odd ? -1.0 : 1.0) * rowSign[i] * colSign[j];
        }
    return h;
}

// The upper Cholesky factor of a random positive definite matrix, the kind
// of matrix the learning machines invert: zeros below the diagonal, and with
// negative rows (negative signs) pivots whose reciprocal turns the zeros of
// their row into -0.
SBKmatrix upperFactor(uint32_t n, bool negativeRows, std::mt19937_64& rng)
{
    SBKmatrix factor;
    chol(randomSpd(n, rng), factor);
    if (negativeRows)
        for (uint32_t i = 0; i < n; ++i)
            if (rng() % 2 != 0)
                for (uint32_t j = 0; j < n; ++j)
                    factor(i, j) = -factor._(i, j);
    return factor;
}

// sparseDominant with infinite diagonal elements: those pivots come first,
// their reciprocal is zero, and their rows become zeros of both signs.
SBKmatrix infinitePivots(uint32_t n, std::mt19937_64& rng)
{
    SBKmatrix m = sparseDominant(n, rng);
    m(n / 2, n / 2) = std::numeric_limits<double>::infinity();
    m(n / 3, n / 3) = -std::numeric_limits<double>::infinity();
    return m;
}

// An upper factor scaled down to near the smallest normal doubles: the pivot
// search sees ordinary values, but the inverse and the solutions are huge,
// so that skipping a zero multiplier would be wrong wherever a product could
// overflow.
SBKmatrix tinyFactor(uint32_t n, std::mt19937_64& rng)
{
    SBKmatrix factor = upperFactor(n, false, rng);
    for (uint32_t i = 0; i < n * n; ++i)
        factor._(i) = factor._(i) * 0x1p-1015;
    return factor;
}

// A right-hand side with not-a-number and infinite elements, which spread
// through b but never into a.
SBKmatrix nonFiniteRight(uint32_t n, uint32_t m, std::mt19937_64& rng)
{
    SBKmatrix b = randomMatrix(n, m, rng);
    b(n / 2, 0) = std::numeric_limits<double>::quiet_NaN();
    b(n - 1, m - 1) = -std::numeric_limits<double>::infinity();
    return b;
}

struct Shape {
    uint32_t p, q, s;  // a is p x q, b is q x s (or p x s for Transpose(a) * b)
};

// Empty, tiny, non-square, single rows and columns, and sizes that cross the
// register tiles (4 or 8 rows, 4 to 16 columns) and the packed blocks of the
// products (96 or 192 rows, depth 128 or 256, about 2048 columns).
const Shape productShapes[] = {
    {0, 0, 0},   {0, 3, 2},     {2, 0, 3},   {3, 2, 0},      {1, 1, 1},  {1, 7, 1},
    {5, 1, 5},   {2, 3, 2},     {3, 5, 7},   {7, 2, 9},      {6, 4, 1},  {1, 9, 6},
    {9, 13, 11}, {17, 33, 19},  {70, 3, 66}, {301, 131, 1},  {1, 300, 5}, {300, 260, 270},
    {2, 3, 2100},
};

// Runs each test with the kernels of one vector path; skipped where the
// processor does not run it.
class MatrixBitIdentityPathTest : public testing::TestWithParam<VectorPath> {
protected:
    void SetUp() override
    {
        kernels = vectorPathKernels(GetParam());
        if (kernels == nullptr)
            GTEST_SKIP() << "this processor does not run the path";
    }

    const MatrixKernels* kernels = nullptr;
};

std::string pathName(VectorPath path)
{
    switch (path) {
    case VectorPath::Baseline:
        return "Baseline";
    case VectorPath::Avx2:
        return "Avx2";
    case VectorPath::Avx512:
        return "Avx512";
    }
    return "Unknown";
}

std::string testName(const testing::TestParamInfo<VectorPath>& info)
{
    return pathName(info.param);
}

}  // namespace

// How GoogleTest shows a path in its messages.
void PrintTo(VectorPath path, std::ostream* out)
{
    *out << pathName(path);
}

INSTANTIATE_TEST_SUITE_P(VectorPaths, MatrixBitIdentityPathTest,
                         testing::Values(VectorPath::Baseline, VectorPath::Avx2,
                                         VectorPath::Avx512),
                         testName);

TEST(MatrixVectorPathTest, TheRoutinesUseAWiderPathWheneverTheProcessorRunsOne)
{
    // The baseline is always there, each path has a table of its own (the
    // path tests would otherwise compare one path with itself), and the
    // kernels in use are those of the chosen path, which is a wider one
    // whenever the processor runs one.
    const MatrixKernels* baseline = vectorPathKernels(VectorPath::Baseline);
    const MatrixKernels* avx2 = vectorPathKernels(VectorPath::Avx2);
    const MatrixKernels* avx512 = vectorPathKernels(VectorPath::Avx512);
    ASSERT_NE(baseline, nullptr);
    EXPECT_NE(avx2, baseline);
    EXPECT_NE(avx512, baseline);
    if (avx2 != nullptr) {
        EXPECT_NE(avx512, avx2);
    }
    const VectorPath chosen = currentVectorPath();
    EXPECT_EQ(vectorPathKernels(chosen), &matrixKernels());
    EXPECT_EQ(chosen != VectorPath::Baseline, avx2 != nullptr || avx512 != nullptr)
        << pathName(chosen);
}

TEST_P(MatrixBitIdentityPathTest, ProductsMatchTheTripleLoop)
{
    std::mt19937_64 rng(1);
    for (const Shape& shape : productShapes) {
        SCOPED_TRACE(testing::Message() << shape.p << " x " << shape.q << " x " << shape.s);
        const SBKmatrix a = randomMatrix(shape.p, shape.q, rng);
        const SBKmatrix b = randomMatrix(shape.q, shape.s, rng);
        const ProductKernels& k = kernels->product;
        EXPECT_TRUE(sameBits(Product(a, b, k), plainProduct(a, b)));
        // Transpose(a) * b and Transpose(a) * a, with a taken as p x q.
        const SBKmatrix c = randomMatrix(shape.p, shape.s, rng);
        const SBKmatrix at = plainTranspose(a);
        EXPECT_TRUE(sameBits(TransposeProduct(a, c, k), plainProduct(at, c)));
        EXPECT_TRUE(sameBits(GramProduct(a, k), plainProduct(at, a)));
        EXPECT_TRUE(sameBits(GramProduct(b, k), plainProduct(plainTranspose(b), b)));
    }
}

TEST(MatrixBitIdentityTest, ShapesReductionsAndElementWiseMatchThePlainLoops)
{
    std::mt19937_64 rng(2);
    const Shape shapes[] = {{0, 0, 0},   {0, 4, 0},   {4, 0, 0},   {1, 1, 0},
                            {1, 6, 0},   {6, 1, 0},   {3, 5, 0},   {2, 2, 0},
                            {33, 33, 0}, {70, 70, 0}, {33, 70, 0}, {300, 41, 0}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.p << " x " << shape.q);
        const SBKmatrix m = randomMatrix(shape.p, shape.q, rng);
        const SBKmatrix other = randomMatrix(shape.p, shape.q, rng);
        EXPECT_TRUE(sameBits(m.Transpose(), plainTranspose(m)));
        SBKmatrix self = m;
        const double* buffer = self.Buffer();
        EXPECT_TRUE(sameBits(self.TransposeSelf(), plainTranspose(m)));
        if (m.IsSquare()) {
            EXPECT_EQ(self.Buffer(), buffer);  // in place
        }
        for (uint8_t dim : {uint8_t(1), uint8_t(2), uint8_t(0)}) {
            SCOPED_TRACE(int(dim));
            EXPECT_TRUE(sameBits(sum(m, dim), plainSum(m, dim)));
        }
        SBKmatrix plainPlus(m.GetRows(), m.GetCols()), plainMinus(m.GetRows(), m.GetCols());
        for (uint32_t i = 0; i < m.GetRows() * m.GetCols(); ++i) {
            plainPlus._(i) = m._(i) + other._(i);
            plainMinus._(i) = m._(i) - other._(i);
        }
        EXPECT_TRUE(sameBits(m + other, plainPlus));
        EXPECT_TRUE(sameBits(m - other, plainMinus));
        SBKmatrix added = m;
        EXPECT_TRUE(sameBits(added += other, plainPlus));
        SBKmatrix difference = m;
        EXPECT_TRUE(sameBits(difference -= other, plainMinus));

        const double s = -0.3;
        const SBKmatrix scaled = plainMap(m, [s](double x) { return x * s; });
        EXPECT_TRUE(sameBits(s * m, scaled));
        EXPECT_TRUE(sameBits(m * s, scaled));
        SBKmatrix scaledInPlace = m;
        EXPECT_TRUE(sameBits(scaledInPlace *= s, scaled));
        const SBKmatrix divided = plainMap(m, [](double x) { return x * (1.0 / 3.0); });
        EXPECT_TRUE(sameBits(m / 3.0, divided));
        SBKmatrix dividedInPlace = m;
        EXPECT_TRUE(sameBits(dividedInPlace /= 3.0, divided));

        // Logarithms of negative values and of zeros included: whatever the
        // platform returns must pass through unchanged.
        EXPECT_TRUE(sameBits(log(m), plainMap(m, [](double x) { return std::log(x); })));
        EXPECT_TRUE(sameBits(pow(m, 2.0), plainMap(m, [](double x) { return x * x; })));
        for (double p : {0.5, 3.0, -1.5}) {
            SCOPED_TRACE(p);
            EXPECT_TRUE(
                sameBits(pow(m, p), plainMap(m, [p](double x) { return std::pow(x, p); })));
        }
        EXPECT_TRUE(sameBits(sigmoid(m), plainMap(m, [](double x) {
                                 return 1.0 / (std::exp(-x) + 1.0);
                             })));
    }
}

TEST(MatrixBitIdentityTest, DotAndSquaredNormMatchThePlainLoop)
{
    std::mt19937_64 rng(3);
    for (uint32_t n : {0u, 1u, 2u, 7u, 300u}) {
        SCOPED_TRACE(n);
        const SBKmatrix a = randomMatrix(n, 1, rng);
        const SBKmatrix b = randomMatrix(n, 1, rng);
        const double fast = Dot(a, b);
        const double plain = plainDot(a, b);
        EXPECT_EQ(std::memcmp(&fast, &plain, sizeof(double)), 0);
        const double norm = a.SquaredNorm();
        const double plainNorm = plainDot(a, a);
        EXPECT_EQ(std::memcmp(&norm, &plainNorm, sizeof(double)), 0);
    }
}

TEST_P(MatrixBitIdentityPathTest, GaussjMatchesTheStepByStepElimination)
{
    std::mt19937_64 rng(4);
    struct Case {
        const char* kind;
        uint32_t n, m;
    };
    // Sizes on both sides of the 32 passes that rows may owe before all of
    // them catch up, and of the column tiles; right-hand sides with no, one
    // and more columns than a tile.
    const Case cases[] = {{"spd", 1, 0},       {"spd", 1, 1},        {"spd", 2, 0},
                          {"spd", 3, 2},       {"spd", 5, 1},        {"spd", 31, 0},
                          {"spd", 32, 1},      {"spd", 33, 0},       {"spd", 33, 3},
                          {"spd", 65, 0},      {"spd", 100, 70},     {"spd", 200, 0},
                          {"spd", 200, 2},     {"hadamard", 2, 0},   {"hadamard", 4, 1},
                          {"hadamard", 8, 0},  {"hadamard", 16, 2},  {"hadamard", 64, 0},
                          {"hadamard", 64, 3}, {"hadamard", 128, 1}, {"random", 6, 2},
                          {"random", 40, 1},   {"random", 90, 0},    {"sparse", 5, 1},
                          {"sparse", 30, 2},   {"sparse", 100, 3},   {"sparse", 150, 0},
                          {"infinite", 7, 1},  {"infinite", 40, 2},  {"nonfinite right", 40, 3},
                          {"nonfinite right", 100, 2}, {"tiny factor", 6, 2},
                          {"tiny factor", 40, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.n << " x " << c.n << ", rhs "
                                        << c.m);
        const std::string kind = c.kind;
        const SBKmatrix a = kind == "spd"        ? randomSpd(c.n, rng)
                            : kind == "hadamard" ? signedHadamard(c.n, rng)
                            : kind == "sparse" || kind == "nonfinite right"
                                ? sparseDominant(c.n, rng)
                            : kind == "infinite"    ? infinitePivots(c.n, rng)
                            : kind == "tiny factor" ? tinyFactor(c.n, rng)
                                                 : randomMatrix(c.n, c.n, rng);
        const SBKmatrix b =
            kind == "nonfinite right" ? nonFiniteRight(c.n, c.m, rng) : randomMatrix(c.n, c.m, rng);
        SBKmatrix fastA = a, fastB = b, plainA = a, plainB = b;
        gaussj(fastA, fastB, kernels->gaussJordan);
        plainGaussj(plainA, plainB);
        EXPECT_TRUE(sameBits(fastA, plainA));
        EXPECT_TRUE(sameBits(fastB, plainB));
        if (c.m == 0) {
            SBKmatrix inverse = a;
            inv(inverse, kernels->gaussJordan);
            EXPECT_TRUE(sameBits(inverse, plainA));
        }
    }
}

TEST_P(MatrixBitIdentityPathTest, GaussjLeavesColumnsAndRowsBeyondTheSystemAlone)
{
    // a with more columns than rows and b with more rows than a: the element
    // loop never reaches past n, and neither may the fast one.
    std::mt19937_64 rng(5);
    SBKmatrix a(7, 10);
    const SBKmatrix spd = randomSpd(7, rng);
    const SBKmatrix extra = randomMatrix(7, 3, rng);
    for (uint32_t i = 0; i < 7; ++i)
        for (uint32_t j = 0; j < 10; ++j)
            a(i, j) = j < 7 ? spd._(i, j) : extra._(i, j - 7);
    const SBKmatrix b = randomMatrix(9, 2, rng);
    SBKmatrix fastA = a, fastB = b, plainA = a, plainB = b;
    gaussj(fastA, fastB, kernels->gaussJordan);
    plainGaussj(plainA, plainB);
    EXPECT_TRUE(sameBits(fastA, plainA));
    EXPECT_TRUE(sameBits(fastB, plainB));
}

TEST_P(MatrixBitIdentityPathTest, InverseOfACholeskyFactorMatchesTheElimination)
{
    // The learning machines invert upper triangular factors (and solve with
    // their transposes): most of the elements are zero, and many rows owe
    // only passes with a zero multiplier or have zeros where a pivot row
    // has its elements.
    std::mt19937_64 rng(6);
    for (uint32_t n : {1u, 2u, 9u, 33u, 120u, 200u}) {
        for (bool negativeRows : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (negativeRows ? " with negative rows" : ""));
            const SBKmatrix factor = upperFactor(n, negativeRows, rng);
            SBKmatrix fast = factor, plain = factor, none(n, 0);
            inv(fast, kernels->gaussJordan);
            plainGaussj(plain, none);
            EXPECT_TRUE(sameBits(fast, plain));
            // The lower triangular transpose with one and with several
            // right-hand sides.
            for (uint32_t m : {1u, 5u}) {
                const SBKmatrix lower = plainTranspose(factor);
                const SBKmatrix b = randomMatrix(n, m, rng);
                SBKmatrix fastA = lower, fastB = b, plainA = lower, plainB = b;
                gaussj(fastA, fastB, kernels->gaussJordan);
                plainGaussj(plainA, plainB);
                EXPECT_TRUE(sameBits(fastA, plainA));
                EXPECT_TRUE(sameBits(fastB, plainB));
            }
        }
    }
}

TEST_P(MatrixBitIdentityPathTest, GaussjSolveGivesTheRightHandSideOfGaussj)
{
    // Solving only leaves out the pivoted columns of a; b must not notice.
    // The families of the gaussj tests, the triangular factors the learning
    // machines solve with among them, at sizes on both sides of the 32 kept
    // passes, the column tiles (16, 32 or 64) and the blocks of 8 columns.
    std::mt19937_64 rng(8);
    struct Case {
        const char* kind;
        uint32_t n, m;
    };
    const Case cases[] = {
        {"spd", 1, 1},          {"spd", 2, 0},          {"spd", 7, 5},
        {"spd", 33, 1},         {"spd", 65, 5},         {"spd", 130, 2},
        {"hadamard", 4, 1},     {"hadamard", 16, 5},    {"hadamard", 64, 1},
        {"random", 6, 2},       {"random", 40, 1},      {"sparse", 9, 1},
        {"sparse", 100, 5},     {"infinite", 7, 1},     {"infinite", 40, 5},
        {"nonfinite right", 40, 3}, {"nonfinite right", 100, 1}, {"tiny factor", 40, 2},
        {"lower", 1, 1},        {"lower", 8, 1},        {"lower", 17, 5},
        {"lower", 31, 1},       {"lower", 32, 0},       {"lower", 33, 1},
        {"lower", 64, 5},       {"lower", 65, 1},       {"lower", 200, 1},
        {"lower negative", 9, 1}, {"lower negative", 33, 5}, {"lower negative", 120, 1},
        {"upper", 33, 1},       {"upper", 120, 5},      {"upper negative", 65, 1},
        {"upper negative", 200, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.n << " x " << c.n << ", rhs "
                                        << c.m);
        const std::string kind = c.kind;
        const bool negative = kind == "lower negative" || kind == "upper negative";
        const SBKmatrix a = kind == "spd"        ? randomSpd(c.n, rng)
                            : kind == "hadamard" ? signedHadamard(c.n, rng)
                            : kind == "sparse" || kind == "nonfinite right"
                                ? sparseDominant(c.n, rng)
                            : kind == "infinite"    ? infinitePivots(c.n, rng)
                            : kind == "tiny factor" ? tinyFactor(c.n, rng)
                            : kind == "lower" || kind == "lower negative"
                                ? plainTranspose(upperFactor(c.n, negative, rng))
                            : kind == "upper" || kind == "upper negative"
                                ? upperFactor(c.n, negative, rng)
                                : randomMatrix(c.n, c.n, rng);
        const SBKmatrix b = kind == "nonfinite right" && c.m != 0 ? nonFiniteRight(c.n, c.m, rng)
                                                                 : randomMatrix(c.n, c.m, rng);
        SBKmatrix fullA = a, fullB = b, solveA = a, solveB = b;
        gaussj(fullA, fullB, kernels->gaussJordan);
        gaussjSolve(solveA, solveB, kernels->gaussJordan);
        EXPECT_TRUE(sameBits(solveB, fullB));
        EXPECT_EQ(solveA.GetRows(), a.GetRows());
        EXPECT_EQ(solveA.GetCols(), a.GetCols());
    }
}

TEST_P(MatrixBitIdentityPathTest, GaussjSolveLeavesColumnsAndRowsBeyondTheSystemAlone)
{
    std::mt19937_64 rng(9);
    SBKmatrix a(7, 10);
    const SBKmatrix spd = randomSpd(7, rng);
    const SBKmatrix extra = randomMatrix(7, 3, rng);
    for (uint32_t i = 0; i < 7; ++i)
        for (uint32_t j = 0; j < 10; ++j)
            a(i, j) = j < 7 ? spd._(i, j) : extra._(i, j - 7);
    const SBKmatrix b = randomMatrix(9, 2, rng);
    SBKmatrix fullA = a, fullB = b, solveA = a, solveB = b;
    gaussj(fullA, fullB, kernels->gaussJordan);
    gaussjSolve(solveA, solveB, kernels->gaussJordan);
    EXPECT_TRUE(sameBits(solveB, fullB));
    for (uint32_t i = 0; i < 7; ++i)
        for (uint32_t j = 7; j < 10; ++j)
            EXPECT_EQ(solveA._(i, j), a._(i, j));
}

TEST_P(MatrixBitIdentityPathTest, CholeskyAndCholMatchTheElementLoop)
{
    // Sizes on both sides of the column strips (16, 32 or 64 columns).
    std::mt19937_64 rng(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u,
                       129u, 200u, 301u}) {
        SCOPED_TRACE(n);
        SBKmatrix a = randomSpd(n, rng);
        // The strict lower triangle is never read: not-a-number there must
        // not show anywhere.
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < i; ++j)
                a(i, j) = nan;
        SBKmatrix fast = a, plain = a;
        cholesky(fast, kernels->cholesky);
        plainCholesky(plain);
        EXPECT_TRUE(sameBits(fast, plain));
        SBKmatrix upper(1, 1);
        EXPECT_EQ(&chol(a, upper, kernels->cholesky), &upper);
        EXPECT_TRUE(sameBits(upper, plainTranspose(plain)));
    }
}
