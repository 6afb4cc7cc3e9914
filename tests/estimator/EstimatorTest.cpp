// The estimator: fits through either trainer, scaling, several classes,
// width searches, and the predictor file.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/em/MachineExport.h"
#include "sbk/sequential/SequentialTrainer.h"
#include "support/Bits.h"
#include "support/Lines.h"
#include "support/Random.h"
#include "support/Regex.h"
#include "support/SameModel.h"
#include "support/ScratchDir.h"
#include "support/Sinc.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// ---------------------------------------------------------------------------
// Data

using sbk::testsupport::Random;

struct Data {
    uint32_t rows = 0;
    uint32_t dimension = 0;
    std::vector<double> x;       // rows x dimension
    std::vector<double> y;       // regression targets
    std::vector<uint32_t> label; // class indices
};

// sin(x)/x plus noise of standard deviation 0.1, x uniform in [-10, 10].
Data noisySinc(uint32_t n, uint64_t seed)
{
    SincSamples s = noisySincSamples(n, seed);
    Data d;
    d.rows = n;
    d.dimension = 1;
    d.x = std::move(s.x);
    d.y = std::move(s.y);
    return d;
}

// Classes in the plane, class c a Gaussian of standard deviation 0.35
// around centre c, rows cycling through the classes.
Data mixture(uint32_t n, uint32_t classes, uint64_t seed)
{
    static const double centres[3][2] = {{-1.0, 0.0}, {1.0, 0.0}, {0.0, 1.6}};
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 2;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = i % classes;
        d.x.push_back(centres[c][0] + 0.35 * random.normal());
        d.x.push_back(centres[c][1] + 0.35 * random.normal());
        d.label.push_back(c);
    }
    return d;
}

// Two features of very different scales and a constant third one; the
// target depends on both varying features.
Data unevenFeatures(uint32_t n, uint64_t seed)
{
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 3;
    for (uint32_t i = 0; i < n; ++i) {
        const double a = 1000 + 300 * random.uniform();
        const double b = 0.01 * random.normal();
        d.x.insert(d.x.end(), {a, b, 7.3});
        d.y.push_back(std::sin((a - 1000) / 60) + 30 * b + 0.05 * random.normal());
    }
    return d;
}

// ---------------------------------------------------------------------------
// Comparisons

using sbk::testsupport::sameBits;

// The shortest text that reads back to the same double, as the files have it.
std::string numberText(double value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

using sbk::testsupport::expectSameModel;

std::string textOf(const Predictor& p)
{
    std::ostringstream out;
    p.Write(out);
    return out.str();
}

// The message of the SBKerror the call throws; a call that does not throw
// one fails the test.
std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SBKerror& e) {
        return e.what();
    }
    ADD_FAILURE() << "no SBKerror thrown";
    return std::string();
}

#define EXPECT_ERROR_MATCHES(call, pattern)                                                   \
    do {                                                                                      \
        const std::string message_ = errorOf([&] { call; });                                  \
        EXPECT_TRUE(std::regex_search(message_, std::regex(pattern)))                         \
            << "message: " << message_ << "\npattern: " << (pattern);                         \
    } while (0)

SequentialSettings sequentialOf(const FitSettings& s, Task task)
{
    SequentialSettings q;
    q.task = task;
    q.kernel = s.kernel;
    q.width = s.width;
    q.degree = s.degree;
    q.bias = s.bias;
    return q;
}

// The tools' start of the EM machines: alpha (1/N)^2, beta 1/(s/10)^2.
SampleSet* sampleSetOf(const Data& d, const std::vector<double>& targets)
{
    SampleSet* set = new SampleSet();
    for (uint32_t i = 0; i < d.rows; ++i) {
        SBKpoint* p = new SBKpoint(d.dimension);
        for (uint32_t j = 0; j < d.dimension; ++j)
            p->GetFeature(j) = d.x[static_cast<std::size_t>(i) * d.dimension + j];
        p->SetTarget(targets[i]);
        set->Add(p);
    }
    return set;
}

