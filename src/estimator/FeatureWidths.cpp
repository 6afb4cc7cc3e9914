// One width per feature, learned from the evidence (automatic relevance
// determination of the inputs).
//
// The gauss kernel with width w * r_d along feature d,
//   exp(-sum_d (x_d - z_d)^2 / (w r_d)^2),
// is the kernel of the shared width w on the features x_d / r_d, so the
// search trains the usual models on rescaled rows and moves the log factors
// log r_d, starting from the shared width the evidence search chose (every
// r_d = 1).
//
// The gradient. For the trained sparse model -- its kept basis functions,
// their precisions A and (regression) the noise precision beta -- the log
// marginal likelihood depends on the factors only through the design matrix
// Phi of the kept basis functions. Regression:
//   dL/dPhi = beta ((t - Phi mu) mu^T - Phi Sigma),
// with mu and Sigma the posterior mean and covariance of the weights.
// Because the trainer leaves the precisions and the noise at a stationary
// point of L (and a pruned function's precision at infinity, where L does
// not depend on it), this partial derivative is also the derivative of the
// optimised sparse model's evidence: re-estimating the hyperparameters
// after a small step changes L only to second order. Classification, with
// the Laplace evidence at the mode: the same form with beta I replaced by
// B = diag(y (1 - y)) and t - Phi mu by t - y; it holds the mode and B
// fixed (the mode is stationary for the data term and the weight prior, but
// B's dependence on Phi through the mode is left out), so it is a direction
// only, and every step is checked by the evidence of the models retrained.
// Then dPhi_nm / dlog r_d = Phi_nm * 2 (x_nd - z_md)^2 / w^2 on the rescaled
// rows (the bias column does not depend on the factors, nor do the linear
// terms x_d: on the rescaled rows a linear column is x_d / r_d, but its
// precision absorbs the scale -- the column c x_d with precision alpha has
// the evidence of x_d with alpha / c^2 -- so the term x_d, its precision
// held in the units of x, is the same basis function at every factor).
// The fixed basis of the regression's rounds takes the linear terms on the
// unscaled rows for that reason, their precisions converted from and back
// to the models' units.
//
// The step: Rprop on the signs of the gradient (one step size per feature,
// 1.2 times larger while the sign stays, halved when it flips), because the
// gradients of the features differ by orders of magnitude.
//
// Classification: a step is kept only when the retrained models' evidence
// rises; otherwise every step size is halved. Each retraining starts from
// the relevance vectors of the models before it. The search stops when the
// evidence has risen by less than the tolerance three kept steps in a row,
// the step sizes are all small, or after kMaxSteps steps.
//
// Regression: the evidence of a retrained sparse model jumps as basis
// functions enter and leave, and steps judged by it stall where one
// retraining happens to end lower. So the steps climb a smooth objective
// instead: the evidence of the current model's basis functions held fixed,
// its precisions and noise re-estimated at every step (MacKay's updates,
// warm from the last step), whose gradient in the log factors is the same
// partial derivative. A round of at most kInnerSteps such steps ends with a
// retraining at the new factors from the model's relevance vectors, which
// adds and prunes basis functions; the round keeps the retrained model, or
// the fixed basis's own model when the retraining ended lower. A round
// whose steps gained little also tries each feature at the widest factor
// (a feature at a local maximum of the steps may still be one the targets
// ignore). The rounds run from two starts, the shared width and the next
// narrower width of the grid, and the classification's search runs from
// the shared width; then the rounds from the shared width once more with
// each round's steps at kRoundStep or more (larger steps reach other local
// maxima), and the rounds with those steps from the widths of the largest
// evidence so far; the largest evidence wins, and it must
// beat the shared width's by the Occam factors of the D - 1 extra
// hyperparameters (kOccamPerFeature each), else the shared width stays.
#include "sbk/estimator/Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/KernelFunction.h"

