// Sequential sparse Bayesian learning of a softmax classifier over K
// classes whose weights share one precision alpha_m per basis function, so
// that a basis function is in the model for every class or for none (the
// shared sparsity prior of Damoulas and Girolami, "Probabilistic multi-class
// multi-kernel learning", Bioinformatics 2008; the sequential form of
// Psorakis, Damoulas and Girolami, "Multiclass relevance vector machines:
// sparsity and accuracy", IEEE Trans. Neural Networks 2010).
//
// The likelihood is sum_n w_n log p_{n, t_n} with p_n = softmax(Phi_n W),
// W the M x K weights. The posterior is the Laplace approximation at the
// mode of the penalised log-likelihood, with the softmax Hessian
// replaced by its K diagonal blocks H_k = Phi^T B_k Phi + A, B_k =
// diag(w_n p_nk (1 - p_nk)): the exact curvature of each class's weights
// with the others held, which follows each sample's confidence, where
// Boehning's bound (1/2)(I - 11^T / K) is the same for every sample and
// overstates the curvature of the confident ones many times over. (The
// papers above avoid the choice through a probit link with latent
// Gaussians of unit variance, whose factors s_m are then equal for all
// classes; under the softmax they are not.) With the blocks, the evidence
// is the sum over the classes of K Gaussian surrogates, class k's with
// weights B_k and targets Phi W_k + B_k^-1 (t_k - p_k), all sharing alpha:
//   log p(t | alpha) ~ sum_n w_n log p_{n,t_n} - 1/2 sum_k W_k^T A W_k
//                      + K/2 sum_m log alpha_m - 1/2 sum_k log |H_k|.
// Each class keeps the sequential trainer's quantities of its surrogate
// (G_k, d_k, S_k, Q_k, Sigma_k, mu_k), and the part of the evidence that
// depends on alpha_m is the sum over the classes of the one-output terms,
// maximised over the shared alpha_m by BestSharedPrecision. An action (add,
// re-estimate, delete) changes every class's posterior by the rank-one
// formulas, so a step costs K times a one-output step; a refresh finds the
// mode again (Newton with step halving on the penalised log-likelihood,
// its systems solved by conjugate gradients preconditioned with the
// diagonal blocks; see FindMode) and makes one pass over the kernel matrix
// per class.
//
// The flow is the sequential trainer's classification: refreshes after a
// number of actions or as soon as none gains, convergence declared only just
// after a refresh, a refresh that lowers the exact evidence sends training
// back to the state before those steps with the candidate that started
// them barred, and a few refreshes in a row without a rise end training.
// Once training ends, the model's evidence is taken again with the whole
// Hessian (FullEvidence): the blocks' determinant overstates the
// curvature by an amount that changes with the width, which misleads a
// comparison of widths.
//
// Every sum has a fixed order, and each class or candidate is computed by
// one thread: the same bits on any thread count.
#include "sbk/sequential/MultinomialTrainer.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/TextFormat.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/KernelDesign.h"

namespace sbk {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kInfinity = std::numeric_limits<double>::infinity();

// Refresh after this many actions at least, or half the model's size when
// that is more: a refresh makes K passes over the kernel matrix with M + 1
// vectors each, and on digits (80 basis functions, 10 classes) it took two
// thirds of the time at 20; at M / 2 the whole training took 0.6 to 0.75
// of the time, to the same evidence within 1e-4 relative.
const uint32_t kRefreshInterval = 20;
const uint32_t kRefreshShare = 2;
const uint32_t kFlatRefreshes = 3;
const double kFlatTolerance = 1e-6;
const double kFallTolerance = 1e-7;
// Newton steps per mode search, halvings per step, and the relative size
// of the largest step at which the mode is reached; conjugate-gradient
// iterations per Newton system at most, and the residual, relative to the
// gradient, at which they stop: an inexact Newton step, each cutting the
// gradient by about that factor, costs far fewer products with the
// Hessian than a system solved to the rounding.
const int kMaxNewton = 50;
const int kMaxConjugate = 200;
const double kSolveTolerance = 1e-4;
const int kMaxHalvings = 40;
const double kModeTolerance = 1e-11;
// Iterations of the shared precision's search, and how far beyond the
// largest one-class optimum (in log alpha) it looks when a class's term
// rises for ever.
const int kMaxShared = 100;
const double kLogAlphaReach = 40.0;
// The step of that grid in log alpha.
const double kGridStep = 0.5;
// Candidates whose actions one thread weighs at least.
const uint32_t kChooseBlock = 512;

// sum_k [s_k^2 - alpha theta_k] / (alpha + s_k)^2 with theta = q^2 - s: the
// derivative of 2 l in log alpha, and its own derivative in log alpha.
void sharedSlope(const double* s, const double* q, uint32_t K, double alpha, double& h, double& dh)
{
    h = 0.0;
    dh = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        const double theta = q[k] * q[k] - s[k];
        const double a = alpha + s[k];
        h += (s[k] * s[k] - alpha * theta) / (a * a);
        dh += alpha * (alpha * theta - theta * s[k] - 2.0 * s[k] * s[k]) / (a * a * a);
    }
}

// log sum exp of K values, shifted by the largest so that nothing overflows.
double logSumExp(const double* a, uint32_t K)
{
    double top = a[0];
    for (uint32_t k = 1; k < K; ++k)
        top = std::max(top, a[k]);
    double sum = 0.0;
    for (uint32_t k = 0; k < K; ++k)
        sum += std::exp(a[k] - top);
    return top + std::log(sum);
}

// Phi^T diag(b) Phi + diag(alpha): a blocked product with a fixed order of
// its sums.
MatrixXd weightedGram(const MatrixXd& phi, const VectorXd& b, const VectorXd& alpha)
{
    const Eigen::Index N = phi.rows(), M = phi.cols();
    const MatrixXd weighted = b.asDiagonal() * phi;
    MatrixXd H(M, M);
    CrossProducts(phi.data(), N, M, weighted.data(), N, M, N, H.data(), M);
    for (Eigen::Index m = 0; m < M; ++m)
        H(m, m) += alpha(m);
    for (Eigen::Index a = 0; a < M; ++a)
        for (Eigen::Index c = a + 1; c < M; ++c)
            H(c, a) = H(a, c);
    return H;
}

