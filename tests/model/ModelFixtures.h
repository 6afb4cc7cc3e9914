// What the tests of the model layer share: bit comparisons, the error
// message of a call, and models made by hand.
#ifndef SBK_TESTS_MODEL_MODELFIXTURES_H
#define SBK_TESTS_MODEL_MODELFIXTURES_H

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sbk/data/Kernel.h"
#include "sbk/data/KernelTable.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/base/SBKerror.h"
#include "sbk/model/SBKmodel.h"
#include "support/Bits.h"
#include "support/Lines.h"
#include "support/Regex.h"
#include "support/SameModel.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

using sbk::KernelFunction;
using sbk::SBKerror;
using sbk::SBKmodel;
using sbk::Task;

using sbk::testsupport::bitsOf;
using sbk::testsupport::expectSameModel;
using sbk::testsupport::sameBits;

// An argument that fails is evaluated a second time for the message, so pass expressions without
// side effects.
#define EXPECT_SAME_BITS(a, b) EXPECT_TRUE(sameBits(double(a), double(b))) << bitsOf(a) << " vs " << bitsOf(b)

// Stricter than ==: -0.0 differs from 0.0, and a NaN equals a NaN of the same bits. The size
// assertion leaves this helper but not the calling test, which runs on.
inline void expectSameBits(const std::vector<double>& a, const std::vector<double>& b, const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    // The data() of an empty vector may be null, which memcmp must not be given even for a length
    // of 0.
    if (!a.empty()) {
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << what;
    }
}

// The message of the SBKerror that f throws ("" with a failure when it
// throws none).
template <typename F> std::string errorOf(F f)
{
    // An exception of another type is not caught here and reaches the test itself.
    try {
        f();
    } catch (const SBKerror& e) {
        return e.what();
    }
    // The failure is not fatal: the caller goes on with the empty message, so a pattern check
    // after it usually fails as well.
    ADD_FAILURE() << "no SBKerror thrown";
    return "";
}

// The pattern is searched for anywhere in the message, so a part of it is enough, but parentheses
// that belong to the message need escaping. The do/while makes the macro one statement, usable
// after an unbraced if.
#define EXPECT_ERROR_MATCHES(statement, pattern)                                                                       \
    do {                                                                                                               \
        const std::string message_ = errorOf([&] { statement; });                                                      \
        EXPECT_TRUE(std::regex_search(message_, std::regex(pattern))) << "message: " << message_ << "\n"               \
                                                                      << "pattern: " << (pattern);                     \
    } while (0)

// ---------------------------------------------------------------------------
// Models made by hand.

// A model with random parts and an exactly symmetric, positive definite
// covariance; with the linear terms of the features given (ascending).
inline SBKmodel randomModel(Task task, bool bias, uint32_t count, uint32_t dimension, uint64_t seed,
                     const std::string& kernel = "gauss", double width = 1.5, double degree = 1.0,
                     const std::vector<uint32_t>& linearFeatures = {})
{
    // All numbers come from this one generator, so the order of the draws below is part of what a
    // seed means: moving one changes the models of the tests.
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_real_distribution<double> positive(0.1, 3.0);
    SBKmodel model;
    model.task = task;
    model.kernel = KernelFunction(kernel, width, degree);
    model.bias = bias;
    // Without a bias nothing is drawn here, so the same seed gives other vectors and weights than
    // with one.
    model.biasWeight = bias ? uniform(random) : 0.0;
    model.dimension = dimension;
    for (uint32_t m = 0; m < count; ++m) {
        for (uint32_t j = 0; j < dimension; ++j)
            model.vectors.push_back(uniform(random));
        model.weights.push_back(3.0 * uniform(random));
        // Gives 1, 4, 7, ...: distinct, ascending and below the training size set further down
        // (for 3 vectors the last is 7 and the size 14).
        model.indices.push_back(3 * m + 1);
    }
    model.linearFeatures = linearFeatures;
    // Sized now so that the parts agree before the basis functions are counted; the values are
    // drawn at the end.
    model.linearWeights.assign(linearFeatures.size(), 0.0);
    const uint32_t K = model.BasisCount();
    for (uint32_t a = 0; a < K; ++a)
        model.alphas.push_back(positive(random));
    std::vector<double> A(static_cast<std::size_t>(K) * K);
    for (double& v : A)
        v = uniform(random);
    model.covariance.assign(static_cast<std::size_t>(K) * K, 0.0);
    // The covariance is (A A^T + 0.5 I) / K, positive definite through the 0.5. The upper triangle
    // is computed and copied down, because Validate refuses a difference of even one last bit.
    // With K = 0 the loop does not run and nothing is divided by 0.
    for (uint32_t a = 0; a < K; ++a) {
        for (uint32_t b = a; b < K; ++b) {
            double s = a == b ? 0.5 : 0.0;
            for (uint32_t c = 0; c < K; ++c)
                s += A[a * K + c] * A[b * K + c];
            s /= K;
            model.covariance[a * K + b] = s;
            model.covariance[b * K + a] = s;
        }
    }
    // Validate wants a positive noise precision for regression and 0 for Poisson.
    model.noisePrecision = task == Task::Regression ? 25.0 : 0.0;
    model.logMarginalLikelihood = -12.5;
    model.method = "fast";
    model.iterations = 42;
    model.converged = true;
    model.trainingSize = 3 * count + 5;
    for (double& w : model.linearWeights)
        w = 2.0 * uniform(random);
    return model;
}

