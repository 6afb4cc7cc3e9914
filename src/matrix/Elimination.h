// The elimination engine behind gaussj and gaussjSolve (GaussJordan.cpp):
// Gauss-Jordan elimination with full pivoting on raw row-major buffers, the
// same bits as the element loop. Internal to the matrix library.
#ifndef SBK_MATRIX_ELIMINATION_H
#define SBK_MATRIX_ELIMINATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sbk/matrix/MatrixKernels.h"

namespace sbk {

// Stops with the fatal error "Singular Matrix in gaussj".
[[noreturn]] void singularMatrix();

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
//
// Threads: when a row receives its passes changes none of its bits, and the
// pivot search needs only that every row that might hold the pivot has been
// brought up to date. So the rows are dealt out to lanes, one for each
// thread that takes part, and each pass ends in one sweep of all lanes at
// once: a lane computes the multipliers of its rows for the pass just made
// (and, with the kept rows full, brings all of them up to date), then
// searches its own rows for the next pass as above, bringing up to date
// those whose bound does not stay below the greatest exact candidate known
// so far: its own best, or the best that any lane has published. (A lane
// publishes its best exact candidate before it brings any row up, and again
// whenever it grows, so a row whose bound lies below another lane's find is
// not brought up for nothing.) The best of the lanes is the pivot: a row
// left behind lies below a candidate of some lane, so below the best of all.
// Which rows are brought up then depends on how the lanes run, which
// changes no bit. The lanes only touch their own rows
// and read the kept rows; the pivot row's work between two sweeps runs on
// the calling thread. One thread sweeps all rows as one lane, which is the
// search described above.

// One elimination over the buffers of a and b: for each pass, search and
// eliminate; after the last, unscramble (gaussj only).
class Elimination {
public:
    // A is n x n with row stride aStride; B is n x m. With solveOnly, only
    // the open columns of A are kept up to date (see above). The kernels are
    // those of one path; every path gives the same bits.
    Elimination(const GaussJordanKernels& kernels, double* A, size_t aStride, double* B, size_t m,
                size_t n, bool solveOnly);

    // The pivot of pass q as the row-major greater-or-equal scan finds it;
    // false when every open element is not a number.
    bool search(size_t q, size_t& irow, size_t& icol, double& big);
    // Pass q with that pivot (steps 2 to 7 of a pass); fatal when the pivot
    // is zero.
    void eliminate(size_t q, size_t irow, size_t icol);
    // Undoes the column permutation (after the last pass).
    void unscramble();

private:
    // Far below the largest double, so that the overflow test holds with
    // room for the rounding of its own sums.
    static constexpr double overflowLimit = 0x1p1000;
    // Widening of the bounds: far above the relative rounding of a few dozen
    // products and sums.
    static constexpr double boundMargin = 1.0 + 0x1p-30;
    // Scaled pivot rows kept before every row catches up.
    static constexpr size_t pendingLimit = 32;
    // The rows of a sweep are dealt out in blocks of sweepRows to one lane
    // for each thread that takes part, block b to lane b mod lanes, so that
    // rows that need much work at the same time fall to different lanes; a
    // lane has laneMinimum rows or more, and there are laneLimit lanes at
    // most. Matrices below sweepMinimum are swept on one thread. (Every
    // sweep waits for its last lane, one sweep per pass: beyond eight lanes
    // the shorter lanes no longer pay for waiting on more processors, and on
    // a virtual machine whose host does not run all of its processors at
    // once, more lanes are slower: inversions at n = 1000 and 2000 took
    // 30 to 40 percent longer with 15 lanes than with 8.) The threads that
    // take part are those the pool offers at the start of each sweep
    // (ParallelWidth), fewer while its workers come late; the lanes follow
    // from sweep to sweep, which changes no bit.
    static constexpr size_t sweepRows = 16;
    static constexpr size_t laneMinimum = 32;
    static constexpr size_t laneLimit = 8;
    static constexpr size_t sweepMinimum = 128;
    // Room for the scratch of every lane (laneRows places each).
    size_t scratchRows() const { return 2 * n + 2 * sweepRows; }
    // Columns of the blocks that solving only leaves out once all their
    // columns are pivoted: a multiple of the vector width of every path.
    static constexpr size_t blockWidth = 8;

    // The column runs of A that the owed passes are subtracted from: every
    // tile, or, solving only, the blocks with an open column, joined within
    // their tile.
    void findRuns();

    // The best exact candidate found so far: the greatest magnitude, and
    // among equal ones the greatest row (the row-major tie rule).
    struct Best {
        double value = -1.0;
        size_t row = 0;
        size_t col = 0;
        void consider(double v, size_t r, size_t col);
    };
    // A pass just made, for the rows that still owe it.
    struct Pass {
        size_t column;   // its pivot column
        size_t slot;     // its kept row
        double openMax;  // the greatest open magnitude of its pivot row
        double allMax;   // the greatest magnitude of its pivot row
    };

    // One sweep over the rows, lane by lane: the rest of the pass just made
    // (unless null), then, full, the catch-up of every row to pass count
    // target, then, searching, the search of pass target within each lane,
    // whose best candidates search gathers.
    void sweep(const Pass* pass, bool full, size_t target, bool searching);
    // The multipliers of the pass for the rows [lo, hi) and the growth of
    // their bounds.
    void applyPass(size_t lo, size_t hi, const Pass& pass);
    // The best exact candidate of pass q among the rows of the lane,
    // bringing up to date those that might hold a greater one.
    Best searchLane(size_t lane, size_t q);
    // Brings the listed rows up to pass count target, in groups of rows
    // that owe the same passes. Its scratch (laneRows places at most) lives
    // from position scratch on.
    void catchUp(const size_t* rows, size_t count, size_t target, size_t scratch);
    struct RowGroup;
    // The passes that a group of rows subtracts, and from where.
    void prepare(RowGroup& group, size_t slots);
    // The rest of catching row r up, after its owed passes are subtracted:
    // the pivot columns, the state, the candidate. pivotValues: room for
    // pendingLimit values.
    void finish(size_t r, size_t target, double* pivotValues);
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

    const GaussJordanKernels& kernels;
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
    // first owed slot of each row.
    std::unique_ptr<double[]> bound;
    std::unique_ptr<size_t[]> rowList;
    std::unique_ptr<size_t[]> updateRows;
    std::unique_ptr<size_t[]> sortedRows;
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
    std::unique_ptr<uint32_t[]> slotPool;  // lanes x laneRows x pendingLimit
    std::unique_ptr<double[]> coefPool;    // lanes x laneRows x pendingLimit
    std::unique_ptr<double[]> pivotColumn;
    std::unique_ptr<double[]> column;
    std::unique_ptr<double[]> firstOwed;
    // Half-open column runs, none crossing a tile.
    std::unique_ptr<size_t[]> runLo;
    std::unique_ptr<size_t[]> runHi;
    size_t runCount = 0;

    // The best candidates of the ranges of the last searching sweep, and
    // whether it searched the pass to come.
    std::unique_ptr<Best[]> parts_;
    std::atomic<size_t> partCount{0};
    // The greatest exact candidate that a lane of the current sweep has
    // published (-1 before any).
    std::atomic<double> published{-1.0};
    bool searched = false;
    // The lanes of the current sweep and the rows of a lane at most.
    size_t lanes = 1;
    size_t laneRows = 0;
};

} // namespace sbk

#endif