// phi^T v for the N x M matrix phi, each a fixed-order sum.
VectorXd transposedTimes(const MatrixXd& phi, const VectorXd& v)
{
    VectorXd out(phi.cols());
    for (Eigen::Index m = 0; m < phi.cols(); ++m)
        out(m) = OrderedDot(phi.col(m).data(), v.data(), static_cast<std::size_t>(phi.rows()));
    return out;
}

// phi x for the N x M matrix phi: each output summed over m in order.
VectorXd times(const MatrixXd& phi, const VectorXd& x)
{
    VectorXd out = VectorXd::Zero(phi.rows());
    for (Eigen::Index m = 0; m < phi.cols(); ++m)
        for (Eigen::Index n = 0; n < phi.rows(); ++n)
            out(n) += phi(n, m) * x(m);
    return out;
}

// M x M matrix times vector, each output summed in order.
VectorXd smallTimes(const MatrixXd& A, const VectorXd& x)
{
    VectorXd out = VectorXd::Zero(A.rows());
    for (Eigen::Index m = 0; m < A.cols(); ++m)
        for (Eigen::Index a = 0; a < A.rows(); ++a)
            out(a) += A(a, m) * x(m);
    return out;
}

// An upper bound of l(alpha) over every alpha: each class's term at its own
// optimum, where it has one (a term without one is negative everywhere).
double sharedBound(const double* s, const double* q, uint32_t K)
{
    double bound = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        const double x = q[k] * q[k] / s[k];
        if (x > 1.0)
            bound += 0.5 * ((x - 1.0) - std::log(x));
    }
    return bound;
}

enum class Action { None, Add, Reestimate, Delete };

struct Choice {
    Action action = Action::None;
    uint32_t candidate = 0;
    double gain = 0.0;
    double alpha = 0.0;
};

// The surrogate of one class.
struct ClassPart {
    MatrixXd G;       // C x M: phi_j^T B_k phi_m
    VectorXd d;       // C: phi_j^T B_k phi_j
    MatrixXd Sigma;   // M x M
    VectorXd mu;      // M
    VectorXd S, Q;    // C
};

// What training changes, kept whole for a return to it.
struct State {
    std::vector<uint32_t> model;     // candidate of each model position
    std::vector<int32_t> position;   // model position of each candidate, or -1
    std::vector<int64_t> refusedBy;  // the model candidate a refused one is aligned with, or -1
    MatrixXd phi;                    // N x M
    VectorXd alpha;                  // M
    MatrixXd mode;                   // M x K: the weights at the mode
    MatrixXd b;                      // N x K: the surrogates' weights B_k
    std::vector<ClassPart> parts;    // K
    double logML = 0.0;
};

class Trainer {
public:
    Trainer(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings,
            const KernelDesign& design);
    MultinomialModel Run();

private:
    void Refresh();
    double FullEvidence() const;
    double ModeProbabilities(MatrixXd& a, MatrixXd& p) const;
    void FindMode();
    void Factors(ClassPart& part, const VectorXd& r, double& logDet) const;
    Choice Choose() const;
    Choice ChooseAmong(uint32_t j0, uint32_t j1) const;
    bool Aligned(uint32_t candidate);
    void Columns(uint32_t candidate, std::vector<VectorXd>& g);
    void Add(uint32_t candidate, double alpha);
    void Reestimate(uint32_t position, double alpha);
    void Remove(uint32_t position);
    void Downdate(uint32_t position, const std::vector<double>& kappa);
    MultinomialModel Result(uint32_t iterations, bool converged) const;
    void Report(int level, uint32_t iteration, const std::string& message, bool exact = false) const;

    const TrainingData& data;
    const uint32_t K;
    const MultinomialSettings& settings;
    const KernelDesign& design;
    const uint32_t N;
    const uint32_t C;
    std::vector<uint32_t> label;
    VectorXd w;  // sample weights (1 when none)

    State state;
    State kept;
    std::vector<char> barred;
    // The columns of candidates that left the model since the last
    // refresh, valid while the weighting is.
    std::map<uint32_t, std::vector<VectorXd>> cache;
    std::chrono::steady_clock::time_point start;
};

Trainer::Trainer(const TrainingData& data_, uint32_t classes, const MultinomialSettings& settings_,
                 const KernelDesign& design_)
    : data(data_), K(classes), settings(settings_), design(design_), N(data_.rows), C(design_.Candidates()),
      label(data_.rows), w(VectorXd::Ones(data_.rows))
{
    for (uint32_t n = 0; n < N; ++n) {
        label[n] = static_cast<uint32_t>(data.targets[n]);
        if (data.weights != nullptr)
            w(n) = data.weights[n];
    }
    state.position.assign(C, -1);
    state.refusedBy.assign(C, -1);
    state.phi.resize(N, 0);
    state.alpha.resize(0);
    state.mode.resize(0, K);
    state.parts.resize(K);
    barred.assign(C, 0);
}

void Trainer::Report(int level, uint32_t iteration, const std::string& message, bool exact) const
{
    if (!settings.progress)
        return;
    Progress p;
    p.level = level;
    p.iteration = iteration;
    p.relevant = static_cast<uint32_t>(state.model.size());
    p.logMarginalLikelihood = state.logML;
    p.exact = exact;
    p.message = message;
    settings.progress(p);
}

// The probabilities of every sample and class from the outputs a (N x K).
void softmaxRows(const MatrixXd& a, MatrixXd& p)
{
    const Eigen::Index N = a.rows(), K = a.cols();
    p.resize(N, K);
    std::vector<double> row(static_cast<std::size_t>(K));
    for (Eigen::Index n = 0; n < N; ++n) {
        for (Eigen::Index k = 0; k < K; ++k)
            row[k] = a(n, k);
        const double lse = logSumExp(row.data(), static_cast<uint32_t>(K));
        for (Eigen::Index k = 0; k < K; ++k)
            p(n, k) = std::exp(row[k] - lse);
    }
}

// phi V for the N x M matrix phi (given as its transpose phiT, whose
// columns are phi's rows) and an M x K matrix V: blocked fixed-order sums.
MatrixXd timesMany(const MatrixXd& phiT, const MatrixXd& V)
{
    const Eigen::Index M = phiT.rows(), N = phiT.cols(), K = V.cols();
    MatrixXd out(K, N);  // row-major N x K
    CrossProducts(phiT.data(), static_cast<std::size_t>(M), static_cast<std::size_t>(N), V.data(),
                  static_cast<std::size_t>(M), static_cast<std::size_t>(K), static_cast<std::size_t>(M), out.data(),
                  static_cast<std::size_t>(K));
    return out.transpose();
}

