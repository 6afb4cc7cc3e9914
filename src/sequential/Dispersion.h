// Poisson counts spread more widely than a Poisson count: the
// quasi-likelihood of dispersion phi, whose variance is phi times the mean.
//
// Counts whose variance is several times their mean (patients whose seizure
// counts vary from visit to visit beyond chance) make the Poisson evidence
// read that spread as signal: it prefers narrow kernels that follow single
// counts. The quasi-likelihood divides the log likelihood, its gradient and
// its curvature by phi (McCullagh and Nelder, Generalized Linear Models,
// ch. 9), which for the Laplace approximation is every sample's weight
// divided by phi. phi is estimated as the regression's noise is, at the
// fixed point of
//     phi = X^2 / (N - sum_i gamma_i),   X^2 = sum_n v_n (t_n - mu_n)^2 / mu_n,
// Pearson's statistic at the posterior mode mu_n = exp(f(x_n) + o_n) over the
// samples less the well-determined parameters gamma_i = 1 - alpha_i Sigma_ii
// (N: the sum of the sample weights v_n), kept at 1 or more: counts less
// spread than Poisson's are fitted as Poisson counts.
#ifndef SBK_SEQUENTIAL_DISPERSION_H
#define SBK_SEQUENTIAL_DISPERSION_H

#include "sbk/model/SBKmodel.h"
#include "sbk/model/Training.h"
#include "sbk/sequential/SequentialTrainer.h"

namespace sbk {

// X^2 / (N - sum gamma) of a Poisson model trained on these samples (its
// alphas and covariance give gamma), not kept at 1 or more. Throws SBKerror
// when the model is no Poisson model or leaves no degrees of freedom.
double PearsonDispersion(const TrainingData& data, const SBKmodel& model);

// A Poisson model of the samples at the estimated dispersion, found by
// training at phi = 1, then again at the estimate of the last model (each
// training starting from the last one's relevance vectors) until phi
// moves by less than 1e-3 relative, 30 trainings at most. The model is the
// one trained at the returned phi (its covariance that of the
// quasi-likelihood); its log marginal likelihood is the trainer's at phi
// plus the part of the extended quasi-likelihood (Nelder and Pregibon,
// Biometrika 1987) that phi changes,
//     -(1/phi - 1) sum_n v_n S(t_n) - (N/2) log phi,
// S(t) = t log t - t - log t! (the log likelihood of a perfect fit), so that
// models of different dispersions compare, and a model at phi = 1 keeps its
// Poisson evidence. design: null, or a kernel design of these samples as
// TrainSequential takes it. The settings' task must be Poisson. Each
// training's phi and the estimate it gives go to the settings' progress
// sink (level 1) after the trainer's own reports.
struct DispersedModel {
    SBKmodel model;
    double dispersion = 1.0;
    uint32_t trainings = 0;
};
DispersedModel TrainDispersed(const TrainingData& data, const SequentialSettings& settings,
                              const KernelDesign* design = nullptr);

} // namespace sbk

#endif
