// Sequential sparse Bayesian learning after Tipping and Faul, "Fast marginal
// likelihood maximisation for sparse Bayesian models" (AISTATS 2003).
//
// The marginal likelihood L(alpha) of a Gaussian model with precisions alpha
// separates, for one basis function i, into a part that does not depend on
// alpha_i and
//     l(alpha_i) = 1/2 [log alpha_i - log(alpha_i + s_i) + q_i^2 / (alpha_i + s_i)],
// where s_i and q_i (the sparsity and quality factors) are computed with
// basis i left out. l has its maximum at alpha_i = s_i^2 / (q_i^2 - s_i) when
// q_i^2 > s_i and at infinity (basis i out of the model) otherwise. Each
// iteration computes, for every candidate, the gain of the one action that
// moves it to its optimum (add, re-estimate, delete), takes the largest, and
// updates the posterior and every candidate's factors by rank-one formulas.
//
// Every other likelihood (Likelihood.h: classification's logistic, Poisson's
// log link) uses the Laplace approximation: at the posterior mode, with
// linear predictors a = Phi mu + o (o: the samples' offsets, if any), the
// likelihood is replaced by a Gaussian one with weights B = diag(b(a)), b the
// likelihood's weight (the negative second derivative of log p in a), and
// targets t^ = Phi mu + B^-1 g(a), g its gradient (for the logistic link
// b = y (1 - y) and g = t - y with y = sigmoid(a); for the log link b = e^a
// and g = t - e^a); the same sequential steps run on that surrogate, and
// the mode, B and t^ are refreshed every few steps. Regression refreshes
// its noise precision in the same places. A refresh recomputes the posterior and the factors from the
// kept cross products, which also removes the rounding that the rank-one
// updates accumulate; convergence is only declared just after one.
//
// Sample weights w (all 1 when none are given) scale each sample's part of
// the likelihood. Regression: sample n has noise precision beta w_n, so the
// Gaussian's weighting is beta W with W = diag(w). Laplace: the log
// likelihood is sum w_n log p(t_n | a_n), whose gradient is Phi^T W g and
// whose Hessian gives B = W diag(b) (classification: sum w_n [t_n log y_n +
// (1 - t_n) log(1 - y_n)], g = t - y, B = W diag(y (1 - y))).
// Wherever the unweighted computation has a per-sample factor the weight
// multiplies it (an exact product when the weight is 1); the sums that only
// weights enter (the weighted spread, squared errors and noise term) are
// taken only when a weight is not 1, so that weights of 1 give the same
// bits as none.
//
// Offsets enter the linear predictor only: the Laplace likelihood is taken
// at a = Phi w + o, and regression fits t - o.
//
// Notation: C candidates (the N kernel columns, plus the bias and the linear
// terms when they are candidates), M in the
// model. W is the weighting of the Gaussian (beta W, or B). Kept per
// candidate j: G(j, m) = phi_j^T W phi_m for the model's m, d_j = phi_j^T W
// phi_j, r_j = phi_j^T W t^, and S_j = d_j - G_j Sigma G_j^T, Q_j = r_j -
// G_j mu. For a basis in the model, s = alpha S / (alpha - S) and
// q = alpha Q / (alpha - S); outside it, s = S and q = Q.
#include "sbk/sequential/SequentialTrainer.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/ClassificationStatistics.h"
#include "sbk/sequential/DesignStatistics.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/Likelihood.h"

namespace sbk {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kPi = 3.14159265358979323846;

// Refresh after this many actions (regression: the noise precision;
// Laplace: the mode and its weighting, at the latest; it is refreshed as
// soon as no action gains on the current surrogate).
const uint32_t kRegressionRefresh = 10;
const uint32_t kLaplaceRefresh = 20;
// A regression refresh costs about C M^2 multiply-adds, an action C M: with
// M in the model, regression refreshes after max(kRegressionRefresh,
// M / kRegressionShare) actions, and after 1 + M / kStructuralShare
// additions or deletions, so that refreshes cost about as much as the
// actions between them however large the model grows, while a small model
// still grows under a current noise level (a refresh after each change).
const uint32_t kRegressionShare = 2;
const uint32_t kStructuralShare = 16;
// Laplace: when this many full refreshes in a row have not raised the
// exact log marginal likelihood above the best seen by more than the
// relative tolerance below, the surrogate only trades candidates of equal
// worth back and forth, or its steps are taken back; the end stage
// (EndStage) then checks single steps on the exact value, and training ends
// when it keeps none.
const uint32_t kFlatRefreshes = 3;
const double kFlatTolerance = 1e-6;
// Laplace: where the flat rule would end training, each re-estimate or
// deletion the surrogate still offers is tried alone with the mode found
// anew, and kept when it raises the exact log marginal likelihood by more
// than this (relative) part; training ends once none does. The part is
// that of kFallTolerance, the level to which two exact values agree.
const double kEndTolerance = 1e-7;
// Laplace: a light refresh keeps the surrogate's weights B while none of
// them has moved by more than this part of the largest (1/4 for the
// logistic link; of its own weight for a likelihood whose weight has no
// bound), and only while the model holds at most kLightModel basis
// functions. On larger
// models the steps of a surrogate weighted away from the mode led training
// astray (measured on spam, 137 basis functions: twice the steps, and the
// iteration limit reached), and there the pass of a full refresh costs
// little more than the mode search anyway.
const double kWeightDrift = 0.2;
const uint32_t kLightModel = 32;
// A refresh whose exact log marginal likelihood falls below the one before
// by more than this (relative) part shows that the steps since went wrong:
// in regression, an addition chosen from factors that had lost their
// accuracy; under the Laplace approximation, steps of a surrogate that
// misled.
const double kFallTolerance = 1e-7;
// Laplace, on models of more than kLightModel basis functions: at most this
// many joint Newton steps on the model's log precisions before a refresh
// (JointReestimate), each moving no log alpha by more than kJointMove.
const int kJointSteps = 50;
const double kJointMove = 2.0;
// Refreshes in a row after which a regression whose noise precision still
// moves, with no action left to take, stops unconverged.
const uint32_t kMaxStalls = 50;
// Refusals for lost accuracy after which training ends with an error.
const uint32_t kMaxUnsafe = 20;
// Newton iterations per mode search, and halvings per line search.
const int kMaxNewton = 50;
const int kMaxHalvings = 40;
// Columns the cache holds at least.
const uint32_t kBatch = 8;
// Laplace: cached columns of candidates outside the model that a
// full refresh computes anew under the new weighting, at most.
const Eigen::Index kRefreshColumns = 8;
// Candidates whose actions one thread weighs at least.
const uint32_t kChooseBlock = 1024;

// body(j0, count) over ranges of the C candidates, shared among the threads,
// for loops whose values for a candidate do not depend on the range it falls
// in. Every range holds two candidates or more: Eigen computes the product
// of a one-row matrix and a vector as a dot product, grouping its sum
// otherwise than the matrix-vector product does row by row.
template <class Body>
void forCandidates(Eigen::Index C, std::size_t workPerCandidate, const Body& body)
{
    if (C < 4) {
        body(Eigen::Index(0), C);
        return;
    }
    // Pair p holds the candidates 2p and 2p + 1; the last one also an odd
    // last candidate.
    const std::size_t pairs = static_cast<std::size_t>(C / 2);
    ParallelFor(0, pairs, GrainFor(2 * workPerCandidate, parallelTaskWork),
                [&](std::size_t lo, std::size_t hi) {
                    const Eigen::Index j0 = static_cast<Eigen::Index>(2 * lo);
                    const Eigen::Index j1 = hi == pairs ? C : static_cast<Eigen::Index>(2 * hi);
                    body(j0, j1 - j0);
                });
}

// A sum over the samples of a design of chosen centres: one partial per
// block of KernelDesign::kRowBlock rows (the last one may be short), each
// the plain loop part += term(n) over the block's rows in order, the
// partials added from 0 in block order. The same bits on any thread count,
// and a sum over some of the blocks, formed elsewhere, adds in the same way.
template <class Term>
double rowBlockSum(uint32_t N, const Term& term)
{
    double total = 0.0;
    for (uint32_t b0 = 0; b0 < N; b0 += KernelDesign::kRowBlock) {
        const uint32_t b1 = N - b0 < KernelDesign::kRowBlock ? N : b0 + KernelDesign::kRowBlock;
        double part = 0.0;
        for (uint32_t n = b0; n < b1; ++n)
            part += term(n);
        total += part;
    }
    return total;
}

// sum_n x_n y_n over N samples as rowBlockSum takes it, each block's
// partial that of OrderedDot.
double rowBlockDot(const double* x, const double* y, uint32_t N)
{
    double total = 0.0;
    for (uint32_t b0 = 0; b0 < N; b0 += KernelDesign::kRowBlock) {
        const uint32_t length = std::min<uint32_t>(KernelDesign::kRowBlock, N - b0);
        total += OrderedDot(x + b0, y + b0, length);
    }
    return total;
}

// Phi^T diag(w) Phi + diag(alpha) for the N x M matrix Phi: element (a, b)
// is phi_b^T (w phi_a), a blocked product with a fixed order of its sums.
// With blocks true each element is the sum, from 0 in block order, of one
// partial per block of KernelDesign::kRowBlock rows (that of OrderedDot).
MatrixXd weightedGram(const MatrixXd& phi, const VectorXd& w, const VectorXd& alpha, bool blocks = false)
{
    const Eigen::Index N = phi.rows(), M = phi.cols();
    const MatrixXd weighted = w.asDiagonal() * phi;
    MatrixXd H(M, M);
    if (!blocks) {
        CrossProducts(phi.data(), N, M, weighted.data(), N, M, N, H.data(), M);
    } else {
        H.setZero();
        MatrixXd part(M, M);
        for (Eigen::Index b0 = 0; b0 < N; b0 += KernelDesign::kRowBlock) {
            const Eigen::Index length = std::min<Eigen::Index>(KernelDesign::kRowBlock, N - b0);
            CrossProducts(phi.data() + b0, N, M, weighted.data() + b0, N, M, length, part.data(), M);
            H += part;
        }
    }
    for (Eigen::Index m = 0; m < M; ++m)
        H(m, m) += alpha(m);
    return H;
}

enum class Action { None, Add, Reestimate, Delete };

struct Choice {
    Action action = Action::None;
    uint32_t candidate = 0;
    double gain = 0.0;
    double alpha = 0.0;         // the new precision (add, re-estimate)
};

class Trainer {
public:
    // statistics, centres: regression on the sums of a design of chosen
    // centres (DesignStatistics.h) instead of its rows; then design is the
    // design of the centres alone and data holds their rows.
    Trainer(const TrainingData& data, const SequentialSettings& settings, const KernelDesign& design,
            const DesignStatistics* statistics = nullptr, const StatisticsCentres* centres = nullptr);
    SBKmodel Run();

private:
    void Refresh(bool full = true);
    void Keep();
    void Restore();
    bool EndStage(uint32_t& iteration);
    bool ExactAtMode(double& value);
    bool JointReestimate(uint32_t iteration);
    void RefreshRegression();
    void RefreshLaplace(bool full);
    void LinearPredictor(const VectorXd& f, VectorXd& a) const;
    void FindMode();
    void RecomputeFactors(const VectorXd& r, const VectorXd* modeB = nullptr);
    Choice Choose() const;
    Choice ChooseAmong(uint32_t j0, uint32_t j1) const;
    bool Aligned(uint32_t candidate);
    void Add(uint32_t candidate, double alpha);
    void Reestimate(uint32_t position, double alpha);
    void Remove(uint32_t position);
    void Downdate(uint32_t position, double kappa);
    void ModelFactors();
    void SchurFactors(const MatrixXd& lower);
    double LogLikelihoodRegression(const Eigen::LLT<MatrixXd>& factor) const;
    double LogLikelihoodAtMode() const;
    double WeightedSquares(const VectorXd& e) const;
    double SquaredError() const;
    uint32_t SampleOf(uint32_t candidate) const;
    int64_t CandidateOf(uint32_t sample) const;
    SBKmodel Result(uint32_t iterations, bool converged) const;
    void Report(int level, uint32_t iteration, const std::string& message, bool exact = false) const;
    double Seconds() const;
    double Scale(double logML) const;
    MatrixXd ModelBlock() const;

