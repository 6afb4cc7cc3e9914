// The elimination engine of Gauss-Jordan elimination with full pivoting:
// how each row receives its passes late, a few at once, and how the pivot
// search and the skipping of exact zeros keep the bits of the element loop
// (see Elimination.h).
#include "sbk/matrix/Elimination.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "sbk/base/Fatal.h"
#include "sbk/base/Parallel.h"

namespace sbk {

void singularMatrix()
{
    fatalError("Singular Matrix in gaussj", 1, ErrorKind::Singular);
}

namespace {

// An uninitialised work array; fatal when it cannot be allocated.
template <class T>
std::unique_ptr<T[]> workArray(size_t count)
{
    std::unique_ptr<T[]> array(new (std::nothrow) T[count == 0 ? 1 : count]);
    if (!array)
        fatalError("Cannot Allocate Work Arrays in gaussj");
    return array;
}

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

}  // namespace

Elimination::Elimination(const GaussJordanKernels& kernels_, double* A_, size_t aStride_,
                         double* B_, size_t m_, size_t n_, bool solveOnly_)
    : kernels(kernels_), A(A_), aStride(aStride_), B(B_), m(m_), n(n_),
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
      rowList(workArray<size_t>(scratchRows())), updateRows(workArray<size_t>(scratchRows())),
      sortedRows(workArray<size_t>(scratchRows())), groups(workArray<RowGroup>(scratchRows())),
      slotPool(workArray<uint32_t>(scratchRows() * pendingLimit)),
      coefPool(workArray<double>(scratchRows() * pendingLimit)),
      pivotColumn(workArray<double>(pendingLimit)), column(workArray<double>(n)),
      firstOwed(workArray<double>(n)),
      runLo(workArray<size_t>((n + blockWidth - 1) / blockWidth)),
      runHi(workArray<size_t>((n + blockWidth - 1) / blockWidth)), parts_(workArray<Best>((n + sweepRows - 1) / sweepRows))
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
        openGrowth[r] = 0.0;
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

void Elimination::Best::consider(double v, size_t r, size_t col)
{
    if (v >= 0.0 && (v > value || (v == value && r > row))) {
        value = v;
        row = r;
        this->col = col;
    }
}

bool Elimination::search(size_t q, size_t& irow, size_t& icol, double& big)
{
    // The search of the first pass has no pass before it to go with.
    if (!searched)
        sweep(nullptr, false, q, true);
    searched = false;
    Best best;
    const size_t parts = partCount.load(std::memory_order_relaxed);
    for (size_t k = 0; k < parts; ++k)
        best.consider(parts_[k].value, parts_[k].row, parts_[k].col);
    if (best.value < 0.0)
        return false;
    irow = best.row;
    icol = best.col;
    big = best.value;
    return true;
}

void Elimination::sweep(const Pass* pass, bool full, size_t target, bool searching)
{
    partCount.store(0, std::memory_order_relaxed);
    published.store(-1.0, std::memory_order_relaxed);
    // A lane for each thread that takes part, of laneMinimum rows at least
    // and laneLimit lanes at most; one for a small matrix.
    const size_t blocks = (n + sweepRows - 1) / sweepRows;
    lanes = n < sweepMinimum
                ? 1
                : std::min({size_t(ParallelWidth(blocks, 1)), n / laneMinimum, laneLimit});
    laneRows = (blocks + lanes - 1) / lanes * sweepRows;
    ParallelFor(0, lanes, 1, [&](size_t first, size_t last) {
        for (size_t lane = first; lane < last; ++lane) {
            const size_t scratch = lane * laneRows;
            size_t* list = rowList.get() + scratch;
            size_t count = 0;
            for (size_t lo = lane * sweepRows; lo < n; lo += lanes * sweepRows) {
                const size_t hi = std::min(n, lo + sweepRows);
                if (pass != nullptr)
                    applyPass(lo, hi, *pass);
                if (full)
                    for (size_t r = lo; r < hi; ++r)
                        if (done[r] != target)
                            list[count++] = r;
            }
            if (full)
                catchUp(list, count, target, scratch);
            if (searching) {
                const Best best = searchLane(lane, target);
                parts_[partCount.fetch_add(1, std::memory_order_relaxed)] = best;
            }
        }
    });
    searched = searching;
}

Elimination::Best Elimination::searchLane(size_t lane, size_t q)
{
    Best best;
    // Exact candidates first; among the rows that owe passes, the one with
    // the greatest bound (or one whose bound is not a number). Before the
    // first pass every row is exact, but not yet scanned.
    size_t widest = n;
    const size_t step = lanes * sweepRows;
    for (size_t lo = lane * sweepRows; lo < n; lo += step) {
        for (size_t r = lo; r < std::min(n, lo + sweepRows); ++r) {
            if (marked[r])
                continue;
            if (q == 0)
                rescan(r);
            if (done[r] == q) {
                best.consider(openBase[r], r, candidateCol[r]);
            } else {
                bound[r] = (openBase[r] + openGrowth[r]) * boundMargin;
                if (widest == n || !(bound[r] <= bound[widest]))
                    widest = r;
            }
        }
    }
    // The greatest exact candidate known: the lane's own or one that
    // another lane has published; publishing makes the lane's own known.
    const auto known = [&] {
        return std::max(best.value, published.load(std::memory_order_relaxed));
    };
    const auto publish = [&] {
        double seen = published.load(std::memory_order_relaxed);
        while (best.value > seen &&
               !published.compare_exchange_weak(seen, best.value, std::memory_order_relaxed)) {
        }
    };
    publish();
    const size_t scratch = lane * laneRows;
    size_t* list = rowList.get() + scratch;
    if (widest != n && !(bound[widest] < known())) {
        list[0] = widest;
        catchUp(list, 1, q, scratch);
        best.consider(openBase[widest], widest, candidateCol[widest]);
        publish();
    }
    // Every other row that might hold an element as large as the greatest
    // known; that only grows, so rows below it now stay below it.
    size_t count = 0;
    for (size_t lo = lane * sweepRows; lo < n; lo += step)
        for (size_t r = lo; r < std::min(n, lo + sweepRows); ++r)
            if (!marked[r] && done[r] != q && !(bound[r] < known()))
                list[count++] = r;
    catchUp(list, count, q, scratch);
    for (size_t k = 0; k < count; ++k)
        best.consider(openBase[list[k]], list[k], candidateCol[list[k]]);
    return best;
}

void Elimination::catchUp(const size_t* list, size_t listed, size_t target, size_t scratch)
{
    const size_t slots = target - base;
    // A row that owes only passes with d == 0 and may leave them out changes
    // in the pivot columns of those passes alone, each becoming 0.0 - (+-0),
    // that is +0.0; its open elements, and so its candidate unless that
    // column was pivoted, stay as they are. The others go on below.
    size_t* rows = updateRows.get() + scratch;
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
    // and cut them into groups of up to four that owe the same passes. The
    // group of the rows from position k on keeps its slots and multipliers
    // at (scratch + k) * pendingLimit in the pools.
    size_t bucket[pendingLimit + 1] = {};
    size_t* sorted = sortedRows.get() + scratch;
    for (size_t k = 0; k < count; ++k)
        ++bucket[done[rows[k]] - base + 1];
    for (size_t j = 1; j <= slots; ++j)
        bucket[j] += bucket[j - 1];
    for (size_t k = 0; k < count; ++k)
        sorted[bucket[done[rows[k]] - base]++] = rows[k];

    // Group by group: the passes to subtract, then tile by tile; then the
    // rows of the group, still in cache, get their pivot columns and their
    // candidates.
    double pivotValues[pendingLimit];
    RowGroup& group = groups[scratch];
    for (size_t k = 0; k < count;) {
        size_t size = 1;
        while (size < 4 && k + size < count && done[sorted[k + size]] == done[sorted[k]])
            ++size;
        if (size == 3)
            size = 2;
        group.size = size;
        group.first = sorted + k;
        group.slots = slotPool.get() + (scratch + k) * pendingLimit;
        group.coef = coefPool.get() + (scratch + k) * pendingLimit;
        k += size;
        prepare(group, slots);
        const bool contiguous = group.firstSlot != slots;
        const size_t shift = contiguous ? group.firstSlot : 0;  // slot of term 0
        const uint32_t* slotList = contiguous ? nullptr : group.slots;
        for (size_t run = 0; run < runCount; ++run) {
            const size_t col = runLo[run];
            kernels.subtractKept(
                group.rowA, group.size, col, runHi[run],
                keptA.get() + col / tile * tileStride + shift * tile + col % tile, slotList,
                group.coef, group.terms, group.skipZeros ? loA.get() + shift : nullptr,
                group.skipZeros ? hiA.get() + shift : nullptr);
        }
        for (size_t col = 0; col < m; col += tile)
            kernels.subtractKept(group.rowB, group.size, col, std::min(m, col + tile),
                                 keptB.get() + col / tile * tileStride + shift * tile, slotList,
                                 group.coef, group.terms,
                                 group.skipZeros ? loB.get() + shift : nullptr,
                                 group.skipZeros ? hiB.get() + shift : nullptr);
        for (size_t g = 0; g < group.size; ++g)
            finish(group.first[g], target, pivotValues);
    }
}

void Elimination::prepare(RowGroup& group, size_t slots)
{
    const size_t size = group.size;
    const size_t from = done[group.first[0]] - base;
    const double* d[4];
    bool zeros = false;  // whether anything could be left out
    for (size_t g = 0; g < size; ++g) {
        const size_t r = group.first[g];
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
        const size_t r = group.first[g];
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
}

void Elimination::finish(size_t r, size_t target, double* pivotValues)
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
        double* x = pivotValues;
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
        singularMatrix();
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
    if (solveOnly)
        for (size_t j = 0; j < slot; ++j)
            keptA[c / tile * tileStride + j * tile + c % tile] = 0.0;
    // The rest of the pass goes row by row, and so does the search of the
    // next one; with the kept rows full, or after the last pass, every row
    // catches up first.
    const bool full = slot + 1 == pendingLimit || q + 1 == n;
    const Pass pass{c, slot, openMax, allMax};
    sweep(&pass, full, q + 1, q + 1 < n);
    if (full)
        base = q + 1;
}

void Elimination::applyPass(size_t lo, size_t hi, const Pass& pass)
{
    const size_t c = pass.column;
    const size_t slot = pass.slot;
    // (The column is read a few rows ahead, which the hardware does not
    // predict when the rows are far apart.)
    constexpr size_t ahead = 16;
    for (size_t r = lo; r < hi; ++r) {
        if (r + ahead < hi)
            __builtin_prefetch(A + (r + ahead) * aStride + c);
        column[r] = A[r * aStride + c];
        firstOwed[r] = double(done[r] - base);
        if (solveOnly)
            A[r * aStride + c] = 0.0;
    }
    kernels.owedChains(column.get() + lo, firstOwed.get() + lo, pivotColumn.get(),
                       multipliers.get() + lo, n, slot, hi - lo);
    double* d = multipliers.get() + slot * n;
    for (size_t r = lo; r < hi; ++r) {
        if (r == c)
            continue;
        const double x = column[r];
        d[r] = x;
        const double size = std::fabs(x);
        openGrowth[r] = openGrowth[r] + size * pass.openMax;
        sizeGrowth[r] = sizeGrowth[r] + size * pass.allMax;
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

} // namespace sbk
