// The learning machines: their estimation steps bit for bit against plain
// twins, the training loop through what holds at every step and at its end,
// reference runs on the demonstration data, accuracy, and the untrained stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LearnFixtures.h"
#include "matrix/MatrixTestSupport.h"
#include "support/Bits.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"

using namespace sbk;

namespace {

using ::sameBits;  // of matrices (matrix/MatrixTestSupport.h)
using sbk::testsupport::sameBits;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

std::string progressLine(size_t k, size_t M)
{
    return "The " + std::to_string(k) + "-th iteration is running: # of relevant vectors = " +
           std::to_string(M);
}

std::vector<double> valuesOf(const SBKmatrix& v)
{
    std::vector<double> out;
    for (uint32_t i = 0; i < v.GetRows(); i++)
        out.push_back(v._(i, 0));
    return out;
}

// One call of the estimation step as the training loop made it.
struct StepCall {
    std::vector<uint32_t> kept;  // its columns, as columns of the first call's design matrix
    std::vector<double> alpha;   // the precisions it was given
    std::vector<double> muIn;    // the weights it started from
    double beta = 0;             // the noise precision it was given
    std::vector<double> muOut;   // the weights it returned
    SBKmatrix S;                 // its covariance factor
    double E = 0;                // its squared error
};

// A machine whose estimation step is the plain twin of one model's step and
// which records every call: the training loop is the library's own, only the
// matrix work is done the plain way.
class PlainStepMachine final : public SBKmachine {
public:
    PlainStepMachine(SampleSet* set, Kernel* kernel, uint32_t maxIts, bool bias, double initAlpha,
                     double initBeta, bool classification)
        : SBKmachine(set, kernel, maxIts, bias, initAlpha, initBeta), classification(classification)
    {
    }

    const bool classification;
    SBKmatrix design;  // the design matrix the first call was given
    std::vector<StepCall> calls;

protected:
    void estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha, SBKmatrix& mu,
                  SBKmatrix& S, double beta, uint32_t, double& E) override
    {
        if (calls.empty())
            design = PHI;
        StepCall call;
        call.kept = columnsInDesign(PHI);
        call.alpha = valuesOf(alpha);
        call.muIn = valuesOf(mu);
        call.beta = beta;
        if (classification)
            fixtures::plainClassification(PHI, t, alpha, mu, S, E);
        else
            fixtures::plainRegression(PHI, t, alpha, mu, S, beta, E);
        call.muOut = valuesOf(mu);
        call.S = S;
        call.E = E;
        calls.push_back(std::move(call));
    }

private:
    // Which column of the first design matrix each column of PHI is, in
    // increasing order; a column found nowhere is marked with the largest
    // index.
    std::vector<uint32_t> columnsInDesign(const SBKmatrix& PHI) const
    {
        std::vector<uint32_t> kept;
        uint32_t from = 0;
        for (uint32_t m = 0; m < PHI.GetCols(); m++) {
            uint32_t s = from;
            for (; s < design.GetCols(); s++) {
                bool same = PHI.GetRows() == design.GetRows();
                for (uint32_t r = 0; same && r < PHI.GetRows(); r++)
                    same = sameBits(PHI._(r, m), design._(r, s));
                if (same)
                    break;
            }
            kept.push_back(s < design.GetCols() ? s : std::numeric_limits<uint32_t>::max());
            from = s + 1;
        }
        return kept;
    }
};

struct TrainCase {
    const char* name;
    bool classification;
    bool bias;
    uint32_t maxIts;
    double width;
};

void PrintTo(const TrainCase& c, std::ostream* out) { *out << c.name; }

// Both models with and without the bias, on 60 samples: converged in the
// first half of the iterations (RegressionNoBias, ClassificationWidth1),
// converged soon after the precision rule changed at half the limit
// (RegressionBias, ClassificationBias), and stopped by a short limit, an odd
// one included, where nearly everything or everything is pruned.
const TrainCase trainCases[] = {
    {"RegressionBias", false, true, 1000, 3.0},
    {"RegressionNoBias", false, false, 1000, 1.5},
    {"RegressionOddLimit", false, true, 7, 3.0},
    {"ClassificationBias", true, true, 500, 0.5},
    {"ClassificationWidth1", true, true, 500, 1.0},
    {"ClassificationShort", true, false, 5, 0.5},
};