    const TrainingData& data;
    const SequentialSettings& settings;
    const std::unique_ptr<Likelihood> likelihood;
    const bool laplace;  // the Laplace approximation, not the Gaussian closed form
    // Regression on chosen centres, from the rows or their sums alike: it
    // needs the products of the basis vectors only, never the model's
    // columns themselves.
    bool sums = false;
    KernelFunction kernel;
    const KernelDesign& design;
    const DesignStatistics* const statistics;
    const StatisticsCentres* const statisticsCentres;
    const uint32_t N;
    const uint32_t C;
    VectorXd t;
    // The sample weights (all 1 when the data has none), and whether one
    // of them is not 1: weights of 1 take the unweighted sums, bit for bit.
    VectorXd w;
    const bool weighted;
    // Laplace: the samples' offsets, when one is not 0; the part of the log
    // likelihood that does not depend on the weights, and its value for a
    // perfect fit (the level of the relative tolerances, see Scale).
    VectorXd offset;
    const bool offsets;
    double logNormaliser = 0.0;
    double saturated = 0.0;

    std::vector<uint32_t> model;     // candidate of each model position
    std::vector<int32_t> position;   // model position of each candidate, or -1
    std::vector<int64_t> refusedBy;  // the model candidate a refused one is aligned with, or -1
    std::vector<char> unsafe;        // candidates whose addition lost the posterior's accuracy
    uint32_t unsafeCount = 0;

    MatrixXd phi;    // N x M: the model's columns
    MatrixXd base;   // C x M: phi_j^T W phi_m (regression) or G itself (Laplace)
    MatrixXd G;      // C x M
    VectorXd d0, r0; // C: phi^T W phi and phi^T W t without beta (regression only)
    VectorXd d;      // C
    VectorXd alpha;  // M
    MatrixXd Sigma;  // M x M
    VectorXd mu;     // M
    VectorXd S, Q;   // C

    // Columns Phi^T W phi_j (Laplace) or Phi^T phi_j (regression) of
    // candidates not in the model, kept so that a candidate added again, or
    // one computed in the same pass as another, costs no further pass over
    // the kernel matrix. Regression's stay valid for the whole training;
    // the Laplace ones until the next full refresh, which computes the
    // latest few of them anew.
    std::vector<int32_t> cacheSlot;   // per candidate, or -1
    std::vector<double> cache;        // slots x C
    uint32_t cacheCapacity = 0;
    uint32_t cacheUsed = 0;
    void CacheColumn(uint32_t candidate, const double* column);
    void FetchColumns(const std::vector<uint32_t>& candidates);
    void PassColumns(const std::vector<uint32_t>& batch, double* first);
    void AddStart();
    void ColumnFor(uint32_t candidate, VectorXd& g);

    double beta = 0.0;      // regression noise precision
    double targetSquares = 0.0;  // regression on chosen centres: sum w_n t_n^2, per block of rows
    double betaLimit = std::numeric_limits<double>::infinity();  // the noise floor's
    VectorXd modeWeights;   // Laplace: mode of the current model
    VectorXd bWeights;      // Laplace: the surrogate's weighting B
    double startBias = 0.0; // Laplace: where the bias alone starts its mode search
    // Laplace: whether B is the likelihood's weight at the current mode
    // (true after a full refresh); a light refresh keeps the B it finds
    // close enough.
    bool exactWeights = true;
    double logML = 0.0;     // exact, as of the latest refresh
    double betaChange = 0.0;
    std::chrono::steady_clock::time_point start;

    // Laplace: the state at the latest refresh that did not lower
    // the exact log marginal likelihood, to return to when the surrogate's
    // steps since have lowered it; and the candidates barred from acting
    // until a refresh raises it again (each one whose step led astray).
    struct State {
        std::vector<uint32_t> model;
        std::vector<int32_t> position;
        std::vector<int64_t> refusedBy;
        MatrixXd phi, base, G, Sigma;
        VectorXd d, alpha, mu, S, Q, modeWeights, bWeights;
        double logML = 0.0;
        bool exactWeights = true;
        double beta = 0.0, betaChange = 0.0;  // regression
    } kept;
    std::vector<char> barred;
};

Trainer::Trainer(const TrainingData& data_, const SequentialSettings& settings_, const KernelDesign& design_,
                 const DesignStatistics* statistics_, const StatisticsCentres* centres_)
    : data(data_), settings(settings_), likelihood(LikelihoodOf(settings_.task)),
      laplace(!likelihood->ClosedForm()),
      kernel(settings_.kernel, settings_.width, settings_.degree),
      design(design_), statistics(statistics_), statisticsCentres(centres_),
      N(statistics_ != nullptr ? statistics_->rows : data_.rows), C(design.Candidates()),
      t(statistics_ != nullptr ? 0 : data_.rows), w(VectorXd::Ones(statistics_ != nullptr ? 0 : data_.rows)),
      weighted(statistics_ != nullptr
                   ? statistics_->weighted
                   : data_.weights != nullptr &&
                         std::any_of(data_.weights, data_.weights + data_.rows, [](double v) { return v != 1.0; })),
      offsets(statistics_ == nullptr && data_.offsets != nullptr &&
              std::any_of(data_.offsets, data_.offsets + data_.rows, [](double v) { return v != 0.0; })),
      position(C, -1), refusedBy(C, -1), unsafe(C, 0),
      phi(statistics_ != nullptr ? 0 : data_.rows, 0), base(C, 0), G(C, 0), alpha(0), Sigma(0, 0), mu(0),
      cacheSlot(C, -1)
{
    sums = !laplace && design.Subset();
    if (sums)
        phi.resize(0, 0);
    barred.assign(C, 0);
    const std::size_t columnBytes = static_cast<std::size_t>(C) * sizeof(double);
    const std::size_t room = settings.memoryBudget / 4 / columnBytes;
    cacheCapacity = static_cast<uint32_t>(std::min<std::size_t>(std::max<std::size_t>(room, kBatch), 1024));
    if (statistics != nullptr)
        return;  // the rows are not here: their sums are
    for (uint32_t n = 0; n < N; ++n)
        t(n) = data.targets[n];
    if (weighted)
        for (uint32_t n = 0; n < N; ++n)
            w(n) = data.weights[n];
    if (offsets) {
        offset = Eigen::Map<const VectorXd>(data.offsets, N);
        // The Gaussian's closed form fits what the offsets leave of the targets.
        if (!laplace)
            t -= offset;
    }
    if (laplace) {
        if (!design.Subset()) {
            for (uint32_t n = 0; n < N; ++n) {
                logNormaliser += w(n) * likelihood->LogNormaliser(t(n));
                saturated += w(n) * likelihood->Saturated(t(n));
            }
        } else {
            logNormaliser = rowBlockSum(N, [&](uint32_t n) { return w(n) * likelihood->LogNormaliser(t(n)); });
            saturated = rowBlockSum(N, [&](uint32_t n) { return w(n) * likelihood->Saturated(t(n)); });
        }
        startBias = likelihood->StartBias(data.targets, weighted ? data.weights : nullptr,
                                          offsets ? data.offsets : nullptr, N);
    }
}

// a = f + o, the linear predictors of the kernel sums f; a = f without
// offsets.
void Trainer::LinearPredictor(const VectorXd& f, VectorXd& a) const
{
    if (offsets)
        a = f + offset;
    else
        a = f;
}

// Laplace: the log likelihood of the samples at the mode's weights (with
// the part that does not depend on them), summed per block of rows
// (rowBlockSum) on a design of chosen centres.
double Trainer::LogLikelihoodAtMode() const
{
    VectorXd a;
    LinearPredictor(phi * modeWeights, a);
    double logLik = 0.0;
    if (design.Subset())
        logLik = rowBlockSum(N, [&](uint32_t n) { return w(n) * likelihood->LogLikelihood(a(n), t(n)); });
    else
        for (uint32_t n = 0; n < N; ++n)
            logLik += w(n) * likelihood->LogLikelihood(a(n), t(n));
    if (logNormaliser != 0.0)
        logLik += logNormaliser;
    return logLik;
}

// sum w_n e_n^2, and |e|^2 as before without weights; per block of rows
// (rowBlockSum) on a design of chosen centres.
double Trainer::WeightedSquares(const VectorXd& e) const
{
    if (design.Subset()) {
        if (!weighted)
            return rowBlockSum(N, [&](uint32_t n) { return e(n) * e(n); });
        return rowBlockSum(N, [&](uint32_t n) { return w(n) * (e(n) * e(n)); });
    }
    if (!weighted)
        return e.squaredNorm();
    double sum = 0.0;
    for (uint32_t n = 0; n < N; ++n)
        sum += w(n) * (e(n) * e(n));
    return sum;
}

// The weighted squared error of the posterior mean, sum w_n (t_n - phi_n
// mu)^2: with every sample a centre from the rows, on chosen centres (from
// the rows or their statistics alike) as t^T W t - 2 mu^T r + mu^T G mu
// (r = Phi_M^T W t, G = Phi_M^T W Phi_M, each sum a plain loop in model
// order). That difference of large terms loses the digits they share: a
// value below its rounding error is taken as that error, so that a fit that
// leaves almost nothing unexplained still gives a positive error (the
// noise floor bounds the precision it leads to).
double Trainer::SquaredError() const
{
    if (!design.Subset())
        return WeightedSquares(t - phi * mu);
    const std::size_t M = model.size();
    double fit = 0.0, quadratic = 0.0;
    for (std::size_t a = 0; a < M; ++a) {
        fit += mu(a) * r0(model[a]);
        double row = 0.0;
        for (std::size_t b = 0; b < M; ++b) {
            // One of the two sums of a symmetric pair, as ModelBlock takes it.
            const double g = a <= b ? base(model[a], b) : base(model[b], a);
            row += g * mu(b);
        }
        quadratic += mu(a) * row;
    }
    const double squares = targetSquares;
    const double E = (squares - 2.0 * fit) + quadratic;
    const double rounding = 64.0 * std::numeric_limits<double>::epsilon() *
                            ((squares + 2.0 * std::fabs(fit)) + std::fabs(quadratic));
    return E > rounding ? E : rounding;
}

uint32_t Trainer::SampleOf(uint32_t candidate) const
{
    if (statisticsCentres == nullptr)
        return design.SampleOf(candidate);
    return statisticsCentres->indices[candidate - (design.HasBias() ? 1u : 0u)];
}

int64_t Trainer::CandidateOf(uint32_t sample) const
{
    if (statisticsCentres == nullptr)
        return design.CandidateOf(sample);
    const std::vector<uint32_t>& indices = statisticsCentres->indices;
    const auto at = std::lower_bound(indices.begin(), indices.end(), sample);
    if (at == indices.end() || *at != sample)
        return -1;
    return (at - indices.begin()) + (design.HasBias() ? 1 : 0);
}

void Trainer::Report(int level, uint32_t iteration, const std::string& message, bool exact) const
{
    if (!settings.progress)
        return;
    Progress p;
    p.level = level;
    p.iteration = iteration;
    p.relevant = static_cast<uint32_t>(model.size());
    p.logMarginalLikelihood = logML;
    p.exact = exact;
    p.message = message;
    settings.progress(p);
}

// The scale of the relative tolerances on a log marginal likelihood: 1 plus
// its distance from the log likelihood of a perfect fit. That level is 0
// for two classes; Poisson counts put it anywhere (their log t! and the
// t log t of the rates that fit them), far from 0 on large counts, where
// the plain size of the value would loosen the tolerances.
double Trainer::Scale(double value) const
{
    return 1.0 + std::fabs(saturated != 0.0 ? value - saturated : value);
}

double Trainer::Seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// G restricted to the model's own rows: Phi_M^T W Phi_M.
MatrixXd Trainer::ModelBlock() const
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    MatrixXd block(M, M);
    for (Eigen::Index a = 0; a < M; ++a)
        for (Eigen::Index b = 0; b < M; ++b)
            block(a, b) = G(model[a], b);
    // Symmetric by construction up to rounding of the two sums; use one.
    for (Eigen::Index a = 0; a < M; ++a)
        for (Eigen::Index b = a + 1; b < M; ++b)
            block(b, a) = block(a, b);
    return block;
}

