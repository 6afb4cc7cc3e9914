// Every fatal stop of the matrix type and its routines: the message, whole
// and exact, and the exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "MatrixTestSupport.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace {

// A comparison with not-a-number is false, so such an element is not picked by a pivot search that
// asks for a magnitude at or above the largest so far, and it does not pass a greater-than-zero
// test on a Cholesky diagonal.
const double nan = std::numeric_limits<double>::quiet_NaN();

// The trailing space belongs to the expected text, since the cases compare the message whole.
// Besides direct element access, the wrong-shape cases of gaussj, inv and gaussjSolve expect this
// same text.
const char* const callRange = "Matrix Index Out of Range in SBKmatrix::operator() ";
// Differs from indexRange only in having no trailing space: this one is for the read-only (row,
// col) form, the other for the single-index form. Trimming either string would blur which accessor
// stopped.
const char* const constRange = "Matrix Index Out of Range in SBKmatrix::_";
const char* const indexRange = "Matrix Index Out of Range in SBKmatrix::_ ";
// Shared by gaussj, inv and gaussjSolve, so the text names gaussj whichever of them was called.
const char* const singular = "Singular Matrix in gaussj";
// The chol case expects this text too, although it names cholesky.
const char* const notSquare = "Cholesky decomposition only support square matrix in cholesky.";
// Expected when a diagonal remainder is not greater than zero. For {1, 2, 2, 1} the first pivot is
// 1 and the second remainder is 1 - 2 * 2 = -3. For {4, 2, 0, nan} it is nan - 1 * 1, still not a
// number, so a check written as "less than or equal to zero" would let it through.
const char* const notPositive =
    "With rounding errors, the matrix is not positive-definite. Cholesky failed in cholesky.";

// One row of the table. The initializers there are positional, so the order of the fields matters.
struct FatalCase {
    const char* name;
    // Must end the process: if it returns normally, the death test fails. The callables in the
    // table capture nothing, so they can be run long after the table was built.
    std::function<void()> run;
    std::string message;  // without the "Fatal Error: " prefix
    // Compared with the exit code of a normal exit; death by a signal does not count as a match.
    int status;
};

// Returns a new matrix on each call, so a case may change its copy without touching another. Valid
// rows are 0 to 1, columns 0 to 2 and single indices 0 to 5, which makes (2, 0), (0, 3) and index
// 6 the first positions past each end.
SBKmatrix twoByThree()
{
    return makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
}

// Takes both matrices by value because gaussj works in place on its arguments: the parameters give
// it named objects to overwrite, and the cases can pass temporaries.
void solve(SBKmatrix a, SBKmatrix b)
{
    // Called without a kernel table, so the cases go through the two-argument form.
    gaussj(a, b);
}

// The counterpart of solve for gaussjSolve, so that both routines can be given the same inputs and
// be held to the same stops.
void solveOnly(SBKmatrix a, SBKmatrix b)
{
    gaussjSolve(a, b);
}

