// The sequential trainer checked through properties of what it returns: the
// fixed-point conditions of the marginal likelihood at convergence, a dense
// recomputation of the posterior and of the evidence, agreement with the EM
// machines, accuracy on the benchmark problems, determinism, and refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sbk/learn/ClassificationMachine.h"
#include "learn/LearnFixtures.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/em/MachineExport.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/sequential/BlockedProducts.h"
#include "sbk/sequential/ClassificationStatistics.h"
#include "sbk/sequential/DesignStatistics.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "support/Random.h"

using namespace sbk;

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Samples in the trainer's layout, taken from a SampleSet.
struct Data {
    std::vector<double> x;
    std::vector<double> y;
    uint32_t dimension = 0;

    Data() = default;
    explicit Data(const SampleSet& set)
    {
        dimension = set.GetPoint(0)->GetDimension();
        for (uint32_t i = 0; i < set.GetSize(); ++i) {
            const SBKpoint& p = *set.GetPoint(i);
            x.insert(x.end(), p.GetFeatures(), p.GetFeatures() + dimension);
            y.push_back(p.GetTarget());
        }
    }
    uint32_t rows() const { return static_cast<uint32_t>(y.size()); }
    sbk::TrainingData view() const
    {
        sbk::TrainingData d;
        d.features = x.data();
        d.rows = rows();
        d.dimension = dimension;
        d.targets = y.data();
        return d;
    }
    const double* row(uint32_t i) const { return x.data() + static_cast<std::size_t>(i) * dimension; }
};

sbk::SequentialSettings settingsFor(sbk::Task task, double width)
{
    sbk::SequentialSettings s;
    s.task = task;
    s.width = width;
    s.tolerance = 1e-12;        // converge tightly, so the conditions below are sharp
    s.logAlphaTolerance = 1e-6;
    return s;
}

// Every stride-th sample from the first; empty (every sample) for 0.
std::vector<uint32_t> everyNth(uint32_t rows, uint32_t stride)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; stride != 0 && i < rows; i += stride)
        out.push_back(i);
    return out;
}

// All candidate basis vectors over the training samples, bias first, then
// with linear terms each feature, then the kernels centred on the centres
// given, or on every sample when none are.
MatrixXd candidates(const Data& data, const sbk::SBKmodel& model, bool bias,
                    const std::vector<uint32_t>& centres = {}, bool linear = false)
{
    const uint32_t n = data.rows();
    const uint32_t b = bias ? 1 : 0;
    const uint32_t o = b + (linear ? data.dimension : 0);
    const uint32_t K = centres.empty() ? n : static_cast<uint32_t>(centres.size());
    MatrixXd phi(n, K + o);
    for (uint32_t r = 0; r < n; ++r) {
        if (bias)
            phi(r, 0) = 1.0;
        for (uint32_t d = b; d < o; ++d)
            phi(r, d) = data.row(r)[d - b];
        for (uint32_t j = 0; j < K; ++j)
            phi(r, j + o) = model.kernel(data.row(r), data.row(centres.empty() ? j : centres[j]), data.dimension);
    }
    return phi;
}

// The model's basis vectors over the training samples, in the model's order.
MatrixXd modelBasis(const Data& data, const sbk::SBKmodel& model)
{
    const uint32_t n = data.rows();
    MatrixXd phi(n, model.BasisCount());
    for (uint32_t r = 0; r < n; ++r) {
        uint32_t c = 0;
        if (model.bias)
            phi(r, c++) = 1.0;
        for (uint32_t d : model.linearFeatures)
            phi(r, c++) = data.row(r)[d];
        for (uint32_t m = 0; m < model.Count(); ++m)
            phi(r, c++) = model.kernel(data.row(r), &model.vectors[m * model.dimension], model.dimension);
    }
    return phi;
}

VectorXd modelWeights(const sbk::SBKmodel& model)
{
    VectorXd w(model.BasisCount());
    uint32_t c = 0;
    if (model.bias)
        w(c++) = model.biasWeight;
    for (double v : model.linearWeights)
        w(c++) = v;
    for (double v : model.weights)
        w(c++) = v;
    return w;
}

// Which candidate each model basis is (bias = 0 when there is one), among
// the linear terms (with linear) and the kernels centred on every sample or
// on the centres given.
std::vector<uint32_t> candidateOf(const sbk::SBKmodel& model, bool bias, const std::vector<uint32_t>& centres = {},
                                  bool linear = false)
{
    std::vector<uint32_t> out;
    if (model.bias)
        out.push_back(0);
    for (uint32_t d : model.linearFeatures)
        out.push_back(d + (bias ? 1 : 0));
    const uint32_t offset = (bias ? 1 : 0) + (linear ? model.dimension : 0);
    for (uint32_t i : model.indices) {
        uint32_t j = i;
        if (!centres.empty()) {
            const auto at = std::lower_bound(centres.begin(), centres.end(), i);
            EXPECT_TRUE(at != centres.end() && *at == i) << "relevance vector " << i << " is no centre";
            j = static_cast<uint32_t>(at - centres.begin());
        }
        out.push_back(j + offset);
    }
    return out;
}

// Checks the fixed-point conditions: with S_i = phi_i^T C^-1 phi_i and
// Q_i = phi_i^T C^-1 t^ from a dense C^-1 and C^-1 t^ (Cinvt), every basis
// in the model has alpha_i = s_i^2 / (q_i^2 - s_i) and every other candidate
// q_i^2 <= s_i, unless its basis vector is aligned with one in the model
// (in the inner product of the weighting b when given, as the trainer
// weighs alignment: its Gaussian's or surrogate's weights).
void expectFixedPoint(const MatrixXd& all, const std::vector<uint32_t>& inModel,
                      const VectorXd& alphas, const MatrixXd& Cinv, const VectorXd& Cinvt,
                      double alignment, const VectorXd* b = nullptr)
{
    const Eigen::Index n = all.cols();
    std::vector<int> position(n, -1);
    for (std::size_t m = 0; m < inModel.size(); ++m)
        position[inModel[m]] = static_cast<int>(m);
    const MatrixXd CinvPhi = Cinv * all;
    int outsideChecked = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double S = all.col(i).dot(CinvPhi.col(i));
        const double Q = all.col(i).dot(Cinvt);
        if (position[i] >= 0) {
            const double a = alphas(position[i]);
            const double s = a * S / (a - S), q = a * Q / (a - S);
            ASSERT_GT(q * q - s, 0.0) << "basis " << i << " in the model would be deleted";
            EXPECT_NEAR(std::log(a), std::log(s * s / (q * q - s)), 1e-4) << "basis " << i;
            continue;
        }
        bool aligned = false;
        for (uint32_t m : inModel) {
            const VectorXd bm = b != nullptr ? VectorXd(b->cwiseProduct(all.col(m))) : VectorXd(all.col(m));
            const VectorXd bi = b != nullptr ? VectorXd(b->cwiseProduct(all.col(i))) : VectorXd(all.col(i));
            const double c = all.col(i).dot(bm);
            if (c * c > (1.0 - alignment) * all.col(i).dot(bi) * all.col(m).dot(bm))
                aligned = true;
        }
        if (aligned)
            continue;
        ++outsideChecked;
        EXPECT_LE(Q * Q, S * (1.0 + 1e-3)) << "candidate " << i << " would be added";
    }
    EXPECT_GT(outsideChecked, 0);
}

struct Case {
    const char* name;
    bool bias;
    uint32_t size;
    double width;
    // Not 0: start from the relevance vectors of a model at this width, as
    // a width search does; the fixed point must hold all the same.
    double startWidth = 0.0;
    // Data that needs a model of a hundred basis functions or more (see
    // largeModelData) instead of the small fixtures.
    bool large = false;
    // Not 0: the kernels are centred on every centreStride-th sample only,
    // the likelihood over all samples.
    uint32_t centreStride = 0;
    // The features' linear terms are candidates too; the regression's
    // targets then carry a trend along the feature (which one of them must
    // keep), the classes a shift of the boundary.
    bool linear = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {{"bias", true, 80, 2.0}, {"nobias", false, 60, 1.5}, {"warm", true, 80, 2.0, 2.83}};
// Kernels on a subset of the samples, the likelihood over all of them; the
// warm start from a model over every sample, whose relevance vectors that
// are no centre are passed over.
const Case kCentreCases[] = {{"centres", true, 80, 2.0, 0.0, false, 3},
                             {"warmcentres", false, 60, 1.5, 2.83, false, 2}};
// Linear terms beside the kernels: over every sample and on chosen centres,
// with and without the bias, warm from a model without them.
const Case kLinearCases[] = {{"linear", true, 80, 2.0, 0.0, false, 0, true},
                             {"linearnobias", false, 60, 1.5, 0.0, false, 0, true},
                             {"linearcentres", true, 80, 2.0, 0.0, false, 3, true},
                             {"linearwarm", true, 80, 2.0, 2.83, false, 0, true}};

// The data of a linear case: a trend of slope 0.4 along every feature added
// to regression targets; classes on either side of a plane, with noise.
Data withTrend(Data data, const Case& c, sbk::Task task = sbk::Task::Regression)
{
    if (!c.linear)
        return data;
    sbk::testsupport::Random random(5);
    for (uint32_t r = 0; r < data.rows(); ++r) {
        const double* x = data.row(r);
        if (task == sbk::Task::Classification) {
            data.y[r] = x[0] - 0.5 * x[data.dimension - 1] + 0.5 * random.normal() > 0.0 ? 1.0 : 0.0;
            continue;
        }
        for (uint32_t d = 0; d < data.dimension; ++d)
            data.y[r] += 0.4 * x[d];
    }
    return data;
}

// Samples whose model holds a hundred basis functions or more at the widths
// of the large cases: regression on ten uniform features with
// y = 10 sin(pi x1 x2) + 20 (x3 - 1/2)^2 + 10 x4 + 5 x5 + N(0, 1);
// classification on twenty normal features, class 1 where
// x1 + x2 x3 + sin(2 x4) + N(0, 1/4) > 0.
Data largeModelData(sbk::Task task, uint32_t n)
{
    sbk::testsupport::Random random(41);
    Data data;
    data.dimension = task == sbk::Task::Regression ? 10 : 20;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < data.dimension; ++j)
            data.x.push_back(task == sbk::Task::Regression ? random.uniform() : random.normal());
        const double* x = data.row(i);
        if (task == sbk::Task::Regression)
            data.y.push_back(10 * std::sin(3.14159265358979323846 * x[0] * x[1]) + 20 * (x[2] - 0.5) * (x[2] - 0.5) +
                             10 * x[3] + 5 * x[4] + random.normal());
        else
            data.y.push_back(x[0] + x[1] * x[2] + std::sin(2 * x[3]) + 0.5 * random.normal() > 0 ? 1.0 : 0.0);
    }
    return data;
}

// The settings' start vectors for a case: the relevance vectors of the
// model at its start width, or none.
std::vector<uint32_t> startFor(const Case& c, const Data& data, sbk::SequentialSettings s)
{
    if (c.startWidth == 0.0)
        return {};
    s.width = s.task == sbk::Task::Classification ? c.startWidth / 4 : c.startWidth;
    // Of a model over every sample: with centres, those start vectors that
    // are no centre are passed over.
    s.centres.clear();
    const std::vector<uint32_t> start = sbk::TrainSequential(data.view(), s).indices;
    EXPECT_FALSE(start.empty());
    return start;
}

class RegressionFixedPoint : public ::testing::TestWithParam<Case> {};

