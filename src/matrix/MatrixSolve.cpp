// Gauss-Jordan elimination with full pivoting, inversion, and the Cholesky
// factorisation.
//
// Both routines check their arguments once and then work on the raw
// buffers. Every element receives exactly the operations of the plain
// element loops, in their order, so the results are the same bits; what the
// code below changes is when each element receives them (and, where that is
// provably the same bits, that a subtraction of an exact zero is left out).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "sbk/base/Fatal.h"
#include "sbk/matrix/MatrixKernels.h"
#include "sbk/matrix/SBKmatrix.h"

namespace sbk {

namespace {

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

// An uninitialised work array; fatal when it cannot be allocated.
template <class T>
std::unique_ptr<T[]> workArray(size_t count)
{
    std::unique_ptr<T[]> array(new (std::nothrow) T[count == 0 ? 1 : count]);
    if (!array)
        fatalError("Cannot Allocate Work Arrays in gaussj");
    return array;
}

// ---------------------------------------------------------------------------
// Gauss-Jordan elimination
//
// Pass q of the elimination subtracts, from every row r other than the pivot
// row c, the scaled pivot row times d = a(r, c), after setting a(r, c) to
// 0.0. Done pass by pass over the whole matrix, that is one trip through
// memory per pass. Instead, a row here receives its passes late, several at
// once while it is in cache: up to pendingLimit scaled pivot rows are kept
// (copies of row c as it was at its pass), and with each of them the
// multiplier d of every row, computed when the pass is made, by running the
// one element a(r, c) through the passes the row still owes. Every element
// still receives its passes one at a time and in order, which is all its
// bits depend on. Rows catch up four at a time when they owe the same
// passes (the kernels then read each kept row once for all four), and all
// of them when the kept rows are full.
//
// The pivot search of a pass needs the current magnitude of every open
// element. A row that owes passes has a bound instead: its greatest open
// magnitude when it was last brought up to date, plus, for each pass owed,
// |d| times the greatest open magnitude of that pass's pivot row, widened by
// a margin far above the rounding of those few sums. Rows whose bound does
// not stay below the best exact candidate are brought up to date and
// searched exactly; the others cannot hold the pivot (not even in a tie,
// hence "below"), so the pass picks exactly the element of the row-major
// scan. A bound that is not a number (or infinite) always brings its row up.
//
// Leaving out exact zeros: subtracting p * d where p or d is zero and the
// other finite gives a zero of some sign, and x - (+-0) is x for every x
// other than -0 and not-a-number. A row may therefore leave out the passes
// it owes with d == 0, and each pass the columns where its pivot row is
// zero, when it holds neither -0 nor not-a-number and none of its values can
// overflow: its greatest magnitude plus the sum, over the passes owed, of
// |d| times the greatest magnitude of that pass's pivot row stays far below
// the largest double. Then nothing becomes infinite, so nothing becomes
// not-a-number, and a difference is -0 only when its first operand is -0:
// such a row is still clean afterwards, and that sum (widened) bounds it, so
// both carry over to its next passes without another look at the row. (A
// negative pivot turns the zeros of its row into -0; those rows, and any row
// whose state is not known, are looked at again only when something could
// be left out.) The pivot column of each pass is always recomputed in full,
// since the pass resets it to 0.0; a row that owes nothing but d == 0
// changes there alone, to +0.0.
//
// Solving only (gaussjSolve): no later pass reads a column once it is
// pivoted. The search scans open columns, the multipliers come from the new
// pivot column, which is open until its pass, the pivot row is scaled and
// subtracted element by element, and b takes only b and the multipliers.
// So the open columns and b receive exactly the operations of gaussj, and
// the pivoted columns, which would hold the inverse, are left out: they are
// set to 0.0 in every row and every kept row when their pass is made, and
// the passes owed are subtracted only from the blocks of columns that still
// hold an open one. The zeros keep the row states (clean, size) as tight as
// in the open part; whatever the left-out columns hold, those states only
// ever cover more than the open elements and b, which is all the skipping of
// zeros depends on.

// Far below the largest double, so that the overflow test holds with room
// for the rounding of its own sums.
constexpr double overflowLimit = 0x1p1000;
// Widening of the bounds: far above the relative rounding of a few dozen
// products and sums.
constexpr double boundMargin = 1.0 + 0x1p-30;

class Elimination {
public:
    // A is n x n with row stride aStride; B is n x m. With solveOnly, only
    // the open columns of A are kept up to date (see above).
    Elimination(double* A, size_t aStride, double* B, size_t m, size_t n, bool solveOnly);