// Progress reports gathered by level.
struct Reports {
    std::vector<Progress> all;
    ProgressSink Sink()
    {
        return [this](const Progress& p) { all.push_back(p); };
    }
    std::vector<std::string> Messages(int level) const
    {
        std::vector<std::string> out;
        for (const Progress& p : all)
            if (p.level == level)
                out.push_back(p.message);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Fits

// Method fast without scaling is the sequential trainer itself, with the
// iteration limit and tolerance passed on when they are given.
TEST(EstimatorFitTest, FastRegressionIsTheSequentialModel)
{
    const Data d = noisySinc(120, 3);
    struct Case {
        const char* kernel;
        double degree;
        double width;
        bool bias;
        uint32_t maxIterations;
        double tolerance;
    };
    const Case cases[] = {
        {"gauss", 1.0, 2.0, true, 0, 0.0},
        {"laplace", 1.0, 3.0, false, 5, 0.0},
        {"poly", 3.0, 8.0, true, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        FitSettings s;
        s.kernel = c.kernel;
        s.degree = c.degree;
        s.width = c.width;
        s.bias = c.bias;
        s.maxIterations = c.maxIterations;
        s.tolerance = c.tolerance;
        const Predictor p = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);

        SequentialSettings q = sequentialOf(s, Task::Regression);
        if (c.maxIterations != 0)
            q.maxIterations = c.maxIterations;
        if (c.tolerance != 0.0)
            q.tolerance = c.tolerance;
        const SBKmodel direct = TrainSequential(TrainingData{d.x.data(), d.rows, 1, d.y.data()}, q);
        ASSERT_EQ(p.models.size(), 1u);
        expectSameModel(p.models[0], direct);
        EXPECT_EQ(p.task, Task::Regression);
        EXPECT_TRUE(sameBits(p.width, c.width));
        EXPECT_EQ(p.widthSearch, WidthSearch::None);
        EXPECT_TRUE(p.featureMean.empty() && p.featureScale.empty() && p.searchedWidths.empty());
        EXPECT_EQ(p.Dimension(), 1u);

        // Predictions: the model's mean, and the square root of its variance.
        const std::vector<double> x = {-7.5, -0.25, 0.0, 4.125};
        std::vector<double> mean(4), sd(4), expectedMean(4), variance(4);
        p.PredictRegression(x.data(), 4, mean.data(), sd.data());
        direct.Predict(x.data(), 4, expectedMean.data(), variance.data());
        EXPECT_TRUE(sameBits(mean, expectedMean));
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(sameBits(sd[i], std::sqrt(variance[i])));
        if (c.maxIterations != 0) {
            EXPECT_LE(direct.iterations, c.maxIterations);
        }
    }
}

// Standardizing: the features' mean and population standard deviation, a
// constant feature kept at scale 1; the model is the one trained on the
// scaled data, and predictions scale the samples they are given.
TEST(EstimatorFitTest, StandardizedFitIsTheFitOfScaledData)
{
    const Data d = unevenFeatures(90, 11);
    FitSettings s;
    s.standardize = true;
    s.width = 1.5;
    const Predictor p = FitRegression(d.x.data(), d.rows, 3, d.y.data(), s);
    ASSERT_EQ(p.featureMean.size(), 3u);
    ASSERT_EQ(p.featureScale.size(), 3u);
    EXPECT_TRUE(sameBits(p.featureMean[2], 7.3));
    EXPECT_TRUE(sameBits(p.featureScale[2], 1.0));

    std::vector<double> scaled(d.x.size());
    for (std::size_t i = 0; i < d.x.size(); ++i)
        scaled[i] = (d.x[i] - p.featureMean[i % 3]) / p.featureScale[i % 3];
    // The scaled varying features have mean 0 and standard deviation 1; the
    // constant one is 0.
    for (uint32_t j = 0; j < 3; ++j) {
        double sum = 0, squares = 0;
        for (uint32_t i = 0; i < d.rows; ++i)
            sum += scaled[i * 3 + j];
        for (uint32_t i = 0; i < d.rows; ++i)
            squares += (scaled[i * 3 + j] - sum / d.rows) * (scaled[i * 3 + j] - sum / d.rows);
        EXPECT_NEAR(sum / d.rows, 0.0, 1e-12) << "feature " << j;
        EXPECT_NEAR(std::sqrt(squares / d.rows), j == 2 ? 0.0 : 1.0, 1e-12) << "feature " << j;
    }
    EXPECT_NEAR(p.featureMean[0], 1150, 40);
    EXPECT_NEAR(p.featureScale[0], 300 / std::sqrt(12.0), 15);
    EXPECT_NEAR(p.featureScale[1], 0.01, 0.002);

    const SBKmodel direct =
        TrainSequential(TrainingData{scaled.data(), d.rows, 3, d.y.data()}, sequentialOf(s, Task::Regression));
    ASSERT_EQ(p.models.size(), 1u);
    expectSameModel(p.models[0], direct);

    // Fresh samples, unscaled, against the model on their scaled copies.
    const Data fresh = unevenFeatures(700, 12); // more rows than one batch of scaling
    std::vector<double> mean(fresh.rows), sd(fresh.rows);
    p.PredictRegression(fresh.x.data(), fresh.rows, mean.data(), sd.data());
    std::vector<double> x = fresh.x;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (x[i] - p.featureMean[i % 3]) / p.featureScale[i % 3];
    std::vector<double> expected(fresh.rows), variance(fresh.rows);
    direct.Predict(x.data(), fresh.rows, expected.data(), variance.data());
    EXPECT_TRUE(sameBits(mean, expected));
    for (uint32_t i = 0; i < fresh.rows; ++i)
        ASSERT_TRUE(sameBits(sd[i], std::sqrt(variance[i]))) << i;
}

// Method em is the EM machine started as the tools start it, exported.
TEST(EstimatorFitTest, EmIsTheExportedMachine)
{
    struct Case {
        Task task;
        const char* kernel;
        double degree;
        const char* machineKernel;
        double width;
        bool bias;
        uint32_t maxIterations;
    };
    const Case cases[] = {
        {Task::Regression, "gauss", 1.0, "gauss", 2.0, true, 0},
        {Task::Regression, "poly", 2.0, "poly2", 9.0, false, 7},
        {Task::Classification, "gauss", 1.0, "gauss", 0.8, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machineKernel);
        const Data d = c.task == Task::Regression ? noisySinc(50, 5) : mixture(60, 2, 5);
        std::vector<double> targets = d.y;
        if (c.task == Task::Classification)
            targets.assign(d.label.begin(), d.label.end());

        FitSettings s;
        s.task = c.task;
        s.method = Method::EM;
        s.kernel = c.kernel;
        s.degree = c.degree;
        s.width = c.width;
        s.bias = c.bias;
        s.maxIterations = c.maxIterations;
        Reports reports;
        s.progress = reports.Sink();
        const Predictor p = c.task == Task::Regression
                                ? FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s)
                                : FitClassification(d.x.data(), d.rows, d.dimension, d.label.data(), {"a", "b"}, s);

        std::unique_ptr<SampleSet> set(sampleSetOf(d, targets));
        Kernel kernel(c.machineKernel, c.width);
        const double r = 1.0 / d.rows;
        const uint32_t maxIts = c.maxIterations != 0 ? c.maxIterations : 500;
        std::ostringstream lines;
        SBKmodel direct;
        if (c.task == Task::Regression) {
            const double noise = set->TargetStdDev() / 10;
            RegressionMachine machine(set.get(), &kernel, maxIts, c.bias, r * r, 1 / (noise * noise));
            machine.SetProgressStream(&lines);
            machine.train();
            direct = ExportModel(machine);
        } else {
            ClassificationMachine machine(set.get(), &kernel, maxIts, c.bias, r * r);
            machine.SetProgressStream(&lines);
            machine.train();
            direct = ExportModel(machine);
        }
        ASSERT_EQ(p.models.size(), 1u);
        expectSameModel(p.models[0], direct);
        if (c.maxIterations != 0) {
            EXPECT_EQ(direct.iterations, c.maxIterations);
        }

        // Each progress line of the machine is one report of level 1.
        std::string forwarded;
        for (const std::string& m : reports.Messages(1))
            forwarded += m + "\n";
        EXPECT_EQ(forwarded, lines.str());
        EXPECT_EQ(reports.all.size(), direct.iterations);
        ASSERT_FALSE(reports.all.empty());
        EXPECT_EQ(reports.all.back().iteration, direct.iterations);
    }
}

// Two classes: one model whose class 1 is the second label; the
// probabilities are the moderated probability and its complement.
TEST(EstimatorFitTest, TwoClassesAreOneModelOfTheSecondLabel)
{
    Data d = mixture(80, 2, 21);
    // The second label is the class of the rows with index 1.
    FitSettings s;
    s.task = Task::Classification;
    s.width = 0.7;
    const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"no", "yes"}, s);
    ASSERT_EQ(p.models.size(), 1u);
    EXPECT_EQ(p.classes, (std::vector<std::string>{"no", "yes"}));

    std::vector<double> targets(d.label.begin(), d.label.end());
    const SBKmodel direct = TrainSequential(TrainingData{d.x.data(), d.rows, 2, targets.data()},
                                            sequentialOf(s, Task::Classification));
    expectSameModel(p.models[0], direct);

    const Data fresh = mixture(40, 2, 22);
    std::vector<double> proba(2 * fresh.rows);
    std::vector<uint32_t> label(fresh.rows);
    p.PredictClassification(fresh.x.data(), fresh.rows, proba.data(), label.data());
    for (uint32_t i = 0; i < fresh.rows; ++i) {
        const double q = direct.Probability(&fresh.x[2 * i], true);
        EXPECT_TRUE(sameBits(proba[2 * i + 1], q));
        EXPECT_TRUE(sameBits(proba[2 * i], 1.0 - q));
        EXPECT_EQ(label[i], q > 0.5 ? 1u : 0u);
    }
}

