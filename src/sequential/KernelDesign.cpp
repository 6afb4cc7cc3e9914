#include "sbk/sequential/KernelDesign.h"

// Four-double vectors are only passed between inlined helpers; their ABI
// never crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#ifdef __linux__
#include <sys/mman.h>
#endif
#include <unistd.h>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/KernelTable.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/DesignStatistics.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "sbk/sequential/VectorExp.h"

namespace sbk {

namespace {

// Every sum over the samples is taken in four interleaved quarters (the
// positions equal modulo 4, each in order), then the quarters added as
// (q0 + q1) + (q2 + q3), then the remaining one to three terms in order. The
// vectors are of four doubles whatever the instruction set: where registers
// are narrower the compiler splits each operation lane for lane, so the
// results are the same bits with or without AVX, and every path below uses
// this grouping, so a result does not depend on which block computed it.
typedef double Quad __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Quad load(const double* p)
{
    Quad r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

__attribute__((always_inline)) inline double finish(Quad sum, const double* a, const double* b, std::size_t i, std::size_t n)
{
    double result = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (; i < n; ++i)
        result += a[i] * b[i];
    return result;
}

// sum w_i a_i^2 (all w 1 when null).
__attribute__((always_inline)) inline double weightedSquares(const double* a, const double* w, std::size_t n)
{
    Quad s = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    if (w == nullptr) {
        for (; i + 4 <= n; i += 4) {
            const Quad x = load(a + i);
            s += x * x;
        }
        return finish(s, a, a, i, n);
    }
    for (; i + 4 <= n; i += 4) {
        const Quad x = load(a + i);
        s += load(w + i) * (x * x);
    }
    double result = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i)
        result += w[i] * (a[i] * a[i]);
    return result;
}

__attribute__((always_inline)) inline double total(const double* a, std::size_t n)
{
    Quad s = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        s += load(a + i);
    double result = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i)
        result += a[i];
    return result;
}

// The lanes of the sums over [0, n4) of a row in segment q of the
// positions starts[0..] (see Products): per lane, each segment's sum from 0
// added in segment order. Dots of two rows with four vectors into a[c], b[c].
__attribute__((always_inline)) inline void segmentedDots2x4(const double* a, const double* b,
                                                            const double* const* v, const uint32_t* starts,
                                                            std::size_t q, std::size_t n4, Quad* sa, Quad* sb)
{
    const double* v0 = v[0];
    const double* v1 = v[1];
    const double* v2 = v[2];
    const double* v3 = v[3];
    const Quad zero = {0.0, 0.0, 0.0, 0.0};
    for (int c = 0; c < 4; ++c)
        sa[c] = sb[c] = zero;
    for (std::size_t p = 0; p <= q; ++p) {
        const std::size_t end = p < q ? starts[p + 1] : n4;
        Quad a0 = zero, a1 = zero, a2 = zero, a3 = zero, b0 = zero, b1 = zero, b2 = zero, b3 = zero;
        for (std::size_t i = starts[p]; i < end; i += 4) {
            const Quad x = load(a + i), y = load(b + i);
            const Quad z0 = load(v0 + i), z1 = load(v1 + i), z2 = load(v2 + i), z3 = load(v3 + i);
            a0 += x * z0;
            a1 += x * z1;
            a2 += x * z2;
            a3 += x * z3;
            b0 += y * z0;
            b1 += y * z1;
            b2 += y * z2;
            b3 += y * z3;
        }
        sa[0] += a0;
        sa[1] += a1;
        sa[2] += a2;
        sa[3] += a3;
        sb[0] += b0;
        sb[1] += b1;
        sb[2] += b2;
        sb[3] += b3;
    }
}

// The same lanes for one row and one vector (Mode 0), or the norms' terms
// w x^2 (Mode 1) or x^2 (Mode 2).
template <int Mode>
__attribute__((always_inline)) inline Quad segmentedLanes(const double* a, const double* v, const double* w,
                                                          const uint32_t* starts, std::size_t q, std::size_t n4)
{
    const Quad zero = {0.0, 0.0, 0.0, 0.0};
    Quad lanes = zero;
    for (std::size_t p = 0; p <= q; ++p) {
        const std::size_t end = p < q ? starts[p + 1] : n4;
        Quad s = zero;
        for (std::size_t i = starts[p]; i < end; i += 4) {
            const Quad x = load(a + i);
            if (Mode == 0)
                s += x * load(v + i);
            else if (Mode == 1)
                s += load(w + i) * (x * x);
            else
                s += x * x;
        }
        lanes += s;
    }
    return lanes;
}

// The lanes added, then the terms of [n4, n) in order.
template <int Mode>
__attribute__((always_inline)) inline double finishLanes(Quad lanes, const double* a, const double* v,
                                                         const double* w, std::size_t n4, std::size_t n)
{
    double result = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (std::size_t i = n4; i < n; ++i)
        result += Mode == 0 ? a[i] * v[i] : Mode == 1 ? w[i] * (a[i] * a[i]) : a[i] * a[i];
    return result;
}

// The term of a sum of a pass: x v (Mode 0), w x^2 (1) or x^2 (2), as dot
// and weightedSquares take them.
template <int Mode>
__attribute__((always_inline)) inline Quad term(Quad x, Quad v, Quad w)
{
    if (Mode == 0)
        return x * v;
    if (Mode == 1)
        return w * (x * x);
    return x * x;
}

// Adds the positions [0, nj) (a multiple of 4) of a tile of kTile x kTile
// values to the running lane sums of its columns: lanes[m * T + c] is lane m
// of column c. The tile's rows are the positions; four columns at a time,
// the four lanes of each in four vectors, one position of each lane a step.
template <int Mode, std::size_t T>
__attribute__((always_inline)) inline void transposedTileT(const double* t, std::size_t nj, const double* v,
                                                            const double* w, double* lanes)
{
    for (std::size_t c = 0; c < T; c += 4) {
        Quad acc[4];
        for (int m = 0; m < 4; ++m)
            acc[m] = load(lanes + m * T + c);
        for (std::size_t r = 0; r < nj; r += 4) {
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                const double V = Mode == 0 ? v[r + m] : 0.0;
                const double W = Mode == 1 ? w[r + m] : 0.0;
                const Quad vv = {V, V, V, V}, ww = {W, W, W, W};
                acc[m] += term<Mode>(load(t + (r + m) * T + c), vv, ww);
            }
        }
        for (int m = 0; m < 4; ++m)
            std::memcpy(lanes + m * T + c, &acc[m], sizeof acc[m]);
    }
}