// phi^T Z for the N x M matrix phi and an N x K matrix Z.
MatrixXd transposedTimesMany(const MatrixXd& phi, const MatrixXd& Z)
{
    const Eigen::Index N = phi.rows(), M = phi.cols(), K = Z.cols();
    MatrixXd out(K, M);  // row-major M x K
    CrossProducts(phi.data(), static_cast<std::size_t>(N), static_cast<std::size_t>(M), Z.data(),
                  static_cast<std::size_t>(N), static_cast<std::size_t>(K), static_cast<std::size_t>(N), out.data(),
                  static_cast<std::size_t>(K));
    return out.transpose();
}

// sum of the elementwise products of two matrices of one shape, in order.
double inner(const MatrixXd& x, const MatrixXd& y)
{
    return OrderedDot(x.data(), y.data(), static_cast<std::size_t>(x.size()));
}

// The mode of the penalised log-likelihood
//   J(W) = sum_n w_n (logsumexp(a_n) - a_{n,t_n}) + 1/2 sum_k W_k^T A W_k,  a = Phi W,
// by Newton's method with step halving. The Newton system of the full
// softmax Hessian is solved by conjugate gradients preconditioned with its
// diagonal blocks Phi^T B_k Phi + A (each factorised once per step): a
// product with the full Hessian costs O(N M K), and the blocks alone would
// converge slowly along the directions the likelihood does not see (the
// same change of every class's scores), which only the prior curbs.
void Trainer::FindMode()
{
    const Eigen::Index M = static_cast<Eigen::Index>(state.model.size());
    const MatrixXd& phi = state.phi;
    const VectorXd& alpha = state.alpha;
    MatrixXd W = state.mode;
    if (W.rows() != M)
        W = MatrixXd::Zero(M, K);
    const MatrixXd phiT = phi.transpose();
    auto outputs = [&](const MatrixXd& weights) { return timesMany(phiT, weights); };
    auto objective = [&](const MatrixXd& out, const MatrixXd& weights) {
        double J = 0.0;
        std::vector<double> row(K);
        for (uint32_t n = 0; n < N; ++n) {
            for (uint32_t k = 0; k < K; ++k)
                row[k] = out(n, k);
            J += w(n) * (logSumExp(row.data(), K) - row[label[n]]);
        }
        for (uint32_t k = 0; k < K; ++k)
            for (Eigen::Index m = 0; m < M; ++m)
                J += 0.5 * alpha(m) * (weights(m, k) * weights(m, k));
        return J;
    };
    MatrixXd a = outputs(W);
    double J = objective(a, W);
    MatrixXd p;
    std::vector<Eigen::LLT<MatrixXd>> blocks(K);
    for (int it = 0; it < kMaxNewton && M > 0; ++it) {
        softmaxRows(a, p);
        MatrixXd gradient(M, K);
        for (uint32_t k = 0; k < K; ++k) {
            VectorXd residual(N), b(N);
            for (uint32_t n = 0; n < N; ++n) {
                residual(n) = w(n) * ((label[n] == k ? 1.0 : 0.0) - p(n, k));
                b(n) = w(n) * (p(n, k) * (1.0 - p(n, k)));
            }
            gradient.col(k) = transposedTimes(phi, residual);
            for (Eigen::Index m = 0; m < M; ++m)
                gradient(m, k) -= alpha(m) * W(m, k);
            blocks[k].compute(weightedGram(phi, b, alpha));
            if (blocks[k].info() != Eigen::Success)
                throw SBKerror("the Hessian at the posterior mode is not positive definite", ErrorKind::Breakdown);
        }
        // The Hessian times V (M x K): Phi^T of w_n (diag(p_n) - p_n p_n^T) (Phi V)_n, plus A V.
        auto hessianTimes = [&](const MatrixXd& V) {
            const MatrixXd U = outputs(V);
            MatrixXd Z(N, K);
            for (uint32_t n = 0; n < N; ++n) {
                double mean = 0.0;
                for (uint32_t k = 0; k < K; ++k)
                    mean += p(n, k) * U(n, k);
                for (uint32_t k = 0; k < K; ++k)
                    Z(n, k) = w(n) * (p(n, k) * (U(n, k) - mean));
            }
            MatrixXd out = transposedTimesMany(phi, Z);
            for (uint32_t k = 0; k < K; ++k)
                for (Eigen::Index m = 0; m < M; ++m)
                    out(m, k) += alpha(m) * V(m, k);
            return out;
        };
        auto precondition = [&](const MatrixXd& R) {
            MatrixXd out(M, K);
            for (uint32_t k = 0; k < K; ++k)
                out.col(k) = blocks[k].solve(VectorXd(R.col(k)));
            return out;
        };
        MatrixXd step = MatrixXd::Zero(M, K);
        MatrixXd r = gradient;
        MatrixXd z = precondition(r);
        MatrixXd direction = z;
        double rz = inner(r, z);
        const double target = kSolveTolerance * kSolveTolerance * inner(gradient, gradient);
        for (int cg = 0; cg < kMaxConjugate && rz > 0.0; ++cg) {
            const MatrixXd Hd = hessianTimes(direction);
            const double curvature = inner(direction, Hd);
            if (!(curvature > 0.0))
                break;
            const double length = rz / curvature;
            step += length * direction;
            r -= length * Hd;
            if (!(inner(r, r) > target))
                break;
            z = precondition(r);
            const double next = inner(r, z);
            direction = z + (next / rz) * direction;
            rz = next;
        }
        if (it == 0 && step.cwiseAbs().maxCoeff() == 0.0)
            break;
        const MatrixXd change = outputs(step);
        double lambda = 1.0;
        bool accepted = false;
        for (int h = 0; h < kMaxHalvings; ++h, lambda *= 0.5) {
            const MatrixXd trialW = W + lambda * step;
            const MatrixXd trialA = a + lambda * change;
            const double trialJ = objective(trialA, trialW);
            if (trialJ <= J) {
                accepted = true;
                W = trialW;
                a = trialA;
                J = trialJ;
                break;
            }
        }
        if (!accepted || lambda * step.cwiseAbs().maxCoeff() <= kModeTolerance * (1.0 + W.cwiseAbs().maxCoeff()))
            break;
    }
    state.mode = W;
    // The surrogates' weights at the mode, from the outputs recomputed
    // from the weights (not the running sums of the steps).
    softmaxRows(outputs(W), p);
    state.b.resize(N, K);
    for (uint32_t k = 0; k < K; ++k)
        for (uint32_t n = 0; n < N; ++n)
            state.b(n, k) = w(n) * (p(n, k) * (1.0 - p(n, k)));
}