// Three classes, one model each against the rest; the probabilities sum to
// 1 and the labels are right on nearly every sample of a well separated
// mixture. With scaling, the same on unscaled samples.
TEST(EstimatorFitTest, ThreeClassesOneVersusRest)
{
    const Data d = mixture(150, 3, 7);
    const std::vector<std::string> classes = {"red", "green", "blue"};
    for (bool standardize : {false, true}) {
        SCOPED_TRACE(standardize ? "standardized" : "raw");
        FitSettings s;
        s.task = Task::Classification;
        s.width = 0.8;
        s.standardize = standardize;
        const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), classes, s);
        ASSERT_EQ(p.models.size(), 3u);
        EXPECT_EQ(p.ClassCount(), 3u);

        // Model k is the two-class model of class k against the rest, on
        // the (scaled) features.
        std::vector<double> x = d.x;
        if (standardize)
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = (x[i] - p.featureMean[i % 2]) / p.featureScale[i % 2];
        std::vector<double> targets(d.rows);
        for (uint32_t i = 0; i < d.rows; ++i)
            targets[i] = d.label[i] == 2 ? 1.0 : 0.0;
        expectSameModel(p.models[2], TrainSequential(TrainingData{x.data(), d.rows, 2, targets.data()},
                                                     sequentialOf(s, Task::Classification)));

        const Data fresh = mixture(300, 3, 8);
        std::vector<double> proba(3 * fresh.rows);
        std::vector<uint32_t> label(fresh.rows);
        p.PredictClassification(fresh.x.data(), fresh.rows, proba.data(), label.data());
        uint32_t right = 0;
        for (uint32_t i = 0; i < fresh.rows; ++i) {
            const double* q = &proba[3 * i];
            EXPECT_NEAR(q[0] + q[1] + q[2], 1.0, 1e-12);
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(q[k] >= 0.0 && q[k] <= 1.0);
            EXPECT_EQ(label[i], q[0] >= q[1] ? (q[0] >= q[2] ? 0u : 2u) : (q[1] >= q[2] ? 1u : 2u));
            right += label[i] == fresh.label[i] ? 1 : 0;
        }
        EXPECT_GT(right, 0.93 * fresh.rows);

        // Probabilities of one sample are its models' moderated
        // probabilities over their sum, scaled as the predictor scales.
        const double* x0 = &fresh.x[0];
        std::vector<double> s0(x0, x0 + 2);
        if (standardize)
            for (int j = 0; j < 2; ++j)
                s0[j] = (s0[j] - p.featureMean[j]) / p.featureScale[j];
        const double q0 = p.models[0].Probability(s0.data(), true);
        const double q1 = p.models[1].Probability(s0.data(), true);
        const double q2 = p.models[2].Probability(s0.data(), true);
        EXPECT_TRUE(sameBits(proba[1], q1 / (q0 + q1 + q2)));
    }
}

// When every model gives probability 0 the classes share equally, and the
// label is the first of the tied classes.
TEST(EstimatorFitTest, ZeroProbabilitiesShareEqually)
{
    Predictor p;
    p.task = Task::Classification;
    p.classes = {"a", "b", "c"};
    p.width = 1.0;
    for (int k = 0; k < 3; ++k) {
        SBKmodel m;
        m.task = Task::Classification;
        m.dimension = 1;
        m.bias = true;
        m.biasWeight = -1e4; // sigmoid underflows to 0
        m.alphas = {1.0};
        m.covariance = {1e-6};
        m.method = "fast";
        p.models.push_back(m);
    }
    ASSERT_NO_THROW(p.Validate());
    const double x = 0.5;
    double proba[3];
    uint32_t label = 9;
    p.PredictClassification(&x, 1, proba, &label);
    for (double q : proba)
        EXPECT_TRUE(sameBits(q, 1.0 / 3.0));
    EXPECT_EQ(label, 0u);
}

// ---------------------------------------------------------------------------
// Width searches

TEST(EstimatorSearchTest, DefaultGridIsMedianDistanceTimesPowersOfRootTwo)
{
    struct Case {
        std::vector<double> x;
        uint32_t dimension;
        double median;
    };
    const Case cases[] = {
        {{0, 1, 3}, 1, 2.0},                // distances 1, 3, 2
        {{0, 1, 3, 7}, 1, 3.5},             // 1 2 3 4 6 7: the middle two
        {{0, 0, 3, 4, 0, 0}, 2, 5.0},       // three points: distances 5, 0, 5
        {{2, 2, 2, 2}, 1, 1.0},             // all coincide
        {{5, 5, 5, 6}, 1, 0.5},             // 0 0 0 1 1 1
        {{5, 5, 5, 5, 6}, 1, 1.0},          // six 0, four 1: the median of the non-zero ones
        {{4}, 1, 1.0},                      // one sample
    };
    for (const Case& c : cases) {
        const uint32_t rows = static_cast<uint32_t>(c.x.size() / c.dimension);
        const std::vector<double> grid = DefaultWidthGrid(c.x.data(), rows, c.dimension);
        ASSERT_EQ(grid.size(), 15u);
        EXPECT_TRUE(sameBits(grid[8], c.median)) << grid[8];
        EXPECT_TRUE(sameBits(grid[0], c.median / 16));
        EXPECT_TRUE(sameBits(grid[14], c.median * 8));
        EXPECT_TRUE(sameBits(grid[9], c.median * std::sqrt(2.0)));
        EXPECT_TRUE(sameBits(grid[7], c.median * std::sqrt(2.0) / 2));
    }
    // At most 1000 samples, spread through the set: one far sample beyond
    // the first thousand is still seen.
    std::vector<double> x(3000, 0.0);
    for (uint32_t i = 0; i < 3000; i += 2)
        x[i] = 1.0;
    EXPECT_TRUE(sameBits(DefaultWidthGrid(x.data(), 3000, 1)[8], 1.0));
}

// Eight features of a linear function plus noise (with the noise of the
// tests, about as large as the signal): with a kernel much
// narrower than the distances between samples every sample gets a basis
// function of its own, and the plain log marginal likelihood of that
// interpolating model is the larger one.
Data linearTable(uint32_t n, uint64_t seed, double noise)
{
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 8;
    for (uint32_t i = 0; i < n; ++i) {
        double t = 0.0;
        for (uint32_t j = 0; j < d.dimension; ++j) {
            const double v = random.normal();
            d.x.push_back(v);
            t += (j % 3 == 0 ? 1.0 : 0.3) * v;
        }
        d.y.push_back(t + noise * random.normal());
    }
    return d;
}

