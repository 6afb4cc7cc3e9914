// A trained sparse Bayesian kernel model that owns what prediction needs.
#ifndef SBK_MODEL_SBKMODEL_H
#define SBK_MODEL_SBKMODEL_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sbk/model/KernelFunction.h"

namespace sbk {

// Regression: Gaussian noise on the targets. Classification: two classes,
// 0 and 1, through the logistic link. Poisson: counts whose rate is
// exp(f(x)) (the log link).
enum class Task { Regression, Classification, Poisson };

// "regression", "classification" or "poisson".
const char* TaskName(Task task);

// What a trained model is, independent of the samples it was trained on:
//   f(x) = sum over m of weights[m] * k(x, vector m)
//          + sum over l of linearWeights[l] * x[linearFeatures[l]]
//          (+ biasWeight with the bias) + priorMean
// and the Gaussian (regression) or Laplace (classification, Poisson)
// posterior of the weights. The basis functions are ordered bias first (when
// it is kept), then the linear terms in feature order, then the relevance
// vectors in training order; alphas and covariance use that order.
struct SBKmodel {
    Task task = Task::Regression;
    KernelFunction kernel;
    bool bias = false;        // the bias basis function was kept
    double biasWeight = 0.0;  // its weight (0 without it)
    // The constant the prior of f is centred on (classification, Poisson:
    // the link of the training targets' mean, so that far from every
    // relevance vector f returns to it rather than to 0; 0 for regression
    // and for models trained without it). Not a basis function: it has no
    // precision and no posterior variance.
    double priorMean = 0.0;
    uint32_t dimension = 0;   // features per sample
    // Relevance vectors, row-major, Count() x dimension.
    std::vector<double> vectors;
    std::vector<double> weights;      // one per relevance vector
    std::vector<uint32_t> indices;    // their positions in the training set
    // The kept linear terms x_d: their features (ascending, distinct, below
    // dimension) and weights; empty for a model without them.
    std::vector<uint32_t> linearFeatures;
    std::vector<double> linearWeights;
    // Precisions of the basis functions, bias first (BasisCount() values).
    std::vector<double> alphas;
    // Posterior covariance of the weights, BasisCount() squared, row-major.
    std::vector<double> covariance;
    double noisePrecision = 0.0;      // beta; 0 for classification and Poisson
    double logMarginalLikelihood = 0.0;
    // How training went.
    std::string method;               // "fast" or "em"
    uint32_t iterations = 0;
    bool converged = false;
    uint32_t trainingSize = 0;

    // Relevance vectors.
    uint32_t Count() const { return static_cast<uint32_t>(weights.size()); }
    // Kept linear terms.
    uint32_t LinearCount() const { return static_cast<uint32_t>(linearWeights.size()); }
    // Basis functions: the relevance vectors and linear terms, plus the bias
    // when kept.
    uint32_t BasisCount() const { return Count() + LinearCount() + (bias ? 1u : 0u); }

    // Throws SBKerror unless the parts agree with each other (sizes, a
    // symmetric covariance with a non-negative diagonal, finite numbers,
    // linear features ascending and below dimension, noise precision
    // positive for regression and 0 for Poisson, a prior mean of 0 for
    // regression).
    void Validate() const;

    // Mean, Variance, Probability, Rate and Predict expect a model that
    // passes Validate; they do not check it on every call.
    // The kernel sum f(x) for one sample of `dimension` features, summed in
    // relevance-vector order, then the linear terms in feature order, with
    // the bias added, then the prior mean (when it is not 0). For Poisson
    // it is the log of the rate.
    double Mean(const double* x) const;
    // phi(x)^T Sigma phi(x), plus 1 / noisePrecision for regression: the
    // predictive variance of the target (regression) or of f
    // (classification, Poisson).
    double Variance(const double* x) const;
    // Probability of class 1: sigmoid(f(x)), or with moderated the
    // variance-moderated sigmoid(f / sqrt(1 + pi * var / 8)). Throws
    // SBKerror for a regression model.
    double Probability(const double* x, bool moderated = false) const;
    // Poisson: the rate (the mean count) at x. Plain: exp(f(x)), the rate at
    // the posterior mode of the weights. Moderated: exp(f + var / 2) with
    // var = Variance(x), the mean of the rate over the Laplace posterior
    // (f is Gaussian there, so the rate is lognormal). The same bits as
    // PoissonRate(Mean(x), Variance(x)) and so as PoissonRate over what
    // Predict gives. The rate lies in exp(f -+ z sqrt(var)) with posterior
    // probability p, z the normal quantile of (1 + p) / 2 (an interval of
    // the rate; one of the count adds the Poisson spread around it).
    // Throws SBKerror for a model of another task.
    double Rate(const double* x, bool moderated = false) const;

    // phi(x): the BasisCount() values of the kept basis functions at x, in
    // the model's order (1 for the bias, x_d for the linear terms, the
    // kernels of the relevance vectors).
    void Basis(const double* x, double* phi) const;

    // Predictions for n samples, row-major n x dimension: mean[i] always;
    // variance[i] when variance is not null. Same bits as Mean and Variance.
    void Predict(const double* x, std::size_t n, double* mean, double* variance = nullptr) const;

    // The model file: a versioned text format whose numbers round-trip
    // exactly. Save writes a temporary file beside the destination and
    // renames it into place; Load throws SBKerror naming the file and the
    // line of the first problem.
    void Save(const std::string& path) const;
    static SBKmodel Load(const std::string& path);
    // The same format on streams; name is used in messages. Write and Save
    // throw SBKerror for a model that fails Validate or whose method is not
    // one word of printable characters (the format is described at the top
    // of ModelFile.cpp).
    void Write(std::ostream& out) const;
    static SBKmodel Read(std::istream& in, const std::string& name);
};

// The Poisson rate from a log rate f and its variance: exp(f), or with
// moderated exp(f + 0.5 * variance) (SBKmodel::Rate).
double PoissonRate(double f, double variance, bool moderated);

} // namespace sbk

#endif
