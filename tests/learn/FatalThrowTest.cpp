// The matrix, sample and machine layers under FatalErrorsThrow: their fatal
// stops become SBKerror exceptions that leave the objects usable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "LearnFixtures.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

namespace {

// Weights and relevance flags of a trained set, for bit comparison.
std::vector<double> weights(const SampleSet& set)
{
    std::vector<double> w;
    for (uint32_t i = 0; i < set.GetSize(); i++) {
        const SBKpoint* p = set.GetPoint(i);
        w.push_back(p->IsRelevant() ? p->GetWeight() : -0.0);
    }
    return w;
}

} // namespace

TEST(FatalThrowTest, FailedTrainingThrowsAndLeavesThePreviousModel)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(40, 7));
    Kernel kernel("gauss", 1.0);
    std::ostringstream progress;
    RegressionMachine machine(set.get(), &kernel, 50, true, 1e-4, 100);
    machine.SetProgressStream(&progress);
    machine.train();
    const std::vector<double> good = weights(*set);
    const uint32_t goodEstimates = machine.GetPosterior().estimates;
    ASSERT_GT(goodEstimates, 0u);

    // An initial precision of 0 makes the first Cholesky factorisation fail.
    FatalErrorsThrow guard;
    machine.SetInitAlpha(0.0);
    try {
        machine.train();
        FAIL() << "training did not throw";
    } catch (const SBKerror& e) {
        EXPECT_STREQ(e.what(), "With rounding errors, the matrix is not positive-definite. "
                               "Cholesky failed in cholesky.");
        EXPECT_EQ(e.Kind(), ErrorKind::NotPositiveDefinite);
    }
    const std::vector<double> after = weights(*set);
    ASSERT_EQ(after.size(), good.size());
    EXPECT_EQ(std::memcmp(after.data(), good.data(), good.size() * sizeof(double)), 0);
    EXPECT_EQ(machine.GetPosterior().estimates, 0u);

    // Trained again with the first settings, it gives the first bits.
    machine.SetInitAlpha(1e-4);
    machine.train();
    const std::vector<double> again = weights(*set);
    EXPECT_EQ(std::memcmp(again.data(), good.data(), good.size() * sizeof(double)), 0);
    EXPECT_EQ(machine.GetPosterior().estimates, goodEstimates);
}

TEST(FatalThrowTest, ProgressGoesToTheGivenStreamOrNowhere)
{
    std::unique_ptr<SampleSet> set(fixtures::noisySinc(20, 3));
    Kernel kernel("gauss", 1.0);
    RegressionMachine machine(set.get(), &kernel, 2, false, 1e-4, 100);
    std::ostringstream progress;
    machine.SetProgressStream(&progress);
    testing::internal::CaptureStderr();
    machine.train();
    machine.SetProgressStream(nullptr);
    machine.train();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(progress.str(), "The 1-th iteration is running: # of relevant vectors = 20\n"
                              "The 2-th iteration is running: # of relevant vectors = 20\n");
}

TEST(FatalThrowTest, MatrixAndSampleStopsThrowWithTheirMessages)
{
    FatalErrorsThrow guard;
    SBKmatrix singular(2, 2);
    singular.Fill(1.0);
    SBKmatrix rhs(2, 1);
    rhs.Fill(1.0);
    try {
        gaussj(singular, rhs);  // ends the process without a scope
        FAIL() << "gaussj did not throw";
    } catch (const SBKerror& e) {
        EXPECT_STREQ(e.what(), "Singular Matrix in gaussj");
        EXPECT_EQ(e.Kind(), ErrorKind::Singular);
    }
    SBKmatrix m(2, 3);
    try {
        m(2, 0);
        FAIL() << "an element outside the matrix was given";
    } catch (const SBKerror& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::General);
    }

    // A malformed file: the samples read before the bad one are released
    // (the sanitizer build's leak check sees it otherwise).
    const char* name = "fatal_throw_malformed.txt";
    {
        std::ofstream out(name);
        out << "1 1 0.5\n2 1 0.25\n3 2 x\n";
    }
    try {
        SampleSet set(name);
        FAIL() << "the malformed file was read";
    } catch (const SBKerror& e) {
        EXPECT_NE(std::string(e.what()).find("fatal_throw_malformed.txt"), std::string::npos)
            << e.what();
    }
    std::remove(name);
}
