// The candidate basis functions of the sequential trainer and the products
// of the design matrix that it needs. With every sample a centre, the kernel
// matrix is kept in memory (its upper triangle, about N^2 / 2 values) when
// that fits a budget and evaluated row by row otherwise. With K centres
// chosen among the samples, the N x K block of their kernel columns is kept
// when it fits the budget and evaluated in strips of rows otherwise: memory
// O(N K), nothing of size N x N.
#ifndef SBK_SEQUENTIAL_KERNELDESIGN_H
#define SBK_SEQUENTIAL_KERNELDESIGN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sbk/model/KernelFunction.h"

namespace sbk {

// The N x C design matrix Phi of all candidate basis functions over N
// training samples, in this order: the constant 1 (with the bias), then with
// linear terms one column per feature, phi(x) = x_d for d = 0 .. D - 1, then
// the kernels: with B = 1 for the bias (else 0) and L = D for linear terms
// (else 0), candidate B + d is feature d and candidate B + L + j the kernel
// centred on sample j. Points to the features; does not own them.
//
// Every kernel value is the table kernel's formula of the scaled squared
// distance or dot product, summed over the features in order as
// KernelFunction does (so the same bits for k(x_a, x_b) and k(x_b, x_a)),
// except that the exponential of the gauss and laplace kernels is VectorExp
// (VectorExp.h), not the C library's: at most 1 unit in the last place
// from what KernelFunction gives, over the sweep of VectorExp's test. A
// value is the same bits whether it comes from the kept matrix or is
// evaluated again, on any thread count. The trained model predicts with KernelFunction.
class KernelDesign {
public:
    KernelDesign(const double* features, uint32_t rows, uint32_t dimension,
                 const KernelFunction& kernel, bool bias, std::size_t memoryBudget, bool linear = false);
    // The design of the kernels centred on the given samples only (distinct
    // row positions in ascending order, at least one): the bias and the
    // linear terms as above, then candidate B + L + j the kernel centred on
    // sample centres[j]. The likelihood still spans all N samples. Throws
    // SBKerror for a centre out of range, out of order or repeated, or for
    // none.
    KernelDesign(const double* features, uint32_t rows, uint32_t dimension,
                 const KernelFunction& kernel, bool bias, std::size_t memoryBudget,
                 const std::vector<uint32_t>& centres, bool linear = false);

    // Rows of the blocks in which a design of chosen centres sums over the
    // samples (see Products): a partial sum per block of kRowBlock rows
    // (the last one may be short), the partials added in block order. A
    // multiple of 4.
    static constexpr uint32_t kRowBlock = 4096;

    uint32_t Rows() const { return rows; }
    uint32_t Candidates() const { return Centres() + offset; }
    // The kernel candidates: N with every sample a centre, else K.
    uint32_t Centres() const { return subset ? static_cast<uint32_t>(centres.size()) : rows; }
    // True for a design of chosen centres.
    bool Subset() const { return subset; }
    bool HasBias() const { return biasCount == 1; }
    // The linear candidates: D with linear terms, else 0.
    uint32_t LinearCount() const { return linearCount; }
    // The first kernel candidate (B + L).
    uint32_t KernelOffset() const { return offset; }
    // True for a linear candidate; FeatureOf gives its feature.
    bool IsLinear(uint32_t candidate) const { return candidate >= biasCount && candidate < offset; }
    uint32_t FeatureOf(uint32_t candidate) const { return candidate - biasCount; }
    const KernelFunction& Kernel() const { return kernel; }
    // The sample a kernel candidate is centred on.
    uint32_t SampleOf(uint32_t candidate) const
    {
        return subset ? centres[candidate - offset] : candidate - offset;
    }
    // The candidate centred on a sample, or -1 when the sample is no centre.
    int64_t CandidateOf(uint32_t sample) const;
    // True when the kernel values are kept in memory (the matrix, or the
    // N x K block of chosen centres); false when they are evaluated again
    // at every pass.
    bool Cached() const { return matrix != nullptr || block != nullptr; }
    // The bytes of kernel values kept (0 when none are).
    std::size_t KeptBytes() const { return keptBytes; }
    // The bytes that keeping the kernel values of N rows takes: of every
    // sample a centre when centres is N, else of that many chosen centres.
    static std::size_t KernelBytes(uint32_t rows, uint32_t centres);