TEST_P(RegressionFixedPoint, ConditionsHoldAndThePosteriorIsTheDenseOne)
{
    const Case c = GetParam();
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(c.size, 7));
    const Data data = withTrend(c.large ? largeModelData(sbk::Task::Regression, c.size) : Data(*set), c);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, c.width);
    s.bias = c.bias;
    s.centres = everyNth(data.rows(), c.centreStride);
    s.startVectors = startFor(c, data, s);
    s.linear = c.linear;
    const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
    ASSERT_TRUE(model.converged);
    ASSERT_GT(model.BasisCount(), 1u);
    if (c.linear) {
        EXPECT_GT(model.LinearCount(), 0u);
    }
    if (c.large) {
        EXPECT_GE(model.Count(), 100u);
    } else {
        EXPECT_LT(model.BasisCount(), c.size / 4);
    }

    const double beta = model.noisePrecision;
    const MatrixXd phi = modelBasis(data, model);
    const VectorXd t = Eigen::Map<const VectorXd>(data.y.data(), data.rows());
    VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
    MatrixXd H = beta * phi.transpose() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const VectorXd mu = beta * Sigma * phi.transpose() * t;
    const MatrixXd covariance =
        Eigen::Map<const MatrixXd>(model.covariance.data(), model.BasisCount(), model.BasisCount());
    // The weights and the covariance are determined to about the condition
    // of H times the rounding only: on a nearly dependent model compare what
    // they predict (the fit at the samples, and the variances below).
    const Eigen::SelfAdjointEigenSolver<MatrixXd> spectrum(H);
    const double condition = spectrum.eigenvalues().maxCoeff() / spectrum.eigenvalues().minCoeff();
    const bool conditioned = condition < 1e8;
    if (conditioned) {
        EXPECT_LT((covariance - Sigma).norm(), 1e-8 * Sigma.norm());
        EXPECT_LT((modelWeights(model) - mu).norm(), 1e-8 * mu.norm());
    } else {
        EXPECT_LT((phi * (modelWeights(model) - mu)).norm(), 1e-8 * (phi * mu).norm());
    }

    // The evidence, from C = I / beta + Phi A^-1 Phi^T.
    const MatrixXd C = MatrixXd::Identity(data.rows(), data.rows()) / beta +
                       phi * alpha.cwiseInverse().asDiagonal() * phi.transpose();
    const Eigen::LLT<MatrixXd> llt(C);
    const MatrixXd Cinv = llt.solve(MatrixXd::Identity(data.rows(), data.rows()));
    double logDet = 0.0;
    for (Eigen::Index i = 0; i < C.rows(); ++i)
        logDet += 2.0 * std::log(llt.matrixL()(i, i));
    const double evidence =
        -0.5 * (data.rows() * std::log(2.0 * 3.14159265358979323846) + logDet + t.dot(Cinv * t));
    EXPECT_NEAR(model.logMarginalLikelihood, evidence, 1e-8 * std::fabs(evidence));

    // The noise estimate is at its own fixed point too.
    const VectorXd gamma = VectorXd::Ones(alpha.size()) - alpha.cwiseProduct(Sigma.diagonal());
    EXPECT_NEAR(beta, (data.rows() - gamma.sum()) / (t - phi * mu).squaredNorm(), 1e-4 * beta);

    expectFixedPoint(candidates(data, model, c.bias, s.centres, c.linear),
                     candidateOf(model, c.bias, s.centres, c.linear), alpha, Cinv, Cinv * t, s.alignmentTolerance);

    // Predictive variance: 1/beta + phi(x)^T Sigma phi(x).
    for (uint32_t r = 0; r < data.rows(); r += 17) {
        const VectorXd p = phi.row(r).transpose();
        EXPECT_NEAR(model.Variance(data.row(r)), 1.0 / beta + p.dot(Sigma * p), conditioned ? 1e-10 : 1e-8);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequential, RegressionFixedPoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Centres, RegressionFixedPoint, ::testing::ValuesIn(kCentreCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Linear, RegressionFixedPoint, ::testing::ValuesIn(kLinearCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LargeModel, RegressionFixedPoint,
                         ::testing::Values(Case{"large", true, 500, 0.8, 0.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// A wide kernel on every fourth of 2000 samples, trained on their sums: a
// model of about 150 nearly dependent basis functions whose precisions lie
// many orders below the squared norms of their basis vectors, where the
// factors S = d - G Sigma G^T from an explicit inverse kept no digit and
// training broke down (the posterior lost its accuracy again and again).
INSTANTIATE_TEST_SUITE_P(NearlyDependent, RegressionFixedPoint,
                         ::testing::Values(Case{"widesums", true, 2000, 2.0, 0.0, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The logistic model at linear predictors a: y = sigmoid(a) and the
// curvature b = v y (1 - y) (v: the sample weights, all 1 when null).
void logisticAt(const VectorXd& a, VectorXd& y, VectorXd& b, const VectorXd* v = nullptr)
{
    y.resize(a.size());
    b.resize(a.size());
    for (Eigen::Index n = 0; n < a.size(); ++n) {
        y(n) = 1.0 / (1.0 + std::exp(-a(n)));
        b(n) = (v != nullptr ? (*v)(n) : 1.0) * y(n) * (1.0 - y(n));
    }
}

// The logistic model's posterior mode for precisions alpha on the basis
// phi, by damped Newton steps from w, and the Laplace approximation of its
// log marginal likelihood there: log p(t | w) - w^T A w / 2
// + sum log alpha / 2 - log |Phi^T B Phi + A| / 2.
double denseLaplaceEvidence(const MatrixXd& phi, const VectorXd& t, const VectorXd& alpha, VectorXd w)
{
    const auto objective = [&](const VectorXd& v) {
        const VectorXd a = phi * v;
        double J = -0.5 * v.dot(alpha.cwiseProduct(v));
        for (Eigen::Index n = 0; n < a.size(); ++n)
            J += t(n) * a(n) - std::log1p(std::exp(-std::fabs(a(n)))) - std::max(a(n), 0.0);
        return J;
    };
    MatrixXd H;
    for (int step = 0; step < 100; ++step) {
        const VectorXd a = phi * w;
        VectorXd y, b;
        logisticAt(a, y, b);
        const VectorXd gradient = phi.transpose() * (t - y) - alpha.cwiseProduct(w);
        H = phi.transpose() * b.asDiagonal() * phi;
        H.diagonal() += alpha;
        const VectorXd delta = H.llt().solve(gradient);
        if (delta.norm() <= 1e-12 * (1.0 + w.norm()))
            break;
        double lambda = 1.0;
        const double J = objective(w);
        while (lambda > 1e-10 && objective(w + lambda * delta) < J)
            lambda *= 0.5;
        w += lambda * delta;
    }
    const Eigen::LLT<MatrixXd> llt(H);
    double logDet = 0.0;
    for (Eigen::Index i = 0; i < H.rows(); ++i)
        logDet += 2.0 * std::log(llt.matrixL()(i, i));
    return objective(w) + 0.5 * alpha.array().log().sum() - 0.5 * logDet;
}

void expectSameBits(const sbk::SBKmodel& a, const sbk::SBKmodel& b);

class ClassificationFixedPoint : public ::testing::TestWithParam<Case> {};

TEST_P(ClassificationFixedPoint, ConditionsHoldAtTheModeAndTheCovarianceIsTheLaplaceOne)
{
    const Case c = GetParam();
    std::unique_ptr<SampleSet> set(fixtures::gaussianMixture(c.size * 2, 11));
    const Data data = withTrend(c.large ? largeModelData(sbk::Task::Classification, c.size * 2) : Data(*set), c,
                                sbk::Task::Classification);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, c.width / 4);
    s.bias = c.bias;
    s.centres = everyNth(data.rows(), c.centreStride);
    s.startVectors = startFor(c, data, s);
    s.linear = c.linear;
    std::unique_ptr<sbk::ThreadCountScope> several;
    if (c.large)
        several = std::make_unique<sbk::ThreadCountScope>(7);
    const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
    several.reset();
    ASSERT_TRUE(model.converged);
    ASSERT_GT(model.BasisCount(), 0u);
    if (c.linear) {
        EXPECT_GT(model.LinearCount(), 0u);
    }
    if (c.large) {
        EXPECT_GE(model.Count(), 100u);
    }

    const MatrixXd phi = modelBasis(data, model);
    const VectorXd t = Eigen::Map<const VectorXd>(data.y.data(), data.rows());
    const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
    const VectorXd w = modelWeights(model);
    const VectorXd a = phi * w;
    VectorXd y, b;
    logisticAt(a, y, b);
    // The weights are the posterior mode: the gradient vanishes.
    const VectorXd gradient = phi.transpose() * (t - y) - alpha.cwiseProduct(w);
    EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-8 * (1.0 + (phi.transpose() * (t - y)).norm()));
    MatrixXd H = phi.transpose() * b.asDiagonal() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const MatrixXd covariance =
        Eigen::Map<const MatrixXd>(model.covariance.data(), model.BasisCount(), model.BasisCount());
    EXPECT_LT((covariance - Sigma).norm(), 1e-6 * Sigma.norm());

    // The Gaussian surrogate at the mode: C = B^-1 + Phi A^-1 Phi^T and
    // t^ = Phi w + B^-1 (t - y), through C^-1 = B - B Phi Sigma Phi^T B
    // and B t^ = B Phi w + t - y, which hold also where a sample's weight
    // y (1 - y) has rounded to 0.
    const MatrixXd BPhi = b.asDiagonal() * phi;
    const MatrixXd Cinv = MatrixXd(b.asDiagonal()) - BPhi * Sigma * BPhi.transpose();
    const VectorXd Bthat = b.cwiseProduct(a) + (t - y);
    const VectorXd Cinvt = Bthat - BPhi * (Sigma * (phi.transpose() * Bthat));
    // The reported evidence is the Laplace one at the mode.
    const double evidence = denseLaplaceEvidence(phi, t, alpha, w);
    EXPECT_NEAR(model.logMarginalLikelihood, evidence, 1e-8 * std::fabs(evidence));
    if (c.large) {
        // The surrogate's fixed point does not hold on the large model:
        // near the end its steps lower the exact evidence and are taken
        // back. Where training ends, every re-estimate or deletion of one
        // basis, taken alone with the mode found anew, lowers the exact
        // evidence or raises it by no more than a relative 1e-6. The steps
        // tried there give the same bits on one thread as on several.
        {
            sbk::ThreadCountScope one(1);
            expectSameBits(sbk::TrainSequential(data.view(), s), model);
        }
        const MatrixXd CinvPhi = Cinv * phi;
        for (Eigen::Index m = 0; m < phi.cols(); ++m) {
            const double S = phi.col(m).dot(CinvPhi.col(m)), Q = phi.col(m).dot(Cinvt);
            const double sm = alpha(m) * S / (alpha(m) - S), qm = alpha(m) * Q / (alpha(m) - S);
            MatrixXd basis = phi;
            VectorXd precisions = alpha, start = w;
            if (qm * qm > sm) {
                precisions(m) = sm * sm / (qm * qm - sm);
            } else {
                const Eigen::Index last = phi.cols() - 1;
                basis.col(m) = phi.col(last);
                precisions(m) = alpha(last);
                start(m) = w(last);
                basis.conservativeResize(Eigen::NoChange, last);
                precisions.conservativeResize(last);
                start.conservativeResize(last);
            }
            const double moved = denseLaplaceEvidence(basis, t, precisions, start);
            EXPECT_LE(moved, evidence + 1e-6 * std::fabs(evidence)) << "basis " << m;
        }
        return;
    }
    expectFixedPoint(candidates(data, model, c.bias, s.centres, c.linear),
                     candidateOf(model, c.bias, s.centres, c.linear), alpha, Cinv, Cinvt, s.alignmentTolerance);
}

INSTANTIATE_TEST_SUITE_P(Sequential, ClassificationFixedPoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Centres, ClassificationFixedPoint, ::testing::ValuesIn(kCentreCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Linear, ClassificationFixedPoint, ::testing::ValuesIn(kLinearCases),
                         [](const auto& info) { return std::string(info.param.name); });
// largecentres: the same samples, each one a chosen centre, so that the
// design's sums run per block of rows (the path of large training sets).
INSTANTIATE_TEST_SUITE_P(LargeModel, ClassificationFixedPoint,
                         ::testing::Values(Case{"large", true, 320, 12.0, 0.0, true},
                                           Case{"largecentres", true, 320, 12.0, 0.0, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refreshing only as often as the model's size needs changes the way, not
// where training converges: on every fixture of both tasks, with the
// economic refreshes and with a full refresh on the plain schedule, the same
// basis functions, log alphas and weights to the tolerances of the
// fixed-point checks, and the same evidence to the tolerance that ends
// training.
TEST(SequentialTrainer, RefreshSchedulesConvergeToTheSamePoint)
{
    for (sbk::Task task : {sbk::Task::Regression, sbk::Task::Classification}) {
        const bool regression = task == sbk::Task::Regression;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(regression ? "regression " : "classification ") + c.name);
            std::unique_ptr<SampleSet> set(regression ? fixtures::noisySinc(c.size, 7)
                                                      : fixtures::gaussianMixture(c.size * 2, 11));
            const Data data(*set);
            sbk::SequentialSettings s = settingsFor(task, regression ? c.width : c.width / 4);
            s.bias = c.bias;
            s.startVectors = startFor(c, data, s);
            const sbk::SBKmodel economic = sbk::TrainSequential(data.view(), s);
            s.economicRefreshes = false;
            const sbk::SBKmodel plain = sbk::TrainSequential(data.view(), s);
            ASSERT_TRUE(economic.converged);
            ASSERT_TRUE(plain.converged);
            ASSERT_EQ(economic.bias, plain.bias);
            ASSERT_EQ(economic.indices, plain.indices);
            for (std::size_t m = 0; m < plain.alphas.size(); ++m)
                EXPECT_NEAR(std::log(economic.alphas[m]), std::log(plain.alphas[m]), 1e-4) << "basis " << m;
            const VectorXd a = modelWeights(economic), b = modelWeights(plain);
            EXPECT_LT((a - b).norm(), 1e-6 * b.norm());
            // Classification stops once the evidence no longer rises by a
            // relative 1e-6.
            EXPECT_NEAR(economic.logMarginalLikelihood, plain.logMarginalLikelihood,
                        (regression ? 1e-9 : 1e-6) * std::fabs(plain.logMarginalLikelihood));
        }
    }
}

// Against the EM machines' re-estimation loop (200 iterations at most) on
// small problems. Both find local maxima of the evidence, and not always the
// same one: over a dozen data sets of each task the sequential method is as
// good on average, and never far behind on any one.
TEST(SequentialTrainer, EvidenceComparesWithTheEMLoops)
{
    for (int task = 0; task < 2; ++task) {
        double total = 0.0;
        for (int seed = 1; seed <= 12; ++seed) {
            std::unique_ptr<SampleSet> set(task == 0 ? fixtures::noisySinc(60, seed)
                                                     : fixtures::gaussianMixture(80, seed));
            const double width = task == 0 ? 2.0 : 0.5;
            Kernel kernel("gauss", width);
            const double n = set->GetSize();
            const double alpha0 = (1.0 / n) * (1.0 / n);
            sbk::SBKmodel em;
            if (task == 0) {
                const double s = set->TargetStdDev() / 10;
                RegressionMachine machine(set.get(), &kernel, 200, true, alpha0, 1 / (s * s));
                machine.SetProgressStream(nullptr);
                machine.train();
                em = sbk::ExportModel(machine);
            } else {
                ClassificationMachine machine(set.get(), &kernel, 200, true, alpha0);
                machine.SetProgressStream(nullptr);
                machine.train();
                em = sbk::ExportModel(machine);
            }
            const Data data(*set);
            const sbk::SequentialSettings s =
                settingsFor(task == 0 ? sbk::Task::Regression : sbk::Task::Classification, width);
            const sbk::SBKmodel fast = sbk::TrainSequential(data.view(), s);
            const double difference = fast.logMarginalLikelihood - em.logMarginalLikelihood;
            EXPECT_GT(difference, -3.0) << "task " << task << " seed " << seed;
            EXPECT_LE(fast.Count(), em.Count() + 3) << "task " << task << " seed " << seed;
            total += difference;
        }
        EXPECT_GT(total / 12, -0.5) << "task " << task;
    }
}

double sincRmse(const sbk::SBKmodel& model, int points)
{
    double squares = 0.0;
    for (int i = 0; i < points; ++i) {
        const double x = -10.0 + 20.0 * (i + 0.5) / points;
        const double e = model.Mean(&x) - fixtures::sinc(x);
        squares += e * e;
    }
    return std::sqrt(squares / points);
}

// Noisy sinc (noise 0.1) and the two-class mixture: the accuracy the method
// is known for, with few relevance vectors; and the kept kernel matrix and
// the one evaluated on demand give the same bits.
TEST(SequentialTrainer, AccurateSparseAndIndependentOfTheKernelCache)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(400, 21));
    const Data regression(*sinc);
    sbk::SequentialSettings s;
    s.width = 3.0;
    const sbk::SBKmodel kept = sbk::TrainSequential(regression.view(), s);
    EXPECT_LT(sincRmse(kept, 1000), 0.03);
    EXPECT_LE(kept.Count(), 15u);
    s.memoryBudget = 0;
    const sbk::SBKmodel onDemand = sbk::TrainSequential(regression.view(), s);
    ASSERT_EQ(kept.Count(), onDemand.Count());
    EXPECT_EQ(0, std::memcmp(kept.weights.data(), onDemand.weights.data(), kept.Count() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(&kept.logMarginalLikelihood, &onDemand.logMarginalLikelihood, sizeof(double)));

    std::unique_ptr<SampleSet> mixture(fixtures::gaussianMixture(400, 23));
    std::unique_ptr<SampleSet> test(fixtures::gaussianMixture(2000, 29));
    const Data classification(*mixture);
    sbk::SequentialSettings c;
    c.task = sbk::Task::Classification;
    const sbk::SBKmodel model = sbk::TrainSequential(classification.view(), c);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < test->GetSize(); ++i) {
        const SBKpoint& p = *test->GetPoint(i);
        wrong += (model.Probability(p.GetFeatures()) > 0.5) != (p.GetTarget() > 0.5);
    }
    // The mixture's Bayes error is about 0.09.
    EXPECT_LT(wrong / static_cast<double>(test->GetSize()), 0.13);
    EXPECT_LE(model.Count(), 15u);
    const sbk::SBKmodel again = sbk::TrainSequential(classification.view(), c);
    EXPECT_EQ(0, std::memcmp(&model.logMarginalLikelihood, &again.logMarginalLikelihood, sizeof(double)));
}

// Every kernel trains to a valid model; duplicated samples are refused as
// aligned candidates instead of making the posterior singular.
TEST(SequentialTrainer, EveryKernelAndDuplicatedSamples)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(50, 31));
    Data data(*set);
    const std::pair<const char*, double> kernels[] = {
        {"gauss", 1}, {"laplace", 1}, {"poly", 3}, {"hpoly", 2}, {"cauchy", 1},
        {"cubic", 1}, {"r", 1},       {"tps", 1},  {"bubble", 1}};
    for (const auto& [name, degree] : kernels) {
        sbk::SequentialSettings s;
        s.kernel = name;
        s.degree = degree;
        s.width = 2.0;
        const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
        EXPECT_NO_THROW(model.Validate()) << name;
        EXPECT_TRUE(std::isfinite(model.logMarginalLikelihood)) << name;
    }
    const uint32_t n = data.rows();
    for (uint32_t i = 0; i < n; ++i) {
        data.x.insert(data.x.end(), data.row(i), data.row(i) + data.dimension);
        data.y.push_back(data.y[i]);
    }
    std::vector<std::string> details;
    sbk::SequentialSettings s;
    s.width = 2.0;
    s.progress = [&](const sbk::Progress& p) {
        if (p.level == 2)
            details.push_back(p.message);
    };
    const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
    EXPECT_NO_THROW(model.Validate());
    ASSERT_FALSE(details.empty());
    EXPECT_NE(details[0].find("aligned"), std::string::npos) << details[0];
}

// Ten features, a kernel much narrower than the distances between the
// samples and a noisy target: every sample becomes a basis function of its
// own and the noise estimate collapses. The exact log marginal likelihood at
// each refresh never falls, the fit converges at the noise floor, and every
// number in the model is finite.
TEST(SequentialTrainer, InterpolatingFitStaysAccurateAndConverges)
{
    sbk::testsupport::Random random(7);
    Data data;
    data.dimension = 10;
    for (uint32_t i = 0; i < 300; ++i) {
        for (uint32_t j = 0; j < data.dimension; ++j)
            data.x.push_back(random.normal());
        const double* x = data.row(i);
        data.y.push_back(100 + 40 * x[0] + 20 * std::sin(x[1]) + 50 * random.normal());
    }
    for (double width : {0.45}) {
        SCOPED_TRACE(width);
        std::vector<double> exact;
        sbk::SequentialSettings s;
        s.width = width;
        s.progress = [&](const sbk::Progress& p) {
            if (p.exact)
                exact.push_back(p.logMarginalLikelihood);
        };
        const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
        EXPECT_TRUE(model.converged);
        EXPECT_NO_THROW(model.Validate());
        EXPECT_GT(model.Count(), 250u);
        ASSERT_GT(exact.size(), 50u);
        for (std::size_t k = 1; k < exact.size(); ++k)
            ASSERT_GE(exact[k], exact[k - 1] - 1e-6 * std::fabs(exact[k - 1])) << "refresh " << k;
        EXPECT_EQ(0, std::memcmp(&exact.back(), &model.logMarginalLikelihood, sizeof(double)));
        // The noise floor: a thousandth of the targets' spread.
        double mean = 0.0, squares = 0.0;
        for (double y : data.y)
            mean += y / data.rows();
        for (double y : data.y)
            squares += (y - mean) * (y - mean) / data.rows();
        EXPECT_NEAR(1.0 / std::sqrt(model.noisePrecision), 1e-3 * std::sqrt(squares), 1e-9 * std::sqrt(squares));

        // A limit on the model's size gives up with a Degenerate error.
        s.maxRelevant = 100;
        try {
            sbk::TrainSequential(data.view(), s);
            ADD_FAILURE() << "no error past the limit";
        } catch (const sbk::SBKerror& e) {
            EXPECT_EQ(e.Kind(), sbk::ErrorKind::Degenerate) << e.what();
        }
    }
}

// Classification whose surrogate steps undo each other: 100 pairs of
// samples 0.3 apart, one pair of class 1. The surrogate at the mode of the
// model that fits the pair says its basis functions can go; without them
// the mode moves back and the surrogate wants them again. The exact log
// marginal likelihood decides: training converges, well within the limit,
// with the pair fitted, and the iteration limit makes no difference.
TEST(SequentialTrainer, ClassificationThatTradesCandidatesConverges)
{
    Data data;
    data.dimension = 1;
    for (uint32_t k = 0; k < 100; ++k)
        for (double offset : {0.0, 0.3}) {
            data.x.push_back(5.0 * k + offset);
            data.y.push_back(k == 37 ? 1.0 : 0.0);
        }
    sbk::SequentialSettings s;
    s.task = sbk::Task::Classification;
    s.width = 1.0;
    std::vector<double> exact;
    s.progress = [&](const sbk::Progress& p) {
        if (p.exact)
            exact.push_back(p.logMarginalLikelihood);
    };
    const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
    EXPECT_TRUE(model.converged);
    EXPECT_LT(model.iterations, 500u);
    EXPECT_GT(model.Probability(data.row(74)), 0.5);
    EXPECT_GT(model.Probability(data.row(75)), 0.5);
    EXPECT_LT(model.Probability(data.row(0)), 0.5);
    s.progress = nullptr;
    s.maxIterations = 9999;
    const sbk::SBKmodel limited = sbk::TrainSequential(data.view(), s);
    EXPECT_EQ(0, std::memcmp(&limited.logMarginalLikelihood, &model.logMarginalLikelihood, sizeof(double)));
    // The value reported is the model's: the best exact value seen (light
    // and full refreshes compute it by two routes, equal to rounding).
    ASSERT_FALSE(exact.empty());
    const double best = *std::max_element(exact.begin(), exact.end());
    EXPECT_NEAR(best, model.logMarginalLikelihood, 1e-12 * std::fabs(best));
}

// With the noise precision fixed, training converges (and says so) once no
// action is left.
// A target exactly linear in one of three features: the trainer keeps that
// feature's linear term at the slope (over every sample and on chosen
// centres), and far outside the data, where the kernels vanish, predicts
// the line. The sums over the rows take no linear terms: a regression on
// centres that would train on them trains on the rows instead.
TEST(SequentialLinear, AnExactlyLinearTargetKeepsItsTermAndExtrapolates)
{
    sbk::testsupport::Random random(17);
    Data data;
    data.dimension = 3;
    for (uint32_t i = 0; i < 120; ++i) {
        for (uint32_t d = 0; d < 3; ++d)
            data.x.push_back(2.0 * random.uniform() - 1.0);
        data.y.push_back(2.0 - 3.0 * data.row(i)[1]);
    }
    for (uint32_t stride : {0u, 4u}) {
        SCOPED_TRACE(stride == 0 ? "every sample" : "chosen centres");
        sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 0.7);
        s.linear = true;
        s.centres = everyNth(data.rows(), stride);
        EXPECT_FALSE(sbk::TrainsOnStatistics(s));
        const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
        ASSERT_NO_THROW(model.Validate());
        ASSERT_EQ(model.linearFeatures, std::vector<uint32_t>{1});
        EXPECT_NEAR(model.linearWeights[0], -3.0, 1e-4);
        for (const double x1 : {-100.0, 7.5, 1e4}) {
            const double x[3] = {50.0, x1, -50.0};
            const double line = 2.0 - 3.0 * x1;
            EXPECT_NEAR(model.Mean(x), line, 1e-4 * std::fabs(line) + 1e-3) << "x1 = " << x1;
        }
    }
    sbk::DesignStatistics none;
    sbk::StatisticsCentres centres;
    sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 0.7);
    s.linear = true;
    try {
        sbk::TrainOnStatistics(none, centres, s);
        ADD_FAILURE() << "no error";
    } catch (const sbk::SBKerror& e) {
        EXPECT_EQ(e.Field(), "linear");
    }
}

TEST(SequentialTrainer, FixedNoiseConverges)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(200, 5));
    const Data data(*sinc);
    sbk::SequentialSettings s;
    s.width = 3.0;
    s.estimateNoise = false;
    s.initNoisePrecision = 100.0;
    const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
    EXPECT_TRUE(model.converged);
    EXPECT_EQ(model.noisePrecision, 100.0);
    EXPECT_LT(model.iterations, 200u);
    EXPECT_LT(sincRmse(model, 1000), 0.05);
}

