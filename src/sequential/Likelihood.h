// The likelihood of one sample's target given its linear predictor, as the
// sequential trainer uses it.
//
// A model's kernel sum f(x) plus the sample's offset o_n (none: 0) is the
// linear predictor a_n = f(x_n) + o_n, and the sample's target t_n has the
// likelihood p(t_n | a_n). The Gaussian likelihood is conjugate: the
// trainer solves for its posterior in closed form (ClosedForm() true) with
// its own noise precision, and the methods below describe it at noise
// precision 1. Every other likelihood goes through the Laplace
// approximation: the trainer finds the posterior mode of the weights by
// Newton's method with step halving on
//     J(w) = -sum_n v_n log p(t_n | a_n) + w^T A w / 2    (v: sample weights)
// and replaces the likelihood there by the Gaussian with weights
// B_n = v_n Weight(a_n, t_n) and targets f_n + Gradient(a_n, t_n) / Weight(a_n, t_n).
// A likelihood gives, per sample, what that needs: the log likelihood
// (the part that depends on a, and the rest), its first derivative in a
// and its negative second derivative (the weight), and the check of a
// target.
#ifndef SBK_SEQUENTIAL_LIKELIHOOD_H
#define SBK_SEQUENTIAL_LIKELIHOOD_H

#include <cstdint>
#include <memory>

#include "sbk/model/SBKmodel.h"

namespace sbk {

class Likelihood {
public:
    virtual ~Likelihood() = default;

    // The task whose likelihood this is.
    virtual Task GetTask() const = 0;
    // Gaussian: the trainer's closed form, not the Laplace approximation.
    virtual bool ClosedForm() const { return false; }

    // Throws SBKerror naming the sample (counted from 1, as n + 1) and its
    // value when target t of sample n is none this likelihood has.
    virtual void CheckTarget(uint32_t n, double t) const = 0;
    // Throws SBKerror when the targets as a whole leave nothing to fit
    // (one class only, no count above 0); each one has passed CheckTarget.
    virtual void CheckTargets(const double* t, uint32_t rows) const;

    // log p(t | a) = LogLikelihood(a, t) + LogNormaliser(t): the part that
    // depends on a (the Newton objective uses it alone) and the rest (the
    // evidence adds it once).
    virtual double LogLikelihood(double a, double t) const = 0;
    virtual double LogNormaliser(double t) const;
    // The largest log p(t | a) over every a, that of a perfect fit (0 for
    // two classes): the trainer's relative tolerances on a log marginal
    // likelihood take its size from this level, about which a model's
    // log likelihood varies whatever the counts.
    virtual double Saturated(double t) const;
    // d log p / da.
    virtual double Gradient(double a, double t) const = 0;
    // -d^2 log p / da^2, the weight of the Laplace surrogate; not negative.
    virtual double Weight(double a, double t) const = 0;
    // The largest Weight can be, or 0 when it has no bound: a light refresh
    // keeps the surrogate's weighting while no sample's weight has moved
    // by more than a part of this bound (of its own weight when there is
    // none).
    virtual double WeightBound() const { return 0.0; }

    // The weight of the bias where the mode search of a model that holds the
    // bias alone starts (v: sample weights, null for all 1; o: offsets,
    // null for none): 0, or the bias's maximum-likelihood value when the
    // likelihood has one in closed form.
    virtual double StartBias(const double* t, const double* v, const double* o, uint32_t rows) const;
};

// The likelihood of a task: Gaussian for regression, Bernoulli with the
// logistic link for classification, Poisson with the log link for Poisson.
std::unique_ptr<Likelihood> LikelihoodOf(Task task);

// The centre of the prior of f that a trainer may use instead of 0
// (SequentialSettings::centredPrior): the constant c at which a model of c
// alone fits the targets best, sum_n v_n Gradient(o_n + c, t_n) = 0 --
// the link of the targets' weighted mean without offsets: the log odds of
// class 1 for two classes, the log of the mean count for Poisson; 0 for
// regression. Without offsets it is PriorMeanOfSums of the sums of v_n t_n
// and v_n, each the sum of one partial per block of KernelDesign::kRowBlock
// rows (ascending within the block) added in block order, so that sums
// formed block by block elsewhere give the same bits. With offsets
// (v: sample weights, null for all 1; o: offsets, null for none): Poisson's
// closed form log(sum v t / sum v exp(o)), otherwise Newton's method on c
// from the value without them. The targets must have passed the
// likelihood's checks (two classes, a count above 0).
double PriorMean(Task task, const double* t, const double* v, const double* o, uint32_t rows);
// The same from the sums of v_n t_n and of v_n, without offsets.
double PriorMeanOfSums(Task task, double weightedTargets, double weights);
// Those two sums over rows, block by block as PriorMean forms them.
void PriorMeanSums(const double* t, const double* v, uint32_t rows, double& weightedTargets, double& weights);

} // namespace sbk

#endif