// Builds the table on the first call and returns a reference to that one static object, which
// stays valid for the rest of the program.
const std::vector<FatalCase>& fatalCases()
{
    // Which stop comes first depends on the pivot search, where the last of equal magnitudes wins.
    // For {0, 0, 0, nan} that is row 1, column 0, so rows 0 and 1 are swapped before the pivot is
    // tested: a one-row right-hand side goes out of range, a two-row one reaches the zero pivot.
    // For four zeros the winner is (1, 1), no swap is needed, and the singular stop comes before
    // the short right-hand side is touched.
    static const std::vector<FatalCase> cases = {
        // Element access.
        {"operator() row past the end", [] { twoByThree()(2, 0); }, callRange, 1},
        {"operator() column past the end", [] { twoByThree()(0, 3); }, callRange, 1},
        {"operator() on a matrix without buffer", [] { SBKmatrix()(0, 0); }, callRange, 1},
        {"operator() on a matrix without columns", [] { SBKmatrix(2, 0)(0, 0); }, callRange, 1},
        {"read-only _ (row, col) row past the end",
         [] { const SBKmatrix m = twoByThree(); m._(2, 0); }, constRange, 1},
        {"read-only _ (row, col) column past the end",
         [] { const SBKmatrix m = twoByThree(); m._(1, 3); }, constRange, 1},
        {"read-only _ (row, col) without buffer",
         [] { const SBKmatrix m; m._(0, 0); }, constRange, 1},
        {"writable _ (index) past the end", [] { twoByThree()._(6) = 0.0; }, indexRange, 1},
        {"read-only _ (index) past the end",
         [] { const SBKmatrix m = twoByThree(); m._(6); }, indexRange, 1},
        {"_ (index) without buffer", [] { SBKmatrix()._(0); }, indexRange, 1},
        {"SquaredNorm with rows but no columns", [] { SBKmatrix(3, 0).SquaredNorm(); },
         constRange, 1},
        // Element-wise arithmetic.
        {"operator+= counts differ",
         [] { SBKmatrix a = twoByThree(); a += SBKmatrix(3, 2); },
         "Matrix Size Not Matched in SBKmatrix::operator+= ", 1},
        {"operator-= counts differ",
         [] { SBKmatrix a = twoByThree(); a -= SBKmatrix(2, 2); },
         "Matrix Size Not Matched in SBKmatrix::operator-= ", 1},
        {"operator/= by zero", [] { SBKmatrix a = twoByThree(); a /= 0.0; },
         "Divided by Zero in SBKmatrix::operator/= ", 1},
        {"operator/= by negative zero", [] { SBKmatrix a = twoByThree(); a /= -0.0; },
         "Divided by Zero in SBKmatrix::operator/= ", 1},
        {"operator+ rows differ", [] { twoByThree() + SBKmatrix(3, 3); },
         "Matrix Size Not Matched in operator+ ", 1},
        {"operator+ columns differ", [] { twoByThree() + SBKmatrix(2, 2); },
         "Matrix Size Not Matched in operator+ ", 1},
        {"operator- counts differ", [] { twoByThree() - SBKmatrix(3, 2); },
         "Matrix Size Not Matched in operator- ", 1},
        {"operator/ by zero", [] { twoByThree() / 0.0; }, "Divided by Zero in operator/ ", 1},
        {"operator/ by negative zero", [] { twoByThree() / -0.0; },
         "Divided by Zero in operator/ ", 1},
        // Products.
        {"operator* of two 2 x 3 matrices", [] { twoByThree() * twoByThree(); },
         "Matrix Size Not Matched in operator* ", 1},
        {"operator* matrix times too short vector", [] { twoByThree() * SBKmatrix(2, 1); },
         "Matrix Size Not Matched in operator* ", 1},
        {"TransposeProduct row counts differ",
         [] { TransposeProduct(twoByThree(), SBKmatrix(3, 2)); },
         "Matrix Size Not Matched in operator* ", 1},
        // Vectors.
        {"Dot lengths 3 and 4", [] { Dot(SBKmatrix(3, 1), SBKmatrix(4, 1)); },
         "Dot product between two non-equal length vector in Dot", 1},
        {"Dot first argument 3 x 2", [] { Dot(SBKmatrix(3, 2), SBKmatrix(3, 1)); },
         "Dot product between two non-equal length vector in Dot", 1},
        {"Dot second argument 1 x 3", [] { Dot(SBKmatrix(1, 1), SBKmatrix(1, 3)); },
         "Dot product between two non-equal length vector in Dot", 1},
        {"diag of a 1 x 2 matrix", [] { diag(SBKmatrix(1, 2)); },
         "Input Matrix is Non-vector in diag", 1},
        {"diag of a 0 x 0 matrix", [] { diag(SBKmatrix()); },
         "Input Matrix is Non-vector in diag", 1},
        // gaussj and inv: the singular stop.
        {"gaussj rank one", [] { solve(makeMatrix(2, 2, {1, 2, 2, 4}), SBKmatrix(2, 0)); },
         singular, 1},
        {"gaussj zero matrix", [] { solve(makeMatrix(2, 2, {0, 0, 0, 0}), SBKmatrix(2, 1)); },
         singular, 1},
        {"gaussj zero pivot in the last pass",
         [] { solve(makeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 0}), SBKmatrix(3, 0)); }, singular,
         1},
        {"gaussj every element not a number",
         [] { solve(makeMatrix(2, 2, {nan, nan, nan, nan}), SBKmatrix(2, 0)); }, singular, 1},
        {"gaussj nothing but not-a-number left in the second pass",
         [] { solve(makeMatrix(2, 2, {1, nan, nan, nan}), SBKmatrix(2, 0)); }, singular, 1},
        {"inv rank one", [] { SBKmatrix a = makeMatrix(2, 2, {1, 2, 2, 4}); inv(a); },
         singular, 1},
        // gaussj with wrong shapes: the first out-of-range access of the element loop.
        {"gaussj a with fewer columns than rows",
         [] { solve(makeMatrix(3, 2, {1, 0, 0, 1, 0, 0}), SBKmatrix(3, 0)); }, callRange, 1},
        {"gaussj a with rows but no columns", [] { solve(SBKmatrix(2, 0), SBKmatrix(2, 0)); },
         callRange, 1},
        {"inv of a 3 x 2 matrix",
         [] { SBKmatrix a = makeMatrix(3, 2, {1, 0, 0, 1, 0, 0}); inv(a); }, callRange, 1},
        {"gaussj right-hand side one row short",
         [] { solve(makeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), SBKmatrix(2, 1)); },
         callRange, 1},
        {"gaussj right-hand side without rows",
         [] { solve(makeMatrix(2, 2, {1, 0, 0, 1}), SBKmatrix(0, 3)); }, callRange, 1},
        {"gaussj short right-hand side, zero pivot met before it",
         [] { solve(makeMatrix(2, 2, {0, 0, 0, 0}), SBKmatrix(1, 1)); }, singular, 1},
        {"gaussj short right-hand side met by the row swap before the zero pivot",
         [] { solve(makeMatrix(2, 2, {0, 0, 0, nan}), SBKmatrix(1, 1)); }, callRange, 1},
        {"gaussj full right-hand side, the same zero pivot",
         [] { solve(makeMatrix(2, 2, {0, 0, 0, nan}), SBKmatrix(2, 1)); }, singular, 1},
        // gaussjSolve stops as gaussj does.
        {"gaussjSolve rank one",
         [] { solveOnly(makeMatrix(2, 2, {1, 2, 2, 4}), SBKmatrix(2, 1)); }, singular, 1},
        {"gaussjSolve zero pivot in the last pass",
         [] { solveOnly(makeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 0}), SBKmatrix(3, 1)); },
         singular, 1},
        {"gaussjSolve nothing but not-a-number left in the second pass",
         [] { solveOnly(makeMatrix(2, 2, {1, nan, nan, nan}), SBKmatrix(2, 1)); }, singular, 1},
        {"gaussjSolve a with fewer columns than rows",
         [] { solveOnly(makeMatrix(3, 2, {1, 0, 0, 1, 0, 0}), SBKmatrix(3, 1)); }, callRange,
         1},
        {"gaussjSolve right-hand side one row short",
         [] { solveOnly(makeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), SBKmatrix(2, 1)); },
         callRange, 1},
        {"gaussjSolve short right-hand side met by the row swap before the zero pivot",
         [] { solveOnly(makeMatrix(2, 2, {0, 0, 0, nan}), SBKmatrix(1, 1)); }, callRange, 1},
        // cholesky and chol.
        {"cholesky of a 2 x 3 matrix", [] { SBKmatrix a = twoByThree(); cholesky(a); },
         notSquare, 1},
        {"chol of a 3 x 2 matrix", [] { SBKmatrix r; chol(SBKmatrix(3, 2), r); }, notSquare, 1},
        {"cholesky indefinite",
         [] { SBKmatrix a = makeMatrix(2, 2, {1, 2, 2, 1}); cholesky(a); }, notPositive, 1},
        {"cholesky zero diagonal", [] { SBKmatrix a = makeMatrix(1, 1, {0}); cholesky(a); },
         notPositive, 1},
        {"cholesky not-a-number diagonal",
         [] { SBKmatrix a = makeMatrix(2, 2, {4, 2, 0, nan}); cholesky(a); }, notPositive, 1},
        {"chol indefinite", [] { SBKmatrix r; chol(makeMatrix(2, 2, {1, 2, 2, 1}), r); },
         notPositive, 1},
        // Allocation: the byte size of 2^32 - 1 squared elements does not fit.
        {"matrix too large to allocate", [] { SBKmatrix(4294967295u, 4294967295u); },
         "Cannot Allocate Matrix Buffer in SBKmatrix::SetSize", 1},
    };
    return cases;
}

}  // namespace

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests can
// have started threads, so keep the suffix when renaming.
TEST(MatrixDeathTest, EveryFailureStopsWithItsMessageAndStatus)
{
    for (const FatalCase& c : fatalCases()) {
        // All cases fail at the same source line, so the name in the trace is what tells them
        // apart.
        SCOPED_TRACE(c.name);
        // The callable runs in a child process, so a fatal stop ends only the child and the loop
        // goes on to the next case. The check needs both the exit status and the error output to
        // match. Being an EXPECT, a mismatch is recorded without cutting off the remaining cases.
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(c.status), fatalLine(c.message));
    }
}
