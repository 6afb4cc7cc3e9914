// Two-class classification on chosen centres trained on sums over the rows.
//
// The Laplace approximation of the logistic likelihood at weights w is a
// Gaussian problem with per-sample precisions B_n = v_n y_n (1 - y_n)
// (v: sample weights, y = sigmoid(Phi w)) and working targets
// t^_n = phi_n^T w + (t_n - y_n) / (y_n (1 - y_n)); its posterior mean for
// fixed precisions alpha is one Newton step of the penalised log likelihood
// from w. A round over the rows forms, at the current w, the sums of that
// Gaussian problem (DesignStatistics with weights B and targets t^) and the
// log likelihood; the sequential trainer on those sums, with the noise
// precision fixed at 1, re-estimates alpha and gives the next w. The rounds
// repeat until the set and alpha settle and the Newton step is small.
//
// The rounds ask for the sums through a callback, so that the rows may be
// summed in this process (RowLaplaceSums) or elsewhere (one round of tasks
// over the blocks of a cluster) with the same client code: the same sums
// give the same model, bit for bit.
#ifndef SBK_SEQUENTIAL_CLASSIFICATIONSTATISTICS_H
#define SBK_SEQUENTIAL_CLASSIFICATIONSTATISTICS_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sbk/model/KernelFunction.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/DesignStatistics.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

// The sums of the Gaussian problem at some weights, and the log likelihood
// sum_n v_n log p(t_n | a_n) there, as a partial per block of
// KernelDesign::kRowBlock rows added in block order (AddLaplaceSums).
struct LaplaceSums {
    DesignStatistics sums;
    double logLikelihood = 0.0;
};

// The partial sums of one block of n <= KernelDesign::kRowBlock rows at the
// weights w (C values in candidate order: the bias first when there is
// one, then the K centres; zero for a candidate outside the model), the
// likelihood taken at f + priorMean (the centre of the prior of f,
// SequentialSettings::centredPrior; the Gaussian problem fits f):
// features row-major, class targets 0 or 1, sample weights (null: all 1)
// and the centres as BlockStatistics takes them. The same bits for any
// thread count. Throws SBKerror for a target that is not 0 or 1, a weight
// that is not positive and finite, or weights of the wrong count.
LaplaceSums BlockLaplaceSums(const double* features, uint32_t n, uint32_t dimension, const double* targets,
                             const double* weights, const double* centres, uint32_t K,
                             const KernelFunction& kernel, bool bias, const std::vector<double>& w,
                             double priorMean = 0.0);

// total += part (rows add up); throws SBKerror when their sizes differ.
void AddLaplaceSums(LaplaceSums& total, const LaplaceSums& part);

// The sums of N rows at the weights w, block after block (the same bits as
// BlockLaplaceSums of each block added in block order).
LaplaceSums RowLaplaceSums(const double* features, uint32_t rows, uint32_t dimension, const double* targets,
                           const double* weights, const double* centres, uint32_t K, const KernelFunction& kernel,
                           bool bias, const std::vector<double>& w, double priorMean = 0.0);

// Gives the sums over every row at the weights it is handed (C values).
using LaplaceSumsAt = std::function<LaplaceSums(const std::vector<double>& w)>;

// At most this many rounds over the rows; a model still moving then is
// returned as not converged.
constexpr uint32_t kMaxLaplaceRounds = 40;

// Two-class classification on the sums over its rows at the centres
// (settings: task classification, kernel, width, degree and bias those of
// the sums; tolerance, logAlphaTolerance, alignmentTolerance, maxIterations
// (per round), startVectors, maxRelevant and progress apply). Rounds: from
// w = 0, the sums at w; the sequential trainer on them (starting from the
// kept state's relevance vectors) gives the set, alpha and the Newton
// step mu. The model has converged when its set is the kept state's, no
// log alpha moved by more than logAlphaTolerance and the
// Newton decrement g^T Sigma g (g the gradient of the penalised log
// likelihood at w, Sigma the posterior covariance) is at most
// 2 tolerance max(1, |P(w)|), P the penalised log likelihood: the model is
// then that of this round. Otherwise w moves to mu, and Newton steps at the
// chosen set and alphas (one round over the rows each, up to 20) bring it
// to the mode before the trainer chooses again. A step whose P (under the
// alphas of the step) is lower than before is halved, up to 10 times, each
// halving a round. A new set is kept only when the exact Laplace evidence
// at its own mode, log p(t | w) - w^T A w / 2 + log |A| / 2
// - log |Phi^T B Phi + A| / 2 on the set's columns, is higher than the
// kept state's; otherwise w goes back to the kept state's mode and the
// candidates the new set added are barred from the trainer from then on
// (a new set that adds none ends the rounds, not converged, at the kept
// state). New alphas on the kept set are always taken. The model's log
// marginal likelihood is the Laplace one at the last w:
// log p(t | w) - w^T A w / 2 + log |A| / 2 - log |Sigma^-1| / 2; a model
// not converged is the kept state at its mode, with the inverse Hessian
// there as its covariance and the exact evidence there.
// The model keeps priorMean, the centre of the prior of f the sums were
// formed at (0: none). Throws SBKerror as TrainOnStatistics does and for
// sums that do not match the centres.
SBKmodel TrainClassificationOnSums(const LaplaceSumsAt& sumsAt, uint32_t rows, const StatisticsCentres& centres,
                                   const SequentialSettings& settings, double priorMean = 0.0);

} // namespace sbk

#endif