// The same for a tile whose rows are the sums and whose columns the
// positions: lanes[r * 4 + m] is lane m of row r; four rows at a time.
template <int Mode, std::size_t T>
__attribute__((always_inline)) inline void directTileT(const double* t, std::size_t nj, const double* v,
                                                        const double* w, double* lanes)
{
    for (std::size_t r = 0; r < T; r += 4) {
        Quad acc[4];
        for (int q = 0; q < 4; ++q)
            acc[q] = load(lanes + (r + q) * 4);
        for (std::size_t c = 0; c < nj; c += 4) {
            const Quad zero = {0.0, 0.0, 0.0, 0.0};
            const Quad V = Mode == 0 ? load(v + c) : zero;
            const Quad W = Mode == 1 ? load(w + c) : zero;
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
                acc[q] += term<Mode>(load(t + (r + q) * T + c), V, W);
        }
        for (int q = 0; q < 4; ++q)
            std::memcpy(lanes + (r + q) * 4, &acc[q], sizeof acc[q]);
    }
}

// Allocations of the kept matrix start at a multiple of 2 MB, where the
// system can back them with large pages: a few hundred page faults instead of
// one for every 4 KB.
const std::size_t kLargePage = std::size_t(2) << 20;

// Memory at a multiple of kLargePage for this many bytes (rounded up), or
// null when the system has none to give.
double* largeAllocation(std::size_t bytes)
{
    bytes = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    void* memory = nullptr;
    if (posix_memalign(&memory, kLargePage, bytes) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(memory, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<double*>(memory);
}

// The first number in a file of the control group, or the largest size
// when there is none (no file, "max").
std::size_t limitIn(const char* path)
{
    std::ifstream in(path);
    unsigned long long value = 0;
    if (!(in >> value))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// Candidates of chosen centres per task of Products: a multiple of the
// blocks of 24 rows and of the register tiles of 3 rows of CrossProducts
// (a remainder of single rows runs at a fraction of their speed); for
// strips, their kernel values of one block of rows take 1.5 MB.
const uint32_t kCentreChunk = 48;

} // namespace

std::size_t DefaultMemoryBudget()
{
    std::size_t total = std::size_t(4) << 30;  // where the system does not say
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0)
        total = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
    total = std::min(total, limitIn("/sys/fs/cgroup/memory.max"));
    total = std::min(total, limitIn("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    return total / 4;
}

void KernelDesign::FreeMatrix::operator()(double* p) const { std::free(p); }

struct KernelDesign::LaneMemory {
    std::mutex mutex;
    std::vector<double> lanes;
};

void KernelDesign::FreeLaneMemory::operator()(LaneMemory* p) const { delete p; }

KernelDesign::KernelDesign(const double* features_, uint32_t rows_, uint32_t dimension_,
                           const KernelFunction& kernel_, bool bias, std::size_t memoryBudget, bool linear)
    : features(features_), rows(rows_), dimension(dimension_), kernel(kernel_), biasCount(bias ? 1u : 0u),
      linearCount(linear ? dimension_ : 0u), offset(biasCount + linearCount), blocks((std::size_t(rows_) + kTile - 1) / kTile)
{
    const std::size_t n = rows;
    byFeature.reset(new double[n * dimension + 1]);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t f = 0; f < dimension; ++f)
            byFeature[f * n + j] = features[j * dimension + f];
    const std::size_t tiles = blocks * (blocks + 1) / 2;
    const std::size_t tileBytes = kTile * kTile * sizeof(double);
    if (n != 0 && tiles <= memoryBudget / tileBytes) {
        if (double* memory = largeAllocation(tiles * tileBytes)) {
            // Not cleared: every element is written below, by the thread
            // that computes it, which is the first to touch its memory.
            matrix.reset(memory);
            laneMemory.reset(new LaneMemory);
            keptBytes = tiles * tileBytes;
            // Block rows I and B - 1 - I together cost the same for every I.
            ParallelFor(0, (blocks + 1) / 2, 1, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t p = lo; p < hi; ++p) {
                    FillBlockRow(p);
                    if (blocks - 1 - p != p)
                        FillBlockRow(blocks - 1 - p);
                }
            });
        }
    }
}

