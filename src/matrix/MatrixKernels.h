// The inner loops of the matrix routines, compiled once per instruction set,
// and the choice among them.
//
// Every kernel keeps the arithmetic of the plain element loops: each result
// element receives its terms one at a time, in the documented order, with
// one rounding per operation and no fused multiply-add. What the wider
// instruction sets change is only how many independent elements advance at
// once, so every path gives the same bits; the tests run each path that the
// machine supports and compare.
//
// The kernels come in one table per path, in three parts, one for each
// algorithm that uses them: the products (MatrixProduct.cpp, bodies in
// ProductKernels.inc), Gauss-Jordan elimination (Elimination.cpp, bodies in
// GaussJordanKernels.inc) and the Cholesky factorisation (Cholesky.cpp,
// bodies in CholeskyKernels.inc).
#ifndef SBK_MATRIX_KERNELS_H
#define SBK_MATRIX_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace sbk {

class SBKmatrix;

// The instruction sets the kernels are compiled for. Baseline is what every
// processor of the build target runs (SSE2 on x86-64); the others exist on
// x86-64 builds with GCC only.
enum class VectorPath : uint8_t { Baseline, Avx2, Avx512 };

// A matrix operand seen through strides: element (i, k) is
// data[i * rowStride + k * colStride]. A transposed view swaps the strides.
struct StridedOperand {
    const double* data;
    size_t rowStride;
    size_t colStride;
};

// The kernels of the matrix products.
struct ProductKernels {
    // r (p x s, row stride ldr) := r + A * B, with A (p x q) and B (q x s)
    // read through their strides; each element of r takes its q terms
    // A(i, k) * B(k, j) one at a time, k ascending. With upper set, only the
    // tiles that reach the diagonal or lie above it are computed (r square).
    void (*multiplyAdd)(double* r, size_t ldr, size_t p, size_t q, size_t s, StridedOperand a,
                        StridedOperand b, bool upper);
};

// The kernels of Gauss-Jordan elimination (the engine in Elimination.h).
struct GaussJordanKernels {
    // Columns of a panel tile. A panel holds the rows of a few terms cut
    // into tiles of tileWidth columns: term t of the tile that starts at
    // column T * tileWidth begins at panel + T * tileStride + t * tileWidth.
    size_t tileWidth;

    // The owed passes for 1, 2 or 4 rows at once, over the columns
    // [col, end) of one panel tile (panel points at its column col): for
    // each term t in order, with slot = slots[t] (or t itself without a
    // list), and each row r,
    //     x[r][j] := x[r][j] - panel[slot * tileWidth + j - col] * coef[t * rows + r].
    // With lo and hi, a slot's term is left out of the columns outside
    // [lo[slot], hi[slot]) (the caller has made sure that this changes no bit
    // there).
    void (*subtractKept)(double* const* x, size_t rows, size_t col, size_t end,
                         const double* panel, const uint32_t* slots, const double* coef,
                         size_t count, const uint32_t* lo, const uint32_t* hi);

    // For every r < n, in order of the slots j < slots that row r owes
    // (those with j >= from[r]): x[r] := x[r] - column[j] * d[j * stride + r];
    // the rows run side by side.
    void (*owedChains)(double* x, const double* from, const double* column, const double* d,
                       size_t stride, size_t slots, size_t n);

    // The pivot candidate of a row: the greatest |x[j]| + key[j] over j < n
    // (key 0.0 for an eligible column, not-a-number for another, so that it
    // never compares) and the last j at which it occurs, as the
    // greater-or-equal scan finds them; -1.0 when nothing compares.
    double (*candidate)(const double* x, const double* key, size_t n, size_t& position);

    // The greatest magnitude among x[0 ... n - 1] (0.0 for n = 0; not a
    // number when one of them is not a number), and whether none of them is
    // a negative zero or not a number.
    void (*summary)(const double* x, size_t n, double& maxMagnitude, bool& clean);

    // The pivot-column elements of one row after the passes from ... to - 1:
    // for j = from ... to - 1, with dj = d[j * dStride] and row j of kept at
    // kept + j * keptStride,
    //     x[i] := x[i] - kept_j[i] * dj   for from <= i < j,   then
    //     x[j] := 0.0 - kept_j[j] * dj.
    // With skipZeros, a pass with dj == 0 only sets x[j] to 0.0 (the caller
    // has made sure that this changes no bit).
    void (*pivotChains)(double* x, const double* kept, size_t keptStride, const double* d,
                        size_t dStride, size_t from, size_t to, bool skipZeros);
};

// The kernels of the Cholesky factorisation.
struct CholeskyKernels {
    // Columns of the strip of subtractDown.
    size_t stripWidth;

    // The chains of one row of the factor over one strip of columns: for
    // t = count - 1 down to 0, for j < width,
    //     x[j] := x[j] - strip[t * stripWidth + offset + j] * coef[t]
    // (offset + width <= stripWidth).
    void (*subtractDown)(double* x, size_t width, const double* strip, size_t offset,
                         const double* coef, size_t count);
};

// The kernels of one path.
struct MatrixKernels {
    ProductKernels product;
    GaussJordanKernels gaussJordan;
    CholeskyKernels cholesky;
};

// The kernels in use: those of the path chosen once, at the first use of
// any of these three functions, from what the processor runs (the widest
// path, except where 512-bit operations run in halves). Never changes
// afterwards.
const MatrixKernels& matrixKernels();
// The path whose kernels matrixKernels() gives.
VectorPath currentVectorPath();
// The kernels of the path, or nullptr when this build does not have them or
// the processor does not run them. Lets the tests compare the paths by
// handing each table to the routines below.
const MatrixKernels* vectorPathKernels(VectorPath path);

// The routines whose inner loops run in the kernels, with the kernels passed
// in; the routines of SBKmatrix.h of the same names (and operator* for
// Product) call them with those of matrixKernels(), and do nothing else.
SBKmatrix Product(const SBKmatrix& a, const SBKmatrix& b, const ProductKernels& kernels);
SBKmatrix TransposeProduct(const SBKmatrix& a, const SBKmatrix& b,
                           const ProductKernels& kernels);
SBKmatrix GramProduct(const SBKmatrix& a, const ProductKernels& kernels);
void gaussj(SBKmatrix& a, SBKmatrix& b, const GaussJordanKernels& kernels);
void gaussjSolve(SBKmatrix& a, SBKmatrix& b, const GaussJordanKernels& kernels);
void inv(SBKmatrix& a, const GaussJordanKernels& kernels);
void cholesky(SBKmatrix& a, const CholeskyKernels& kernels);
SBKmatrix& chol(const SBKmatrix& a, SBKmatrix& r, const CholeskyKernels& kernels);

} // namespace sbk

#endif