    // The pivot of pass q as the row-major greater-or-equal scan finds it;
    // false when every open element is not a number.
    bool search(size_t q, size_t& irow, size_t& icol, double& big);
    // Pass q with that pivot (steps 2 to 7 of a pass); fatal when the pivot
    // is zero.
    void eliminate(size_t q, size_t irow, size_t icol);
    // Undoes the column permutation (after the last pass).
    void unscramble();

private:
    static constexpr size_t pendingLimit = 32;
    // Columns of the blocks that solving only leaves out once all their
    // columns are pivoted: a multiple of the vector width of every path.
    static constexpr size_t blockWidth = 8;

    // The column runs of A that the owed passes are subtracted from: every
    // tile, or, solving only, the blocks with an open column, joined within
    // their tile.
    void findRuns();

    // Brings the listed rows up to pass count target, in groups of rows
    // that owe the same passes.
    void catchUp(const size_t* rows, size_t count, size_t target);
    // The rest of catching row r up, after its owed passes are subtracted:
    // the pivot columns, the state, the candidate.
    void finish(size_t r, size_t target);
    // Makes the exact candidate of row r the best one found so far if it
    // wins the row-major tie rule.
    void consider(size_t r);
    void swapRows(size_t r1, size_t r2);
    // The exact candidate of row r, up to date and open.
    void rescan(size_t r)
    {
        openBase[r] = kernels.candidate(A + r * aStride, key.get(), n, candidateCol[r]);
        openGrowth[r] = 0.0;
    }
    // clean and sizeBase of row r from its elements: the largest magnitude
    // in the row of a and b (not a number if one is).
    void summarise(size_t r);
    // Whether the zeros of the passes row r owes may be left out: the row
    // is clean and none of its values can overflow.
    bool mayLeaveOutZeros(size_t r) const
    {
        return clean[r] && sizeBase[r] + sizeGrowth[r] < overflowLimit;
    }
    // Element col of the kept pivot row in slot j.
    double kept(size_t j, size_t col) const
    {
        return keptA[col / tile * tileStride + j * tile + col % tile];
    }

    const MatrixKernels& kernels;
    double* A;
    const size_t aStride;
    double* B;
    const size_t m;
    const size_t n;
    const size_t tile;        // columns of a panel tile
    const size_t tileStride;  // one tile of all the kept rows
    const bool solveOnly;

    // Columns: whether the pivot mark is set (the same array marks the rows
    // that the search skips), and the key of the candidate search (0.0 open,
    // not a number pivoted). The pivot row and column of each pass.
    std::unique_ptr<bool[]> marked;
    std::unique_ptr<double[]> key;
    std::unique_ptr<size_t[]> pivotRows;
    std::unique_ptr<size_t[]> pivotCols;

    // Rows: passes applied, the bound base and growth of the pivot search,
    // whether the row is known to hold neither -0 nor not-a-number and a
    // bound of its magnitudes (both as of the passes applied), the growth
    // of that bound over the passes owed, the column of the exact
    // candidate, and the multipliers of the passes owed (slot j of row r at
    // j * n + r, so that the rows of one slot lie side by side).
    std::unique_ptr<size_t[]> done;
    std::unique_ptr<double[]> openBase;
    std::unique_ptr<double[]> openGrowth;
    std::unique_ptr<bool[]> clean;
    std::unique_ptr<double[]> sizeBase;
    std::unique_ptr<double[]> sizeGrowth;
    std::unique_ptr<size_t[]> candidateCol;
    std::unique_ptr<double[]> multipliers;  // pendingLimit x n

