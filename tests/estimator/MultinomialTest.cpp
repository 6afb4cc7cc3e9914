// Multinomial classes through the estimator: the fit is the trainer's
// softmax model, its probabilities (plain and augmented), the width
// searches, the predictor file and its checks, and the same bytes on any
// thread count.
#include "EstimatorFixtures.h"

#include <Eigen/Dense>

#include <fstream>

#include "sbk/base/Parallel.h"
#include "sbk/estimator/Candidates.h"
#include "sbk/sequential/KernelDesign.h"
#include "sbk/sequential/MultinomialTrainer.h"

namespace {

const std::vector<std::string> kLabels = {"red", "green", "blue"};

FitSettings multinomialSettings()
{
    FitSettings s;
    s.task = Task::Classification;
    s.multiclass = Multiclass::Multinomial;
    s.width = 0.8;
    return s;
}

std::string modelText(const MultinomialModel& m)
{
    std::ostringstream out;
    m.Write(out);
    return out.str();
}

// The rows as the predictor's models see them.
std::vector<double> scaled(const Predictor& p, const std::vector<double>& x)
{
    std::vector<double> out = x;
    const std::size_t D = p.Dimension();
    if (!p.featureMean.empty())
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = (out[i] - p.featureMean[i % D]) / p.featureScale[i % D];
    return out;
}

// The augmented class probabilities of one sample x (as the model sees
// it), recomputed densely: class k's posterior precision over the kept
// basis functions and one more centred on x, H = [Phi phi*]^T W_k [Phi phi*]
// + diag(alphas, alpha*), W_k = p_k (1 - p_k) at the inputs, alpha* the
// inverse of the mean 1 / alpha of the relevance vectors; var_k =
// [phi(x) k(x, x)] H^-1 [phi(x) k(x, x)]^T moderates score k.
std::vector<double> denseAugmented(const MultinomialModel& m, const std::vector<double>& inputs, const double* x)
{
    const uint32_t K = m.classes, D = m.dimension, M = m.Count(), B = m.BasisCount();
    const uint32_t o = m.bias ? 1u : 0u;
    const std::size_t N = inputs.size() / D;
    auto basis = [&](const double* at, Eigen::VectorXd& row) {
        row.resize(B + 1);
        if (m.bias)
            row[0] = 1.0;
        for (uint32_t j = 0; j < M; ++j)
            row[o + j] = m.kernel(at, m.vectors.data() + std::size_t(j) * D, D);
        row[B] = m.kernel(at, x, D);
    };
    double inverse = 0.0;
    for (uint32_t j = 0; j < M; ++j)
        inverse += 1.0 / m.alphas[o + j];
    const double alphaStar = M / inverse;
    std::vector<double> f(K);
    m.Scores(x, f.data());
    std::vector<double> p(K);
    Eigen::VectorXd row, at;
    basis(x, at);
    for (uint32_t k = 0; k < K; ++k) {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(B + 1, B + 1);
        for (std::size_t n = 0; n < N; ++n) {
            basis(inputs.data() + n * D, row);
            m.Probabilities(inputs.data() + n * D, p.data());
            H += p[k] * (1.0 - p[k]) * row * row.transpose();
        }
        for (uint32_t b = 0; b < B; ++b)
            H(b, b) += m.alphas[b];
        H(B, B) += alphaStar;
        const double var = at.dot(H.ldlt().solve(at));
        f[k] = f[k] / std::sqrt(1.0 + 3.14159265358979323846 * var / 8.0);
    }
    double top = *std::max_element(f.begin(), f.end()), sum = 0.0;
    for (double& v : f)
        sum += (v = std::exp(v - top));
    for (double& v : f)
        v /= sum;
    return f;
}

// The fit is the trainer's model on the scaled rows (over the candidate
// centres and with the sample weights when given); its plain probabilities
// are the model's moderated ones, bit for bit; the augmented ones agree
// with a dense recomputation; both sum to 1.
TEST(MultinomialFitTest, IsTheTrainersModelAndItsProbabilities)
{
    const Data d = mixture(90, 3, 5);
    struct Case {
        const char* name;
        bool standardize;
        uint32_t candidates;
        bool weighted;
    };
    // With sample weights the model's covariances hold the weighted
    // curvature, which the predictor (keeping no weights) cannot add to:
    // the dense recomputation is left out there.
    const Case cases[] = {
        {"raw", false, 0, false},
        {"standardized, 40 candidates", true, 40, false},
        {"weighted", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitSettings s = multinomialSettings();
        s.standardize = c.standardize;
        s.candidates = c.candidates;
        s.seed = 3;
        std::vector<double> weights;
        for (uint32_t i = 0; i < d.rows; ++i)
            weights.push_back(1.0 + (i % 4) * 0.5);
        const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), kLabels, s,
                                              c.weighted ? weights.data() : nullptr);
        ASSERT_EQ(p.multiclass, Multiclass::Multinomial);
        EXPECT_TRUE(p.models.empty());
        ASSERT_EQ(p.multinomial.classes, 3u);

        const std::vector<double> x = scaled(p, d.x);
        std::vector<double> classes(d.label.begin(), d.label.end());
        TrainingData data{x.data(), d.rows, 2, classes.data()};
        data.weights = c.weighted ? weights.data() : nullptr;
        MultinomialSettings q;
        q.width = s.width;
        const MultinomialModel direct =
            c.candidates == 0
                ? TrainMultinomial(data, 3, q)
                : TrainMultinomial(data, 3, q,
                                   KernelDesign(x.data(), d.rows, 2, KernelFunction("gauss", s.width), true,
                                                q.memoryBudget, ChooseCentres(x.data(), d.rows, 2, c.candidates, 3)));
        EXPECT_EQ(modelText(p.multinomial), modelText(direct));

        const Data fresh = mixture(120, 3, 6);
        const std::vector<double> seen = scaled(p, fresh.x);
        std::vector<double> plain(3 * fresh.rows), expected(3 * fresh.rows), augmented(3 * fresh.rows);
        std::vector<uint32_t> label(fresh.rows);
        p.PredictClassification(fresh.x.data(), fresh.rows, plain.data(), label.data(), VarianceForm::Plain);
        direct.Predict(seen.data(), fresh.rows, expected.data(), true);
        EXPECT_TRUE(sameBits(plain, expected));
        p.PredictClassification(fresh.x.data(), fresh.rows, augmented.data(), nullptr, VarianceForm::Augmented);
        uint32_t right = 0;
        for (uint32_t i = 0; i < fresh.rows; ++i) {
            const double* a = &plain[3 * i];
            const double* b = &augmented[3 * i];
            EXPECT_NEAR(a[0] + a[1] + a[2], 1.0, 1e-12);
            EXPECT_NEAR(b[0] + b[1] + b[2], 1.0, 1e-12);
            EXPECT_EQ(label[i], uint32_t(std::max_element(a, a + 3) - a));
            right += label[i] == fresh.label[i] ? 1 : 0;
        }
        EXPECT_GT(right, 0.9 * fresh.rows);
        for (uint32_t i = 0; i < fresh.rows && !c.weighted; i += 17) {
            const std::vector<double> dense = denseAugmented(p.multinomial, p.inputs, &seen[2 * i]);
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_NEAR(augmented[3 * i + k], dense[k], 1e-9) << "sample " << i << ", class " << k;
        }
    }
}

