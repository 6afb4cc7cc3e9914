// Sequential marginal-likelihood maximisation: the fast trainer.
#ifndef SBK_SEQUENTIAL_SEQUENTIALTRAINER_H
#define SBK_SEQUENTIAL_SEQUENTIALTRAINER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sbk/model/SBKmodel.h"
#include "sbk/model/Training.h"

namespace sbk {

// A quarter of the memory this process may use: the machine's physical
// memory, or the limit of its control group (cgroup v2 memory.max, or v1
// memory.limit_in_bytes) when that is lower. The default memory budget.
std::size_t DefaultMemoryBudget();

// Settings of the sequential trainer, with their defaults.
struct SequentialSettings {
    Task task = Task::Regression;
    std::string kernel = "gauss";
    double width = 0.5;
    double degree = 1.0;
    bool bias = true;                  // the bias is a candidate basis function
    // One candidate basis function per feature, phi(x) = x_d (on the
    // features as given, whatever the kernel's width), kept or pruned by
    // its own precision like every other candidate. Not with training on
    // the sums over the rows (TrainsOnStatistics is false with it).
    bool linear = false;
    uint32_t maxIterations = 10000;    // actions taken, at most
    // Converged when no action would raise the log marginal likelihood by
    // more than this and no log alpha of the model would move by more than
    // logAlphaTolerance.
    double tolerance = 1e-5;
    double logAlphaTolerance = 1e-3;
    // Regression: the initial noise precision (0: 10 / variance of the
    // targets) and whether it is re-estimated.
    double initNoisePrecision = 0.0;
    bool estimateNoise = true;
    // Regression with the noise estimated: the noise standard deviation is
    // kept at or above this fraction of the targets' standard deviation.
    // Without a floor the evidence of a model that interpolates its samples
    // grows without bound as the noise estimate shrinks (duplicated samples,
    // a kernel much narrower than the distances between samples), and the
    // posterior loses its accuracy long before. 0: no floor.
    double noiseFloor = 1e-3;
    // A candidate whose basis vector has a squared cosine above
    // 1 - alignmentTolerance with one in the model is refused.
    double alignmentTolerance = 1e-4;
    // The kernel values (the N x N matrix, or the N x K block of chosen
    // centres) are kept only when they fit this many bytes; otherwise
    // they are computed when needed. Default: DefaultMemoryBudget().
    std::size_t memoryBudget = DefaultMemoryBudget();
    // The training samples (row positions, distinct, ascending) on which
    // the kernel candidates are centred; empty: every sample. The
    // likelihood spans all samples either way.
    std::vector<uint32_t> centres;
    // Training samples (row positions) whose kernel basis functions join
    // the model at the start, in this order (those that are no centre are
    // passed over), each at its optimal precision
    // when it raises the evidence (after the bias, which joins first as
    // always): a width search starts each width from its neighbour's model.
    std::vector<uint32_t> startVectors;
    // Give up, with an SBKerror of kind Degenerate, once the model holds
    // more than this many basis functions (a width search stops hopeless
    // widths early this way). 0: no limit.
    uint32_t maxRelevant = 0;
    // Refreshes only as often as the model's size needs (regression: after
    // a number of actions and of changes of the set that grows with the
    // model; classification and Poisson: light refreshes that keep the
    // surrogate's weighting while it stays near the mode). false: regression
    // refreshes after every 10 actions and every change of the set, the
    // others recompute everything at every refresh; the answer is the same
    // to the tolerances, only slower on large models.
    bool economicRefreshes = true;
    // Classification and Poisson: the prior of f is centred on PriorMean
    // (Likelihood.h) -- the link of the targets' mean -- instead of 0: the
    // trainer fits f less that constant, with the constant added to every
    // sample's offset, and the model keeps it as its priorMean, so that far
    // from every relevance vector the model returns to the targets' mean
    // (the base rate of class 1, the mean count) rather than to a logit or
    // log rate of 0. Regression ignores it.
    bool centredPrior = false;
    // Where progress goes; silent when empty.
    ProgressSink progress;
};

// Throws SBKerror naming the first setting that is out of range.
void CheckSettings(const SequentialSettings& settings);

// Trains a model of the settings' task with that task's likelihood
// (Likelihood.h): regression in closed form, classification and Poisson
// through the Laplace approximation. Classification targets must be 0 or
// 1, Poisson targets whole numbers 0 or more (not all 0); sample weights,
// when the data has them, positive and finite (Training.h says what they
// weigh; a regression's noise precision is then that of a sample of weight
// 1); offsets, when it has them, finite (regression fits the targets less
// the offsets; the others take each likelihood at f(x_n) + offset_n). A
// Poisson model starts from the bias at the log of the (weighted) counts
// over the (weighted) exposures exp(offset_n). Throws SBKerror for bad
// settings or data (no samples, non-finite numbers, a weight not positive,
// one class only, a count that is no whole number),
// of kind Breakdown for a numerical breakdown that no refusal of a candidate
// mends, and of kind Degenerate past maxRelevant. The model it returns holds
// finite numbers only.
SBKmodel TrainSequential(const TrainingData& data, const SequentialSettings& settings);

// Regression on chosen centres trains on the sums over the rows (the C x C
// Gram matrix of the candidates and the rest, formed block by block) when
// they and the buffers of one block fit the memory budget: its memory is
// then O(C^2), not O(N C), and the model the same bits as one trained on
// the same sums formed elsewhere. True when these settings train so;
// StatisticsTrainingBytes is what it takes for that many centres.
bool TrainsOnStatistics(const SequentialSettings& settings);
// The same for a training on this many rows: classification on chosen
// centres (without offsets or start vectors) trains on the sums as well,
// a pass over the rows per round of its Laplace approximation
// (ClassificationStatistics.h), when the sums fit the budget but the
// N x K kernel block does not (where its kernel values would be computed
// anew at every pass over them anyway).
bool TrainsOnStatistics(const SequentialSettings& settings, uint32_t rows);
std::size_t StatisticsTrainingBytes(uint32_t centres, bool bias);

class KernelDesign;
// The same over a kernel design already built for these samples, this
// kernel, this bias setting, these linear terms and these centres, so that trainings on the same samples (the
// models of one-vs-rest classes) share one kernel matrix; the design's own
// memory budget applies. Throws SBKerror when the design does not match.
SBKmodel TrainSequential(const TrainingData& data, const SequentialSettings& settings, const KernelDesign& design);

} // namespace sbk

#endif