// Sigma, mu, S and Q from G, d, r and alpha. Laplace: when modeB is given
// (the likelihood's weights at the mode, where G holds another B), the
// log marginal likelihood takes log |H| from Phi^T modeB Phi + A, so that it
// is the exact one at the mode all the same.
void Trainer::RecomputeFactors(const VectorXd& r, const VectorXd* modeB)
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    MatrixXd H = ModelBlock();
    for (Eigen::Index m = 0; m < M; ++m)
        H(m, m) += alpha(m);
    Eigen::LLT<MatrixXd> factor(H);
    if (factor.info() != Eigen::Success)
        throw SBKerror("the posterior precision of the " + std::to_string(M) +
                           " basis functions in the model is not positive definite",
                       ErrorKind::Breakdown);
    Sigma = factor.solve(MatrixXd::Identity(M, M));
    Sigma = (0.5 * (Sigma + Sigma.transpose())).eval();
    VectorXd rM(M);
    for (Eigen::Index m = 0; m < M; ++m)
        rM(m) = r(model[m]);
    mu = sums ? VectorXd(factor.solve(rM)) : VectorXd(Sigma * rM);
    if (M == 0) {
        S = d;
        Q = r;
    } else if (sums) {
        SchurFactors(factor.matrixLLT());
        Q = r - G * mu;
    } else {
        // S_j = d_j - G_j Sigma G_j^T: the rows of G Sigma as one blocked
        // product, each dotted with its row of G.
        const MatrixXd Gt = G.transpose();
        MatrixXd GS(M, C);  // column j: row j of G Sigma
        CrossProducts(Gt.data(), M, C, Sigma.data(), M, M, M, GS.data(), M);
        S.resize(C);
        ParallelFor(0, C, GrainFor(M, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j)
                S(j) = d(j) - OrderedDot(GS.data() + j * M, Gt.data() + j * M, M);
        });
        Q = r - G * mu;
    }
    ModelFactors();
    // The exact log marginal likelihood at this state.
    double logDetH = 0.0;
    if (modeB != nullptr && M > 0) {
        Eigen::LLT<MatrixXd> exactFactor(weightedGram(phi, *modeB, alpha, design.Subset()));
        if (exactFactor.info() != Eigen::Success)
            throw SBKerror("the Hessian at the posterior mode is not positive definite", ErrorKind::Breakdown);
        for (Eigen::Index m = 0; m < M; ++m)
            logDetH += 2.0 * std::log(exactFactor.matrixLLT()(m, m));
    } else {
        for (Eigen::Index m = 0; m < M; ++m)
            logDetH += 2.0 * std::log(factor.matrixLLT()(m, m));
    }
    double logAlpha = 0.0, muAmu = 0.0;
    for (Eigen::Index m = 0; m < M; ++m) {
        logAlpha += std::log(alpha(m));
        muAmu += alpha(m) * mu(m) * mu(m);
    }
    if (!laplace) {
        // The noise precisions beta w_n: log |beta W| = N log beta + sum log w_n.
        const double E = SquaredError();
        double logNoise = N * std::log(beta);
        if (weighted && statistics != nullptr)
            logNoise += statistics->logWeightSum;
        else if (weighted && design.Subset())
            logNoise += rowBlockSum(N, [&](uint32_t n) { return std::log(w(n)); });
        else if (weighted)
            for (uint32_t n = 0; n < N; ++n)
                logNoise += std::log(w(n));
        logML = -0.5 * (N * std::log(2.0 * kPi) - logNoise - logAlpha + logDetH +
                        beta * E + muAmu);
    } else {
        // Laplace: log p(t | mode) - mode^T A mode / 2 + log|A| / 2 - log|H| / 2.
        const double logLik = LogLikelihoodAtMode();
        double modeAmode = 0.0;
        for (Eigen::Index m = 0; m < M; ++m)
            modeAmode += alpha(m) * modeWeights(m) * modeWeights(m);
        logML = logLik - 0.5 * modeAmode + 0.5 * logAlpha - 0.5 * logDetH;
    }
}

void Trainer::RefreshRegression()
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    if (settings.estimateNoise) {
        // beta = (N - sum gamma) / sum w_n (t_n - phi_n mu)^2 with
        // gamma_m = 1 - alpha_m Sigma_mm. With the noise precisions beta w_n
        // the evidence's derivative in beta is the sum of N / (2 beta) (from
        // log |beta W|), -E_w / 2 with E_w the weighted squared error, and
        // -tr(Sigma Phi^T W Phi) / 2 = -sum gamma / (2 beta) (from log |H|):
        // zero at this beta. N counts the samples, whatever their weights.
        double gammaSum = 0.0;
        for (Eigen::Index m = 0; m < M; ++m)
            gammaSum += 1.0 - alpha(m) * Sigma(m, m);
        const double E = SquaredError();
        double next = (static_cast<double>(N) - gammaSum) / E;
        if (next > betaLimit)
            next = betaLimit;
        betaChange = 0.0;
        if (next > 0.0 && std::isfinite(next)) {
            betaChange = std::fabs(std::log(next) - std::log(beta));
            beta = next;
        }
    } else {
        betaChange = 0.0;
    }
    G = beta * base;
    d = beta * d0;
    RecomputeFactors(beta * r0);
}

// The posterior mode of the weights of the current model by Newton's method
// with step halving on J(w) = -sum v_n log p(t_n | a_n) + w^T A w / 2,
// a = Phi w + o, with v the sample weights (only the part of log p that
// depends on a). A trial step whose J is not a number or infinite (an a
// whose rate overflows) is halved like one that does not descend.
void Trainer::FindMode()
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    VectorXd w = modeWeights;
    if (w.size() != M)
        w = VectorXd::Zero(M);
    VectorXd a;
    LinearPredictor(phi * w, a);
    // On a design of chosen centres the sums over the samples (of J, the
    // gradient and the Hessian) are taken per block of rows.
    const bool blocks = design.Subset();
    auto objective = [&](const VectorXd& weights, const VectorXd& outputs) {
        double J = 0.0;
        if (blocks)
            J = -rowBlockSum(N, [&](uint32_t n) { return this->w(n) * likelihood->LogLikelihood(outputs(n), t(n)); });
        else
            for (uint32_t n = 0; n < N; ++n)
                J -= this->w(n) * likelihood->LogLikelihood(outputs(n), t(n));
        for (Eigen::Index m = 0; m < M; ++m)
            J += 0.5 * alpha(m) * weights(m) * weights(m);
        return J;
    };
    double J = objective(w, a);
    VectorXd gradient(N), b(N);
    // On a model of more than kLightModel basis functions the Hessian's
    // factor is kept from one step to the next (the chord method) while the
    // steps shrink at least fourfold: forming it costs N M^2, a step with it
    // N M, and from the mode before, the weights near the new mode change
    // it little. It is formed anew after a step that shrank less, and
    // before retrying a step that found no descent.
    const bool chord = M > static_cast<Eigen::Index>(kLightModel);
    Eigen::LLT<MatrixXd> factor;
    bool factored = false, stale = true;
    double lastSize = std::numeric_limits<double>::infinity();
    for (int it = 0; it < kMaxNewton && M > 0; ++it) {
        for (uint32_t n = 0; n < N; ++n) {
            gradient(n) = likelihood->Gradient(a(n), t(n));
            b(n) = this->w(n) * likelihood->Weight(a(n), t(n));
        }
        VectorXd g;
        if (!blocks) {
            g = phi.transpose() * (this->w.cwiseProduct(gradient)) - alpha.cwiseProduct(w);
        } else {
            const VectorXd v = this->w.cwiseProduct(gradient);
            g.resize(M);
            for (Eigen::Index m = 0; m < M; ++m)
                g(m) = rowBlockDot(phi.col(m).data(), v.data(), N) - alpha(m) * w(m);
        }
        const bool formed = !chord || stale || !factored;
        if (formed) {
            factor.compute(weightedGram(phi, b, alpha, blocks));
            if (factor.info() != Eigen::Success)
                throw SBKerror("the Hessian at the posterior mode is not positive definite", ErrorKind::Breakdown);
            factored = true;
        }
        const VectorXd step = factor.solve(g);
        double lambda = 1.0;
        bool accepted = false;
        VectorXd trialA;
        for (int h = 0; h < kMaxHalvings; ++h, lambda *= 0.5) {
            const VectorXd trial = w + lambda * step;
            LinearPredictor(phi * trial, trialA);
            const double trialJ = objective(trial, trialA);
            if (trialJ <= J) {
                accepted = true;
                w = trial;
                a = trialA;
                J = trialJ;
                break;
            }
        }
        if (!accepted && !formed) {
            stale = true;  // the kept factor led nowhere: form it here and retry
            continue;
        }
        const double size = (lambda * step).cwiseAbs().maxCoeff();
        if (!accepted || size <= 1e-12 * (1.0 + w.cwiseAbs().maxCoeff()))
            break;
        stale = !(size <= 0.25 * lastSize);
        lastSize = size;
    }
    modeWeights = w;
    bWeights.resize(N);
    for (uint32_t n = 0; n < N; ++n)
        bWeights(n) = this->w(n) * likelihood->Weight(a(n), t(n));
}

// A full refresh finds the mode, weights the surrogate with the likelihood's
// weights B there and recomputes every cross product, a pass over the kernel
// matrix with M + 1 vectors. A light one (full false) finds the mode and
// keeps the B of the surrogate when no weight has moved by more than
// kWeightDrift of the largest weight (1/4 for the logistic link; of its
// own previous weight when the weight has no bound); then G, d and the
// cached columns stay as they
// are, the pass computes r alone, and mu is the mode all the same (the
// gradient vanishes there). The factors S and Q are then those of a
// surrogate weighted near the mode, good for choosing actions; convergence
// is declared only after a full refresh.
void Trainer::RefreshLaplace(bool full)
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    const VectorXd previous = bWeights;
    FindMode();
    // f: the kernel sums at the mode, the surrogate's fitted values; a:
    // the linear predictors, where the likelihood is taken.
    const VectorXd f = phi * modeWeights;
    VectorXd a;
    LinearPredictor(f, a);
    bool light = false;
    if (!full && previous.size() == static_cast<Eigen::Index>(N) && M <= static_cast<Eigen::Index>(kLightModel)) {
        light = true;
        const double bound = likelihood->WeightBound();
        for (uint32_t n = 0; n < N && light; ++n)
            light = std::fabs(bWeights(n) - previous(n)) <=
                    (bound > 0.0 ? (bound * kWeightDrift) * w(n) : kWeightDrift * previous(n));
    }
    if (light) {
        const VectorXd modeB = bWeights;
        bWeights = previous;
        VectorXd u(N);
        for (uint32_t n = 0; n < N; ++n)
            u(n) = bWeights(n) * f(n) + w(n) * likelihood->Gradient(a(n), t(n));
        VectorXd r(C);
        design.Products(u.data(), 1, r.data(), nullptr, nullptr);
        exactWeights = false;
        betaChange = 0.0;
        RecomputeFactors(r, &modeB);
        return;
    }
    exactWeights = true;
    // The surrogate's targets enter only as u = B t^ = B Phi mu + W g.
    VectorXd u(N);
    for (uint32_t n = 0; n < N; ++n)
        u(n) = bWeights(n) * f(n) + w(n) * likelihood->Gradient(a(n), t(n));
    // The candidates of the latest cached columns (most recent first; they
    // left the model or were added since the last full refresh, and are
    // the likeliest to come back): their columns under the new weighting
    // come with the same pass, which reads the kernel matrix once whatever
    // the number of vectors while they are few.
    std::vector<std::pair<int32_t, uint32_t>> recent;
    for (uint32_t j = 0; j < C; ++j)
        if (cacheSlot[j] >= 0 && position[j] < 0)
            recent.emplace_back(cacheSlot[j], j);
    std::sort(recent.begin(), recent.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    const Eigen::Index E = std::min<Eigen::Index>(static_cast<Eigen::Index>(recent.size()), kRefreshColumns);
    // One pass over the kernel matrix: Phi^T (B phi_m) for the model, Phi^T u,
    // the recent candidates' columns and the weighted norms.
    const Eigen::Index K = M + 1 + E;
    MatrixXd V(N, K);
    for (Eigen::Index m = 0; m < M; ++m)
        V.col(m) = bWeights.cwiseProduct(phi.col(m));
    V.col(M) = u;
    for (Eigen::Index e = 0; e < E; ++e) {
        design.Column(recent[e].second, V.col(M + 1 + e).data());
        V.col(M + 1 + e) = V.col(M + 1 + e).cwiseProduct(bWeights);
    }
    std::vector<double> out(static_cast<std::size_t>(C) * K);
    d.resize(C);
    design.Products(V.data(), static_cast<uint32_t>(K), out.data(), bWeights.data(), d.data());
    G.resize(C, M);
    VectorXd r(C);
    for (uint32_t j = 0; j < C; ++j) {
        for (Eigen::Index m = 0; m < M; ++m)
            G(j, m) = out[static_cast<std::size_t>(j) * K + m];
        r(j) = out[static_cast<std::size_t>(j) * K + M];
    }
    base = G;
    // The weighting changed: cached columns belong to the old one; the
    // recent ones are computed anew.
    for (uint32_t j = 0; j < C; ++j)
        cacheSlot[j] = -1;
    cacheUsed = 0;
    std::vector<double> column(C);
    for (Eigen::Index e = E - 1; e >= 0; --e) {
        for (uint32_t j = 0; j < C; ++j)
            column[j] = out[static_cast<std::size_t>(j) * K + M + 1 + e];
        CacheColumn(recent[e].second, column.data());
    }
    betaChange = 0.0;
    RecomputeFactors(r);
}