KernelDesign::KernelDesign(const double* features_, uint32_t rows_, uint32_t dimension_,
                           const KernelFunction& kernel_, bool bias, std::size_t memoryBudget,
                           const std::vector<uint32_t>& centres_, bool linear)
    : features(features_), rows(rows_), dimension(dimension_), kernel(kernel_), biasCount(bias ? 1u : 0u),
      linearCount(linear ? dimension_ : 0u), offset(biasCount + linearCount), blocks((std::size_t(rows_) + kTile - 1) / kTile), subset(true),
      centres(centres_)
{
    if (centres.empty())
        throw SBKerror("a kernel design needs at least one centre");
    candidateOf.assign(rows, -1);
    for (std::size_t j = 0; j < centres.size(); ++j) {
        const uint32_t c = centres[j];
        if (c >= rows)
            throw SBKerror("centre " + std::to_string(c) + " is not a training sample (there are " +
                           std::to_string(rows) + ")");
        if (j > 0 && !(centres[j - 1] < c))
            throw SBKerror("the centres of a kernel design must be distinct samples in ascending order (" +
                           std::to_string(centres[j - 1]) + " before " + std::to_string(c) + ")");
        candidateOf[c] = static_cast<int32_t>(j + offset);
    }
    const std::size_t n = rows, K = centres.size();
    byFeature.reset(new double[n * dimension + 1]);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t f = 0; f < dimension; ++f)
            byFeature[f * n + j] = features[j * dimension + f];
    if (K <= memoryBudget / sizeof(double) / n) {
        if (double* memory = largeAllocation(n * K * sizeof(double))) {
            block.reset(memory);
            keptBytes = n * K * sizeof(double);
            // Each column by the thread that computes it, which is the first
            // to touch its memory.
            ParallelFor(0, K, GrainFor(n * (dimension + 4), parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
                for (std::size_t j = lo; j < hi; ++j)
                    KernelValues(centres[j], 0, rows, block.get() + j * n);
            });
        }
    }
}

std::size_t KernelDesign::KernelBytes(uint32_t rows, uint32_t centres)
{
    if (centres < rows)
        return std::size_t(rows) * centres * sizeof(double);
    const std::size_t b = (std::size_t(rows) + kTile - 1) / kTile;
    return b * (b + 1) / 2 * kTile * kTile * sizeof(double);
}

int64_t KernelDesign::CandidateOf(uint32_t sample) const
{
    if (sample >= rows)
        return -1;
    if (!subset)
        return int64_t(sample) + offset;
    return candidateOf[sample];
}

const double* KernelDesign::Tile(std::size_t I, std::size_t J) const
{
    const std::size_t index = I * blocks - I * (I - 1) / 2 + (J - I);
    return matrix.get() + index * kTile * kTile;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void KernelValuesAt(const KernelFunction& kernel, const double* xi, const double* byFeature, std::size_t n,
                    uint32_t dimension, std::size_t j0, std::size_t j1, double* out)
{
    const KernelEntry& entry = kernelTable[kernel.GetKind()];
    const bool byDot = entry.input == KernelInput::ScaledDot;
    const double scale = 1.0 / (kernel.GetWidth() * kernel.GetWidth());
    // The quantity of each pair: its sum over the features in order, then
    // scaled, four centres at a time (one lane each) and then one at a time.
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4) {
        Quad sum = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t f = 0; f < dimension; ++f) {
            const Quad y = load(byFeature + f * n + j);
            if (byDot) {
                sum += xi[f] * y;
            } else {
                const Quad d = xi[f] - y;
                sum += d * d;
            }
        }
        sum *= scale;
        std::memcpy(out + (j - j0), &sum, sizeof sum);
    }
    for (; j < j1; ++j) {
        double sum = 0.0;
        for (std::size_t f = 0; f < dimension; ++f) {
            const double y = byFeature[f * n + j];
            if (byDot) {
                sum += xi[f] * y;
            } else {
                const double d = xi[f] - y;
                sum += d * d;
            }
        }
        out[j - j0] = sum * scale;
    }
    const std::size_t count = j1 - j0;
    switch (kernel.GetKind()) {
    case KernelFunction::Gauss:
        for (std::size_t t = 0; t < count; ++t)
            out[t] = -out[t];
        VectorExp(out, count);
        return;
    case KernelFunction::Laplace:
        for (std::size_t t = 0; t < count; ++t)
            out[t] = -std::sqrt(out[t]);
        VectorExp(out, count);
        return;
    default:
        break;
    }
    const double degree = kernel.GetDegree();
    for (std::size_t t = 0; t < count; ++t) {
        double value = entry.formula(out[t]);
        if (degree != 1.0)
            value = degree == 2.0 ? value * value : std::pow(value, degree);
        out[t] = value;
    }
}

void KernelDesign::KernelValues(uint32_t i, uint32_t j0, uint32_t j1, double* out) const
{
    KernelValuesAt(kernel, features + std::size_t(i) * dimension, byFeature.get(), rows, dimension, j0, j1, out);
}