TEST(SequentialTrainer, RefusesBadSettingsAndData)
{
    const double x[] = {0.0, 1.0, 2.0};
    const double y[] = {0.0, 1.0, 0.0};
    const double same[] = {1.0, 1.0, 1.0};
    const double three[] = {0.0, 1.0, 2.0};
    const double huge[] = {1e308, -1e308, 1e308};
    const double nan = std::nan("");
    const double badX[] = {0.0, nan, 2.0};
    struct Row {
        const char* what;
        sbk::Task task;
        const double* features;
        uint32_t rows;
        const double* targets;
        const char* kernel;
        double width;
        const char* message;
    };
    const Row rows[] = {
        {"no samples", sbk::Task::Regression, x, 0, y, "gauss", 1, "no training samples"},
        {"nan feature", sbk::Task::Regression, badX, 3, y, "gauss", 1, "feature 1 of sample 2"},
        {"class 2", sbk::Task::Classification, x, 3, three, "gauss", 1, "must be 0 or 1"},
        {"one class", sbk::Task::Classification, x, 3, same, "gauss", 1, "both classes"},
        {"equal targets", sbk::Task::Regression, x, 3, same, "gauss", 1, "all targets are equal"},
        {"huge targets", sbk::Task::Regression, x, 3, huge, "gauss", 1, "rescale them"},
        {"width 0", sbk::Task::Regression, x, 3, y, "gauss", 0, "width must be positive"},
        {"unknown kernel", sbk::Task::Regression, x, 3, y, "rbf", 1, "gauss, laplace, poly"},
        {"start vector", sbk::Task::Regression, x, 3, y, "gauss", 1, "start vector 3 is not a training sample"},
    };
    for (const Row& r : rows) {
        sbk::TrainingData d;
        d.features = r.features;
        d.rows = r.rows;
        d.dimension = 1;
        d.targets = r.targets;
        sbk::SequentialSettings s;
        s.task = r.task;
        s.kernel = r.kernel;
        s.width = r.width;
        if (std::string(r.what) == "start vector")
            s.startVectors = {0, 3};
        try {
            sbk::TrainSequential(d, s);
            ADD_FAILURE() << r.what << ": no error";
        } catch (const sbk::SBKerror& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos)
                << r.what << ": " << e.what();
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Sample weights

namespace {

sbk::TrainingData weightedView(const Data& data, const std::vector<double>& weights)
{
    sbk::TrainingData d = data.view();
    d.weights = weights.data();
    return d;
}

// Every number of two models, bit for bit.
void expectSameBits(const sbk::SBKmodel& a, const sbk::SBKmodel& b)
{
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.bias, b.bias);
    EXPECT_EQ(a.iterations, b.iterations);
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    EXPECT_TRUE(same(a.weights, b.weights));
    EXPECT_TRUE(same(a.alphas, b.alphas));
    EXPECT_TRUE(same(a.covariance, b.covariance));
    for (const double* x : {&a.biasWeight, &a.noisePrecision, &a.logMarginalLikelihood}) {
        const double* y = reinterpret_cast<const double*>(reinterpret_cast<const char*>(&b) +
                                                          (reinterpret_cast<const char*>(x) -
                                                           reinterpret_cast<const char*>(&a)));
        EXPECT_EQ(std::memcmp(x, y, sizeof(double)), 0);
    }
}

// Weights of roughly 1/2 to 2, one per sample.
std::vector<double> someWeights(uint32_t n, uint64_t seed)
{
    sbk::testsupport::Random random(seed);
    std::vector<double> w(n);
    for (double& v : w)
        v = 0.5 + 1.5 * random.uniform();
    return w;
}

// A weighted regression model against the dense recomputation with noise
// precisions beta w_n: its posterior, its evidence (C = (beta W)^-1 +
// Phi A^-1 Phi^T), with estimateNoise the noise fixed point
// beta = (N - sum gamma) / sum w_n e_n^2, and the fixed point of every
// candidate.
// checkEvidence false: the model's evidence is not that of these data (a
// weight of 2 in place of a duplicate changes log |beta W| by a constant).
void expectWeightedRegression(const Data& data, const std::vector<double>& weights, const sbk::SBKmodel& model,
                              bool bias, bool estimateNoise, double alignment, bool checkEvidence = true)
{
    const uint32_t N = data.rows();
    const double beta = model.noisePrecision;
    const VectorXd w = Eigen::Map<const VectorXd>(weights.data(), N);
    const MatrixXd phi = modelBasis(data, model);
    const VectorXd t = Eigen::Map<const VectorXd>(data.y.data(), N);
    const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
    MatrixXd H = beta * phi.transpose() * w.asDiagonal() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const VectorXd mu = beta * Sigma * phi.transpose() * w.cwiseProduct(t);
    const MatrixXd covariance =
        Eigen::Map<const MatrixXd>(model.covariance.data(), model.BasisCount(), model.BasisCount());
    EXPECT_LT((covariance - Sigma).norm(), 1e-8 * Sigma.norm());
    EXPECT_LT((modelWeights(model) - mu).norm(), 1e-8 * mu.norm());

    MatrixXd C = phi * alpha.cwiseInverse().asDiagonal() * phi.transpose();
    C.diagonal() += (beta * w).cwiseInverse();
    const Eigen::LLT<MatrixXd> llt(C);
    const MatrixXd Cinv = llt.solve(MatrixXd::Identity(N, N));
    double logDet = 0.0;
    for (Eigen::Index i = 0; i < C.rows(); ++i)
        logDet += 2.0 * std::log(llt.matrixL()(i, i));
    const double evidence = -0.5 * (N * std::log(2.0 * 3.14159265358979323846) + logDet + t.dot(Cinv * t));
    if (checkEvidence) {
        EXPECT_NEAR(model.logMarginalLikelihood, evidence, 1e-8 * std::fabs(evidence));
    }
    if (estimateNoise) {
        const VectorXd gamma = VectorXd::Ones(alpha.size()) - alpha.cwiseProduct(Sigma.diagonal());
        const VectorXd e = t - phi * mu;
        EXPECT_NEAR(beta, (N - gamma.sum()) / e.dot(w.cwiseProduct(e)), 1e-4 * beta);
    }
    expectFixedPoint(candidates(data, model, bias), candidateOf(model, bias), alpha, Cinv, Cinv * t, alignment);
}

// A weighted classification model against the dense recomputation with the
// log-likelihood sum w_n [t_n log y_n + (1 - t_n) log(1 - y_n)]: the mode
// (Phi^T W (t - y) = A w), the Laplace covariance with B = W y (1 - y), and
// the fixed point of every candidate under the surrogate at the mode.
void expectWeightedClassification(const Data& data, const std::vector<double>& weights,
                                  const sbk::SBKmodel& model, bool bias, double alignment)
{
    const uint32_t N = data.rows();
    const VectorXd v = Eigen::Map<const VectorXd>(weights.data(), N);
    const MatrixXd phi = modelBasis(data, model);
    const VectorXd t = Eigen::Map<const VectorXd>(data.y.data(), N);
    const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
    const VectorXd w = modelWeights(model);
    const VectorXd a = phi * w;
    VectorXd y, b;
    logisticAt(a, y, b, &v);
    const VectorXd residual = v.cwiseProduct(t - y);
    const VectorXd gradient = phi.transpose() * residual - alpha.cwiseProduct(w);
    EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-8 * (1.0 + (phi.transpose() * residual).norm()));
    MatrixXd H = phi.transpose() * b.asDiagonal() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const MatrixXd covariance =
        Eigen::Map<const MatrixXd>(model.covariance.data(), model.BasisCount(), model.BasisCount());
    EXPECT_LT((covariance - Sigma).norm(), 1e-6 * Sigma.norm());
    // The Laplace evidence: log p(t | w) - w^T A w / 2 + log |A| / 2 - log |H| / 2.
    double evidence = 0.0;
    for (uint32_t n = 0; n < N; ++n)
        evidence += v(n) * (t(n) * std::log(y(n)) + (1.0 - t(n)) * std::log(1.0 - y(n)));
    evidence += -0.5 * w.dot(alpha.cwiseProduct(w)) + 0.5 * alpha.array().log().sum() -
                0.5 * std::log(H.determinant());
    EXPECT_NEAR(model.logMarginalLikelihood, evidence, 1e-7 * (1.0 + std::fabs(evidence)));
    const MatrixXd BPhi = b.asDiagonal() * phi;
    const MatrixXd Cinv = MatrixXd(b.asDiagonal()) - BPhi * Sigma * BPhi.transpose();
    const VectorXd Bthat = b.cwiseProduct(a) + residual;
    const VectorXd Cinvt = Bthat - BPhi * (Sigma * (phi.transpose() * Bthat));
    expectFixedPoint(candidates(data, model, bias), candidateOf(model, bias), alpha, Cinv, Cinvt, alignment);
}

// The data with the samples of `twice` appended once more, and the weights
// of 1 for it.
Data withDuplicates(const Data& data, const std::vector<uint32_t>& twice)
{
    Data out = data;
    for (uint32_t i : twice) {
        out.x.insert(out.x.end(), data.row(i), data.row(i) + data.dimension);
        out.y.push_back(data.y[i]);
    }
    return out;
}

} // namespace