void Trainer::Keep()
{
    kept.model = model;
    kept.position = position;
    kept.refusedBy = refusedBy;
    kept.phi = phi;
    kept.base = base;
    kept.G = G;
    kept.Sigma = Sigma;
    kept.d = d;
    kept.alpha = alpha;
    kept.mu = mu;
    kept.S = S;
    kept.Q = Q;
    kept.modeWeights = modeWeights;
    kept.bWeights = bWeights;
    kept.logML = logML;
    kept.exactWeights = exactWeights;
    kept.beta = beta;
    kept.betaChange = betaChange;
}

void Trainer::Restore()
{
    model = kept.model;
    position = kept.position;
    refusedBy = kept.refusedBy;
    phi = kept.phi;
    base = kept.base;
    G = kept.G;
    Sigma = kept.Sigma;
    d = kept.d;
    alpha = kept.alpha;
    mu = kept.mu;
    S = kept.S;
    Q = kept.Q;
    modeWeights = kept.modeWeights;
    bWeights = kept.bWeights;
    logML = kept.logML;
    exactWeights = kept.exactWeights;
    if (!laplace) {
        beta = kept.beta;
        betaChange = kept.betaChange;
    }
    // Cached columns are those of the weighting the steps since used,
    // which is the kept one's; they stay valid, but the simplest sound
    // course is to drop them.
    for (uint32_t j = 0; j < C; ++j)
        cacheSlot[j] = -1;
    cacheUsed = 0;
}

// The exact log marginal likelihood at the model's mode, found from the
// current one; the members' S and Q set there (S_m = alpha_m - alpha_m^2
// Sigma_mm, Q_m = alpha_m w_m, as the surrogate weighted at the mode gives
// them). False when the Hessian has no factor (a step that leads there is
// not taken).
bool Trainer::ExactAtMode(double& value)
{
    try {
        FindMode();
    } catch (const SBKerror&) {
        return false;  // the Hessian lost its factor on the way: no step
    }
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    Eigen::LLT<MatrixXd> factor(weightedGram(phi, bWeights, alpha, design.Subset()));
    if (factor.info() != Eigen::Success)
        return false;
    const MatrixXd sigma = factor.solve(MatrixXd::Identity(M, M));
    const double logLik = LogLikelihoodAtMode();
    double logDetH = 0.0, logAlpha = 0.0, modeAmode = 0.0;
    for (Eigen::Index m = 0; m < M; ++m) {
        logDetH += 2.0 * std::log(factor.matrixLLT()(m, m));
        logAlpha += std::log(alpha(m));
        modeAmode += alpha(m) * modeWeights(m) * modeWeights(m);
        S(model[m]) = alpha(m) - alpha(m) * alpha(m) * sigma(m, m);
        Q(model[m]) = alpha(m) * modeWeights(m);
    }
    value = logLik - 0.5 * modeAmode + 0.5 * logAlpha - 0.5 * logDetH;
    return std::isfinite(value);
}

// The end of Laplace training, from the state of a full refresh: the
// surrogate's steps no longer raise the exact log marginal likelihood (they
// are taken back), yet single re-estimates or deletions may. Each basis
// function in the model that the surrogate would re-estimate or delete is
// tried alone, the one of greatest gain first (the first candidate among
// equal gains), and the exact value with the mode found anew decides
// whether the step stays; passes over the model repeat until none stays.
// Bars do not apply here, as each step is checked on the exact value.
//
// The tries need the model's columns alone, not the candidates' pass over
// the kernel matrix: at the mode w, with H = Phi^T B Phi + A and
// Sigma = H^-1, a basis m in the model has S_m = alpha_m - alpha_m^2
// Sigma_mm and Q_m = alpha_m w_m (as Phi^T B t^ = H w there). Those
// replace the model's S and Q while the stage runs, and a full refresh
// follows the steps that stayed.
//
// True when a step stayed (each counts as an iteration), the state that of
// a full refresh after them; false, with the state as it was, when none
// raised the value.
bool Trainer::EndStage(uint32_t& iteration)
{
    Keep();
    std::fill(barred.begin(), barred.end(), 0);
    const double start = logML;
    const auto exact = [&](double& value) { return ExactAtMode(value); };
    double current = logML;
    if (!exact(current)) {
        Restore();
        return false;
    }
    uint32_t stayed = 0;
    while (true) {
        std::vector<Choice> tries;
        for (uint32_t j : model) {
            const Choice c = ChooseAmong(j, j + 1);
            if (c.action == Action::Reestimate || c.action == Action::Delete)
                tries.push_back(c);
        }
        std::stable_sort(tries.begin(), tries.end(), [](const Choice& x, const Choice& y) {
            return x.gain > y.gain || (x.gain == y.gain && x.candidate < y.candidate);
        });
        Report(2, iteration, "end stage: " + std::to_string(tries.size()) + " single steps to try");
        uint32_t passStayed = 0;
        for (const Choice& planned : tries) {
            if (iteration >= settings.maxIterations)
                break;
            const uint32_t j = planned.candidate;
            if (position[j] < 0)
                continue;
            // After a step stayed, the members' S and Q at the new mode say
            // what the step of this candidate is now.
            const Choice c = passStayed > 0 ? ChooseAmong(j, j + 1) : planned;
            if (c.action != Action::Reestimate && c.action != Action::Delete)
                continue;
            const std::vector<uint32_t> oldModel = model;
            const std::vector<int32_t> oldPosition = position;
            const std::vector<int64_t> oldRefused = refusedBy;
            const MatrixXd oldPhi = phi;
            const VectorXd oldAlpha = alpha, oldMode = modeWeights, oldB = bWeights, oldS = S, oldQ = Q;
            const Eigen::Index p = position[j];
            const Eigen::Index M = static_cast<Eigen::Index>(model.size());
            if (c.action == Action::Reestimate) {
                alpha(p) = c.alpha;
            } else {
                for (Eigen::Index m = p; m + 1 < M; ++m) {
                    alpha(m) = alpha(m + 1);
                    modeWeights(m) = modeWeights(m + 1);
                    phi.col(m) = phi.col(m + 1);
                }
                alpha.conservativeResize(M - 1);
                modeWeights.conservativeResize(M - 1);
                phi.conservativeResize(Eigen::NoChange, M - 1);
                model.erase(model.begin() + p);
                position[j] = -1;
                for (std::size_t m = static_cast<std::size_t>(p); m < model.size(); ++m)
                    position[model[m]] = static_cast<int32_t>(m);
                for (uint32_t k = 0; k < C; ++k)
                    if (refusedBy[k] == j)
                        refusedBy[k] = -1;
            }
            double value = 0.0;
            const std::string what = c.action == Action::Reestimate ? "re-estimate " : "delete ";
            if (exact(value) && value > current + kEndTolerance * Scale(current)) {
                current = value;
                ++passStayed;
                ++iteration;
                Report(1, iteration,
                       "iteration " + std::to_string(iteration) + ": " + what + std::to_string(j) +
                           " (end stage), " + std::to_string(model.size()) + " in the model, log marginal likelihood " +
                           textformat::briefNumber(value, 10));
            } else {
                Report(2, iteration,
                       what + std::to_string(j) + " alone gives " + textformat::briefNumber(value, 10) +
                           ": taken back (end stage)");
                model = oldModel;
                position = oldPosition;
                refusedBy = oldRefused;
                phi = oldPhi;
                alpha = oldAlpha;
                modeWeights = oldMode;
                bWeights = oldB;
                S = oldS;
                Q = oldQ;
            }
        }
        stayed += passStayed;
        if (passStayed == 0 || iteration >= settings.maxIterations)
            break;
    }
    if (stayed == 0) {
        Restore();
        return false;
    }
    // The candidates' products under the weighting at the new mode.
    for (uint32_t j = 0; j < C; ++j)
        cacheSlot[j] = -1;
    cacheUsed = 0;
    Refresh(true);
    if (!(logML > start)) {
        Restore();
        return false;
    }
    Keep();
    return true;
}