void KernelDesign::FillBlockRow(std::size_t block)
{
    const std::size_t n = rows;
    const std::size_t i0 = block * kTile, ni = std::min(n, i0 + kTile) - i0;
    for (std::size_t J = block; J < blocks; ++J) {
        double* t = const_cast<double*>(Tile(block, J));
        const std::size_t j0 = J * kTile, nj = std::min(n, j0 + kTile) - j0;
        // The diagonal tile in full (k(x_i, x_j) and k(x_j, x_i) are the same
        // bits); the places beyond N zero, so that whole tiles can be read.
        for (std::size_t r = 0; r < ni; ++r) {
            KernelValues(static_cast<uint32_t>(i0 + r), static_cast<uint32_t>(j0),
                         static_cast<uint32_t>(j0 + nj), t + r * kTile);
            std::fill(t + r * kTile + nj, t + (r + 1) * kTile, 0.0);
        }
        std::fill(t + ni * kTile, t + kTile * kTile, 0.0);
    }
}

const double* KernelDesign::KernelRow(uint32_t i, double* buffer) const
{
    KernelValues(i, 0, rows, buffer);
    return buffer;
}

void KernelDesign::Column(uint32_t candidate, double* out) const
{
    if (candidate < biasCount) {
        for (uint32_t n = 0; n < rows; ++n)
            out[n] = 1.0;
        return;
    }
    if (candidate < offset) {
        const double* x = byFeature.get() + std::size_t(candidate - biasCount) * rows;
        std::copy(x, x + rows, out);
        return;
    }
    const uint32_t i = SampleOf(candidate);
    if (subset) {
        if (block)
            std::copy(block.get() + std::size_t(candidate - offset) * rows,
                      block.get() + std::size_t(candidate - offset + 1) * rows, out);
        else
            KernelValues(i, 0, rows, out);
        return;
    }
    if (!matrix) {
        KernelRow(i, out);
        return;
    }
    // Row i: down column i of the tiles left of the diagonal, along row i of
    // the others.
    const std::size_t n = rows;
    const std::size_t I = i / kTile, c = i % kTile;
    for (std::size_t J = 0; J < blocks; ++J) {
        const std::size_t j0 = J * kTile, nj = std::min(n, j0 + kTile) - j0;
        if (J < I) {
            const double* t = Tile(J, I);
            for (std::size_t r = 0; r < nj; ++r)
                out[j0 + r] = t[r * kTile + c];
        } else {
            const double* t = Tile(I, J) + c * kTile;
            std::copy(t, t + nj, out + j0);
        }
    }
}

void KernelDesign::Products(const double* v, uint32_t k, double* out, const double* weights,
                            double* norms) const
{
    const std::size_t n = rows;
    LinearProducts(v, k, out, weights, norms);
    if (subset) {
        if (biasCount == 1) {
            for (uint32_t c = 0; c < k; ++c) {
                double sum = 0.0;
                for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock)
                    sum += total(v + c * n + r0, std::min<std::size_t>(kRowBlock, n - r0));
                out[c] = sum;
            }
            if (norms != nullptr) {
                double sum = 0.0;
                if (weights != nullptr)
                    for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock)
                        sum += total(weights + r0, std::min<std::size_t>(kRowBlock, n - r0));
                norms[0] = weights == nullptr ? static_cast<double>(n) : sum;
            }
        }
        const uint32_t K = static_cast<uint32_t>(centres.size());
        const std::size_t chunks = (K + kCentreChunk - 1) / kCentreChunk;
        ParallelFor(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> buffer(block ? 0 : std::size_t(kCentreChunk) * kRowBlock);
            for (std::size_t chunk = lo; chunk < hi; ++chunk) {
                const uint32_t j0 = static_cast<uint32_t>(chunk * kCentreChunk);
                SubsetProducts(j0, std::min(K, j0 + kCentreChunk), v, k, out, weights, norms, buffer.data());
            }
        });
        return;
    }
    if (biasCount == 1) {
        for (uint32_t c = 0; c < k; ++c)
            out[c] = total(v + c * n, n);
        if (norms != nullptr)
            norms[0] = weights == nullptr ? static_cast<double>(n) : total(weights, n);
    }
    const std::vector<uint32_t> starts = SumSegments(rows);
    if (matrix) {
        // The sets (the vectors, then the norms) in as few sweeps of at most
        // kSweepSets as there can be, as even as they can be.
        const uint32_t sets = k + (norms != nullptr ? 1 : 0);
        const uint32_t sweeps = std::max<uint32_t>(1, (sets + kSweepSets - 1) / kSweepSets);
        for (uint32_t g = 0; g < sweeps; ++g) {
            const uint32_t lo = static_cast<uint32_t>(uint64_t(sets) * g / sweeps);
            const uint32_t hi = static_cast<uint32_t>(uint64_t(sets) * (g + 1) / sweeps);
            const uint32_t c0 = std::min(lo, k), c1 = std::min(hi, k);
            KeptProducts(v + std::size_t(c0) * n, c1 - c0, out + c0, k, weights, hi > k ? norms : nullptr, starts);
        }
        return;
    }
    std::vector<const double*> columns(k);
    for (uint32_t c = 0; c < k; ++c)
        columns[c] = v + c * n;
    // Pairs of rows, the odd last row with the last pair; evaluated rows
    // cost about as much again as their products.
    const uint32_t pairs = rows / 2;
    const bool odd = rows % 2 != 0;
    const std::size_t pairWork = 2 * n * (k + 4 + (norms != nullptr ? 1 : 0));
    if (pairs == 0) {
        std::vector<double> buffer(2 * n);
        ProductRows(0, 0, odd, columns.data(), k, out, weights, norms, buffer.data(), starts.data(),
                    starts.size());
        return;
    }
    ParallelFor(0, pairs, GrainFor(pairWork, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> buffer(2 * n);
        ProductRows(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), odd && hi == pairs,
                    columns.data(), k, out, weights, norms, buffer.data(), starts.data(), starts.size());
    });
}

