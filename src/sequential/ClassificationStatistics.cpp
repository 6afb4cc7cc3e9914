#include "sbk/sequential/ClassificationStatistics.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/Likelihood.h"

namespace sbk {

namespace {

// The surrogate's weight of a sample is kept at or above this: a sample
// whose linear predictor saturates the logistic (|a| > 23) would otherwise
// get a working target of (t - y) / 0.
constexpr double kMinWeight = 1e-10;

// Step halvings in a row, at most, before a step is taken as it is.
constexpr uint32_t kMaxHalvings = 10;
// Newton steps at most towards the mode of one set and its alphas between
// two choices of the trainer.
constexpr uint32_t kModeRounds = 20;
// A fall of the penalised log likelihood by less than this part of its
// size is rounding, no overshoot.
constexpr double kFallTolerance = 1e-12;

// The Laplace surrogate at one mode may prefer a set whose own mode has a
// lower evidence (the surrogates at two modes may disagree on marginal
// candidates: added at the mode without them, deleted at the mode with
// them), so that the rounds wander between sets. A set the trainer chooses
// is kept only when the exact Laplace evidence at its own mode is higher
// than that of the state kept before; otherwise the rounds go back to the
// kept state, and the candidates the rejected set added are barred from
// then on. The barred candidates only grow and each kept set's evidence is
// above that of the set before it, so the sets cannot cycle.

uint32_t candidateCount(uint32_t K, bool bias) { return K + (bias ? 1u : 0u); }

} // namespace

LaplaceSums BlockLaplaceSums(const double* x, uint32_t n, uint32_t dimension, const double* t, const double* v,
                             const double* centres, uint32_t K, const KernelFunction& kernel, bool bias,
                             const std::vector<double>& w, double priorMean)
{
    const uint32_t offset = bias ? 1u : 0u;
    const uint32_t C = candidateCount(K, bias);
    if (w.size() != C)
        throw SBKerror("the weights of the sums must be one per candidate: " + std::to_string(C) + " expected, " +
                       std::to_string(w.size()) + " given");
    if (n > KernelDesign::kRowBlock)
        throw SBKerror("a block of statistics holds at most " + std::to_string(KernelDesign::kRowBlock) +
                       " rows, given " + std::to_string(n));
    const std::unique_ptr<Likelihood> likelihood = LikelihoodOf(Task::Classification);
    for (uint32_t r = 0; r < n; ++r) {
        likelihood->CheckTarget(r, t[r]);
        if (v != nullptr && (!(v[r] > 0.0) || !std::isfinite(v[r])))
            throw SBKerror("the weight of sample " + std::to_string(r + 1) + " of the block is " +
                           textformat::briefNumber(v[r], 17) + ": sample weights must be positive finite numbers");
    }
    const std::size_t rows = n;
    // The linear predictor: the model's kernels at the rows, added in
    // candidate order.
    std::vector<uint32_t> active;
    for (uint32_t j = offset; j < C; ++j)
        if (w[j] != 0.0)
            active.push_back(j);
    std::vector<double> a(rows, bias ? w[0] : 0.0);
    if (!active.empty() && rows > 0) {
        std::vector<double> byFeature(rows * dimension);
        for (std::size_t r = 0; r < rows; ++r)
            for (uint32_t f = 0; f < dimension; ++f)
                byFeature[f * rows + r] = x[r * dimension + f];
        std::vector<double> values(active.size() * rows);
        ParallelFor(0, active.size(), GrainFor(rows * (dimension + 8), parallelTaskWork),
                    [&](std::size_t lo, std::size_t hi) {
                        for (std::size_t m = lo; m < hi; ++m)
                            KernelValuesAt(kernel, centres + std::size_t(active[m] - offset) * dimension,
                                           byFeature.data(), rows, dimension, 0, rows, values.data() + m * rows);
                    });
        for (std::size_t m = 0; m < active.size(); ++m) {
            const double wm = w[active[m]];
            const double* phi = values.data() + m * rows;
            for (std::size_t r = 0; r < rows; ++r)
                a[r] += wm * phi[r];
        }
    }
    std::vector<double> B(rows), target(rows);
    double logLikelihood = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        // The likelihood at f + the prior mean; the Gaussian problem fits f.
        const double at = priorMean != 0.0 ? a[r] + priorMean : a[r];
        const double b = std::max(likelihood->Weight(at, t[r]), kMinWeight);
        target[r] = a[r] + likelihood->Gradient(at, t[r]) / b;
        B[r] = v != nullptr ? v[r] * b : b;
        const double l = likelihood->LogLikelihood(at, t[r]);
        logLikelihood += v != nullptr ? v[r] * l : l;
    }
    LaplaceSums out;
    out.sums = BlockStatistics(x, n, dimension, target.data(), B.data(), centres, K, kernel, bias, 0.0);
    out.logLikelihood = logLikelihood;
    return out;
}

