// Fits with sample weights: weights of 1 are no weights, rows of weight 0
// are left out before anything else, the weights reach the trainer, and
// bad weights are refused.
#include "estimator/EstimatorFixtures.h"

namespace {

// The rows of d with weight[i] > 0 and their weights.
Data keptRows(const Data& d, const std::vector<double>& weight, std::vector<double>& keptWeight)
{
    Data out;
    out.dimension = d.dimension;
    keptWeight.clear();
    for (uint32_t i = 0; i < d.rows; ++i) {
        if (!(weight[i] > 0.0))
            continue;
        out.x.insert(out.x.end(), d.x.begin() + i * d.dimension, d.x.begin() + (i + 1) * d.dimension);
        if (!d.y.empty())
            out.y.push_back(d.y[i]);
        if (!d.label.empty())
            out.label.push_back(d.label[i]);
        keptWeight.push_back(weight[i]);
        ++out.rows;
    }
    return out;
}

// Weights 0, 0.5, 1 and 1.5 in turn over the rows, from the given offset.
std::vector<double> cycleWeights(uint32_t n, uint32_t offset)
{
    std::vector<double> w(n);
    for (uint32_t i = 0; i < n; ++i)
        w[i] = 0.5 * static_cast<double>((i + offset) % 4);
    return w;
}

struct Searches {
    const char* what;
    WidthSearch search;
    bool standardize;
};
const Searches kSearches[] = {
    {"width given", WidthSearch::None, false},
    {"evidence, standardized", WidthSearch::Evidence, true},
    {"cross-validation", WidthSearch::CrossValidation, false},
};

TEST(EstimatorWeightsTest, OnesAreNoWeightsAndZerosAreLeftOut)
{
    const Data sinc = noisySinc(90, 3);
    const Data two = mixture(120, 2, 5);
    const Data three = mixture(120, 3, 6);
    const std::vector<std::string> twoClasses = {"a", "b"}, threeClasses = {"a", "b", "c"};
    for (const Searches& c : kSearches) {
        SCOPED_TRACE(c.what);
        FitSettings s;
        s.width = 2.0;
        s.widthSearch = c.search;
        s.standardize = c.standardize;
        s.folds = 3;
        // regression, two classes, three classes
        for (int task = 0; task < 3; ++task) {
            SCOPED_TRACE(task);
            const Data& d = task == 0 ? sinc : task == 1 ? two : three;
            const std::vector<std::string>& classes = task == 1 ? twoClasses : threeClasses;
            FitSettings q = s;
            q.task = task == 0 ? Task::Regression : Task::Classification;
            if (task > 0)
                q.width = 0.6;
            auto fitOf = [&](const Data& data, const double* w) {
                return task == 0 ? FitRegression(data.x.data(), data.rows, data.dimension, data.y.data(), q, w)
                                 : FitClassification(data.x.data(), data.rows, data.dimension, data.label.data(),
                                                     classes, q, w);
            };
            const std::vector<double> ones(d.rows, 1.0);
            EXPECT_EQ(textOf(fitOf(d, ones.data())), textOf(fitOf(d, nullptr)));

            // Zeros: the fit of the other rows with their weights, the
            // sample indices those of the rows given.
            const std::vector<double> w = cycleWeights(d.rows, 1);
            std::vector<double> keptW;
            const Data kept = keptRows(d, w, keptW);
            const Predictor withZeros = fitOf(d, w.data());
            Predictor without = fitOf(kept, keptW.data());
            std::vector<uint32_t> rowOf;
            for (uint32_t i = 0; i < d.rows; ++i)
                if (w[i] > 0.0)
                    rowOf.push_back(i);
            for (SBKmodel& m : without.models)
                for (uint32_t& i : m.indices)
                    i = rowOf[i];
            EXPECT_EQ(textOf(withZeros), textOf(without));
            for (const SBKmodel& m : withZeros.models)
                for (uint32_t i : m.indices)
                    EXPECT_GT(w[i], 0.0);
        }
    }
}

// The weights reach the trainer: a fit with the width given is the
// trainer's weighted model, and a weighted fit differs from the unweighted.
TEST(EstimatorWeightsTest, WeightsReachTheTrainer)
{
    const Data d = noisySinc(100, 4);
    std::vector<double> w(d.rows);
    for (uint32_t i = 0; i < d.rows; ++i)
        w[i] = 0.5 + (i % 4);
    FitSettings s;
    s.width = 2.0;
    const Predictor p = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s, w.data());
    TrainingData data{d.x.data(), d.rows, 1, d.y.data(), w.data()};
    expectSameModel(p.models[0], TrainSequential(data, sequentialOf(s, Task::Regression)));
    EXPECT_NE(textOf(p), textOf(FitRegression(d.x.data(), d.rows, 1, d.y.data(), s)));