std::string caseName(const testing::TestParamInfo<TrainCase>& info) { return info.param.name; }

// A case's training set (60 samples) with the tools' default precisions:
// alpha (1/N)^2 and, for regression, beta 1/(s/10)^2.
struct CaseData {
    explicit CaseData(const TrainCase& c)
        : set(c.classification ? fixtures::gaussianMixture(60, 7) : fixtures::noisySinc(60, 3)),
          kernel("gauss", c.width)
    {
        const uint32_t N = set->GetSize();
        alpha0 = (1.0 / N) * (1.0 / N);
        const double s = set->TargetStdDev();
        beta0 = c.classification ? 0.0 : 1 / ((s / 10) * (s / 10));
    }
    std::unique_ptr<SampleSet> set;
    Kernel kernel;
    double alpha0;
    double beta0;
};

// The plain kernel sum over the relevant samples of a trained set, in
// training order, then the bias weight.
double plainPredict(const SampleSet& set, const Kernel& kernel, bool bias, double biasWeight,
                    const SBKpoint& x)
{
    double s = 0;
    for (uint32_t i = 0; i < set.GetSize(); i++)
        if (set.GetPoint(i)->IsRelevant())
            s = s + kernel.Evaluate(x, *set.GetPoint(i)) * set.GetPoint(i)->GetWeight();
    if (bias)
        s = s + biasWeight;
    return s;
}

class TrainReferenceTest : public testing::TestWithParam<TrainCase> {};

