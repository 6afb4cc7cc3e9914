// The multinomial model's checks and predictions.
#include "sbk/model/MultinomialModel.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"

namespace sbk {

namespace {

const double kPi = 3.14159265358979323846;

// An empty vector passes, because all_of is true on an empty range. The size checks in Validate
// therefore have to catch missing parts, while this one turns away NaN and both infinities.
bool allFinite(const std::vector<double>& values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

} // namespace

// K must be at least 1, since f[0] is read before any loop. Scores 1000 and 1001 become exp(-1) =
// 0.368 and exp(0) = 1 after the shift, their sum is 1.368, and the results are 0.269 and 0.731.
// The largest finite score contributes exactly 1, so the sum cannot be 0 in the division.
void Softmax(double* f, uint32_t K)
{
    double top = f[0];
    for (uint32_t k = 1; k < K; ++k)
        top = std::max(top, f[k]);
    double sum = 0.0;
    for (uint32_t k = 0; k < K; ++k) {
        f[k] = std::exp(f[k] - top);
        sum += f[k];
    }
    for (uint32_t k = 0; k < K; ++k)
        f[k] = f[k] / sum;
}

void MultinomialModel::Validate() const
{
    if (classes < 2)
        throw SBKerror("a multinomial model needs 2 classes or more, not " + std::to_string(classes));
    if (dimension == 0)
        throw SBKerror("the model's dimension is 0: samples need a feature");
    if (vectors.size() % dimension != 0)
        throw SBKerror("the relevance vectors hold " + std::to_string(vectors.size()) +
                       " numbers, not a multiple of the dimension " + std::to_string(dimension));
    // With 3 vectors, the bias and 2 classes, M is 3, B is 4 and K is 2: that calls for 6 weights,
    // 4 alphas and 2 * 4 * 4 = 32 covariance numbers. The loops further down index by these
    // counts, so the sizes have to be settled first.
    const std::size_t M = Count();
    const std::size_t B = BasisCount();
    const std::size_t K = classes;
    if (weights.size() != M * K)
        throw SBKerror("the model has " + std::to_string(weights.size()) + " weights for " + std::to_string(M) +
                       " relevance vectors and " + std::to_string(K) + " classes");
    if (biasWeights.size() != K)
        throw SBKerror("the model has " + std::to_string(biasWeights.size()) + " bias weights for " +
                       std::to_string(K) + " classes");
    // Scores skips biasWeights when the flag is off, so a nonzero value here would have no effect
    // on any prediction.
    if (!bias && std::any_of(biasWeights.begin(), biasWeights.end(), [](double v) { return v != 0.0; }))
        throw SBKerror("a model without the bias has a bias weight that is not 0");
    // Indices are optional: an empty list means the training positions are not known, and a
    // partial list is refused.
    if (!indices.empty() && indices.size() != M)
        throw SBKerror("the model has " + std::to_string(indices.size()) + " training indices for " +
                       std::to_string(M) + " relevance vectors");
    if (alphas.size() != B)
        throw SBKerror("the model has " + std::to_string(alphas.size()) + " precisions for " + std::to_string(B) +
                       " basis functions");
    if (covariances.size() != K * B * B)
        throw SBKerror("the model's covariances hold " + std::to_string(covariances.size()) + " numbers, not " +
                       std::to_string(K) + " blocks of " + std::to_string(B) + " x " + std::to_string(B));
    // This has to come before the sign tests below: a comparison with NaN is false, so a NaN on a
    // covariance diagonal would pass "< 0.0".
    for (const std::vector<double>* part : {&vectors, &weights, &biasWeights, &alphas, &covariances})
        if (!allFinite(*part))
            throw SBKerror("the model holds a number that is not finite");
    if (!std::isfinite(logMarginalLikelihood))
        throw SBKerror("the model's log marginal likelihood is not finite");
    for (std::size_t m = 0; m < B; ++m)
        if (!(alphas[m] > 0.0))
            throw SBKerror("the precision (alpha) of basis function " + std::to_string(m) + " is not positive");
    for (std::size_t k = 0; k < K; ++k) {
        const double* c = covariances.data() + k * B * B;
        for (std::size_t a = 0; a < B; ++a) {
            if (c[a * B + a] < 0.0)
                throw SBKerror("the covariance of class " + std::to_string(k) + " has a negative diagonal entry");
            // Visiting only the entries below the diagonal compares each mirrored pair once. The
            // equality is exact, with no tolerance for rounding, so whoever fills the covariances
            // must store both halves alike.
            for (std::size_t b = 0; b < a; ++b)
                if (!(c[a * B + b] == c[b * B + a]))
                    throw SBKerror("the covariance of class " + std::to_string(k) + " is not symmetric");
        }
    }
}

void MultinomialModel::Scores(const double* x, double* scores, double* variances) const
{
    const uint32_t M = Count();
    const uint32_t K = classes;
    std::fill(scores, scores + K, 0.0);
    std::vector<double> phi(BasisCount());
    // Slot 0 of phi belongs to the bias when it is kept, which moves vector m to slot o + m. This
    // must match the basis order of the covariances, because phi is multiplied against them below.
    const uint32_t o = bias ? 1u : 0u;
    if (bias)
        phi[0] = 1.0;
    for (uint32_t m = 0; m < M; ++m) {
        const double value = kernel(x, vectors.data() + static_cast<std::size_t>(m) * dimension, dimension);
        phi[o + m] = value;
        const double* w = weights.data() + static_cast<std::size_t>(m) * K;
        for (uint32_t k = 0; k < K; ++k)
            scores[k] += w[k] * value;
    }
    if (bias)
        for (uint32_t k = 0; k < K; ++k)
            scores[k] += biasWeights[k];
    // Without variances the work ends here, which spares the K * B * B multiplications below.
    if (variances == nullptr)
        return;
    const std::size_t B = phi.size();
    for (uint32_t k = 0; k < K; ++k) {
        const double* c = covariances.data() + k * B * B;
        double v = 0.0;
        // The quadratic form is taken row by row. With phi = (1, 0.5) and a diagonal covariance of
        // 2 and 4, the rows give 2 and 2, so v = 1 * 2 + 0.5 * 2 = 3.
        for (std::size_t a = 0; a < B; ++a) {
            double row = 0.0;
            for (std::size_t b = 0; b < B; ++b)
                row += c[a * B + b] * phi[b];
            v += phi[a] * row;
        }
        // Rounding can leave a tiny negative value where the exact one is 0 or more. The clamp
        // keeps the square root in Probabilities at 1 or above.
        variances[k] = std::max(v, 0.0);
    }
}

// The output buffer holds the raw scores first and is then turned into probabilities in place, so
// it needs room for K values from the start.
void MultinomialModel::Probabilities(const double* x, double* probabilities, bool moderated) const
{
    if (!moderated) {
        Scores(x, probabilities);
    } else {
        std::vector<double> variances(classes);
        Scores(x, probabilities, variances.data());
        // A score of 2 with variance 8 / pi (about 2.55) is divided by sqrt(2) and becomes 1.41,
        // while a variance of 0 leaves the score as it is.
        for (uint32_t k = 0; k < classes; ++k)
            probabilities[k] = probabilities[k] / std::sqrt(1.0 + kPi * variances[k] / 8.0);
    }
    Softmax(probabilities, classes);
}

void MultinomialModel::Predict(const double* x, std::size_t n, double* probabilities, bool moderated) const
{
    for (std::size_t i = 0; i < n; ++i)
        Probabilities(x + i * dimension, probabilities + i * classes, moderated);
}

// The raw scores are enough here, since the softmax keeps their order. Moderation is not applied:
// with unequal variances, the moderated probabilities can put another class first.
std::vector<uint32_t> MultinomialModel::Classify(const double* x, std::size_t n) const
{
    std::vector<uint32_t> out(n);
    std::vector<double> f(classes);
    for (std::size_t i = 0; i < n; ++i) {
        Scores(x + i * dimension, f.data());
        out[i] = static_cast<uint32_t>(std::max_element(f.begin(), f.end()) - f.begin());
    }
    return out;
}

} // namespace sbk