void KernelDesign::LinearProducts(const double* v, uint32_t k, double* out, const double* weights,
                                  double* norms) const
{
    if (linearCount == 0)
        return;
    const std::size_t n = rows;
    // With chosen centres the partials of the blocks of kRowBlock rows
    // added from 0 in block order; each result by one thread, the threads
    // sharing the columns.
    auto dotOf = [&](const double* x, const double* y) {
        if (!subset)
            return OrderedDot(x, y, n);
        double sum = 0.0;
        for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock)
            sum += OrderedDot(x + r0, y + r0, std::min<std::size_t>(kRowBlock, n - r0));
        return sum;
    };
    auto normOf = [&](const double* x) {
        if (!subset)
            return weightedSquares(x, weights, n);
        double sum = 0.0;
        for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock)
            sum += weightedSquares(x + r0, weights != nullptr ? weights + r0 : nullptr,
                                   std::min<std::size_t>(kRowBlock, n - r0));
        return sum;
    };
    ParallelFor(0, linearCount, GrainFor(n * (k + 1), parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t d = lo; d < hi; ++d) {
            const double* x = byFeature.get() + d * n;
            const std::size_t j = biasCount + d;
            for (uint32_t c = 0; c < k; ++c)
                out[j * k + c] = dotOf(x, v + std::size_t(c) * n);
            if (norms != nullptr)
                norms[j] = normOf(x);
        }
    });
}

// With GCC on x86-64 the pass is compiled twice, for AVX2 and for the
// baseline, and the loader picks one for the processor it runs on; both give
// the same bits (see the vector type above). Not under ThreadSanitizer, whose
// instrumented choice would run at load time, before the sanitizer is set up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void KernelDesign::ProductRows(uint32_t pairs0, uint32_t pairs1, bool last,
                               const double* const* columns, uint32_t k, double* out,
                               const double* weights, double* norms, double* buffer,
                               const uint32_t* starts, std::size_t segments) const
{
    const std::size_t n = rows, n4 = n - n % 4;
    // Two rows at a time against four vectors at a time: each row is read
    // once per pass and each vector once per pair of rows. The two rows of a
    // pair lie in one tile, so in one segment.
    std::size_t q = 0;
    auto segmentOf = [&](std::size_t i) {
        while (q + 1 < segments && starts[q + 1] <= i)
            ++q;
        return q;
    };
    auto rowNorm = [&](const double* a, std::size_t sq) {
        if (weights != nullptr)
            return finishLanes<1>(segmentedLanes<1>(a, nullptr, weights, starts, sq, n4), a, nullptr, weights, n4, n);
        return finishLanes<2>(segmentedLanes<2>(a, nullptr, nullptr, starts, sq, n4), a, nullptr, nullptr, n4, n);
    };
    for (std::size_t i = 2 * std::size_t(pairs0); i < 2 * std::size_t(pairs1); i += 2) {
        const std::size_t sq = segmentOf(i);
        const double* a = KernelRow(static_cast<uint32_t>(i), buffer);
        const double* b = KernelRow(static_cast<uint32_t>(i + 1), buffer + n);
        double* oa = out + (i + offset) * k;
        double* ob = oa + k;
        uint32_t c = 0;
        for (; c + 4 <= k; c += 4) {
            Quad sa[4], sb[4];
            segmentedDots2x4(a, b, columns + c, starts, sq, n4, sa, sb);
            for (int e = 0; e < 4; ++e) {
                oa[c + e] = finishLanes<0>(sa[e], a, columns[c + e], nullptr, n4, n);
                ob[c + e] = finishLanes<0>(sb[e], b, columns[c + e], nullptr, n4, n);
            }
        }
        for (; c < k; ++c) {
            oa[c] = finishLanes<0>(segmentedLanes<0>(a, columns[c], nullptr, starts, sq, n4), a, columns[c], nullptr,
                                   n4, n);
            ob[c] = finishLanes<0>(segmentedLanes<0>(b, columns[c], nullptr, starts, sq, n4), b, columns[c], nullptr,
                                   n4, n);
        }
        if (norms != nullptr) {
            norms[i + offset] = rowNorm(a, sq);
            norms[i + 1 + offset] = rowNorm(b, sq);
        }
    }
    if (last) {
        const std::size_t i = n - 1;
        const std::size_t sq = segmentOf(i);
        const double* a = KernelRow(static_cast<uint32_t>(i), buffer);
        double* oa = out + (i + offset) * k;
        for (uint32_t c = 0; c < k; ++c)
            oa[c] = finishLanes<0>(segmentedLanes<0>(a, columns[c], nullptr, starts, sq, n4), a, columns[c], nullptr,
                                   n4, n);
        if (norms != nullptr)
            norms[i + offset] = rowNorm(a, sq);
    }
}

