#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/learn/ClassificationMachine.h"
#include "learn/LearnFixtures.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/em/MachineExport.h"
#include "sbk/base/SBKerror.h"
#include "support/Bits.h"

using namespace sbk;

namespace {

using sbk::testsupport::sameBits;

std::size_t countLines(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// One trained machine of either task over its own training set.
struct TrainedMachine {
    std::unique_ptr<SampleSet> set;
    std::unique_ptr<Kernel> kernel;
    std::unique_ptr<RegressionMachine> regression;
    std::unique_ptr<ClassificationMachine> classification;
    std::string progress;  // the progress lines train wrote

    SBKmachine& machine()
    {
        if (regression)
            return *regression;
        return *classification;
    }
    sbk::SBKmodel Export() const
    {
        return regression ? sbk::ExportModel(*regression) : sbk::ExportModel(*classification);
    }
    // The machine's prediction of one sample: a kernel sum or a probability.
    double predict(SBKpoint& x)
    {
        machine().predict(&x);
        return x.GetPrediction();
    }
    // The exported model's prediction of the same quantity.
    static double modelPredict(const sbk::SBKmodel& model, const SBKpoint& x)
    {
        return model.task == sbk::Task::Classification ? model.Probability(x.GetFeatures())
                                                       : model.Mean(x.GetFeatures());
    }
};

struct Problem {
    bool classification;
    bool bias;
    uint32_t size;
    uint32_t maxIts;
    double width;
    uint64_t seed;
};

// The tools' default hyperparameters: alpha (1/N)^2, beta 1/(s/10)^2.
double defaultAlpha(const SampleSet& set)
{
    const double n = set.GetSize();
    return (1.0 / n) * (1.0 / n);
}
double defaultBeta(const SampleSet& set)
{
    const double s = set.TargetStdDev();
    return 1 / ((s / 10) * (s / 10));
}

TrainedMachine train(const Problem& c, const char* kernelName = "gauss")
{
    TrainedMachine t;
    t.set.reset(c.classification ? fixtures::gaussianMixture(c.size, c.seed)
                                 : fixtures::noisySinc(c.size, c.seed));
    t.kernel.reset(new Kernel(kernelName, c.width));
    if (c.classification)
        t.classification.reset(new ClassificationMachine(t.set.get(), t.kernel.get(), c.maxIts,
                                                         c.bias, defaultAlpha(*t.set)));
    else
        t.regression.reset(new RegressionMachine(t.set.get(), t.kernel.get(), c.maxIts, c.bias,
                                                 defaultAlpha(*t.set), defaultBeta(*t.set)));
    std::ostringstream progress;
    t.machine().SetProgressStream(&progress);
    t.machine().train();
    t.progress = progress.str();
    return t;
}

// The design matrix of the exported basis functions over the training set,
// bias column first, from the model's own kernel and relevance vectors.
Eigen::MatrixXd designOf(const sbk::SBKmodel& model, const SampleSet& set)
{
    const uint32_t o = model.bias ? 1 : 0;
    Eigen::MatrixXd phi(set.GetSize(), model.BasisCount());
    for (uint32_t i = 0; i < set.GetSize(); i++) {
        if (model.bias)
            phi(i, 0) = 1.0;
        for (uint32_t m = 0; m < model.Count(); m++)
            phi(i, o + m) = model.kernel(set.GetPoint(i)->GetFeatures(),
                                         &model.vectors[static_cast<std::size_t>(m) * model.dimension],
                                         model.dimension);
    }
    return phi;
}

Eigen::VectorXd targetsOf(const SampleSet& set)
{
    Eigen::VectorXd t(set.GetSize());
    for (uint32_t i = 0; i < set.GetSize(); i++)
        t(i) = set.GetPoint(i)->GetTarget();
    return t;
}

Eigen::MatrixXd covarianceOf(const sbk::SBKmodel& model)
{
    const uint32_t K = model.BasisCount();
    return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        model.covariance.data(), K, K);
}

Eigen::VectorXd basisWeights(const sbk::SBKmodel& model)
{
    Eigen::VectorXd w(model.BasisCount());
    const uint32_t o = model.bias ? 1 : 0;
    if (model.bias)
        w(0) = model.biasWeight;
    for (uint32_t m = 0; m < model.Count(); m++)
        w(o + m) = model.weights[m];
    return w;
}

double relativeError(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want)
{
    return (got - want).norm() / want.norm();
}

struct ExportCase {
    const char* name;
    Problem problem;
    bool converges;  // training meets its convergence test within the limit
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

// Both tasks, with and without the bias, converged and stopped by the
// iteration limit (short limits prune almost everything at once; 20
// iterations stop with several relevance vectors left).
const ExportCase kRegressionCases[] = {
    {"Bias", {false, true, 40, 1000, 3.0, 3}, true},
    {"NoBias", {false, false, 40, 1000, 2.0, 5}, true},
    {"IterationLimit", {false, true, 40, 20, 3.0, 3}, false},
};
const ExportCase kClassificationCases[] = {
    {"Bias", {true, true, 40, 500, 0.5, 7}, true},
    {"NoBias", {true, false, 40, 500, 0.5, 9}, true},
    {"IterationLimit", {true, true, 40, 20, 0.5, 7}, false},
};

// One machine trained on the case's problem, and its exported model.
class ExportTest : public testing::TestWithParam<ExportCase> {
protected:
    void SetUp() override
    {
        trained = train(GetParam().problem);
        model = trained.Export();
    }

