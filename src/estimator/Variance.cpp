// The augmented predictive variance: the uncertainty of a basis function
// centred on the test point, added to the posterior of the kept weights.
//
// A sparse model's plain predictive variance phi^T Sigma phi (+ 1 / beta)
// comes from the kept weights only, so it falls to the noise level wherever
// every kept basis function is small: far from the data the model is most
// confident. Following Rasmussen and Quinonero-Candela (2005, "Healing the
// relevance vector machine through augmentation"), the model is augmented
// at each test point x with one more basis function k(., x), of weight
// prior variance 1 / alpha*, and the predictive variance is that of the
// augmented posterior, the kept precisions and noise unchanged. With
// phi* = k(x_n, x) over the training inputs, Phi the kept basis functions
// at them, B = beta I (regression) or diag(y (1 - y)) at the mode
// (classification), q = Phi^T B phi* and k** = k(x, x), the Schur
// complement of the augmented posterior precision gives
//   added = (k** - phi^T Sigma q)^2 / (alpha* + phi*^T B phi* - q^T Sigma q),
// which is never negative. Inside the data the denominator is large (the
// samples near x pin the new weight down) and the addition small; far from
// the data phi*, phi and q vanish and the addition is k**^2 / alpha*.
// alpha* is the model's own estimate of a basis function's weight scale:
// 1 / alpha* = the mean over the relevance vectors of 1 / alpha.
//
// It needs the training inputs at prediction time (Predictor::inputs, kept
// in the predictor file). Without them (plain model files, predictors
// written without inputs) the addition is approximated from the relevance
// vectors alone: (1 / alpha*) (k** - k^T K^-1 k), the prior variance of the
// part of k(., x) outside the span of the relevance vectors' kernels (k
// the kernel values between x and the relevance vectors, K theirs among
// themselves). That form is 0 at the relevance vectors and grows to
// k** / alpha* away from them, but it ignores the samples between the
// relevance vectors and so overstates the variance inside the data.
#include "sbk/estimator/Fitting.h"

#include "sbk/base/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sbk {

const char* VarianceFormName(VarianceForm form)
{
    return form == VarianceForm::Plain ? "plain" : "augmented";
}