// Sigma, mu, S and Q of one class from its G, d and r = Phi^T B_k t^_k, and
// log |H_k|.
void Trainer::Factors(ClassPart& part, const VectorXd& r, double& logDet) const
{
    const std::vector<uint32_t>& model = state.model;
    const Eigen::Index M = static_cast<Eigen::Index>(model.size());
    MatrixXd H(M, M);
    for (Eigen::Index a = 0; a < M; ++a)
        for (Eigen::Index c = 0; c < M; ++c)
            H(a, c) = part.G(model[std::max(a, c)], std::min(a, c));
    for (Eigen::Index m = 0; m < M; ++m)
        H(m, m) += state.alpha(m);
    Eigen::LLT<MatrixXd> factor(H);
    if (factor.info() != Eigen::Success)
        throw SBKerror("the posterior precision of the " + std::to_string(M) +
                           " basis functions in the model is not positive definite",
                       ErrorKind::Breakdown);
    part.Sigma = factor.solve(MatrixXd::Identity(M, M));
    part.Sigma = (0.5 * (part.Sigma + part.Sigma.transpose())).eval();
    VectorXd rM(M);
    for (Eigen::Index m = 0; m < M; ++m)
        rM(m) = r(model[m]);
    part.mu = smallTimes(part.Sigma, rM);
    part.S = part.d;
    part.Q = r;
    for (Eigen::Index m = 0; m < M; ++m) {
        // S_j -= sum_m G(j, m) (Sigma G_j^T)_m: row j of G Sigma, summed in order.
        const VectorXd gs = part.G * part.Sigma.col(m);
        for (uint32_t j = 0; j < C; ++j) {
            part.S(j) -= gs(j) * part.G(j, m);
            part.Q(j) -= part.G(j, m) * part.mu(m);
        }
    }
    logDet = 0.0;
    for (Eigen::Index m = 0; m < M; ++m)
        logDet += 2.0 * std::log(factor.matrixLLT()(m, m));
}

// The outputs a (N x K) at the mode, the probabilities p of every sample
// and class there, and the weighted log likelihood.
double Trainer::ModeProbabilities(MatrixXd& a, MatrixXd& p) const
{
    a.resize(N, K);
    for (uint32_t k = 0; k < K; ++k)
        a.col(k) = times(state.phi, state.mode.col(k));
    p.resize(N, K);
    double logLik = 0.0;
    std::vector<double> row(K);
    for (uint32_t n = 0; n < N; ++n) {
        for (uint32_t k = 0; k < K; ++k)
            row[k] = a(n, k);
        const double lse = logSumExp(row.data(), K);
        for (uint32_t k = 0; k < K; ++k)
            p(n, k) = std::exp(row[k] - lse);
        logLik += w(n) * (row[label[n]] - lse);
    }
    return logLik;
}

void Trainer::Refresh()
{
    FindMode();
    cache.clear();
    const Eigen::Index M = static_cast<Eigen::Index>(state.model.size());
    // Probabilities at the mode, for u_k = B_k a_k + w (t_k - p_k).
    MatrixXd a, p;
    const double logLik = ModeProbabilities(a, p);
    // One pass over the kernel matrix per class: Phi^T (B_k phi_m) for the
    // model, Phi^T u_k and the B_k-weighted norms.
    std::vector<VectorXd> r(K);
    for (uint32_t k = 0; k < K; ++k) {
        ClassPart& part = state.parts[k];
        const Eigen::Index V = M + 1;
        MatrixXd vectors(N, V);
        const VectorXd bk = state.b.col(k);
        for (Eigen::Index m = 0; m < M; ++m)
            vectors.col(m) = bk.cwiseProduct(state.phi.col(m));
        for (uint32_t n = 0; n < N; ++n)
            vectors(n, M) = bk(n) * a(n, k) + w(n) * ((label[n] == k ? 1.0 : 0.0) - p(n, k));
        std::vector<double> out(static_cast<std::size_t>(C) * V);
        part.d.resize(C);
        design.Products(vectors.data(), static_cast<uint32_t>(V), out.data(), bk.data(), part.d.data());
        part.G.resize(C, M);
        r[k].resize(C);
        for (uint32_t j = 0; j < C; ++j) {
            for (Eigen::Index m = 0; m < M; ++m)
                part.G(j, m) = out[static_cast<std::size_t>(j) * V + m];
            r[k](j) = out[static_cast<std::size_t>(j) * V + M];
        }
    }
    std::vector<double> logDet(K, 0.0);
    std::vector<std::string> failure(K);
    ParallelFor(0, K, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            try {
                Factors(state.parts[k], r[k], logDet[k]);
            } catch (const SBKerror& e) {
                failure[k] = e.what();
            }
        }
    });
    for (uint32_t k = 0; k < K; ++k)
        if (!failure[k].empty())
            throw SBKerror(failure[k], ErrorKind::Breakdown);
    double logAlpha = 0.0, penalty = 0.0, logDetSum = 0.0;
    for (Eigen::Index m = 0; m < M; ++m)
        logAlpha += std::log(state.alpha(m));
    for (uint32_t k = 0; k < K; ++k) {
        for (Eigen::Index m = 0; m < M; ++m)
            penalty += state.alpha(m) * (state.mode(m, k) * state.mode(m, k));
        logDetSum += logDet[k];
    }
    state.logML = logLik - 0.5 * penalty + 0.5 * static_cast<double>(K) * logAlpha - 0.5 * logDetSum;
}

Choice Trainer::Choose() const
{
    const uint32_t blocks = (C + kChooseBlock - 1) / kChooseBlock;
    std::vector<Choice> found(blocks);
    ParallelFor(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            const uint32_t j0 = static_cast<uint32_t>(b) * kChooseBlock;
            found[b] = ChooseAmong(j0, std::min(C, j0 + kChooseBlock));
        }
    });
    Choice best;
    for (const Choice& c : found)
        if (c.gain > best.gain)
            best = c;
    return best;
}