    // Kept pivot rows: slot j holds the scaled pivot row of pass base + j,
    // in the panel layout of the kernels; its column and the half-open
    // ranges of its nonzero elements. Row k of keptAtPivots holds the
    // elements of slot k in the pivot columns of slots 0 ... k.
    size_t base = 0;
    std::unique_ptr<double[]> keptA;
    std::unique_ptr<double[]> keptB;
    std::unique_ptr<size_t[]> keptCol;
    std::unique_ptr<uint32_t[]> loA, hiA, loB, hiB;
    std::unique_ptr<double[]> keptAtPivots;  // pendingLimit x pendingLimit

    // Scratch: bounds of the search, row lists, slot lists, the kept
    // elements of the current pivot column, the column itself with the
    // first owed slot of each row, and the pivot columns of one row.
    std::unique_ptr<double[]> bound;
    std::unique_ptr<size_t[]> rowList;
    std::unique_ptr<size_t[]> updateRows;
    std::unique_ptr<size_t[]> sortedRows;
    std::unique_ptr<size_t[]> bucket;
    // The groups of one catchUp: their rows, the slots they subtract and
    // the multipliers of each slot, row after row.
    struct RowGroup {
        const size_t* first;  // its rows
        size_t size;
        double* rowA[4];
        double* rowB[4];
        uint32_t* slots;
        double* coef;
        size_t terms;
        size_t firstSlot;  // of a group that takes all its owed passes, else the end
        bool skipZeros;
    };
    std::unique_ptr<RowGroup[]> groups;
    std::unique_ptr<uint32_t[]> slotPool;  // n x pendingLimit
    std::unique_ptr<double[]> coefPool;    // n x pendingLimit
    std::unique_ptr<double[]> pivotColumn;
    std::unique_ptr<double[]> column;
    std::unique_ptr<double[]> firstOwed;
    std::unique_ptr<double[]> pivotValues;
    // Half-open column runs, none crossing a tile.
    std::unique_ptr<size_t[]> runLo;
    std::unique_ptr<size_t[]> runHi;
    size_t runCount = 0;

