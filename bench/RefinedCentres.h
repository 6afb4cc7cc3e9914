// A prototype, measured in bench_large (refine:...): centres refined by their gain in evidence: a regression trained on a
// k-means++ choice of centres scores a fresh batch of samples by what each
// would add to the log marginal likelihood as a new basis function, keeps
// the best as centres and trains again from the relevance vectors it has.
#ifndef SBK_BENCH_REFINEDCENTRES_H
#define SBK_BENCH_REFINEDCENTRES_H

#include <cstdint>
#include <vector>

#include "sbk/model/SBKmodel.h"
#include "sbk/model/Training.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

// For each of the given rows (row positions of data), the gain in log
// marginal likelihood of the trained regression model when the kernel
// centred on that row joins it at its optimal precision (Tipping and Faul,
// "Fast marginal likelihood maximisation for sparse Bayesian models",
// AISTATS 2003, eqs. 19-21): with phi the kernel column over the rows,
// Phi and mu the model's basis functions and weights, Sigma its posterior
// covariance and B = beta diag(weights),
//   s = phi' B phi - phi' B Phi Sigma Phi' B phi,   q = phi' B (t - Phi mu)
// and gain 1/2 (q^2/s - 1 - log(q^2/s)) where q^2 > s, else 0. Each row's
// sums run in row order on one thread: the same bits on any thread count.
// Throws SBKerror for a model of another task or of another dimension.
std::vector<double> EvidenceGains(const TrainingData& data, const SBKmodel& model, const std::vector<uint32_t>& rows);

// What a refined training did.
struct RefinedReport {
    uint32_t initial = 0;   // the k-means++ centres
    uint32_t added = 0;     // centres added by their gain
    uint32_t rounds = 0;    // trainings after the first
    // Each training, the first one first.
    struct Step {
        uint32_t centres, vectors, iterations;
        double logMarginalLikelihood;
        double scoring, training;  // seconds: the batch's gains, the training after it
    };
    std::vector<Step> steps;
};

// Regression on `count` centres chosen by ChooseCentres(seed), refined:
// each round scores a batch of `batch` samples not yet centres (drawn
// uniformly without replacement by splitmix64 from the seed and the round),
// adds the `add` best of those that gain (at most) as centres and trains
// again with the model's relevance vectors as start vectors; at most
// `rounds` rounds, fewer when no sample of a batch gains. settings.centres
// is replaced. vectorsOnly: each round's centres are the model's relevance
// vectors and the samples added (the centres the model pruned go). Deterministic from the data, the settings and the seed.
SBKmodel TrainRefined(const TrainingData& data, SequentialSettings settings, uint32_t count, uint32_t batch,
                      uint32_t add, uint32_t rounds, uint64_t seed, bool vectorsOnly = false,
                      RefinedReport* report = nullptr);

} // namespace sbk

#endif
