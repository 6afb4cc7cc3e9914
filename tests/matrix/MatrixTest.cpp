// Storage, element access, arithmetic, shapes, reductions, element-wise
// functions and text output of SBKmatrix, on small hand-worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "MatrixTestSupport.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

// A default-constructed matrix is 0 x 0 and has no buffer, while one with elements has one.
TEST(MatrixTest, ConstructionAndCounts)
{
    const SBKmatrix empty;
    EXPECT_EQ(empty.GetRows(), 0u);
    EXPECT_EQ(empty.GetCols(), 0u);
    EXPECT_EQ(empty.Buffer(), nullptr);

    const SBKmatrix m(2, 3);
    EXPECT_EQ(m.GetRows(), 2u);
    EXPECT_EQ(m.GetCols(), 3u);
    EXPECT_NE(m.Buffer(), nullptr);

    // IsVector means exactly one column, so a 1 x 3 row is no vector and a 1 x 1 matrix is both
    // vector and square. IsSquare only compares the counts, which makes 0 x 0 square.
    struct {
        uint32_t rows, cols;
        bool square, vector;
    } const cases[] = {{0, 0, true, false}, {3, 3, true, false}, {3, 1, false, true},
                       {1, 1, true, true},  {1, 3, false, false}, {2, 0, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        const SBKmatrix x(c.rows, c.cols);
        EXPECT_EQ(x.IsSquare(), c.square);
        EXPECT_EQ(x.IsVector(), c.vector);
    }
}

// Copy construction and copy assignment both give the target its own elements, so writing to one
// matrix leaves the other unchanged. Pointers from Buffer() stay valid across an assignment of
// equal counts.
TEST(MatrixTest, CopiesOwnTheirElements)
{
    const SBKmatrix source = makeMatrix(2, 2, {1, 2, 3, 4});
    SBKmatrix copy(source);
    EXPECT_TRUE(sameBits(copy, source));
    EXPECT_NE(copy.Buffer(), source.Buffer());
    copy(0, 0) = 9;
    EXPECT_EQ(source._(0, 0), 1.0);

    // Different counts: the target takes the source's counts and elements.
    SBKmatrix target = makeMatrix(2, 2, {0, 0, 0, 0});
    const SBKmatrix column = makeMatrix(3, 1, {7, 8, 9});
    target = column;
    EXPECT_TRUE(sameBits(target, column));
    EXPECT_NE(target.Buffer(), column.Buffer());

    // Equal counts: the target keeps its own buffer.
    SBKmatrix same = makeMatrix(3, 1, {0, 0, 0});
    const double* buffer = same.Buffer();
    EXPECT_EQ(&(same = column), &same);
    EXPECT_EQ(same.Buffer(), buffer);
    EXPECT_TRUE(sameBits(same, column));

    SBKmatrix self = source;
    // Self-assignment must not release or clear the elements before reading them. Going through *&
    // keeps compilers from warning about it.
    self = *&self;
    EXPECT_TRUE(sameBits(self, source));

    SBKmatrix fromEmpty = source;
    // The right side is a temporary, so this takes the move assignment; the old 2 x 2 contents
    // must be gone afterwards.
    fromEmpty = SBKmatrix();
    EXPECT_EQ(fromEmpty.GetRows(), 0u);
    EXPECT_EQ(fromEmpty.GetCols(), 0u);
}

TEST(MatrixTest, MovesHandOverTheBuffer)
{
    // std::vector moves its elements on reallocation only if that cannot throw, and otherwise
    // copies them when it can, so losing noexcept would silently cost a deep copy per matrix.
    static_assert(std::is_nothrow_move_constructible<SBKmatrix>::value &&
                      std::is_nothrow_move_assignable<SBKmatrix>::value,
                  "moves never throw");
    // The buffer changes hands without a copy; the source is left 0 x 0
    // without buffer.
    SBKmatrix source = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const SBKmatrix expected = source;
    const double* buffer = source.Buffer();
    SBKmatrix moved(std::move(source));
    EXPECT_EQ(moved.Buffer(), buffer);
    EXPECT_TRUE(sameBits(moved, expected));
    EXPECT_EQ(source.GetRows(), 0u);
    EXPECT_EQ(source.GetCols(), 0u);
    EXPECT_EQ(source.Buffer(), nullptr);

    // Also over a target of equal counts, whose own buffer is released
    // (the sanitizer build sees a leak otherwise).
    SBKmatrix target = makeMatrix(2, 3, {0, 0, 0, 0, 0, 0});
    // Unlike copy assignment with equal counts, which writes into the target's buffer, a move
    // replaces that buffer with the source's.
    EXPECT_EQ(&(target = std::move(moved)), &target);
    EXPECT_EQ(target.Buffer(), buffer);
    EXPECT_TRUE(sameBits(target, expected));
    EXPECT_EQ(moved.GetRows(), 0u);
    EXPECT_EQ(moved.GetCols(), 0u);
    EXPECT_EQ(moved.Buffer(), nullptr);

    // A self-move keeps buffer and elements; releasing the target's buffer first would lose them.
    target = std::move(*&target);
    EXPECT_EQ(target.Buffer(), buffer);
    EXPECT_TRUE(sameBits(target, expected));

    // A moved-from matrix takes new contents like any other.
    moved = expected;
    EXPECT_TRUE(sameBits(moved, expected));
}

// Element (i, j) lies at i * cols + j, so (1, 2) of a 2 x 3 matrix is index 1 * 3 + 2 = 5.
// Parentheses, the one- and two-index forms of _ and Buffer() all reach the same memory.
TEST(MatrixTest, AccessorsAddressTheRowMajorBuffer)
{
    SBKmatrix m = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    // A const reference to m itself, not a copy, so it exercises the const accessors and sees
    // later writes through m.
    const SBKmatrix& view = m;
    EXPECT_EQ(&m(1, 2), &m._(5));
    EXPECT_EQ(&m(1, 2), m.Buffer() + 5);
    EXPECT_EQ(view._(1, 0), 4.0);
    EXPECT_EQ(view._(4), 5.0);
    m(0, 1) = -2;
    EXPECT_EQ(view._(1), -2.0);

    SBKmatrix v = makeMatrix(3, 1, {1, 2, 3});
    // With a single column the linear index equals the row.
    EXPECT_EQ(&v._(2), &v(2, 0));

    m.Fill(0.5);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(view._(i), 0.5);
}

TEST(MatrixTest, ElementWiseArithmetic)
{
    const SBKmatrix a = makeMatrix(2, 2, {1, 2, 3, 4});
    // These operands and their results are exact in binary, so the bits can be compared without a
    // tolerance.
    const SBKmatrix b = makeMatrix(2, 2, {0.5, -1, 8, 2});
    EXPECT_TRUE(sameBits(a + b, makeMatrix(2, 2, {1.5, 1, 11, 6})));
    EXPECT_TRUE(sameBits(a - b, makeMatrix(2, 2, {0.5, 3, -5, 2})));
    EXPECT_TRUE(sameBits(2.0 * a, makeMatrix(2, 2, {2, 4, 6, 8})));
    EXPECT_TRUE(sameBits(a * -1.0, makeMatrix(2, 2, {-1, -2, -3, -4})));

    SBKmatrix x = a;
    EXPECT_EQ(&(x += b), &x);
    EXPECT_TRUE(sameBits(x, a + b));
    EXPECT_EQ(&(x -= b), &x);
    EXPECT_TRUE(sameBits(x, a));
    EXPECT_EQ(&(x *= 3.0), &x);
    EXPECT_TRUE(sameBits(x, makeMatrix(2, 2, {3, 6, 9, 12})));
    // Both operands are the same object here, so each element has to be read before it is
    // overwritten and no other element may depend on it.
    x += x;
    EXPECT_TRUE(sameBits(x, makeMatrix(2, 2, {6, 12, 18, 24})));
    // In the default rounding mode v - v is +0.0, which matches the expected zeros bit for bit.
    x -= x;
    EXPECT_TRUE(sameBits(x, makeMatrix(2, 2, {0, 0, 0, 0})));

    // Division multiplies by the reciprocal: by 4.0 exactly as by 0.25, and
    // by 3.0 as by the rounded 1/3 (which differs from dividing by 3).
    const SBKmatrix c = makeMatrix(1, 3, {1, 10, 0.1});
    EXPECT_TRUE(sameBits(c / 4.0, c * 0.25));
    EXPECT_TRUE(sameBits(c / 3.0, c * (1.0 / 3.0)));
    SBKmatrix d = c;
    EXPECT_EQ(&(d /= 3.0), &d);
    EXPECT_TRUE(sameBits(d, c * (1.0 / 3.0)));
    // Ten is the element that tells the two ways apart: 10 * (1.0 / 3.0) ends one rounding below
    // 10.0 / 3.0, whereas for 1 both give the same value.
    EXPECT_NE(d._(0, 1), 10.0 / 3.0);
}

// The cases fix not only the values but also the order of summation and the sign of zero. The
// first element of the first case is 1 * 7 + 2 * 9 + 3 * 11 = 58.
TEST(MatrixTest, ProductHandWorked)
{
    struct {
        const char* name;
        SBKmatrix a, b, expected;
    } const cases[] = {
        {"2 x 3 times 3 x 2", makeMatrix(2, 3, {1, 2, 3, 4, 5, 6}),
         makeMatrix(3, 2, {7, 8, 9, 10, 11, 12}), makeMatrix(2, 2, {58, 64, 139, 154})},
        {"matrix times vector", makeMatrix(2, 3, {1, 2, 3, 4, 5, 6}), makeMatrix(3, 1, {1, 0, -1}),
         makeMatrix(2, 1, {-2, -2})},
        {"row times column", makeMatrix(1, 2, {3, 4}), makeMatrix(2, 1, {5, 6}),
         makeMatrix(1, 1, {39})},
        {"no inner dimension gives zeros", SBKmatrix(2, 0), SBKmatrix(0, 3),
         makeMatrix(2, 3, {0, 0, 0, 0, 0, 0})},
        // The sum starts at +0.0: a single product of -0.0 becomes +0.0.
        {"negative zero product", makeMatrix(1, 1, {-1}), makeMatrix(1, 1, {0}),
         makeMatrix(1, 1, {0.0})},
        {"negative zero product, two columns", makeMatrix(1, 1, {-1}), makeMatrix(1, 2, {0, 0}),
         makeMatrix(1, 2, {0.0, 0.0})},
        // Rounded after every step, k ascending: 1 + 2^-53 rounds back to 1
        // twice, while (2^-53 + 2^-53) + 1 would not.
        {"one rounding per step", makeMatrix(1, 3, {1, 0x1p-53, 0x1p-53}),
         makeMatrix(3, 1, {1, 1, 1}), makeMatrix(1, 1, {1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sameBits(c.a * c.b, c.expected));
        // TransposeProduct(x, y) is the transpose of x times y, so passing the transpose of a must
        // give the bits of a * b, including in the rounding and signed-zero cases.
        EXPECT_TRUE(sameBits(TransposeProduct(c.a.Transpose(), c.b), c.expected));
    }
    const SBKmatrix a = makeMatrix(3, 2, {1, 2, 3, 4, 5, 6});
    // The columns of a multiplied with each other: 1 + 9 + 25 = 35, 2 + 12 + 30 = 44 and 4 + 16 +
    // 36 = 56.
    EXPECT_TRUE(sameBits(GramProduct(a), makeMatrix(2, 2, {35, 44, 44, 56})));
    // The result's size comes from the column count, so no rows still give a 2 x 2 matrix, with
    // each sum empty.
    EXPECT_TRUE(sameBits(GramProduct(SBKmatrix(0, 2)), makeMatrix(2, 2, {0, 0, 0, 0})));
}

TEST(MatrixTest, TransposeAndTransposeSelf)
{
    const SBKmatrix m = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const SBKmatrix expected = makeMatrix(3, 2, {1, 4, 2, 5, 3, 6});
    EXPECT_TRUE(sameBits(m.Transpose(), expected));
    SBKmatrix self = m;
    // The counts change from 2 x 3 to 3 x 2, and the elements have to be reordered as well.
    EXPECT_EQ(&self.TransposeSelf(), &self);
    EXPECT_TRUE(sameBits(self, expected));

    // A square matrix keeps its buffer.
    SBKmatrix square = makeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const double* buffer = square.Buffer();
    EXPECT_EQ(&square.TransposeSelf(), &square);
    EXPECT_EQ(square.Buffer(), buffer);
    EXPECT_TRUE(sameBits(square, makeMatrix(3, 3, {1, 4, 7, 2, 5, 8, 3, 6, 9})));

    // A column and its transpose hold their elements in the same order, so only the counts differ.
    SBKmatrix column = makeMatrix(3, 1, {1, 2, 3});
    column.TransposeSelf();
    EXPECT_TRUE(sameBits(column, makeMatrix(1, 3, {1, 2, 3})));
    // Without elements there is nothing to reorder, yet the counts must still swap.
    SBKmatrix rowsOnly(4, 0);
    rowsOnly.TransposeSelf();
    EXPECT_EQ(rowsOnly.GetRows(), 0u);
    EXPECT_EQ(rowsOnly.GetCols(), 4u);
}

// diag turns an n x 1 column into an n x n matrix, so 0 x 1 becomes 0 x 0. Dot and SquaredNorm are
// sums that start at zero, which is also their result when there are no rows.
TEST(MatrixTest, DiagDotAndSquaredNorm)
{
    EXPECT_TRUE(sameBits(diag(makeMatrix(2, 1, {3, 5})), makeMatrix(2, 2, {3, 0, 0, 5})));
    const SBKmatrix none = diag(SBKmatrix(0, 1));
    EXPECT_EQ(none.GetRows(), 0u);
    EXPECT_EQ(none.GetCols(), 0u);

    // 1 * 4 - 2 * 5 + 3 * 6 = 12.
    EXPECT_EQ(Dot(makeMatrix(3, 1, {1, 2, 3}), makeMatrix(3, 1, {4, -5, 6})), 12.0);
    EXPECT_EQ(Dot(SBKmatrix(0, 1), SBKmatrix(0, 1)), 0.0);

    // Column 0 only.
    EXPECT_EQ(makeMatrix(2, 2, {3, 100, 4, 100}).SquaredNorm(), 25.0);
    EXPECT_EQ(SBKmatrix().SquaredNorm(), 0.0);
    EXPECT_EQ(SBKmatrix(0, 3).SquaredNorm(), 0.0);
}

// Selector 1 adds down each column and returns a row, here 1 + 4, 2 + 5 and 3 + 6; other selectors
// add along each row and return a column. A matrix with one column ignores the selector and
// collapses to 1 x 1. The result keeps its size when the summed dimension is zero and is then
// filled with zeros.
TEST(MatrixTest, SumByColumnsOrRows)
{
    const SBKmatrix m = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const SBKmatrix column = makeMatrix(3, 1, {1, 2, 3});
    struct {
        const char* name;
        SBKmatrix m;
        uint8_t dim;
        SBKmatrix expected;
    } const cases[] = {
        {"columns", m, 1, makeMatrix(1, 3, {5, 7, 9})},
        {"rows", m, 2, makeMatrix(2, 1, {6, 15})},
        {"rows for any other selector", m, 0, makeMatrix(2, 1, {6, 15})},
        {"a column vector always by columns", column, 2, makeMatrix(1, 1, {6})},
        {"no rows by columns", SBKmatrix(0, 2), 1, makeMatrix(1, 2, {0, 0})},
        {"no columns by rows", SBKmatrix(2, 0), 2, makeMatrix(2, 1, {0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sameBits(sum(c.m, c.dim), c.expected));
    }
}

// The functions apply to each element separately and keep the counts.
TEST(MatrixTest, ElementWiseFunctions)
{
    const SBKmatrix m = makeMatrix(1, 3, {1, 4, 0.25});
    EXPECT_TRUE(sameBits(log(m), makeMatrix(1, 3, {0, std::log(4.0), std::log(0.25)})));
    EXPECT_TRUE(sameBits(pow(m, 2.0), makeMatrix(1, 3, {1, 16, 0.0625})));
    EXPECT_TRUE(sameBits(pow(m, 0.5), makeMatrix(1, 3, {1, 2, 0.5})));
    const double third = 1.0 / 3.0;
    // One third is not exact in binary, so this pins down the rounding: an exponent of 2 must give
    // the same double as multiplying the element by itself.
    EXPECT_EQ(pow(makeMatrix(1, 1, {third}), 2.0)._(0, 0), third * third);

    EXPECT_EQ(sigmoid(0.0), 0.5);
    // exp(1000) overflows to infinity and 1 / (infinity + 1) is 0; at the other end exp(-1000)
    // underflows to 0, which gives exactly 1.
    EXPECT_EQ(sigmoid(-1000.0), 0.0);
    EXPECT_EQ(sigmoid(1000.0), 1.0);
    EXPECT_EQ(sigmoid(2.0), 1.0 / (std::exp(-2.0) + 1.0));
    EXPECT_TRUE(sameBits(sigmoid(makeMatrix(2, 1, {0, 2})),
                         makeMatrix(2, 1, {0.5, sigmoid(2.0)})));
    // A negative element yields NaN instead of an error. NaN compares unequal even to itself,
    // hence isnan.
    EXPECT_TRUE(std::isnan(log(makeMatrix(1, 1, {-1}))._(0, 0)));
}

// The text is a line with the counts, then one line per row with a blank after each element, the
// last included. Numbers follow the stream's default of six significant digits, so 1 / 3 prints as
// 0.333333. A 2 x 0 matrix still prints its two row ends.
TEST(MatrixTest, StreamOutput)
{
    struct {
        SBKmatrix m;
        const char* text;
    } const cases[] = {
        {makeMatrix(2, 2, {1, 2.5, -3, 4}), "Rows=2 Cols=2\n1 2.5 \n-3 4 \n"},
        {makeMatrix(1, 2, {1.0 / 3.0, 1e-7}), "Rows=1 Cols=2\n0.333333 1e-07 \n"},
        {SBKmatrix(), "Rows=0 Cols=0\n"},
        {SBKmatrix(2, 0), "Rows=2 Cols=0\n\n\n"},
    };
    for (const auto& c : cases) {
        // A fresh stream for each case keeps earlier text out of the comparison.
        std::ostringstream out;
        // Returning the same stream is what lets the operator be chained.
        EXPECT_EQ(&(out << c.m), &out);
        EXPECT_EQ(out.str(), c.text);
    }
}
