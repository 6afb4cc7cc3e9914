#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "LearnFixtures.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"

using namespace sbk;

namespace {

using fixtures::Trained;

Trained collect(SampleSet& set, bool bias, const std::string& progress)
{
    Trained out;
    for (uint32_t i = 0; i < set.GetSize(); i++) {
        const SBKpoint* p = set.GetPoint(i);
        out.relevant.push_back(p->IsRelevant());
        out.weights.push_back(p->IsRelevant() ? p->GetWeight() : 0.0);
    }
    out.bias = bias;
    out.progress = progress;
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// The plain kernel sum of a trained model, in the documented order.
double plainPredict(SampleSet& set, const Kernel& kernel, const Trained& model, const SBKpoint& x)
{
    double s = 0;
    for (uint32_t i = 0; i < set.GetSize(); i++)
        if (model.relevant[i])
            s = s + kernel.Evaluate(x, *set.GetPoint(i)) * model.weights[i];
    if (model.bias)
        s = s + model.biasWeight;
    return s;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A regression machine whose estimation step is the plain reference, and
// which counts its calls.
class CountingRegression final : public SBKmachine {
public:
    using SBKmachine::SBKmachine;
    uint32_t calls = 0;

protected:
    void estimate(const SBKmatrix& PHI, const SBKmatrix& t, const SBKmatrix& alpha, SBKmatrix& mu,
                  SBKmatrix& S, double beta, uint32_t, double& E) override
    {
        calls++;
        fixtures::plainRegression(PHI, t, alpha, mu, S, beta, E);
    }
};

struct ReferenceCase {
    const char* name;
    bool classification;
    bool bias;
    uint32_t maxIts;
    double width;
};

class TrainReferenceTest : public testing::TestWithParam<ReferenceCase> {};

// The fast training (raw buffers, symmetric products, fused loops) must give
// exactly the bits of the plain element-by-element loops.
TEST_P(TrainReferenceTest, MatchesPlainLoopsBitForBit)
{
    const ReferenceCase& c = GetParam();
    std::unique_ptr<SampleSet> set(c.classification ? fixtures::gaussianMixture(60, 7)
                                                    : fixtures::noisySinc(60, 3));
    Kernel kernel("gauss", c.width);
    const uint32_t N = set->GetSize();
    const double alpha0 = (1.0 / N) * (1.0 / N);
    const double s = set->TargetStdDev();
    const double beta0 = c.classification ? 0.0 : 1 / ((s / 10) * (s / 10));

    const Trained want =
        fixtures::plainTrain(*set, kernel, c.maxIts, c.bias, alpha0, beta0, c.classification);

    testing::internal::CaptureStderr();
    std::unique_ptr<RegressionMachine> regression;
    std::unique_ptr<ClassificationMachine> classifier;
    SBKmachine* machine;
    if (c.classification) {
        classifier.reset(new ClassificationMachine(set.get(), &kernel, c.maxIts, c.bias, alpha0));
        machine = classifier.get();
    } else {
        regression.reset(
            new RegressionMachine(set.get(), &kernel, c.maxIts, c.bias, alpha0, beta0));
        machine = regression.get();
    }
    machine->train();
    const Trained got = collect(*set, machine->GetBias(), testing::internal::GetCapturedStderr());

    EXPECT_EQ(got.progress, want.progress);
    EXPECT_EQ(got.relevant, want.relevant);
    EXPECT_EQ(got.bias, want.bias);
    ASSERT_EQ(got.weights.size(), want.weights.size());
    EXPECT_EQ(0, std::memcmp(got.weights.data(), want.weights.data(),
                             want.weights.size() * sizeof(double)));

    // Predictions carry the bias weight and the same kernel sum.
    SBKpoint probe(c.classification ? 2 : 1);
    for (double x : {-7.5, -1.0, 0.0, 0.3, 4.25}) {
        for (uint32_t f = 0; f < probe.GetDimension(); f++)
            probe.GetFeature(f) = x / (f + 1) / (c.classification ? 8 : 1);
        machine->predict(&probe);
        double expected = plainPredict(*set, kernel, want, probe);
        if (c.classification)
            expected = 1 / (std::exp(-expected) + 1);
        EXPECT_TRUE(sameBits(probe.GetPrediction(), expected))
            << "at " << x << ": " << probe.GetPrediction() << " vs " << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrainReferenceTest,
    testing::Values(ReferenceCase{"RegressionBias", false, true, 1000, 3.0},
                    ReferenceCase{"RegressionNoBias", false, false, 1000, 2.0},
                    ReferenceCase{"RegressionOddLimit", false, true, 7, 3.0},
                    ReferenceCase{"ClassificationBias", true, true, 500, 0.5},
                    ReferenceCase{"ClassificationShort", true, false, 5, 0.5}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// The limiting cases of the loop: no iteration, one iteration, and every
// basis function pruned at once.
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
        {"one iteration", 1, 1e-4, {"The 1-th iteration is running: # of relevant vectors = 21"},
         true, true},
        {"all pruned", 10, 1e12,
         {"The 1-th iteration is running: # of relevant vectors = 0",
          "The 2-th iteration is running: # of relevant vectors = 0"},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SampleSet> set(fixtures::noisySinc(20, 11));
        Kernel kernel("gauss", 3.0);
        RegressionMachine machine(set.get(), &kernel, c.maxIts, true, c.initAlpha, 100.0);
        testing::internal::CaptureStderr();
        machine.train();
        EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), c.progress);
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

// Convergence is followed by exactly one more iteration, so that the stored
// weights belong to the final precisions: one progress line per estimate.
TEST(TrainTest, OneProgressLinePerEstimateAndCountIncludesBias)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(100, 1));
    Kernel kernel("gauss", 3.0);
    const double s = set->TargetStdDev();
    CountingRegression machine(set.get(), &kernel, 1000, true, 1e-4, 1 / ((s / 10) * (s / 10)));
    testing::internal::CaptureStderr();
    machine.train();
    const std::vector<std::string> progress = lines(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0], "The 1-th iteration is running: # of relevant vectors = 101");
    EXPECT_EQ(progress.size(), machine.calls);
    EXPECT_LT(progress.size(), 1000u) << "should converge well before the limit";
}

// A second train starts from the fields as the first left them: a pruned
// bias stays off.
TEST(TrainTest, RetrainingKeepsPrunedBiasOff)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(30, 9));
    Kernel kernel("gauss", 3.0);
    RegressionMachine machine(set.get(), &kernel, 3, true, 1e12, 100.0);
    testing::internal::CaptureStderr();
    machine.train();
    EXPECT_FALSE(machine.GetBias());
    machine.SetInitAlpha(1e-3);
    machine.train();
    const std::vector<std::string> progress = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress[2], "The 1-th iteration is running: # of relevant vectors = 30");
}