// The evidence search climbs the default grid from the median and keeps
// the width of the best score, model and all: scores are log marginal likelihoods
// less a penalty that only lowers them, and the search skips the narrow
// widths where the model interpolates although their plain evidence is
// higher; the model it keeps predicts new samples about as well as the
// noise allows.
TEST(EstimatorSearchTest, EvidenceAvoidsTheInterpolatingRegime)
{
    const Data d = linearTable(150, 41, 1.5);
    FitSettings s;
    s.widthSearch = WidthSearch::Evidence;
    Reports reports;
    s.progress = reports.Sink();
    const Predictor p = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    ASSERT_EQ(p.widthSearch, WidthSearch::Evidence);

    // The fixture is one where interpolation has the higher evidence.
    const std::vector<double> grid = DefaultWidthGrid(d.x.data(), d.rows, d.dimension);
    FitSettings narrow;
    narrow.width = grid[2];
    const Predictor interpolating = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), narrow);
    ASSERT_GT(interpolating.models[0].Count(), d.rows / 2);
    ASSERT_GT(interpolating.models[0].logMarginalLikelihood, p.models[0].logMarginalLikelihood);
    // ... and the plain fit warns about it.
    ASSERT_FALSE(interpolating.warnings.empty());
    EXPECT_NE(interpolating.warnings[0].find("interpolates"), std::string::npos) << interpolating.warnings[0];

    // From the median, each width once, the chosen one among them.
    ASSERT_FALSE(p.searchedWidths.empty());
    EXPECT_TRUE(sameBits(p.searchedWidths[0], grid[8]));
    std::size_t best = 0;
    while (!sameBits(p.searchedWidths[best], p.width))
        ASSERT_LT(++best, p.searchedWidths.size());
    EXPECT_LE(p.searchScores[best], p.models[0].logMarginalLikelihood);
    EXPECT_LT(p.searchedWidths.size(), grid.size());  // the narrow end was left out
    EXPECT_FALSE(p.searchNotes.empty());
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    EXPECT_LT(p.models[0].Count(), 15u);

    // The kept model is one of that width (trained from its neighbour's
    // relevance vectors), and the search is deterministic.
    EXPECT_TRUE(sameBits(p.models[0].kernel.GetWidth(), p.width));
    EXPECT_EQ(textOf(p), textOf(FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s)));

    // On new samples its error is near the noise; the interpolating one's
    // is not.
    const Data test = linearTable(300, 42, 1.5);
    auto rmse = [&](const Predictor& q) {
        std::vector<double> mean(test.rows);
        q.PredictRegression(test.x.data(), test.rows, mean.data());
        double sum = 0.0;
        for (uint32_t i = 0; i < test.rows; ++i)
            sum += (mean[i] - test.y[i]) * (mean[i] - test.y[i]);
        return std::sqrt(sum / test.rows);
    };
    EXPECT_LT(rmse(p), 1.8);
    EXPECT_GT(rmse(interpolating), 2.0);

    // One level-1 report per width tried, each naming its place in the
    // grid, then the choice.
    const std::vector<std::string> top = reports.Messages(1);
    ASSERT_FALSE(top.empty());
    EXPECT_TRUE(std::regex_match(top[0], std::regex("width 7 of 15 \\([0-9.e+-]+\\): score -?[0-9.e+-]+ "
                                                    "\\(log marginal likelihood -?[0-9.e+-]+, [0-9]+ relevance vectors\\)")))
        << top[0];
    EXPECT_EQ(top.back().rfind("chose width ", 0), 0u) << top.back();
}

// With three classes the score of a width is the sum over the models, less
// the penalty; a grid given is searched as given, widest first, and the
// choice is the best score averaged with its two neighbours a factor
// sqrt(2) or less away, a missing one counting as the width itself.
TEST(EstimatorSearchTest, EvidenceOfSeveralClassesSumsTheModels)
{
    const Data d = mixture(90, 3, 31);
    FitSettings s;
    s.task = Task::Classification;
    s.widthSearch = WidthSearch::Evidence;
    s.widthGrid = {0.5, 2.7, 1.9, 0.7};  // neighbours: 2.7 and 1.9, 0.7 and 0.5
    const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"a", "b", "c"}, s);
    ASSERT_EQ(p.searchedWidths, (std::vector<double>{2.7, 1.9, 0.7, 0.5}));
    const std::vector<double>& v = p.searchScores;
    // A missing neighbour counts as the width itself.
    const double smoothed[4] = {(2 * v[0] + v[1]) / 3, (v[0] + 2 * v[1]) / 3, (2 * v[2] + v[3]) / 3,
                                (v[2] + 2 * v[3]) / 3};
    std::size_t best = 0;
    for (std::size_t g = 1; g < 4; ++g)
        if (smoothed[g] > smoothed[best] || (smoothed[g] == smoothed[best] && v[g] > v[best]))
            best = g;
    EXPECT_TRUE(sameBits(p.width, p.searchedWidths[best]));
    double sum = 0.0;
    for (const SBKmodel& m : p.models)
        sum += m.logMarginalLikelihood;
    EXPECT_LE(v[best], sum);
    EXPECT_GT(v[best], sum - 20.0);
}

// Cross-validation: the same seed gives the same bits; the choice is the
// smallest mean loss, refitted on all samples; a mean squared error near
// the noise variance at the chosen width.
TEST(EstimatorSearchTest, CrossValidationIsDeterministicAndPicksTheSmallestLoss)
{
    const Data d = noisySinc(80, 23);
    FitSettings s;
    s.widthSearch = WidthSearch::CrossValidation;
    s.widthGrid = {0.25, 0.5, 1, 2, 4, 8};
    s.folds = 4;
    s.seed = 7;
    const Predictor p = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    const Predictor again = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    EXPECT_EQ(textOf(p), textOf(again));

    ASSERT_EQ(p.searchScores.size(), s.widthGrid.size());
    std::size_t best = 0;
    for (std::size_t g = 1; g < p.searchScores.size(); ++g)
        if (p.searchScores[g] < p.searchScores[best])
            best = g;
    EXPECT_TRUE(sameBits(p.width, s.widthGrid[best]));
    EXPECT_GT(p.searchScores[best], 0.004);
    EXPECT_LT(p.searchScores[best], 0.03);
    FitSettings at;
    at.width = p.width;
    expectSameModel(p.models[0], FitRegression(d.x.data(), d.rows, 1, d.y.data(), at).models[0]);

    // Another seed deals other folds.
    s.seed = 8;
    const Predictor other = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    EXPECT_FALSE(sameBits(other.searchScores, p.searchScores));

    // Classification: the mean log-loss, stratified folds, deterministic.
    const Data m = mixture(60, 3, 29);
    FitSettings c;
    c.task = Task::Classification;
    c.widthSearch = WidthSearch::CrossValidation;
    c.widthGrid = {0.4, 1.2};
    c.folds = 3;
    c.seed = 1;
    const Predictor q = FitClassification(m.x.data(), m.rows, 2, m.label.data(), {"a", "b", "c"}, c);
    EXPECT_EQ(textOf(q), textOf(FitClassification(m.x.data(), m.rows, 2, m.label.data(), {"a", "b", "c"}, c)));
    for (double score : q.searchScores) {
        EXPECT_GT(score, 0.0);
        EXPECT_LT(score, std::log(3.0));
    }
}