TEST(SequentialWeights, WeightsOfOneGiveTheSameBitsAsNone)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(120, 7));
    std::unique_ptr<SampleSet> mixture(fixtures::gaussianMixture(160, 11));
    const Data regression(*sinc), classification(*mixture);
    struct Row {
        const char* what;
        const Data& data;
        sbk::Task task;
        double width;
        bool bias;
    };
    const Row rows[] = {
        {"regression", regression, sbk::Task::Regression, 2.0, true},
        {"regression without bias", regression, sbk::Task::Regression, 1.5, false},
        {"classification", classification, sbk::Task::Classification, 0.5, true},
        {"classification without bias", classification, sbk::Task::Classification, 0.4, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sbk::SequentialSettings s;
        s.task = r.task;
        s.width = r.width;
        s.bias = r.bias;
        const std::vector<double> ones(r.data.rows(), 1.0);
        expectSameBits(sbk::TrainSequential(r.data.view(), s), sbk::TrainSequential(weightedView(r.data, ones), s));
    }
}

// All weights c: the noise precisions beta c, so the fit is in exact
// arithmetic the unweighted one with beta divided by c: the same basis
// functions, weights and precisions, and the same evidence (log beta +
// log c in place of log(beta c)). Not bit for bit even for c a power of 2:
// the weighted sums (spread, squared errors) run in another order than the
// unweighted ones.
TEST(SequentialWeights, RegressionWithEqualWeightsScalesTheNoisePrecision)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(150, 3));
    const Data data(*sinc);
    const sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
    const sbk::SBKmodel plain = sbk::TrainSequential(data.view(), s);
    for (double c : {4.0, 0.25, 3.0}) {
        SCOPED_TRACE(c);
        const std::vector<double> weights(data.rows(), c);
        const sbk::SBKmodel scaled = sbk::TrainSequential(weightedView(data, weights), s);
        EXPECT_NEAR(scaled.logMarginalLikelihood, plain.logMarginalLikelihood,
                    1e-9 * std::fabs(plain.logMarginalLikelihood));
        ASSERT_EQ(scaled.indices, plain.indices);
        EXPECT_NEAR(scaled.noisePrecision * c, plain.noisePrecision, 1e-6 * plain.noisePrecision);
        for (std::size_t m = 0; m < plain.alphas.size(); ++m)
            EXPECT_NEAR(std::log(scaled.alphas[m]), std::log(plain.alphas[m]), 1e-4);
        for (std::size_t m = 0; m < plain.weights.size(); ++m)
            EXPECT_NEAR(scaled.weights[m], plain.weights[m], 1e-6 * (1.0 + std::fabs(plain.weights[m])));
        EXPECT_NEAR(scaled.biasWeight, plain.biasWeight, 1e-6 * (1.0 + std::fabs(plain.biasWeight)));
    }
}