// Both width searches keep the softmax model of the width they choose,
// the trainer's model at that width; evidence scores a width by its log
// marginal likelihood less an Occam factor that never rewards.
TEST(MultinomialFitTest, WidthSearchesKeepTheModelOfTheChosenWidth)
{
    const Data d = mixture(60, 3, 9);
    for (WidthSearch search : {WidthSearch::Evidence, WidthSearch::CrossValidation}) {
        SCOPED_TRACE(search == WidthSearch::Evidence ? "evidence" : "cross-validation");
        FitSettings s = multinomialSettings();
        s.widthSearch = search;
        s.widthGrid = {0.4, 0.8, 1.6};
        s.folds = 3;
        const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), kLabels, s);
        ASSERT_FALSE(p.searchedWidths.empty());
        std::vector<double> classes(d.label.begin(), d.label.end());
        MultinomialSettings q;
        q.width = p.width;
        const MultinomialModel direct = TrainMultinomial(TrainingData{d.x.data(), d.rows, 2, classes.data()}, 3, q);
        EXPECT_EQ(modelText(p.multinomial), modelText(direct));
        if (search == WidthSearch::Evidence) {
            const auto at = std::find(p.searchedWidths.begin(), p.searchedWidths.end(), p.width);
            ASSERT_NE(at, p.searchedWidths.end());
            EXPECT_LE(p.searchScores[at - p.searchedWidths.begin()], direct.logMarginalLikelihood);
        }
    }
}