// Laplace, on a model of more than kLightModel basis functions, just
// before a refresh: the precisions of the basis functions whose single step
// would be a re-estimate move together, by Newton steps on x = log alpha of
// the surrogate's log marginal likelihood (the re-estimation of every
// precision at once of MacKay 1992 and Tipping 2001, as Newton's method in
// log alpha) under its current weighting B. Coupled, weakly
// determined precisions otherwise reach their fixed point one re-estimate
// at a time, each undoing part of the others' moves: on the 20-feature
// two-class set at N = 10^4 (2000 centres, 145 basis functions) that was
// 7029 of the 7700 actions, and nine refreshes in ten.
//
// With B fixed, the surrogate's posterior for precisions alpha is
// H = Phi^T B Phi + A (its Phi^T B Phi is G on the model's rows),
// Sigma = H^-1, mu = Sigma r (r = Phi^T B t^ on the model's rows, Q + G mu
// now), and its log marginal likelihood, up to a constant,
// (sum log alpha - log |H| + r^T Sigma r) / 2; an M x M factorisation
// each, no pass over the samples. Over the free set (the members with
// q_m^2 > s_m, s_m = 1 / Sigma_mm - alpha_m, q_m = mu_m / Sigma_mm, that
// are not barred) its gradient and Hessian in x are
//     g_m = (1 - alpha_m Sigma_mm - alpha_m mu_m^2) / 2,
//     H_mn = alpha_m alpha_n (Sigma_mn^2 + 2 mu_m mu_n Sigma_mn) / 2
//            + delta_mn (g_m - 1/2),
// and g_m = 0 is exactly the single re-estimate's fixed point
// alpha_m = s_m^2 / (q_m^2 - s_m): the steps change how the fixed point is
// reached, not where it is. A step solves (lambda I - H) dx = g with the
// least lambda of 0, 10^-6 (1 + max |H_mm|), ten times that, ... whose
// matrix has a Cholesky factor, moves no x by more than kJointMove, and
// is halved until the surrogate's value rises; the steps end when every
// free precision's single re-estimate would move its log by less than
// logAlphaTolerance, or after kJointSteps.
//
// Only alpha changes; the refresh that follows finds the mode under it
// and judges the move with the steps before it by the exact log marginal
// likelihood (Run). True when alpha moved.
bool Trainer::JointReestimate(uint32_t iteration)
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    if (!laplace || M <= static_cast<Eigen::Index>(kLightModel) || iteration >= settings.maxIterations)
        return false;
    const double began = Seconds();
    const MatrixXd block = ModelBlock();
    VectorXd rM(M);
    {
        const VectorXd Gmu = block * mu;
        for (Eigen::Index m = 0; m < M; ++m)
            rM(m) = Q(model[m]) + Gmu(m);
    }
    // The surrogate's value at precisions a, and with posterior true its
    // Sigma and mu there; false when H has no factor.
    MatrixXd sigma;
    VectorXd mean;
    const auto surrogate = [&](const VectorXd& a, double& value, bool posterior) {
        MatrixXd H = block;
        for (Eigen::Index m = 0; m < M; ++m)
            H(m, m) += a(m);
        Eigen::LLT<MatrixXd> factor(H);
        if (factor.info() != Eigen::Success)
            return false;
        const VectorXd solved = factor.solve(rM);
        double logDetH = 0.0, logAlpha = 0.0;
        for (Eigen::Index m = 0; m < M; ++m) {
            logDetH += 2.0 * std::log(factor.matrixLLT()(m, m));
            logAlpha += std::log(a(m));
        }
        value = 0.5 * ((logAlpha - logDetH) + rM.dot(solved));
        if (!std::isfinite(value))
            return false;
        if (posterior) {
            sigma = factor.solve(MatrixXd::Identity(M, M));
            mean = solved;
        }
        return sigma.allFinite();
    };
    VectorXd x = alpha;
    double level = 0.0;
    if (!surrogate(x, level, true))
        return false;
    const double first = level;
    int steps = 0;
    for (; steps < kJointSteps; ++steps) {
        std::vector<Eigen::Index> free;
        double largest = 0.0;
        for (Eigen::Index m = 0; m < M; ++m) {
            if (barred[model[m]])
                continue;
            const double sm = 1.0 / sigma(m, m) - x(m), qm = mean(m) / sigma(m, m);
            if (!(sm > 0.0) || !(qm * qm > sm))
                continue;
            free.push_back(m);
            const double next = sm * sm / (qm * qm - sm);
            largest = std::max(largest, std::fabs(std::log(next) - std::log(x(m))));
        }
        const Eigen::Index k = static_cast<Eigen::Index>(free.size());
        if (k < 2 || !(largest >= settings.logAlphaTolerance))
            break;
        VectorXd g(k);
        for (Eigen::Index i = 0; i < k; ++i) {
            const Eigen::Index m = free[i];
            g(i) = 0.5 * ((1.0 - x(m) * sigma(m, m)) - x(m) * (mean(m) * mean(m)));
        }
        MatrixXd negative(k, k);  // -H
        double diagonal = 0.0;
        for (Eigen::Index i = 0; i < k; ++i) {
            const Eigen::Index m = free[i];
            for (Eigen::Index j = 0; j < k; ++j) {
                const Eigen::Index n = free[j];
                const double smn = sigma(m, n);
                double h = 0.5 * (x(m) * x(n)) * (smn * smn + 2.0 * (mean(m) * mean(n)) * smn);
                if (i == j)
                    h += g(i) - 0.5;
                negative(i, j) = -h;
            }
            diagonal = std::max(diagonal, std::fabs(negative(i, i)));
        }
        VectorXd dx;
        double lambda = 0.0;
        for (int attempt = 0; attempt < 40 && dx.size() == 0; ++attempt) {
            MatrixXd shifted = negative;
            for (Eigen::Index i = 0; i < k; ++i)
                shifted(i, i) += lambda;
            Eigen::LLT<MatrixXd> factor(shifted);
            if (factor.info() == Eigen::Success) {
                dx = factor.solve(g);
                if (!dx.allFinite())
                    dx.resize(0);
            }
            lambda = lambda == 0.0 ? 1e-6 * (1.0 + diagonal) : 10.0 * lambda;
        }
        if (dx.size() != k)
            break;
        const double move = dx.cwiseAbs().maxCoeff();
        if (move > kJointMove)
            dx *= kJointMove / move;
        bool rose = false;
        VectorXd trial = x;
        for (int h = 0; h < kMaxHalvings && !rose; ++h, dx *= 0.5) {
            for (Eigen::Index i = 0; i < k; ++i)
                trial(free[i]) = x(free[i]) * std::exp(dx(i));
            double value = 0.0;
            if (surrogate(trial, value, false) && value > level) {
                rose = true;
                level = value;
            }
        }
        if (!rose || !surrogate(trial, level, true))
            break;
        x = trial;
    }
    if (x == alpha)
        return false;
    Report(2, iteration,
           "joint re-estimate: " + std::to_string(steps) + " Newton steps, the surrogate up by " +
               textformat::briefNumber(level - first, 4) + ", " + textformat::fixedNumber(Seconds() - began, 2) +
               " s");
    alpha = x;
    return true;
}

void Trainer::Refresh(bool full)
{
    if (laplace)
        RefreshLaplace(full);
    else
        RefreshRegression();
}

Choice Trainer::Choose() const
{
    // The best of each block of candidates, then the first block whose best
    // gains most: the first candidate of greatest gain, as one scan finds it.
    const uint32_t blocks = (C + kChooseBlock - 1) / kChooseBlock;
    std::vector<Choice> parts(blocks);
    ParallelFor(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            const uint32_t j0 = static_cast<uint32_t>(b) * kChooseBlock;
            parts[b] = ChooseAmong(j0, std::min(C, j0 + kChooseBlock));
        }
    });
    Choice best;
    for (const Choice& part : parts)
        if (part.gain > best.gain)
            best = part;
    return best;
}

Choice Trainer::ChooseAmong(uint32_t j0, uint32_t j1) const
{
    Choice best;
    const double tol = settings.tolerance;
    for (uint32_t j = j0; j < j1; ++j) {
        const double Sj = S(j), Qj = Q(j);
        const int32_t m = position[j];
        if (m < 0) {
            if (refusedBy[j] >= 0 || unsafe[j] || barred[j] || !(Sj > 0.0))
                continue;
            const double theta = Qj * Qj - Sj;
            if (!(theta > 0.0))
                continue;
            const double x = Qj * Qj / Sj;
            const double gain = 0.5 * ((x - 1.0) - std::log(x));
            if (gain > tol && gain > best.gain) {
                best.action = Action::Add;
                best.candidate = j;
                best.gain = gain;
                best.alpha = Sj * Sj / theta;
            }
            continue;
        }
        if (barred[j])
            continue;
        const double a = alpha(m);
        const double denominator = a - Sj;
        if (!(denominator > 0.0))
            continue;
        const double s = a * Sj / denominator;
        const double q = a * Qj / denominator;
        const double theta = q * q - s;
        if (theta > 0.0) {
            const double next = s * s / theta;
            const double change = 1.0 / next - 1.0 / a;
            double gain = 0.0;
            if (change != 0.0)
                gain = 0.5 * (Qj * Qj / (Sj + 1.0 / change) - std::log1p(Sj * change));
            // A re-estimate that hardly moves alpha is at its fixed point
            // already, whatever its gain.
            const double logChange = std::fabs(std::log(next) - std::log(a));
            if (logChange >= settings.logAlphaTolerance && gain > tol && gain > best.gain) {
                best.action = Action::Reestimate;
                best.candidate = j;
                best.gain = gain;
                best.alpha = next;
            }
        } else {
            const double gain = 0.5 * (Qj * Qj / (Sj - a) - std::log1p(-Sj / a));
            if (gain > tol && gain > best.gain) {
                best.action = Action::Delete;
                best.candidate = j;
                best.gain = gain;
            }
        }
    }
    return best;
}

// A candidate whose basis vector (in the W inner product) is numerically
// parallel to one in the model would make the posterior singular.
bool Trainer::Aligned(uint32_t candidate)
{
    const double limit = 1.0 - settings.alignmentTolerance;
    for (std::size_t m = 0; m < model.size(); ++m) {
        const double g = G(candidate, static_cast<Eigen::Index>(m));
        const double cosine2 = (g * g) / (d(candidate) * d(model[m]));
        if (cosine2 > limit) {
            refusedBy[candidate] = model[m];
            return true;
        }
    }
    return false;
}

void Trainer::CacheColumn(uint32_t candidate, const double* column)
{
    if (cacheSlot[candidate] >= 0 || cacheUsed >= cacheCapacity)
        return;
    const std::size_t slot = cacheUsed++;
    if (cache.size() < (slot + 1) * C)
        cache.resize((slot + 1) * static_cast<std::size_t>(C));
    std::copy(column, column + C, cache.begin() + slot * C);
    cacheSlot[candidate] = static_cast<int32_t>(slot);
}

// Puts the columns of these candidates (not in the model, not cached) in
// the cache, as far as it has room, with one pass over the kernel matrix.
void Trainer::FetchColumns(const std::vector<uint32_t>& candidates)
{
    std::vector<uint32_t> batch;
    for (uint32_t j : candidates)
        if (cacheSlot[j] < 0 && position[j] < 0 && cacheUsed + batch.size() < cacheCapacity)
            batch.push_back(j);
    PassColumns(batch, nullptr);
}

// The columns of a batch of candidates in one pass over the kernel matrix,
// each put in the cache as far as it has room; the first also into first
// when that is not null.
void Trainer::PassColumns(const std::vector<uint32_t>& batch, double* first)
{
    if (batch.empty())
        return;
    const uint32_t k = static_cast<uint32_t>(batch.size());
    std::vector<double> column(C);
    if (statistics != nullptr) {
        // Columns of the Gram matrix of the statistics.
        for (uint32_t c = 0; c < k; ++c) {
            for (uint32_t j = 0; j < C; ++j)
                column[j] = statistics->gram[static_cast<std::size_t>(j) * C + batch[c]];
            if (c == 0 && first != nullptr)
                std::copy(column.begin(), column.end(), first);
            CacheColumn(batch[c], column.data());
        }
        return;
    }
    MatrixXd V(N, k);
    for (uint32_t c = 0; c < k; ++c) {
        design.Column(batch[c], V.col(c).data());
        if (laplace)
            V.col(c) = V.col(c).cwiseProduct(bWeights);
        else if (weighted)
            V.col(c) = V.col(c).cwiseProduct(w);
    }
    std::vector<double> out(static_cast<std::size_t>(C) * k);
    design.Products(V.data(), k, out.data(), nullptr, nullptr);
    for (uint32_t c = 0; c < k; ++c) {
        for (uint32_t j = 0; j < C; ++j)
            column[j] = out[static_cast<std::size_t>(j) * k + c];
        if (c == 0 && first != nullptr)
            std::copy(column.begin(), column.end(), first);
        CacheColumn(batch[c], column.data());
    }
}

// The start vectors of the settings join the model, each when it would
// raise the evidence at that point.
void Trainer::AddStart()
{
    std::vector<uint32_t> candidates;
    for (uint32_t sample : settings.startVectors) {
        if (sample >= N)
            throw SBKerror("start vector " + std::to_string(sample) + " is not a training sample (there are " +
                           std::to_string(N) + ")");
        const int64_t candidate = CandidateOf(sample);
        if (candidate < 0)
            continue;
        const uint32_t j = static_cast<uint32_t>(candidate);
        if (std::find(candidates.begin(), candidates.end(), j) == candidates.end())
            candidates.push_back(j);
    }
    FetchColumns(candidates);
    for (uint32_t j : candidates) {
        if (position[j] >= 0 || !(S(j) > 0.0) || !(Q(j) * Q(j) > S(j)) || Aligned(j))
            continue;
        Add(j, S(j) * S(j) / (Q(j) * Q(j) - S(j)));
    }
}

// The column of a candidate about to be added, from the cache or from a
// pass over the kernel matrix for it alone: columns of other candidates
// guessed alongside were hardly ever used, while they made the pass cost
// more than its reading of the matrix.
void Trainer::ColumnFor(uint32_t candidate, VectorXd& g)
{
    if (cacheSlot[candidate] < 0) {
        PassColumns({candidate}, g.data());
        return;
    }
    const double* column = cache.data() + static_cast<std::size_t>(cacheSlot[candidate]) * C;
    std::copy(column, column + C, g.data());
}

void Trainer::Add(uint32_t candidate, double newAlpha)
{
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    VectorXd column(sums ? 0 : N);
    if (!sums)
        design.Column(candidate, column.data());
    // g = Phi^T W phi_i for every candidate.
    VectorXd g(C);
    ColumnFor(candidate, g);
    VectorXd gBase = g;
    if (!laplace)
        g *= beta;

    const double Sii = 1.0 / (newAlpha + S(candidate));
    const double mui = Sii * Q(candidate);
    const VectorXd c = G.row(candidate).transpose();
    const VectorXd s = Sigma * c;
    forCandidates(C, static_cast<std::size_t>(M) + 4, [&](Eigen::Index j0, Eigen::Index len) {
        const VectorXd e = g.segment(j0, len) - G.middleRows(j0, len) * s;
        S.segment(j0, len) -= Sii * e.cwiseAbs2();
        Q.segment(j0, len) -= mui * e;
    });

    MatrixXd next(M + 1, M + 1);
    next.topLeftCorner(M, M) = Sigma + Sii * s * s.transpose();
    next.topRightCorner(M, 1) = -Sii * s;
    next.bottomLeftCorner(1, M) = -Sii * s.transpose();
    next(M, M) = Sii;
    Sigma.swap(next);
    mu = (VectorXd(M + 1) << mu - mui * s, mui).finished();
    alpha.conservativeResize(M + 1);
    alpha(M) = newAlpha;
    phi.conservativeResize(Eigen::NoChange, M + 1);
    if (!sums)
        phi.col(M) = column;
    G.conservativeResize(Eigen::NoChange, M + 1);
    G.col(M) = g;
    base.conservativeResize(Eigen::NoChange, M + 1);
    base.col(M) = laplace ? g : gBase;
    if (laplace) {
        // The mode search starts the new weight at 0, the bias alone where
        // the likelihood puts it.
        modeWeights.conservativeResize(M + 1);
        modeWeights(M) = M == 0 && design.HasBias() && candidate == 0 ? startBias : 0.0;
    }
    position[candidate] = static_cast<int32_t>(M);
    model.push_back(candidate);
    ModelFactors();
}