    // The best exact candidate of the current search.
    double bestValue = -1.0;
    size_t bestRow = 0;
    size_t bestCol = 0;
};

// The half-open range of the elements of x that are not zero of either sign
// (not-a-number counts as not zero); empty as [0, 0).
void nonzeroSpan(const double* x, size_t n, uint32_t& lo, uint32_t& hi)
{
    size_t first = 0;
    while (first < n && x[first] == 0.0)
        ++first;
    size_t last = n;
    while (last > first && x[last - 1] == 0.0)
        --last;
    lo = uint32_t(first);
    hi = uint32_t(last);
}

// Copies a row of n elements into slot j of a panel.
void keepRow(double* panel, size_t tile, size_t tileStride, size_t j, const double* row, size_t n)
{
    for (size_t col = 0; col < n; col += tile, panel += tileStride)
        std::copy(row + col, row + std::min(n, col + tile), panel + j * tile);
}

Elimination::Elimination(double* A_, size_t aStride_, double* B_, size_t m_, size_t n_,
                         bool solveOnly_)
    : kernels(matrixKernels()), A(A_), aStride(aStride_), B(B_), m(m_), n(n_),
      tile(kernels.tileWidth), tileStride(pendingLimit * tile), solveOnly(solveOnly_),
      marked(workArray<bool>(n)), key(workArray<double>(n)), pivotRows(workArray<size_t>(n)),
      pivotCols(workArray<size_t>(n)), done(workArray<size_t>(n)),
      openBase(workArray<double>(n)), openGrowth(workArray<double>(n)),
      clean(workArray<bool>(n)), sizeBase(workArray<double>(n)),
      sizeGrowth(workArray<double>(n)), candidateCol(workArray<size_t>(n)),
      multipliers(workArray<double>(n * pendingLimit)),
      keptA(workArray<double>((n + tile - 1) / tile * tileStride)),
      keptB(workArray<double>((m + tile - 1) / tile * tileStride)),
      keptCol(workArray<size_t>(pendingLimit)), loA(workArray<uint32_t>(pendingLimit)),
      hiA(workArray<uint32_t>(pendingLimit)), loB(workArray<uint32_t>(pendingLimit)),
      hiB(workArray<uint32_t>(pendingLimit)),
      keptAtPivots(workArray<double>(pendingLimit * pendingLimit)), bound(workArray<double>(n)),
      rowList(workArray<size_t>(n)), updateRows(workArray<size_t>(n)),
      sortedRows(workArray<size_t>(n)),
      bucket(workArray<size_t>(pendingLimit + 1)), groups(workArray<RowGroup>(n)),
      slotPool(workArray<uint32_t>(n * pendingLimit)),
      coefPool(workArray<double>(n * pendingLimit)),
      pivotColumn(workArray<double>(pendingLimit)), column(workArray<double>(n)),
      firstOwed(workArray<double>(n)), pivotValues(workArray<double>(pendingLimit)),
      runLo(workArray<size_t>((n + blockWidth - 1) / blockWidth)),
      runHi(workArray<size_t>((n + blockWidth - 1) / blockWidth))
{
    for (size_t c = 0; c < n; ++c) {
        marked[c] = false;
        key[c] = 0.0;
    }
    for (size_t r = 0; r < n; ++r) {
        done[r] = 0;
        clean[r] = false;  // not known yet
        sizeBase[r] = std::numeric_limits<double>::infinity();
        sizeGrowth[r] = 0.0;
        rescan(r);
    }
    findRuns();
}

void Elimination::findRuns()
{
    runCount = 0;
    for (size_t t0 = 0; t0 < n; t0 += tile) {
        const size_t t1 = std::min(n, t0 + tile);
        if (!solveOnly) {
            runLo[runCount] = t0;
            runHi[runCount++] = t1;
            continue;
        }
        for (size_t b0 = t0; b0 < t1; b0 += blockWidth) {
            const size_t b1 = std::min(t1, b0 + blockWidth);
            bool open = false;
            for (size_t col = b0; col < b1 && !open; ++col)
                open = !marked[col];
            if (!open)
                continue;
            if (runCount != 0 && runHi[runCount - 1] == b0 && b0 != t0)
                runHi[runCount - 1] = b1;
            else {
                runLo[runCount] = b0;
                runHi[runCount++] = b1;
            }
        }
    }
}

void Elimination::summarise(size_t r)
{
    double sizeA, sizeB = 0.0;
    bool cleanA, cleanB = true;
    kernels.summary(A + r * aStride, n, sizeA, cleanA);
    if (m != 0)
        kernels.summary(B + r * m, m, sizeB, cleanB);
    sizeBase[r] = std::isnan(sizeA) || std::isnan(sizeB) ? sizeA + sizeB : std::max(sizeA, sizeB);
    clean[r] = cleanA && cleanB;
}

void Elimination::consider(size_t r)
{
    const double v = openBase[r];
    if (v >= 0.0 && (v > bestValue || (v == bestValue && r > bestRow))) {
        bestValue = v;
        bestRow = r;
        bestCol = candidateCol[r];
    }
}

bool Elimination::search(size_t q, size_t& irow, size_t& icol, double& big)
{
    bestValue = -1.0;
    // Exact candidates first; among the rows that owe passes, the one with
    // the greatest bound (or one whose bound is not a number).
    size_t widest = n;
    for (size_t r = 0; r < n; ++r) {
        if (marked[r])
            continue;
        if (done[r] == q) {
            consider(r);
        } else {
            bound[r] = (openBase[r] + openGrowth[r]) * boundMargin;
            if (widest == n || !(bound[r] <= bound[widest]))
                widest = r;
        }
    }
    if (widest != n && !(bound[widest] < bestValue)) {
        rowList[0] = widest;
        catchUp(rowList.get(), 1, q);
        consider(widest);
    }
    // Every other row that might hold an element as large as the best so
    // far; the best only grows, so rows below it now stay below it.
    size_t count = 0;
    for (size_t r = 0; r < n; ++r)
        if (!marked[r] && done[r] != q && !(bound[r] < bestValue))
            rowList[count++] = r;
    catchUp(rowList.get(), count, q);
    for (size_t k = 0; k < count; ++k)
        consider(rowList[k]);
    if (bestValue < 0.0)
        return false;
    irow = bestRow;
    icol = bestCol;
    big = bestValue;
    return true;
}

void Elimination::catchUp(const size_t* list, size_t listed, size_t target)
{
    const size_t slots = target - base;
    // A row that owes only passes with d == 0 and may leave them out changes
    // in the pivot columns of those passes alone, each becoming 0.0 - (+-0),
    // that is +0.0; its open elements, and so its candidate unless that
    // column was pivoted, stay as they are. The others go on below.
    size_t* rows = updateRows.get();
    size_t count = 0;
    for (size_t k = 0; k < listed; ++k) {
        const size_t r = list[k];
        const double* d = multipliers.get() + r;
        bool zeros = true;
        for (size_t j = done[r] - base; j < slots && zeros; ++j)
            zeros = d[j * n] == 0.0;
        if (zeros && !mayLeaveOutZeros(r))
            summarise(r);
        if (!zeros || !mayLeaveOutZeros(r)) {
            rows[count++] = r;
            continue;
        }
        double* rowA = A + r * aStride;
        for (size_t j = done[r] - base; j < slots; ++j)
            rowA[keptCol[j]] = 0.0;
        sizeBase[r] = sizeBase[r] * boundMargin;
        sizeGrowth[r] = 0.0;
        done[r] = target;
        if (!marked[r]) {
            if (marked[candidateCol[r]])
                rescan(r);
            else
                openGrowth[r] = 0.0;
        }
    }

    // Sort the rows by the passes they owe (a counting sort over the slots)
    // and cut them into groups of up to four that owe the same passes.
    std::fill(bucket.get(), bucket.get() + slots + 1, 0);
    for (size_t k = 0; k < count; ++k)
        ++bucket[done[rows[k]] - base + 1];
    for (size_t j = 1; j <= slots; ++j)
        bucket[j] += bucket[j - 1];
    for (size_t k = 0; k < count; ++k)
        sortedRows[bucket[done[rows[k]] - base]++] = rows[k];
    std::copy(sortedRows.get(), sortedRows.get() + count, rows);

    size_t groupCount = 0;
    size_t slotsUsed = 0;
    size_t coefUsed = 0;
    for (size_t k = 0; k < count;) {
        size_t size = 1;
        while (size < 4 && k + size < count && done[rows[k + size]] == done[rows[k]])
            ++size;
        if (size == 3)
            size = 2;
        RowGroup& group = groups[groupCount++];
        group.size = size;
        group.first = rows + k;
        group.slots = slotPool.get() + slotsUsed;
        group.coef = coefPool.get() + coefUsed;
        const size_t from = done[rows[k]] - base;
        const double* d[4];
        bool zeros = false;  // whether anything could be left out
        for (size_t g = 0; g < size; ++g) {
            const size_t r = rows[k + g];
            group.rowA[g] = A + r * aStride;
            group.rowB[g] = B + r * m;
            d[g] = multipliers.get() + r;
            for (size_t j = from; j < slots; ++j)
                zeros = zeros || d[g][j * n] == 0.0;
        }
        for (size_t j = from; j < slots; ++j)
            zeros = zeros || loA[j] != 0 || hiA[j] != n || loB[j] != 0 || hiB[j] != m;
        // The rows as they are now, before their owed passes, decide; a row
        // whose state is not known is looked at only when it matters.
        group.skipZeros = zeros;
        for (size_t g = 0; g < size && group.skipZeros; ++g) {
            const size_t r = rows[k + g];
            if (!mayLeaveOutZeros(r))
                summarise(r);
            group.skipZeros = mayLeaveOutZeros(r);
        }
        // The passes to subtract: all of them, or those with d != 0 in some
        // row (a zero multiplier changes no bit of a row that may skip zeros).
        size_t terms = 0;
        for (size_t j = from; j < slots; ++j) {
            bool needed = !group.skipZeros;
            for (size_t g = 0; g < size; ++g)
                needed = needed || d[g][j * n] != 0.0;
            if (needed) {
                for (size_t g = 0; g < size; ++g)
                    group.coef[terms * size + g] = d[g][j * n];
                group.slots[terms++] = uint32_t(j);
            }
        }
        group.terms = terms;
        // All the passes owed, in order: the kernels step through the kept
        // rows from the first of them without a list.
        group.firstSlot = terms == slots - from ? from : slots;
        slotsUsed += terms;
        coefUsed += terms * size;
        k += size;
    }

    // Group by group, tile by tile; then the rows of the group, still in
    // cache, get their pivot columns and their candidates.
    for (size_t g = 0; g < groupCount; ++g) {
        const RowGroup& group = groups[g];
        const bool contiguous = group.firstSlot != slots;
        const size_t shift = contiguous ? group.firstSlot : 0;  // slot of term 0
        const uint32_t* slotList = contiguous ? nullptr : group.slots;
        for (size_t run = 0; run < runCount; ++run) {
            const size_t col = runLo[run];
            kernels.subtractKept(group.rowA, group.size, col, runHi[run],
                                 keptA.get() + col / tile * tileStride + shift * tile + col % tile,
                                 slotList, group.coef, group.terms,
                                 group.skipZeros ? loA.get() + shift : nullptr,
                                 group.skipZeros ? hiA.get() + shift : nullptr);
        }
        for (size_t col = 0; col < m; col += tile)
            kernels.subtractKept(group.rowB, group.size, col, std::min(m, col + tile),
                                 keptB.get() + col / tile * tileStride + shift * tile, slotList,
                                 group.coef, group.terms,
                                 group.skipZeros ? loB.get() + shift : nullptr,
                                 group.skipZeros ? hiB.get() + shift : nullptr);
        for (size_t k = 0; k < group.size; ++k)
            finish(group.first[k], target);
    }
}

void Elimination::finish(size_t r, size_t target)
{
    double* rowA = A + r * aStride;
    // The pivot column of each pass applied: 0.0 at that pass, then the
    // remaining passes, none left out.
    const size_t from = done[r] - base;
    const size_t slots = target - base;
    // (Solving only, they are left alone: every kept row holds 0.0 there,
    // and no pass reads them.)
    const bool safe = mayLeaveOutZeros(r);
    if (!solveOnly) {
        double* x = pivotValues.get();
        kernels.pivotChains(x, keptAtPivots.get(), pendingLimit, multipliers.get() + r, n,
                            from, slots, safe);
        for (size_t j = from; j < slots; ++j)
            rowA[keptCol[j]] = x[j];
    }
    // A row that was clean and could not overflow is still clean (a
    // difference is -0 only when its first operand is -0, and nothing
    // became infinite, so nothing became not-a-number), within the bound;
    // the state of any other row is not known.
    if (safe) {
        sizeBase[r] = (sizeBase[r] + sizeGrowth[r]) * boundMargin;
    } else {
        clean[r] = false;
        sizeBase[r] = std::numeric_limits<double>::infinity();
    }
    done[r] = target;
    sizeGrowth[r] = 0.0;
    if (!marked[r])
        rescan(r);
}

void Elimination::swapRows(size_t r1, size_t r2)
{
    std::swap_ranges(A + r1 * aStride, A + r1 * aStride + n, A + r2 * aStride);
    std::swap_ranges(B + r1 * m, B + r1 * m + m, B + r2 * m);
    std::swap(done[r1], done[r2]);
    std::swap(openBase[r1], openBase[r2]);
    std::swap(openGrowth[r1], openGrowth[r2]);
    std::swap(clean[r1], clean[r2]);
    std::swap(sizeBase[r1], sizeBase[r2]);
    std::swap(sizeGrowth[r1], sizeGrowth[r2]);
    std::swap(candidateCol[r1], candidateCol[r2]);
    for (size_t j = 0; j < pendingLimit; ++j)
        std::swap(multipliers[j * n + r1], multipliers[j * n + r2]);
}

void Elimination::eliminate(size_t q, size_t irow, size_t icol)
{
    // The pivot column's mark becomes 1; the pivot goes to the diagonal.
    marked[icol] = true;
    key[icol] = std::numeric_limits<double>::quiet_NaN();
    if (irow != icol)
        swapRows(irow, icol);
    pivotRows[q] = irow;
    pivotCols[q] = icol;

    // Scale the pivot row (up to date: the search brought it up).
    const size_t c = icol;
    double* pivotA = A + c * aStride;
    double* pivotB = B + c * m;
    if (pivotA[c] == 0.0)
        singular();
    const double pivinv = 1.0 / pivotA[c];
    if (solveOnly) {
        // The pivoted columns, c among them now, become 0.0.
        for (size_t l = 0; l < n; ++l)
            pivotA[l] = marked[l] ? 0.0 : pivotA[l] * pivinv;
        findRuns();
    } else {
        pivotA[c] = 1.0;
        for (size_t l = 0; l < n; ++l)
            pivotA[l] = pivotA[l] * pivinv;
    }
    for (size_t l = 0; l < m; ++l)
        pivotB[l] = pivotB[l] * pivinv;
    done[c] = q + 1;  // the pass leaves its pivot row alone
    sizeGrowth[c] = 0.0;

    // Keep it, with its sizes: the greatest open magnitude (a not-a-number
    // element only makes not-a-number elements, which the search never
    // takes) and the greatest magnitude overall.
    const size_t slot = q - base;
    keepRow(keptA.get(), tile, tileStride, slot, pivotA, n);
    keepRow(keptB.get(), tile, tileStride, slot, pivotB, m);
    keptCol[slot] = c;
    for (size_t j = 0; j <= slot; ++j)
        keptAtPivots[slot * pendingLimit + j] = pivotA[keptCol[j]];
    size_t unused;
    const double openMax = std::max(0.0, kernels.candidate(pivotA, key.get(), n, unused));
    summarise(c);
    const double allMax = sizeBase[c];
    nonzeroSpan(pivotA, n, loA[slot], hiA[slot]);
    nonzeroSpan(pivotB, m, loB[slot], hiB[slot]);

    // The multiplier of every other row: its element in the pivot column
    // after the passes it owes.
    for (size_t j = 0; j < slot; ++j)
        pivotColumn[j] = kept(j, c);
    // (The column is read a few rows ahead, which the hardware does not
    // predict when the rows are far apart.)
    constexpr size_t ahead = 16;
    for (size_t r = 0; r < n; ++r) {
        if (r + ahead < n)
            __builtin_prefetch(A + (r + ahead) * aStride + c);
        column[r] = A[r * aStride + c];
        firstOwed[r] = double(done[r] - base);
        if (solveOnly)
            A[r * aStride + c] = 0.0;
    }
    if (solveOnly)
        for (size_t j = 0; j < slot; ++j)
            keptA[c / tile * tileStride + j * tile + c % tile] = 0.0;
    kernels.owedChains(column.get(), firstOwed.get(), pivotColumn.get(), multipliers.get(), n,
                       slot, n);
    double* d = multipliers.get() + slot * n;
    for (size_t r = 0; r < n; ++r) {
        if (r == c)
            continue;
        const double x = column[r];
        d[r] = x;
        const double size = std::fabs(x);
        openGrowth[r] = openGrowth[r] + size * openMax;
        sizeGrowth[r] = sizeGrowth[r] + size * allMax;
    }

    // With the kept rows full, or after the last pass, every row catches up.
    if (slot + 1 == pendingLimit || q + 1 == n) {
        size_t count = 0;
        for (size_t r = 0; r < n; ++r)
            if (done[r] != q + 1)
                rowList[count++] = r;
        catchUp(rowList.get(), count, q + 1);
        base = q + 1;
    }
}

void Elimination::unscramble()
{
    // The column swaps, last pass first, compose into one permutation:
    // column j of the result is column from[j] of the eliminated matrix.
    size_t* from = sortedRows.get();
    for (size_t j = 0; j < n; ++j)
        from[j] = j;
    bool moved = false;
    for (size_t pass = n; pass-- > 0;) {
        if (pivotRows[pass] != pivotCols[pass]) {
            std::swap(from[pivotRows[pass]], from[pivotCols[pass]]);
            moved = true;
        }
    }
    if (!moved)
        return;
    double* row = column.get();
    for (size_t r = 0; r < n; ++r) {
        double* x = A + r * aStride;
        for (size_t j = 0; j < n; ++j)
            row[j] = x[from[j]];
        std::copy(row, row + n, x);
    }
}

// ---------------------------------------------------------------------------
// Cholesky factorisation
//
// Element (i, j), j >= i, of the upper factor R = L^T is the chain
//     s = a(i, j) - R(i-1, i) R(i-1, j) - ... - R(0, i) R(0, j),
// then sqrt(s) on the diagonal and s / R(i, i) beside it. Each chain runs k
// downwards and needs the finished rows above, so rows cannot share work;
// columns can: the columns of one panel tile of a row run their chains side
// by side in registers. The tiles go column block by column block, each
// block over all rows that reach it, and the finished part of the block is
// kept in a contiguous strip (row k of the block at strip + k * tile), which
// the chains read straight through. The multipliers R(k, i) of row i are
// read from the strict lower triangle, where each finished element R(i, j) is
// also stored as L(j, i): the lower triangle of the input is never read, and
// one buffer holds both R and L = R^T.
void factorBoth(double* a, size_t n)
{
    if (n == 0)
        return;
    const MatrixKernels& kernels = matrixKernels();
    const size_t tile = kernels.stripWidth;
    std::unique_ptr<double[]> strip(new (std::nothrow) double[n * tile]);
    if (!strip)
        fatalError("Cannot Allocate Work Arrays in cholesky");
    for (size_t j0 = 0; j0 < n; j0 += tile) {
        const size_t j1 = std::min(n, j0 + tile);
        for (size_t i = 0; i < j1; ++i) {
            const size_t from = std::max(i, j0);
            const size_t count = j1 - from;
            double* x = a + i * n + from;
            // k = i - 1 down to 0: multiplier L(i, k), row k of the block.
            kernels.subtractDown(x, count, strip.get(), from - j0, a + i * n, i);
            size_t t = 0;
            if (from == i) {
                if (!(x[0] > 0.0))
                    notPositiveDefinite();
                x[0] = std::sqrt(x[0]);
                t = 1;
            }
            const double diagonal = a[i * n + i];
            for (; t < count; ++t) {
                const double v = x[t] / diagonal;
                x[t] = v;
                a[(from + t) * n + i] = v;
            }
            std::copy(x, x + count, strip.get() + i * tile + (from - j0));
        }
    }
}

}  // namespace

namespace {

// The passes of gaussj on a and b; solving only, the pivoted columns of a
// are left out and a ends up as work space.
void eliminateAll(SBKmatrix& a, SBKmatrix& b, bool solveOnly)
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
    Elimination elimination(a.Buffer(), a.GetCols(), b.Buffer(), shortRightSide ? 0 : m, n,
                            solveOnly);

