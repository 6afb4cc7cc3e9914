// Expects two models to be the same, every number bit for bit.
#ifndef SBK_TESTS_SUPPORT_SAMEMODEL_H
#define SBK_TESTS_SUPPORT_SAMEMODEL_H

#include <gtest/gtest.h>

#include "sbk/model/SBKmodel.h"
#include "support/Bits.h"

namespace sbk::testsupport {

// Compares the two models field by field, floating-point values by their bits and the rest with
// ==; the checks are non-fatal, so one call reports each field that differs and the test then goes
// on.
inline void expectSameModel(const SBKmodel& a, const SBKmodel& b)
{
    // Stricter than == in one way and looser in another: 0.0 against -0.0 fails, while a NaN
    // passes against a NaN with the same bits.
    auto same = [](double x, double y, const char* what) {
        EXPECT_TRUE(sameBits(x, y)) << what << ": " << bitsOf(x) << " vs " << bitsOf(y);
    };
    // Vectors of different lengths fail before their bytes are compared, and two empty ones pass.
    // The message names the field, not the element that differs.
    auto sameVector = [](const std::vector<double>& x, const std::vector<double>& y, const char* what) {
        EXPECT_TRUE(sameBits(x, y)) << what;
    };
    EXPECT_EQ(a.task, b.task);
    EXPECT_EQ(a.kernel.GetName(), b.kernel.GetName());
    EXPECT_EQ(a.kernel.GetKind(), b.kernel.GetKind());
    same(a.kernel.GetWidth(), b.kernel.GetWidth(), "width");
    same(a.kernel.GetDegree(), b.kernel.GetDegree(), "degree");
    EXPECT_EQ(a.bias, b.bias);
    same(a.biasWeight, b.biasWeight, "bias weight");
    same(a.priorMean, b.priorMean, "prior mean");
    EXPECT_EQ(a.dimension, b.dimension);
    sameVector(a.vectors, b.vectors, "vectors");
    sameVector(a.weights, b.weights, "weights");
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.linearFeatures, b.linearFeatures);
    sameVector(a.linearWeights, b.linearWeights, "linear weights");
    sameVector(a.alphas, b.alphas, "alphas");
    sameVector(a.covariance, b.covariance, "covariance");
    same(a.noisePrecision, b.noisePrecision, "noise precision");
    same(a.logMarginalLikelihood, b.logMarginalLikelihood, "log marginal likelihood");
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.trainingSize, b.trainingSize);
}

} // namespace sbk::testsupport

#endif
