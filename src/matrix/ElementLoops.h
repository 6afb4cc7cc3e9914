// A loop shape shared by the matrix routines' element-wise inner loops.
#ifndef SBK_MATRIX_ELEMENTLOOPS_H
#define SBK_MATRIX_ELEMENTLOOPS_H

#include <cstddef>

namespace sbk {

namespace elementloops {

// Runs step(0) ... step(n - 1), four calls at a time: each block of four is
// straight-line code over adjacent elements, which the compiler vectorises
// at -O2 when the pointers the step uses are restrict-qualified parameters
// of the enclosing function.
template <class Step>
inline void inFours(size_t n, Step step)
{
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        step(j);
        step(j + 1);
        step(j + 2);
        step(j + 3);
    }
    for (; j < n; ++j)
        step(j);
}

}  // namespace elementloops

} // namespace sbk

#endif