Choice Trainer::ChooseAmong(uint32_t j0, uint32_t j1) const
{
    Choice best;
    const double tol = settings.tolerance;
    std::vector<double> s(K), q(K);
    for (uint32_t j = j0; j < j1; ++j) {
        if (barred[j])
            continue;
        const int32_t m = state.position[j];
        bool usable = true;
        if (m < 0) {
            if (state.refusedBy[j] >= 0)
                continue;
            for (uint32_t k = 0; k < K && usable; ++k) {
                s[k] = state.parts[k].S(j);
                q[k] = state.parts[k].Q(j);
                usable = s[k] > 0.0;
            }
            // No gain can beat the best so far when the bound does not:
            // the search is skipped, the choice the same.
            if (!usable || !(sharedBound(s.data(), q.data(), K) > std::max(tol, best.gain)))
                continue;
            const SharedPrecision found = BestSharedPrecision(s.data(), q.data(), K, std::max(tol, best.gain));
            if (std::isfinite(found.alpha) && found.value > tol && found.value > best.gain) {
                best.action = Action::Add;
                best.candidate = j;
                best.gain = found.value;
                best.alpha = found.alpha;
            }
            continue;
        }
        const double a = state.alpha(m);
        for (uint32_t k = 0; k < K && usable; ++k) {
            const double Sk = state.parts[k].S(j), Qk = state.parts[k].Q(j);
            const double denominator = a - Sk;
            usable = denominator > 0.0 && Sk > 0.0;
            s[k] = a * Sk / denominator;
            q[k] = a * Qk / denominator;
        }
        if (!usable)
            continue;
        const double now = SharedPrecisionTerm(s.data(), q.data(), K, a);
        // Either action gains at most the bound less the present value.
        if (!(sharedBound(s.data(), q.data(), K) - now > std::max(tol, best.gain)))
            continue;
        const SharedPrecision found = BestSharedPrecision(s.data(), q.data(), K);
        if (std::isfinite(found.alpha)) {
            const double gain = found.value - now;
            const double logChange = std::fabs(std::log(found.alpha) - std::log(a));
            if (logChange >= settings.logAlphaTolerance && gain > tol && gain > best.gain) {
                best.action = Action::Reestimate;
                best.candidate = j;
                best.gain = gain;
                best.alpha = found.alpha;
            }
        } else {
            const double gain = -now;
            if (gain > tol && gain > best.gain) {
                best.action = Action::Delete;
                best.candidate = j;
                best.gain = gain;
            }
        }
    }
    return best;
}

// Refused when its basis vector is numerically parallel, in the weighting of
// any class, to one in the model: that class's posterior would be singular.
bool Trainer::Aligned(uint32_t candidate)
{
    const double limit = 1.0 - settings.alignmentTolerance;
    for (std::size_t m = 0; m < state.model.size(); ++m)
        for (uint32_t k = 0; k < K; ++k) {
            const ClassPart& part = state.parts[k];
            const double g = part.G(candidate, static_cast<Eigen::Index>(m));
            if ((g * g) / (part.d(candidate) * part.d(state.model[m])) > limit) {
                state.refusedBy[candidate] = state.model[m];
                return true;
            }
        }
    return false;
}

// g[k] = Phi^T B_k phi_candidate for every class: one pass with K vectors,
// or the columns kept from its deletion.
void Trainer::Columns(uint32_t candidate, std::vector<VectorXd>& g)
{
    const auto found = cache.find(candidate);
    if (found != cache.end()) {
        g = found->second;
        return;
    }
    VectorXd column(N);
    design.Column(candidate, column.data());
    MatrixXd vectors(N, K);
    for (uint32_t k = 0; k < K; ++k)
        vectors.col(k) = column.cwiseProduct(state.b.col(k));
    std::vector<double> out(static_cast<std::size_t>(C) * K);
    design.Products(vectors.data(), K, out.data(), nullptr, nullptr);
    g.assign(K, VectorXd(C));
    for (uint32_t j = 0; j < C; ++j)
        for (uint32_t k = 0; k < K; ++k)
            g[k](j) = out[static_cast<std::size_t>(j) * K + k];
}

void Trainer::Add(uint32_t candidate, double newAlpha)
{
    const Eigen::Index M = static_cast<Eigen::Index>(state.model.size());
    std::vector<VectorXd> g;
    Columns(candidate, g);
    VectorXd column(N);
    design.Column(candidate, column.data());
    ParallelFor(0, K, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            ClassPart& part = state.parts[k];
            const double Sii = 1.0 / (newAlpha + part.S(candidate));
            const double mui = Sii * part.Q(candidate);
            VectorXd c(M);
            for (Eigen::Index m = 0; m < M; ++m)
                c(m) = part.G(candidate, m);
            const VectorXd s = smallTimes(part.Sigma, c);
            VectorXd e = g[k];
            for (Eigen::Index m = 0; m < M; ++m)
                for (uint32_t j = 0; j < C; ++j)
                    e(j) -= part.G(j, m) * s(m);
            for (uint32_t j = 0; j < C; ++j) {
                part.S(j) -= Sii * (e(j) * e(j));
                part.Q(j) -= mui * e(j);
            }
            MatrixXd next(M + 1, M + 1);
            for (Eigen::Index a = 0; a < M; ++a) {
                for (Eigen::Index b = 0; b < M; ++b)
                    next(a, b) = part.Sigma(a, b) + Sii * (s(a) * s(b));
                next(a, M) = -Sii * s(a);
                next(M, a) = -Sii * s(a);
            }
            next(M, M) = Sii;
            part.Sigma.swap(next);
            VectorXd mu(M + 1);
            for (Eigen::Index a = 0; a < M; ++a)
                mu(a) = part.mu(a) - mui * s(a);
            mu(M) = mui;
            part.mu.swap(mu);
            part.G.conservativeResize(Eigen::NoChange, M + 1);
            part.G.col(M) = g[k];
        }
    });
    state.alpha.conservativeResize(M + 1);
    state.alpha(M) = newAlpha;
    state.phi.conservativeResize(Eigen::NoChange, M + 1);
    state.phi.col(M) = column;
    state.mode.conservativeResize(M + 1, Eigen::NoChange);
    state.mode.row(M).setZero();
    state.position[candidate] = static_cast<int32_t>(M);
    state.model.push_back(candidate);
}

