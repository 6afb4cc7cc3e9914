// The dot products of many vectors with many vectors, blocked for the
// registers and the caches, with a fixed order of the terms of every sum.
#ifndef SBK_SEQUENTIAL_BLOCKEDPRODUCTS_H
#define SBK_SEQUENTIAL_BLOCKEDPRODUCTS_H

#include <cstddef>

namespace sbk {

// Every sum over n terms x_0 y_0 + ... is taken in this order: four
// interleaved quarters (the terms whose positions are equal modulo 4, each
// in ascending order), the quarters added as (q0 + q1) + (q2 + q3), then the
// last n mod 4 terms in order; one rounding per operation, no fused
// multiply-add. The result is the same bits whatever the blocking, the
// thread count and the instruction set the routine runs on.
double OrderedDot(const double* x, const double* y, std::size_t n);

// out[i * ldo + c] = OrderedDot(a + i * lda, b + c * ldb, n) for i < rows
// and c < cols: the (rows x n) by (n x cols) product of a matrix whose rows
// and a matrix whose columns are contiguous. Register blocks of rows and
// columns, the sums cut into chunks of n that stay in the caches (each
// lane's running sum carried from chunk to chunk), the rows shared among the
// threads; each result is computed by one thread.
void CrossProducts(const double* a, std::size_t lda, std::size_t rows, const double* b, std::size_t ldb,
                   std::size_t cols, std::size_t n, double* out, std::size_t ldo);

// The same on the calling thread alone.
void CrossProductsSerial(const double* a, std::size_t lda, std::size_t rows, const double* b,
                         std::size_t ldb, std::size_t cols, std::size_t n, double* out, std::size_t ldo);

} // namespace sbk

#endif
