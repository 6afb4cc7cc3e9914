// An exponential over arrays of doubles, vectorised, for the kernel matrix
// of the sequential trainer.
#ifndef SBK_SEQUENTIAL_VECTOREXP_H
#define SBK_SEQUENTIAL_VECTOREXP_H

#include <cstddef>

namespace sbk {

// values[i] = exp(values[i]) for i < n, in place. Not the C library's exp:
// exp(x) = 2^k exp(r) with k the nearest integer to x / ln 2 (ties to even),
// r = x - k ln 2 in two parts (|r| <= ln 2 / 2 + a little), exp(r) by its
// Taylor polynomial of degree 13 in Horner's form, then 2^k applied as two
// exact powers of two so that a subnormal result is rounded once. Only
// additions, multiplications and integer operations on the bits, one
// rounding each and no fused multiply-add, on four-double vectors whatever
// the instruction set: each result depends on its own argument alone and is
// the same bits on every processor, for every n and every position in the
// array. At most 1 unit in the last place from the C library's exp over the
// test's sweep of [-708, 0] (two million points), the arguments of the
// kernels with normal results; subnormal results (down to -745) within one
// step of the smallest subnormal. exp(-inf) = 0, NaN stays NaN, arguments
// below -750 give 0 and above 709.78 infinity.
void VectorExp(double* values, std::size_t n);

// The same function of one argument (the same bits as VectorExp).
double VectorExp(double x);

} // namespace sbk

#endif