// The library's estimation steps (the Gram product gathered from the full
// design, the Cholesky factor made and inverted in place, the fused Newton
// loops over raw buffers) give exactly the bits of their plain twins: the
// same training loop run over either gives the same progress, the same
// relevant vectors and weights and the same posterior record.
TEST_P(TrainReferenceTest, EstimationStepsMatchTheirPlainTwinsBitForBit)
{
    const TrainCase& c = GetParam();
    CaseData data(c);
    CaseData twinData(c);

    std::unique_ptr<RegressionMachine> regression;
    std::unique_ptr<ClassificationMachine> classifier;
    SBKmachine* machine;
    if (c.classification) {
        classifier.reset(new ClassificationMachine(data.set.get(), &data.kernel, c.maxIts, c.bias,
                                                   data.alpha0));
        machine = classifier.get();
    } else {
        regression.reset(new RegressionMachine(data.set.get(), &data.kernel, c.maxIts, c.bias,
                                               data.alpha0, data.beta0));
        machine = regression.get();
    }
    PlainStepMachine twin(twinData.set.get(), &twinData.kernel, c.maxIts, c.bias, twinData.alpha0,
                          twinData.beta0, c.classification);
    std::ostringstream progress, twinProgress;
    machine->SetProgressStream(&progress);
    twin.SetProgressStream(&twinProgress);
    machine->train();
    twin.train();

    EXPECT_EQ(progress.str(), twinProgress.str());
    EXPECT_EQ(machine->GetBias(), twin.GetBias());
    for (uint32_t i = 0; i < data.set->GetSize(); i++) {
        const SBKpoint& got = *data.set->GetPoint(i);
        const SBKpoint& want = *twinData.set->GetPoint(i);
        EXPECT_EQ(got.IsRelevant(), want.IsRelevant()) << "sample " << i;
        if (want.IsRelevant()) {
            EXPECT_TRUE(sameBits(got.GetWeight(), want.GetWeight())) << "sample " << i;
        }
    }
    const SBKmachine::Posterior& got = machine->GetPosterior();
    const SBKmachine::Posterior& want = twin.GetPosterior();
    EXPECT_EQ(got.estimates, want.estimates);
    EXPECT_EQ(got.converged, want.converged);
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_TRUE(sameBits(got.alpha, want.alpha));
    EXPECT_TRUE(sameBits(got.mu, want.mu));
    EXPECT_TRUE(sameBits(got.S, want.S));
    EXPECT_TRUE(sameBits(got.beta, want.beta));
    EXPECT_TRUE(sameBits(got.E, want.E));

    // Predictions are the kernel sum with the bias weight (the last step's
    // weight of basis function 0), through the logistic function for
    // classification.
    const double biasWeight = machine->GetBias() ? got.mu[0] : 0.0;
    SBKpoint probe(c.classification ? 2 : 1);
    for (double x : {-7.5, -1.0, 0.0, 0.3, 4.25}) {
        for (uint32_t f = 0; f < probe.GetDimension(); f++)
            probe.GetFeature(f) = x / (f + 1) / (c.classification ? 8 : 1);
        machine->predict(&probe);
        double expected = plainPredict(*data.set, data.kernel, machine->GetBias(), biasWeight, probe);
        if (c.classification)
            expected = 1 / (std::exp(-expected) + 1);
        EXPECT_TRUE(sameBits(probe.GetPrediction(), expected))
            << "at " << x << ": " << probe.GetPrediction() << " vs " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainReferenceTest, testing::ValuesIn(trainCases), caseName);

// The precisions re-estimated from one step's results: gamma = 1 - alpha
// Sigma_mm with Sigma = S S^T, then gamma / mu^2 in the first half of the
// iterations and gamma / (mu^2 / gamma - Sigma_mm) after it.
std::vector<double> reestimated(const StepCall& call, bool secondHalf, std::vector<double>& gamma)
{
    std::vector<double> alpha;
    gamma.clear();
    for (size_t m = 0; m < call.alpha.size(); m++) {
        double d = 0;
        for (uint32_t j = 0; j < call.S.GetCols(); j++)
            d += call.S._(static_cast<uint32_t>(m), j) * call.S._(static_cast<uint32_t>(m), j);
        const double g = 1 - call.alpha[m] * d;
        const double mm = call.muOut[m] * call.muOut[m];
        gamma.push_back(g);
        alpha.push_back(secondHalf ? g / (mm / g - d) : g / mm);
    }
    return alpha;
}

double largestLogChange(const std::vector<double>& from, const std::vector<double>& to)
{
    double change = 0;
    for (size_t m = 0; m < from.size(); m++)
        change = std::max(change, std::fabs(std::log(from[m]) - std::log(to[m])));
    return change;
}

class TrainLoopTest : public testing::TestWithParam<TrainCase> {};

// What the training loop must do, seen through the calls of the estimation
// step: start from the whole design matrix, zero weights and the initial
// precisions; write one progress line per step; keep only basis functions
// whose precision is below 1e12, each step starting from the weights the
// previous one returned; stop one step after the first re-estimation that
// moves no log precision by 1e-6, where the precisions (and the noise
// precision) are at their fixed point, or at the limit; and leave the last
// step's results in the samples and the posterior record.
TEST_P(TrainLoopTest, StepsFollowTheReestimationLoop)
{
    const TrainCase& c = GetParam();
    CaseData data(c);
    const uint32_t N = data.set->GetSize();
    const uint32_t o = c.bias ? 1 : 0;
    PlainStepMachine machine(data.set.get(), &data.kernel, c.maxIts, c.bias, data.alpha0,
                             data.beta0, c.classification);
    std::ostringstream progress;
    machine.SetProgressStream(&progress);
    machine.train();
    const std::vector<StepCall>& calls = machine.calls;
    ASSERT_FALSE(calls.empty());

    // The first step: every basis function, the bias column of ones first.
    ASSERT_EQ(machine.design.GetRows(), N);
    ASSERT_EQ(machine.design.GetCols(), N + o);
    for (uint32_t i = 0; i < N; i++) {
        if (c.bias) {
            EXPECT_EQ(machine.design._(i, 0), 1.0);
        }
        for (uint32_t j = 0; j < N; j++)
            EXPECT_TRUE(sameBits(machine.design._(i, j + o),
                                 data.kernel.Evaluate(*data.set->GetPoint(i), *data.set->GetPoint(j))))
                << "design (" << i << ", " << j + o << ")";
    }
    EXPECT_EQ(calls[0].alpha, std::vector<double>(N + o, data.alpha0));
    EXPECT_EQ(calls[0].muIn, std::vector<double>(N + o, 0.0));
    EXPECT_TRUE(sameBits(calls[0].beta, data.beta0));

    // Every step: its progress line, kept basis functions below the pruning
    // limit, and the weights of the step before.
    const std::vector<std::string> printed = lines(progress.str());
    ASSERT_EQ(printed.size(), calls.size());
    ASSERT_LE(calls.size(), c.maxIts);
    for (size_t k = 0; k < calls.size(); k++) {
        SCOPED_TRACE("step " + std::to_string(k + 1));
        const StepCall& call = calls[k];
        EXPECT_EQ(printed[k], progressLine(k + 1, call.kept.size()));
        for (size_t m = 0; m < call.kept.size(); m++) {
            ASSERT_LT(call.kept[m], N + o) << "a column that is no basis function";
            EXPECT_LT(call.alpha[m], 1e12);
        }
        if (k == 0)
            continue;
        const StepCall& before = calls[k - 1];
        ASSERT_TRUE(std::includes(before.kept.begin(), before.kept.end(), call.kept.begin(),
                                  call.kept.end()));
        for (size_t m = 0, b = 0; m < call.kept.size(); m++) {
            while (before.kept[b] != call.kept[m])
                b++;
            EXPECT_TRUE(sameBits(call.muIn[m], before.muOut[b])) << "basis " << call.kept[m];
        }
    }

    // The stop: no re-estimation before the last one settled the precisions.
    const size_t K = calls.size();
    for (size_t k = 1; k + 1 < K; k++) {
        if (calls[k].kept == calls[k - 1].kept) {
            EXPECT_GE(largestLogChange(calls[k - 1].alpha, calls[k].alpha), 1e-6)
                << "settled at step " << k << " but went on";
        }
    }
    const bool converged = machine.GetPosterior().converged;
    if (K < c.maxIts) {
        ASSERT_TRUE(converged) << "only convergence ends the loop early";
        ASSERT_GE(K, 2u);
        ASSERT_EQ(calls[K - 1].kept, calls[K - 2].kept);
        EXPECT_LT(largestLogChange(calls[K - 2].alpha, calls[K - 1].alpha), 1e-6);

        // The last step's results give back its precisions, by the rule of
        // the iteration that settled them, and its noise precision.
        const bool secondHalf = K - 2 >= static_cast<uint32_t>(c.maxIts * 0.5);
        std::vector<double> gamma;
        const std::vector<double> again = reestimated(calls[K - 1], secondHalf, gamma);
        EXPECT_LT(largestLogChange(calls[K - 1].alpha, again), 1e-5);
        if (!c.classification) {
            double gammaSum = 0;
            for (double g : gamma)
                gammaSum += g;
            EXPECT_NEAR(std::log((N - gammaSum) / calls[K - 1].E), std::log(calls[K - 1].beta), 1e-5);
        }
    }

    // The last step's weights are the model.
    const StepCall& last = calls[K - 1];
    std::vector<double> kept(N + o, 0.0);
    std::vector<char> isKept(N + o, 0);
    for (size_t m = 0; m < last.kept.size(); m++) {
        isKept[last.kept[m]] = 1;
        kept[last.kept[m]] = last.muOut[m];
    }
    for (uint32_t i = 0; i < N; i++) {
        const SBKpoint& p = *data.set->GetPoint(i);
        EXPECT_EQ(p.IsRelevant(), isKept[i + o] != 0) << "sample " << i;
        if (p.IsRelevant()) {
            EXPECT_TRUE(sameBits(p.GetWeight(), kept[i + o])) << "sample " << i;
        }
    }
    EXPECT_EQ(machine.GetBias(), c.bias && isKept[0]);
    const SBKmachine::Posterior& record = machine.GetPosterior();
    EXPECT_EQ(record.estimates, K);
    EXPECT_EQ(record.kept, last.kept);
    EXPECT_TRUE(sameBits(record.alpha, last.alpha));
    EXPECT_TRUE(sameBits(record.mu, last.muOut));
    EXPECT_TRUE(sameBits(record.S, last.S));
    EXPECT_TRUE(sameBits(record.beta, last.beta));
    EXPECT_TRUE(sameBits(record.E, last.E));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainLoopTest, testing::ValuesIn(trainCases), caseName);

// The limiting cases of the loop: no iteration, one iteration, every basis
// function pruned at once, and a precision just below the pruning limit.
TEST(TrainTest, LimitingCases)
{
    struct Case {
        const char* name;
        uint32_t maxIts;
        double initAlpha;
        std::vector<std::string> progress;
        bool anyRelevant;
        bool biasAfter;
    };
    const Case cases[] = {
        {"no iteration", 0, 1e-4, {}, true, true},
        {"one iteration", 1, 1e-4, {progressLine(1, 21)}, true, true},
        {"all pruned", 10, 1e12, {progressLine(1, 0), progressLine(2, 0)}, false, false},
        {"just below the limit", 1, std::nextafter(1e12, 0.0), {progressLine(1, 21)}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SampleSet> set(fixtures::noisySinc(20, 11));
        Kernel kernel("gauss", 3.0);
        RegressionMachine machine(set.get(), &kernel, c.maxIts, true, c.initAlpha, 100.0);
        std::ostringstream progress;
        machine.SetProgressStream(&progress);
        machine.train();
        EXPECT_EQ(lines(progress.str()), c.progress);
        EXPECT_EQ(machine.GetBias(), c.biasAfter);
        bool anyRelevant = false;
        for (uint32_t i = 0; i < set->GetSize(); i++) {
            anyRelevant = anyRelevant || set->GetPoint(i)->IsRelevant();
            if (c.maxIts == 0) {
                EXPECT_TRUE(set->GetPoint(i)->IsRelevant());
                EXPECT_EQ(set->GetPoint(i)->GetWeight(), 0.0);
            }
        }
        EXPECT_EQ(anyRelevant, c.anyRelevant);
        if (c.maxIts != 1) {
            // Every weight is zero (or gone) and so is the bias weight.
            machine.predict(set.get());
            for (uint32_t i = 0; i < set->GetSize(); i++)
                EXPECT_EQ(set->GetPoint(i)->GetPrediction(), 0.0);
        }
    }
}

// A second train starts from the fields as the first left them: a pruned
// bias stays off.
TEST(TrainTest, RetrainingKeepsPrunedBiasOff)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(30, 9));
    Kernel kernel("gauss", 3.0);
    RegressionMachine machine(set.get(), &kernel, 3, true, 1e12, 100.0);
    std::ostringstream progress;
    machine.SetProgressStream(&progress);
    machine.train();
    EXPECT_FALSE(machine.GetBias());
    machine.SetInitAlpha(1e-3);
    machine.train();
    const std::vector<std::string> printed = lines(progress.str());
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed[2], progressLine(1, 30));
}