    // Column j of Phi: its N values.
    void Column(uint32_t candidate, double* out) const;

    // For k vectors v_c of length N (stored one after the other in v), the
    // products out[j * k + c] = phi_j^T v_c for every candidate j; and, when
    // norms is not null, norms[j] = sum_n w_n phi_j(n)^2 with the weights w
    // (all 1 when weights is null). The terms: phi_j(n) v_c(n) for the
    // products, w_n (phi_j(n)^2) for the norms, phi_j(n)^2 without weights.
    //
    // With every sample a centre, the samples are cut at the positions
    // s_0 = 0 < s_1 < ... < s_(P-1) of SumSegments(N) (all multiples of 32),
    // segment p being [s_p, s_(p+1)) and the last one [s_(P-1), N); a result
    // of the kernel centred on sample i, whose position lies in segment q,
    // is then, with N4 = N - N mod 4:
    //   for each lane m = 0..3: a_m = 0; then for p = 0..q in order,
    //     a_m += (the sum from 0, in ascending order, of the terms at the
    //     positions n = m mod 4 of [s_p, s_(p+1)), or for p = q of
    //     [s_q, N4));
    //   then (a_0 + a_1) + (a_2 + a_3), then the terms at N4 .. N - 1 in
    //   order.
    // With one segment (N <= 32) this is OrderedDot's order
    // (BlockedProducts.h). The segments depend on N alone, so the results
    // are the same bits for any thread count, and whether the matrix is
    // kept or its rows evaluated again. On the kept matrix the threads
    // share the segments, each reading the tiles of its block rows once
    // (for those rows and, down their columns, for the rows below), then
    // the blocks of rows, adding the segments' lane sums; besides the
    // matrix, the lane sums take at most 32 P (N + 32) bytes per vector and
    // as much for the norms (about 5 MB at N = 10^4, with its P = 24), for
    // at most 16 of them at a time (more take several sweeps), kept from
    // one pass to the next.
    // Evaluated again, the threads share the rows. The bias's results are
    // OrderedDot sums of the values themselves (its norm the sum of the
    // weights so, or N without them); a linear candidate's are OrderedDot
    // sums of phi_j(n) v_c(n), its norm the sum in the same grouping of w_n
    // (phi_j(n)^2) or phi_j(n)^2.
    //
    // With chosen centres, each result is the sum, from 0 and in block
    // order, of one partial per block of kRowBlock rows, each partial that
    // block's sum in the order of OrderedDot (the bias's and the linear
    // candidates' likewise, the bias's norm the sum of the weights so, or N
    // without them); each result computed
    // by one thread: the threads share the candidates. A sum over some of
    // the blocks, computed elsewhere, adds in the same way.
    void Products(const double* v, uint32_t k, double* out, const double* weights,
                  double* norms) const;

