// Reference runs of the sequential trainer on the shipped demonstration
// data, with its default settings and with the settings that take other
// paths through it (sample weights, refreshes at every step, no bias),
// pinned byte for byte as model files under tests/golden/ (the files give
// every number in its shortest exact form: the same bytes are the same
// bits, and the models read back are compared bit for bit as well). They catch any change in what the trainer does on
// real data: a convergence test that stops earlier or later, a changed
// update rule, a different choice among candidates. The numbers depend on
// the platform's exp and log only (the thread count does not change them).
//
// The trainer's results change legitimately when its algorithm changes.
// When that is meant, regenerate the files and review their diff:
//
//     SBK_UPDATE_GOLDEN=1 build/tests/test_sequential --gtest_filter='GoldenRunTest.*'
//     git diff tests/golden/
//
// which rewrites them from the build's trainer (each test then reports
// itself skipped), and commit them with the change that explains them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/data/SampleSet.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "support/SameModel.h"

using namespace sbk;
using sbk::testsupport::expectSameModel;

namespace {

struct GoldenRun {
    const char* name;
    const char* data;    // under data/
    Task task;
    double width;        // Gaussian kernel; every other setting its default but
    const char* golden;  // under tests/golden/
    bool weighted = false;   // sample weights 0.5, 1, 1.5, 2, 0.5, ...
    bool economic = true;    // economicRefreshes
    bool bias = true;
};

void PrintTo(const GoldenRun& run, std::ostream* out) { *out << run.name; }

const GoldenRun goldenRuns[] = {
    // At width 2 the noise level is still moving (by less than the log
    // alpha tolerance) when no candidate changes the model any more, so the
    // run also pins the trainer's convergence test on the noise precision.
    {"Sin", "sin.txt", Task::Regression, 2.0, "fast_sin.model"},
    {"SinWeighted", "sin.txt", Task::Regression, 1.0, "fast_sin_weighted.model", true},
    {"SinEveryRefresh", "sin.txt", Task::Regression, 1.0, "fast_sin_every_refresh.model", false, false},
    {"VorpelSynthetic", "VorpelSynthetic.txt", Task::Classification, 0.5, "fast_vorpel.model"},
    {"VorpelWeighted", "VorpelSynthetic.txt", Task::Classification, 0.5, "fast_vorpel_weighted.model", true},
    {"VorpelEveryRefresh", "VorpelSynthetic.txt", Task::Classification, 0.5, "fast_vorpel_every_refresh.model",
     false, false},
    {"VorpelWeightedEveryRefresh", "VorpelSynthetic.txt", Task::Classification, 0.3,
     "fast_vorpel_weighted_every_refresh.model", true, false},
    {"VorpelNoBias", "VorpelSynthetic.txt", Task::Classification, 0.3, "fast_vorpel_no_bias.model", false, true,
     false},
    {"VorpelNarrow", "VorpelSynthetic.txt", Task::Classification, 0.1, "fast_vorpel_narrow.model"},
    {"VorpelNarrowest", "VorpelSynthetic.txt", Task::Classification, 0.04, "fast_vorpel_narrowest.model", true},
    {"VorpelWide", "VorpelSynthetic.txt", Task::Classification, 2.0, "fast_vorpel_wide.model", true},
};

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

class GoldenRunTest : public testing::TestWithParam<GoldenRun> {};

TEST_P(GoldenRunTest, ModelFileIsPinnedByteForByte)
{
    const GoldenRun& run = GetParam();
    const SampleSet set((std::string(SBK_SOURCE_DIR) + "/data/" + run.data).c_str());
    ASSERT_GT(set.GetSize(), 0u);
    const uint32_t dimension = set.GetPoint(0)->GetDimension();
    std::vector<double> x, y, weights;
    for (uint32_t i = 0; i < set.GetSize(); ++i) {
        const SBKpoint& p = *set.GetPoint(i);
        x.insert(x.end(), p.GetFeatures(), p.GetFeatures() + dimension);
        y.push_back(p.GetTarget());
        weights.push_back(0.5 * (1 + i % 4));
    }
    SequentialSettings settings;
    settings.task = run.task;
    settings.width = run.width;
    settings.economicRefreshes = run.economic;
    settings.bias = run.bias;
    const SBKmodel model = TrainSequential(
        TrainingData{x.data(), set.GetSize(), dimension, y.data(), run.weighted ? weights.data() : nullptr}, settings);
    std::ostringstream written;
    model.Write(written);

    const std::string golden = std::string(SBK_SOURCE_DIR) + "/tests/golden/" + run.golden;
    if (std::getenv("SBK_UPDATE_GOLDEN") != nullptr) {
        model.Save(golden);
        GTEST_SKIP() << "rewrote " << golden << "; review its diff before committing it";
    }
    const std::string expected = fileText(golden);
    ASSERT_FALSE(expected.empty()) << "cannot read " << golden;
    EXPECT_EQ(written.str(), expected)
        << "the trainer no longer gives the pinned model; if its algorithm changed on purpose, regenerate "
           "the file as the comment at the top of this test says";
    std::istringstream in(expected);
    expectSameModel(model, SBKmodel::Read(in, run.golden));
    // The pinned runs are converged ones, as these settings should give.
    EXPECT_TRUE(model.converged);
}

INSTANTIATE_TEST_SUITE_P(Data, GoldenRunTest, testing::ValuesIn(goldenRuns),
                         [](const testing::TestParamInfo<GoldenRun>& info) { return std::string(info.param.name); });

} // namespace