void AddLaplaceSums(LaplaceSums& total, const LaplaceSums& part)
{
    AddStatistics(total.sums, part.sums);
    total.logLikelihood += part.logLikelihood;
}

LaplaceSums RowLaplaceSums(const double* x, uint32_t rows, uint32_t dimension, const double* t, const double* v,
                           const double* centres, uint32_t K, const KernelFunction& kernel, bool bias,
                           const std::vector<double>& w, double priorMean)
{
    LaplaceSums total;
    total.sums = DesignStatistics::Zero(candidateCount(K, bias), true);
    const uint32_t block = KernelDesign::kRowBlock;
    for (uint32_t b0 = 0; b0 < rows; b0 += block) {
        const uint32_t length = std::min(block, rows - b0);
        AddLaplaceSums(total, BlockLaplaceSums(x + std::size_t(b0) * dimension, length, dimension, t + b0,
                                               v != nullptr ? v + b0 : nullptr, centres, K, kernel, bias, w,
                                               priorMean));
    }
    return total;
}

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// A model of the trainer on the sums, as vectors over the candidates.
struct Step {
    SBKmodel model;
    std::vector<uint32_t> set;   // the model's candidates, ascending (the model's order)
    std::vector<double> mu;      // C: the posterior mean, 0 off the set
    std::vector<double> alpha;   // per member of the set
    // Every basis function of the weights the step starts from is in its
    // set: the step is a Newton step on one set and the evidence at those
    // weights that of this set.
    bool onOneSet = false;
};

Step stepOf(SBKmodel model, const StatisticsCentres& centres, bool bias, uint32_t C)
{
    Step s;
    s.mu.assign(C, 0.0);
    std::size_t a = 0;
    if (model.bias) {
        s.set.push_back(0);
        s.mu[0] = model.biasWeight;
        s.alpha.push_back(model.alphas[a++]);
    }
    for (std::size_t i = 0; i < model.indices.size(); ++i) {
        const auto it = std::lower_bound(centres.indices.begin(), centres.indices.end(), model.indices[i]);
        const uint32_t j = static_cast<uint32_t>(it - centres.indices.begin()) + (bias ? 1u : 0u);
        s.set.push_back(j);
        s.mu[j] = model.weights[i];
        s.alpha.push_back(model.alphas[a++]);
    }
    s.model = std::move(model);
    return s;
}

// The penalised log likelihood at w under the alphas of a step's set.
double penalised(double logLikelihood, const std::vector<double>& w, const Step& s)
{
    double penalty = 0.0;
    for (std::size_t m = 0; m < s.set.size(); ++m)
        penalty += s.alpha[m] * (w[s.set[m]] * w[s.set[m]]);
    return logLikelihood - 0.5 * penalty;
}

