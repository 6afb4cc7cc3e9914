// A trained multinomial (softmax) classifier over K classes whose classes
// share their relevance vectors: one precision per basis function for all
// classes, one weight per basis function and class.
#ifndef SBK_MODEL_MULTINOMIALMODEL_H
#define SBK_MODEL_MULTINOMIALMODEL_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sbk/model/KernelFunction.h"

namespace sbk {

// The scores of class k,
//   f_k(x) = sum over m of weights[m * K + k] * k(x, vector m)  (+ biasWeights[k] with the bias),
// give the probabilities p_k(x) = exp(f_k) / sum_l exp(f_l). The posterior
// of the weights is the Laplace approximation at their mode with the
// softmax Hessian replaced by its diagonal blocks, one per class: the
// classes' weights are independent Gaussians a posteriori, each with a
// covariance of its own over the basis functions. The basis functions are
// ordered bias first (when kept), then the relevance vectors in training
// order; alphas and the covariances use that order.
struct MultinomialModel {
    KernelFunction kernel;
    uint32_t classes = 0;     // K, at least 2
    bool bias = false;        // the bias basis function was kept
    std::vector<double> biasWeights;  // K values (all 0 without the bias)
    uint32_t dimension = 0;   // features per sample
    // Relevance vectors, row-major, Count() x dimension.
    std::vector<double> vectors;
    // Their weights, Count() x K row-major: the weights of vector m are
    // weights[m * K], ..., weights[m * K + K - 1].
    std::vector<double> weights;
    std::vector<uint32_t> indices;    // their positions in the training set
    // Precisions of the basis functions, bias first (BasisCount() values),
    // shared by the classes.
    std::vector<double> alphas;
    // The posterior covariance of each class's weights: K blocks of
    // BasisCount() squared values, row-major, class after class.
    std::vector<double> covariances;
    double logMarginalLikelihood = 0.0;
    // How training went.
    std::string method;               // "fast"
    uint32_t iterations = 0;
    bool converged = false;
    uint32_t trainingSize = 0;

    // Relevance vectors.
    uint32_t Count() const { return static_cast<uint32_t>(vectors.size() / (dimension == 0 ? 1 : dimension)); }
    // Basis functions: the relevance vectors plus the bias when kept.
    uint32_t BasisCount() const { return Count() + (bias ? 1u : 0u); }

    // Throws SBKerror unless the parts agree with each other (sizes, two
    // classes or more, positive alphas, symmetric covariances with a
    // non-negative diagonal, finite numbers).
    void Validate() const;

    // Scores, Probabilities and Predict expect a model that passes
    // Validate. The K scores f_k(x) of one sample (each summed in
    // relevance-vector order with the bias added last) into scores, and
    // when variances is not null the K variances phi(x)^T Sigma_k phi(x).
    void Scores(const double* x, double* scores, double* variances = nullptr) const;
    // The K class probabilities of one sample: the softmax of the scores,
    // or with moderated the softmax of the scores each moderated by its own
    // variance, f_k / sqrt(1 + pi var_k / 8) (MacKay's probit approximation
    // of a logistic's mean taken class by class; it keeps the order of the
    // scores of classes of equal variance and draws uncertain classes
    // toward each other). Either way they sum to 1 up to rounding.
    void Probabilities(const double* x, double* probabilities, bool moderated = false) const;
    // Probabilities for n samples, row-major n x dimension, into n x K
    // values; the same bits as Probabilities sample by sample.
    void Predict(const double* x, std::size_t n, double* probabilities, bool moderated = false) const;
    // The class of largest probability of each of n samples (the first of
    // equal ones).
    std::vector<uint32_t> Classify(const double* x, std::size_t n) const;

    // The model file, in the conventions of SBKmodel's: versioned text
    // whose numbers round-trip exactly, "task multinomial" on its second
    // line (the format is described at the top of MultinomialModelFile.cpp).
    // Save writes through AtomicFile; Load and Read throw SBKerror naming
    // the file and the line of the first problem.
    void Save(const std::string& path) const;
    static MultinomialModel Load(const std::string& path);
    void Write(std::ostream& out) const;
    static MultinomialModel Read(std::istream& in, const std::string& name);
};

// The softmax of K scores in place, shifted by their largest so that no
// exponential overflows: the probabilities of the multinomial model.
void Softmax(double* f, uint32_t K);

} // namespace sbk

#endif