// The rank-one change of Sigma, mu, S and Q when the precision of the basis
// at a model position grows so that kappa = 1 / (Sigma_jj + 1 / (new - old)).
void Trainer::Downdate(uint32_t p, double kappa)
{
    const VectorXd column = Sigma.col(p);
    const double mup = mu(p);
    forCandidates(C, static_cast<std::size_t>(G.cols()) + 4, [&](Eigen::Index j0, Eigen::Index len) {
        const VectorXd e = G.middleRows(j0, len) * column;
        S.segment(j0, len) += kappa * e.cwiseAbs2();
        Q.segment(j0, len) += (kappa * mup) * e;
    });
    Sigma -= kappa * column * column.transpose();
    mu -= (kappa * mup) * column;
}

void Trainer::Reestimate(uint32_t p, double newAlpha)
{
    const double kappa = 1.0 / (Sigma(p, p) + 1.0 / (newAlpha - alpha(p)));
    Downdate(p, kappa);
    alpha(p) = newAlpha;
    ModelFactors();
}

void Trainer::Remove(uint32_t p)
{
    Downdate(p, 1.0 / Sigma(p, p));
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    const uint32_t candidate = model[p];
    auto dropIndex = [&](VectorXd& v) {
        for (Eigen::Index m = p; m + 1 < M; ++m)
            v(m) = v(m + 1);
        v.conservativeResize(M - 1);
    };
    auto dropColumn = [&](MatrixXd& A) {
        for (Eigen::Index m = p; m + 1 < M; ++m)
            A.col(m) = A.col(m + 1);
        A.conservativeResize(Eigen::NoChange, M - 1);
    };
    // Its column stays valid (Laplace: while the weighting does).
    CacheColumn(candidate, base.col(p).data());
    dropIndex(alpha);
    dropIndex(mu);
    if (laplace)
        dropIndex(modeWeights);
    dropColumn(phi);
    dropColumn(G);
    dropColumn(base);
    MatrixXd next(M - 1, M - 1);
    for (Eigen::Index a = 0, ra = 0; a < M; ++a) {
        if (a == p)
            continue;
        for (Eigen::Index b = 0, cb = 0; b < M; ++b) {
            if (b == p)
                continue;
            next(ra, cb++) = Sigma(a, b);
        }
        ++ra;
    }
    Sigma.swap(next);
    model.erase(model.begin() + p);
    position[candidate] = -1;
    for (std::size_t m = p; m < model.size(); ++m)
        position[model[m]] = static_cast<int32_t>(m);
    // Candidates refused for their alignment with this one may come back.
    for (uint32_t j = 0; j < C; ++j)
        if (refusedBy[j] == candidate)
            refusedBy[j] = -1;
    ModelFactors();
}

// Regression on chosen centres: S_j = d_j - |L^-1 g_j|^2 for every candidate,
// with H = L L^T the posterior precision and g_j = G_j^T, by forward
// substitution. That is the last pivot of the Cholesky factor of H bordered
// by candidate j, which the factorisation computes stably: its error is of
// the order of the rounding of d_j, where G_j Sigma G_j^T with Sigma an
// explicit inverse carries the error of that inverse, which grows with the
// condition of H (the precisions of a large model of nearly dependent basis
// functions are many orders below the squared norms d_j), and for the
// candidates closest to the model's span kept no digit of S_j.
// Candidates in blocks of eight sharing each row of L; every
// candidate's sums in the same order whatever its block and thread.
void Trainer::SchurFactors(const MatrixXd& lower)
{
    constexpr Eigen::Index lanes = 8;
    const Eigen::Index M = lower.rows();
    const MatrixXd U = lower.transpose();  // column i: row i of L
    const MatrixXd Gt = G.transpose();     // column j: g_j
    S.resize(C);
    const std::size_t blocks = (static_cast<std::size_t>(C) + lanes - 1) / lanes;
    ParallelFor(0, blocks, GrainFor(static_cast<std::size_t>(M) * M * lanes / 2 + 1, parallelTaskWork),
                [&](std::size_t lo, std::size_t hi) {
                    std::vector<double> x(static_cast<std::size_t>(M) * lanes);
                    for (std::size_t b = lo; b < hi; ++b) {
                        const Eigen::Index j0 = static_cast<Eigen::Index>(b) * lanes;
                        const Eigen::Index width = std::min<Eigen::Index>(lanes, C - j0);
                        for (Eigen::Index i = 0; i < M; ++i) {
                            double sum[lanes] = {};
                            const double* u = U.data() + i * M;
                            for (Eigen::Index k = 0; k < i; ++k) {
                                const double l = u[k];
                                const double* xk = x.data() + k * lanes;
                                for (Eigen::Index c = 0; c < lanes; ++c)
                                    sum[c] += l * xk[c];
                            }
                            double* xi = x.data() + i * lanes;
                            for (Eigen::Index c = 0; c < lanes; ++c)
                                xi[c] = c < width ? (Gt(i, j0 + c) - sum[c]) / u[i] : 0.0;
                        }
                        for (Eigen::Index c = 0; c < width; ++c) {
                            double squares = 0.0;
                            for (Eigen::Index i = 0; i < M; ++i)
                                squares += x[i * lanes + c] * x[i * lanes + c];
                            S(j0 + c) = d(j0 + c) - squares;
                        }
                    }
                });
}

// Regression on chosen centres: the factors of the model's own basis functions
// from Sigma and mu. With G_m = (H - A)_m and H mu = r for a basis m in the
// model, S_m = d_m - G_m Sigma G_m^T = alpha_m (1 - alpha_m Sigma_mm) and
// Q_m = r_m - G_m mu = alpha_m mu_m: the same values in exact arithmetic,
// but the general form takes the difference of two numbers of the size of
// d_m (the basis' squared norm, which grows with the samples) to get one of
// the size of alpha_m, and on large models of nearly dependent basis
// functions, where the precisions are many orders below the norms, it keeps
// no digit of it (measured: negative S on 10^5 samples and 960 basis
// functions); the re-estimates and deletions chosen from them then lowered
// the evidence until training broke down.
void Trainer::ModelFactors()
{
    if (!sums)
        return;
    for (std::size_t m = 0; m < model.size(); ++m) {
        const Eigen::Index i = static_cast<Eigen::Index>(m);
        S(model[m]) = alpha(i) * (1.0 - alpha(i) * Sigma(i, i));
        Q(model[m]) = alpha(i) * mu(i);
    }
}