void report(const SequentialSettings& settings, uint32_t iteration, const SBKmodel& model, const std::string& what)
{
    if (!settings.progress)
        return;
    Progress p;
    p.level = 1;
    p.iteration = iteration;
    p.relevant = model.Count();
    p.logMarginalLikelihood = model.logMarginalLikelihood;
    p.exact = true;
    p.message = what;
    settings.progress(p);
}

// The sums and centres of the candidates listed (ascending; 0 the bias
// when there is one).
void restrict(const DesignStatistics& all, const StatisticsCentres& centres, bool bias,
              const std::vector<uint32_t>& keep, DesignStatistics& sums, StatisticsCentres& kept, bool& keptBias)
{
    const std::size_t C = all.candidates, L = keep.size();
    sums = DesignStatistics::Zero(static_cast<uint32_t>(L), all.weighted);
    sums.rows = all.rows;
    for (std::size_t a = 0; a < L; ++a) {
        sums.cross[a] = all.cross[keep[a]];
        sums.norms[a] = all.norms[keep[a]];
        for (std::size_t b = 0; b < L; ++b)
            sums.gram[a * L + b] = all.gram[std::size_t(keep[a]) * C + keep[b]];
    }
    sums.targetSquares = all.targetSquares;
    sums.weightSum = all.weightSum;
    sums.logWeightSum = all.logWeightSum;
    sums.spread = all.spread;
    kept.indices.clear();
    kept.features.clear();
    kept.dimension = centres.dimension;
    keptBias = false;
    for (uint32_t j : keep) {
        if (bias && j == 0) {
            keptBias = true;
            continue;
        }
        const uint32_t c = j - (bias ? 1u : 0u);
        kept.indices.push_back(centres.indices[c]);
        const double* x = centres.features.data() + std::size_t(c) * centres.dimension;
        kept.features.insert(kept.features.end(), x, x + centres.dimension);
    }
}

// The exact Laplace evidence at w, the mode of the penalised log likelihood
// for a step's set and alphas, from the sums there:
// log p(t | w) - w^T A w / 2 + log |A| / 2 - log |Phi^T B Phi + A| / 2.
// The inverse of that Hessian goes to covariance when one is given.
double evidenceAt(const LaplaceSums& at, const std::vector<double>& w, const Step& s, std::vector<double>* covariance)
{
    const std::size_t M = s.set.size(), C = at.sums.candidates;
    MatrixXd H(static_cast<Eigen::Index>(M), static_cast<Eigen::Index>(M));
    double logAlpha = 0.0;
    for (std::size_t a = 0; a < M; ++a) {
        const double* row = at.sums.gram.data() + std::size_t(s.set[a]) * C;
        for (std::size_t b = 0; b < M; ++b)
            H(Eigen::Index(a), Eigen::Index(b)) = row[s.set[b]];
        H(Eigen::Index(a), Eigen::Index(a)) += s.alpha[a];
        logAlpha += std::log(s.alpha[a]);
    }
    Eigen::LLT<MatrixXd> factor(H);
    if (factor.info() != Eigen::Success)
        return -std::numeric_limits<double>::infinity();
    double logDetH = 0.0;
    for (std::size_t m = 0; m < M; ++m)
        logDetH += 2.0 * std::log(factor.matrixLLT()(Eigen::Index(m), Eigen::Index(m)));
    if (covariance != nullptr) {
        // Symmetric to the bit: the lower triangle mirrored.
        const MatrixXd inverse = factor.solve(MatrixXd::Identity(Eigen::Index(M), Eigen::Index(M)));
        covariance->assign(M * M, 0.0);
        for (std::size_t a = 0; a < M; ++a)
            for (std::size_t b = 0; b <= a; ++b)
                (*covariance)[a * M + b] = (*covariance)[b * M + a] = inverse(Eigen::Index(a), Eigen::Index(b));
    }
    return penalised(at.logLikelihood, w, s) + 0.5 * logAlpha - 0.5 * logDetH;
}

