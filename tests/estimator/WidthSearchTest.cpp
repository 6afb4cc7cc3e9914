// The width searches: the default grid, the search by evidence,
// cross-validation, failing widths, and the warnings of a fit.
#include <regex>

#include "estimator/EstimatorFixtures.h"

namespace {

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

// A regression fold whose other folds' targets are all one value has that
// value for its model, at every width (a trainer would find nothing to
// fit); the search says which fold, and still chooses among the widths.
TEST(EstimatorSearchTest, CrossValidationFoldOfEqualTargetsIsScoredByTheConstant)
{
    Data d = noisySinc(12, 5);
    d.y.assign(d.rows, 0.0);
    d.y[5] = 1.0;  // every fold but the one holding sample 6 trains on zeros
    FitSettings s;
    s.widthSearch = WidthSearch::CrossValidation;
    s.widthGrid = {0.5, 2, 8};
    s.folds = 4;
    const Predictor p = FitRegression(d.x.data(), d.rows, 1, d.y.data(), s);
    ASSERT_EQ(p.searchScores.size(), 3u);
    ASSERT_EQ(p.searchNotes.size(), 1u);
    EXPECT_TRUE(std::regex_match(p.searchNotes[0], std::regex("fold [1-4] of 4: the targets of the other folds "
                                                               "are all one value, which predicted the fold's "
                                                               "samples at every width")))
        << p.searchNotes[0];
    // That fold's rows add (0 - 1)^2 = 1 and (0 - 0)^2 to every width's sum.
    for (double score : p.searchScores)
        EXPECT_GE(score, 1.0 / 12.0);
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

// Leave-one-out: each fold holds one row, and the score is the mean log
// loss of the probability that the predictor fitted without that row
// gives its class, as predictions give it by default (with the augmented
// variance): two classes, one-vs-rest and the softmax over three.
TEST(EstimatorSearchTest, CrossValidationScoresTheHeldOutProbabilities)
{
    struct Case {
        uint32_t classes;
        Multiclass multiclass;
    };
    for (const Case& c : {Case{2, Multiclass::OneVsRest}, Case{3, Multiclass::OneVsRest},
                          Case{3, Multiclass::Multinomial}}) {
        SCOPED_TRACE(std::to_string(c.classes) + " classes, " + MulticlassName(c.multiclass));
        const Data d = mixture(30, c.classes, 81);
        std::vector<std::string> names;
        for (uint32_t k = 0; k < c.classes; ++k)
            names.push_back(std::string(1, char('a' + k)));
        FitSettings s;
        s.task = Task::Classification;
        s.multiclass = c.multiclass;
        s.widthSearch = WidthSearch::CrossValidation;
        s.folds = d.rows;
        s.widthGrid = {1.0};
        const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), names, s);
        ASSERT_EQ(p.searchScores.size(), 1u);

        FitSettings one = s;
        one.widthSearch = WidthSearch::None;
        one.widthGrid.clear();
        one.width = 1.0;
        const TaskEntry& task = taskEntry(Task::Classification);
        double sum = 0.0, plainSum = 0.0;
        for (uint32_t i = 0; i < d.rows; ++i) {
            std::vector<double> x;
            std::vector<uint32_t> label;
            for (uint32_t j = 0; j < d.rows; ++j)
                if (j != i) {
                    x.insert(x.end(), d.x.begin() + 2 * j, d.x.begin() + 2 * j + 2);
                    label.push_back(d.label[j]);
                }
            const Predictor without = FitClassification(x.data(), d.rows - 1, 2, label.data(), names, one);
            std::vector<double> proba(c.classes), plain(c.classes);
            without.PredictClassification(&d.x[2 * i], 1, proba.data());
            without.PredictClassification(&d.x[2 * i], 1, plain.data(), nullptr, VarianceForm::Plain);
            sum += task.validationLoss(0.0, proba[d.label[i]]);
            plainSum += task.validationLoss(0.0, plain[d.label[i]]);
        }
        EXPECT_TRUE(sameBits(p.searchScores[0], sum / d.rows)) << p.searchScores[0] << " " << sum / d.rows;
        EXPECT_NE(sum, plainSum);  // the two forms differ on this set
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

} // namespace