// The rank-one change of each class's posterior when the precision at a
// model position grows so that kappa_k = 1 / (Sigma_k,pp + 1 / (new - old)).
void Trainer::Downdate(uint32_t p, const std::vector<double>& kappa)
{
    ParallelFor(0, K, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            ClassPart& part = state.parts[k];
            const VectorXd column = part.Sigma.col(p);
            const double mup = part.mu(p);
            const Eigen::Index M = part.Sigma.rows();
            VectorXd e = VectorXd::Zero(C);
            for (Eigen::Index m = 0; m < M; ++m)
                for (uint32_t j = 0; j < C; ++j)
                    e(j) += part.G(j, m) * column(m);
            for (uint32_t j = 0; j < C; ++j) {
                part.S(j) += kappa[k] * (e(j) * e(j));
                part.Q(j) += (kappa[k] * mup) * e(j);
            }
            for (Eigen::Index a = 0; a < M; ++a) {
                for (Eigen::Index b = 0; b < M; ++b)
                    part.Sigma(a, b) -= kappa[k] * (column(a) * column(b));
                part.mu(a) -= (kappa[k] * mup) * column(a);
            }
        }
    });
}

void Trainer::Reestimate(uint32_t p, double newAlpha)
{
    std::vector<double> kappa(K);
    for (uint32_t k = 0; k < K; ++k)
        kappa[k] = 1.0 / (state.parts[k].Sigma(p, p) + 1.0 / (newAlpha - state.alpha(p)));
    Downdate(p, kappa);
    state.alpha(p) = newAlpha;
}

void Trainer::Remove(uint32_t p)
{
    std::vector<double> kappa(K);
    for (uint32_t k = 0; k < K; ++k)
        kappa[k] = 1.0 / state.parts[k].Sigma(p, p);
    Downdate(p, kappa);
    const Eigen::Index M = static_cast<Eigen::Index>(state.model.size());
    const uint32_t candidate = state.model[p];
    std::vector<VectorXd> columns(K);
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
    auto dropBoth = [&](MatrixXd& A) {
        MatrixXd next(M - 1, M - 1);
        for (Eigen::Index a = 0, ra = 0; a < M; ++a) {
            if (a == p)
                continue;
            for (Eigen::Index b = 0, cb = 0; b < M; ++b)
                if (b != p)
                    next(ra, cb++) = A(a, b);
            ++ra;
        }
        A.swap(next);
    };
    for (uint32_t k = 0; k < K; ++k) {
        ClassPart& part = state.parts[k];
        columns[k] = part.G.col(p);
        dropColumn(part.G);
        dropIndex(part.mu);
        dropBoth(part.Sigma);
    }
    cache[candidate] = std::move(columns);
    dropIndex(state.alpha);
    dropColumn(state.phi);
    for (Eigen::Index m = p; m + 1 < M; ++m)
        state.mode.row(m) = state.mode.row(m + 1);
    state.mode.conservativeResize(M - 1, Eigen::NoChange);
    state.model.erase(state.model.begin() + p);
    state.position[candidate] = -1;
    for (std::size_t m = p; m < state.model.size(); ++m)
        state.position[state.model[m]] = static_cast<int32_t>(m);
    for (uint32_t j = 0; j < C; ++j)
        if (state.refusedBy[j] == candidate)
            state.refusedBy[j] = -1;
}

MultinomialModel Trainer::Run()
{
    start = std::chrono::steady_clock::now();
    Refresh();
    if (design.HasBias()) {
        std::vector<double> s(K), q(K);
        bool usable = true;
        for (uint32_t k = 0; k < K; ++k) {
            s[k] = state.parts[k].S(0);
            q[k] = state.parts[k].Q(0);
            usable = usable && s[k] > 0.0;
        }
        if (usable) {
            const SharedPrecision found = BestSharedPrecision(s.data(), q.data(), K);
            if (std::isfinite(found.alpha) && found.value > 0.0) {
                Add(0, found.alpha);
                Refresh();
            }
        }
    }
    Report(1, 0, "start: " + std::to_string(state.model.size()) + " in the model, log marginal likelihood " +
                     textformat::briefNumber(state.logML, 10), true);
    kept = state;
    int64_t first = -1;  // the candidate of the first action since the kept state
    uint32_t iteration = 0, sinceRefresh = 0, flat = 0;
    bool fresh = true, converged = false;
    double best = state.logML;
    while (true) {
        const Choice choice = Choose();
        if (choice.action == Action::None && fresh) {
            converged = true;
            break;
        }
        if (iteration >= settings.maxIterations)
            break;
        if (choice.action == Action::None || sinceRefresh >= std::max<uint32_t>(kRefreshInterval, static_cast<uint32_t>(state.model.size()) / kRefreshShare)) {
            Refresh();
            fresh = true;
            sinceRefresh = 0;
            if (first >= 0) {
                if (state.logML < kept.logML - kFallTolerance * (1.0 + std::fabs(kept.logML))) {
                    const double fallen = state.logML;
                    state = kept;
                    cache.clear();
                    barred[static_cast<std::size_t>(first)] = 1;
                    Report(2, iteration,
                           "the steps since the last refresh lowered the log marginal likelihood to " +
                               textformat::briefNumber(fallen, 10) + ": back to " +
                               textformat::briefNumber(state.logML, 10) + ", candidate " + std::to_string(first) +
                               " barred");
                } else {
                    kept = state;
                    std::fill(barred.begin(), barred.end(), 0);
                }
                first = -1;
            }
            Report(1, iteration,
                   "iteration " + std::to_string(iteration) + ": refresh, " + std::to_string(state.model.size()) +
                       " in the model, log marginal likelihood " + textformat::briefNumber(state.logML, 10) +
                       ", " + textformat::fixedNumber(std::chrono::duration<double>(
                                                          std::chrono::steady_clock::now() - start).count(), 1) +
                       " s",
                   true);
            if (state.logML > best + kFlatTolerance * (1.0 + std::fabs(best))) {
                best = state.logML;
                flat = 0;
            } else if (++flat >= kFlatRefreshes) {
                Report(1, iteration,
                       "converged: the log marginal likelihood has not risen over " + std::to_string(flat) +
                           " refreshes");
                converged = true;
                break;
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
                           std::to_string(state.refusedBy[j]) + " in the model");
                continue;
            }
            Add(j, choice.alpha);
            what = "add";
            if (settings.maxRelevant > 0 && state.model.size() > settings.maxRelevant)
                throw SBKerror("the model holds more than " + std::to_string(settings.maxRelevant) +
                                   " basis functions: it interpolates its " + std::to_string(N) + " samples",
                               ErrorKind::Degenerate);
            break;
        case Action::Reestimate:
            Reestimate(static_cast<uint32_t>(state.position[j]), choice.alpha);
            what = "re-estimate";
            break;
        case Action::Delete:
            Remove(static_cast<uint32_t>(state.position[j]));
            what = "delete";
            break;
        case Action::None:
            break;
        }
        if (first < 0)
            first = j;
        ++iteration;
        ++sinceRefresh;
        fresh = false;
        Report(1, iteration,
               "iteration " + std::to_string(iteration) + ": " + what + " " + std::to_string(j) + ", " +
                   std::to_string(state.model.size()) + " in the model, gain " +
                   textformat::briefNumber(choice.gain, 4));
    }
    if (!fresh)
        Refresh();
    const double blocks = state.logML;
    state.logML = FullEvidence();
    Report(1, iteration,
           "the log marginal likelihood with the whole Hessian: " + textformat::briefNumber(state.logML, 10) +
               " (with its diagonal blocks " + textformat::briefNumber(blocks, 10) + ")",
           true);
    return Result(iteration, converged);
}