void KernelDesign::KeptProducts(const double* v, uint32_t k, double* out, std::size_t stride,
                                const double* weights, double* norms, const std::vector<uint32_t>& starts) const
{
    // The threads share the segments (each about the same number of
    // tiles), then the blocks of rows, whose lanes add the segments' in
    // order.
    const std::size_t segments = starts.size();
    std::vector<std::size_t> first(segments + 1), base(segments + 1, 0);
    const uint32_t sets = k + (norms != nullptr ? 1 : 0);
    const std::size_t laneBlock = 4 * kTile * sets;
    for (std::size_t p = 0; p < segments; ++p) {
        first[p] = starts[p] / kTile;
        base[p + 1] = base[p] + (blocks - first[p]) * laneBlock;
    }
    first[segments] = blocks;
    // The memory of the last pass when no other pass holds it: fresh
    // memory would cost a page fault every 4 KB at every pass.
    std::unique_lock<std::mutex> hold(laneMemory->mutex, std::try_to_lock);
    std::vector<double> own;
    std::vector<double>& memory = hold.owns_lock() ? laneMemory->lanes : own;
    if (memory.size() < base[segments])
        memory.resize(base[segments]);
    double* lanes = memory.data();
    ParallelFor(0, segments, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p)
            SegmentLanes(first[p], first[p + 1], v, k, weights, sets, lanes + base[p]);
    });
    ParallelFor(0, blocks, 8, [&](std::size_t lo, std::size_t hi) {
        std::vector<double> sum(laneBlock);
        std::size_t q = 0;
        for (std::size_t block = lo; block < hi; ++block) {
            while (first[q + 1] <= block)
                ++q;
            std::fill(sum.begin(), sum.end(), 0.0);
            for (std::size_t p = 0; p <= q; ++p) {
                const double* lp = lanes + base[p] + (block - first[p]) * laneBlock;
                for (std::size_t e = 0; e < laneBlock; ++e)
                    sum[e] += lp[e];
            }
            FinishBlock(block, v, k, out, stride, weights, norms, sum.data());
        }
    });
}

std::vector<uint32_t> KernelDesign::SumSegments(uint32_t rows)
{
    // Segment p starts at the first block row I at which the tiles of the
    // rows before it, T(I) = I B - I (I - 1) / 2, reach p / P of the
    // triangle's B (B + 1) / 2.
    const std::size_t B = (std::size_t(rows) + kTile - 1) / kTile;
    const std::size_t P = std::max<std::size_t>(1, std::min<std::size_t>(kSumSegments, B));
    const std::size_t tiles = B * (B + 1) / 2;
    std::vector<uint32_t> starts{0};
    std::size_t I = 0;
    for (std::size_t p = 1; p < P; ++p) {
        while (I < B && (I * B - I * (I - 1) / 2) * P < p * tiles)
            ++I;
        if (I < B && I * kTile > starts.back())
            starts.push_back(static_cast<uint32_t>(I * kTile));
    }
    return starts;
}

namespace {

// Turns 4 * kTile lane sums per set from column-major (lane m of row r at
// m kTile + r) to row-major (at 4 r + m).
template <std::size_t T>
inline void turnLanes(double* lanes, uint32_t sets)
{
    double turned[4 * T];
    for (uint32_t s = 0; s < sets; ++s) {
        double* ls = lanes + 4 * T * s;
        for (std::size_t r = 0; r < T; ++r)
            for (std::size_t m = 0; m < 4; ++m)
                turned[r * 4 + m] = ls[m * T + r];
        std::copy(turned, turned + 4 * T, ls);
    }
}

} // namespace

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void KernelDesign::SegmentLanes(std::size_t I0, std::size_t I1, const double* v, uint32_t k,
                                const double* weights, uint32_t sets, double* lanes) const
{
    const std::size_t n = rows, n4 = n - n % 4;
    const std::size_t laneBlock = 4 * kTile * sets;
    // The lanes of a block below the segment's rows gather the columns of
    // its tiles: column-major while they do, turned row-major at the
    // block's diagonal (when the block is one of the segment's) or at the
    // end.
    for (std::size_t I = I0; I < I1; ++I) {
        const std::size_t i0 = I * kTile;
        double* li = lanes + (I - I0) * laneBlock;
        if (I != I0)  // the first block's lanes are cleared below
            turnLanes<kTile>(li, sets);
        // Positions of block I below n4, for the blocks right of it.
        const std::size_t ni = i0 < n4 ? std::min(n4, i0 + kTile) - i0 : 0;
        for (std::size_t J = I; J < blocks; ++J) {
            const std::size_t j0 = J * kTile;
            const std::size_t nj = j0 < n4 ? std::min(n4, j0 + kTile) - j0 : 0;
            const double* t = Tile(I, J);
            double* lj = lanes + (J - I0) * laneBlock;
            // Each block's lanes cleared at the segment's first block row,
            // just before their first use, while they are in the caches.
            if (I == I0)
                std::fill(lj, lj + laneBlock, 0.0);
            for (uint32_t s = 0; s < sets; ++s) {
                const int mode = s < k ? 0 : weights != nullptr ? 1 : 2;
                const double* vs = s < k ? v + std::size_t(s) * n : nullptr;
                double* ls = li + 4 * kTile * s;
                // Tile (I, J) for the rows of block I, positions of block J.
                if (mode == 0)
                    directTileT<0, kTile>(t, nj, vs + j0, nullptr, ls);
                else if (mode == 1)
                    directTileT<1, kTile>(t, nj, nullptr, weights + j0, ls);
                else
                    directTileT<2, kTile>(t, nj, nullptr, nullptr, ls);
                if (J == I)
                    continue;
                // And, read while it is in the caches, for the rows of block J,
                // positions of block I.
                double* lt = lj + 4 * kTile * s;
                if (mode == 0)
                    transposedTileT<0, kTile>(t, ni, vs + i0, nullptr, lt);
                else if (mode == 1)
                    transposedTileT<1, kTile>(t, ni, nullptr, weights + i0, lt);
                else
                    transposedTileT<2, kTile>(t, ni, nullptr, nullptr, lt);
            }
        }
    }
    for (std::size_t J = I1; J < blocks; ++J)
        turnLanes<kTile>(lanes + (J - I0) * laneBlock, sets);
}