// Classification folds are dealt class by class: a class of exactly K
// samples has one in each of the K folds, so that every training part
// holds it. A training part without it would fail (a one-vs-rest model, or
// the two-class model, with no positive sample), and the one width of the
// grid with it. Every seed must give a fold of each class to each fold.
TEST(EstimatorSearchTest, CrossValidationFoldsHoldEveryClass)
{
    struct Case {
        uint32_t folds;
        uint32_t classes;  // the last one has exactly `folds` samples
    };
    for (const Case& c : std::vector<Case>{{2, 2}, {3, 2}, {2, 3}, {4, 3}}) {
        SCOPED_TRACE(std::to_string(c.folds) + " folds, " + std::to_string(c.classes) + " classes");
        // 8 samples of each class but the last, in turns, then the last
        // class's few at its own centre.
        Data d = mixture(8 * (c.classes - 1), c.classes - 1, 71);
        Random random(72);
        for (uint32_t i = 0; i < c.folds; ++i) {
            d.x.push_back(0.0 + 0.35 * random.normal());
            d.x.push_back(-1.6 + 0.35 * random.normal());
            d.label.push_back(c.classes - 1);
        }
        d.rows = static_cast<uint32_t>(d.label.size());
        std::vector<std::string> names;
        for (uint32_t k = 0; k < c.classes; ++k)
            names.push_back(std::string(1, char('a' + k)));
        FitSettings s;
        s.task = Task::Classification;
        s.widthSearch = WidthSearch::CrossValidation;
        s.widthGrid = {1.0};
        s.folds = c.folds;
        for (uint64_t seed = 0; seed < 12; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            s.seed = seed;
            Predictor p;
            try {
                p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), names, s);
            } catch (const SBKerror& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
            ASSERT_EQ(p.searchScores.size(), 1u);
            // Each validation sample was predicted by models that saw its
            // class: better than chance.
            EXPECT_LT(p.searchScores[0], std::log(double(c.classes)));
        }
    }
}

// A grid width where training fails is skipped with a report and a
// warning; when every width fails the fit fails.
TEST(EstimatorSearchTest, FailingWidthsAreSkipped)
{
    const Data d = noisySinc(60, 1);
    FitSettings s;
    s.method = Method::EM;
    s.widthSearch = WidthSearch::Evidence;
    s.widthGrid = {1.0, 10.0, 2.0}; // EM's Cholesky factorisation fails at width 10
    Reports reports;
    s.progress = reports.Sink();
    const Predictor p = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    EXPECT_EQ(p.searchedWidths, (std::vector<double>{2.0, 1.0}));
    const std::string failure = "the kernel matrix is not positive definite at width 10: try a smaller width or method fast";
    bool reported = false;
    for (const std::string& m : reports.Messages(1))
        reported = reported || m == "width 1 of 3 (10): training failed, skipped: " + failure;
    EXPECT_TRUE(reported);
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0], "width 10 failed and was skipped: " + failure);

    s.widthGrid = {10.0};
    EXPECT_EQ(errorOf([&] { FitRegression(d.x.data(), d.rows, 1, d.y.data(), s); }),
              "training failed at every width of the grid (1 width); the first failure: width 10: " + failure);
}