// The Laplace approximation of the evidence at the mode with the whole
// softmax Hessian, whose block (k, l) is Phi^T diag(w_n p_nk (delta_kl -
// p_nl)) Phi + delta_kl A:
//   sum_n w_n log p_{n,t_n} - 1/2 sum_k W_k^T A W_k + K/2 sum_m log alpha_m - 1/2 log |H|.
// Training climbs the evidence of the diagonal blocks, whose determinant
// is larger (Fischer's inequality: the blocks leave out how the classes'
// weights pull against each other, most of all along the same change of
// every class's scores, which the likelihood does not see), by an amount
// that changes with the width, larger at the wider ones: compared across
// widths, the blocks' evidence favoured a narrower, larger model (digits:
// width 4 with 85 vectors over width 8 with 51, where the whole Hessian,
// and the test accuracy, prefer 8). The model's evidence is this one.
// Costs K (K + 1) / 2 weighted Gram matrices (N M^2 each) and a Cholesky
// factorisation of order M K: less than a refresh's K passes over the
// kernel matrix while M K is below the candidates' count.
double Trainer::FullEvidence() const
{
    const Eigen::Index M = static_cast<Eigen::Index>(state.model.size());
    MatrixXd a, p;
    const double logLik = ModeProbabilities(a, p);
    double logAlpha = 0.0, penalty = 0.0;
    for (Eigen::Index m = 0; m < M; ++m)
        logAlpha += std::log(state.alpha(m));
    for (uint32_t k = 0; k < K; ++k)
        for (Eigen::Index m = 0; m < M; ++m)
            penalty += state.alpha(m) * (state.mode(m, k) * state.mode(m, k));
    const Eigen::Index order = M * static_cast<Eigen::Index>(K);
    if (order == 0)
        return logLik;
    MatrixXd H(order, order);
    const VectorXd none = VectorXd::Zero(M);
    const uint32_t pairs = K * (K + 1) / 2;
    std::vector<MatrixXd> blocks(pairs);
    ParallelFor(0, pairs, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            // Pair i is (k, l), l <= k, counted row by row.
            uint32_t k = 0;
            while ((k + 1) * (k + 2) / 2 <= i)
                ++k;
            const uint32_t l = static_cast<uint32_t>(i) - k * (k + 1) / 2;
            VectorXd c(N);
            for (uint32_t n = 0; n < N; ++n)
                c(n) = w(n) * (p(n, k) * ((k == l ? 1.0 : 0.0) - p(n, l)));
            blocks[i] = weightedGram(state.phi, c, k == l ? state.alpha : none);
        }
    });
    for (uint32_t k = 0, i = 0; k < K; ++k)
        for (uint32_t l = 0; l <= k; ++l, ++i) {
            H.block(k * M, l * M, M, M) = blocks[i];
            if (l != k)
                H.block(l * M, k * M, M, M) = blocks[i].transpose();
        }
    Eigen::LLT<MatrixXd> factor(H);
    if (factor.info() != Eigen::Success)
        throw SBKerror("the Hessian at the posterior mode is not positive definite", ErrorKind::Breakdown);
    double logDet = 0.0;
    for (Eigen::Index i = 0; i < order; ++i)
        logDet += 2.0 * std::log(factor.matrixLLT()(i, i));
    return logLik - 0.5 * penalty + 0.5 * static_cast<double>(K) * logAlpha - 0.5 * logDet;
}

MultinomialModel Trainer::Result(uint32_t iterations, bool converged) const
{
    MultinomialModel out;
    out.kernel = design.Kernel();
    out.classes = K;
    out.dimension = data.dimension;
    out.method = "fast";
    out.iterations = iterations;
    out.converged = converged;
    out.trainingSize = N;
    out.logMarginalLikelihood = state.logML;
    out.biasWeights.assign(K, 0.0);
    const std::vector<uint32_t>& model = state.model;
    std::vector<uint32_t> order(model.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return model[a] < model[b]; });
    const std::size_t B = order.size();
    out.alphas.resize(B);
    out.covariances.resize(K * B * B);
    for (std::size_t a = 0; a < B; ++a) {
        out.alphas[a] = state.alpha(order[a]);
        for (uint32_t k = 0; k < K; ++k)
            for (std::size_t b = 0; b < B; ++b)
                out.covariances[k * B * B + a * B + b] = state.parts[k].Sigma(order[a], order[b]);
    }
    for (std::size_t a = 0; a < B; ++a) {
        const uint32_t candidate = model[order[a]];
        if (design.HasBias() && candidate == 0) {
            out.bias = true;
            for (uint32_t k = 0; k < K; ++k)
                out.biasWeights[k] = state.mode(order[a], k);
            continue;
        }
        const uint32_t sample = design.SampleOf(candidate);
        out.indices.push_back(sample);
        for (uint32_t k = 0; k < K; ++k)
            out.weights.push_back(state.mode(order[a], k));
        const double* x = data.features + static_cast<std::size_t>(sample) * data.dimension;
        out.vectors.insert(out.vectors.end(), x, x + data.dimension);
    }
    try {
        out.Validate();
    } catch (const SBKerror& e) {
        throw SBKerror(std::string("training broke down: ") + e.what(), ErrorKind::Breakdown);
    }
    return out;
}

