// The multinomial trainer checked through properties of what it returns:
// the shared precision's optimum, the zero gradient at the Laplace mode, the
// sequential fixed-point conditions and the evidence against a dense
// recomputation, determinism over thread counts, and refusals of bad data.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <string>
#include <vector>

#include "sbk/base/Parallel.h"
#include "sbk/base/SBKerror.h"
#include "sbk/sequential/MultinomialTrainer.h"
#include "support/Bits.h"
#include "support/Random.h"

using namespace sbk;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using sbk::testsupport::sameBits;

namespace {

TEST(SharedPrecision, OneClassIsTheClosedForm)
{
    const double cases[][2] = {{1.0, 2.0}, {0.25, -0.75}, {3e-4, 0.1}, {40.0, 7.0}, {1.0, 1.0}, {2.0, 0.5}};
    for (const auto& c : cases) {
        const double s = c[0], q = c[1];
        const SharedPrecision found = BestSharedPrecision(&s, &q, 1);
        if (q * q > s) {
            EXPECT_TRUE(sameBits(found.alpha, s * s / (q * q - s))) << s << " " << q;
            const double x = q * q / s;
            EXPECT_NEAR(found.value, 0.5 * ((x - 1.0) - std::log(x)), 1e-14 * (1.0 + x));
        } else {
            EXPECT_TRUE(std::isinf(found.alpha)) << s << " " << q;
            EXPECT_EQ(found.value, 0.0);
        }
    }
}

// The optimum over many classes: no point of a fine grid of log alpha does
// better, and at a finite optimum the slope in log alpha vanishes.
TEST(SharedPrecision, IsTheMaximumOfTheSumOverClasses)
{
    testsupport::Random random(11);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t K = 2 + trial % 6;
        std::vector<double> s(K), q(K);
        for (uint32_t k = 0; k < K; ++k) {
            s[k] = std::exp(6.0 * random.uniform() - 3.0);
            q[k] = random.normal() * std::sqrt(s[k]) * (0.5 + 2.0 * random.uniform());
        }
        const SharedPrecision found = BestSharedPrecision(s.data(), q.data(), K);
        ASSERT_GE(found.value, 0.0);
        EXPECT_EQ(found.value, SharedPrecisionTerm(s.data(), q.data(), K, found.alpha));
        double bestOnGrid = 0.0;
        for (double x = -25.0; x <= 35.0; x += 0.005)
            bestOnGrid = std::max(bestOnGrid, SharedPrecisionTerm(s.data(), q.data(), K, std::exp(x)));
        EXPECT_GE(found.value, bestOnGrid - 1e-12 * (1.0 + bestOnGrid)) << "trial " << trial;
        // A floor below the optimum's value leaves it as it is.
        const SharedPrecision floored = BestSharedPrecision(s.data(), q.data(), K, 0.5 * found.value);
        if (found.value > 0.0) {
            EXPECT_TRUE(sameBits(floored.alpha, found.alpha)) << "trial " << trial;
        }
        if (std::isfinite(found.alpha)) {
            // d l / d log alpha by central differences.
            const double h = 1e-5;
            const double up = SharedPrecisionTerm(s.data(), q.data(), K, found.alpha * std::exp(h));
            const double down = SharedPrecisionTerm(s.data(), q.data(), K, found.alpha * std::exp(-h));
            EXPECT_NEAR((up - down) / (2.0 * h), 0.0, 1e-7 * (1.0 + found.value)) << "trial " << trial;
        }
    }
}

// Three overlapping classes in two dimensions.
struct Problem {
    std::vector<double> x, y;
    uint32_t rows() const { return static_cast<uint32_t>(y.size()); }
    TrainingData view() const
    {
        TrainingData d;
        d.features = x.data();
        d.rows = rows();
        d.dimension = 2;
        d.targets = y.data();
        return d;
    }
};

Problem threeClasses(uint32_t perClass, uint64_t seed)
{
    testsupport::Random random(seed);
    const double centres[3][2] = {{0.0, 0.0}, {1.5, 0.5}, {0.5, 1.6}};
    Problem p;
    for (uint32_t i = 0; i < perClass; ++i)
        for (uint32_t k = 0; k < 3; ++k) {
            p.x.push_back(centres[k][0] + 0.8 * random.normal());
            p.x.push_back(centres[k][1] + 0.8 * random.normal());
            p.y.push_back(k);
        }
    return p;
}

// The dense recomputation of a trained model on its training samples.
struct Dense {
    MatrixXd all;    // N x (N + 1): the bias, then the kernel of every sample
    MatrixXd phi;    // N x B: the model's basis functions
    VectorXd alpha;  // B
    MatrixXd W;      // B x K
    std::vector<int> candidate;  // column of `all` of each basis function
};