namespace fitting {

SBKmodel classView(const MultinomialModel& model, uint32_t k)
{
    const uint32_t K = model.classes;
    const uint32_t M = model.Count();
    const std::size_t B = model.BasisCount();
    SBKmodel m;
    m.task = Task::Classification;
    m.kernel = model.kernel;
    m.bias = model.bias;
    m.biasWeight = model.biasWeights[k];
    m.dimension = model.dimension;
    m.vectors = model.vectors;
    m.weights.resize(M);
    for (uint32_t j = 0; j < M; ++j)
        m.weights[j] = model.weights[static_cast<std::size_t>(j) * K + k];
    m.indices = model.indices;
    m.alphas = model.alphas;
    m.covariance.assign(model.covariances.begin() + static_cast<std::ptrdiff_t>(k * B * B),
                        model.covariances.begin() + static_cast<std::ptrdiff_t>((k + 1) * B * B));
    m.logMarginalLikelihood = model.logMarginalLikelihood;
    m.method = model.method;
    m.iterations = model.iterations;
    m.converged = model.converged;
    m.trainingSize = model.trainingSize;
    return m;
}

std::vector<double> classCurvatures(const MultinomialModel& model, const double* inputs, uint32_t rows)
{
    const uint32_t K = model.classes;
    const uint32_t D = model.dimension;
    std::vector<double> out(static_cast<std::size_t>(K) * rows);
    std::vector<double> p(K);
    for (uint32_t n = 0; n < rows; ++n) {
        model.Probabilities(inputs + static_cast<std::size_t>(n) * D, p.data());
        for (uint32_t k = 0; k < K; ++k)
            out[static_cast<std::size_t>(k) * rows + n] = p[k] * (1.0 - p[k]);
    }
    return out;
}

namespace {

// Relative jitter on the diagonal of K: keeps the factor of kernels of
// nearby relevance vectors finite.
const double kJitter = 1e-10;

// The points whose sums over the inputs run side by side in one pass.
const std::size_t kPointBlock = 4;

} // namespace

UnexplainedVariance::UnexplainedVariance(const SBKmodel& model_, const double* inputs_, uint32_t rows_,
                                         const double* curvature_)
    : model(&model_)
{
    const uint32_t M = model->Count();
    if (M == 0)
        return;
    const uint32_t D = model->dimension;
    const uint32_t K = model->BasisCount();
    const uint32_t o = (model->bias ? 1u : 0u) + model->LinearCount();
    double sum = 0.0;
    for (uint32_t m = 0; m < M; ++m)
        sum += 1.0 / model->alphas[o + m];
    priorVariance = sum / M;
    const double* z = model->vectors.data();

    if (inputs_ != nullptr && rows_ > 0) {
        inputs = inputs_;
        rows = rows_;
        design.resize(static_cast<std::size_t>(rows) * K);
        curvature.resize(rows);
        // Feature by feature, so that the squared distances of one point to
        // every input run over contiguous values.
        packed.resize(static_cast<std::size_t>(rows) * D);
        for (uint32_t n = 0; n < rows; ++n)
            for (uint32_t d = 0; d < D; ++d)
                packed[static_cast<std::size_t>(d) * rows + n] = inputs[static_cast<std::size_t>(n) * D + d];
        for (uint32_t n = 0; n < rows; ++n) {
            const double* xn = inputs + static_cast<std::size_t>(n) * D;
            model->Basis(xn, design.data() + static_cast<std::size_t>(n) * K);
            if (curvature_ != nullptr) {
                curvature[n] = curvature_[n];
            } else if (model->task == Task::Regression) {
                curvature[n] = model->noisePrecision;
            } else {
                const double y = 1.0 / (std::exp(-model->Mean(xn)) + 1.0);
                curvature[n] = y * (1.0 - y);
            }
        }
        return;
    }

    std::vector<double>& L = factor;
    L.assign(static_cast<std::size_t>(M) * M, 0.0);
    double trace = 0.0;
    for (uint32_t a = 0; a < M; ++a)
        trace += model->kernel(z + a * D, z + a * D, D);
    const double jitter = kJitter * (trace / M > 0.0 ? trace / M : 1.0);
    for (uint32_t a = 0; a < M; ++a) {
        for (uint32_t b = 0; b <= a; ++b) {
            double v = model->kernel(z + a * D, z + b * D, D);
            if (a == b)
                v += jitter;
            for (uint32_t c = 0; c < b; ++c)
                v -= L[a * M + c] * L[b * M + c];
            if (a == b) {
                // A kernel matrix that is not positive definite (kernels
                // other than the positive definite ones): no augmentation.
                if (!(v > 0.0)) {
                    factor.clear();
                    priorVariance = 0.0;
                    return;
                }
                L[a * M + a] = std::sqrt(v);
            } else {
                L[a * M + b] = v / L[b * M + b];
            }
        }
    }
}

double UnexplainedVariance::operator()(const double* x) const
{
    if (!(priorVariance > 0.0))
        return 0.0;
    const uint32_t M = model->Count();
    const uint32_t D = model->dimension;
    const double kxx = model->kernel(x, x, D);
    if (inputs != nullptr) {
        const uint32_t K = model->BasisCount();
        std::vector<double> phi(K), q(K, 0.0);
        model->Basis(x, phi.data());
        double self = 0.0;  // phi*^T B phi*
        for (uint32_t n = 0; n < rows; ++n) {
            const double k = model->kernel(inputs + static_cast<std::size_t>(n) * D, x, D);
            if (k == 0.0)
                continue;
            const double bk = curvature[n] * k;
            self += bk * k;
            const double* row = design.data() + static_cast<std::size_t>(n) * K;
            for (uint32_t a = 0; a < K; ++a)
                q[a] += row[a] * bk;
        }
        double qSq = 0.0, phiSq = 0.0;
        const double* sigma = model->covariance.data();
        for (uint32_t a = 0; a < K; ++a) {
            double v = 0.0;
            for (uint32_t b = 0; b < K; ++b)
                v += sigma[static_cast<std::size_t>(a) * K + b] * q[b];
            qSq += q[a] * v;
            phiSq += phi[a] * v;
        }
        const double alphaStar = 1.0 / priorVariance;
        // The denominator is at least alpha* in exact arithmetic.
        const double denominator = std::max(alphaStar, alphaStar + self - qSq);
        const double c = kxx - phiSq;
        return c * c / denominator;
    }
    if (factor.empty())
        return 0.0;
    std::vector<double> v(M);
    return withoutInputs(x, kxx, v.data());
}

double UnexplainedVariance::withoutInputs(const double* x, double kxx, double* v) const
{
    const uint32_t M = model->Count();
    const uint32_t D = model->dimension;
    const double* z = model->vectors.data();
    double explained = 0.0;
    for (uint32_t a = 0; a < M; ++a) {
        double r = model->kernel(x, z + a * D, D);
        for (uint32_t c = 0; c < a; ++c)
            r -= factor[a * M + c] * v[c];
        v[a] = r / factor[a * M + a];
        explained += v[a] * v[a];
    }
    const double rest = kxx - explained;
    return rest > 0.0 ? priorVariance * rest : 0.0;
}

void UnexplainedVariance::addBlock(const double* x, std::size_t count, double* scratch, double* out) const
{
    const uint32_t D = model->dimension;
    if (inputs == nullptr) {
        double* v = scratch;
        for (std::size_t p = 0; p < count; ++p) {
            const double* xp = x + p * D;
            const double kxx = model->kernel(xp, xp, D);
            out[p] += factor.empty() ? 0.0 : withoutInputs(xp, kxx, v);
        }
        return;
    }
    const uint32_t K = model->BasisCount();
    double* q = scratch;                                  // count x K
    double* kernels = scratch + kPointBlock * static_cast<std::size_t>(K); // count x rows
    double self[kPointBlock];                             // phi*^T B phi* of each point
    std::fill(q, q + count * K, 0.0);
    // The kernel values between each point and every input. The gauss
    // kernel is evaluated here as the kernel function does (the squared
    // distance summed from the first feature on, times 1 / (width * width),
    // then exp(-d)), over the inputs laid out feature by feature; the
    // others through the kernel function.
    const bool gauss = model->kernel.GetKind() == KernelFunction::Gauss && model->kernel.GetDegree() == 1.0;
    const double width = model->kernel.GetWidth();
    const double scale = 1.0 / (width * width);
    for (std::size_t p = 0; p < count; ++p) {
        const double* xp = x + p * D;
        double* kp = kernels + p * rows;
        self[p] = 0.0;
        if (gauss) {
            std::fill(kp, kp + rows, 0.0);
            for (uint32_t d = 0; d < D; ++d) {
                const double* column = packed.data() + static_cast<std::size_t>(d) * rows;
                const double xd = xp[d];
                for (uint32_t n = 0; n < rows; ++n) {
                    const double difference = column[n] - xd;
                    kp[n] += difference * difference;
                }
            }
            for (uint32_t n = 0; n < rows; ++n)
                kp[n] = std::exp(-(kp[n] * scale));
        } else {
            for (uint32_t n = 0; n < rows; ++n)
                kp[n] = model->kernel(inputs + static_cast<std::size_t>(n) * D, xp, D);
        }
    }
    // q = Phi^T B phi* of every point in one pass over the kept basis
    // functions at the inputs; each point's sums still run over the inputs
    // in order, the points' sums side by side.
    for (uint32_t n = 0; n < rows; ++n) {
        const double* row = design.data() + static_cast<std::size_t>(n) * K;
        const double b = curvature[n];
        for (std::size_t p = 0; p < count; ++p) {
            const double k = kernels[p * rows + n];
            if (k == 0.0)
                continue;
            const double bk = b * k;
            self[p] += bk * k;
            // No aliasing: q and the design are apart, so the element-wise
            // updates may run several to an instruction (each rounded alone).
            double* __restrict qp = q + p * K;
            const double* __restrict r = row;
            for (uint32_t a = 0; a < K; ++a)
                qp[a] += r[a] * bk;
        }
    }
    const double* sigma = model->covariance.data();
    const double alphaStar = 1.0 / priorVariance;
    for (std::size_t p = 0; p < count; ++p) {
        const double* xp = x + p * D;
        const double kxx = model->kernel(xp, xp, D);
        const double* qp = q + p * K;
        // phi reuses the kernel values of this point, no longer needed.
        double* phi = kernels + p * rows;
        model->Basis(xp, phi);
        double qSq = 0.0, phiSq = 0.0;
        for (uint32_t a = 0; a < K; ++a) {
            double v = 0.0;
            const double* sigmaRow = sigma + static_cast<std::size_t>(a) * K;
            for (uint32_t b = 0; b < K; ++b)
                v += sigmaRow[b] * qp[b];
            qSq += qp[a] * v;
            phiSq += phi[a] * v;
        }
        // The denominator is at least alpha* in exact arithmetic.
        const double denominator = std::max(alphaStar, alphaStar + self[p] - qSq);
        const double c = kxx - phiSq;
        out[p] += c * c / denominator;
    }
}

void UnexplainedVariance::AddTo(const double* x, std::size_t n, double* out) const
{
    if (n == 0)
        return;
    if (!(priorVariance > 0.0)) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] += 0.0;
        return;
    }
    const uint32_t D = model->dimension;
    const std::size_t K = model->BasisCount();
    const std::size_t scratchSize = kPointBlock * (K + std::max<std::size_t>(rows, K)) + model->Count();
    // A point costs about rows (K + 8) multiply-adds with inputs, M^2 / 2
    // without them.
    const std::size_t work = inputs != nullptr ? static_cast<std::size_t>(rows) * (K + 8) + K * K
                                               : static_cast<std::size_t>(model->Count()) * model->Count();
    const std::size_t blocks = (n + kPointBlock - 1) / kPointBlock;
    ParallelFor(0, blocks, GrainFor(work * kPointBlock, parallelTaskWork), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> scratch(scratchSize);
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t first = b * kPointBlock;
            addBlock(x + first * D, std::min(kPointBlock, n - first), scratch.data(), out + first);
        }
    });
}

} // namespace fitting
} // namespace sbk
