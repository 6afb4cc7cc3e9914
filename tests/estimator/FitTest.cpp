// Fits through either trainer: the sequential trainer's or the exported
// machine's models, scaling, two and more classes.
#include "estimator/EstimatorFixtures.h"

namespace {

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

        // Predictions: the model's mean, and the square root of its (plain)
        // variance.
        const std::vector<double> x = {-7.5, -0.25, 0.0, 4.125};
        std::vector<double> mean(4), sd(4), expectedMean(4), variance(4);
        p.PredictRegression(x.data(), 4, mean.data(), sd.data(), VarianceForm::Plain);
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
    p.PredictRegression(fresh.x.data(), fresh.rows, mean.data(), sd.data(), VarianceForm::Plain);
    std::vector<double> x = fresh.x;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (x[i] - p.featureMean[i % 3]) / p.featureScale[i % 3];
    std::vector<double> expected(fresh.rows), variance(fresh.rows);
    direct.Predict(x.data(), fresh.rows, expected.data(), variance.data());
    EXPECT_TRUE(sameBits(mean, expected));
    for (uint32_t i = 0; i < fresh.rows; ++i)
        ASSERT_TRUE(sameBits(sd[i], std::sqrt(variance[i]))) << i;
}

// Linear terms on standardized features: the fit is the trainer's on the
// scaled rows, the feature the target follows linearly keeps its term (the
// constant one, all 0 once scaled, none), the slopes are the weights in the
// features' own units, and the predictor file keeps the terms bit for bit.
TEST(EstimatorFitTest, LinearTermsAreTheTrainersOnTheScaledFeatures)
{
    const Data d = unevenFeatures(90, 11);
    FitSettings s;
    s.standardize = true;
    s.width = 1.5;
    s.linear = true;
    const Predictor p = FitRegression(d.x.data(), d.rows, 3, d.y.data(), s);
    std::vector<double> scaled(d.x.size());
    for (std::size_t i = 0; i < d.x.size(); ++i)
        scaled[i] = (d.x[i] - p.featureMean[i % 3]) / p.featureScale[i % 3];
    const SBKmodel direct =
        TrainSequential(TrainingData{scaled.data(), d.rows, 3, d.y.data()}, sequentialOf(s, Task::Regression));
    ASSERT_EQ(p.models.size(), 1u);
    const SBKmodel& m = p.models[0];
    expectSameModel(m, direct);
    const auto at = std::find(m.linearFeatures.begin(), m.linearFeatures.end(), 1u);
    ASSERT_NE(at, m.linearFeatures.end());
    EXPECT_EQ(std::find(m.linearFeatures.begin(), m.linearFeatures.end(), 2u), m.linearFeatures.end());
    const std::vector<double> slopes = p.LinearCoefficients();
    ASSERT_EQ(slopes.size(), 3u);
    EXPECT_TRUE(sameBits(slopes[1], m.linearWeights[at - m.linearFeatures.begin()] / p.featureScale[1]));
    EXPECT_GT(slopes[1], 0.0);  // the target rises with it (30 per unit; the kernels take part)
    EXPECT_EQ(slopes[2], 0.0);
    EXPECT_THROW(p.LinearCoefficients(1), SBKerror);

    std::ostringstream file;
    p.Write(file);
    EXPECT_NE(file.str().find("\nlinear_terms "), std::string::npos);
    std::istringstream in(file.str());
    const Predictor back = Predictor::Read(in, "p.txt");
    expectSameModel(back.models[0], m);
    const Data fresh = unevenFeatures(50, 12);
    std::vector<double> a(2 * fresh.rows), b(2 * fresh.rows);
    p.PredictRegression(fresh.x.data(), fresh.rows, a.data(), a.data() + fresh.rows);
    back.PredictRegression(fresh.x.data(), fresh.rows, b.data(), b.data() + fresh.rows);
    EXPECT_TRUE(sameBits(a, b));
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
    p.PredictClassification(fresh.x.data(), fresh.rows, proba.data(), label.data(), VarianceForm::Plain);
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
        p.PredictClassification(fresh.x.data(), fresh.rows, proba.data(), label.data(), VarianceForm::Plain);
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

} // namespace