// The parts of a multinomial predictor must agree, and the file refuses
// what does not fit one.
TEST(MultinomialFitTest, PredictorChecksAndMalformedFiles)
{
    const Data d = mixture(45, 3, 11);
    FitSettings s = multinomialSettings();
    Predictor good = FitClassification(d.x.data(), d.rows, 2, d.label.data(), kLabels, s);
    good.inputs.clear();
    ASSERT_NO_THROW(good.Validate());
    struct Check {
        const char* name;
        std::function<void(Predictor&)> change;
        const char* pattern;
    };
    const Check checks[] = {
        {"classes", [](Predictor& p) { p.classes.pop_back(); },
         "^the multinomial model has 3 classes, the predictor 2$"},
        {"width", [](Predictor& p) { p.width = 0.25; },
         "^the multinomial model has kernel width 0.8, the predictor's width is 0.25$"},
        {"models too", [&](Predictor& p) { p.models.push_back(SBKmodel()); },
         "^a multinomial predictor holds its one softmax model only, this one has 1 more$"},
        {"task", [](Predictor& p) { p.task = Task::Regression; p.classes.clear(); },
         "^a regression predictor has no multinomial model$"},
        {"model", [](Predictor& p) { p.multinomial.biasWeights.pop_back(); }, "^the multinomial model: "},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.name);
        Predictor p = good;
        c.change(p);
        EXPECT_ERROR_MATCHES(p.Validate(), c.pattern);
        EXPECT_ERROR_MATCHES(textOf(p), c.pattern);
    }

    const std::string text = textOf(good);
    ASSERT_EQ(text.rfind("sbk-predictor 2\ntask classification\nclasses 3 red green blue\nmulticlass multinomial\n"
                         "scaling 0\nwidth 0.8\nwidth_search none\nsearched 0\nmodels 1\nsbk-model 1\n"
                         "task multinomial\n",
                         0),
              0u)
        << text;
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Bad {
        const char* name;
        std::string text;
        const char* message;
    };
    const Bad bad[] = {
        {"ovr written", replaced("multiclass multinomial", "multiclass ovr"),
         "^p.txt:4: expected \"multiclass multinomial\" \\(one-vs-rest classes have no multiclass line\\), found "
         "\"multiclass ovr\"$"},
        {"models 3", replaced("models 1", "models 3"),
         "^p.txt:9: expected \"models 1\" \\(the classes share one multinomial model\\), found \"models 3\"$"},
        {"one-vs-rest block", replaced("task multinomial", "task classification"),
         "^p.txt:11: expected \"task multinomial\", found \"task classification\""},
        {"line out of place", replaced("classes 3 red green blue\nmulticlass multinomial\n",
                                       "multiclass multinomial\nclasses 3 red green blue\n"),
         "^p.txt:3: "},
        {"version 1", replaced("sbk-predictor 2", "sbk-predictor 1"), "^p.txt:4: "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        std::istringstream in(b.text);
        EXPECT_ERROR_MATCHES(Predictor::Read(in, "p.txt"), b.message);
    }
}

// Predictor files written before multinomial classes existed read back and
// are written to the same bytes.
TEST(MultinomialFitTest, OlderPredictorFilesKeepTheirBytes)
{
    const std::string folder = std::string(SBK_SOURCE_DIR) + "/fuzz/corpus/predictor_file/";
    for (const char* name : {"sin-regression.predictor", "sin-standardized-evidence.predictor",
                             "vorpel-two-classes.predictor", "vorpel-three-classes-cv.predictor"}) {
        SCOPED_TRACE(name);
        const std::string bytes = readFile(folder + name);
        std::istringstream in(bytes);
        const Predictor p = Predictor::Read(in, name);
        EXPECT_EQ(p.multiclass, Multiclass::OneVsRest);
        const std::string again = textOf(p);
        ASSERT_EQ(again.size(), bytes.size());
        EXPECT_EQ(std::memcmp(again.data(), bytes.data(), bytes.size()), 0);
    }
}

// The predictor file of a multinomial fit with a width search and a subset
// of centres, and its augmented probabilities, are the same bytes on 1 and
// 7 threads.
TEST(MultinomialFitTest, SameBytesOnAnyThreadCount)
{
    const Data d = mixture(80, 3, 13);
    FitSettings s = multinomialSettings();
    s.widthSearch = WidthSearch::Evidence;
    s.standardize = true;
    s.candidates = 50;
    s.seed = 4;
    std::string first;
    std::vector<double> firstProba;
    for (unsigned threads : {1u, 7u}) {
        SCOPED_TRACE(threads);
        ThreadCountScope scope(threads);
        const Predictor p = FitClassification(d.x.data(), d.rows, 2, d.label.data(), kLabels, s);
        std::vector<double> proba(3 * d.rows);
        p.PredictClassification(d.x.data(), d.rows, proba.data());
        if (first.empty()) {
            first = textOf(p);
            firstProba = proba;
            continue;
        }
        const std::string text = textOf(p);
        ASSERT_EQ(text.size(), first.size());
        EXPECT_EQ(std::memcmp(text.data(), first.data(), text.size()), 0);
        EXPECT_TRUE(sameBits(proba, firstProba));
    }
}

} // namespace
