#include "sbk/em/MachineExport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

const double kTwoPi = 6.283185307179586476925286766559;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sample-layer kernel as a KernelFunction: the name without its degree
// ("poly3" is poly of degree 3, a bare "poly" has degree 0), the width and
// the degree. Both evaluate the same arithmetic in the same order.
KernelFunction exportKernel(const Kernel& kernel)
{
    try {
        return KernelFunction(kernel.GetName(), kernel.GetWidth(), kernel.GetDegree());
    } catch (const SBKerror& e) {
        throw SBKerror(std::string("cannot export the machine's kernel: ") + e.what());
    }
}

// Sigma = S * S^T, row-major K x K. Each entry is summed over the columns of
// S in order, so the diagonal has the bits of the variances the training
// loop used; the upper triangle is mirrored so that Sigma is exactly
// symmetric.
std::vector<double> covarianceOf(const SBKmatrix& S)
{
    const uint32_t K = S.GetRows();
    const double* s = S.Buffer();
    std::vector<double> sigma(static_cast<std::size_t>(K) * K);
    for (uint32_t i = 0; i < K; i++) {
        const double* ri = s + static_cast<std::size_t>(i) * K;
        for (uint32_t j = i; j < K; j++) {
            const double* rj = s + static_cast<std::size_t>(j) * K;
            double v = 0;
            for (uint32_t k = 0; k < K; k++)
                v = v + ri[k] * rj[k];
            sigma[static_cast<std::size_t>(i) * K + j] = v;
            sigma[static_cast<std::size_t>(j) * K + i] = v;
        }
    }
    return sigma;
}

// log |H| for the posterior precision H = Sigma^-1 whose covariance factor
// is S = U^-1, U the upper Cholesky factor of H: S is triangular with
// diagonal 1 / U_mm, and |H| = |U|^2, so log |H| = -2 sum log |S_mm|.
double logDetPrecision(const SBKmatrix& S)
{
    const uint32_t K = S.GetRows();
    double sum = 0;
    for (uint32_t m = 0; m < K; m++)
        sum = sum + std::log(std::fabs(S.Buffer()[static_cast<std::size_t>(m) * K + m]));
    return -2 * sum;
}

// Regression: the log marginal likelihood of the targets,
//   log p(t | alpha, beta) = -1/2 [N log 2pi + log |C| + t^T C^-1 t],
// with C = I / beta + PHI A^-1 PHI^T and A = diag(alpha) (Tipping 2001).
// With H = A + beta PHI^T PHI the determinant lemma gives
//   |C| = |I / beta| |A^-1| |H|, so log |C| = -N log beta - sum log alpha + log |H|,
// and the Woodbury identity, with mu = beta H^-1 PHI^T t and
// E = |t - PHI mu|^2, gives t^T C^-1 t = beta E + mu^T A mu. Hence
//   L = -1/2 [N log 2pi - N log beta - sum log alpha + log |H| + beta E + mu^T A mu],
// exact for the weights, E and S of one estimation step and the alpha and
// beta that step was given.
double regressionEvidence(const SBKmachine::Posterior& p)
{
    const double N = static_cast<double>(p.trainingSize);
    double logAlpha = 0;
    double penalty = 0;
    for (std::size_t m = 0; m < p.alpha.size(); m++) {
        logAlpha = logAlpha + std::log(p.alpha[m]);
        penalty = penalty + p.alpha[m] * (p.mu[m] * p.mu[m]);
    }
    return -0.5 * (N * std::log(kTwoPi) - N * std::log(p.beta) - logAlpha + logDetPrecision(p.S) +
                   p.beta * p.E + penalty);
}

// Classification: the Laplace approximation of the log marginal likelihood
// around the weights mu the last estimation step found,
//   L = log P(t | mu) + log p(mu | alpha) + M/2 log 2pi - 1/2 log |H|
//     = sum_i [t_i log y_i + (1 - t_i) log(1 - y_i)] - 1/2 mu^T A mu
//       + 1/2 sum log alpha - 1/2 log |H|,
// with y_i the model's probability for training sample i and H the Hessian
// whose factor the step returned (the one the exported covariance inverts).
// A term whose factor t_i or 1 - t_i is zero is left out, so that a
// probability of exactly 0 or 1 on the side of its target adds nothing.
double classificationEvidence(const SBKmachine::Posterior& p, const SBKmodel& model,
                              const SampleSet& set)
{
    double data = 0;
    for (uint32_t i = 0; i < p.trainingSize; i++) {
        const SBKpoint& x = *set.GetPoint(i);
        const double y = model.Probability(x.GetFeatures());
        const double t = x.GetTarget();
        if (t != 0)
            data = data + t * std::log(y);
        if (t != 1)
            data = data + (1 - t) * std::log(1 - y);
    }
    double logAlpha = 0;
    double penalty = 0;
    for (std::size_t m = 0; m < p.alpha.size(); m++) {
        logAlpha = logAlpha + std::log(p.alpha[m]);
        penalty = penalty + p.alpha[m] * (p.mu[m] * p.mu[m]);
    }
    return data - 0.5 * penalty + 0.5 * logAlpha - 0.5 * logDetPrecision(p.S);
}