// The warnings of a fit fire on the signs of a poor model and stay quiet on
// a sound one.
TEST(EstimatorSearchTest, WarningsFireWhereTheyShould)
{
    const Data sinc = noisySinc(120, 7);
    const Data uneven = unevenFeatures(90, 11);
    Data twice = noisySinc(60, 8);
    twice.x.insert(twice.x.end(), twice.x.begin(), twice.x.end());
    twice.y.insert(twice.y.end(), twice.y.begin(), twice.y.end());
    twice.rows *= 2;
    struct Case {
        const char* what;
        const Data* data;
        std::function<void(FitSettings&)> change;
        const char* warning;  // the one expected, or null for none
    };
    const Case cases[] = {
        {"sound", &sinc, [](FitSettings& s) { s.width = 2.0; }, nullptr},
        {"searched", &sinc, [](FitSettings& s) { s.widthSearch = WidthSearch::Evidence; }, nullptr},
        {"too narrow", &sinc, [](FitSettings& s) { s.width = 0.002; }, "keeps "},
        {"iteration limit", &sinc, [](FitSettings& s) { s.width = 2.0; s.maxIterations = 3; },
         "stopped at the iteration limit (3 iterations)"},
        {"unscaled", &uneven, [](FitSettings& s) { s.width = 50.0; }, "spreads differ by more than 100 times"},
        {"standardized", &uneven, [](FitSettings& s) { s.width = 2.0; s.standardize = true; }, nullptr},
        {"duplicated samples", &twice, [](FitSettings& s) { s.width = 0.01; }, "the noise level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FitSettings s;
        c.change(s);
        const Predictor p = FitRegression(c.data->x.data(), c.data->rows, c.data->dimension, c.data->y.data(), s);
        if (c.warning == nullptr) {
            EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
            continue;
        }
        bool seen = false;
        for (const std::string& w : p.warnings)
            seen = seen || w.find(c.warning) != std::string::npos;
        EXPECT_TRUE(seen) << (p.warnings.empty() ? std::string("no warnings") : p.warnings[0]);
    }
}

// An exception of the caller's progress sink is not a failed width.
TEST(EstimatorSearchTest, SinkExceptionsPassThrough)
{
    const Data d = noisySinc(40, 2);
    FitSettings s;
    s.widthSearch = WidthSearch::Evidence;
    s.widthGrid = {1.0, 2.0};
    s.progress = [](const Progress&) { throw SBKerror("stop"); };
    EXPECT_EQ(errorOf([&] { FitRegression(d.x.data(), d.rows, 1, d.y.data(), s); }), "stop");
    s.method = Method::EM;
    s.progress = [](const Progress&) { throw std::runtime_error("interrupted"); };
    EXPECT_THROW(FitRegression(d.x.data(), d.rows, 1, d.y.data(), s), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Checks

TEST(EstimatorCheckTest, BadSettingsAndDataAreRefused)
{
    const Data sinc = noisySinc(30, 4);
    const Data mix = mixture(30, 3, 4);
    struct Case {
        const char* name;
        std::function<void(FitSettings&, Data&)> change;
        bool classification;
        std::vector<std::string> classes;
        const char* pattern;
    };
    const std::vector<std::string> abc = {"a", "b", "c"};
    const std::vector<Case> cases = {
        {"unknown kernel", [](FitSettings& s, Data&) { s.kernel = "gaus"; }, false, {},
         "^unknown kernel \"gaus\" \\(valid kernels: [^)]*\\)$"},
        {"degree in the name", [](FitSettings& s, Data&) { s.kernel = "poly3"; }, false, {},
         "^unknown kernel \"poly3\" .*; the degree of poly is a setting of its own$"},
        {"degree on gauss", [](FitSettings& s, Data&) { s.degree = 2; }, false, {},
         "^the gauss kernel takes no degree \\(only poly and hpoly do\\), not 2$"},
        {"degree missing", [](FitSettings& s, Data&) { s.kernel = "hpoly"; s.degree = 0; }, false, {},
         "^the hpoly kernel needs a positive whole degree, not 0$"},
        {"fractional degree", [](FitSettings& s, Data&) { s.kernel = "poly"; s.degree = 2.5; }, false, {},
         "^the poly kernel needs a positive whole degree, not 2.5$"},
        {"width zero", [](FitSettings& s, Data&) { s.width = 0; }, false, {},
         "^the kernel width must be positive and finite, not 0$"},
        {"width nan", [](FitSettings& s, Data&) { s.width = std::nan(""); }, false, {},
         "^the kernel width must be positive and finite, not nan$"},
        {"grid entry", [](FitSettings& s, Data&) { s.widthSearch = WidthSearch::Evidence; s.widthGrid = {1, -2}; },
         false, {}, "^width grid entry 2 must be positive and finite, not -2$"},
        {"one fold", [](FitSettings& s, Data&) { s.folds = 1; }, false, {},
         "^cross-validation needs 2 or more folds, not 1$"},
        {"negative tolerance", [](FitSettings& s, Data&) { s.tolerance = -1; }, false, {},
         "^the tolerance must be a non-negative finite number \\(0: the trainer's default\\), not -1$"},
        {"wrong task", [](FitSettings& s, Data&) { s.task = Task::Classification; }, false, {},
         "^FitRegression needs settings for the regression task$"},
        {"no rows", [](FitSettings&, Data& d) { d.rows = 0; }, false, {}, "^no training samples$"},
        {"nan feature", [](FitSettings&, Data& d) { d.x[2] = std::nan(""); }, false, {},
         "^feature 1 of sample 3 is not a finite number$"},
        {"infinite target", [](FitSettings&, Data& d) { d.y[4] = HUGE_VAL; }, false, {},
         "^the target of sample 5 is not a finite number$"},
        {"em equal targets", [](FitSettings& s, Data& d) { s.method = Method::EM; d.y.assign(d.rows, 0.25); },
         false, {}, "^all targets are equal: the noise level cannot be estimated; "},
        {"em cholesky", [](FitSettings& s, Data& d) { s.method = Method::EM; s.width = 10; d = noisySinc(60, 1); },
         false, {}, "^the kernel matrix is not positive definite at width 10: try a smaller width or method fast$"},
        {"cv folds exceed rows", [](FitSettings& s, Data&) { s.widthSearch = WidthSearch::CrossValidation; s.folds = 31; },
         false, {}, "^31-fold cross-validation needs at least 31 training samples, given 30$"},
        {"one class named", [](FitSettings&, Data&) {}, true, {"a"},
         "^classification needs at least two classes, given 1$"},
        {"label out of range", [](FitSettings&, Data& d) { d.label[6] = 3; }, true, abc,
         "^the label of sample 7 is 3, but there are only 3 classes \\(0 to 2\\)$"},
        {"class missing", [](FitSettings&, Data&) {}, true, {"a", "b", "c", "d"},
         "^class \"d\" has no training sample \\(every class named must occur\\)$"},
        {"label twice", [](FitSettings&, Data&) {}, true, {"a", "b", "a"},
         "^class label \"a\" is given twice \\(classes 0 and 2\\)$"},
        {"label with a space", [](FitSettings&, Data&) {}, true, {"a", "b c", "d"},
         "^class label 1 \\(\"b c\"\\) must be one word"},
        {"cv class of one", [](FitSettings& s, Data& d) {
             s.widthSearch = WidthSearch::CrossValidation; d.label.assign(d.rows, 0); d.label[0] = 1; d.label[1] = 2;
             d.label[2] = 2; }, true, abc,
         "^cross-validation needs at least 2 samples of every class; class \"b\" has 1$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitSettings s;
        s.task = c.classification ? Task::Classification : Task::Regression;
        Data d = c.classification ? mix : sinc;
        c.change(s, d);
        if (c.classification)
            EXPECT_ERROR_MATCHES(FitClassification(d.x.data(), d.rows, d.dimension, d.label.data(), c.classes, s),
                                 c.pattern);
        else
            EXPECT_ERROR_MATCHES(FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s), c.pattern);
    }
}

// Each check of the settings names the field it refused, whichever of the
// library's checks it is: the fit's, the sequential trainer's or the
// kernel's; an error about the data names none.
TEST(EstimatorCheckTest, ABadSettingNamesItsField)
{
    auto fieldOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const SBKerror& e) {
            return e.Field();
        }
        ADD_FAILURE() << "nothing was thrown";
        return std::string("(nothing thrown)");
    };
    struct FitCase {
        std::function<void(FitSettings&)> change;
        const char* field;
    };
    const std::vector<FitCase> fitCases = {
        {[](FitSettings& s) { s.kernel = "gaus"; }, "kernel"},
        {[](FitSettings& s) { s.degree = 2; }, "degree"},
        {[](FitSettings& s) { s.width = -1; }, "width"},
        {[](FitSettings& s) { s.widthSearch = WidthSearch::Evidence; s.widthGrid = {1.0, 0.0}; }, "widthGrid"},
        {[](FitSettings& s) { s.folds = 1; }, "folds"},
        {[](FitSettings& s) { s.tolerance = -1; }, "tolerance"},
    };
    for (const FitCase& c : fitCases) {
        FitSettings s;
        c.change(s);
        EXPECT_EQ(fieldOf([&] { CheckFitSettings(s); }), c.field);
    }
    struct SequentialCase {
        std::function<void(SequentialSettings&)> change;
        const char* field;
    };
    const std::vector<SequentialCase> sequentialCases = {
        {[](SequentialSettings& s) { s.kernel = "rbf"; }, "kernel"},
        {[](SequentialSettings& s) { s.width = 0; }, "width"},
        {[](SequentialSettings& s) { s.degree = 3; }, "degree"},
        {[](SequentialSettings& s) { s.logAlphaTolerance = 0; }, "logAlphaTolerance"},
        {[](SequentialSettings& s) { s.alignmentTolerance = 1; }, "alignmentTolerance"},
        {[](SequentialSettings& s) { s.estimateNoise = false; }, "initNoisePrecision"},
    };
    for (const SequentialCase& c : sequentialCases) {
        SequentialSettings s;
        c.change(s);
        EXPECT_EQ(fieldOf([&] { CheckSettings(s); }), c.field);
    }
    const Data sinc = noisySinc(10, 4);
    std::vector<double> x = sinc.x;
    x[3] = std::nan("");
    EXPECT_EQ(fieldOf([&] { FitRegression(x.data(), sinc.rows, sinc.dimension, sinc.y.data(), FitSettings()); }),
              "");
}

TEST(EstimatorCheckTest, PredictorPartsMustAgree)
{
    const Data d = mixture(60, 3, 3);
    FitSettings s;
    s.task = Task::Classification;
    s.standardize = true;
    const Predictor good = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"a", "b", "c"}, s);
    ASSERT_NO_THROW(good.Validate());
    struct Case {
        const char* name;
        std::function<void(Predictor&)> change;
        const char* pattern;
    };
    const Case cases[] = {
        {"model missing", [](Predictor& p) { p.models.pop_back(); },
         "^a classification predictor of 3 classes has 3 models, this one has 2$"},
        {"one class", [](Predictor& p) { p.classes = {"a"}; },
         "^a classification predictor needs at least two classes, this one has 1$"},
        {"scale zero", [](Predictor& p) { p.featureScale[1] = 0; },
         "^the scale of feature 2 must be positive and finite, not 0$"},
        {"scaling size", [](Predictor& p) { p.featureMean.push_back(0); p.featureScale.push_back(1); },
         "^the scaling has 3 features, the models 2$"},
        {"width", [](Predictor& p) { p.width = 0.25; }, "^model 0 has kernel width 0.5, the predictor's width is 0.25$"},
        {"task", [](Predictor& p) { p.task = Task::Regression; p.classes.clear(); },
         "^a regression predictor has one model, this one has 3$"},
        {"search record", [](Predictor& p) { p.searchedWidths = {1}; p.searchScores = {2}; },
         "^a predictor whose width was given, not searched, has no search record$"},
        {"model", [](Predictor& p) { p.models[1].weights.clear(); }, "^model 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Predictor p = good;
        c.change(p);
        EXPECT_ERROR_MATCHES(p.Validate(), c.pattern);
        EXPECT_ERROR_MATCHES(textOf(p), c.pattern);  // Write refuses it too
    }
    // Prediction of the other task.
    double out[3];
    EXPECT_ERROR_MATCHES(good.PredictRegression(d.x.data(), 1, out), "^PredictRegression needs a regression predictor");
}

