// The likelihoods of the trainer: each one's gradient and weight against
// finite differences of its log likelihood, its normalisation, the level of
// a perfect fit, and the bias a mode search starts from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/Likelihood.h"

namespace {

using sbk::Likelihood;
using sbk::Task;

// log p(t | a), the part in a and the rest.
double logP(const Likelihood& l, double a, double t) { return l.LogLikelihood(a, t) + l.LogNormaliser(t); }

struct Point {
    Task task;
    double a;
    double t;
};

const Point kPoints[] = {
    {Task::Regression, -2.0, 0.5},     {Task::Regression, 3.25, -1.0},  {Task::Classification, 0.0, 1.0},
    {Task::Classification, -3.5, 0.0}, {Task::Classification, 2.75, 1.0}, {Task::Classification, 12.0, 0.0},
    {Task::Classification, -0.3, 0.0}, {Task::Poisson, 0.0, 0.0},       {Task::Poisson, 1.5, 3.0},
    {Task::Poisson, -4.0, 1.0},        {Task::Poisson, 3.0, 40.0},      {Task::Poisson, -0.7, 0.0},
};

TEST(LikelihoodTest, GradientAndWeightAreTheDerivativesOfTheLogLikelihood)
{
    for (const Point& p : kPoints) {
        const auto l = sbk::LikelihoodOf(p.task);
        SCOPED_TRACE(std::string(sbk::TaskName(p.task)) + " a " + std::to_string(p.a) + " t " + std::to_string(p.t));
        EXPECT_EQ(l->GetTask(), p.task);
        EXPECT_EQ(l->ClosedForm(), p.task == Task::Regression);
        // Central differences: error h^2 f''' / 6, with h = 1e-4 about 1e-8
        // relative for these smooth functions.
        const double h = 1e-4;
        const double g = l->Gradient(p.a, p.t);
        const double b = l->Weight(p.a, p.t);
        const double dLog = (logP(*l, p.a + h, p.t) - logP(*l, p.a - h, p.t)) / (2 * h);
        const double dGradient = (l->Gradient(p.a + h, p.t) - l->Gradient(p.a - h, p.t)) / (2 * h);
        const double d2Log =
            (logP(*l, p.a + h, p.t) - 2 * logP(*l, p.a, p.t) + logP(*l, p.a - h, p.t)) / (h * h);
        const double scale = 1.0 + std::fabs(logP(*l, p.a, p.t));
        EXPECT_NEAR(g, dLog, 1e-7 * (1.0 + std::fabs(g)) + 1e-11 * scale / h);
        EXPECT_NEAR(b, -dGradient, 1e-7 * (1.0 + b));
        EXPECT_NEAR(b, -d2Log, 1e-5 * (1.0 + b) + 1e-15 * scale / (h * h));
        EXPECT_GE(b, 0.0);
        if (l->WeightBound() > 0.0) {
            EXPECT_LE(b, l->WeightBound());
        }
        // The part in a alone has the same derivative.
        const double dPart = (l->LogLikelihood(p.a + h, p.t) - l->LogLikelihood(p.a - h, p.t)) / (2 * h);
        EXPECT_NEAR(g, dPart, 1e-7 * (1.0 + std::fabs(g)) + 1e-11 * scale / h);
        // A perfect fit is at least as likely as this one.
        EXPECT_GE(l->Saturated(p.t) + 1e-12 * scale, logP(*l, p.a, p.t));
    }
}

// Probabilities over every target sum to 1: both classes; counts 0 to 200
// (the rest is far below rounding at these rates); the Gaussian density by
// the trapezoid rule. The perfect fit is the largest over a grid of a.
TEST(LikelihoodTest, NormalisedWithTheirPerfectFits)
{
    const auto logistic = sbk::LikelihoodOf(Task::Classification);
    const auto poisson = sbk::LikelihoodOf(Task::Poisson);
    const auto gaussian = sbk::LikelihoodOf(Task::Regression);
    for (double a : {-6.0, -1.0, 0.0, 0.4, 2.5, 4.0}) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(std::exp(logP(*logistic, a, 0.0)) + std::exp(logP(*logistic, a, 1.0)), 1.0, 1e-15);
        double sum = 0.0;
        for (int k = 0; k <= 200; ++k)
            sum += std::exp(logP(*poisson, a, k));
        EXPECT_NEAR(sum, 1.0, 1e-13);
        double integral = 0.0;
        const double step = 1e-3;
        for (double t = a - 12.0; t <= a + 12.0; t += step)
            integral += std::exp(logP(*gaussian, a, t)) * step;
        EXPECT_NEAR(integral, 1.0, 1e-9);
    }
    for (const Point& p : kPoints) {
        const auto l = sbk::LikelihoodOf(p.task);
        double best = -std::numeric_limits<double>::infinity();
        for (double a = -30.0; a <= 30.0; a += 1e-3)
            best = std::max(best, logP(*l, a, p.t));
        // The maximum: at a = t (Gaussian), a = log t (Poisson, t > 0); the
        // supremum as a goes to the class's side (classes, counts of 0).
        EXPECT_GE(l->Saturated(p.t), best - 1e-12);
        EXPECT_NEAR(l->Saturated(p.t), best, 1e-6 * (1.0 + std::fabs(best))) << sbk::TaskName(p.task) << " t " << p.t;
    }
}