    for (size_t pass = 0; pass < n; ++pass) {
        size_t irow = 0, icol = 0;
        double big = 0.0;
        if (!elimination.search(pass, irow, icol, big))
            singular();
        if (shortRightSide) {
            // Only the row swap comes before the singular test; if it stays
            // inside b, a zero pivot stops first, else b's rows run out.
            const bool swapInside = irow == icol || std::max(irow, icol) < b.GetRows();
            if (swapInside && big == 0.0)
                singular();
            b(b.GetRows(), 0);
        }
        elimination.eliminate(pass, irow, icol);
    }
    if (!solveOnly)
        elimination.unscramble();
}

}  // namespace

void gaussj(SBKmatrix& a, SBKmatrix& b)
{
    eliminateAll(a, b, false);
}

void gaussjSolve(SBKmatrix& a, SBKmatrix& b)
{
    eliminateAll(a, b, true);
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
    factorBoth(A, n);
    // L is in the lower triangle; clear the strict upper one.
    for (size_t i = 0; i + 1 < n; ++i)
        std::fill(A + i * n + i + 1, A + (i + 1) * n, 0.0);
}

SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r)
{
    // Copy and factor: the upper triangle holds R = L^T, the factor
    // cholesky followed by the transpose gives; clear the strict lower one.
    r = a;
    requireSquare(r);
    const size_t n = r.GetRows();
    double* R = r.Buffer();
    factorBoth(R, n);
    for (size_t i = 1; i < n; ++i)
        std::fill(R + i * n, R + i * n + i, 0.0);
    return r;
}

} // namespace sbk
