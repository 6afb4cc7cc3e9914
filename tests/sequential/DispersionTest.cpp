// Poisson counts of an estimated dispersion: the estimate's fixed point
// against a dense recomputation of Pearson's statistic and of the
// quasi-likelihood's posterior, and counts of Poisson's own spread, which
// keep the Poisson model bit for bit.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/sequential/Dispersion.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "support/Random.h"
#include "support/SameModel.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Counts on one feature x uniform on [0, 2 pi) with mean exp(1 + sin x)
// times a gamma-like multiplier of mean 1 (spread 0: Poisson counts):
// exp(spread z - spread^2 / 2), z standard normal, which makes the counts'
// variance about mu + (e^(spread^2) - 1) mu^2. Exposures 1/2 ... 4 cycle
// through the samples when asked for, their logs the offsets.
struct Counts {
    std::vector<double> x, y, offsets, weights;
    sbk::TrainingData View(bool weighted, bool exposures) const
    {
        sbk::TrainingData d;
        d.features = x.data();
        d.rows = static_cast<uint32_t>(y.size());
        d.dimension = 1;
        d.targets = y.data();
        d.weights = weighted ? weights.data() : nullptr;
        d.offsets = exposures ? offsets.data() : nullptr;
        return d;
    }
};

double poissonDraw(sbk::testsupport::Random& random, double mean)
{
    const double u = random.uniform();
    double p = std::exp(-mean), cumulative = p, k = 0.0;
    while (u > cumulative && k < 1000.0) {
        k += 1.0;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

Counts spreadCounts(uint32_t n, uint64_t seed, double spread)
{
    sbk::testsupport::Random random(seed);
    Counts c;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = 6.283185307179586 * random.uniform();
        const double exposure = 0.5 * double(1u << (i % 4));
        const double multiplier = std::exp(spread * random.normal() - 0.5 * spread * spread);
        c.x.push_back(x);
        c.y.push_back(poissonDraw(random, exposure * std::exp(1.0 + std::sin(x)) * multiplier));
        c.offsets.push_back(std::log(exposure));
        c.weights.push_back(0.5 + double(i % 3) * 0.5);
    }
    return c;
}

sbk::SequentialSettings poissonSettings(double width)
{
    sbk::SequentialSettings s;
    s.task = sbk::Task::Poisson;
    s.width = width;
    s.tolerance = 1e-10;
    s.logAlphaTolerance = 1e-6;
    return s;
}

struct DispersionCase {
    const char* name;
    bool weighted;
    bool exposures;
};

void PrintTo(const DispersionCase& c, std::ostream* out) { *out << c.name; }

class DispersionFixedPoint : public ::testing::TestWithParam<DispersionCase> {};

// At the returned phi, a dense recomputation from the model's basis: the
// mode of the quasi-likelihood (gradient Phi^T V (t - mu) / phi - A w = 0),
// its covariance (Phi^T diag(v mu / phi) Phi + A)^-1, and from both
// Pearson's X^2 / (N - sum gamma), which must give phi back within the
// estimate's tolerance; the counts' spread is found, well above 1 (a
// variance about 3 mu at these rates, more where the exposures that drew
// them are not given).
TEST_P(DispersionFixedPoint, ThePearsonEstimateOfTheModelIsItsDispersion)
{
    const DispersionCase c = GetParam();
    const Counts counts = spreadCounts(200, 41, 0.6);
    const sbk::TrainingData data = counts.View(c.weighted, c.exposures);
    const sbk::DispersedModel fit = sbk::TrainDispersed(data, poissonSettings(1.5));
    const sbk::SBKmodel& model = fit.model;
    ASSERT_NO_THROW(model.Validate());
    EXPECT_GT(fit.trainings, 1u);
    EXPECT_GT(fit.dispersion, 1.5);

    const uint32_t N = data.rows, M = model.BasisCount();
    MatrixXd phi(N, M);
    VectorXd w(M);
    for (uint32_t n = 0; n < N; ++n) {
        uint32_t m = 0;
        if (model.bias)
            phi(n, m++) = 1.0;
        for (uint32_t k = 0; k < model.Count(); ++k)
            phi(n, m++) = model.kernel(&counts.x[n], &model.vectors[k], 1);
    }
    uint32_t m = 0;
    if (model.bias)
        w(m++) = model.biasWeight;
    for (double v : model.weights)
        w(m++) = v;
    const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), M);
    VectorXd v(N), mu(N), t(N);
    for (uint32_t n = 0; n < N; ++n) {
        v(n) = c.weighted ? counts.weights[n] : 1.0;
        mu(n) = std::exp(phi.row(n).dot(w) + (c.exposures ? counts.offsets[n] : 0.0));
        t(n) = counts.y[n];
    }
    const double dispersion = fit.dispersion;
    const VectorXd gradient = phi.transpose() * (v.cwiseProduct(t - mu) / dispersion) - alpha.cwiseProduct(w);
    const double terms = (phi.cwiseAbs().transpose() * v.cwiseProduct(t + mu)).maxCoeff() / dispersion;
    EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-7 * (1.0 + terms));
    MatrixXd H = phi.transpose() * (v.cwiseProduct(mu) / dispersion).asDiagonal() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const MatrixXd covariance = Eigen::Map<const MatrixXd>(model.covariance.data(), M, M);
    EXPECT_LT((covariance - Sigma).norm(), 1e-6 * Sigma.norm());
    double pearson = 0.0;
    for (uint32_t n = 0; n < N; ++n)
        pearson += v(n) * (t(n) - mu(n)) * (t(n) - mu(n)) / mu(n);
    const double gamma = M - alpha.dot(Sigma.diagonal());
    const double estimate = pearson / (v.sum() - gamma);
    EXPECT_NEAR(estimate, dispersion, 1.5e-3 * dispersion);
    EXPECT_NEAR(sbk::PearsonDispersion(data, model), estimate, 1e-9 * estimate);
}