SBKmodel exportModel(const SBKmachine& machine, Task task)
{
    const SampleSet* set = machine.GetTrainingSet();
    const Kernel* kernel = machine.GetKernel();
    if (set == nullptr || kernel == nullptr)
        throw SBKerror("cannot export an untrained machine: it has no training set or kernel");
    const SBKmachine::Posterior& p = machine.GetPosterior();
    if (p.estimates == 0)
        throw SBKerror("cannot export an untrained machine: train has not run an estimation step "
                       "(it was not called, or the iteration limit was 0)");

    // The training set must still be the one train wrote its result into.
    const uint32_t N = set->GetSize();
    const std::string changed = "cannot export the machine: its training set has changed since train (";
    if (N != p.trainingSize)
        throw SBKerror(changed + std::to_string(N) + " samples, trained on " +
                       std::to_string(p.trainingSize) + ")");
    const uint32_t o = p.biasBasis ? 1u : 0u;
    const std::size_t K = p.kept.size();
    const bool bias = o == 1 && K > 0 && p.kept[0] == 0;
    if (machine.GetBias() != bias)
        throw SBKerror("cannot export the machine: its bias switch has changed since train");
    {
        std::size_t m = bias ? 1 : 0;
        for (uint32_t i = 0; i < N; i++) {
            const SBKpoint& x = *set->GetPoint(i);
            const bool relevant = m < K && p.kept[m] == i + o;
            if (x.IsRelevant() != relevant || (relevant && !sameBits(x.GetWeight(), p.mu[m])))
                throw SBKerror(changed + "sample " + std::to_string(i) +
                               " no longer carries the relevance flag and weight train gave it)");
            if (relevant)
                m++;
        }
    }

    const uint32_t dimension = N > 0 ? set->GetPoint(0)->GetDimension() : 0;
    for (uint32_t i = 1; i < N; i++) {
        const uint32_t d = set->GetPoint(i)->GetDimension();
        if (d != dimension)
            throw SBKerror("cannot export the machine: the training samples differ in dimension "
                           "(sample 0 has " + std::to_string(dimension) + " features, sample " +
                           std::to_string(i) + " has " + std::to_string(d) + ")");
    }

    SBKmodel model;
    model.task = task;
    model.kernel = exportKernel(*kernel);
    model.bias = bias;
    model.biasWeight = bias ? p.mu[0] : 0.0;
    model.dimension = dimension;
    for (std::size_t m = bias ? 1 : 0; m < K; m++) {
        const uint32_t i = p.kept[m] - o;
        const double* features = set->GetPoint(i)->GetFeatures();
        model.vectors.insert(model.vectors.end(), features, features + dimension);
        model.weights.push_back(p.mu[m]);
        model.indices.push_back(i);
    }
    // The kept basis functions are in increasing order with the bias at 0:
    // already the model's order.
    model.alphas = p.alpha;
    model.covariance = covarianceOf(p.S);
    model.noisePrecision = task == Task::Regression ? p.beta : 0.0;
    model.method = "em";
    model.iterations = p.estimates;
    model.converged = p.converged;
    model.trainingSize = N;
    if (task == Task::Regression && !(p.beta > 0.0))
        throw SBKerror("the machine's trained model cannot be exported: its noise precision is " +
                       std::to_string(p.beta) + ", not positive");
    model.logMarginalLikelihood = task == Task::Regression ? regressionEvidence(p)
                                                           : classificationEvidence(p, model, *set);

    try {
        model.Validate();
    } catch (const SBKerror& e) {
        throw SBKerror(std::string("the machine's trained model cannot be exported: ") + e.what());
    }
    return model;
}

} // namespace

SBKmodel ExportModel(const RegressionMachine& machine)
{
    return exportModel(machine, Task::Regression);
}

SBKmodel ExportModel(const ClassificationMachine& machine)
{
    return exportModel(machine, Task::Classification);
}

} // namespace sbk
