// The matrix kernels for each instruction set, and the choice among them.
//
// MatrixKernels.inc (with the per-algorithm bodies it includes) is compiled
// here up to three times: for the baseline of the build target, and on
// x86-64 with GCC also for AVX2 and for AVX-512 under target options (fused
// multiply-add is not among them, and the global -ffp-contract=off keeps
// products and sums apart anyway). The path is chosen once, at the first use,
// from what the processor runs (see choice below); the build itself stays
// portable. The choice is the only state of the matrix library, and it never
// changes once made.
#include "sbk/matrix/MatrixKernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "sbk/base/Fatal.h"

namespace sbk {

// The wider paths exist only when GCC compiles the library for x86-64: their
// kernels are built under GCC's target pragmas and chosen through its
// processor-feature builtins. Every other compiler and every other target
// uses the baseline alone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define SBK_WIDE_VECTOR_PATHS 1
#else
#define SBK_WIDE_VECTOR_PATHS 0
#endif

namespace {

namespace baseline {
#define SBK_VECTOR_BYTES 16
#define SBK_PANEL_VECTORS 8
#define SBK_STRIP_VECTORS 8
#define SBK_PRODUCT_ROWS 4
#define SBK_PRODUCT_VECTORS 2
#define SBK_PRODUCT_DEPTH 256
#include "sbk/matrix/MatrixKernels.inc"
}  // namespace baseline

#if SBK_WIDE_VECTOR_PATHS

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define SBK_VECTOR_BYTES 32
#define SBK_PANEL_VECTORS 8
#define SBK_STRIP_VECTORS 8
#define SBK_PRODUCT_ROWS 4
#define SBK_PRODUCT_VECTORS 2
#define SBK_PRODUCT_DEPTH 256
#include "sbk/matrix/MatrixKernels.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
#define SBK_VECTOR_BYTES 64
#define SBK_PANEL_VECTORS 8
#define SBK_STRIP_VECTORS 8
#define SBK_PRODUCT_ROWS 8
#define SBK_PRODUCT_VECTORS 2
#define SBK_PRODUCT_DEPTH 128
#include "sbk/matrix/MatrixKernels.inc"
}  // namespace avx512
#pragma GCC pop_options

#endif

// The kernels of the path if this build has them and the processor runs them.
const MatrixKernels* pathTable(VectorPath path)
{
    switch (path) {
    case VectorPath::Baseline:
        return &baseline::table;
#if SBK_WIDE_VECTOR_PATHS
    case VectorPath::Avx2:
        return __builtin_cpu_supports("avx2") ? &avx2::table : nullptr;
    case VectorPath::Avx512:
        return __builtin_cpu_supports("avx512f") ? &avx512::table : nullptr;
#endif
    default:
        return nullptr;
    }
}

// The path in use, chosen once, at the first call: the widest the processor
// runs, except on AMD family 19h (Zen 3 and 4), which executes 512-bit
// operations in two halves: there AVX-512 gains nothing over AVX2 and the
// product kernels run slower with it (measured), so AVX2 comes first. Built
// by GCC for x86-64 only; with any other compiler or target the choice is
// the baseline. A function-local static: initialised exactly once, also when
// several threads arrive at the same time, and constant from then on.
struct Choice {
    VectorPath path;
    const MatrixKernels* kernels;
};

const Choice& choice()
{
    static const Choice chosen = [] {
#if SBK_WIDE_VECTOR_PATHS
        __builtin_cpu_init();
        const bool halfWidth512 = __builtin_cpu_is("amdfam19h");
        const VectorPath order[] = {halfWidth512 ? VectorPath::Avx2 : VectorPath::Avx512,
                                    halfWidth512 ? VectorPath::Avx512 : VectorPath::Avx2};
        for (VectorPath path : order)
            if (const MatrixKernels* k = pathTable(path))
                return Choice{path, k};
#endif
        return Choice{VectorPath::Baseline, &baseline::table};
    }();
    return chosen;
}

}  // namespace

const MatrixKernels& matrixKernels()
{
    return *choice().kernels;
}

VectorPath currentVectorPath()
{
    return choice().path;
}

const MatrixKernels* vectorPathKernels(VectorPath path)
{
    choice();  // the processor's features are known from here on
    return pathTable(path);
}

} // namespace sbk