// The weights of the classification case are chosen: on some weightings
// the surrogate's last steps lower the exact evidence, are taken back, and
// training ends once the evidence stops rising (as on the large
// unweighted model above), where the fixed point holds only as far as the
// evidence tolerance makes it.
TEST(SequentialWeights, WeightedFixedPointsAreTheDenseOnes)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(100, 7));
    std::unique_ptr<SampleSet> mixture(fixtures::gaussianMixture(160, 11));
    const Data regression(*sinc), classification(*mixture);
    for (bool bias : {true, false}) {
        SCOPED_TRACE(bias ? "bias" : "no bias");
        {
            const std::vector<double> w = someWeights(regression.rows(), 5);
            const sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
            const sbk::SBKmodel model = sbk::TrainSequential(weightedView(regression, w), [&] {
                sbk::SequentialSettings q = s;
                q.bias = bias;
                return q;
            }());
            ASSERT_TRUE(model.converged);
            expectWeightedRegression(regression, w, model, bias, true, s.alignmentTolerance);
        }
        {
            const std::vector<double> w = someWeights(classification.rows(), 8);
            sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, 0.5);
            s.bias = bias;
            const sbk::SBKmodel model = sbk::TrainSequential(weightedView(classification, w), s);
            ASSERT_TRUE(model.converged);
            expectWeightedClassification(classification, w, model, bias, s.alignmentTolerance);
        }
    }
}

// Weight 2 is the sample twice in the likelihood (regression with the
// noise precision fixed: with it estimated, N counts samples and the two
// differ), so a model fitted with weights 2 meets the fixed-point
// conditions of the data with those samples duplicated. The models
// themselves may differ: a duplicate is one more candidate.
TEST(SequentialWeights, WeightTwoMeetsTheConditionsOfADuplicatedSample)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(100, 9));
    std::unique_ptr<SampleSet> mixture(fixtures::gaussianMixture(160, 13));
    const Data regression(*sinc), classification(*mixture);
    const std::vector<uint32_t> twice = {0, 5, 17, 42, 63, 77, 90};
    {
        std::vector<double> w(regression.rows(), 1.0);
        for (uint32_t i : twice)
            w[i] = 2.0;
        sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
        s.estimateNoise = false;
        s.initNoisePrecision = 100.0;
        const sbk::SBKmodel model = sbk::TrainSequential(weightedView(regression, w), s);
        ASSERT_TRUE(model.converged);
        const Data doubled = withDuplicates(regression, twice);
        expectWeightedRegression(doubled, std::vector<double>(doubled.rows(), 1.0), model, true, false,
                                 s.alignmentTolerance, false);
    }
    {
        std::vector<double> w(classification.rows(), 1.0);
        for (uint32_t i : twice)
            w[i] = 2.0;
        const sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, 0.5);
        const sbk::SBKmodel model = sbk::TrainSequential(weightedView(classification, w), s);
        ASSERT_TRUE(model.converged);
        const Data doubled = withDuplicates(classification, twice);
        expectWeightedClassification(doubled, std::vector<double>(doubled.rows(), 1.0), model, true,
                                     s.alignmentTolerance);
    }
}