Dense denseOf(const MultinomialModel& m, const Problem& p)
{
    const uint32_t N = p.rows(), K = m.classes;
    Dense d;
    d.all.resize(N, N + 1);
    for (uint32_t n = 0; n < N; ++n) {
        d.all(n, 0) = 1.0;
        for (uint32_t j = 0; j < N; ++j)
            d.all(n, j + 1) = m.kernel(p.x.data() + 2 * n, p.x.data() + 2 * j, 2);
    }
    const uint32_t B = m.BasisCount();
    d.alpha = Eigen::Map<const VectorXd>(m.alphas.data(), B);
    d.W.resize(B, K);
    uint32_t b = 0;
    if (m.bias) {
        d.candidate.push_back(0);
        for (uint32_t k = 0; k < K; ++k)
            d.W(0, k) = m.biasWeights[k];
        b = 1;
    }
    for (uint32_t r = 0; r < m.Count(); ++r, ++b) {
        d.candidate.push_back(static_cast<int>(m.indices[r]) + 1);
        for (uint32_t k = 0; k < K; ++k)
            d.W(b, k) = m.weights[r * K + k];
    }
    d.phi.resize(N, B);
    for (uint32_t c = 0; c < B; ++c)
        d.phi.col(c) = d.all.col(d.candidate[c]);
    return d;
}

MatrixXd softmaxRows(const MatrixXd& a)
{
    MatrixXd p(a.rows(), a.cols());
    for (Eigen::Index n = 0; n < a.rows(); ++n) {
        const double top = a.row(n).maxCoeff();
        p.row(n) = (a.row(n).array() - top).exp().matrix();
        p.row(n) /= p.row(n).sum();
    }
    return p;
}

MatrixXd indicators(const Problem& p, uint32_t K)
{
    MatrixXd t = MatrixXd::Zero(p.rows(), K);
    for (uint32_t n = 0; n < p.rows(); ++n)
        t(n, static_cast<Eigen::Index>(p.y[n])) = 1.0;
    return t;
}

class Trained : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        problem = new Problem(threeClasses(30, 5));
        MultinomialSettings s;
        s.width = 0.8;
        model = new MultinomialModel(TrainMultinomial(problem->view(), 3, s));
    }
    static void TearDownTestSuite()
    {
        delete model;
        delete problem;
    }
    static Problem* problem;
    static MultinomialModel* model;
};
Problem* Trained::problem = nullptr;
MultinomialModel* Trained::model = nullptr;

TEST_F(Trained, TheClassesShareASparseSetOfVectors)
{
    EXPECT_TRUE(model->converged);
    EXPECT_EQ(model->classes, 3u);
    EXPECT_GT(model->Count(), 1u);
    EXPECT_LT(model->Count(), problem->rows() / 3);
    std::vector<uint32_t> predicted = model->Classify(problem->x.data(), problem->rows());
    uint32_t right = 0;
    for (uint32_t n = 0; n < problem->rows(); ++n)
        right += predicted[n] == static_cast<uint32_t>(problem->y[n]);
    EXPECT_GT(right, problem->rows() * 7 / 10);
}

TEST_F(Trained, TheWeightsAreTheModeOfThePenalisedLikelihood)
{
    const Dense d = denseOf(*model, *problem);
    const MatrixXd t = indicators(*problem, 3);
    const MatrixXd p = softmaxRows(d.phi * d.W);
    // The gradient Phi^T (t_k - p_k) - A w_k of every class vanishes.
    const MatrixXd data = d.phi.transpose() * (t - p);
    const MatrixXd gradient = data - d.alpha.asDiagonal() * d.W;
    const double scale = 1.0 + d.phi.transpose().cwiseAbs().rowwise().sum().maxCoeff();
    EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-8 * scale) << gradient;
}