TEST(RegressionTest, SparseAccurateFitOfNoisySinc)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(100, 1));
    Kernel kernel("gauss", 3.0);
    const uint32_t N = set->GetSize();
    const double s = set->TargetStdDev();
    RegressionMachine machine(set.get(), &kernel, 1000, true, (1.0 / N) * (1.0 / N),
                              1 / ((s / 10) * (s / 10)));
    machine.SetProgressStream(nullptr);
    machine.train();

    uint32_t relevant = 0;
    for (uint32_t i = 0; i < N; i++)
        relevant += set->GetPoint(i)->IsRelevant();
    EXPECT_GE(relevant, 2u);
    EXPECT_LT(relevant, 20u);

    double squares = 0;
    SBKpoint x(1);
    const int steps = 201;
    for (int i = 0; i < steps; i++) {
        x.GetFeature(0) = -10 + 20.0 * i / (steps - 1);
        machine.predict(&x);
        const double e = x.GetPrediction() - fixtures::sinc(x.GetFeature(0));
        squares += e * e;
    }
    EXPECT_LT(std::sqrt(squares / steps), 0.05);
}

TEST(ClassificationTest, NoBasisFunctionLeavesEveryProbabilityOneHalf)
{
    std::unique_ptr<SampleSet> set(fixtures::gaussianMixture(20, 2));
    Kernel kernel("gauss", 0.5);
    ClassificationMachine machine(set.get(), &kernel, 10, true, 1e12);
    std::ostringstream progress;
    machine.SetProgressStream(&progress);
    machine.train();
    EXPECT_EQ(lines(progress.str()).size(), 2u);
    EXPECT_FALSE(machine.GetBias());
    SBKpoint x(2);
    x.GetFeature(0) = 0.1;
    x.GetFeature(1) = 0.9;
    machine.predict(&x);
    EXPECT_EQ(x.GetPrediction(), 0.5);
}

