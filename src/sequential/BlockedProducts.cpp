#include "sbk/sequential/BlockedProducts.h"

// Four-double vectors are only passed between inlined helpers; their ABI
// never crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sbk/base/Parallel.h"

namespace sbk {

namespace {

// The vectors are of four doubles whatever the instruction set: where
// registers are narrower the compiler splits each operation lane for lane,
// so every path gives the same bits (see OrderedDot).
typedef double Quad __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Quad load(const double* p)
{
    Quad r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

__attribute__((always_inline)) inline void store(double* p, Quad x) { std::memcpy(p, &x, sizeof x); }

// The positions of one chunk of a sum: a multiple of 4, so that every lane
// keeps its positions modulo 4 from chunk to chunk. 256 positions of a
// block of rows and of all the columns stay in the first two cache levels.
const std::size_t kChunk = 256;
// Rows of a block that shares one pass over the chunks of the columns.
const std::size_t kBlockRows = 24;

// Adds the terms [n0, n1) (multiples of 4) of the products of R rows with V
// columns to their running lane sums, four doubles at acc + 4 (r * ldacc +
// v). The sums live in arrays of doubles, and vectors never cross a call
// that is not inlined: the functions around them are compiled for several
// instruction sets, whose conventions for passing vectors differ.
template <int R, int V>
__attribute__((always_inline)) inline void tile(const double* const* rows, const double* const* cols,
                                                std::size_t n0, std::size_t n1, double* acc, std::size_t ldacc)
{
    Quad s[R][V];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            s[r][v] = load(acc + 4 * (r * ldacc + v));
    for (std::size_t i = n0; i < n1; i += 4) {
        Quad x[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            x[r] = load(rows[r] + i);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const Quad y = load(cols[v] + i);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                s[r][v] += x[r] * y;
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            store(acc + 4 * (r * ldacc + v), s[r][v]);
}

// R rows against every column, V columns at a time and the last few alone.
template <int R, int V>
__attribute__((always_inline)) inline void rowTiles(const double* const* rows, const double* b, std::size_t ldb,
                                                    std::size_t cols, std::size_t n0, std::size_t n1, double* acc,
                                                    std::size_t ldacc)
{
    std::size_t c = 0;
    for (; c + V <= cols; c += V) {
        const double* cv[V];
        for (int v = 0; v < V; ++v)
            cv[v] = b + (c + v) * ldb;
        tile<R, V>(rows, cv, n0, n1, acc + 4 * c, ldacc);
    }
    for (; c < cols; ++c) {
        const double* cv[1] = {b + c * ldb};
        tile<R, 1>(rows, cv, n0, n1, acc + 4 * c, ldacc);
    }
}

// Rows [i0, i1) of the product, in blocks of kBlockRows rows.
template <int R, int V>
__attribute__((always_inline)) inline void productRows(const double* a, std::size_t lda, std::size_t i0,
                                                       std::size_t i1, const double* b, std::size_t ldb,
                                                       std::size_t cols, std::size_t n, double* out,
                                                       std::size_t ldo)
{
    const std::size_t n4 = n - n % 4;
    std::vector<double> acc(4 * kBlockRows * cols);
    for (std::size_t r0 = i0; r0 < i1; r0 += kBlockRows) {
        const std::size_t height = std::min(kBlockRows, i1 - r0);
        std::memset(acc.data(), 0, 4 * height * cols * sizeof(double));
        for (std::size_t c0 = 0; c0 < n4; c0 += kChunk) {
            const std::size_t c1 = std::min(c0 + kChunk, n4);
            std::size_t r = 0;
            for (; r + R <= height; r += R) {
                const double* rows[R];
                for (int k = 0; k < R; ++k)
                    rows[k] = a + (r0 + r + k) * lda;
                rowTiles<R, V>(rows, b, ldb, cols, c0, c1, acc.data() + 4 * r * cols, cols);
            }
            for (; r < height; ++r) {
                const double* rows[1] = {a + (r0 + r) * lda};
                rowTiles<1, V>(rows, b, ldb, cols, c0, c1, acc.data() + 4 * r * cols, cols);
            }
        }
        for (std::size_t r = 0; r < height; ++r) {
            const double* x = a + (r0 + r) * lda;
            for (std::size_t c = 0; c < cols; ++c) {
                const double* s = acc.data() + 4 * (r * cols + c);
                const double* y = b + c * ldb;
                double result = (s[0] + s[1]) + (s[2] + s[3]);
                for (std::size_t p = n4; p < n; ++p)
                    result += x[p] * y[p];
                out[(r0 + r) * ldo + c] = result;
            }
        }
    }
}

// The instruction sets: with GCC on x86-64 an AVX2 path (sixteen 256-bit
// registers: tiles of 3 rows by 4 columns) beside the baseline (2 by 2).
// Not under ThreadSanitizer, which cannot instrument the choice.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define SBK_PRODUCTS_AVX2 1
__attribute__((target("avx2"))) void productRowsAvx2(const double* a, std::size_t lda, std::size_t i0,
                                                     std::size_t i1, const double* b, std::size_t ldb,
                                                     std::size_t cols, std::size_t n, double* out,
                                                     std::size_t ldo)
{
    productRows<3, 4>(a, lda, i0, i1, b, ldb, cols, n, out, ldo);
}
#else
#define SBK_PRODUCTS_AVX2 0
#endif

void productRowsBaseline(const double* a, std::size_t lda, std::size_t i0, std::size_t i1, const double* b,
                         std::size_t ldb, std::size_t cols, std::size_t n, double* out, std::size_t ldo)
{
    productRows<2, 2>(a, lda, i0, i1, b, ldb, cols, n, out, ldo);
}

typedef void (*RowsPath)(const double*, std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                         std::size_t, std::size_t, double*, std::size_t);

// Chosen once, at the first call.
RowsPath rowsPath()
{
    static const RowsPath chosen = [] {
#if SBK_PRODUCTS_AVX2
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            return static_cast<RowsPath>(&productRowsAvx2);
#endif
        return static_cast<RowsPath>(&productRowsBaseline);
    }();
    return chosen;
}

} // namespace

double OrderedDot(const double* x, const double* y, std::size_t n)
{
    Quad s = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        s += load(x + i) * load(y + i);
    double result = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i)
        result += x[i] * y[i];
    return result;
}

void CrossProductsSerial(const double* a, std::size_t lda, std::size_t rows, const double* b, std::size_t ldb,
                         std::size_t cols, std::size_t n, double* out, std::size_t ldo)
{
    if (rows == 0 || cols == 0)
        return;
    rowsPath()(a, lda, 0, rows, b, ldb, cols, n, out, ldo);
}

void CrossProducts(const double* a, std::size_t lda, std::size_t rows, const double* b, std::size_t ldb,
                   std::size_t cols, std::size_t n, double* out, std::size_t ldo)
{
    if (rows == 0 || cols == 0)
        return;
    const RowsPath path = rowsPath();
    const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    const std::size_t blockWork = kBlockRows * cols * (n + 1);
    ParallelFor(0, blocks, GrainFor(blockWork, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        path(a, lda, lo * kBlockRows, std::min(rows, hi * kBlockRows), b, ldb, cols, n, out, ldo);
    });
}

} // namespace sbk
