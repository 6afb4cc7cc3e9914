// A predictor file's model blocks are held to what prediction relies on, as
// model files are: a block that would predict NaN is refused at its line,
// counted from the start of the predictor file.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/estimator/Estimator.h"

using namespace sbk;

namespace {

// A regression predictor of one model block; the block's width is line 11,
// its covariance line 25.
std::string predictorText(const std::string& width, const std::string& covarianceRows)
{
    return "sbk-predictor 1\ntask regression\nscaling 0\nwidth " + width +
           "\nwidth_search none\nsearched 0\nmodels 1\n"
           "sbk-model 1\ntask regression\nkernel gauss\nwidth " + width +
           "\ndegree 1\ndimension 1\nbias 1\nbias_weight 0.25\nbias_alpha 2\nnoise_precision 4\n"
           "log_marginal_likelihood -3.5\nmethod fast\niterations 7\nconverged 1\ntraining_size 10\n"
           "relevance_vectors 1\n3 1.5 0.75 0.1\ncovariance 2\n" + covarianceRows + "end\nend\n";
}

std::string errorOf(const std::string& text)
{
    std::istringstream in(text);
    try {
        const Predictor p = Predictor::Read(in, "p.txt");
        const double x = 0.5;
        double mean = 0.0, deviation = 0.0;
        p.PredictRegression(&x, 1, &mean, &deviation);
        return std::isfinite(mean) && std::isfinite(deviation) ? "" : "predicts NaN";
    } catch (const SBKerror& e) {
        return e.what();
    }
}

TEST(PredictorValidationTest, BlocksThatWouldPredictNaNAreRefusedAtTheirLine)
{
    EXPECT_EQ(errorOf(predictorText("0.5", "1 0.5\n0.5 2\n")), "");
    EXPECT_EQ(errorOf(predictorText("1e-320", "1 0.5\n0.5 2\n")),
              "p.txt:11: the kernel width 1e-320 is out of range: its square must be a normal number (from "
              "about 1.5e-154 to 1.3e154)");
    EXPECT_EQ(errorOf(predictorText("0.5", "1 2\n2 1\n")),
              "p.txt:25: the covariance is not positive semi-definite: its Cholesky factorisation breaks down "
              "at row 1 (a direction of negative variance) (a predictive variance would come out negative)");
}

} // namespace