TEST(ClassificationTest, SparseAccurateFitOfGaussianMixture)
{
    std::unique_ptr<SampleSet> train(fixtures::gaussianMixture(200, 21));
    std::unique_ptr<SampleSet> test(fixtures::gaussianMixture(1000, 22));
    Kernel kernel("gauss", 0.5);
    const uint32_t N = train->GetSize();
    ClassificationMachine machine(train.get(), &kernel, 500, true, (1.0 / N) * (1.0 / N));
    machine.SetProgressStream(nullptr);
    machine.train();
    machine.predict(test.get());

    uint32_t relevant = 0;
    for (uint32_t i = 0; i < N; i++)
        relevant += train->GetPoint(i)->IsRelevant();
    EXPECT_GE(relevant, 2u);
    EXPECT_LT(relevant, 15u);
    EXPECT_LT(test->ErrorRate(), 0.14);
    for (uint32_t i = 0; i < test->GetSize(); i++) {
        const double p = test->GetPoint(i)->GetPrediction();
        ASSERT_TRUE(p >= 0 && p <= 1) << p;
    }
}

// A training run on one of the demonstration data sets with a Gaussian
// kernel, the bias and the tools' default precisions, pinned bit for bit
// (the values depend on the platform's exp and log only): the number of
// iterations, whether the bias stays, the relevant vectors with their
// weights, and predictions across the data and beyond it.
struct ReferenceRun {
    const char* name;
    const char* data;  // file under data/
    bool classification;
    double width;
    uint32_t maxIts;
    uint32_t iterations;
    bool biasKept;
    std::vector<std::pair<uint32_t, double>> relevant;  // sample index, weight
    std::vector<std::pair<std::vector<double>, double>> probes;  // features, prediction
};

