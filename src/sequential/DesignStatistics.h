// What regression on chosen centres needs of its samples: the sums over the
// samples of the products of the candidate basis functions with each other,
// with the targets and with the weights. The trainer runs on these alone, so
// that the rows themselves may live elsewhere (other processes, other
// machines): each block of rows gives its partial sums, and the partials are
// added in block order.
#ifndef SBK_SEQUENTIAL_DESIGNSTATISTICS_H
#define SBK_SEQUENTIAL_DESIGNSTATISTICS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sbk/model/KernelFunction.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

// Sums over N samples for the C candidates of a design of K chosen centres
// (with the bias, candidate 0 is the constant and candidate j + 1 the kernel
// centred on centre j; without it, candidate j is centred on centre j). W
// are the sample weights (all 1 without them), t the targets (less their
// offsets), m the mean of the targets given to BlockStatistics.
//
// Every sum is one partial per block of KernelDesign::kRowBlock rows (the
// last one may be short), the partials added from 0 in block order
// (AddStatistics); a partial over a block is what BlockStatistics gives:
// products of two vectors in the order of OrderedDot (BlockedProducts.h),
// the sums of single values as plain loops over the rows in order.
struct DesignStatistics {
    uint32_t rows = 0;        // N, the samples summed over
    uint32_t candidates = 0;  // C
    bool weighted = false;    // the sums carry weights (a weight is not 1)
    // C x C, row-major: gram[i * C + j] = phi_i^T (W phi_j).
    std::vector<double> gram;
    std::vector<double> cross;  // C: phi_j^T (W t)
    std::vector<double> norms;  // C: sum_n w_n phi_j(n)^2 (OrderedDot's grouping of w_n (phi^2))
    double targetSquares = 0.0; // sum w_n (t_n t_n)
    double weightSum = 0.0;     // sum w_n (N without weights)
    double logWeightSum = 0.0;  // sum log w_n (0 without weights)
    double spread = 0.0;        // sum w_n ((t_n - m) (t_n - m))

    // All zero, of these sizes.
    static DesignStatistics Zero(uint32_t candidates, bool weighted);
};

// The partial sums of one block of n <= KernelDesign::kRowBlock rows:
// features row-major (n x dimension, as the models see them), targets and
// weights (null: all 1) of those rows, the K centres row-major (K x
// dimension), mean the mean of all the targets (for the spread). The
// kernel values are those of KernelDesign (KernelValuesAt). The products
// are shared among the threads; the same bits for any thread count.
DesignStatistics BlockStatistics(const double* features, uint32_t n, uint32_t dimension, const double* targets,
                                 const double* weights, const double* centres, uint32_t K,
                                 const KernelFunction& kernel, bool bias, double mean);

// total += part, element by element (rows add up). Throws SBKerror when
// their sizes differ.
void AddStatistics(DesignStatistics& total, const DesignStatistics& part);

// The sum of the targets (weighted: of w_n t_n) of one block of rows, as a
// plain loop in row order: the partials of the mean the statistics need.
double BlockTargetSum(const double* targets, const double* weights, uint32_t n);

// The statistics of N rows, block after block: what the trainer of a
// design of chosen centres uses when the C x C sums fit its memory budget.
// The mean is the block sums of the targets, added in block order, over the
// sum of the weights. progress, when set, hears how far the pass over the
// blocks is (level 1, at most kPassReports times, the last at its end),
// from the calling thread.
DesignStatistics RowStatistics(const double* features, uint32_t rows, uint32_t dimension, const double* targets,
                               const double* weights, const double* centres, uint32_t K,
                               const KernelFunction& kernel, bool bias, const ProgressSink& progress = {});
constexpr uint32_t kPassReports = 50;

// The bytes the statistics of C candidates take.
std::size_t StatisticsBytes(uint32_t candidates);

// The centres a regression on statistics was given: their rows in the
// training set (ascending) and their features (K x dimension, row-major, as
// the models see them).
struct StatisticsCentres {
    std::vector<uint32_t> indices;
    std::vector<double> features;
    uint32_t dimension = 0;
};

// Regression on the statistics of its samples, by the sequential trainer
// (the settings' task must be regression, kernel, width, degree and bias
// those of the statistics; start vectors and progress apply; centres and
// the memory budget do not). The same model, bit for bit, as
// TrainSequential gives on the rows of these statistics with these centres
// when it trains on statistics. Throws SBKerror as TrainSequential does, and
// for statistics that do not match the centres.
SBKmodel TrainOnStatistics(const DesignStatistics& statistics, const StatisticsCentres& centres,
                           const SequentialSettings& settings);

} // namespace sbk

#endif
