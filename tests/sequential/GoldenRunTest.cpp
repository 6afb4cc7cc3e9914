// Reference runs of the sequential trainer on the shipped demonstration
// data, with its default settings, pinned byte for byte as model files
// under tests/golden/. They catch any change in what the trainer does on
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

using namespace sbk;

namespace {

struct GoldenRun {
    const char* name;
    const char* data;    // under data/
    Task task;
    double width;        // Gaussian kernel; every other setting its default
    const char* golden;  // under tests/golden/
};

void PrintTo(const GoldenRun& run, std::ostream* out) { *out << run.name; }

const GoldenRun goldenRuns[] = {
    // At width 2 the noise level is still moving (by less than the log
    // alpha tolerance) when no candidate changes the model any more, so the
    // run also pins the trainer's convergence test on the noise precision.
    {"Sin", "sin.txt", Task::Regression, 2.0, "fast_sin.model"},
    {"VorpelSynthetic", "VorpelSynthetic.txt", Task::Classification, 0.5, "fast_vorpel.model"},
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
    std::vector<double> x, y;
    for (uint32_t i = 0; i < set.GetSize(); ++i) {
        const SBKpoint& p = *set.GetPoint(i);
        x.insert(x.end(), p.GetFeatures(), p.GetFeatures() + dimension);
        y.push_back(p.GetTarget());
    }
    SequentialSettings settings;
    settings.task = run.task;
    settings.width = run.width;
    const SBKmodel model = TrainSequential(TrainingData{x.data(), set.GetSize(), dimension, y.data()}, settings);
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
    // The pinned run is a converged one, as the defaults should give.
    EXPECT_TRUE(model.converged);
}

INSTANTIATE_TEST_SUITE_P(Data, GoldenRunTest, testing::ValuesIn(goldenRuns),
                         [](const testing::TestParamInfo<GoldenRun>& info) { return std::string(info.param.name); });

} // namespace