// A state the rounds keep: a set and its alphas at the mode w of its
// penalised log likelihood, the sums there and the exact evidence.
struct KeptState {
    Step step;
    std::vector<double> w;
    LaplaceSums at;
    double evidence = 0.0;
    bool have = false;
};

} // namespace

SBKmodel TrainClassificationOnSums(const LaplaceSumsAt& sumsAt, uint32_t rows, const StatisticsCentres& centres,
                                   const SequentialSettings& settings, double priorMean)
{
    CheckSettings(settings);
    if (settings.task != Task::Classification)
        throw SBKerror("classification on sums needs settings for the classification task");
    if (!sumsAt)
        throw SBKerror("classification on sums needs a source of the sums");
    const uint32_t K = static_cast<uint32_t>(centres.indices.size());
    const bool bias = settings.bias;
    const uint32_t C = candidateCount(K, bias);
    // The Gaussian problem of each round: the trainer's regression with the
    // noise precision fixed at 1 (the sums' weights are the precisions).
    SequentialSettings q = settings;
    q.task = Task::Regression;
    q.estimateNoise = false;
    q.initNoisePrecision = 1.0;
    q.noiseFloor = 0.0;
    ProgressSink silent;
    q.progress = silent;

    std::vector<double> w(C, 0.0);  // the current weights
    LaplaceSums at = sumsAt(w);
    auto checkSums = [&](const LaplaceSums& s) {
        if (s.sums.rows != rows)
            throw SBKerror("the sums are over " + std::to_string(s.sums.rows) + " rows, " + std::to_string(rows) +
                           " expected");
        if (!std::isfinite(s.logLikelihood))
            throw SBKerror("the log likelihood of the sums is not a finite number");
    };
    checkSums(at);
    double logLikelihood = at.logLikelihood;
    uint32_t iterations = 0;
    bool converged = false;
    KeptState kept;
    Step step;
    std::vector<uint32_t> barred;  // ascending: candidates the trainer may no longer choose
    for (uint32_t round = 0; round < kMaxLaplaceRounds; ++round) {
        if (kept.have && !kept.step.set.empty())
            q.startVectors = kept.step.model.indices;
        else
            q.startVectors = settings.startVectors;
        if (barred.empty()) {
            step = stepOf(TrainOnStatistics(at.sums, centres, q), centres, bias, C);
        } else {
            std::vector<uint32_t> open;
            for (uint32_t j = 0; j < C; ++j)
                if (!std::binary_search(barred.begin(), barred.end(), j))
                    open.push_back(j);
            DesignStatistics sums;
            StatisticsCentres restricted;
            SequentialSettings r = q;
            restrict(at.sums, centres, bias, open, sums, restricted, r.bias);
            step = stepOf(TrainOnStatistics(sums, restricted, r), centres, bias, C);
        }
        iterations += step.model.iterations;
        const std::size_t M = step.set.size();
        // The gradient of the penalised log likelihood at w on the step's
        // set, from the sums: Phi^T (B t^) - Phi^T B Phi w - A w.
        VectorXd g(static_cast<Eigen::Index>(M));
        for (std::size_t m = 0; m < M; ++m) {
            const uint32_t i = step.set[m];
            double value = at.sums.cross[i];
            const double* row = at.sums.gram.data() + std::size_t(i) * C;
            for (uint32_t j = 0; j < C; ++j)
                if (w[j] != 0.0)
                    value -= row[j] * w[j];
            g(static_cast<Eigen::Index>(m)) = value - step.alpha[m] * w[i];
        }
        const Eigen::Map<const MatrixXd> Sigma(step.model.covariance.data(), static_cast<Eigen::Index>(M),
                                               static_cast<Eigen::Index>(M));
        const double decrement = g.dot(Sigma * g);
        step.onOneSet = true;
        for (uint32_t j = 0; j < C; ++j)
            step.onOneSet = step.onOneSet && (w[j] == 0.0 || std::binary_search(step.set.begin(), step.set.end(), j));
        const double P = penalised(logLikelihood, w, step);
        const bool sameSet = kept.have && kept.step.set == step.set;
        double alphaMove = 0.0;  // the largest change of a log alpha on the kept set
        for (std::size_t m = 0; sameSet && m < M; ++m)
            alphaMove = std::max(alphaMove, std::fabs(std::log(step.alpha[m]) - std::log(kept.step.alpha[m])));
        const bool settled = sameSet && alphaMove <= settings.logAlphaTolerance;
        // The Laplace evidence at w: log |Sigma^-1| = -log |Sigma|.
        double logAlpha = 0.0, logDetSigma = 0.0;
        Eigen::LLT<MatrixXd> factor(Sigma);
        for (std::size_t m = 0; m < M; ++m) {
            logAlpha += std::log(step.alpha[m]);
            if (factor.info() == Eigen::Success)
                logDetSigma += 2.0 * std::log(factor.matrixLLT()(Eigen::Index(m), Eigen::Index(m)));
        }
        step.model.logMarginalLikelihood = P + 0.5 * logAlpha + 0.5 * logDetSigma;
        report(settings, iterations, step.model,
               "round " + std::to_string(round + 1) + ": " + std::to_string(M) +
                   " in the model, log marginal likelihood " +
                   textformat::briefNumber(step.model.logMarginalLikelihood, 10) + ", Newton decrement " +
                   textformat::briefNumber(decrement, 4) +
                   (sameSet ? ", log alpha moved by " + textformat::briefNumber(alphaMove, 4) : std::string()));
        if (settled && decrement <= 2.0 * settings.tolerance * std::max(1.0, std::fabs(P))) {
            converged = true;
            break;
        }
        if (round + 1 == kMaxLaplaceRounds)
            break;
        // Move w to the step's mean; halve the step while the penalised
        // log likelihood (under this step's alphas) falls. (A step whose
        // set lacks a basis function of w is no Newton step on one set:
        // it is taken as it is.)
        const bool newton = step.onOneSet;
        const std::vector<double> base = w;
        double fraction = 1.0;
        for (uint32_t halving = 0;; ++halving) {
            for (uint32_t j = 0; j < C; ++j)
                w[j] = fraction == 1.0 ? step.mu[j] : base[j] + fraction * (step.mu[j] - base[j]);
            at = sumsAt(w);
            checkSums(at);
            if (!newton || !(penalised(at.logLikelihood, w, step) < P - kFallTolerance * std::max(1.0, std::fabs(P))) ||
                halving == kMaxHalvings)
                break;
            report(settings, iterations, step.model,
                   "round " + std::to_string(round + 1) + ": the penalised log likelihood fell from " +
                       textformat::briefNumber(P, 10) + " to " +
                       textformat::briefNumber(penalised(at.logLikelihood, w, step), 10) + ": the step halved");
            fraction *= 0.5;
        }
        logLikelihood = at.logLikelihood;
        // Newton steps on the step's set at its alphas, to the mode of the
        // penalised log likelihood: the set is judged by its evidence
        // there, and the trainer's next surrogate is the one at the mode.
        const std::size_t size = step.set.size();
        for (uint32_t n = 0; n < kModeRounds && size > 0; ++n) {
            const std::size_t M = size;
            const double Pw = penalised(at.logLikelihood, w, step);
            MatrixXd H(static_cast<Eigen::Index>(M), static_cast<Eigen::Index>(M));
            VectorXd g(static_cast<Eigen::Index>(M));
            for (std::size_t a = 0; a < M; ++a) {
                const uint32_t i = step.set[a];
                const double* row = at.sums.gram.data() + std::size_t(i) * C;
                double value = at.sums.cross[i];
                for (uint32_t j = 0; j < C; ++j)
                    if (w[j] != 0.0)
                        value -= row[j] * w[j];
                g(Eigen::Index(a)) = value - step.alpha[a] * w[i];
                for (std::size_t b = 0; b < M; ++b)
                    H(Eigen::Index(a), Eigen::Index(b)) = row[step.set[b]];
                H(Eigen::Index(a), Eigen::Index(a)) += step.alpha[a];
            }
            Eigen::LLT<MatrixXd> factor(H);
            if (factor.info() != Eigen::Success)
                break;
            const VectorXd delta = factor.solve(g);
            if (!(g.dot(delta) > 2.0 * settings.tolerance * std::max(1.0, std::fabs(Pw))))
                break;
            const std::vector<double> start = w;
            double part = 1.0;
            for (uint32_t halving = 0;; ++halving) {
                for (std::size_t a = 0; a < M; ++a)
                    w[step.set[a]] = start[step.set[a]] + part * delta(Eigen::Index(a));
                at = sumsAt(w);
                checkSums(at);
                if (!(penalised(at.logLikelihood, w, step) < Pw - kFallTolerance * std::max(1.0, std::fabs(Pw))) ||
                    halving == kMaxHalvings)
                    break;
                part *= 0.5;
            }
            logLikelihood = at.logLikelihood;
        }
        // Keep the new state when it re-estimates the kept set's alphas or
        // when its exact evidence is the higher; else go back to the kept
        // one and bar what the new set added. (The trainer's re-estimates
        // on one set go to the fixed point of the surrogate's evidence,
        // which is not quite the maximum of the exact one: they are not
        // judged by it.)
        const double evidence = evidenceAt(at, w, step, nullptr);
        if (!kept.have || kept.step.set == step.set || evidence > kept.evidence) {
            kept.step = step;
            kept.w = w;
            kept.at = at;
            kept.evidence = evidence;
            kept.have = true;
            continue;
        }
        std::vector<uint32_t> added;
        for (uint32_t j : step.set)
            if (!std::binary_search(kept.step.set.begin(), kept.step.set.end(), j))
                added.push_back(j);
        w = kept.w;
        at = kept.at;
        logLikelihood = at.logLikelihood;
        report(settings, iterations, step.model,
               "round " + std::to_string(round + 1) + ": the evidence at the new mode, " +
                   textformat::briefNumber(evidence, 10) + ", is below the kept state's " +
                   textformat::briefNumber(kept.evidence, 10) + ": back to its " +
                   std::to_string(kept.step.set.size()) + " functions, " + std::to_string(added.size()) +
                   " candidates barred");
        if (added.empty())
            break;  // no move of the trainer's left to bar: the kept state is the model
        std::vector<uint32_t> merged;
        std::merge(barred.begin(), barred.end(), added.begin(), added.end(), std::back_inserter(merged));
        barred = std::move(merged);
    }
    SBKmodel out;
    if (converged || !kept.have) {
        out = std::move(step.model);
    } else {
        // The kept state at its mode: its weights, the inverse Hessian
        // there and the exact evidence.
        out = std::move(kept.step.model);
        kept.evidence = evidenceAt(kept.at, kept.w, kept.step, &out.covariance);
        out.logMarginalLikelihood = kept.evidence;
        std::size_t m = 0;
        if (out.bias)
            out.biasWeight = kept.w[kept.step.set[m++]];
        for (std::size_t i = 0; i < out.indices.size(); ++i)
            out.weights[i] = kept.w[kept.step.set[m++]];
    }
    out.task = Task::Classification;
    out.priorMean = priorMean;
    out.noisePrecision = 0.0;
    out.trainingSize = rows;
    out.iterations = iterations;
    out.converged = converged;
    bool finite = std::isfinite(out.logMarginalLikelihood);
    if (!finite)
        throw SBKerror("training broke down: the model's log marginal likelihood is not finite",
                       ErrorKind::Breakdown);
    return out;
}

} // namespace sbk