namespace sbk {
namespace fitting {

namespace {

const int kMaxSteps = 60;
const double kFirstStep = 0.5;       // in log r
const double kSmallestStep = 1e-3;
const double kLargestStep = 2.0;
// The log factors stay within these bounds (a feature 1e4 times wider than
// the shared width has no effect left to lose).
const double kLogFactorLimit = 9.2;
// What the evidence must gain for each feature's width beyond the first
// (the shared width's one): a log factor uniform over its range
// (2 kLogFactorLimit) and known to about +-1 from the data has the Occam
// factor ln(2 kLogFactorLimit / sqrt(2 pi)), about 2.
const double kOccamPerFeature = 2.0;
// The regression's second start: the shared width over this (the default
// grid's step).
const double kNarrowerStart = 1.4142135623730951;
// The regression's rounds: at most kRounds retrainings, each after at most
// kInnerSteps steps on the fixed basis, whose precisions and noise are
// re-estimated up to kUpdates times per step; in the searches that floor
// them, a round starts with step sizes of at least kRoundStep.
const int kRounds = 40;
const int kInnerSteps = 5;
const double kRoundStep = 0.1;
const int kUpdates = 30;
// A round whose steps raise the fixed basis's evidence by less than this
// tries the features at the widest factor.
const double kProbeBelow = 1.0;

// The rounds stop once three in a row raised the evidence by less than
// this fraction of it.
const double kRoundTolerance = 1e-4;
// The noise standard deviation stays at or above this fraction of the
// targets' (as in the trainer).
const double kNoiseFloor = 1e-3;

// Rprop's step sizes after a step that was kept: a feature's step grows
// while its gradient keeps its sign and halves when the sign turns.
void keptStep(const std::vector<int>& sign, std::vector<int>& lastSign, std::vector<double>& step)
{
    for (std::size_t d = 0; d < step.size(); ++d) {
        if (sign[d] != 0 && sign[d] == lastSign[d])
            step[d] = std::min(kLargestStep, step[d] * 1.2);
        else if (sign[d] != 0 && lastSign[d] != 0)
            step[d] *= 0.5;
        lastSign[d] = sign[d];
    }
}

// After a step that was refused: every step halves.
void refusedStep(std::vector<double>& step)
{
    for (double& size : step)
        size *= 0.5;
}

// The targets of model k of the problem (as trainModels gives them).
std::vector<double> modelTargets(const Problem& p, std::size_t k)
{
    std::vector<double> t(p.data.rows);
    if (p.task == Task::Regression) {
        std::copy(p.targets, p.targets + p.data.rows, t.begin());
        return t;
    }
    const uint32_t positive = p.ClassCount() == 2 ? 1u : static_cast<uint32_t>(k);
    for (uint32_t i = 0; i < p.data.rows; ++i)
        t[i] = p.labels[i] == positive ? 1.0 : 0.0;
    return t;
}

std::string widthList(const std::vector<double>& widths)
{
    std::string text;
    for (std::size_t d = 0; d < widths.size(); ++d)
        text += (d ? " " : "") + brief(widths[d]);
    return text;
}

// Lower Cholesky factor of the symmetric K x K matrix a (row-major), in
// place; false when a is not positive definite.
bool choleskyInPlace(std::vector<double>& a, std::size_t K)
{
    for (std::size_t j = 0; j < K; ++j) {
        double d = a[j * K + j];
        for (std::size_t k = 0; k < j; ++k)
            d -= a[j * K + k] * a[j * K + k];
        if (!(d > 0.0))
            return false;
        const double l = std::sqrt(d);
        a[j * K + j] = l;
        for (std::size_t i = j + 1; i < K; ++i) {
            double v = a[i * K + j];
            for (std::size_t k = 0; k < j; ++k)
                v -= a[i * K + k] * a[j * K + k];
            a[i * K + j] = v / l;
        }
        for (std::size_t i = 0; i < j; ++i)
            a[i * K + j] = 0.0;
    }
    return true;
}

// The inverse of l l^T from the lower factor l (K x K, row-major).
std::vector<double> inverseFromFactor(const std::vector<double>& l, std::size_t K)
{
    // Inverse of l by forward substitution, column by column, then
    // (l^-1)^T l^-1.
    std::vector<double> li(K * K, 0.0);
    for (std::size_t c = 0; c < K; ++c) {
        li[c * K + c] = 1.0 / l[c * K + c];
        for (std::size_t i = c + 1; i < K; ++i) {
            double v = 0.0;
            for (std::size_t k = c; k < i; ++k)
                v -= l[i * K + k] * li[k * K + c];
            li[i * K + c] = v / l[i * K + i];
        }
    }
    std::vector<double> inv(K * K, 0.0);
    for (std::size_t a = 0; a < K; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            double v = 0.0;
            for (std::size_t k = a; k < K; ++k)
                v += li[k * K + a] * li[k * K + b];
            inv[a * K + b] = v;
            inv[b * K + a] = v;
        }
    return inv;
}

const double kPi = 3.14159265358979323846;
// Precisions beyond this count as pruned (the basis function's weight is
// held at 0; the evidence no longer depends on its value).
const double kLargestAlpha = 1e12;

} // namespace

std::vector<double> featureFactors(const std::vector<double>& featureWidths, double width)
{
    std::vector<double> factors(featureWidths.size());
    for (std::size_t d = 0; d < featureWidths.size(); ++d)
        factors[d] = featureWidths[d] / width;
    return factors;
}

void divideRows(const double* x, std::size_t n, uint32_t dimension, const std::vector<double>& factors, double* out)
{
    for (std::size_t i = 0; i < n; ++i)
        for (uint32_t d = 0; d < dimension; ++d)
            out[i * dimension + d] = x[i * dimension + d] / factors[d];
}

std::vector<double> featureWidthGradient(const SBKmodel& model, const Rows& seen, const double* targets)
{
    if (model.kernel.GetKind() != KernelFunction::Gauss)
        throw SBKerror("one width per feature needs the gauss kernel, not " + model.kernel.GetName());
    const uint32_t N = seen.rows;
    const uint32_t D = seen.dimension;
    const uint32_t M = model.Count();
    const uint32_t K = model.BasisCount();
    const uint32_t b0 = model.bias ? 1u : 0u;
    const uint32_t L = model.LinearCount();
    const uint32_t o = b0 + L;
    const double w = model.kernel.GetWidth();
    std::vector<double> mu(K);
    if (model.bias)
        mu[0] = model.biasWeight;
    for (uint32_t l = 0; l < L; ++l)
        mu[b0 + l] = model.linearWeights[l];
    for (uint32_t m = 0; m < M; ++m)
        mu[o + m] = model.weights[m];

    std::vector<double> gradient(D, 0.0);
    std::vector<double> phi(K), phiSigma(K);
    for (uint32_t n = 0; n < N; ++n) {
        const double* xn = seen.x + static_cast<std::size_t>(n) * D;
        if (model.bias)
            phi[0] = 1.0;
        for (uint32_t l = 0; l < L; ++l)
            phi[b0 + l] = xn[model.linearFeatures[l]];
        for (uint32_t m = 0; m < M; ++m)
            phi[o + m] = model.kernel(xn, model.vectors.data() + static_cast<std::size_t>(m) * D, D);
        double f = model.priorMean;
        for (uint32_t a = 0; a < K; ++a)
            f += phi[a] * mu[a];
        // residual r and curvature c: G_nm = r mu_m - c (Phi Sigma)_nm.
        double r, c;
        if (model.task == Task::Regression) {
            r = model.noisePrecision * (targets[n] - f);
            c = model.noisePrecision;
        } else {
            const double y = 1.0 / (std::exp(-f) + 1.0);
            r = targets[n] - y;
            c = y * (1.0 - y);
        }
        for (uint32_t b = 0; b < K; ++b) {
            double v = 0.0;
            for (uint32_t a = 0; a < K; ++a)
                v += phi[a] * model.covariance[static_cast<std::size_t>(a) * K + b];
            phiSigma[b] = v;
        }
        for (uint32_t m = 0; m < M; ++m) {
            const double g = r * mu[o + m] - c * phiSigma[o + m];
            const double scale = g * phi[o + m] * 2.0 / (w * w);
            const double* zm = model.vectors.data() + static_cast<std::size_t>(m) * D;
            for (uint32_t d = 0; d < D; ++d) {
                const double diff = xn[d] - zm[d];
                gradient[d] += scale * diff * diff;
            }
        }
    }
    return gradient;
}

FixedBasisEvidence fixedBasisEvidence(const FixedBasis& b, const std::vector<double>& logFactors,
                                      std::vector<double> alphas, double noisePrecision, int updates)
{
    const std::size_t N = b.rows;
    const uint32_t D = b.dimension;
    const std::size_t M = b.centres.size();
    const std::size_t L = b.linearFeatures.size();
    const std::size_t b0 = b.bias ? 1 : 0;
    const std::size_t o = b0 + L;
    const std::size_t K = M + o;
    if (alphas.size() != K || logFactors.size() != D)
        throw SBKerror("fixed basis evidence: " + std::to_string(alphas.size()) + " precisions and " +
                       std::to_string(logFactors.size()) + " factors for " + std::to_string(K) +
                       " basis functions of " + std::to_string(D) + " features");
    // 1 / (w r_d)^2 per feature.
    std::vector<double> inverse(D);
    for (uint32_t d = 0; d < D; ++d) {
        const double r = b.width * std::exp(logFactors[d]);
        inverse[d] = 1.0 / (r * r);
    }
    // The design, N x K row-major, and H = Phi^T W Phi, c = Phi^T W t.
    std::vector<double> phi(N * K);
    for (std::size_t n = 0; n < N; ++n) {
        const double* xn = b.x + n * D;
        double* row = phi.data() + n * K;
        if (b.bias)
            row[0] = 1.0;
        for (std::size_t l = 0; l < L; ++l)
            row[b0 + l] = xn[b.linearFeatures[l]];
        for (std::size_t m = 0; m < M; ++m) {
            const double* zm = b.x + static_cast<std::size_t>(b.centres[m]) * D;
            double q = 0.0;
            for (uint32_t d = 0; d < D; ++d) {
                const double e = xn[d] - zm[d];
                q += e * e * inverse[d];
            }
            row[o + m] = std::exp(-q);
        }
    }
    std::vector<double> H(K * K, 0.0), c(K, 0.0);
    for (std::size_t n = 0; n < N; ++n) {
        const double* row = phi.data() + n * K;
        const double wn = b.weights ? b.weights[n] : 1.0;
        for (std::size_t i = 0; i < K; ++i) {
            const double v = wn * row[i];
            c[i] += v * b.targets[n];
            for (std::size_t j = 0; j <= i; ++j)
                H[i * K + j] += v * row[j];
        }
    }
    for (std::size_t i = 0; i < K; ++i)
        for (std::size_t j = 0; j < i; ++j)
            H[j * K + i] = H[i * K + j];
    double sumLogWeights = 0.0;
    for (std::size_t n = 0; n < N; ++n)
        sumLogWeights += b.weights ? std::log(b.weights[n]) : 0.0;

    FixedBasisEvidence out;
    std::vector<double> sigma, mu(K), error(N);
    double logDet = 0.0, squares = 0.0;
    for (int update = 0;; ++update) {
        // The posterior at (alphas, beta): Sigma = (A + beta H)^-1, mu =
        // beta Sigma c.
        std::vector<double> l(K * K);
        for (std::size_t i = 0; i < K * K; ++i)
            l[i] = noisePrecision * H[i];
        for (std::size_t i = 0; i < K; ++i)
            l[i * K + i] += alphas[i];
        if (!choleskyInPlace(l, K))
            throw SBKerror("the posterior of the fixed basis functions is not positive definite",
                           ErrorKind::Breakdown);
        logDet = 0.0;
        for (std::size_t i = 0; i < K; ++i)
            logDet += 2.0 * std::log(l[i * K + i]);
        sigma = inverseFromFactor(l, K);
        for (std::size_t i = 0; i < K; ++i) {
            double v = 0.0;
            for (std::size_t j = 0; j < K; ++j)
                v += sigma[i * K + j] * c[j];
            mu[i] = noisePrecision * v;
        }
        squares = 0.0;
        for (std::size_t n = 0; n < N; ++n) {
            const double* row = phi.data() + n * K;
            double f = 0.0;
            for (std::size_t i = 0; i < K; ++i)
                f += row[i] * mu[i];
            error[n] = b.targets[n] - f;
            squares += (b.weights ? b.weights[n] : 1.0) * error[n] * error[n];
        }
        if (update >= updates)
            break;
        // MacKay's re-estimates: alpha_i = gamma_i / mu_i^2, beta = (N -
        // sum gamma) / weighted squared error.
        double sumGamma = 0.0, moved = 0.0;
        for (std::size_t i = 0; i < K; ++i) {
            const double gamma = std::max(0.0, 1.0 - alphas[i] * sigma[i * K + i]);
            sumGamma += gamma;
            const double next =
                gamma > 0.0 ? std::min(kLargestAlpha, gamma / std::max(mu[i] * mu[i], 1e-300)) : kLargestAlpha;
            if (alphas[i] < kLargestAlpha || next < kLargestAlpha)
                moved = std::max(moved, std::fabs(std::log(std::max(next, 1e-300) / alphas[i])));
            alphas[i] = std::max(next, 1e-12);
        }
        double beta = (static_cast<double>(N) - sumGamma) / std::max(squares, 1e-300);
        if (b.largestNoisePrecision > 0.0)
            beta = std::min(beta, b.largestNoisePrecision);
        moved = std::max(moved, std::fabs(std::log(beta / noisePrecision)));
        noisePrecision = beta;
        if (moved < 1e-4)
            updates = update + 1;  // one more posterior at the re-estimates, then stop
    }
    double prior = 0.0, logAlpha = 0.0;
    for (std::size_t i = 0; i < K; ++i) {
        prior += alphas[i] * mu[i] * mu[i];
        logAlpha += std::log(alphas[i]);
    }
    out.logMarginalLikelihood =
        -0.5 * (static_cast<double>(N) * std::log(2.0 * kPi) - static_cast<double>(N) * std::log(noisePrecision) -
                sumLogWeights + logDet - logAlpha + noisePrecision * squares + prior);

    // dL/dPhi = B (t - Phi mu) mu^T - B Phi Sigma, then dPhi_nm / dlog r_d
    // = Phi_nm 2 (x_nd - z_md)^2 / (w r_d)^2 (0 for the bias and the linear
    // terms).
    out.gradient.assign(D, 0.0);
    std::vector<double> phiSigma(K);
    for (std::size_t n = 0; n < N; ++n) {
        const double* row = phi.data() + n * K;
        const double bn = noisePrecision * (b.weights ? b.weights[n] : 1.0);
        for (std::size_t j = 0; j < K; ++j) {
            double v = 0.0;
            for (std::size_t i = 0; i < K; ++i)
                v += row[i] * sigma[i * K + j];
            phiSigma[j] = v;
        }
        const double* xn = b.x + n * D;
        for (std::size_t m = 0; m < M; ++m) {
            const double g = bn * (error[n] * mu[o + m] - phiSigma[o + m]);
            const double scale = 2.0 * g * row[o + m];
            const double* zm = b.x + static_cast<std::size_t>(b.centres[m]) * D;
            for (uint32_t d = 0; d < D; ++d) {
                const double e = xn[d] - zm[d];
                out.gradient[d] += scale * e * e * inverse[d];
            }
        }
    }
    out.alphas = std::move(alphas);
    out.noisePrecision = noisePrecision;
    out.mean = std::move(mu);
    out.covariance = std::move(sigma);
    return out;
}

namespace {

// The precisions of a model (in its units) as the fixed basis takes them:
// a linear term's column is x_d there and x_d / r_d in the model, so its
// precision is the model's times r_d^2.
std::vector<double> basisAlphas(const SBKmodel& m, const std::vector<double>& logFactors)
{
    std::vector<double> alphas = m.alphas;
    const std::size_t b0 = m.bias ? 1 : 0;
    for (std::size_t l = 0; l < m.linearFeatures.size(); ++l)
        alphas[b0 + l] *= std::exp(2.0 * logFactors[m.linearFeatures[l]]);
    return alphas;
}

// The model of the fixed basis at the log factors, from its evaluation
// there: the pruned functions (precision at the limit) left out and the
// posterior of the others taken again, the relevance vectors divided by
// the factors as the model sees them (and the linear terms' weights,
// precisions and covariances turned to the units of those rows). like: a
// model of the same kernel and rows.
SBKmodel fixedBasisModel(FixedBasis b, const std::vector<double>& logFactors, const FixedBasisEvidence& e,
                         const SBKmodel& like)
{
    const std::size_t b0 = b.bias ? 1 : 0;
    const std::size_t o = b0 + b.linearFeatures.size();
    std::vector<double> alphas;
    std::vector<uint32_t> kept, keptLinear;
    const bool bias = b.bias && e.alphas[0] < kLargestAlpha;
    if (bias)
        alphas.push_back(e.alphas[0]);
    for (std::size_t l = 0; l < b.linearFeatures.size(); ++l)
        if (e.alphas[b0 + l] < kLargestAlpha) {
            keptLinear.push_back(b.linearFeatures[l]);
            alphas.push_back(e.alphas[b0 + l]);
        }
    for (std::size_t m = 0; m < b.centres.size(); ++m)
        if (e.alphas[o + m] < kLargestAlpha) {
            kept.push_back(b.centres[m]);
            alphas.push_back(e.alphas[o + m]);
        }
    b.bias = bias;
    b.linearFeatures = keptLinear;
    b.centres = kept;
    const FixedBasisEvidence f = fixedBasisEvidence(b, logFactors, alphas, e.noisePrecision, 0);
    SBKmodel m;
    m.task = Task::Regression;
    m.kernel = like.kernel;
    m.bias = bias;
    m.biasWeight = bias ? f.mean[0] : 0.0;
    m.dimension = b.dimension;
    const std::size_t lb = bias ? 1 : 0;
    const std::size_t ob = lb + keptLinear.size();
    m.linearFeatures = keptLinear;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const double* z = b.x + static_cast<std::size_t>(kept[k]) * b.dimension;
        for (uint32_t d = 0; d < b.dimension; ++d)
            m.vectors.push_back(z[d] / std::exp(logFactors[d]));
        m.weights.push_back(f.mean[ob + k]);
    }
    m.indices = kept;
    m.alphas = f.alphas;
    m.covariance = f.covariance;
    const std::size_t K = m.alphas.size();
    for (std::size_t l = 0; l < keptLinear.size(); ++l) {
        const double r = std::exp(logFactors[keptLinear[l]]);
        const std::size_t i = lb + l;
        m.linearWeights.push_back(f.mean[i] * r);
        m.alphas[i] = f.alphas[i] / (r * r);
        for (std::size_t j = 0; j < K; ++j) {
            m.covariance[i * K + j] *= r;
            m.covariance[j * K + i] *= r;
        }
    }
    m.noisePrecision = f.noisePrecision;
    m.logMarginalLikelihood = f.logMarginalLikelihood;
    m.method = like.method;
    m.iterations = like.iterations;
    m.converged = like.converged;
    m.trainingSize = like.trainingSize;
    return m;
}

// The regression's search: rounds of Rprop steps on the evidence of the
// model's basis functions held fixed (the precisions and the noise
// re-estimated at every step, so that the evidence is a smooth function of
// the factors), each round closed by a retraining at the new factors that
// adds and prunes basis functions; a round is kept when the retrained
// model's evidence rises.
SearchResult regressionWidthSearch(const Problem& p, SearchResult start, const FitSettings& s, Reporter& reporter,
                                   Predictor& out, const std::vector<double>& startWidths = {},
                                   double roundStep = 0.0)
{
    const uint32_t N = p.data.rows;
    const uint32_t D = p.data.dimension;
    const std::size_t size = static_cast<std::size_t>(N) * D;
    const double w = start.width;
    std::vector<SBKmodel> models = std::move(start.models);
    double evidence = evidenceOf(models);
    const double tolerance = 1e-6 * std::max<double>(N, std::fabs(evidence));
    const double roundTolerance = kRoundTolerance * std::max<double>(N, std::fabs(evidence));

    FixedBasis basis;
    basis.x = p.data.x;
    basis.rows = N;
    basis.dimension = D;
    basis.targets = p.targets;
    basis.weights = p.weights;
    basis.width = w;
    {
        double mean = 0.0, squares = 0.0;
        for (uint32_t n = 0; n < N; ++n)
            mean += p.targets[n];
        mean /= N;
        for (uint32_t n = 0; n < N; ++n)
            squares += (p.targets[n] - mean) * (p.targets[n] - mean);
        if (squares > 0.0)
            basis.largestNoisePrecision = 1.0 / (kNoiseFloor * kNoiseFloor * (squares / N));
    }

    std::vector<double> logFactor(D, 0.0), widths(D, w), step(D, kFirstStep);
    if (!startWidths.empty()) {
        widths = startWidths;
        for (uint32_t d = 0; d < D; ++d)
            logFactor[d] = std::log(startWidths[d] / w);
    }
    std::vector<int> lastSign(D, 0);
    reporter.Report(1, 0, relevantCount(models), evidence,
                    (startWidths.empty() ? "feature widths: start at the shared width " + brief(w)
                                         : "feature widths: start at the widths " + widthList(widths)) +
                        ", log marginal likelihood " + brief(evidence));
    uint32_t iteration = 0;
    int refusals = 0, quietRounds = 0;
    std::vector<double> keptFactor = logFactor;
    for (int round = 1; round <= kRounds; ++round) {
        const SBKmodel& m = models[0];
        basis.bias = m.bias;
        basis.linearFeatures = m.linearFeatures;
        basis.centres = m.indices;
        FixedBasisEvidence current;
        try {
            current = fixedBasisEvidence(basis, logFactor, basisAlphas(m, logFactor), m.noisePrecision, kUpdates);
        } catch (const SBKerror&) {
            break;
        }
        // Rprop on the smooth evidence of the fixed basis: a step that
        // raises it is kept (the step sizes grow while a sign holds, shrink
        // when it flips), one that does not halves every step size.
        // Steps halved by the refusals of the rounds before start again
        // at roundStep or more, so that the widths still move.
        for (double& size : step)
            size = std::max(size, roundStep);
        const std::vector<double> roundStart = logFactor;
        const double roundLevel = current.logMarginalLikelihood;
        int quiet = 0;
        for (int k = 0; k < kInnerSteps; ++k) {
            std::vector<double> trial = logFactor;
            std::vector<int> sign(D, 0);
            bool moves = false;
            for (uint32_t d = 0; d < D; ++d) {
                const double g = current.gradient[d];
                sign[d] = g > 0.0 ? 1 : (g < 0.0 ? -1 : 0);
                trial[d] = std::min(kLogFactorLimit, std::max(-kLogFactorLimit, trial[d] + sign[d] * step[d]));
                moves = moves || trial[d] != logFactor[d];
            }
            if (!moves)
                break;
            bool better = false;
            FixedBasisEvidence next;
            try {
                next = fixedBasisEvidence(basis, trial, current.alphas, current.noisePrecision, kUpdates);
                better = next.logMarginalLikelihood > current.logMarginalLikelihood;
            } catch (const SBKerror&) {
            }
            if (better) {
                const double rise = next.logMarginalLikelihood - current.logMarginalLikelihood;
                current = std::move(next);
                logFactor = trial;
                keptStep(sign, lastSign, step);
                quiet = rise < tolerance ? quiet + 1 : 0;
            } else {
                refusedStep(step);
            }
            if (quiet >= 3 || *std::max_element(step.begin(), step.end()) < kSmallestStep)
                break;
        }
        // A feature the gradient steps leave at a local maximum may still
        // be one the targets ignore: try each at the widest factor (no
        // effect left) and keep the best such move when the evidence rises.
        if (current.logMarginalLikelihood - roundLevel < kProbeBelow) {
            std::size_t best = D;
            FixedBasisEvidence bestEvidence;
            for (uint32_t d = 0; d < D; ++d) {
                if (logFactor[d] >= kLogFactorLimit)
                    continue;
                std::vector<double> trial = logFactor;
                trial[d] = kLogFactorLimit;
                try {
                    FixedBasisEvidence e =
                        fixedBasisEvidence(basis, trial, current.alphas, current.noisePrecision, kUpdates);
                    const double level = best < D ? bestEvidence.logMarginalLikelihood
                                                  : current.logMarginalLikelihood;
                    if (e.logMarginalLikelihood > level) {
                        best = d;
                        bestEvidence = std::move(e);
                    }
                } catch (const SBKerror&) {
                }
            }
            if (best < D) {
                logFactor[best] = kLogFactorLimit;
                current = std::move(bestEvidence);
                step[best] = kFirstStep;
                lastSign[best] = 0;
            }
        }
        if (logFactor == roundStart)
            break;
        // Retrain at the new factors, from the basis functions of the
        // models before.
        std::vector<double> trialWidths(D);
        for (uint32_t d = 0; d < D; ++d)
            trialWidths[d] = w * std::exp(logFactor[d]);
        std::vector<double> trialRows(size);
        divideRows(p.data.x, N, D, featureFactors(trialWidths, w), trialRows.data());
        Problem q = p;
        q.data.x = trialRows.data();
        bool better = false;
        std::vector<SBKmodel> trained;
        std::string failure;
        try {
            trained = trainModels(q, w, s, reporter, "feature widths: ", 1, 0, &models);
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            failure = e.what();
        }
        // Models that interpolate their samples are refused (their evidence
        // grows without bound along that direction).
        if (!trained.empty() && interpolates(p, trained)) {
            trained.clear();
            failure = "the model interpolates its samples";
        }
        // The retrained models or those of the fixed basis, whichever has
        // the larger evidence: the trainer's new start may end at a lower
        // local maximum than the basis it started from.
        const bool retrained = !trained.empty();
        if (current.logMarginalLikelihood > (retrained ? evidenceOf(trained) : evidence)) {
            try {
                std::vector<SBKmodel> fixed(1, fixedBasisModel(basis, logFactor, current, models[0]));
                if (!retrained || evidenceOf(fixed) > evidenceOf(trained))
                    trained = std::move(fixed);
            } catch (const SBKerror&) {
            }
        }
        if (!trained.empty() && interpolates(p, trained)) {
            trained.clear();
            failure = "the model of the fixed basis interpolates its samples";
        }
        better = !trained.empty() && evidenceOf(trained) > evidence;
        ++iteration;
        const double rise = better ? evidenceOf(trained) - evidence : 0.0;
        if (better) {
            evidence = evidenceOf(trained);
            models = std::move(trained);
            widths = trialWidths;
            keptFactor = logFactor;
        }
        reporter.Report(1, iteration, relevantCount(models), evidence,
                        "feature widths: round " + std::to_string(round) +
                            (better ? " kept" : failure.empty() ? " refused (evidence fell)"
                                                                : " refused (" + failure + ")") +
                            " (fixed basis " + brief(current.logMarginalLikelihood) + "), log marginal likelihood " +
                            brief(evidence) + ", widths " + widthList(widths));
        if (better) {
            refusals = 0;
            quietRounds = rise < roundTolerance ? quietRounds + 1 : 0;
        } else {
            logFactor = keptFactor;
            refusedStep(step);
            ++refusals;
        }
        if (refusals >= 3 || quietRounds >= 3)
            break;
    }
    out.featureWidths = widths;
    SearchResult result;
    result.models = std::move(models);
    result.width = w;
    return result;
}

} // namespace

namespace {

// The search that retrains the models at every step (the classification's;
// the regression's third start).
SearchResult retrainingWidthSearch(const Problem& p, SearchResult start, const FitSettings& s, Reporter& reporter,
                                   Predictor& out)
{
    const uint32_t D = p.data.dimension;
    const std::size_t size = static_cast<std::size_t>(p.data.rows) * D;
    const double w = start.width;
    std::vector<std::vector<double>> targets;
    for (std::size_t k = 0; k < start.models.size(); ++k)
        targets.push_back(modelTargets(p, k));

    std::vector<double> logFactor(D, 0.0), step(D, kFirstStep), widths(D, w);
    std::vector<int> lastSign(D, 0);
    std::vector<double> rows(p.data.x, p.data.x + size);  // the rows the current models see
    std::vector<SBKmodel> models = std::move(start.models);
    double evidence = evidenceOf(models);
    const double tolerance = 1e-6 * std::max<double>(p.data.rows, std::fabs(evidence));
    int quiet = 0;
    reporter.Report(1, 0, relevantCount(models), evidence,
                    "feature widths: start at the shared width " + brief(w) + ", log marginal likelihood " +
                        brief(evidence));
    for (int iteration = 1; iteration <= kMaxSteps; ++iteration) {
        std::vector<double> gradient(D, 0.0);
        Rows seen = p.data;
        seen.x = rows.data();
        for (std::size_t k = 0; k < models.size(); ++k) {
            const std::vector<double> g = featureWidthGradient(models[k], seen, targets[k].data());
            for (uint32_t d = 0; d < D; ++d)
                gradient[d] += g[d];
        }
        std::vector<double> trial = logFactor;
        std::vector<int> sign(D, 0);
        bool moves = false;
        for (uint32_t d = 0; d < D; ++d) {
            sign[d] = gradient[d] > 0.0 ? 1 : (gradient[d] < 0.0 ? -1 : 0);
            trial[d] = std::min(kLogFactorLimit, std::max(-kLogFactorLimit, trial[d] + sign[d] * step[d]));
            moves = moves || trial[d] != logFactor[d];
        }
        if (!moves)
            break;
        std::vector<double> trialWidths(D);
        for (uint32_t d = 0; d < D; ++d)
            trialWidths[d] = w * std::exp(trial[d]);
        std::vector<double> trialRows(size);
        divideRows(p.data.x, p.data.rows, D, featureFactors(trialWidths, w), trialRows.data());
        Problem q = p;
        q.data.x = trialRows.data();
        bool better = false;
        std::vector<SBKmodel> trained;
        std::string failure;
        try {
            trained = trainModels(q, w, s, reporter, "feature widths: ", 1, 0, &models);
            if (interpolates(p, trained))
                failure = "the model interpolates its samples";
            else
                better = evidenceOf(trained) > evidence;
        } catch (const SBKerror& e) {
            if (reporter.Failed())
                throw;
            failure = e.what();
        }
        if (better) {
            const double rise = evidenceOf(trained) - evidence;
            evidence = evidenceOf(trained);
            models = std::move(trained);
            rows = std::move(trialRows);
            logFactor = trial;
            widths = trialWidths;
            keptStep(sign, lastSign, step);
            quiet = rise < tolerance ? quiet + 1 : 0;
        } else {
            refusedStep(step);
        }
        reporter.Report(1, static_cast<uint32_t>(iteration), relevantCount(models), evidence,
                        "feature widths: step " + std::to_string(iteration) +
                            (better ? " kept" : failure.empty() ? " refused (evidence fell)"
                                                                : " refused (" + failure + ")") +
                            ", log marginal likelihood " + brief(evidence) + ", widths " + widthList(widths));
        if (quiet >= 3 || *std::max_element(step.begin(), step.end()) < kSmallestStep)
            break;
    }
    out.featureWidths = widths;
    SearchResult result;
    result.models = std::move(models);
    result.width = w;
    return result;
}

} // namespace

SearchResult featureWidthSearch(const Problem& p, SearchResult start, const FitSettings& s, Reporter& reporter,
                                Predictor& out)
{
    if (!(p.task == Task::Regression && p.offsets == nullptr && start.models.size() == 1 &&
          start.models[0].kernel.GetKind() == KernelFunction::Gauss))
        return retrainingWidthSearch(p, std::move(start), s, reporter, out);
    // Three starts, each ending at a local maximum of its own: the rounds
    // from the shared width and from the next narrower width of the grid
    // (which keeps more basis functions to move), and the steps that
    // retrain at every step from the shared width. The largest evidence
    // wins (the first of equal ones).
    const uint32_t D = p.data.dimension;
    const double w = start.width;
    const double shared = evidenceOf(start.models);
    const double narrower = w / kNarrowerStart;
    SearchResult second;
    // The search's own models of that width, when it fitted it.
    if (!start.narrowerModels.empty() && std::fabs(start.narrowerWidth - narrower) <= 1e-9 * narrower) {
        second.models = std::move(start.narrowerModels);
        second.width = start.narrowerWidth;
    }
    SearchResult third;
    third.models = start.models;
    third.width = w;
    SearchResult fourth;
    fourth.models = start.models;
    fourth.width = w;
    std::vector<SBKmodel> sharedModels = start.models;
    SearchResult best = regressionWidthSearch(p, std::move(start), s, reporter, out);
    std::vector<double> bestWidths = out.featureWidths;
    if (second.models.empty()) {
        try {
            second.models = trainModels(p, narrower, s, reporter, "feature widths, second start: ", 1,
                                        std::max<uint32_t>(p.data.rows / 2, 2), &sharedModels);
            second.width = narrower;
        } catch (const SBKerror&) {
            if (reporter.Failed())
                throw;
            second.models.clear();
        }
    }
    if (!second.models.empty()) {
        second = regressionWidthSearch(p, std::move(second), s, reporter, out);
        if (evidenceOf(second.models) > evidenceOf(best.models)) {
            best = std::move(second);
            bestWidths = out.featureWidths;
        }
    }
    third = retrainingWidthSearch(p, std::move(third), s, reporter, out);
    if (evidenceOf(third.models) > evidenceOf(best.models)) {
        best = std::move(third);
        bestWidths = out.featureWidths;
    }
    // The rounds from the shared width again, each round's steps at
    // kRoundStep or more: steps that stay larger reach other local maxima
    // (higher ones or lower ones; the largest evidence picks).
    fourth = regressionWidthSearch(p, std::move(fourth), s, reporter, out, {}, kRoundStep);
    if (evidenceOf(fourth.models) > evidenceOf(best.models)) {
        best = std::move(fourth);
        bestWidths = out.featureWidths;
    }
    // The rounds once more from the widths that won, with steps of at
    // least kRoundStep: the retraining steps end where a retrained model
    // happens to fall lower, and a start's rounds where three gained
    // little, either often short of the local maximum of the evidence
    // nearby.
    {
        SearchResult polished = regressionWidthSearch(p, best, s, reporter, out, bestWidths, kRoundStep);
        if (evidenceOf(polished.models) > evidenceOf(best.models)) {
            best = std::move(polished);
            bestWidths = out.featureWidths;
        }
    }
    // D - 1 more hyperparameters than the shared width: each must pay its
    // Occam factor, or the shared width stays (its factors all 1).
    const double gain = evidenceOf(best.models) - shared;
    if (gain < kOccamPerFeature * (D - 1.0)) {
        reporter.Report(1, 0, relevantCount(sharedModels), shared,
                        "feature widths: the evidence rose by " + brief(gain) + ", less than the " +
                            brief(kOccamPerFeature * (D - 1.0)) +
                            " that the widths of the features cost: the shared width stays");
        out.featureWidths.assign(D, w);
        out.searchNotes.push_back("feature widths: the evidence rose by " + brief(gain) + ", less than " +
                                  brief(kOccamPerFeature) + " per feature beyond the first; the shared width stays");
        SearchResult result;
        result.models = std::move(sharedModels);
        result.width = w;
        return result;
    }
    out.featureWidths = bestWidths;
    return best;
}

} // namespace fitting
} // namespace sbk