    // The most segments the products of a kept matrix of every sample a
    // centre sum over (see Products).
    static constexpr uint32_t kSumSegments = 24;
    // The first positions of those segments for N samples: min(kSumSegments,
    // ceil(N / 32)) runs of whole tiles of 32 rows, the triangle's tiles
    // shared among them as evenly as whole block rows allow (runs that would
    // be empty dropped); {0} for N <= 32.
    static std::vector<uint32_t> SumSegments(uint32_t rows);

private:
    // The products and norms of the linear candidates (see Products).
    void LinearProducts(const double* v, uint32_t k, double* out, const double* weights, double* norms) const;
    // Products of a design of chosen centres: candidates [j0, j1) of the
    // kernel centres, with buffer room for (j1 - j0) x kRowBlock values
    // when the block is not kept.
    void SubsetProducts(uint32_t j0, uint32_t j1, const double* v, uint32_t k, double* out,
                        const double* weights, double* norms, double* buffer) const;
    // Row i of the kernel matrix (N values) evaluated into buffer.
    const double* KernelRow(uint32_t i, double* buffer) const;
    // Rows i and i + 1 of the kernel matrix for the pairs i = 2p, p in
    // [pairs0, pairs1), and with last also row N - 1 of an odd N: their
    // products as Products gives them, over the segments starting at
    // starts[0 .. segments). buffer: room for 2 N values.
    void ProductRows(uint32_t pairs0, uint32_t pairs1, bool last, const double* const* columns,
                     uint32_t k, double* out, const double* weights, double* norms,
                     double* buffer, const uint32_t* starts, std::size_t segments) const;
    // The lane sums of one segment of the kept matrix (block rows [I0, I1)):
    // for every block J >= I0, the lanes of its rows over the segment's
    // positions (see Products), row-major, at lanes + (J - I0) * 4 * kTile
    // * sets (sets: k, and one more for the norms).
    void SegmentLanes(std::size_t I0, std::size_t I1, const double* v, uint32_t k, const double* weights,
                      uint32_t sets, double* lanes) const;
    // The results of the rows of a block from their lane sums (row-major)
    // and the last N mod 4 positions: k vectors and, when norms is not
    // null, the norms; the result of row i, vector c at out[(i + offset)
    // * stride + c].
    void FinishBlock(std::size_t block, const double* v, uint32_t k, double* out, std::size_t stride,
                     const double* weights, double* norms, const double* lanes) const;
    // The products of the kept matrix for k vectors (and the norms when not
    // null), each result at out[(candidate) * stride + c].
    void KeptProducts(const double* v, uint32_t k, double* out, std::size_t stride, const double* weights,
                      double* norms, const std::vector<uint32_t>& starts) const;
    // The most vectors (the norms counting as one) that one sweep over the
    // kept matrix serves: more are shared evenly among the fewest sweeps,
    // which bounds the lane sums' memory; with this many the arithmetic of
    // a tile covers its reading.
    static constexpr uint32_t kSweepSets = 16;
    // The kernel values k(x_i, x_j) for j in [j0, j1) into out.
    void KernelValues(uint32_t i, uint32_t j0, uint32_t j1, double* out) const;
    // The tiles (I, J), J >= I, of block row I of the kept matrix.
    void FillBlockRow(std::size_t block);
    // The tile (I, J), I <= J, of the kept matrix.
    const double* Tile(std::size_t I, std::size_t J) const;

    // Rows and columns of a tile: one tile (8 KB) and the running sums it
    // feeds stay in the first cache level while it is read both ways.
    static constexpr std::size_t kTile = 32;

    struct FreeMatrix {
        void operator()(double* p) const;
    };

    const double* features;
    uint32_t rows;
    uint32_t dimension;
    KernelFunction kernel;
    uint32_t biasCount;    // B: 1 with the bias
    uint32_t linearCount;  // L: the dimension with linear terms
    uint32_t offset;       // B + L, the first kernel candidate
    // The features feature by feature (dimension x N), for evaluating a row
    // four centres at a time; row d is also linear candidate d's column.
    std::unique_ptr<double[]> byFeature;
    std::size_t blocks;  // blocks of kTile rows (the last one may be short)
    // The kept kernel matrix, or null: its tiles of kTile x kTile values (row-major
    // within a tile, the rows and columns beyond N of the last block unused)
    // on and above the diagonal, block row after block row. The matrix is
    // symmetric, so each value is computed and stored once.
    std::unique_ptr<double, FreeMatrix> matrix;
    // The lane sums' memory of the passes over the kept matrix, kept from
    // one pass to the next (one pass at a time uses it; another one at the
    // same time takes memory of its own).
    struct LaneMemory;
    struct FreeLaneMemory {
        void operator()(LaneMemory* p) const;
    };
    std::unique_ptr<LaneMemory, FreeLaneMemory> laneMemory;
    // Chosen centres: the samples, each one's candidate (-1: none) and the
    // kept N x K block (the column of centre j at j * N), or null.
    bool subset = false;
    std::vector<uint32_t> centres;
    std::vector<int32_t> candidateOf;
    std::unique_ptr<double, FreeMatrix> block;
    std::size_t keptBytes = 0;
};

// The kernel values k(x, y_j) of the point x (dimension values) at the
// samples j in [j0, j1) of a set of n samples stored feature by feature
// (feature f of sample j at byFeature[f * n + j]), into out[0, j1 - j0):
// the values of KernelDesign, the same bits wherever the samples are.
void KernelValuesAt(const KernelFunction& kernel, const double* x, const double* byFeature, std::size_t n,
                    uint32_t dimension, std::size_t j0, std::size_t j1, double* out);

} // namespace sbk

#endif