    const Data m = mixture(100, 2, 9);
    std::vector<double> targets(m.rows), v(m.rows);
    for (uint32_t i = 0; i < m.rows; ++i) {
        targets[i] = m.label[i] == 1 ? 1.0 : 0.0;
        v[i] = m.label[i] == 1 ? 3.0 : 1.0;
    }
    FitSettings c;
    c.task = Task::Classification;
    c.width = 0.6;
    const Predictor q = FitClassification(m.x.data(), m.rows, 2, m.label.data(), {"a", "b"}, c, v.data());
    expectSameModel(q.models[0], TrainSequential(TrainingData{m.x.data(), m.rows, 2, targets.data(), v.data()},
                                                 sequentialOf(c, Task::Classification)));
}

TEST(EstimatorWeightsTest, RefusesBadWeights)
{
    const Data d = noisySinc(20, 2);
    const Data m = mixture(20, 2, 2);
    FitSettings s;
    FitSettings em;
    em.method = Method::EM;
    FitSettings c;
    c.task = Task::Classification;
    const double nan = std::nan("");
    struct Row {
        const char* what;
        std::vector<double> weights;  // sample 3 changed, the rest 1
        const FitSettings& settings;
        const char* message;
    };
    auto with = [](double v, double rest = 1.0) {
        std::vector<double> w(20, rest);
        w[2] = v;
        return w;
    };
    std::vector<double> zeros(20, 0.0);
    std::vector<double> noClassB(20, 1.0);
    for (uint32_t i = 0; i < 20; ++i)
        if (m.label[i] == 1)
            noClassB[i] = 0.0;
    const Row rows[] = {
        {"negative", with(-1.0), s, "the weight of sample 3 is -1"},
        {"nan", with(nan), s, "the weight of sample 3 is"},
        {"infinite", with(HUGE_VAL), s, "the weight of sample 3 is"},
        {"all zero", zeros, s, "every sample weight is 0"},
        {"em", with(2.0), em, "method em cannot weigh samples (sample 3 has weight 2)"},
        {"em zero", with(0.0), em, "method em"},
        {"class without weight", noClassB, c, "class \"b\" has no training sample of positive weight"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string message = errorOf([&] {
            if (r.settings.task == Task::Regression)
                FitRegression(d.x.data(), d.rows, 1, d.y.data(), r.settings, r.weights.data());
            else
                FitClassification(m.x.data(), m.rows, 2, m.label.data(), {"a", "b"}, r.settings, r.weights.data());
        });
        EXPECT_NE(message.find(r.message), std::string::npos) << message;
    }
}

} // namespace

namespace {

// Equal weights c leave every training as it was up to rounding (the noise
// precision divided by c), so the weighted mean validation loss is the
// unweighted one: a loss weighted but not divided by the weights' sum would
// be c times as large.
TEST(EstimatorWeightsTest, CrossValidationLossIsTheWeightedMean)
{
    const Data d = noisySinc(90, 8);
    FitSettings s;
    s.widthSearch = WidthSearch::CrossValidation;
    s.widthGrid = {1.0, 2.0, 4.0};
    s.folds = 3;
    const Predictor plain = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    const std::vector<double> w(d.rows, 3.0);
    const Predictor weighted = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s, w.data());
    ASSERT_EQ(weighted.searchScores.size(), plain.searchScores.size());
    for (std::size_t g = 0; g < plain.searchScores.size(); ++g)
        EXPECT_NEAR(weighted.searchScores[g], plain.searchScores[g], 1e-6 * plain.searchScores[g]);
    EXPECT_EQ(weighted.width, plain.width);
}

} // namespace