void KernelDesign::FinishBlock(std::size_t block, const double* v, uint32_t k, double* out, std::size_t stride,
                               const double* weights, double* norms, const double* lanes) const
{
    const std::size_t n = rows, n4 = n - n % 4;
    const std::size_t i0 = block * kTile, ni = std::min(n, i0 + kTile) - i0;
    const uint32_t sets = k + (norms != nullptr ? 1 : 0);
    // The lanes added, then the last n mod 4 positions (all in the last
    // block of columns, right of or on the diagonal).
    const std::size_t jl = (blocks - 1) * kTile;
    const double* last = Tile(block, blocks - 1);
    for (uint32_t s = 0; s < sets; ++s)
        for (std::size_t r = 0; r < ni; ++r) {
            const double* l = lanes + 4 * (kTile * s + r);
            double result = (l[0] + l[1]) + (l[2] + l[3]);
            for (std::size_t j = n4; j < n; ++j) {
                const double x = last[r * kTile + (j - jl)];
                result += s < k ? x * v[std::size_t(s) * n + j]
                                : weights != nullptr ? weights[j] * (x * x) : x * x;
            }
            if (s < k)
                out[(i0 + r + offset) * stride + s] = result;
            else
                norms[i0 + r + offset] = result;
        }
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void KernelDesign::SubsetProducts(uint32_t j0, uint32_t j1, const double* v, uint32_t k, double* out,
                                  const double* weights, double* norms, double* buffer) const
{
    const std::size_t n = rows, count = j1 - j0;
    // The running sums over the blocks, and one block's partials.
    std::vector<double> sums(count * k, 0.0), partial(count * k);
    std::vector<double> normSums(norms != nullptr ? count : 0, 0.0);
    for (std::size_t r0 = 0; r0 < n; r0 += kRowBlock) {
        const std::size_t height = std::min<std::size_t>(kRowBlock, n - r0);
        // The kernel values of the centres at the block's rows, centre by
        // centre: from the kept block, or evaluated into the buffer.
        const double* a;
        std::size_t lda;
        if (block) {
            a = block.get() + std::size_t(j0) * n + r0;
            lda = n;
        } else {
            for (std::size_t j = 0; j < count; ++j)
                KernelValues(centres[j0 + j], static_cast<uint32_t>(r0), static_cast<uint32_t>(r0 + height),
                             buffer + j * height);
            a = buffer;
            lda = height;
        }
        CrossProductsSerial(a, lda, count, v + r0, n, k, height, partial.data(), k);
        for (std::size_t e = 0; e < count * k; ++e)
            sums[e] += partial[e];
        if (norms != nullptr)
            for (std::size_t j = 0; j < count; ++j)
                normSums[j] += weightedSquares(a + j * lda, weights != nullptr ? weights + r0 : nullptr, height);
    }
    for (std::size_t j = 0; j < count; ++j) {
        std::copy(sums.begin() + j * k, sums.begin() + (j + 1) * k, out + (j0 + j + offset) * k);
        if (norms != nullptr)
            norms[j0 + j + offset] = normSums[j];
    }
}

DesignStatistics DesignStatistics::Zero(uint32_t candidates, bool weighted)
{
    DesignStatistics z;
    z.candidates = candidates;
    z.weighted = weighted;
    z.gram.assign(std::size_t(candidates) * candidates, 0.0);
    z.cross.assign(candidates, 0.0);
    z.norms.assign(candidates, 0.0);
    return z;
}

std::size_t StatisticsBytes(uint32_t candidates)
{
    return (std::size_t(candidates) * candidates + 2 * std::size_t(candidates)) * sizeof(double);
}

double BlockTargetSum(const double* targets, const double* weights, uint32_t n)
{
    double sum = 0.0;
    if (weights == nullptr)
        for (uint32_t r = 0; r < n; ++r)
            sum += targets[r];
    else
        for (uint32_t r = 0; r < n; ++r)
            sum += weights[r] * targets[r];
    return sum;
}

DesignStatistics BlockStatistics(const double* x, uint32_t n, uint32_t dimension, const double* t,
                                 const double* w, const double* centres, uint32_t K,
                                 const KernelFunction& kernel, bool bias, double mean)
{
    if (n > KernelDesign::kRowBlock)
        throw SBKerror("a block of statistics holds at most " + std::to_string(KernelDesign::kRowBlock) +
                       " rows, given " + std::to_string(n));
    const uint32_t offset = bias ? 1u : 0u;
    const uint32_t C = K + offset;
    DesignStatistics s = DesignStatistics::Zero(C, w != nullptr);
    s.rows = n;
    if (n == 0)
        return s;
    const std::size_t rows = n;
    // The rows feature by feature, as KernelDesign evaluates them.
    std::vector<double> byFeature(rows * dimension);
    for (std::size_t r = 0; r < rows; ++r)
        for (uint32_t f = 0; f < dimension; ++f)
            byFeature[f * rows + r] = x[r * dimension + f];
    // a: the values of every candidate at the rows (candidate after
    // candidate); b: the same times the weights.
    std::vector<double> a(std::size_t(C) * rows), b(w != nullptr ? std::size_t(C) * rows : 0);
    if (bias)
        std::fill(a.begin(), a.begin() + rows, 1.0);
    ParallelFor(0, K, GrainFor(rows * (dimension + 8), parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j)
            KernelValuesAt(kernel, centres + j * dimension, byFeature.data(), rows, dimension, 0, rows,
                           a.data() + (j + offset) * rows);
    });
    if (w != nullptr)
        for (std::size_t j = 0; j < C; ++j)
            for (std::size_t r = 0; r < rows; ++r)
                b[j * rows + r] = w[r] * a[j * rows + r];
    const double* weightedValues = w != nullptr ? b.data() : a.data();
    if (w != nullptr) {
        CrossProducts(a.data(), rows, C, weightedValues, rows, C, rows, s.gram.data(), C);
    } else {
        // Without weights the matrix is symmetric bit for bit (each element
        // the same products in the same order either way): strips of rows
        // on and right of the diagonal, then the mirror.
        const std::size_t strip = 64;
        for (std::size_t i0 = 0; i0 < C; i0 += strip) {
            const std::size_t height = std::min<std::size_t>(strip, C - i0);
            CrossProducts(a.data() + i0 * rows, rows, height, a.data() + i0 * rows, rows, C - i0, rows,
                          s.gram.data() + i0 * C + i0, C);
        }
        for (std::size_t i = 0; i < C; ++i)
            for (std::size_t j = i + 1; j < C; ++j)
                s.gram[j * C + i] = s.gram[i * C + j];
    }
    std::vector<double> wt(rows);
    for (std::size_t r = 0; r < rows; ++r)
        wt[r] = w != nullptr ? w[r] * t[r] : t[r];
    ParallelFor(0, C, GrainFor(2 * rows, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            s.cross[j] = OrderedDot(a.data() + j * rows, wt.data(), rows);
            s.norms[j] = weightedSquares(a.data() + j * rows, w, rows);
        }
    });
    for (std::size_t r = 0; r < rows; ++r) {
        const double e = t[r] - mean;
        if (w == nullptr) {
            s.targetSquares += t[r] * t[r];
            s.spread += e * e;
        } else {
            s.targetSquares += w[r] * (t[r] * t[r]);
            s.spread += w[r] * (e * e);
            s.weightSum += w[r];
            s.logWeightSum += std::log(w[r]);
        }
    }
    if (w == nullptr)
        s.weightSum = static_cast<double>(n);
    return s;
}

