// The augmented predictive variance: what the kept basis functions cannot
// represent, added to the posterior variance of their weights.
//
// A sparse model's plain predictive variance phi^T Sigma phi (+ 1 / beta)
// comes from the kept weights only, so it falls to the noise level wherever
// every kept basis function is small: far from the data the model is most
// confident. Augmenting the model at a test point x with a basis function
// centred on x (Rasmussen and Quinonero-Candela 2005) restores the
// uncertainty there. Without the training inputs the augmented posterior is
// approximated by the prior of the new function's part outside the span of
// the relevance vectors: with k(., x) = P k(., x) + r(., x), P the
// projection onto the kernels of the relevance vectors in the kernel's own
// inner product, r has squared norm k(x, x) - k^T K^-1 k (k the kernel
// values between x and the relevance vectors, K theirs among themselves),
// and a weight of prior variance s^2 on it contributes s^2 times that to the
// variance of f(x). The data have not reduced it, as the relevance vectors
// carry what the training set taught the model. s^2 is the model's own
// estimate of a basis function's weight variance: the mean over the
// relevance vectors of 1 / alpha. The term is 0 at the relevance vectors (to
// the accuracy of the jitter below) and grows to s^2 k(x, x) away from them.
#include "sbk/estimator/Fitting.h"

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

namespace {

// Relative jitter on the diagonal of K: keeps the factor of kernels of
// nearby relevance vectors finite.
const double kJitter = 1e-10;

} // namespace

UnexplainedVariance::UnexplainedVariance(const SBKmodel& model_) : model(&model_)
{
    const uint32_t M = model->Count();
    if (M == 0)
        return;
    const uint32_t D = model->dimension;
    const uint32_t o = model->bias ? 1u : 0u;
    double sum = 0.0;
    for (uint32_t m = 0; m < M; ++m)
        sum += 1.0 / model->alphas[o + m];
    priorVariance = sum / M;

    const double* z = model->vectors.data();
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
    if (factor.empty())
        return 0.0;
    const uint32_t M = model->Count();
    const uint32_t D = model->dimension;
    const double* z = model->vectors.data();
    std::vector<double> v(M);
    double explained = 0.0;
    for (uint32_t a = 0; a < M; ++a) {
        double r = model->kernel(x, z + a * D, D);
        for (uint32_t c = 0; c < a; ++c)
            r -= factor[a * M + c] * v[c];
        v[a] = r / factor[a * M + a];
        explained += v[a] * v[a];
    }
    const double rest = model->kernel(x, x, D) - explained;
    return rest > 0.0 ? priorVariance * rest : 0.0;
}

} // namespace fitting
} // namespace sbk