SBKmodel Trainer::Run()
{
    start = std::chrono::steady_clock::now();
    // Quantities that do not change during training.
    if (laplace) {
        modeWeights.resize(0);
    } else {
        d0.resize(C);
        r0.resize(C);
        // Without weights as it always was; with them the spread of the
        // targets is the weighted one, and the initial noise precision and
        // its limit are divided by the mean weight, so that the mean of the
        // samples' precisions beta w_n starts and stays where the
        // unweighted ones would.
        double variance = 0.0;
        double meanWeight = 1.0;
        if (statistics != nullptr) {
            r0 = Eigen::Map<const VectorXd>(statistics->cross.data(), C);
            d0 = Eigen::Map<const VectorXd>(statistics->norms.data(), C);
            variance = statistics->spread / (weighted ? statistics->weightSum : static_cast<double>(N));
            if (weighted)
                meanWeight = statistics->weightSum / N;
            targetSquares = statistics->targetSquares;
        } else if (!weighted) {
            design.Products(t.data(), 1, r0.data(), nullptr, d0.data());
            if (!design.Subset()) {
                const double mean = t.mean();
                variance = (t.array() - mean).square().mean();
            } else {
                const double mean = rowBlockSum(N, [&](uint32_t n) { return t(n); }) / N;
                variance = rowBlockSum(N, [&](uint32_t n) { return (t(n) - mean) * (t(n) - mean); }) / N;
                targetSquares = rowBlockSum(N, [&](uint32_t n) { return t(n) * t(n); });
            }
        } else {
            const VectorXd wt = w.cwiseProduct(t);
            design.Products(wt.data(), 1, r0.data(), w.data(), d0.data());
            double total = 0.0, sum = 0.0;
            if (!design.Subset()) {
                for (uint32_t n = 0; n < N; ++n) {
                    total += w(n);
                    sum += wt(n);
                }
            } else {
                total = rowBlockSum(N, [&](uint32_t n) { return w(n); });
                sum = rowBlockSum(N, [&](uint32_t n) { return wt(n); });
            }
            const double mean = sum / total;
            double squares = 0.0;
            if (!design.Subset())
                for (uint32_t n = 0; n < N; ++n)
                    squares += w(n) * ((t(n) - mean) * (t(n) - mean));
            else {
                squares = rowBlockSum(N, [&](uint32_t n) { return w(n) * ((t(n) - mean) * (t(n) - mean)); });
                targetSquares = rowBlockSum(N, [&](uint32_t n) { return w(n) * (t(n) * t(n)); });
            }
            variance = squares / total;
            meanWeight = total / N;
        }
        if (!std::isfinite(variance))
            throw SBKerror("the targets spread too far for their variance to be a number: rescale them");
        if (settings.initNoisePrecision > 0.0) {
            beta = settings.initNoisePrecision;
        } else {
            if (!(variance > 0.0))
                throw SBKerror("all targets are equal: there is nothing to fit (with the noise precision "
                               "given and fixed, a constant can be fitted)");
            beta = 10.0 / variance;
            if (weighted)
                beta = beta / meanWeight;
        }
        if (settings.estimateNoise && settings.noiseFloor > 0.0 && variance > 0.0) {
            betaLimit = 1.0 / (settings.noiseFloor * settings.noiseFloor * variance);
            if (weighted)
                betaLimit = betaLimit / meanWeight;
            if (!(betaLimit > 0.0))
                betaLimit = std::numeric_limits<double>::infinity();
            beta = std::min(beta, betaLimit);
        }
    }
    Refresh();
    // Start from the bias when it is a candidate: the constant is part of
    // almost every good model, and choosing kernels around it avoids
    // settling in a set that imitates a constant with kernels.
    if (design.HasBias() && Q(0) * Q(0) > S(0) && S(0) > 0.0) {
        Add(0, S(0) * S(0) / (Q(0) * Q(0) - S(0)));
        Refresh();
    }
    if (!settings.startVectors.empty()) {
        AddStart();
        Refresh();
    }
    Report(1, 0, "start: " + std::to_string(model.size()) + " in the model, log marginal likelihood " +
                     textformat::briefNumber(logML, 10), true);
    // Regression on chosen centres keeps the state of each refresh too: actions
    // chosen from factors that have drifted since are undone together (see
    // below).
    const bool keepsRegression = sums;
    if (laplace || keepsRegression)
        Keep();
    int64_t first = -1;  // Laplace: the candidate of the first action since the kept state

    uint32_t iteration = 0;
    uint32_t sinceRefresh = 0;
    bool fresh = true;
    bool converged = false;
    uint32_t stalls = 0;
    uint32_t flat = 0;
    bool jointAllowed = true;
    double best = logML;
    uint32_t structuralChanges = 0;
    std::vector<uint32_t> added;  // the candidates added since the last refresh, in order
    // Regression on chosen centres: the actions between refreshes, at most (no
    // limit but the schedule's until a refresh shows that the factors had
    // drifted), and the refreshes in a row since the last such fall.
    uint32_t actionCap = std::numeric_limits<uint32_t>::max();
    uint32_t sinceFall = 0;
    // Laplace: a refresh whose mode search or exact evidence breaks down
    // (the Hessian not positive definite in floating point, as nearly
    // dependent basis functions make it) goes back to the kept state, as a
    // fall of the evidence does, and refuses the candidates added since (the
    // first step's candidate barred when none was added). False then.
    auto refreshed = [&](bool full) {
        try {
            Refresh(full);
            return true;
        } catch (const SBKerror& e) {
            if (!laplace || e.Kind() != ErrorKind::Breakdown)
                throw;
            Restore();
            for (uint32_t j : added)
                unsafe[j] = 1;
            if (added.empty() && first >= 0)
                barred[static_cast<std::size_t>(first)] = 1;
            Report(2, iteration,
                   std::string(e.what()) + " after the steps since the last refresh: back to " +
                       textformat::briefNumber(logML, 10) + ", " +
                       (added.empty() ? (first >= 0 ? "candidate " + std::to_string(first) + " barred"
                                                    : std::string("nothing to refuse"))
                                      : std::to_string(added.size()) + " added candidates refused"));
            if (++unsafeCount > kMaxUnsafe)
                throw SBKerror("the posterior lost its numerical accuracy " + std::to_string(unsafeCount) +
                                   " times with " + std::to_string(model.size()) + " basis functions in the model",
                               ErrorKind::Breakdown);
            added.clear();
            first = -1;
            fresh = true;
            sinceRefresh = 0;
            structuralChanges = 0;
            return false;
        }
    };
    while (true) {
        const Choice choice = Choose();
        // Converged: just after a refresh, no action gains more than the
        // tolerance (re-estimates that move log alpha less than its
        // threshold do not count), the noise precision has settled and the
        // Laplace surrogate is weighted at the mode.
        if (choice.action == Action::None && fresh && exactWeights && betaChange < settings.logAlphaTolerance) {
            converged = true;
            break;
        }
        if (iteration >= settings.maxIterations)
            break;
        // The Laplace surrogate is refreshed once no action gains on it
        // (or after `interval` actions), so that the surrogate's own fixed
        // point is reached before the mode moves. Regression refreshes its
        // noise estimate after a few changes of the model's set as well
        // (see kStructuralShare), so the set grows under a current noise
        // level.
        const uint32_t M = static_cast<uint32_t>(model.size());
        const bool economic = settings.economicRefreshes;
        const uint32_t interval = laplace ? kLaplaceRefresh
                                  : economic     ? std::max(kRegressionRefresh, M / kRegressionShare)
                                                 : kRegressionRefresh;
        const uint32_t structuralLimit = economic ? 1 + M / kStructuralShare : 1;
        if (choice.action == Action::None || sinceRefresh >= std::min(interval, actionCap) ||
            (!laplace && structuralChanges >= std::min(structuralLimit, actionCap))) {
            // Laplace: a light refresh after which no action gains is
            // followed by a full one.
            const bool full = !laplace || !economic || (fresh && choice.action == Action::None);
            if (fresh && exactWeights && choice.action == Action::None && ++stalls > kMaxStalls) {
                Report(1, iteration, "stopped: no action is left, but the noise precision still moves");
                break;
            }
            const double before = logML;
            // Laplace: the model's precisions together first (unless that
            // was taken back at the refresh before), judged with the steps
            // before them.
            const bool joint = laplace && jointAllowed && JointReestimate(iteration);
            if (joint)
                ++iteration;
            jointAllowed = true;
            if (!refreshed(full)) {
                jointAllowed = !joint;
                continue;
            }
            if (keepsRegression && sinceRefresh > 1 && logML < before - kFallTolerance * Scale(before)) {
                // The rank-one updates of the actions since the last refresh
                // drifted from the exact factors far enough that actions
                // chosen from them (of any kind) lowered the evidence, which
                // happens on large nearly dependent models (the errors
                // grow with the condition of the posterior precision and
                // the number of updates). Go back to that refresh and take
                // a quarter as many actions between refreshes from there;
                // the limit is relaxed again after refreshes that do not
                // fall. The fixed points are those of the same updates.
                const double fallen = logML;
                Restore();
                actionCap = std::max<uint32_t>(1, sinceRefresh / 4);
                sinceFall = 0;
                Report(2, iteration,
                       "the " + std::to_string(sinceRefresh) + " actions since the last refresh lowered the " +
                           "log marginal likelihood to " + textformat::briefNumber(fallen, 10) + ": back to " +
                           textformat::briefNumber(logML, 10) + ", at most " + std::to_string(actionCap) +
                           " actions between refreshes");
                added.clear();
                fresh = true;
                sinceRefresh = 0;
                structuralChanges = 0;
                continue;
            }
            // (After a joint re-estimate the kept state below decides; a
            // value that is not a number counts as a fall.)
            while (!joint && !added.empty() && !(logML >= before - kFallTolerance * Scale(before))) {
                // An addition was chosen from factors that had lost their
                // accuracy: take them back, the latest first, until the
                // fall is mended, and keep those candidates out.
                const double fallen = logML;
                const uint32_t j = added.back();
                added.pop_back();
                // A Laplace model may have let the candidate go
                // again before this refresh, or the refresh gone back to a
                // model without it: then there is nothing to take back.
                if (position[j] < 0)
                    continue;
                Remove(static_cast<uint32_t>(position[j]));
                unsafe[j] = 1;
                Report(2, iteration,
                       "candidate " + std::to_string(j) + " taken back and refused: adding it lowered the " +
                           "log marginal likelihood from " + textformat::briefNumber(before, 10) + " to " +
                           textformat::briefNumber(fallen, 10) + " (the posterior had lost its accuracy)");
                if (++unsafeCount > kMaxUnsafe)
                    throw SBKerror("the posterior lost its numerical accuracy " + std::to_string(unsafeCount) +
                                       " times with " + std::to_string(model.size()) +
                                       " basis functions in the model",
                                   ErrorKind::Breakdown);
                if (!refreshed(true))
                    break;
            }
            added.clear();
            fresh = true;
            sinceRefresh = 0;
            structuralChanges = 0;
            if (keepsRegression) {
                Keep();
                if (actionCap != std::numeric_limits<uint32_t>::max() && ++sinceFall >= 4) {
                    actionCap = actionCap > std::numeric_limits<uint32_t>::max() / 2 ? actionCap : actionCap * 2;
                    sinceFall = 0;
                }
            }
            if (laplace && (first >= 0 || joint || !std::isfinite(logML))) {
                if (!(logML >= kept.logML - kFallTolerance * Scale(kept.logML))) {
                    // The surrogate's steps lowered the exact value (or lost
                    // it): go back and bar the candidate whose step started
                    // them; the precisions move together again only after
                    // the next refresh.
                    const double fallen = logML;
                    Restore();
                    if (first >= 0)
                        barred[static_cast<std::size_t>(first)] = 1;
                    jointAllowed = !joint;
                    Report(2, iteration,
                           "the steps since the last refresh" + std::string(joint ? " and the joint re-estimate" : "") +
                               " lowered the log marginal likelihood to " + textformat::briefNumber(fallen, 10) +
                               ": back to " + textformat::briefNumber(logML, 10) +
                               (first >= 0 ? ", candidate " + std::to_string(first) + " barred" : std::string()));
                } else {
                    Keep();
                    std::fill(barred.begin(), barred.end(), 0);
                }
                first = -1;
            }
            Report(1, iteration,
                   "iteration " + std::to_string(iteration) + ": refresh, " + std::to_string(model.size()) +
                       " in the model, log marginal likelihood " + textformat::briefNumber(logML, 10) + ", " +
                       textformat::fixedNumber(Seconds(), 1) + " s",
                   true);
            // Only full refreshes count: the light ones' surrogate is not
            // weighted at the mode, and its steps may gain little.
            if (laplace && exactWeights) {
                if (logML > best + kFlatTolerance * Scale(best)) {
                    best = logML;
                    flat = 0;
                } else if (++flat >= kFlatRefreshes) {
                    if (EndStage(iteration)) {
                        best = logML;
                        flat = 0;
                        continue;
                    }
                    Report(1, iteration,
                           "converged: the log marginal likelihood has not risen over " +
                               std::to_string(flat) + " refreshes");
                    converged = true;
                    break;
                }
            }
            continue;
        }
        const uint32_t j = choice.candidate;
        std::string what;
        switch (choice.action) {
        case Action::Add:
            if (Aligned(j)) {
                Report(2, iteration,
                       "candidate " + std::to_string(j) + " refused: aligned with candidate " +
                           std::to_string(refusedBy[j]) + " in the model");
                continue;
            }
            Add(j, choice.alpha);
            if (laplace)
                added.clear();  // the Laplace approximation takes back the latest addition only
            added.push_back(j);
            what = "add";
            if (settings.maxRelevant > 0 && model.size() > settings.maxRelevant)
                throw SBKerror("the model holds more than " + std::to_string(settings.maxRelevant) +
                                   " basis functions: it interpolates its " + std::to_string(N) + " samples",
                               ErrorKind::Degenerate);
            break;
        case Action::Reestimate:
            Reestimate(static_cast<uint32_t>(position[j]), choice.alpha);
            what = "re-estimate";
            break;
        case Action::Delete:
            Remove(static_cast<uint32_t>(position[j]));
            what = "delete";
            break;
        case Action::None:
            break;
        }
        if (choice.action != Action::Reestimate)
            ++structuralChanges;
        if (first < 0)
            first = j;
        ++iteration;
        ++sinceRefresh;
        fresh = false;
        if (settings.estimateNoise && !laplace)
            betaChange = std::numeric_limits<double>::infinity();
        Report(1, iteration,
               "iteration " + std::to_string(iteration) + ": " + what + " " + std::to_string(j) + ", " +
                   std::to_string(model.size()) + " in the model, gain " + textformat::briefNumber(choice.gain, 4));
    }
    if (!fresh || !exactWeights)
        Refresh();
    return Result(iteration, converged);
}

SBKmodel Trainer::Result(uint32_t iterations, bool converged) const
{
    SBKmodel out;
    out.task = settings.task;
    out.kernel = kernel;
    out.dimension = data.dimension;
    out.method = "fast";
    out.iterations = iterations;
    out.converged = converged;
    out.trainingSize = N;
    out.noisePrecision = laplace ? 0.0 : beta;
    out.logMarginalLikelihood = logML;

    // Bias first, then the linear terms in feature order, then the
    // relevance vectors in training order: the candidates' order.
    std::vector<uint32_t> order(model.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return model[a] < model[b]; });
    const std::size_t K = order.size();
    out.covariance.resize(K * K);
    out.alphas.resize(K);
    for (std::size_t a = 0; a < K; ++a) {
        out.alphas[a] = alpha(order[a]);
        for (std::size_t b = 0; b < K; ++b)
            out.covariance[a * K + b] = Sigma(order[a], order[b]);
    }
    const VectorXd& weights = laplace ? modeWeights : mu;
    for (std::size_t a = 0; a < K; ++a) {
        const uint32_t candidate = model[order[a]];
        if (design.HasBias() && candidate == 0) {
            out.bias = true;
            out.biasWeight = weights(order[a]);
            continue;
        }
        if (design.IsLinear(candidate)) {
            out.linearFeatures.push_back(design.FeatureOf(candidate));
            out.linearWeights.push_back(weights(order[a]));
            continue;
        }
        const uint32_t sample = SampleOf(candidate);
        out.indices.push_back(sample);
        out.weights.push_back(weights(order[a]));
        // With statistics, data holds the centres' rows, in candidate order.
        const uint32_t row = statistics != nullptr ? candidate - (design.HasBias() ? 1u : 0u) : sample;
        const double* x = data.features + static_cast<std::size_t>(row) * data.dimension;
        out.vectors.insert(out.vectors.end(), x, x + data.dimension);
    }
    bool finite = std::isfinite(out.biasWeight) && std::isfinite(out.logMarginalLikelihood) &&
                  std::isfinite(out.noisePrecision);
    for (const std::vector<double>* part : {&out.alphas, &out.covariance, &out.weights, &out.linearWeights})
        for (double v : *part)
            finite = finite && std::isfinite(v);
    if (!finite)
        throw SBKerror("training broke down: the model holds numbers that are not finite", ErrorKind::Breakdown);
    return out;
}

} // namespace