TEST_F(Trained, PosteriorAndEvidenceAgreeWithADenseRecomputation)
{
    const Dense d = denseOf(*model, *problem);
    const uint32_t K = 3, B = model->BasisCount();
    const MatrixXd t = indicators(*problem, K);
    const MatrixXd a = d.phi * d.W;
    const MatrixXd p = softmaxRows(a);
    double logLik = 0.0;
    for (uint32_t n = 0; n < problem->rows(); ++n)
        logLik += std::log(p(n, static_cast<Eigen::Index>(problem->y[n])));
    double evidence = logLik + 0.5 * K * d.alpha.array().log().sum();
    // The posterior covariances are those of the diagonal blocks of the
    // Hessian; the evidence takes the whole Hessian, whose block (k, l) is
    // Phi^T diag(p_k (delta_kl - p_l)) Phi + delta_kl A.
    MatrixXd whole(K * B, K * B);
    for (uint32_t k = 0; k < K; ++k) {
        const VectorXd b = (p.col(k).array() * (1.0 - p.col(k).array())).matrix();
        const MatrixXd H = d.phi.transpose() * b.asDiagonal() * d.phi + MatrixXd(d.alpha.asDiagonal());
        const MatrixXd Sigma = H.inverse();
        const Eigen::Map<const MatrixXd> stored(model->covariances.data() + k * B * B, B, B);
        EXPECT_LT((stored - Sigma).cwiseAbs().maxCoeff(), 1e-8 * Sigma.cwiseAbs().maxCoeff()) << "class " << k;
        evidence -= 0.5 * (d.W.col(k).transpose() * d.alpha.asDiagonal() * d.W.col(k))(0, 0);
        for (uint32_t l = 0; l < K; ++l) {
            const VectorXd c = (p.col(k).array() * ((k == l ? 1.0 : 0.0) - p.col(l).array())).matrix();
            whole.block(k * B, l * B, B, B) = d.phi.transpose() * c.asDiagonal() * d.phi;
        }
        whole.block(k * B, k * B, B, B) += MatrixXd(d.alpha.asDiagonal());
    }
    evidence -= 0.5 * std::log(whole.determinant());
    EXPECT_NEAR(model->logMarginalLikelihood, evidence, 1e-9 * std::fabs(evidence));
}

// At convergence no action raises the evidence: with S and Q of every
// candidate and class recomputed densely from the Gaussian surrogates at the
// mode, every basis in the model sits at its shared optimum and no
// candidate outside gains by joining. Training ends once refreshes stop
// raising the exact evidence; the surrogate may then still promise gains
// of the order of 1e-4 that the exact evidence does not give (two
// correlated bases re-estimated in turn), so the bound is 1e-3, against an
// evidence of about -68.
TEST_F(Trained, NoActionGainsAtConvergence)
{
    const Dense d = denseOf(*model, *problem);
    const uint32_t K = 3, N = problem->rows();
    const MatrixXd t = indicators(*problem, K);
    const MatrixXd a = d.phi * d.W;
    const MatrixXd p = softmaxRows(a);
    MatrixXd S(N + 1, K), Q(N + 1, K);
    for (uint32_t k = 0; k < K; ++k) {
        const VectorXd b = (p.col(k).array() * (1.0 - p.col(k).array())).matrix();
        const VectorXd target = a.col(k) + ((t.col(k) - p.col(k)).array() / b.array()).matrix();
        const MatrixXd Sigma =
            (d.phi.transpose() * b.asDiagonal() * d.phi + MatrixXd(d.alpha.asDiagonal())).inverse();
        const MatrixXd weighted = b.asDiagonal() * d.all;  // B phi_j
        const MatrixXd cross = d.phi.transpose() * weighted;  // Phi_M^T B phi_j
        const VectorXd toTarget = d.phi.transpose() * b.cwiseProduct(target);
        for (uint32_t j = 0; j <= N; ++j) {
            S(j, k) = d.all.col(j).dot(weighted.col(j)) - cross.col(j).dot(Sigma * cross.col(j));
            Q(j, k) = weighted.col(j).dot(target) - cross.col(j).dot(Sigma * toTarget);
        }
    }
    const double tolerance = 1e-3;
    std::vector<int> position(N + 1, -1);
    for (std::size_t c = 0; c < d.candidate.size(); ++c)
        position[d.candidate[c]] = static_cast<int>(c);
    for (uint32_t j = 0; j <= N; ++j) {
        std::vector<double> s(K), q(K);
        if (position[j] < 0) {
            for (uint32_t k = 0; k < K; ++k) {
                s[k] = S(j, k);
                q[k] = Q(j, k);
            }
            EXPECT_LT(BestSharedPrecision(s.data(), q.data(), K).value, tolerance) << "candidate " << j;
            continue;
        }
        const double alpha = d.alpha(position[j]);
        for (uint32_t k = 0; k < K; ++k) {
            s[k] = alpha * S(j, k) / (alpha - S(j, k));
            q[k] = alpha * Q(j, k) / (alpha - S(j, k));
        }
        const double now = SharedPrecisionTerm(s.data(), q.data(), K, alpha);
        const SharedPrecision best = BestSharedPrecision(s.data(), q.data(), K);
        EXPECT_GT(now, -tolerance) << "deleting basis " << j << " gains";
        EXPECT_LT(best.value - now, tolerance) << "re-estimating basis " << j << " gains";
    }
}