void PrintTo(const ReferenceRun& run, std::ostream* out) { *out << run.name; }

const std::vector<double> sinProbes = {-9.5, -3.0, 0.0, 0.5, 4.25, 12.0};

const ReferenceRun referenceRuns[] = {
    // As curveshow trains: converged in the first half of the iterations.
    {"Curveshow", "sin.txt", false, 3.0, 1000, 241, true,
     {{10, 0.53610299030373876}, {50, 1.4388021459071305}, {74, -0.23922924462861569},
      {87, 0.68238112364728953}},
     {{{-9.5}, -0.031743661886004859}, {{-3.0}, 0.081661201401694916},
      {{0.0}, 0.97656569008916239}, {{0.5}, 0.94337190163139817},
      {{4.25}, -0.26091186599034666}, {{12.0}, -0.36991300997650839}}},
    // An odd limit: the second rule from iteration 21 (half of 41, rounded
    // down), converged there.
    {"RegressionOddLimit", "sin.txt", false, 3.0, 41, 34, true,
     {{9, 0.51454919879534911}, {50, 1.4145145645940314}, {74, -0.24988515842514367},
      {87, 0.66243650567395207}},
     {{{-9.5}, -0.00036407785901898526}, {{-3.0}, 0.087133622162090363},
      {{0.0}, 0.97328935565858776}, {{0.5}, 0.94005844945965777},
      {{4.25}, -0.25855766783976109}, {{12.0}, -0.35035282682717256}}},
    // Stopped by the limit, the bias pruned on the way.
    {"RegressionStoppedByTheLimit", "sin.txt", false, 3.0, 7, 7, false,
     {{47, -6.4284460270494916}, {50, 17.026842840621136}, {52, -10.031406953669805}},
     {{{-9.5}, -0.0003428666075119065}, {{-3.0}, 0.068487306299745754},
      {{0.0}, 1.0076516742984083}, {{0.5}, 0.95098274426341156},
      {{4.25}, -0.11820580963164629}, {{12.0}, -1.8966821312874742e-06}}},
    // Some of its line searches meet a trial step whose objective equals
    // the current one exactly; accepting such a step is part of what gives
    // this run.
    {"ClassificationWidth1", "VorpelSynthetic.txt", true, 1.0, 500, 178, false,
     {{1, -30.439772251656215}, {36, 61.586820654997702}, {94, -59.414358351336453},
      {236, 17.535562003790357}},
     {{{-0.7, 0.3}, 0.0011536290290667577}, {{0.3, 0.3}, 0.087742044821771031},
      {{-0.3, 0.7}, 0.99157115732345902}, {{0.4, 0.7}, 0.9356222774294578},
      {{0.0, 0.5}, 0.82251011658101147}, {{-1.0, 1.2}, 0.39210101544532117}}},
    // As planeshow trains: converged after the rule changed at iteration 251.
    {"Planeshow", "VorpelSynthetic.txt", true, 0.5, 500, 284, false,
     {{51, -5.6483459733130061}, {94, -10.949410904874043}, {165, 27.378880265384918},
      {175, 1.5559010183880344}, {236, 4.0703732589075079}},
     {{{-0.7, 0.3}, 0.0010145933829042054}, {{0.3, 0.3}, 0.061251896684155024},
      {{-0.3, 0.7}, 0.99924101442756419}, {{0.4, 0.7}, 0.93294980686670614},
      {{0.0, 0.5}, 0.79966262706469504}, {{-1.0, 1.2}, 0.90757427681966196}}},
};