void CheckSettings(const SequentialSettings& s)
{
    KernelFunction check(s.kernel, s.width, s.degree);
    (void)check;
    if (!(s.tolerance >= 0.0) || !std::isfinite(s.tolerance))
        throwBadSetting("tolerance", "tolerance must be a non-negative finite number");
    if (!(s.logAlphaTolerance > 0.0) || !std::isfinite(s.logAlphaTolerance))
        throwBadSetting("logAlphaTolerance", "the log alpha tolerance must be a positive finite number");
    if (!(s.alignmentTolerance > 0.0) || !(s.alignmentTolerance < 1.0))
        throwBadSetting("alignmentTolerance", "the alignment tolerance must lie between 0 and 1");
    if (!(s.initNoisePrecision >= 0.0) || !std::isfinite(s.initNoisePrecision))
        throwBadSetting("initNoisePrecision", "the initial noise precision must be positive and finite (0: automatic)");
    if (s.task == Task::Regression && !s.estimateNoise && !(s.initNoisePrecision > 0.0))
        throwBadSetting("initNoisePrecision", "a fixed noise precision must be given when it is not estimated");
}

namespace {

void CheckTrainingData(const TrainingData& data, const SequentialSettings& settings)
{
    CheckSettings(settings);
    ThreadCount();  // a bad SBK_THREADS is an error of this call, before any work
    if (data.rows == 0)
        throw SBKerror("no training samples");
    if (data.dimension == 0)
        throw SBKerror("training samples have no features");
    if (data.features == nullptr || data.targets == nullptr)
        throw SBKerror("training data without features or targets");
    CheckFeaturesFinite(data.features, data.rows, data.dimension);
    if (data.weights != nullptr)
        for (uint32_t n = 0; n < data.rows; ++n)
            if (!(data.weights[n] > 0.0) || !std::isfinite(data.weights[n]))
                throw SBKerror("the weight of sample " + std::to_string(n + 1) + " is " +
                               textformat::briefNumber(data.weights[n], 17) +
                               ": sample weights must be positive finite numbers");
    if (data.offsets != nullptr)
        for (uint32_t n = 0; n < data.rows; ++n)
            if (!std::isfinite(data.offsets[n]))
                throw SBKerror("the offset of sample " + std::to_string(n + 1) + " is " +
                               textformat::briefNumber(data.offsets[n], 17) + ": offsets must be finite numbers");
    const std::unique_ptr<Likelihood> likelihood = LikelihoodOf(settings.task);
    for (uint32_t n = 0; n < data.rows; ++n)
        likelihood->CheckTarget(n, data.targets[n]);
    likelihood->CheckTargets(data.targets, data.rows);
}

} // namespace

namespace {


SBKmodel trainOnRowStatistics(const TrainingData& data, const SequentialSettings& settings, double priorMean)
{
    StatisticsCentres centres;
    centres.indices = settings.centres;
    centres.dimension = data.dimension;
    for (uint32_t c : settings.centres) {
        if (c >= data.rows)
            throw SBKerror("centre " + std::to_string(c) + " is not a training sample (there are " +
                           std::to_string(data.rows) + ")");
        const double* x = data.features + static_cast<std::size_t>(c) * data.dimension;
        centres.features.insert(centres.features.end(), x, x + data.dimension);
    }
    const uint32_t N = data.rows;
    // The targets less the offsets, and the weights when one is not 1.
    std::vector<double> targets(data.targets, data.targets + N);
    if (data.offsets != nullptr)
        for (uint32_t n = 0; n < N; ++n)
            if (data.offsets[n] != 0.0) {
                for (uint32_t m = 0; m < N; ++m)
                    targets[m] = data.targets[m] - data.offsets[m];
                break;
            }
    const bool weighted = data.weights != nullptr &&
                          std::any_of(data.weights, data.weights + N, [](double v) { return v != 1.0; });
    const KernelFunction kernel(settings.kernel, settings.width, settings.degree);
    if (settings.task == Task::Classification) {
        const double* weights = weighted ? data.weights : nullptr;
        const LaplaceSumsAt sumsAt = [&](const std::vector<double>& w) {
            return RowLaplaceSums(data.features, N, data.dimension, data.targets, weights, centres.features.data(),
                                  static_cast<uint32_t>(settings.centres.size()), kernel, settings.bias, w,
                                  priorMean);
        };
        return TrainClassificationOnSums(sumsAt, N, centres, settings, priorMean);
    }
    const DesignStatistics statistics =
        RowStatistics(data.features, N, data.dimension, targets.data(), weighted ? data.weights : nullptr,
                      centres.features.data(), static_cast<uint32_t>(settings.centres.size()), kernel,
                      settings.bias, settings.progress);
    return TrainOnStatistics(statistics, centres, settings);
}

} // namespace

SBKmodel TrainOnStatistics(const DesignStatistics& statistics, const StatisticsCentres& centres,
                           const SequentialSettings& settings)
{
    CheckSettings(settings);
    ThreadCount();
    if (settings.task != Task::Regression)
        throw SBKerror("training on statistics is for regression only");
    if (settings.linear)
        throwBadSetting("linear", "training on the sums over the rows takes no linear terms");
    const uint32_t K = static_cast<uint32_t>(centres.indices.size());
    if (K == 0)
        throw SBKerror("statistics without centres");
    if (centres.dimension == 0 || centres.features.size() != std::size_t(K) * centres.dimension)
        throw SBKerror("the centres' features do not match their count (" + std::to_string(K) + " centres of " +
                       std::to_string(centres.dimension) + " features, " +
                       std::to_string(centres.features.size()) + " values)");
    const uint32_t C = K + (settings.bias ? 1u : 0u);
    if (statistics.candidates != C || statistics.gram.size() != std::size_t(C) * C ||
        statistics.cross.size() != C || statistics.norms.size() != C)
        throw SBKerror("the statistics are of " + std::to_string(statistics.candidates) + " candidates, but " +
                       std::to_string(K) + " centres" + (settings.bias ? " and the bias" : "") + " make " +
                       std::to_string(C));
    if (statistics.rows == 0)
        throw SBKerror("no training samples");
    for (uint32_t j = 0; j < K; ++j) {
        if (centres.indices[j] >= statistics.rows)
            throw SBKerror("centre " + std::to_string(centres.indices[j]) + " is not a training sample (there are " +
                           std::to_string(statistics.rows) + ")");
        if (j > 0 && !(centres.indices[j - 1] < centres.indices[j]))
            throw SBKerror("the centres must be distinct samples in ascending order (" +
                           std::to_string(centres.indices[j - 1]) + " before " +
                           std::to_string(centres.indices[j]) + ")");
    }
    CheckFeaturesFinite(centres.features.data(), K, centres.dimension);
    bool finite = std::isfinite(statistics.targetSquares) && std::isfinite(statistics.spread) &&
                  std::isfinite(statistics.weightSum) && std::isfinite(statistics.logWeightSum);
    for (const std::vector<double>* part : {&statistics.gram, &statistics.cross, &statistics.norms})
        for (double v : *part)
            finite = finite && std::isfinite(v);
    if (!finite)
        throw SBKerror("the statistics of the samples hold numbers that are not finite");
    const KernelFunction kernel(settings.kernel, settings.width, settings.degree);
    // The design of the centres alone: the trainer asks it only what the
    // candidates are.
    std::vector<uint32_t> all(K);
    std::iota(all.begin(), all.end(), 0u);
    const KernelDesign design(centres.features.data(), K, centres.dimension, kernel, settings.bias, 0, all);
    TrainingData data;
    data.features = centres.features.data();
    data.rows = K;
    data.dimension = centres.dimension;
    Trainer trainer(data, settings, design, &statistics, &centres);
    return trainer.Run();
}

std::size_t StatisticsTrainingBytes(uint32_t centres, bool bias)
{
    const uint32_t C = centres + (bias ? 1u : 0u);
    const std::size_t buffers = 2 * std::size_t(C) * KernelDesign::kRowBlock * sizeof(double);
    return StatisticsBytes(C) * 2 + buffers;
}

bool TrainsOnStatistics(const SequentialSettings& settings)
{
    if (settings.task != Task::Regression || settings.centres.empty() || settings.linear)
        return false;
    return StatisticsTrainingBytes(static_cast<uint32_t>(settings.centres.size()), settings.bias) <=
           settings.memoryBudget;
}

bool TrainsOnStatistics(const SequentialSettings& settings, uint32_t rows)
{
    if (settings.task != Task::Classification)
        return TrainsOnStatistics(settings);
    if (settings.centres.empty() || !settings.startVectors.empty() || settings.linear)
        return false;
    const uint32_t K = static_cast<uint32_t>(settings.centres.size());
    return StatisticsTrainingBytes(K, settings.bias) <= settings.memoryBudget &&
           KernelDesign::KernelBytes(rows, K) > settings.memoryBudget;
}

namespace {

// Classification on sums takes no offsets.
bool onSums(const TrainingData& data, const SequentialSettings& settings)
{
    if (!TrainsOnStatistics(settings, data.rows))
        return false;
    if (settings.task == Task::Classification && data.offsets != nullptr)
        for (uint32_t n = 0; n < data.rows; ++n)
            if (data.offsets[n] != 0.0)
                return false;
    return true;
}

// The prior mean these settings centre f on (0 unless centredPrior).
double priorMeanOf(const TrainingData& data, const SequentialSettings& settings)
{
    if (!settings.centredPrior || settings.task == Task::Regression)
        return 0.0;
    return PriorMean(settings.task, data.targets, data.weights, data.offsets, data.rows);
}

// The trainer on the rows, f centred on the prior mean c: c is added to
// every sample's offset, and the model keeps it.
SBKmodel trainOnRows(const TrainingData& data, const SequentialSettings& settings, const KernelDesign& design,
                     double priorMean)
{
    if (priorMean == 0.0) {
        Trainer trainer(data, settings, design);
        return trainer.Run();
    }
    std::vector<double> offsets(data.rows, priorMean);
    if (data.offsets != nullptr)
        for (uint32_t n = 0; n < data.rows; ++n)
            offsets[n] = data.offsets[n] + priorMean;
    TrainingData centred = data;
    centred.offsets = offsets.data();
    Trainer trainer(centred, settings, design);
    SBKmodel model = trainer.Run();
    model.priorMean = priorMean;
    return model;
}

} // namespace

SBKmodel TrainSequential(const TrainingData& data, const SequentialSettings& settings)
{
    CheckTrainingData(data, settings);
    const double priorMean = priorMeanOf(data, settings);
    if (onSums(data, settings))
        return trainOnRowStatistics(data, settings, priorMean);
    const KernelFunction kernel(settings.kernel, settings.width, settings.degree);
    const std::unique_ptr<KernelDesign> design =
        settings.centres.empty()
            ? std::make_unique<KernelDesign>(data.features, data.rows, data.dimension, kernel, settings.bias,
                                             settings.memoryBudget, settings.linear)
            : std::make_unique<KernelDesign>(data.features, data.rows, data.dimension, kernel, settings.bias,
                                             settings.memoryBudget, settings.centres, settings.linear);
    return trainOnRows(data, settings, *design, priorMean);
}

SBKmodel TrainSequential(const TrainingData& data, const SequentialSettings& settings, const KernelDesign& design)
{
    CheckTrainingData(data, settings);
    const KernelFunction kernel(settings.kernel, settings.width, settings.degree);
    const KernelFunction& theirs = design.Kernel();
    if (design.Rows() != data.rows || design.HasBias() != settings.bias ||
        (design.LinearCount() != 0) != settings.linear || theirs.GetName() != kernel.GetName() ||
        !(theirs.GetWidth() == kernel.GetWidth()) || !(theirs.GetDegree() == kernel.GetDegree()))
        throw SBKerror("the kernel design was built for other samples, another kernel or another bias or linear "
                       "setting");
    bool sameCentres = design.Subset() != settings.centres.empty();
    for (std::size_t j = 0; sameCentres && j < settings.centres.size(); ++j)
        sameCentres = design.SampleOf(static_cast<uint32_t>(j + design.KernelOffset())) == settings.centres[j];
    if (!sameCentres || (design.Subset() && design.Centres() != settings.centres.size()))
        throw SBKerror("the kernel design was built for other centres than the settings name");
    const double priorMean = priorMeanOf(data, settings);
    if (onSums(data, settings))
        return trainOnRowStatistics(data, settings, priorMean);
    return trainOnRows(data, settings, design, priorMean);
}

} // namespace sbk