INSTANTIATE_TEST_SUITE_P(Sequential, DispersionFixedPoint,
                         ::testing::Values(DispersionCase{"plain", false, false},
                                           DispersionCase{"weighted", true, false},
                                           DispersionCase{"exposures", false, true},
                                           DispersionCase{"weightedExposures", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts of Poisson's spread (a draw whose estimate falls below 1, as
// about half the draws do) keep a dispersion of 1: one training, the
// Poisson model bit for bit (weights 1 / 1 are the weights given), its
// evidence the Poisson one.
TEST(Dispersion, PoissonCountsKeepThePoissonModel)
{
    const Counts counts = spreadCounts(200, 44, 0.0);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        const sbk::TrainingData data = counts.View(weighted, true);
        const sbk::SequentialSettings s = poissonSettings(1.5);
        const sbk::DispersedModel fit = sbk::TrainDispersed(data, s);
        ASSERT_LT(sbk::PearsonDispersion(data, fit.model), 1.0);
        EXPECT_EQ(fit.dispersion, 1.0);
        EXPECT_EQ(fit.trainings, 1u);
        sbk::testsupport::expectSameModel(fit.model, sbk::TrainSequential(data, s));
    }
}

// The evidence of the extended quasi-likelihood at the estimated
// dispersion is larger than the Poisson evidence on counts whose spread it
// describes and Poisson's does not, at every width: a width search between
// the two prefers the spread.
TEST(Dispersion, EvidencePrefersTheSpreadOfOverdispersedCounts)
{
    const Counts counts = spreadCounts(200, 41, 0.6);
    const sbk::TrainingData data = counts.View(false, false);
    for (const double width : {0.5, 1.5, 4.0}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const sbk::SequentialSettings s = poissonSettings(width);
        const sbk::DispersedModel fit = sbk::TrainDispersed(data, s);
        EXPECT_GT(fit.dispersion, 1.5);
        EXPECT_GT(fit.model.logMarginalLikelihood, sbk::TrainSequential(data, s).logMarginalLikelihood + 10.0);
    }
}

TEST(Dispersion, OtherTasksAreRefused)
{
    const Counts counts = spreadCounts(20, 41, 0.0);
    for (const sbk::Task task : {sbk::Task::Regression, sbk::Task::Classification}) {
        sbk::SequentialSettings s = poissonSettings(1.5);
        s.task = task;
        EXPECT_THROW(sbk::TrainDispersed(counts.View(false, false), s), sbk::SBKerror);
    }
}

} // namespace