void AddStatistics(DesignStatistics& total, const DesignStatistics& part)
{
    if (total.candidates != part.candidates || total.gram.size() != part.gram.size() ||
        total.cross.size() != part.cross.size() || total.norms.size() != part.norms.size() ||
        total.weighted != part.weighted)
        throw SBKerror("statistics of " + std::to_string(part.candidates) + " candidates" +
                       (part.weighted ? " with weights" : "") + " cannot be added to those of " +
                       std::to_string(total.candidates) + (total.weighted ? " with weights" : ""));
    total.rows += part.rows;
    for (std::size_t e = 0; e < total.gram.size(); ++e)
        total.gram[e] += part.gram[e];
    for (std::size_t j = 0; j < total.cross.size(); ++j) {
        total.cross[j] += part.cross[j];
        total.norms[j] += part.norms[j];
    }
    total.targetSquares += part.targetSquares;
    total.weightSum += part.weightSum;
    total.logWeightSum += part.logWeightSum;
    total.spread += part.spread;
}

DesignStatistics RowStatistics(const double* x, uint32_t rows, uint32_t dimension, const double* t,
                               const double* w, const double* centres, uint32_t K,
                               const KernelFunction& kernel, bool bias, const ProgressSink& progress)
{
    const uint32_t block = KernelDesign::kRowBlock;
    double sum = 0.0, weightSum = 0.0;
    for (uint32_t b0 = 0; b0 < rows; b0 += block) {
        const uint32_t length = std::min(block, rows - b0);
        sum += BlockTargetSum(t + b0, w != nullptr ? w + b0 : nullptr, length);
        if (w != nullptr) {
            double part = 0.0;
            for (uint32_t r = b0; r < b0 + length; ++r)
                part += w[r];
            weightSum += part;
        }
    }
    const double mean = sum / (w != nullptr ? weightSum : static_cast<double>(rows));
    DesignStatistics total = DesignStatistics::Zero(K + (bias ? 1u : 0u), w != nullptr);
    const uint64_t blocks = (uint64_t(rows) + block - 1) / block;
    uint64_t done = 0;
    for (uint32_t b0 = 0; b0 < rows; b0 += block) {
        const uint32_t length = std::min(block, rows - b0);
        AddStatistics(total, BlockStatistics(x + std::size_t(b0) * dimension, length, dimension, t + b0,
                                             w != nullptr ? w + b0 : nullptr, centres, K, kernel, bias, mean));
        ++done;
        // A report each time another of kPassReports equal parts is done.
        if (progress && done * kPassReports / blocks != (done - 1) * kPassReports / blocks) {
            Progress p;
            p.message = "sums over the samples: block " + std::to_string(done) + " of " +
                        std::to_string(blocks) + " (" + std::to_string(done * 100 / blocks) + " %)";
            progress(p);
        }
    }
    return total;
}

} // namespace sbk