TEST(RegressionTest, SparseAccurateFitOfNoisySinc)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(100, 1));
    Kernel kernel("gauss", 3.0);
    const uint32_t N = set->GetSize();
    const double s = set->TargetStdDev();
    RegressionMachine machine(set.get(), &kernel, 1000, true, (1.0 / N) * (1.0 / N),
                              1 / ((s / 10) * (s / 10)));
    testing::internal::CaptureStderr();
    machine.train();
    testing::internal::GetCapturedStderr();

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
    testing::internal::CaptureStderr();
    machine.train();
    const std::vector<std::string> progress = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(progress.size(), 2u);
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
    testing::internal::CaptureStderr();
    machine.train();
    testing::internal::GetCapturedStderr();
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

// A reference run on the two-class demonstration data with a Gaussian kernel
// of width 1 and the bias, pinned bit for bit (the values depend on the
// platform's exp and log only): the number of iterations, the relevant
// vectors with their weights, and probabilities across the plane. Some of
// its line searches meet a trial step whose objective equals the current
// one exactly; accepting such a step, as the step rule says, is part of
// what gives this run.
TEST(ClassificationTest, DemonstrationDataReferenceRun)
{
    SampleSet set((std::string(SBK_SOURCE_DIR) + "/data/VorpelSynthetic.txt").c_str());
    const uint32_t N = set.GetSize();
    ASSERT_EQ(N, 250u);
    Kernel kernel("gauss", 1.0);
    ClassificationMachine machine(&set, &kernel, 500, true, (1.0 / N) * (1.0 / N));
    testing::internal::CaptureStderr();
    machine.train();
    const std::vector<std::string> progress = lines(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.size(), 178u);
    EXPECT_EQ(progress.back(), "The 178-th iteration is running: # of relevant vectors = 4");
    EXPECT_FALSE(machine.GetBias());

    struct Relevant {
        uint32_t index;
        double weight;
    };
    const std::vector<Relevant> relevant = {
        {1, -30.439772251656215},
        {36, 61.586820654997702},
        {94, -59.414358351336453},
        {236, 17.535562003790357},
    };
    std::vector<uint32_t> gotIndices, wantIndices;
    for (uint32_t i = 0; i < N; i++)
        if (set.GetPoint(i)->IsRelevant())
            gotIndices.push_back(i);
    for (const Relevant& r : relevant) {
        wantIndices.push_back(r.index);
        EXPECT_TRUE(sameBits(set.GetPoint(r.index)->GetWeight(), r.weight))
            << "sample " << r.index << ": " << std::setprecision(17)
            << set.GetPoint(r.index)->GetWeight();
    }
    EXPECT_EQ(gotIndices, wantIndices);

    // The four mixture centres, a point between the classes and one outside
    // the data.
    struct Probe {
        double a, b, probability;
    };
    const Probe probes[] = {
        {-0.7, 0.3, 0.0011536290290667577}, {0.3, 0.3, 0.087742044821771031},
        {-0.3, 0.7, 0.99157115732345902},   {0.4, 0.7, 0.9356222774294578},
        {0.0, 0.5, 0.82251011658101147},    {-1.0, 1.2, 0.39210101544532117},
    };
    SBKpoint x(2);
    for (const Probe& p : probes) {
        x.GetFeature(0) = p.a;
        x.GetFeature(1) = p.b;
        machine.predict(&x);
        EXPECT_TRUE(sameBits(x.GetPrediction(), p.probability))
            << "at (" << p.a << ", " << p.b << "): " << std::setprecision(17) << x.GetPrediction();
    }
}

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