void CheckData(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings)
{
    CheckMultinomialSettings(settings);
    ThreadCount();
    if (classes < 2)
        throwBadSetting("classes", "a multinomial model needs 2 classes or more, not " + std::to_string(classes));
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
    std::vector<char> seen(classes, 0);
    for (uint32_t n = 0; n < data.rows; ++n) {
        const double y = data.targets[n];
        if (!(y >= 0.0 && y < classes && std::floor(y) == y))
            throw SBKerror("the target of sample " + std::to_string(n + 1) + " is " +
                           textformat::briefNumber(y, 17) + ": the classes are 0 to " + std::to_string(classes - 1));
        seen[static_cast<std::size_t>(y)] = 1;
    }
    for (uint32_t k = 0; k < classes; ++k)
        if (!seen[k])
            throw SBKerror("class " + std::to_string(k) + " has no training sample");
}

} // namespace

double SharedPrecisionTerm(const double* s, const double* q, uint32_t K, double alpha)
{
    if (!std::isfinite(alpha))
        return 0.0;
    double sum = 0.0;
    for (uint32_t k = 0; k < K; ++k)
        sum += q[k] * q[k] / (alpha + s[k]) - std::log1p(s[k] / alpha);
    return 0.5 * sum;
}

SharedPrecision BestSharedPrecision(const double* s, const double* q, uint32_t K, double floor)
{
    // Each class's term rises up to its own optimum s^2 / (q^2 - s) (or
    // for ever when q^2 <= s) and falls after it: below the least of the
    // optima the sum rises, above the largest it falls unless a class rises
    // for ever. Every maximum lies between; the sum of several such terms
    // may have more than one, so the slope's sign is read on a grid of
    // log alpha over that range and each fall of it refined.
    double lo = kInfinity, hi = 0.0, quality = 0.0;
    bool rising = false;
    for (uint32_t k = 0; k < K; ++k) {
        const double theta = q[k] * q[k] - s[k];
        if (theta > 0.0) {
            const double optimum = s[k] * s[k] / theta;
            lo = std::min(lo, optimum);
            hi = std::max(hi, optimum);
            quality += q[k] * q[k];
        } else {
            rising = true;
        }
    }
    SharedPrecision out;
    out.alpha = kInfinity;
    out.value = 0.0;
    if (!(lo < kInfinity) || !(lo > 0.0))
        return out;
    if (lo == hi && !rising) {
        out.alpha = lo;
    } else {
        const double first = std::log(lo);
        // Beyond the largest optimum the terms with one are below
        // q_k^2 / (2 alpha) and the others negative: l stays below floor
        // past alpha = sum q_k^2 / (2 floor).
        double last = std::log(hi);
        if (rising) {
            last += kLogAlphaReach;
            if (floor > 0.0)
                last = std::max(std::log(hi), std::min(last, std::log(quality / (2.0 * floor))));
        }
        double h = 0.0, dh = 0.0;
        double a = first;
        sharedSlope(s, q, K, lo, h, dh);
        double ha = h;
        for (int cell = 1; a < last; ++cell) {
            const double b = std::min(first + kGridStep * cell, last);
            sharedSlope(s, q, K, std::exp(b), h, dh);
            const double hb = h;
            if (ha > 0.0 && !(hb > 0.0)) {
                // Safeguarded Newton in x = log alpha on the slope,
                // positive at l and not positive at r.
                double l = a, r = b, x = 0.5 * (a + b);
                for (int it = 0; it < kMaxShared; ++it) {
                    sharedSlope(s, q, K, std::exp(x), h, dh);
                    if (h > 0.0)
                        l = x;
                    else
                        r = x;
                    double next = dh < 0.0 ? x - h / dh : 0.5 * (l + r);
                    if (!(next > l && next < r))
                        next = 0.5 * (l + r);
                    const double moved = std::fabs(next - x);
                    x = next;
                    if (moved <= 1e-13 * (1.0 + std::fabs(x)) || r - l <= 1e-13 * (1.0 + std::fabs(x)))
                        break;
                }
                const double value = SharedPrecisionTerm(s, q, K, std::exp(x));
                if (value > out.value) {
                    out.value = value;
                    out.alpha = std::exp(x);
                }
            }
            a = b;
            ha = hb;
        }
        if (!std::isfinite(out.alpha))
            return out;
    }
    out.value = SharedPrecisionTerm(s, q, K, out.alpha);
    if (!(out.value > 0.0)) {
        out.alpha = kInfinity;
        out.value = 0.0;
    }
    return out;
}

void CheckMultinomialSettings(const MultinomialSettings& s)
{
    KernelFunction check(s.kernel, s.width, s.degree);
    (void)check;
    if (!(s.tolerance >= 0.0) || !std::isfinite(s.tolerance))
        throwBadSetting("tolerance", "tolerance must be a non-negative finite number");
    if (!(s.logAlphaTolerance > 0.0) || !std::isfinite(s.logAlphaTolerance))
        throwBadSetting("logAlphaTolerance", "the log alpha tolerance must be a positive finite number");
    if (!(s.alignmentTolerance > 0.0) || !(s.alignmentTolerance < 1.0))
        throwBadSetting("alignmentTolerance", "the alignment tolerance must lie between 0 and 1");
}

MultinomialModel TrainMultinomial(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings)
{
    CheckData(data, classes, settings);
    const KernelDesign design(data.features, data.rows, data.dimension,
                              KernelFunction(settings.kernel, settings.width, settings.degree), settings.bias,
                              settings.memoryBudget);
    Trainer trainer(data, classes, settings, design);
    return trainer.Run();
}

MultinomialModel TrainMultinomial(const TrainingData& data, uint32_t classes, const MultinomialSettings& settings,
                                  const KernelDesign& design)
{
    CheckData(data, classes, settings);
    const KernelFunction kernel(settings.kernel, settings.width, settings.degree);
    const KernelFunction& theirs = design.Kernel();
    if (design.Rows() != data.rows || design.HasBias() != settings.bias || theirs.GetName() != kernel.GetName() ||
        !(theirs.GetWidth() == kernel.GetWidth()) || !(theirs.GetDegree() == kernel.GetDegree()))
        throw SBKerror("the kernel design was built for other samples, another kernel or another bias setting");
    Trainer trainer(data, classes, settings, design);
    return trainer.Run();
}

} // namespace sbk
