/*
 * Turns a sample into basis values phi, then combines them with the weights for a mean or with the
 * posterior covariance for a variance. Probability and Rate pass those results through the
 * logistic or exponential link and throw when the model's task does not fit. Predict runs the same
 * helpers over many samples in parallel, while Mean repeats the sums without a phi array, so the
 * two must change together. Validate belongs before any of them, because they index the arrays by
 * the model's counts without checking sizes. The methods are const and keep no state between
 * calls.
 */
#include "sbk/model/SBKmodel.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"

namespace sbk {

namespace {

using textformat::numberText;

// The name of basis function a in messages: the bias comes first when kept.
std::string basisName(const SBKmodel& model, std::size_t a)
{
    // Features are numbered from 1 in messages but relevance vectors from 0. With the bias and two
    // linear terms, a = 2 is the second linear term and a = 3 is relevance vector 0.
    const std::size_t o = model.bias ? 1 : 0;
    if (model.bias && a == 0)
        return "the bias";
    if (a < o + model.LinearCount())
        return "the linear term of feature " + std::to_string(model.linearFeatures[a - o] + 1);
    return "relevance vector " + std::to_string(a - o - model.LinearCount());
}

void requireFinite(double value, const std::string& what)
{
    if (!std::isfinite(value))
        throw SBKerror(what + " is not a finite number (" + numberText(value) + ")");
}

// The pieces of a prediction, shared by the single-sample and the batch
// paths so that both do the same operations in the same order.

// phi(x): 1 for the bias when kept, then x_d for every linear term, then
// k(x, vector m) for every m.
inline void basisValues(const SBKmodel& model, const double* x, double* phi)
{
    // With the bias and L = 2, phi[0] is the bias, phi[1] and phi[2] are linear terms and the
    // kernels start at o = 3. The rows of the covariance follow this layout, so a change here must
    // be matched there.
    const uint32_t b = model.bias ? 1u : 0u;
    const uint32_t L = model.LinearCount();
    const uint32_t o = b + L;
    const uint32_t count = model.Count();
    const uint32_t dimension = model.dimension;
    const double* centre = model.vectors.data();
    if (model.bias)
        phi[0] = 1.0;
    for (uint32_t l = 0; l < L; ++l)
        phi[b + l] = x[model.linearFeatures[l]];
    for (uint32_t m = 0; m < count; ++m, centre += dimension)
        phi[o + m] = model.kernel(x, centre, dimension);
}

// sum over m of k(x, vector m) * weights[m] in relevance-vector order, then
// the linear terms in feature order, the bias weight added: the order of
// the machine's predict; then the prior mean, when there is one.
inline double meanOf(const SBKmodel& model, const double* phi)
{
    // The sum deliberately does not run in phi's order. Floating-point addition depends on order,
    // so moving a term could change the last bits and break the equality with Mean.
    const uint32_t b = model.bias ? 1u : 0u;
    const uint32_t L = model.LinearCount();
    const uint32_t o = b + L;
    const uint32_t count = model.Count();
    const double* weights = model.weights.data();
    double sum = 0;
    for (uint32_t m = 0; m < count; ++m)
        sum = sum + phi[o + m] * weights[m];
    for (uint32_t l = 0; l < L; ++l)
        sum = sum + phi[b + l] * model.linearWeights[l];
    if (model.bias)
        sum = sum + model.biasWeight;
    if (model.priorMean != 0.0)
        sum = sum + model.priorMean;
    return sum;
}

// sum over a of phi[a] * (sum over b of Sigma[a][b] * phi[b]), plus the
// noise variance 1 / beta for regression.
inline double varianceOf(const SBKmodel& model, const double* phi)
{
    const uint32_t K = model.BasisCount();
    // row moves on by K for each a, so the double loop costs K * K steps and needs no storage
    // beyond phi.
    const double* row = model.covariance.data();
    double v = 0;
    for (uint32_t a = 0; a < K; ++a, row += K) {
        double inner = 0;
        for (uint32_t b = 0; b < K; ++b)
            inner = inner + row[b] * phi[b];
        v = v + phi[a] * inner;
    }
    // A noise precision of 4 adds 0.25. The division relies on Validate having required a positive
    // value for regression; the other tasks return the variance of f alone.
    if (model.task == Task::Regression)
        v = v + 1.0 / model.noisePrecision;
    return v;
}

// The system's logistic function, in exactly its order.
inline double logistic(double f)
{
    // For a very negative f, such as -800, exp(-f) overflows to infinity and the result is 0, not
    // a NaN. At f = 0 it is 0.5.
    return 1.0 / (std::exp(-f) + 1.0);
}

const double kPi = 3.14159265358979323846;

} // namespace

const char* TaskName(Task task)
{
    // Regression leaves the switch for the final return, which also answers for a value outside
    // the enum.
    switch (task) {
    case Task::Classification:
        return "classification";
    case Task::Poisson:
        return "poisson";
    case Task::Regression:
        break;
    }
    return "regression";
}

void SBKmodel::Validate() const
{
    // The full size is tested before Count() narrows it to 32 bits, where a larger number would
    // wrap unnoticed.
    const std::size_t count = weights.size();
    if (count > UINT32_MAX - 1u)
        throw SBKerror("the model has " + std::to_string(count) + " relevance vectors, more than a model can hold");
    // These are 64-bit so that the products below do not wrap: K = 70000 already gives K * K =
    // 4900000000, beyond 32 bits.
    const uint64_t M = Count();
    const uint64_t K = BasisCount();
    if (M > 0 && dimension == 0)
        throw SBKerror("the model has " + std::to_string(M) +
                       " relevance vectors but dimension 0 (a sample needs at least one feature)");
    if (static_cast<uint64_t>(vectors.size()) != M * dimension)
        throw SBKerror("the relevance vectors hold " + std::to_string(vectors.size()) + " numbers, expected " +
                       std::to_string(M) + " x " + std::to_string(dimension) + " = " + std::to_string(M * dimension));
    if (!indices.empty() && indices.size() != M)
        throw SBKerror("the model has " + std::to_string(indices.size()) + " training indices for " +
                       std::to_string(M) + " relevance vectors (expected none or one each)");
    // This must come before any call of basisName, which bounds its index by the number of linear
    // weights but reads linearFeatures.
    if (linearFeatures.size() != linearWeights.size())
        throw SBKerror("the model has " + std::to_string(linearFeatures.size()) + " linear features for " +
                       std::to_string(linearWeights.size()) + " linear weights");
    for (std::size_t l = 0; l < linearFeatures.size(); ++l) {
        if (linearFeatures[l] >= dimension)
            throw SBKerror("linear term " + std::to_string(l) + " is of feature " +
                           std::to_string(linearFeatures[l] + 1) + ", but samples have " +
                           std::to_string(dimension) + " features");
        // The strict comparison rejects duplicates as well as disorder: features 2, 2 fail just as
        // 3, 2 do.
        if (l > 0 && !(linearFeatures[l - 1] < linearFeatures[l]))
            throw SBKerror("the features of the linear terms must be distinct and ascending (feature " +
                           std::to_string(linearFeatures[l - 1] + 1) + " before feature " +
                           std::to_string(linearFeatures[l] + 1) + ")");
        requireFinite(linearWeights[l], "the weight of the linear term of feature " +
                                            std::to_string(linearFeatures[l] + 1));
    }
    if (alphas.size() != K)
        throw SBKerror("the model has " + std::to_string(alphas.size()) + " precisions (alphas) for " +
                       std::to_string(K) + " basis functions");
    if (static_cast<uint64_t>(covariance.size()) != K * K)
        throw SBKerror("the covariance holds " + std::to_string(covariance.size()) + " numbers, expected " +
                       std::to_string(K) + " x " + std::to_string(K) + " = " + std::to_string(K * K));

    requireFinite(biasWeight, "the bias weight");
    requireFinite(priorMean, "the prior mean");
    requireFinite(noisePrecision, "the noise precision");
    requireFinite(logMarginalLikelihood, "the log marginal likelihood");
    for (uint64_t m = 0; m < M; ++m) {
        requireFinite(weights[m], "the weight of relevance vector " + std::to_string(m));
        for (uint64_t j = 0; j < dimension; ++j)
            requireFinite(vectors[m * dimension + j],
                          "feature " + std::to_string(j + 1) + " of relevance vector " + std::to_string(m));
    }
    // The size of alphas was matched to K above, so the index is in range here. Zero is refused
    // along with negative values.
    for (uint64_t a = 0; a < K; ++a) {
        requireFinite(alphas[a], "the precision (alpha) of " + basisName(*this, a));
        if (!(alphas[a] > 0.0))
            throw SBKerror("the precision (alpha) of " + basisName(*this, a) + " is " + numberText(alphas[a]) +
                           ", not positive");
    }
    // Every entry is tested for finiteness before the symmetry pass, so a NaN is reported as such
    // and not as a mismatch with its mirror entry.
    for (uint64_t a = 0; a < K; ++a) {
        for (uint64_t b = 0; b < K; ++b)
            requireFinite(covariance[a * K + b],
                          "covariance entry (" + std::to_string(a) + ", " + std::to_string(b) + ")");
    }
    for (uint64_t a = 0; a < K; ++a) {
        if (covariance[a * K + a] < 0.0)
            throw SBKerror("covariance entry (" + std::to_string(a) + ", " + std::to_string(a) +
                           ") on the diagonal is " + numberText(covariance[a * K + a]) + ", negative");
        // Only pairs below the diagonal are visited, (1, 0), (2, 0) and (2, 1) for K = 3, and they
        // must be exactly equal, with no tolerance.
        for (uint64_t b = 0; b < a; ++b) {
            const double lower = covariance[a * K + b];
            const double upper = covariance[b * K + a];
            if (!(lower == upper))
                throw SBKerror("the covariance is not symmetric: entry (" + std::to_string(a) + ", " +
                               std::to_string(b) + ") is " + numberText(lower) + " but entry (" + std::to_string(b) +
                               ", " + std::to_string(a) + ") is " + numberText(upper));
        }
    }
    if (task == Task::Regression && !(noisePrecision > 0.0))
        throw SBKerror("the noise precision of a regression model is " + numberText(noisePrecision) + ", not positive");
    if (task == Task::Regression && priorMean != 0.0)
        throw SBKerror("the prior mean of a regression model is " + numberText(priorMean) +
                       ", not 0 (its bias and the targets' scaling centre it)");
    // Counts have no noise term: their variance is the rate itself.
    if (task == Task::Poisson && noisePrecision != 0.0)
        throw SBKerror("the noise precision of a poisson model is " + numberText(noisePrecision) +
                       ", not 0 (counts have no noise term)");
}

double SBKmodel::Mean(const double* x) const
{
    // The same operations as meanOf over basisValues, without the buffer.
    const uint32_t count = Count();
    const double* centre = vectors.data();
    double sum = 0;
    for (uint32_t m = 0; m < count; ++m, centre += dimension)
        sum = sum + kernel(x, centre, dimension) * weights[m];
    for (uint32_t l = 0; l < LinearCount(); ++l)
        sum = sum + x[linearFeatures[l]] * linearWeights[l];
    if (bias)
        sum = sum + biasWeight;
    if (priorMean != 0.0)
        sum = sum + priorMean;
    return sum;
}

// The caller provides room for BasisCount() doubles at phi.
void SBKmodel::Basis(const double* x, double* phi) const { basisValues(*this, x, phi); }

double SBKmodel::Variance(const double* x) const
{
    // Allocates a buffer on each call; Predict avoids this by keeping one for a whole range of
    // samples.
    std::vector<double> phi(BasisCount());
    basisValues(*this, x, phi.data());
    return varianceOf(*this, phi.data());
}

double SBKmodel::Probability(const double* x, bool moderated) const
{
    if (task != Task::Classification)
        throw SBKerror(std::string("a class probability needs a classification model, not a ") + TaskName(task) +
                       " model");
    double f = Mean(x);
    // Dividing by a root of at least 1 pulls f towards 0, and so the probability towards 0.5,
    // without changing its side. With f = 2 and var about 7.64 the root is 2, so f becomes 1 and
    // the probability falls from about 0.88 to 0.73.
    if (moderated) {
        const double var = Variance(x);
        f = f / std::sqrt(1.0 + kPi * var / 8.0);
    }
    return logistic(f);
}

double PoissonRate(double f, double variance, bool moderated)
{
    // variance is ignored unless moderated. For f = 0 and variance 2 the plain rate is 1 and the
    // moderated one exp(1), about 2.72.
    return moderated ? std::exp(f + 0.5 * variance) : std::exp(f);
}

double SBKmodel::Rate(const double* x, bool moderated) const
{
    if (task != Task::Poisson)
        throw SBKerror(std::string("a rate needs a poisson model, not a ") + TaskName(task) + " model");
    const double f = Mean(x);
    // The plain rate skips the K * K work of Variance; the 0.0 passed instead is not used.
    return PoissonRate(f, moderated ? Variance(x) : 0.0, moderated);
}

void SBKmodel::Predict(const double* x, std::size_t n, double* mean, double* variance) const
{
    // An empty batch returns before the thread setting is looked at and before any pointer is
    // used.
    if (n == 0)
        return;
    ThreadCount();  // a bad SBK_THREADS is an error of this call
    // Each sample is its own sums, so the threads share the samples.
    const std::size_t K = BasisCount();
    // A rough cost per sample, quadratic in K only when variances are wanted: K = 9 gives 130 with
    // them and 40 without. The + 1 keeps it above zero for a model with no basis functions.
    const std::size_t work = (K + 1) * (variance != nullptr ? K + 4 : 4);
    ParallelFor(0, n, GrainFor(work, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        // Each range has its own phi, and each sample writes only its own mean[i] and variance[i],
        // so the threads need no lock. One phi serves both results, which saves evaluating the
        // kernels twice.
        std::vector<double> phi(K);
        const double* xi = x + lo * dimension;
        for (std::size_t i = lo; i < hi; ++i, xi += dimension) {
            basisValues(*this, xi, phi.data());
            mean[i] = meanOf(*this, phi.data());
            if (variance != nullptr)
                variance[i] = varianceOf(*this, phi.data());
        }
    });
}

} // namespace sbk