// ---------------------------------------------------------------------------
// The predictor file

std::vector<Predictor> samplePredictors()
{
    std::vector<Predictor> out;
    const Data sinc = noisySinc(60, 41);
    FitSettings r;
    r.widthSearch = WidthSearch::Evidence;
    r.widthGrid = {0.5, 1.5, 3};
    r.standardize = true;
    out.push_back(FitRegression(sinc.x.data(), sinc.rows, 1, sinc.y.data(), r));
    const Data two = mixture(50, 2, 42);
    FitSettings c;
    c.task = Task::Classification;
    c.method = Method::EM;
    c.bias = false;
    out.push_back(FitClassification(two.x.data(), two.rows, 2, two.label.data(), {"-1", "+1"}, c));
    const Data three = mixture(45, 3, 43);
    c.method = Method::Fast;
    c.bias = true;
    c.standardize = true;
    c.widthSearch = WidthSearch::CrossValidation;
    c.widthGrid = {0.6, 1.8};
    c.folds = 3;
    out.push_back(FitClassification(three.x.data(), three.rows, 2, three.label.data(), {"\xc3\xa9t\xc3\xa9", "b", "c"}, c));
    return out;
}

void expectSamePredictions(const Predictor& a, const Predictor& b)
{
    ASSERT_EQ(a.Dimension(), b.Dimension());
    const uint32_t D = a.Dimension();
    std::vector<double> x;
    Random random(99);
    for (uint32_t i = 0; i < 50 * D; ++i)
        x.push_back(-3 + 6 * random.uniform());
    if (a.task == Task::Regression) {
        std::vector<double> m1(50), s1(50), m2(50), s2(50);
        a.PredictRegression(x.data(), 50, m1.data(), s1.data());
        b.PredictRegression(x.data(), 50, m2.data(), s2.data());
        EXPECT_TRUE(sameBits(m1, m2));
        EXPECT_TRUE(sameBits(s1, s2));
    } else {
        const uint32_t K = a.ClassCount();
        std::vector<double> p1(50 * K), p2(50 * K);
        std::vector<uint32_t> l1(50), l2(50);
        a.PredictClassification(x.data(), 50, p1.data(), l1.data());
        b.PredictClassification(x.data(), 50, p2.data(), l2.data());
        EXPECT_TRUE(sameBits(p1, p2));
        EXPECT_EQ(l1, l2);
    }
}