    TrainedMachine trained;
    sbk::SBKmodel model;
};
class RegressionExportTest : public ExportTest {};
class ClassificationExportTest : public ExportTest {};

// The exported model predicts the machine's bits, on the training samples
// and on samples it has never seen.
TEST_P(ExportTest, PredictsTheMachinesBits)
{
    const Problem& c = GetParam().problem;
    std::unique_ptr<SampleSet> other(c.classification ? fixtures::gaussianMixture(30, c.seed + 100)
                                                      : fixtures::noisySinc(30, c.seed + 100));
    for (SampleSet* set : {trained.set.get(), other.get()}) {
        trained.machine().predict(set);
        for (uint32_t i = 0; i < set->GetSize(); i++) {
            const SBKpoint& x = *set->GetPoint(i);
            const double got = TrainedMachine::modelPredict(model, x);
            EXPECT_TRUE(sameBits(got, x.GetPrediction()))
                << "sample " << i << ": " << got << " vs " << x.GetPrediction();
        }
    }
}

// The exported parts are the machine's: the relevant samples in training
// order with their weights and features, one precision and one covariance
// row per basis function, the progress count.
TEST_P(ExportTest, PartsAreThoseOfTheTrainedMachine)
{
    const Problem& c = GetParam().problem;
    const SampleSet& set = *trained.set;

    std::vector<uint32_t> relevant;
    for (uint32_t i = 0; i < set.GetSize(); i++)
        if (set.GetPoint(i)->IsRelevant())
            relevant.push_back(i);
    EXPECT_EQ(model.indices, relevant);
    ASSERT_EQ(model.Count(), relevant.size());
    ASSERT_EQ(model.dimension, set.GetPoint(0)->GetDimension());
    for (uint32_t m = 0; m < model.Count(); m++) {
        const SBKpoint& x = *set.GetPoint(relevant[m]);
        EXPECT_TRUE(sameBits(model.weights[m], x.GetWeight())) << "vector " << m;
        EXPECT_EQ(0, std::memcmp(&model.vectors[static_cast<std::size_t>(m) * model.dimension],
                                 x.GetFeatures(), model.dimension * sizeof(double)));
    }
    EXPECT_EQ(model.bias, trained.machine().GetBias());
    EXPECT_EQ(model.alphas.size(), model.BasisCount());
    EXPECT_EQ(model.covariance.size(), model.BasisCount() * model.BasisCount());
    EXPECT_EQ(model.task, c.classification ? sbk::Task::Classification : sbk::Task::Regression);
    EXPECT_EQ(model.method, "em");
    EXPECT_EQ(model.iterations, countLines(trained.progress));
    EXPECT_EQ(model.converged, GetParam().converges);
    if (model.iterations < c.maxIts) {
        EXPECT_TRUE(model.converged) << "only convergence ends the loop early";
    }
    EXPECT_EQ(model.trainingSize, set.GetSize());
    if (c.classification)
        EXPECT_EQ(model.noisePrecision, 0.0);
    else
        EXPECT_GT(model.noisePrecision, 0.0);
    EXPECT_NO_THROW(model.Validate());
}

// Regression: weights, covariance, precisions and noise precision belong to
// one posterior. Sigma = (beta PHI^T PHI + A)^-1 and mu = beta Sigma PHI^T t,
// recomputed densely from the exported relevance vectors, also when the
// iteration limit stopped training (the precisions are those the last
// estimate used, not the ones re-estimated after it).
TEST_P(RegressionExportTest, PosteriorMatchesDenseRecomputation)
{
    const Eigen::MatrixXd phi = designOf(model, *trained.set);
    const Eigen::VectorXd t = targetsOf(*trained.set);
    const Eigen::VectorXd alpha = Eigen::Map<const Eigen::VectorXd>(model.alphas.data(),
                                                                    model.alphas.size());
    const double beta = model.noisePrecision;
    const Eigen::MatrixXd H = beta * phi.transpose() * phi + Eigen::MatrixXd(alpha.asDiagonal());
    const Eigen::LLT<Eigen::MatrixXd> llt(H);
    ASSERT_EQ(llt.info(), Eigen::Success);
    const Eigen::MatrixXd sigma = llt.solve(Eigen::MatrixXd::Identity(H.rows(), H.cols()));
    EXPECT_LT(relativeError(covarianceOf(model), sigma), 1e-12);
    const Eigen::VectorXd mu = beta * sigma * phi.transpose() * t;
    EXPECT_LT(relativeError(basisWeights(model), mu), 1e-12);
}

// Regression: the exported log marginal likelihood is the Gaussian evidence
// -1/2 [N log 2pi + log |C| + t^T C^-1 t], C = I / beta + PHI A^-1 PHI^T,
// evaluated densely in the N-dimensional target space.
TEST_P(RegressionExportTest, EvidenceMatchesDenseGaussian)
{
    const Eigen::MatrixXd phi = designOf(model, *trained.set);
    const Eigen::VectorXd t = targetsOf(*trained.set);
    const uint32_t N = trained.set->GetSize();
    Eigen::VectorXd inverseAlpha(model.BasisCount());
    for (uint32_t m = 0; m < model.BasisCount(); m++)
        inverseAlpha(m) = 1.0 / model.alphas[m];
    const Eigen::MatrixXd C = Eigen::MatrixXd::Identity(N, N) / model.noisePrecision +
                              phi * inverseAlpha.asDiagonal() * phi.transpose();
    const Eigen::LLT<Eigen::MatrixXd> llt(C);
    ASSERT_EQ(llt.info(), Eigen::Success);
    const Eigen::MatrixXd L = llt.matrixL();
    const double logDet = 2 * L.diagonal().array().log().sum();
    const double quadratic = t.dot(llt.solve(t));
    const double dense = -0.5 * (N * std::log(6.283185307179586) + logDet + quadratic);
    EXPECT_NEAR(model.logMarginalLikelihood, dense, 1e-12 * std::fabs(dense));
}

// Classification: the weights are the posterior mode for the exported
// precisions (the gradient PHI^T (t - y) - A mu vanishes there), the
// covariance is close to the inverse Hessian (PHI^T B PHI + A)^-1 at that
// mode (the estimate factorises the Hessian one Newton step before it
// stops), and the evidence is the Laplace form built on the model's own
// probabilities and the exported covariance's log-determinant.
TEST_P(ClassificationExportTest, PosteriorIsTheLaplaceApproximation)
{
    const Eigen::MatrixXd phi = designOf(model, *trained.set);
    const Eigen::VectorXd t = targetsOf(*trained.set);
    const uint32_t N = trained.set->GetSize();
    Eigen::VectorXd y(N);
    for (uint32_t i = 0; i < N; i++)
        y(i) = model.Probability(trained.set->GetPoint(i)->GetFeatures());
    const Eigen::VectorXd alpha = Eigen::Map<const Eigen::VectorXd>(model.alphas.data(),
                                                                    model.alphas.size());
    const Eigen::VectorXd w = basisWeights(model);

    const Eigen::VectorXd gradient = phi.transpose() * (t - y) - alpha.cwiseProduct(w);
    const Eigen::VectorXd dataGradient = phi.transpose() * (t - y);
    EXPECT_LT(gradient.norm(), 1e-6 * std::max(1.0, dataGradient.norm()));

    const Eigen::VectorXd b = (y.array() * (1 - y.array())).matrix();
    const Eigen::MatrixXd H =
        phi.transpose() * b.asDiagonal() * phi + Eigen::MatrixXd(alpha.asDiagonal());
    const Eigen::MatrixXd sigma = H.llt().solve(Eigen::MatrixXd::Identity(H.rows(), H.cols()));
    // Once the precisions have settled, the Newton iterations end at the
    // mode to rounding; before that, one step short of it.
    EXPECT_LT(relativeError(covarianceOf(model), sigma), model.converged ? 1e-12 : 1e-3);

    const Eigen::LLT<Eigen::MatrixXd> covariance(covarianceOf(model));
    ASSERT_EQ(covariance.info(), Eigen::Success);
    const Eigen::MatrixXd L = covariance.matrixL();
    const double logDetSigma = 2 * L.diagonal().array().log().sum();
    double logLikelihood = 0;
    for (uint32_t i = 0; i < N; i++)
        logLikelihood += t(i) > 0.5 ? std::log(y(i)) : std::log(1 - y(i));
    const double laplace = logLikelihood - 0.5 * w.dot(alpha.cwiseProduct(w)) +
                           0.5 * alpha.array().log().sum() + 0.5 * logDetSigma;
    EXPECT_NEAR(model.logMarginalLikelihood, laplace, 1e-12 * std::fabs(laplace));
}

std::string caseName(const testing::TestParamInfo<ExportCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Regression, ExportTest, testing::ValuesIn(kRegressionCases), caseName);
INSTANTIATE_TEST_SUITE_P(Classification, ExportTest, testing::ValuesIn(kClassificationCases),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Machines, RegressionExportTest, testing::ValuesIn(kRegressionCases),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Machines, ClassificationExportTest,
                         testing::ValuesIn(kClassificationCases), caseName);

// Every kernel the sample layer knows exports to a model with the same
// predictions, a bare "poly" (degree 0) and a squared "poly2" included.
TEST(ExportKernelTest, EveryKernelPredictsTheMachinesBits)
{
    struct Case {
        const char* kernel;
        double width;
    };
    const Case cases[] = {{"gauss", 2.0},  {"laplace", 3.0}, {"poly", 1.0},  {"poly2", 10.0},
                          {"hpoly2", 10.0}, {"cauchy", 2.0},  {"cubic", 20.0}, {"r", 20.0},
                          {"tps", 20.0},   {"bubble", 4.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        TrainedMachine t = train({false, true, 25, 30, c.width, 13}, c.kernel);
        const sbk::SBKmodel model = t.Export();
        EXPECT_EQ(model.kernel.GetDegree(), t.kernel->GetDegree());
        std::unique_ptr<SampleSet> other(fixtures::noisySinc(20, 31));
        for (SampleSet* set : {t.set.get(), other.get()}) {
            t.machine().predict(set);
            for (uint32_t i = 0; i < set->GetSize(); i++) {
                const SBKpoint& x = *set->GetPoint(i);
                EXPECT_TRUE(sameBits(model.Mean(x.GetFeatures()), x.GetPrediction())) << i;
            }
        }
    }
}

// A new train call replaces the record of the previous one: its number of
// steps and its posterior, and none at all after an iteration limit of 0.
TEST(ExportRetrainTest, RecordFollowsTheLastTraining)
{
    TrainedMachine t = train({false, true, 30, 1000, 3.0, 21});
    const sbk::SBKmodel first = t.Export();
    ASSERT_TRUE(first.converged);

    t.machine().SetMaxIts(20);
    std::ostringstream progress;
    t.machine().SetProgressStream(&progress);
    t.machine().train();
    EXPECT_EQ(countLines(progress.str()), 20u);
    const sbk::SBKmodel second = t.Export();
    EXPECT_EQ(second.iterations, 20u);
    EXPECT_FALSE(second.converged);
    t.machine().predict(t.set.get());
    for (uint32_t i = 0; i < t.set->GetSize(); i++)
        EXPECT_TRUE(sameBits(second.Mean(t.set->GetPoint(i)->GetFeatures()),
                             t.set->GetPoint(i)->GetPrediction()));

    t.machine().SetMaxIts(0);
    t.machine().train();
    EXPECT_EQ(t.machine().GetPosterior().estimates, 0u);
    EXPECT_THROW(t.Export(), sbk::SBKerror);
}

// With every basis function pruned at once the model is empty: it predicts
// the machine's 0, and its evidence is that of pure noise, C = I / beta.
TEST(ExportRetrainTest, EverythingPrunedGivesAnEmptyModel)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(15, 4));
    Kernel kernel("gauss", 3.0);
    RegressionMachine machine(set.get(), &kernel, 10, true, 1e12, 50.0);
    machine.SetProgressStream(nullptr);
    machine.train();
    const sbk::SBKmodel model = sbk::ExportModel(machine);
    EXPECT_EQ(model.BasisCount(), 0u);
    EXPECT_TRUE(model.converged);
    machine.predict(set.get());
    const Eigen::VectorXd t = targetsOf(*set);
    for (uint32_t i = 0; i < set->GetSize(); i++)
        EXPECT_TRUE(sameBits(model.Mean(set->GetPoint(i)->GetFeatures()),
                             set->GetPoint(i)->GetPrediction()));
    const double N = set->GetSize();
    const double beta = model.noisePrecision;
    const double noise = -0.5 * (N * std::log(6.283185307179586 / beta) + beta * t.squaredNorm());
    EXPECT_NEAR(model.logMarginalLikelihood, noise, 1e-12 * std::fabs(noise));
}

// Export refuses, with a message, what it cannot turn into a model.
TEST(ExportErrorTest, RefusesWhatIsNoTrainedModel)
{
    struct Case {
        const char* name;
        std::function<sbk::SBKmodel()> run;
        const char* message;  // part of the error's text
    };
    auto trainedWith = [](const char* kernel, double width, uint32_t maxIts) {
        return std::make_shared<TrainedMachine>(train({false, true, 12, maxIts, width, 2}, kernel));
    };
    auto mixedDimensions = [] {
        // A poly kernel reads only the first sample's features, so training
        // runs on samples of growing dimension; a model cannot hold them.
        auto t = std::make_shared<TrainedMachine>();
        t->set.reset(new SampleSet());
        for (uint32_t i = 0; i < 6; i++) {
            SBKpoint* p = new SBKpoint(i == 0 ? 1 : 2);
            for (uint32_t f = 0; f < p->GetDimension(); f++)
                p->GetFeature(f) = 0.1 * (i + 1) + f;
            p->SetTarget(std::sin(0.5 * i));
            t->set->Add(p);
        }
        t->kernel.reset(new Kernel("poly1", 1.0));
        t->regression.reset(new RegressionMachine(t->set.get(), t->kernel.get(), 3, true, 1e-2, 10));
        t->regression->SetProgressStream(nullptr);
        t->regression->train();
        return t;
    };
    const Case cases[] = {
        {"default regression machine", [] { return sbk::ExportModel(RegressionMachine()); },
         "untrained"},
        {"default classification machine",
         [] { return sbk::ExportModel(ClassificationMachine()); }, "untrained"},
        {"constructed, never trained",
         [] {
             std::unique_ptr<SampleSet> set(fixtures::noisySinc(5, 1));
             Kernel kernel("gauss", 1.0);
             RegressionMachine machine(set.get(), &kernel, 10, true, 1e-2, 10);
             return sbk::ExportModel(machine);
         },
         "train has not run"},
        {"iteration limit 0", [&] { return trainedWith("gauss", 2.0, 0)->Export(); },
         "train has not run"},
        {"negative width",
         [&] { return trainedWith("gauss", -2.0, 20)->Export(); }, "kernel width"},
        {"weight changed after training",
         [&] {
             auto t = trainedWith("gauss", 2.0, 20);
             for (uint32_t i = 0; i < t->set->GetSize(); i++)
                 if (t->set->GetPoint(i)->IsRelevant()) {
                     t->set->GetPoint(i)->SetWeight(t->set->GetPoint(i)->GetWeight() + 1);
                     break;
                 }
             return t->Export();
         },
         "has changed since train"},
        {"bias switched after training",
         [&] {
             auto t = trainedWith("gauss", 2.0, 20);
             t->machine().SetBias(!t->machine().GetBias());
             return t->Export();
         },
         "bias switch"},
        {"samples of different dimensions", [&] { return mixedDimensions()->Export(); },
         "differ in dimension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const sbk::SBKerror& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