// Enough samples for the passes over the kernel matrix and the choice of
// an action to be shared among threads.
TEST(Multinomial, SameBitsOnAnyThreadCount)
{
    const Problem problem = threeClasses(250, 9);
    MultinomialSettings s;
    s.width = 0.7;
    std::vector<MultinomialModel> models;
    for (unsigned threads : {1u, 7u}) {
        SetThreadCount(threads);
        models.push_back(TrainMultinomial(problem.view(), 3, s));
    }
    SetThreadCount(0);
    const MultinomialModel& a = models[0];
    const MultinomialModel& b = models[1];
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.iterations, b.iterations);
    for (auto part : {&MultinomialModel::weights, &MultinomialModel::biasWeights, &MultinomialModel::alphas,
                      &MultinomialModel::covariances})
        EXPECT_TRUE(sameBits(a.*part, b.*part));
    EXPECT_TRUE(sameBits(a.logMarginalLikelihood, b.logMarginalLikelihood));
}

// Weights of 1 multiply exactly: the same bits as no weights. Weights that
// differ change the model.
TEST(Multinomial, SampleWeightsOfOneAreNoWeights)
{
    const Problem problem = threeClasses(12, 4);
    TrainingData data = problem.view();
    const MultinomialModel plain = TrainMultinomial(data, 3, MultinomialSettings());
    std::vector<double> weights(problem.rows(), 1.0);
    data.weights = weights.data();
    const MultinomialModel ones = TrainMultinomial(data, 3, MultinomialSettings());
    EXPECT_EQ(plain.indices, ones.indices);
    EXPECT_TRUE(sameBits(plain.weights, ones.weights));
    EXPECT_TRUE(sameBits(plain.covariances, ones.covariances));
    EXPECT_TRUE(sameBits(plain.logMarginalLikelihood, ones.logMarginalLikelihood));
    for (uint32_t n = 0; n < problem.rows(); n += 3)
        weights[n] = 3.0;
    const MultinomialModel heavier = TrainMultinomial(data, 3, MultinomialSettings());
    EXPECT_FALSE(sameBits(plain.logMarginalLikelihood, heavier.logMarginalLikelihood));
}

TEST(Multinomial, ProgressReportsEndAtTheModel)
{
    const Problem problem = threeClasses(15, 3);
    MultinomialSettings s;
    std::vector<Progress> reports;
    s.progress = [&](const Progress& p) { reports.push_back(p); };
    const MultinomialModel m = TrainMultinomial(problem.view(), 3, s);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().message.substr(0, 6), "start:");
    const Progress* lastExact = nullptr;
    for (const Progress& p : reports)
        if (p.exact)
            lastExact = &p;
    ASSERT_NE(lastExact, nullptr);
    EXPECT_EQ(lastExact->logMarginalLikelihood, m.logMarginalLikelihood);
    EXPECT_EQ(lastExact->relevant, m.BasisCount());
}

TEST(Multinomial, RefusesBadData)
{
    const Problem good = threeClasses(5, 1);
    struct Case {
        const char* what;
        uint32_t classes;
        void (*spoil)(Problem&);
        const char* message;
    } cases[] = {
        {"one class", 1, [](Problem&) {}, "a multinomial model needs 2 classes or more"},
        {"a class out of range", 3, [](Problem& p) { p.y[4] = 3.0; }, "the target of sample 5 is 3"},
        {"a fractional class", 3, [](Problem& p) { p.y[0] = 0.5; }, "the target of sample 1 is 0.5"},
        {"a negative class", 3, [](Problem& p) { p.y[1] = -1.0; }, "the target of sample 2 is -1"},
        {"a class without samples", 4, [](Problem&) {}, "class 3 has no training sample"},
        {"a feature not finite", 3, [](Problem& p) { p.x[3] = NAN; }, "feature 2 of sample 2 is not a finite number"},
    };
    for (const Case& c : cases) {
        Problem p = good;
        c.spoil(p);
        try {
            TrainMultinomial(p.view(), c.classes, MultinomialSettings());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const SBKerror& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message) << e.what();
        }
    }
    MultinomialSettings bad;
    bad.tolerance = -1.0;
    try {
        TrainMultinomial(good.view(), 3, bad);
        ADD_FAILURE() << "a negative tolerance accepted";
    } catch (const SBKerror& e) {
        EXPECT_EQ(e.Field(), "tolerance");
    }
}

} // namespace