// A rate that overflows is the worst of fits, not a number the mode search
// cannot compare.
TEST(LikelihoodTest, AnOverflowingRateIsMinusInfinity)
{
    const auto poisson = sbk::LikelihoodOf(Task::Poisson);
    EXPECT_EQ(poisson->LogLikelihood(800.0, 3.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(poisson->LogLikelihood(800.0, 0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(poisson->LogLikelihood(-800.0, 0.0), 0.0);
    const auto logistic = sbk::LikelihoodOf(Task::Classification);
    EXPECT_TRUE(std::isfinite(logistic->LogLikelihood(800.0, 0.0)));
    EXPECT_TRUE(std::isfinite(logistic->LogLikelihood(-800.0, 1.0)));
}

// The bias a model of the bias alone starts from: 0 but for Poisson, whose
// is the log of the weighted counts over the weighted exposures (there the
// bias's gradient vanishes without a prior).
TEST(LikelihoodTest, StartBias)
{
    const double t[] = {0, 3, 1, 7, 2};
    const double v[] = {1, 0.5, 2, 1.5, 1};
    const double o[] = {0, std::log(2.0), std::log(0.5), 0, std::log(4.0)};
    const auto poisson = sbk::LikelihoodOf(Task::Poisson);
    for (int weighted = 0; weighted < 2; ++weighted) {
        for (int offsets = 0; offsets < 2; ++offsets) {
            const double* vv = weighted ? v : nullptr;
            const double* oo = offsets ? o : nullptr;
            const double b = poisson->StartBias(t, vv, oo, 5);
            double gradient = 0.0;
            for (int n = 0; n < 5; ++n)
                gradient += (vv ? vv[n] : 1.0) * poisson->Gradient(b + (oo ? oo[n] : 0.0), t[n]);
            EXPECT_NEAR(gradient, 0.0, 1e-12 * 30) << "weighted " << weighted << " offsets " << offsets;
        }
    }
    EXPECT_EQ(sbk::LikelihoodOf(Task::Classification)->StartBias(t, v, o, 5), 0.0);
    EXPECT_EQ(sbk::LikelihoodOf(Task::Regression)->StartBias(t, v, o, 5), 0.0);
}

// The centre of the prior: the constant whose model alone fits the targets
// best (the weighted likelihood's gradient vanishes there), with and
// without weights and offsets; without offsets the link of the weighted
// mean from the block sums; 0 for regression.
TEST(LikelihoodTest, PriorMeanFitsAConstant)
{
    const double counts[] = {0, 3, 1, 7, 2, 0};
    const double classes[] = {0, 1, 1, 1, 0, 1};
    const double v[] = {1, 0.5, 2, 1.5, 1, 3};
    const double o[] = {0, std::log(2.0), std::log(0.5), 0.3, std::log(4.0), -1.0};
    for (Task task : {Task::Classification, Task::Poisson}) {
        const double* t = task == Task::Poisson ? counts : classes;
        const auto likelihood = sbk::LikelihoodOf(task);
        for (int weighted = 0; weighted < 2; ++weighted) {
            for (int offsets = 0; offsets < 2; ++offsets) {
                SCOPED_TRACE(std::string(TaskName(task)) + (weighted ? " weighted" : "") +
                             (offsets ? " offsets" : ""));
                const double* vv = weighted ? v : nullptr;
                const double* oo = offsets ? o : nullptr;
                const double c = sbk::PriorMean(task, t, vv, oo, 6);
                double gradient = 0.0;
                for (int n = 0; n < 6; ++n)
                    gradient += (vv ? vv[n] : 1.0) * likelihood->Gradient(c + (oo ? oo[n] : 0.0), t[n]);
                EXPECT_NEAR(gradient, 0.0, 1e-12 * 30);
                if (!offsets) {
                    double targets = 0.0, weights = 0.0;
                    sbk::PriorMeanSums(t, vv, 6, targets, weights);
                    EXPECT_EQ(c, sbk::PriorMeanOfSums(task, targets, weights));
                }
            }
        }
    }
    EXPECT_EQ(sbk::PriorMean(Task::Regression, counts, v, o, 6), 0.0);
}

} // namespace