TEST(PredictorFileTest, RoundTripIsExact)
{
    ScratchDir dir;
    const std::vector<Predictor> predictors = samplePredictors();
    for (std::size_t k = 0; k < predictors.size(); ++k) {
        SCOPED_TRACE(k);
        const Predictor& p = predictors[k];
        const std::string text = textOf(p);
        std::istringstream in(text);
        const Predictor back = Predictor::Read(in, "p.txt");
        EXPECT_EQ(textOf(back), text);
        EXPECT_EQ(back.classes, p.classes);
        EXPECT_EQ(back.widthSearch, p.widthSearch);
        EXPECT_TRUE(sameBits(back.searchScores, p.searchScores));
        EXPECT_TRUE(sameBits(back.featureScale, p.featureScale));
        expectSamePredictions(p, back);

        const std::string path = dir.File("predictor" + std::to_string(k));
        p.Save(path);
        EXPECT_EQ(readFile(path), text);
        expectSamePredictions(p, Predictor::Load(path));
    }
    // The layout, on the first one.
    const std::string text = textOf(predictors[0]);
    EXPECT_EQ(text.rfind("sbk-predictor 1\ntask regression\nscaling 1\nmean ", 0), 0u) << text;
    EXPECT_NE(text.find("\nwidth_search evidence\nsearched "), std::string::npos);
    EXPECT_NE(text.find("\nmodels 1\nsbk-model 1\ntask regression\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "end\nend\n");
}

// A plain model file is a predictor without scaling.
TEST(PredictorFileTest, PlainModelFileLoads)
{
    ScratchDir dir;
    const Data sinc = noisySinc(40, 51);
    SequentialSettings q;
    q.width = 2.5;
    const SBKmodel regression = TrainSequential(TrainingData{sinc.x.data(), sinc.rows, 1, sinc.y.data()}, q);
    regression.Save(dir.File("r.model"));
    const Predictor r = Predictor::Load(dir.File("r.model"));
    EXPECT_EQ(r.task, Task::Regression);
    EXPECT_TRUE(r.classes.empty() && r.featureMean.empty() && r.searchedWidths.empty());
    EXPECT_TRUE(sameBits(r.width, 2.5));
    ASSERT_EQ(r.models.size(), 1u);
    expectSameModel(r.models[0], regression);

    const Data two = mixture(40, 2, 52);
    std::vector<double> targets(two.label.begin(), two.label.end());
    q.task = Task::Classification;
    q.width = 0.6;
    const SBKmodel classifier = TrainSequential(TrainingData{two.x.data(), two.rows, 2, targets.data()}, q);
    std::ostringstream out;
    classifier.Write(out);
    std::istringstream in(out.str());
    const Predictor c = Predictor::Read(in, "c.model");
    EXPECT_EQ(c.classes, (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(sameBits(c.width, 0.6));
    double proba[2];
    c.PredictClassification(two.x.data(), 1, proba);
    EXPECT_TRUE(sameBits(proba[1], classifier.Probability(two.x.data(), true)));

    // A broken model file gives the model reader's own message.
    std::string broken = out.str();
    broken.replace(broken.find("width "), 9, "width x");
    std::istringstream b1(broken), b2(broken);
    const std::string expected = errorOf([&] { SBKmodel::Read(b1, "c.model"); });
    EXPECT_EQ(expected.rfind("c.model:4: ", 0), 0u) << expected;
    EXPECT_EQ(errorOf([&] { Predictor::Read(b2, "c.model"); }), expected);
}

using sbk::testsupport::joined;
using sbk::testsupport::linesOf;

TEST(PredictorFileTest, MalformedFilesNameTheLine)
{
    // Two classes, scaling, two searched widths, one model block.
    const Data d = mixture(40, 2, 61);
    FitSettings s;
    s.task = Task::Classification;
    s.standardize = true;
    s.widthSearch = WidthSearch::Evidence;
    s.widthGrid = {0.75, 1.5};
    const Predictor good = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"a", "b"}, s);
    const std::vector<std::string> lines = linesOf(textOf(good));
    // 1 sbk-predictor 1, 2 task, 3 classes, 4 scaling, 5 mean, 6 scale,
    // 7 width, 8 width_search, 9 searched 2, 10-11, 12 models 1,
    // 13 sbk-model 1 ... the model's end, then end.
    ASSERT_EQ(lines[8], "searched 2");
    ASSERT_EQ(lines[12], "sbk-model 1");
    const std::string width = numberText(good.width);
    ASSERT_EQ(lines[15], "width " + width);
    const std::size_t last = lines.size();  // the final end is line `last`

    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        std::string expected;  // the message after "p.txt:"
    };
    auto set = [](std::size_t line, const std::string& text) {
        return [line, text](std::vector<std::string>& l) { l[line - 1] = text; };
    };
    const std::vector<Case> cases = {
        {"not a predictor", set(1, "hello"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"version", set(1, "sbk-predictor 2"), "1: unsupported predictor file version 2 (this build reads version 1)"},
        {"version 0", set(1, "sbk-predictor 0"), "1: unsupported predictor file version 0 (this build reads version 1)"},
        {"version 01", set(1, "sbk-predictor 01"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"version -1", set(1, "sbk-predictor -1"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"model version 0", set(13, "sbk-model 0"), "13: unsupported model file version 0 (this build reads version 1)"},
        {"model version 01", set(13, "sbk-model 01"), "13: expected \"sbk-model 1\" (the first line of a model block)"},
        {"task", set(2, "task ranking"), "2: expected \"task regression\" or \"task classification\""},
        {"label count", set(3, "classes 3 a b"), "3: expected 3 class labels after \"classes 3\", found 2"},
        {"one class", set(3, "classes 1 a"), "3: expected \"classes <K> ...\" with K at least 2, found 1"},
        {"label twice", set(3, "classes 2 a a"), "3: class label \"a\" is given twice (classes 0 and 1)"},
        {"scaling flag", set(4, "scaling 2"), "4: expected \"scaling 0\" or \"scaling 1\""},
        {"bad mean", set(5, "mean 1 x"), "5: expected mean of feature 2: \"x\" is not a number"},
        {"scale count", set(6, "scale 1"),
         "6: expected \"scale 2 numbers\" (one per feature of \"mean\"), found 1 number"},
        {"scale negative", set(6, "scale 1 -1"), "6: the scale of feature 2 must be positive"},
        {"order", [](std::vector<std::string>& l) { std::swap(l[6], l[7]); },
         "7: expected \"width <number>\", found key \"width_search\" out of place (the keys must come in the "
         "documented order)"},
        {"width zero", set(7, "width 0"), "7: the width must be positive"},
        {"search name", set(8, "width_search grid"),
         "8: expected \"width_search none\", \"width_search evidence\" or \"width_search cv\""},
        {"searched too many", set(9, "searched 3"), "12: expected searched width 3: \"models\" is not a number"},
        {"searched score", set(11, "1.5 nan"), "11: expected the score of searched width 2: \"nan\" is not a finite number"},
        {"model count", set(12, "models 2"),
         "12: expected \"models 1\" (two classes have one model), found \"models 2\""},
        {"inside the block", set(16, lines[15] + "x"),
         "16: expected \"width <number>\": \"" + width + "x\" is not a number"},
        {"block width", set(16, "width 0.5"),
         "13: expected a model of the predictor's width " + width + ", found kernel width 0.5"},
        {"block dimension", [](std::vector<std::string>& l) { l[4] += " 0"; l[5] += " 1"; },
         "13: expected a model of dimension 3 (as the scaling), found dimension 2"},
        {"block cut short", [](std::vector<std::string>& l) { l.resize(12); },
         "13: cut short: expected 1 model blocks, found 0"},
        {"final end missing", [](std::vector<std::string>& l) { l.pop_back(); },
         std::to_string(last) + ": cut short: expected \"end\""},
        {"text after end", [](std::vector<std::string>& l) { l.push_back("more"); },
         std::to_string(last + 1) + ": unexpected text after \"end\" (the file must end with the \"end\" line)"},
        {"carriage return", set(7, "width 0.75\r"),
         "7: expected \"width <number>\", found a line ending in a carriage return (predictor files use \"\\n\" "
         "line ends)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> changed = lines;
        c.change(changed);
        std::istringstream in(joined(changed));
        EXPECT_EQ(errorOf([&] { Predictor::Read(in, "p.txt"); }), "p.txt:" + c.expected);
    }

    // A model of the other task.
    std::vector<std::string> other = lines;
    other[1] = "task regression";
    other.erase(other.begin() + 2);  // no classes line
    std::istringstream in(joined(other));
    EXPECT_EQ(errorOf([&] { Predictor::Read(in, "p.txt"); }),
              "p.txt:12: expected a regression model (the predictor's task), found a classification model");

    ScratchDir dir;
    EXPECT_EQ(errorOf([&] { Predictor::Load(dir.File("missing")); }),
              "cannot open predictor file " + dir.File("missing") + ": No such file or directory");
}

} // namespace