// Samples lie row after row. Their range is wider than the -1 to 1 of the relevance vectors, so
// some fall outside the box that holds those.
inline std::vector<double> randomSamples(std::size_t n, uint32_t dimension, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.5, 1.5);
    std::vector<double> x(n * dimension);
    for (double& v : x)
        v = uniform(random);
    return x;
}

// The phi vector of a sample, bias first.
inline Eigen::VectorXd phiOf(const SBKmodel& model, const double* x)
{
    // Offsets of the first linear term and the first kernel: with a bias and two linear terms b =
    // 1 and o = 3, so slot 0 is the bias, 1 and 2 the terms, and the kernels start at 3. The
    // alphas and the covariance rows have the same order.
    const uint32_t b = model.bias ? 1 : 0;
    const uint32_t o = b + model.LinearCount();
    Eigen::VectorXd phi(model.BasisCount());
    if (model.bias)
        phi[0] = 1.0;
    for (uint32_t l = 0; l < model.LinearCount(); ++l)
        phi[b + l] = x[model.linearFeatures[l]];
    for (uint32_t m = 0; m < model.Count(); ++m)
        phi[o + m] =
            model.kernel(x, model.vectors.data() + static_cast<std::size_t>(m) * model.dimension, model.dimension);
    return phi;
}

// The weights over the basis functions, bias first, then the linear terms.
inline Eigen::VectorXd basisWeightsOf(const SBKmodel& model)
{
    // The same offsets as in phiOf, so that the dot product of the two vectors is the model's
    // mean.
    const uint32_t b = model.bias ? 1 : 0;
    const uint32_t o = b + model.LinearCount();
    Eigen::VectorXd w(model.BasisCount());
    if (model.bias)
        w[0] = model.biasWeight;
    for (uint32_t l = 0; l < model.LinearCount(); ++l)
        w[b + l] = model.linearWeights[l];
    for (uint32_t m = 0; m < model.Count(); ++m)
        w[o + m] = model.weights[m];
    return w;
}

struct ModelShape {
    Task task;
    bool bias;
    uint32_t count;
    uint32_t dimension;
    const char* kernel;
    double degree;
};

// Two rows have no relevance vectors: one keeps its bias (one basis function), the other has
// dimension 0 and no basis function at all. The degree matters to the kernels that take one, here
// poly and hpoly.
const ModelShape kShapes[] = {
    {Task::Regression, true, 7, 3, "gauss", 1},    {Task::Regression, false, 5, 2, "laplace", 1},
    {Task::Classification, true, 6, 4, "poly", 2}, {Task::Classification, false, 4, 1, "tps", 1},
    {Task::Regression, true, 0, 2, "cauchy", 1},   {Task::Classification, false, 0, 0, "gauss", 1},
    {Task::Regression, false, 9, 2, "hpoly", 3},   {Task::Classification, true, 3, 2, "bubble", 1},
    {Task::Poisson, true, 5, 2, "gauss", 1},       {Task::Poisson, false, 3, 3, "cauchy", 1},
};

// A sample-layer point of the features.
inline std::unique_ptr<SBKpoint> pointOf(const std::vector<double>& features)
{
    auto point = std::make_unique<SBKpoint>(static_cast<uint32_t>(features.size()));
    for (uint32_t i = 0; i < features.size(); ++i)
        point->GetFeature(i) = features[i];
    return point;
}

} // namespace

#endif
