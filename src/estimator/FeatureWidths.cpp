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
// rows (the bias column does not depend on the factors).
//
// The step: Rprop on the signs of the gradient (one step size per feature,
// 1.2 times larger while the sign stays, halved when it flips), because the
// gradients of the features differ by orders of magnitude and the evidence
// of a retrained sparse model is not smooth enough for a line search along
// the raw gradient. A step is kept only when the retrained models'
// evidence rises; otherwise every step size is halved. Each retraining
// starts from the relevance vectors of the models before it. The search
// stops when the evidence has risen by less than the tolerance three kept
// steps in a row, the step sizes are all small, or after kMaxSteps steps.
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
    const uint32_t o = model.bias ? 1u : 0u;
    const double w = model.kernel.GetWidth();
    std::vector<double> mu(K);
    if (model.bias)
        mu[0] = model.biasWeight;
    for (uint32_t m = 0; m < M; ++m)
        mu[o + m] = model.weights[m];

    std::vector<double> gradient(D, 0.0);
    std::vector<double> phi(K), phiSigma(K);
    for (uint32_t n = 0; n < N; ++n) {
        const double* xn = seen.x + static_cast<std::size_t>(n) * D;
        if (model.bias)
            phi[0] = 1.0;
        for (uint32_t m = 0; m < M; ++m)
            phi[o + m] = model.kernel(xn, model.vectors.data() + static_cast<std::size_t>(m) * D, D);
        double f = 0.0;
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

SearchResult featureWidthSearch(const Problem& p, SearchResult start, const FitSettings& s, Reporter& reporter,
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
            for (uint32_t d = 0; d < D; ++d) {
                if (sign[d] != 0 && sign[d] == lastSign[d])
                    step[d] = std::min(kLargestStep, step[d] * 1.2);
                else if (sign[d] != 0 && lastSign[d] != 0)
                    step[d] *= 0.5;
                lastSign[d] = sign[d];
            }
            quiet = rise < tolerance ? quiet + 1 : 0;
        } else {
            for (uint32_t d = 0; d < D; ++d)
                step[d] *= 0.5;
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

} // namespace fitting
} // namespace sbk
