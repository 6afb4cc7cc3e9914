// Sequential marginal-likelihood maximisation of a multinomial (softmax)
// classifier whose classes share their relevance vectors.
#ifndef SBK_SEQUENTIAL_MULTINOMIALTRAINER_H
#define SBK_SEQUENTIAL_MULTINOMIALTRAINER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sbk/model/MultinomialModel.h"
#include "sbk/model/Training.h"

namespace sbk {

// Settings of the multinomial trainer, with their defaults; they mean what
// the sequential trainer's settings of the same names mean.
struct MultinomialSettings {
    std::string kernel = "gauss";
    double width = 0.5;
    double degree = 1.0;
    bool bias = true;                  // the bias is a candidate basis function
    uint32_t maxIterations = 10000;    // actions taken, at most
    double tolerance = 1e-5;           // of the log marginal likelihood's gain
    double logAlphaTolerance = 1e-3;
    double alignmentTolerance = 1e-4;
    std::size_t memoryBudget = std::size_t(1) << 30;
    uint32_t maxRelevant = 0;          // 0: no limit
    ProgressSink progress;             // silent when empty
};

// Throws SBKerror naming the first setting that is out of range.
void CheckMultinomialSettings(const MultinomialSettings& settings);

// Trains a softmax model of `classes` classes (2 or more). The targets of
// the data are the classes 0, 1, ..., classes - 1 (as doubles), each class
// held by one sample at least; sample weights, when given, positive and
// finite, multiply each sample's log-likelihood. The model's
// logMarginalLikelihood is the Laplace approximation at the mode with the
// whole softmax Hessian (training climbs that of its diagonal blocks, and
// the model's covariances are the blocks'). Throws SBKerror for bad
// settings or data, of kind Breakdown for a numerical breakdown and of
// kind Degenerate past maxRelevant.
MultinomialModel TrainMultinomial(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings);

class KernelDesign;
// The same over a kernel design already built for these samples, this
// kernel and this bias setting. Throws SBKerror when it does not match.
MultinomialModel TrainMultinomial(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings,
                                  const KernelDesign& design);

// The part of the approximate log marginal likelihood that depends on the
// shared precision alpha of one basis function, from its sparsity and
// quality factors s_k, q_k in each of the K classes (the basis left out):
//   l(alpha) = 1/2 sum_k [log(alpha / (alpha + s_k)) + q_k^2 / (alpha + s_k)],
// 0 at alpha = infinity (the basis out of the model).
double SharedPrecisionTerm(const double* s, const double* q, uint32_t K, double alpha);

// The alpha that maximises l: a root of dl/d(log alpha) found by Newton's
// method in log alpha, kept inside a bracket by bisection, or infinity when
// l has no stationary point of positive value (the basis is better out of
// the model). value is l there (0 for infinity). Every s_k must be
// positive. With K = 1 it is the closed form s^2 / (q^2 - s). The sum of
// the K terms may have several maxima: the sign of the slope is read on a
// grid of log alpha (steps of 1/2) over the range that holds them, and the
// best of the maxima found is returned. With floor > 0, maxima of a value
// not above floor may be left out (infinity is returned when no other is
// found): a caller that needs a gain above floor searches less far.
struct SharedPrecision {
    double alpha = 0.0;
    double value = 0.0;
};
SharedPrecision BestSharedPrecision(const double* s, const double* q, uint32_t K, double floor = 0.0);

} // namespace sbk

#endif