class ReferenceRunTest : public testing::TestWithParam<ReferenceRun> {};

TEST_P(ReferenceRunTest, PinnedBitForBit)
{
    const ReferenceRun& run = GetParam();
    SampleSet set((std::string(SBK_SOURCE_DIR) + "/data/" + run.data).c_str());
    const uint32_t N = set.GetSize();
    Kernel kernel("gauss", run.width);
    const double alpha0 = (1.0 / N) * (1.0 / N);
    const double s = set.TargetStdDev() / 10;
    std::unique_ptr<RegressionMachine> regression;
    std::unique_ptr<ClassificationMachine> classifier;
    SBKmachine* machine;
    if (run.classification) {
        classifier.reset(new ClassificationMachine(&set, &kernel, run.maxIts, true, alpha0));
        machine = classifier.get();
    } else {
        regression.reset(new RegressionMachine(&set, &kernel, run.maxIts, true, alpha0, 1 / (s * s)));
        machine = regression.get();
    }
    std::ostringstream progress;
    machine->SetProgressStream(&progress);
    machine->train();

    const std::vector<std::string> printed = lines(progress.str());
    ASSERT_EQ(printed.size(), run.iterations);
    EXPECT_EQ(printed.back(), progressLine(run.iterations, run.relevant.size() + run.biasKept));
    EXPECT_EQ(machine->GetBias(), run.biasKept);

    std::vector<uint32_t> gotIndices, wantIndices;
    for (uint32_t i = 0; i < N; i++)
        if (set.GetPoint(i)->IsRelevant())
            gotIndices.push_back(i);
    for (const auto& r : run.relevant) {
        wantIndices.push_back(r.first);
        EXPECT_TRUE(sameBits(set.GetPoint(r.first)->GetWeight(), r.second))
            << "sample " << r.first << ": " << std::setprecision(17)
            << set.GetPoint(r.first)->GetWeight();
    }
    EXPECT_EQ(gotIndices, wantIndices);

    for (const auto& p : run.probes) {
        SBKpoint x(static_cast<uint32_t>(p.first.size()));
        for (uint32_t f = 0; f < x.GetDimension(); f++)
            x.GetFeature(f) = p.first[f];
        machine->predict(&x);
        EXPECT_TRUE(sameBits(x.GetPrediction(), p.second))
            << "at " << p.first[0] << ": " << std::setprecision(17) << x.GetPrediction();
    }
}

INSTANTIATE_TEST_SUITE_P(DemonstrationData, ReferenceRunTest, testing::ValuesIn(referenceRuns),
                         [](const testing::TestParamInfo<ReferenceRun>& info) {
                             return std::string(info.param.name);
                         });

TEST(MachineDeathTest, UntrainedMachineRefusesToWork)
{
    const char* message = "^Fatal Error: Using a un-trained model to predict in SBKmachine::predict\n$";
    SampleSet set;
    SBKpoint x(1);
    EXPECT_EXIT(RegressionMachine().predict(&set), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(RegressionMachine().predict(&x), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(RegressionMachine().train(), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(ClassificationMachine().predict(&x), testing::ExitedWithCode(1), message);
}

}  // namespace