TEST(SequentialWeights, RefusesWeightsNotPositiveAndFinite)
{
    const double x[] = {0.0, 1.0, 2.0};
    const double y[] = {0.0, 1.0, 0.0};
    for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        const double w[] = {1.0, bad, 1.0};
        sbk::TrainingData d{x, 3, 1, y, w};
        try {
            sbk::TrainSequential(d, sbk::SequentialSettings());
            ADD_FAILURE() << "weight " << bad << " accepted";
        } catch (const sbk::SBKerror& e) {
            EXPECT_NE(std::string(e.what()).find("the weight of sample 2"), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// Poisson

namespace {

// Counts from a smooth rate on one feature: x uniform on [0, 2 pi),
// y ~ Poisson(exposure_n exp(1 + sin x)); with exposures, exposure_n is
// 1/2, 1, 2 or 4 and offsets holds log exposure_n. Poisson draws by
// inversion of the cumulative probabilities, with the portable generator.
struct Counts {
    Data data;
    std::vector<double> offsets;
};

double poissonDraw(sbk::testsupport::Random& random, double mean)
{
    const double u = random.uniform();
    double p = std::exp(-mean), cumulative = p;
    double k = 0.0;
    while (u > cumulative && k < 1000.0) {
        k += 1.0;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

Counts smoothRateCounts(uint32_t n, uint64_t seed, bool exposures, double (*logRate)(double))
{
    sbk::testsupport::Random random(seed);
    Counts c;
    c.data.dimension = 1;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = 6.283185307179586 * random.uniform();
        const double exposure = exposures ? 0.5 * double(1u << (i % 4)) : 1.0;
        c.data.x.push_back(x);
        c.data.y.push_back(poissonDraw(random, exposure * std::exp(logRate(x))));
        c.offsets.push_back(std::log(exposure));
    }
    return c;
}

double sineLogRate(double x) { return 1.0 + std::sin(x); }
double constantLogRate(double) { return std::log(3.0); }

// A Poisson model against the dense recomputation with the log likelihood
// sum v_n (t_n a_n - e^a_n - log t_n!), a = Phi w + o: the mode (the
// gradient Phi^T V (t - e^a) - A w vanishes), the Laplace covariance with
// B = V e^a, the Laplace evidence, and the fixed point of every candidate
// under the surrogate at the mode (C^-1 = B - B Phi Sigma Phi^T B, B t^ =
// B Phi w + V (t - e^a)); without fixedPoint, all but the last.
void expectPoissonLaplace(const Data& data, const std::vector<double>& weights, const std::vector<double>& offsets,
                          const sbk::SBKmodel& model, bool bias, double alignment, bool fixedPoint = true)
{
    const uint32_t N = data.rows();
    const VectorXd v = Eigen::Map<const VectorXd>(weights.data(), N);
    const VectorXd o = Eigen::Map<const VectorXd>(offsets.data(), N);
    const MatrixXd phi = modelBasis(data, model);
    const VectorXd t = Eigen::Map<const VectorXd>(data.y.data(), N);
    const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
    const VectorXd w = modelWeights(model);
    const VectorXd f = phi * w;
    VectorXd rate(N), b(N);
    for (uint32_t n = 0; n < N; ++n) {
        rate(n) = std::exp(f(n) + o(n));
        b(n) = v(n) * rate(n);
    }
    const VectorXd residual = v.cwiseProduct(t - rate);
    const VectorXd gradient = phi.transpose() * residual - alpha.cwiseProduct(w);
    // Relative to the size of its terms, v_n phi_m(x_n) (t_n + rate_n): the
    // mode search compares objectives of that size, and stops where their
    // rounding hides a further descent.
    const double terms = (phi.cwiseAbs().transpose() * v.cwiseProduct(t + rate)).maxCoeff();
    EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-8 * (1.0 + terms));
    MatrixXd H = phi.transpose() * b.asDiagonal() * phi;
    H.diagonal() += alpha;
    const MatrixXd Sigma = H.inverse();
    const MatrixXd covariance =
        Eigen::Map<const MatrixXd>(model.covariance.data(), model.BasisCount(), model.BasisCount());
    EXPECT_LT((covariance - Sigma).norm(), 1e-6 * Sigma.norm());
    double evidence = 0.0;
    for (uint32_t n = 0; n < N; ++n)
        evidence += v(n) * (t(n) * (f(n) + o(n)) - rate(n) - std::lgamma(t(n) + 1.0));
    evidence += -0.5 * w.dot(alpha.cwiseProduct(w)) + 0.5 * alpha.array().log().sum() -
                0.5 * std::log(H.determinant());
    EXPECT_NEAR(model.logMarginalLikelihood, evidence, 1e-7 * (1.0 + std::fabs(evidence)));
    if (!fixedPoint)
        return;
    const MatrixXd BPhi = b.asDiagonal() * phi;
    const MatrixXd Cinv = MatrixXd(b.asDiagonal()) - BPhi * Sigma * BPhi.transpose();
    const VectorXd Bthat = b.cwiseProduct(f) + residual;
    const VectorXd Cinvt = Bthat - BPhi * (Sigma * (phi.transpose() * Bthat));
    expectFixedPoint(candidates(data, model, bias), candidateOf(model, bias), alpha, Cinv, Cinvt, alignment, &b);
}

sbk::TrainingData countsView(const Counts& c, const std::vector<double>* weights, bool offsets)
{
    sbk::TrainingData d = c.data.view();
    d.weights = weights != nullptr ? weights->data() : nullptr;
    d.offsets = offsets ? c.offsets.data() : nullptr;
    return d;
}

struct PoissonCase {
    const char* name;
    bool bias;
    bool weighted;
    bool exposures;    // counts over exposures, the offsets their logs
    double width;
    bool economic = true;
    bool centred = false;  // the prior of f centred on the log of the mean rate
};

void PrintTo(const PoissonCase& c, std::ostream* out) { *out << c.name; }

// The weights of the weighted cases are chosen, as for classification: on
// some weightings the surrogate's last steps lower the exact evidence, are
// taken back, and training ends once the evidence stops rising, where the
// fixed point holds only as far as the evidence tolerance makes it.
class PoissonFixedPoint : public ::testing::TestWithParam<PoissonCase> {};

TEST_P(PoissonFixedPoint, ConditionsHoldAtTheModeAndTheCovarianceIsTheLaplaceOne)
{
    const PoissonCase c = GetParam();
    const Counts counts = smoothRateCounts(150, 23, c.exposures, sineLogRate);
    const std::vector<double> weights = c.weighted ? someWeights(150, 30) : std::vector<double>(150, 1.0);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Poisson, c.width);
    s.bias = c.bias;
    s.economicRefreshes = c.economic;
    s.centredPrior = c.centred;
    const sbk::SBKmodel model =
        sbk::TrainSequential(countsView(counts, c.weighted ? &weights : nullptr, c.exposures), s);
    ASSERT_TRUE(model.converged);
    EXPECT_EQ(model.task, sbk::Task::Poisson);
    EXPECT_EQ(model.noisePrecision, 0.0);
    ASSERT_NO_THROW(model.Validate());
    EXPECT_GT(model.Count(), 0u);
    EXPECT_LT(model.BasisCount(), 20u);
    // Centred: the prior mean is the constant rate that fits the counts
    // best, and it enters every sample's log rate as an offset.
    std::vector<double> offsets = c.exposures ? counts.offsets : std::vector<double>(150, 0.0);
    if (c.centred) {
        double counted = 0.0, exposure = 0.0;
        for (uint32_t n = 0; n < 150; ++n) {
            counted += weights[n] * counts.data.y[n];
            exposure += weights[n] * std::exp(offsets[n]);
        }
        EXPECT_NEAR(model.priorMean, std::log(counted / exposure), 1e-12);
        for (double& o : offsets)
            o += model.priorMean;
    } else {
        EXPECT_EQ(model.priorMean, 0.0);
    }
    expectPoissonLaplace(counts.data, weights, offsets, model, c.bias, s.alignmentTolerance);
    // The fit follows the rate it was drawn from: the log rate within 0.2
    // of 1 + sin x in root mean square over the range, and within 0.4 at
    // every point.
    double squares = 0.0;
    int points = 0;
    for (double x = 0.25; x < 6.2; x += 0.5, ++points) {
        const double e = model.Mean(&x) - sineLogRate(x);
        squares += e * e;
        EXPECT_LT(std::fabs(e), 0.4) << "x " << x;
    }
    EXPECT_LT(std::sqrt(squares / points), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Sequential, PoissonFixedPoint,
                         ::testing::Values(PoissonCase{"bias", true, false, false, 1.5},
                                           PoissonCase{"nobias", false, false, false, 1.5},
                                           PoissonCase{"weighted", true, true, false, 1.5},
                                           PoissonCase{"exposures", true, false, true, 1.5},
                                           PoissonCase{"weightedExposures", true, true, true, 1.0},
                                           PoissonCase{"everyRefresh", true, false, true, 1.5, false},
                                           PoissonCase{"centred", true, false, false, 1.5, true, true},
                                           PoissonCase{"centredExposures", false, true, true, 1.5, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two classes of unequal sizes with the prior centred: the prior mean is
// the log odds of class 1, the weights sit at the mode of the penalised
// likelihood with that constant in every sample's log odds (the gradient
// Phi^T (t - y) - A w vanishes there), and far from every relevance vector
// the log odds return to the prior mean (and the bias, where it is kept)
// -- the base rate -- where an uncentred model's return to 0, a
// probability of 1/2. (The fit on the
// sums over the rows is checked so in ClassificationOnSums.)
TEST(SequentialTrainer, CentredPriorReturnsToTheBaseRate)
{
    Data data;
    data.dimension = 1;
    sbk::testsupport::Random random(5);
    for (int n = 0; n < 240; ++n) {
        const double x = 6.0 * random.uniform() - 3.0;
        data.x.push_back(x);
        data.y.push_back(random.uniform() < 1.0 / (1.0 + std::exp(-(2.0 * x + 2.5))) ? 1.0 : 0.0);
    }
    double ones = 0.0;
    for (double t : data.y)
        ones += t;
    ASSERT_GT(ones, 150.0);
    const double logOdds = std::log(ones / (240.0 - ones));
    int unbiased = 0;
    for (double width : {0.5, 1.5, 4.0}) {
        SCOPED_TRACE("width " + std::to_string(width));
        sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, width);
        s.centredPrior = true;
        const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
        ASSERT_TRUE(model.converged);
        EXPECT_DOUBLE_EQ(model.priorMean, logOdds);
        const MatrixXd phi = modelBasis(data, model);
        const VectorXd w = modelWeights(model);
        const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), model.BasisCount());
        VectorXd residual(240);
        for (uint32_t n = 0; n < 240; ++n)
            residual(n) = data.y[n] - 1.0 / (1.0 + std::exp(-(phi.row(n).dot(w) + model.priorMean)));
        const VectorXd gradient = phi.transpose() * residual - alpha.cwiseProduct(w);
        EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-8 * (1.0 + (phi.transpose() * residual).norm()));
        // (A kept bias is the model's own constant, beside the prior's.)
        unbiased += model.bias ? 0 : 1;
        for (double far : {-60.0, 60.0}) {
            EXPECT_NEAR(model.Mean(&far), logOdds + model.biasWeight, 1e-12);
            if (!model.bias) {
                EXPECT_NEAR(model.Probability(&far), ones / 240.0, 1e-12);
            }
        }
        s.centredPrior = false;
        const sbk::SBKmodel plain = sbk::TrainSequential(data.view(), s);
        EXPECT_EQ(plain.priorMean, 0.0);
        if (!plain.bias) {
            const double far = 60.0;
            EXPECT_NEAR(plain.Probability(&far), 0.5, 1e-12);
        }
    }
    EXPECT_GT(unbiased, 0);
}

// Counts over exposures of 1/2 to 4 at a constant rate 3: with the offsets
// log exposure the model's rate is that rate (the counts' total over the
// exposures', within the sampling error of the counts a kernel of width 2
// covers) wherever it is asked; without the offsets it is the mean count,
// near twice as much.
TEST(SequentialPoisson, OffsetsRecoverAConstantRate)
{
    const Counts counts = smoothRateCounts(400, 31, true, constantLogRate);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Poisson, 2.0);
    const sbk::SBKmodel withOffsets = sbk::TrainSequential(countsView(counts, nullptr, true), s);
    const sbk::SBKmodel without = sbk::TrainSequential(countsView(counts, nullptr, false), s);
    double total = 0.0, exposure = 0.0;
    for (uint32_t n = 0; n < counts.data.rows(); ++n) {
        total += counts.data.y[n];
        exposure += std::exp(counts.offsets[n]);
    }
    const double rate = total / exposure;
    EXPECT_NEAR(rate, 3.0, 0.15);  // 4 standard errors of the drawn counts
    for (double x = 0.5; x < 6.2; x += 1.0) {
        EXPECT_NEAR(withOffsets.Rate(&x), rate, 0.1 * rate) << "x " << x;
        EXPECT_GT(without.Rate(&x), 1.5 * rate) << "x " << x;
    }
    std::vector<double> weights(counts.data.rows(), 1.0);
    expectPoissonLaplace(counts.data, weights, counts.offsets, withOffsets, true, s.alignmentTolerance);
}

// Regression fits what the offsets leave of its targets: targets t with
// offsets o give the model of targets t - o, bit for bit. Offsets of 0
// are none.
TEST(SequentialPoisson, OffsetsOfRegressionAndOffsetsOfZero)
{
    std::unique_ptr<SampleSet> sinc(fixtures::noisySinc(100, 7));
    const Data shifted(*sinc);
    Data plain = shifted;
    std::vector<double> offsets(shifted.rows());
    for (uint32_t n = 0; n < shifted.rows(); ++n) {
        offsets[n] = 0.1 * double(n % 7) - 0.3;
        plain.y[n] = shifted.y[n] - offsets[n];
    }
    sbk::TrainingData d = shifted.view();
    d.offsets = offsets.data();
    const sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
    expectSameBits(sbk::TrainSequential(d, s), sbk::TrainSequential(plain.view(), s));

    const Counts counts = smoothRateCounts(120, 37, false, sineLogRate);
    const std::vector<double> zeros(120, 0.0);
    sbk::TrainingData z = counts.data.view();
    z.offsets = zeros.data();
    const sbk::SequentialSettings p = settingsFor(sbk::Task::Poisson, 1.5);
    expectSameBits(sbk::TrainSequential(z, p), sbk::TrainSequential(counts.data.view(), p));
}

// Counts from 3 to 440000, the rounded rates exp(1 + 12 exp(-(x - 3)^2))
// on 24 points: without the bias, the kernel weights start at 0, a rate of
// 1, and a Newton step towards such counts overshoots so far that its
// rates overflow (on this fixture, a dozen times); the step halving
// rejects those, and the mode and the model stay finite and are the dense
// ones (the fixed point of precisions near 1e-10 against rates of 4e5 is
// beyond a dense recomputation's accuracy). With the bias, started at the log of the mean count, at the
// default tolerances (tighter ones chase gains below the rounding of an
// evidence of this size).
TEST(SequentialPoisson, CountsOfEveryMagnitudeGiveAFiniteMode)
{
    Counts counts;
    counts.data.dimension = 1;
    for (uint32_t i = 0; i < 24; ++i) {
        const double x = 0.25 * i;
        counts.data.x.push_back(x);
        counts.data.y.push_back(std::floor(std::exp(1.0 + 12.0 * std::exp(-(x - 3.0) * (x - 3.0))) + 0.5));
    }
    ASSERT_GT(counts.data.y[12], 4e5);
    for (bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "bias" : "no bias");
        sbk::SequentialSettings s = settingsFor(sbk::Task::Poisson, bias ? 0.6 : 0.5);
        s.bias = bias;
        if (bias)
            s.tolerance = sbk::SequentialSettings().tolerance, s.logAlphaTolerance = 1e-3;
        const sbk::SBKmodel model = sbk::TrainSequential(counts.data.view(), s);
        ASSERT_NO_THROW(model.Validate());
        EXPECT_TRUE(model.converged);
        // The rates follow the counts within a few of their standard
        // deviations.
        for (uint32_t i = 0; i < 24; ++i) {
            const double t = counts.data.y[i];
            EXPECT_NEAR(model.Rate(counts.data.row(i)), t, 3.0 * std::sqrt(t)) << "sample " << i;
        }
        if (!bias) {
            const std::vector<double> ones(24, 1.0), zeros(24, 0.0);
            expectPoissonLaplace(counts.data, ones, zeros, model, bias, s.alignmentTolerance, false);
        }
    }
}

// The same bits on one thread and on several.
TEST(SequentialPoisson, TheThreadCountChangesNoBit)
{
    const Counts counts = smoothRateCounts(300, 41, true, sineLogRate);
    const std::vector<double> weights = someWeights(300, 43);
    sbk::SequentialSettings s;
    s.task = sbk::Task::Poisson;
    s.width = 0.8;
    sbk::SetThreadCount(1);
    const sbk::SBKmodel one = sbk::TrainSequential(countsView(counts, &weights, true), s);
    for (unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        sbk::SetThreadCount(threads);
        expectSameBits(sbk::TrainSequential(countsView(counts, &weights, true), s), one);
    }
    sbk::SetThreadCount(0);
}

TEST(SequentialPoisson, RefusesCountsThatAreNoWholeNumbersAndBadOffsets)
{
    const double x[] = {0.0, 1.0, 2.0, 3.0};
    const double nan = std::nan("");
    struct Row {
        const char* what;
        std::vector<double> targets;
        std::vector<double> offsets;  // empty: none
        std::string message;
    };
    const std::vector<Row> rows = {
        {"negative", {1, 2, -1, 0}, {}, "the target of sample 3 is -1: counts must be whole numbers, 0 or more"},
        {"fraction", {2.5, 2, 1, 0}, {}, "the target of sample 1 is 2.5: counts must be whole numbers, 0 or more"},
        {"nan", {1, nan, 1, 0}, {}, "the target of sample 2 is nan: counts must be whole numbers, 0 or more"},
        {"inf", {1, 2, 3, HUGE_VAL}, {}, "the target of sample 4 is inf: counts must be whole numbers, 0 or more"},
        {"all zero", {0, 0, 0, 0}, {}, "every count is 0: a rate cannot be fitted to counts that are all 0"},
        {"nan offset", {1, 2, 3, 0}, {0, 0, nan, 0}, "the offset of sample 3 is nan: offsets must be finite numbers"},
        {"inf offset", {1, 2, 3, 0}, {-HUGE_VAL, 0, 0, 0},
         "the offset of sample 1 is -inf: offsets must be finite numbers"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sbk::TrainingData d{x, 4, 1, r.targets.data()};
        d.offsets = r.offsets.empty() ? nullptr : r.offsets.data();
        sbk::SequentialSettings s;
        s.task = sbk::Task::Poisson;
        try {
            sbk::TrainSequential(d, s);
            ADD_FAILURE() << "no error";
        } catch (const sbk::SBKerror& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

} // namespace

namespace {

// Every sum over the samples of a training on chosen centres is a sum of
// partial sums per block of KernelDesign::kRowBlock rows, added in block
// order, so that workers holding some of the blocks each can compute their
// part. Checked on N a few blocks long (the last one short): at the answer
// the fixed-point conditions hold for sums formed per block in that order,
// and the answer is the same bits on one thread and on seven.

// sum_n term(n), one plain partial per block of kRowBlock rows, the partials
// added in block order.
template <class Term>
double perBlock(uint32_t n, const Term& term)
{
    double total = 0.0;
    for (uint32_t b0 = 0; b0 < n; b0 += sbk::KernelDesign::kRowBlock) {
        double part = 0.0;
        for (uint32_t i = b0; i < std::min(n, b0 + sbk::KernelDesign::kRowBlock); ++i)
            part += term(i);
        total += part;
    }
    return total;
}

// Samples over three blocks and part of a fourth: regression on the noisy
// sinc, classification of two noisy half planes.
Data blockData(sbk::Task task)
{
    const uint32_t n = 3 * sbk::KernelDesign::kRowBlock + 517;
    sbk::testsupport::Random random(53);
    Data data;
    data.dimension = 2;
    for (uint32_t i = 0; i < n; ++i) {
        const double a = 20.0 * random.uniform() - 10.0, b = random.normal();
        data.x.push_back(a);
        data.x.push_back(b);
        if (task == sbk::Task::Regression)
            data.y.push_back((a == 0.0 ? 1.0 : std::sin(a) / a) + 0.1 * b + 0.1 * random.normal());
        else
            data.y.push_back(std::sin(0.5 * a) + 0.3 * b + 0.5 * random.normal() > 0.0 ? 1.0 : 0.0);
    }
    return data;
}

TEST(SequentialTrainer, SumsOverTheSamplesOfChosenCentresArePerBlockOfRows)
{
    for (sbk::Task task : {sbk::Task::Regression, sbk::Task::Classification}) {
        SCOPED_TRACE(task == sbk::Task::Regression ? "regression" : "classification");
        const Data data = blockData(task);
        const uint32_t n = data.rows();
        sbk::SequentialSettings s = settingsFor(task, 2.0);
        s.centres = everyNth(n, 211);
        if (task == sbk::Task::Regression)
            s.tolerance = 1e-9;
        sbk::SetThreadCount(1);
        const sbk::SBKmodel model = sbk::TrainSequential(data.view(), s);
        sbk::SetThreadCount(7);
        expectSameBits(sbk::TrainSequential(data.view(), s), model);
        sbk::SetThreadCount(0);
        ASSERT_TRUE(model.converged);

        const MatrixXd phi = modelBasis(data, model);
        const VectorXd w = modelWeights(model);
        const VectorXd f = phi * w;
        const Eigen::Index M = phi.cols();
        if (task == sbk::Task::Regression) {
            // beta = (N - sum gamma) / E at the answer.
            double gammaSum = 0.0;
            for (Eigen::Index m = 0; m < M; ++m)
                gammaSum += 1.0 - model.alphas[m] * model.covariance[m * M + m];
            const double E = perBlock(n, [&](uint32_t i) { return (data.y[i] - f(i)) * (data.y[i] - f(i)); });
            EXPECT_NEAR(model.noisePrecision, (n - gammaSum) / E, 1e-6 * model.noisePrecision);

            // A floor above the noise holds the precision at its limit,
            // 1 / (floor^2 variance), divided by the mean weight with
            // weights, where the spread of the targets (weighted, with
            // weights) and the weights' total are taken per block: the
            // same bits.
            s.noiseFloor = 0.9;
            const std::vector<double> weights = someWeights(n, 59);
            for (bool withWeights : {false, true}) {
                SCOPED_TRACE(withWeights ? "weighted" : "unweighted");
                auto v = [&](uint32_t i) { return withWeights ? weights[i] : 1.0; };
                const double noise =
                    sbk::TrainSequential(withWeights ? weightedView(data, weights) : data.view(), s).noisePrecision;
                const double total = withWeights ? perBlock(n, v) : static_cast<double>(n);
                const double mean =
                    (withWeights ? perBlock(n, [&](uint32_t i) { return v(i) * data.y[i]; })
                                 : perBlock(n, [&](uint32_t i) { return data.y[i]; })) / total;
                const double variance = perBlock(n, [&](uint32_t i) {
                    return withWeights ? v(i) * ((data.y[i] - mean) * (data.y[i] - mean))
                                       : (data.y[i] - mean) * (data.y[i] - mean);
                }) / total;
                double limit = 1.0 / (s.noiseFloor * s.noiseFloor * variance);
                if (withWeights)
                    limit = limit / (total / n);
                EXPECT_EQ(std::memcmp(&noise, &limit, sizeof limit), 0) << noise << " " << limit;
            }
        } else {
            // The gradient of the log posterior vanishes at the mode:
            // sum_n phi_m(n) (t_n - sigma(f_n)) = alpha_m w_m.
            for (Eigen::Index m = 0; m < M; ++m) {
                const double g = perBlock(n, [&](uint32_t i) {
                    return phi(i, m) * (data.y[i] - 1.0 / (1.0 + std::exp(-f(i))));
                });
                EXPECT_NEAR(g, model.alphas[m] * w(m), 1e-8 * (1.0 + std::fabs(model.alphas[m] * w(m)))) << m;
            }
        }
    }
}

// The sums of one block of rows against a plain per-element version: the
// kernel columns of a design over the block's rows with the centres among
// them, each element of the Gram matrix one OrderedDot of a column with a
// weighted column, the other sums plain loops; on one thread and on seven.
TEST(DesignStatistics, BlockSumsAreOrderedDotsOfTheDesignsColumns)
{
    const uint32_t n = 1001, D = 3;
    sbk::testsupport::Random random(71);
    std::vector<double> x(std::size_t(n) * D), t(n), w(n);
    for (double& e : x)
        e = random.normal();
    for (uint32_t i = 0; i < n; ++i) {
        t[i] = random.normal();
        w[i] = 0.5 + random.uniform();
    }
    const std::vector<uint32_t> centres = everyNth(n, 37);
    const uint32_t K = static_cast<uint32_t>(centres.size());
    std::vector<double> centreRows;
    for (uint32_t c : centres)
        centreRows.insert(centreRows.end(), x.begin() + c * D, x.begin() + (c + 1) * D);
    for (auto [name, degree] : {std::pair{"gauss", 1.0}, std::pair{"laplace", 1.0}, std::pair{"poly", 2.0}}) {
        const sbk::KernelFunction kernel(name, 1.3, degree);
        for (bool bias : {false, true})
            for (bool weighted : {false, true}) {
                SCOPED_TRACE(std::string(name) + (bias ? ", bias" : "") + (weighted ? ", weighted" : ""));
                const sbk::KernelDesign design(x.data(), n, D, kernel, bias, 0, centres);
                const uint32_t C = design.Candidates();
                std::vector<std::vector<double>> a(C, std::vector<double>(n)), b(C, std::vector<double>(n));
                for (uint32_t j = 0; j < C; ++j) {
                    design.Column(j, a[j].data());
                    for (uint32_t r = 0; r < n; ++r)
                        b[j][r] = weighted ? w[r] * a[j][r] : a[j][r];
                }
                std::vector<double> gram(std::size_t(C) * C), cross(C), norms(C), wt(n), squares(n);
                for (uint32_t r = 0; r < n; ++r)
                    wt[r] = weighted ? w[r] * t[r] : t[r];
                for (uint32_t i = 0; i < C; ++i) {
                    for (uint32_t j = 0; j < C; ++j)
                        gram[std::size_t(i) * C + j] = sbk::OrderedDot(a[i].data(), b[j].data(), n);
                    cross[i] = sbk::OrderedDot(a[i].data(), wt.data(), n);
                    for (uint32_t r = 0; r < n; ++r)
                        squares[r] = a[i][r] * a[i][r];
                    norms[i] = weighted ? sbk::OrderedDot(w.data(), squares.data(), n)
                                        : sbk::OrderedDot(a[i].data(), a[i].data(), n);
                }
                const double mean = 0.25;
                double tt = 0.0, spread = 0.0, total = 0.0, logs = 0.0;
                for (uint32_t r = 0; r < n; ++r) {
                    const double v = weighted ? w[r] : 1.0;
                    tt += weighted ? v * (t[r] * t[r]) : t[r] * t[r];
                    spread += weighted ? v * ((t[r] - mean) * (t[r] - mean)) : (t[r] - mean) * (t[r] - mean);
                    total += v;
                    logs += weighted ? std::log(v) : 0.0;
                }
                for (unsigned threads : {1u, 7u}) {
                    sbk::ThreadCountScope scope(threads);
                    const sbk::DesignStatistics s =
                        sbk::BlockStatistics(x.data(), n, D, t.data(), weighted ? w.data() : nullptr,
                                             centreRows.data(), K, kernel, bias, mean);
                    ASSERT_EQ(s.candidates, C);
                    EXPECT_EQ(s.rows, n);
                    EXPECT_EQ(0, std::memcmp(s.gram.data(), gram.data(), gram.size() * sizeof(double))) << threads;
                    EXPECT_EQ(0, std::memcmp(s.cross.data(), cross.data(), C * sizeof(double))) << threads;
                    EXPECT_EQ(0, std::memcmp(s.norms.data(), norms.data(), C * sizeof(double))) << threads;
                    for (auto [got, want] : {std::pair{s.targetSquares, tt}, std::pair{s.spread, spread},
                                             std::pair{s.weightSum, total}, std::pair{s.logWeightSum, logs}})
                        EXPECT_EQ(0, std::memcmp(&got, &want, sizeof(double))) << got << " " << want;
                }
            }
    }
    EXPECT_THROW(sbk::BlockStatistics(x.data(), sbk::KernelDesign::kRowBlock + 1, D, t.data(), nullptr,
                                      centreRows.data(), K, sbk::KernelFunction("gauss", 1.0), true, 0.0),
                 sbk::SBKerror);
}

// Regression on chosen centres: on the statistics of its rows (added block
// by block, as rows kept elsewhere give them) the same bits as on the rows,
// with the kernel columns evaluated in strips or summed into the statistics
// (the memory budget), on one thread and on seven; and the
// answer meets the fixed-point conditions recomputed densely from the rows.
TEST(DesignStatistics, TrainingOnStatisticsIsTrainingOnTheRows)
{
    const Data data = blockData(sbk::Task::Regression);
    const uint32_t n = data.rows(), B = sbk::KernelDesign::kRowBlock;
    const std::vector<double> weights = someWeights(n, 17);
    for (bool bias : {true, false})
        for (bool withWeights : {false, true}) {
            SCOPED_TRACE(std::string(bias ? "bias" : "no bias") + (withWeights ? ", weighted" : ""));
            sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
            s.bias = bias;
            s.centres = everyNth(n, 211);
            // Tighter settings leave the weighted case trading candidates of
            // equal worth until the iteration limit.
            s.tolerance = 1e-7;
            s.logAlphaTolerance = 1e-3;
            const sbk::TrainingData view = withWeights ? weightedView(data, weights) : data.view();
            const sbk::SBKmodel model = sbk::TrainSequential(view, s);
            ASSERT_TRUE(model.converged) << model.iterations << " iterations";
            for (unsigned threads : {1u, 7u})
                for (std::size_t budget : {std::size_t(0), std::size_t(1) << 30}) {
                    SCOPED_TRACE(std::to_string(threads) + " threads, budget " + std::to_string(budget));
                    sbk::ThreadCountScope scope(threads);
                    sbk::SequentialSettings q = s;
                    q.memoryBudget = budget;
                    expectSameBits(sbk::TrainSequential(view, q), model);
                }
            // The statistics block by block, from separate copies of each
            // block's rows.
            sbk::StatisticsCentres centres;
            centres.indices = s.centres;
            centres.dimension = data.dimension;
            for (uint32_t c : s.centres)
                centres.features.insert(centres.features.end(), data.row(c), data.row(c) + data.dimension);
            const uint32_t K = static_cast<uint32_t>(s.centres.size());
            const sbk::KernelFunction kernel(s.kernel, s.width, s.degree);
            double sum = 0.0, total = 0.0;
            for (uint32_t b0 = 0; b0 < n; b0 += B) {
                const uint32_t length = std::min(B, n - b0);
                sum += sbk::BlockTargetSum(data.y.data() + b0, withWeights ? weights.data() + b0 : nullptr, length);
                double part = 0.0;
                for (uint32_t r = b0; r < b0 + length; ++r)
                    part += withWeights ? weights[r] : 1.0;
                total += part;
            }
            sbk::DesignStatistics statistics = sbk::DesignStatistics::Zero(K + (bias ? 1 : 0), withWeights);
            for (uint32_t b0 = 0; b0 < n; b0 += B) {
                const uint32_t length = std::min(B, n - b0);
                const std::vector<double> rows(data.row(b0), data.row(b0) + std::size_t(length) * data.dimension);
                const std::vector<double> targets(data.y.begin() + b0, data.y.begin() + b0 + length);
                const std::vector<double> w(weights.begin() + b0, weights.begin() + b0 + length);
                sbk::AddStatistics(statistics,
                                   sbk::BlockStatistics(rows.data(), length, data.dimension, targets.data(),
                                                        withWeights ? w.data() : nullptr, centres.features.data(), K,
                                                        kernel, bias, sum / (withWeights ? total : double(n))));
            }
            EXPECT_EQ(statistics.rows, n);
            expectSameBits(sbk::TrainOnStatistics(statistics, centres, s), model);

            // beta = (N - sum gamma) / E, and mu = Sigma Phi^T (beta W) t,
            // from the rows.
            const MatrixXd phi = modelBasis(data, model);
            const VectorXd mu = modelWeights(model);
            const Eigen::Index M = phi.cols();
            VectorXd v = VectorXd::Ones(n);
            if (withWeights)
                v = Eigen::Map<const VectorXd>(weights.data(), n);
            const VectorXd y = Eigen::Map<const VectorXd>(data.y.data(), n);
            const VectorXd e = y - phi * mu;
            const double E = (v.array() * e.array().square()).sum();
            double gammaSum = 0.0;
            for (Eigen::Index m = 0; m < M; ++m)
                gammaSum += 1.0 - model.alphas[m] * model.covariance[m * M + m];
            EXPECT_NEAR(model.noisePrecision, (n - gammaSum) / E, 1e-6 * model.noisePrecision);
            MatrixXd H = model.noisePrecision * phi.transpose() * v.asDiagonal() * phi;
            for (Eigen::Index m = 0; m < M; ++m)
                H(m, m) += model.alphas[m];
            const VectorXd dense = H.ldlt().solve(model.noisePrecision * phi.transpose() * v.asDiagonal() * y);
            EXPECT_LT((dense - mu).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + mu.cwiseAbs().maxCoeff()));
        }
}

// The pass over the rows tells how far it is, block by block, without
// changing a bit of the sums: four blocks, four reports, the last at the
// end.
TEST(DesignStatistics, ThePassReportsItsBlocks)
{
    const Data data = blockData(sbk::Task::Regression);
    const uint32_t n = static_cast<uint32_t>(data.y.size());
    const std::vector<double> centres(data.x.begin(), data.x.begin() + 6);
    const sbk::KernelFunction kernel("gauss", 2.0);
    std::vector<std::string> messages;
    const sbk::DesignStatistics heard =
        sbk::RowStatistics(data.x.data(), n, data.dimension, data.y.data(), nullptr, centres.data(), 3, kernel,
                           true, [&](const sbk::Progress& p) {
                               EXPECT_EQ(p.level, 1);
                               messages.push_back(p.message);
                           });
    const sbk::DesignStatistics silent =
        sbk::RowStatistics(data.x.data(), n, data.dimension, data.y.data(), nullptr, centres.data(), 3, kernel, true);
    ASSERT_EQ(heard.gram.size(), silent.gram.size());
    EXPECT_EQ(0, std::memcmp(heard.gram.data(), silent.gram.data(), heard.gram.size() * sizeof(double)));
    ASSERT_EQ(heard.cross.size(), silent.cross.size());
    EXPECT_EQ(0, std::memcmp(heard.cross.data(), silent.cross.data(), heard.cross.size() * sizeof(double)));
    ASSERT_EQ(heard.norms.size(), silent.norms.size());
    EXPECT_EQ(0, std::memcmp(heard.norms.data(), silent.norms.data(), heard.norms.size() * sizeof(double)));
    EXPECT_EQ(messages, (std::vector<std::string>{"sums over the samples: block 1 of 4 (25 %)",
                                                   "sums over the samples: block 2 of 4 (50 %)",
                                                   "sums over the samples: block 3 of 4 (75 %)",
                                                   "sums over the samples: block 4 of 4 (100 %)"}));
}

TEST(DesignStatistics, RefusesStatisticsThatDoNotMatch)
{
    const Data data = blockData(sbk::Task::Regression);
    sbk::StatisticsCentres centres;
    centres.indices = {3, 10, 40};
    centres.dimension = data.dimension;
    for (uint32_t c : centres.indices)
        centres.features.insert(centres.features.end(), data.row(c), data.row(c) + data.dimension);
    const sbk::KernelFunction kernel("gauss", 2.0);
    sbk::DesignStatistics good =
        sbk::RowStatistics(data.x.data(), 500, data.dimension, data.y.data(), nullptr, centres.features.data(), 3,
                           kernel, true);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Regression, 2.0);
    EXPECT_NO_THROW(sbk::TrainOnStatistics(good, centres, s));
    struct Bad {
        const char* what;
        std::function<void(sbk::DesignStatistics&, sbk::StatisticsCentres&, sbk::SequentialSettings&)> spoil;
    };
    const Bad bad[] = {
        {"no bias in the settings", [](auto&, auto&, auto& q) { q.bias = false; }},
        {"a centre beyond the rows", [](auto&, auto& c, auto&) { c.indices[2] = 500; }},
        {"centres out of order", [](auto&, auto& c, auto&) { std::swap(c.indices[0], c.indices[1]); }},
        {"features of the wrong size", [](auto&, auto& c, auto&) { c.features.pop_back(); }},
        {"a sum not finite", [](auto& st, auto&, auto&) { st.gram[4] = std::nan(""); }},
        {"no rows", [](auto& st, auto&, auto&) { st.rows = 0; }},
        {"classification", [](auto&, auto&, auto& q) { q.task = sbk::Task::Classification; }},
    };
    for (const Bad& b : bad) {
        sbk::DesignStatistics st = good;
        sbk::StatisticsCentres c = centres;
        sbk::SequentialSettings q = s;
        b.spoil(st, c, q);
        EXPECT_THROW(sbk::TrainOnStatistics(st, c, q), sbk::SBKerror) << b.what;
    }
    sbk::DesignStatistics other = sbk::DesignStatistics::Zero(5, false);
    EXPECT_THROW(sbk::AddStatistics(other, good), sbk::SBKerror);
}

// Two-class classification on the sums of its rows, against a dense
// recomputation over every row: the mode's gradient vanishes, the
// covariance is the inverse Hessian there, every alpha of the model is at
// its optimum s^2 / (q^2 - s) and no candidate outside the model would
// gain by joining (q^2 / s - 1 - log(q^2 / s) ~ 0), with and without
// sample weights, and with the prior centred on the classes' log odds.
TEST(ClassificationOnSums, TheModelMeetsTheFixedPointsOfTheLaplaceEvidence)
{
    const Data data = blockData(sbk::Task::Classification);
    const uint32_t n = data.rows();
    const std::vector<double> weights = someWeights(n, 31);
    for (int variant = 0; variant < 3; ++variant) {
        const bool withWeights = variant == 1, centred = variant == 2;
        SCOPED_TRACE(withWeights ? "weighted" : centred ? "centred" : "unweighted");
        sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, 2.0);
        s.centredPrior = centred;
        s.centres = everyNth(n, 211);
        // The sums fit, the kernel block does not.
        s.memoryBudget = std::size_t(5) << 20;
        ASSERT_TRUE(sbk::TrainsOnStatistics(s, n));
        const sbk::SBKmodel model = sbk::TrainSequential(withWeights ? weightedView(data, weights) : data.view(), s);
        ASSERT_TRUE(model.converged);
        EXPECT_EQ(model.task, sbk::Task::Classification);
        const std::size_t K = s.centres.size(), C = K + 1;
        MatrixXd phi(n, C);
        for (uint32_t r = 0; r < n; ++r) {
            phi(r, 0) = 1.0;
            for (std::size_t j = 0; j < K; ++j)
                phi(r, j + 1) = model.kernel(data.row(r), data.row(s.centres[j]), data.dimension);
        }
        std::vector<Eigen::Index> members;  // the model's candidates, in the model's order
        if (model.bias)
            members.push_back(0);
        for (uint32_t i : model.indices)
            members.push_back(std::find(s.centres.begin(), s.centres.end(), i) - s.centres.begin() + 1);
        const Eigen::Index M = static_cast<Eigen::Index>(members.size());
        MatrixXd phiM(n, M);
        for (Eigen::Index m = 0; m < M; ++m)
            phiM.col(m) = phi.col(members[m]);
        const VectorXd w = modelWeights(model);
        const VectorXd f = phiM * w;
        VectorXd v(n), b(n), g(n);
        if (!centred) {
            EXPECT_EQ(model.priorMean, 0.0);
        }
        for (uint32_t r = 0; r < n; ++r) {
            const double y = 1.0 / (1.0 + std::exp(-(f(r) + model.priorMean)));
            v(r) = withWeights ? weights[r] : 1.0;
            b(r) = v(r) * y * (1.0 - y);
            g(r) = v(r) * (data.y[r] - y);
        }
        const VectorXd alpha = Eigen::Map<const VectorXd>(model.alphas.data(), M);
        const VectorXd gradient = phiM.transpose() * g - alpha.cwiseProduct(w);
        for (Eigen::Index m = 0; m < M; ++m)
            EXPECT_NEAR(gradient(m), 0.0, 1e-7 * (1.0 + std::fabs(alpha(m) * w(m)))) << m;
        MatrixXd H = phiM.transpose() * b.asDiagonal() * phiM;
        H.diagonal() += alpha;
        const MatrixXd Sigma = H.inverse();
        const Eigen::Map<const MatrixXd> kept(model.covariance.data(), M, M);
        EXPECT_LT((kept - Sigma).norm(), 1e-6 * Sigma.norm());
        // The Gaussian surrogate at the mode: targets f + (t - y) / b.
        const VectorXd hat = f + g.cwiseQuotient(b);
        const MatrixXd BPhi = b.asDiagonal() * phi;
        const MatrixXd cross = BPhi.transpose() * phiM;  // C x M
        const VectorXd Q = BPhi.transpose() * hat - cross * (Sigma * (phiM.transpose() * (b.asDiagonal() * hat)));
        for (std::size_t j = 0; j < C; ++j) {
            const double S = BPhi.col(j).dot(phi.col(j)) - cross.row(j).dot(Sigma * cross.row(j).transpose());
            const auto at = std::find(members.begin(), members.end(), static_cast<Eigen::Index>(j));
            if (at != members.end()) {
                const double a = alpha(at - members.begin());
                const double sj = a * S / (a - S), qj = a * Q(j) / (a - S);
                EXPECT_NEAR(std::log(a), std::log(sj * sj / (qj * qj - sj)), 1e-4) << "candidate " << j;
            } else if (Q(j) * Q(j) > S) {
                const double ratio = Q(j) * Q(j) / S;
                EXPECT_LT(0.5 * (ratio - 1.0 - std::log(ratio)), 1e-6) << "candidate " << j;
            }
        }
    }
}

// The rounds take their sums from a callback: summed block by block from
// separate copies of each block's rows they give the same model, bit for
// bit, as the fit on the rows, on 1 and 7 threads.
TEST(ClassificationOnSums, SumsFromElsewhereGiveTheSameModel)
{
    const Data data = blockData(sbk::Task::Classification);
    const uint32_t n = data.rows(), B = sbk::KernelDesign::kRowBlock;
    const std::vector<double> weights = someWeights(n, 7);
    sbk::SequentialSettings s = settingsFor(sbk::Task::Classification, 2.0);
    s.tolerance = 1e-8;
    s.centres = everyNth(n, 307);
    s.memoryBudget = std::size_t(7) << 19;  // the sums fit, the kernel block does not
    ASSERT_TRUE(sbk::TrainsOnStatistics(s, n));
    const sbk::SBKmodel model = sbk::TrainSequential(weightedView(data, weights), s);
    sbk::StatisticsCentres centres;
    centres.indices = s.centres;
    centres.dimension = data.dimension;
    for (uint32_t c : s.centres)
        centres.features.insert(centres.features.end(), data.row(c), data.row(c) + data.dimension);
    const uint32_t K = static_cast<uint32_t>(s.centres.size());
    const sbk::KernelFunction kernel(s.kernel, s.width, s.degree);
    uint32_t rounds = 0;
    const sbk::LaplaceSumsAt sumsAt = [&](const std::vector<double>& w) {
        ++rounds;
        sbk::LaplaceSums total;
        total.sums = sbk::DesignStatistics::Zero(K + 1, true);
        for (uint32_t b0 = 0; b0 < n; b0 += B) {
            const uint32_t length = std::min(B, n - b0);
            const std::vector<double> x(data.row(b0), data.row(b0) + std::size_t(length) * data.dimension);
            const std::vector<double> t(data.y.begin() + b0, data.y.begin() + b0 + length);
            const std::vector<double> v(weights.begin() + b0, weights.begin() + b0 + length);
            sbk::AddLaplaceSums(total, sbk::BlockLaplaceSums(x.data(), length, data.dimension, t.data(), v.data(),
                                                             centres.features.data(), K, kernel, true, w));
        }
        return total;
    };
    for (unsigned threads : {1u, 7u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        sbk::ThreadCountScope scope(threads);
        expectSameBits(sbk::TrainClassificationOnSums(sumsAt, n, centres, s), model);
    }
    EXPECT_GT(rounds, 2u);
    EXPECT_LT(rounds, 2 * sbk::kMaxLaplaceRounds);

    // What the sums refuse.
    const std::vector<double> zero(K + 1, 0.0), two{0.0, 2.0}, zeroWeight{1.0, 0.0};
    const double* x = data.x.data();
    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"weights of the wrong count",
         [&] { sbk::BlockLaplaceSums(x, 2, 2, data.y.data(), nullptr, centres.features.data(), K, kernel, true,
                                     std::vector<double>(K, 0.0)); }},
        {"a target that is no class",
         [&] { sbk::BlockLaplaceSums(x, 2, 2, two.data(), nullptr, centres.features.data(), K, kernel, true, zero); }},
        {"a weight that is not positive",
         [&] { sbk::BlockLaplaceSums(x, 2, 2, data.y.data(), zeroWeight.data(), centres.features.data(), K, kernel,
                                     true, zero); }},
        {"sums over other rows", [&] { sbk::TrainClassificationOnSums(sumsAt, n + 1, centres, s); }},
        {"regression settings",
         [&] {
             sbk::SequentialSettings r = s;
             r.task = sbk::Task::Regression;
             sbk::TrainClassificationOnSums(sumsAt, n, centres, r);
         }},
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.call(), sbk::SBKerror) << c.name;
}

} // namespace
