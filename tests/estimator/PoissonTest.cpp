// Poisson predictors: the rate and the spread of the predictive count from
// the model's log rate, the exposure, the predictor file; the checks of a
// Poisson fit; and fits of counts from a known rate.
#include "EstimatorFixtures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sbk/model/TaskTable.h"

namespace {

// A Poisson predictor of one feature by hand: a bias and two gauss vectors,
// a posterior covariance that is positive definite.
Predictor handPredictor(bool standardize)
{
    SBKmodel m;
    m.task = Task::Poisson;
    m.kernel = KernelFunction("gauss", 0.8, 1.0);
    m.bias = true;
    m.biasWeight = 0.7;
    m.dimension = 1;
    m.vectors = {-1.0, 1.5};
    m.weights = {0.9, -0.4};
    m.indices = {0, 3};
    m.alphas = {0.01, 2.0, 3.0};
    m.covariance = {0.04, 0.01, 0.0, 0.01, 0.09, 0.02, 0.0, 0.02, 0.16};
    m.noisePrecision = 0.0;
    m.method = "fast";
    m.trainingSize = 5;
    Predictor p;
    p.task = Task::Poisson;
    p.width = 0.8;
    p.models.push_back(m);
    if (standardize) {
        p.featureMean = {0.25};
        p.featureScale = {2.0};
    }
    p.Validate();
    return p;
}

// A feature grid across and beyond the vectors.
std::vector<double> grid()
{
    std::vector<double> x;
    for (int i = -30; i <= 30; ++i)
        x.push_back(0.2 * i);
    return x;
}

// Counts from the rate exp(1 + sin x) times an exposure, x uniform in [-3, 3]
// (Knuth's method for the Poisson draws).
struct Counts {
    std::vector<double> x, y, logExposure, rate;
};
Counts poissonCounts(uint32_t n, uint64_t seed, bool exposed)
{
    Random random(seed);
    Counts c;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = -3.0 + 6.0 * random.uniform();
        const double e = exposed ? 0.5 + 3.0 * random.uniform() : 1.0;
        const double mu = e * std::exp(1.0 + std::sin(x));
        const double limit = std::exp(-mu);
        double product = random.uniform();
        double k = 0.0;
        while (product > limit) {
            product *= random.uniform();
            k += 1.0;
        }
        c.x.push_back(x);
        c.y.push_back(k);
        c.logExposure.push_back(std::log(e));
        c.rate.push_back(std::exp(1.0 + std::sin(x)));
    }
    return c;
}

// The rate is the model's moderated rate at each (scaled) sample, the
// log rate and its variance those of the model, the exposure a factor;
// the spread of the count reduces to the Poisson one where the rate is
// certain.
TEST(PoissonPredictorTest, RatesAreTheModelsMeanRateTimesTheExposure)
{
    for (bool standardize : {false, true}) {
        SCOPED_TRACE(standardize ? "standardized" : "raw");
        const Predictor p = handPredictor(standardize);
        const std::vector<double> x = grid();
        const std::size_t n = x.size();
        std::vector<double> rate(n), sd(n), f(n), v(n);
        p.PredictPoisson(x.data(), n, rate.data(), sd.data());
        p.PredictLogRate(x.data(), n, f.data(), v.data());
        std::vector<double> expectedRate(n), expectedF(n), expectedV(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double seen = standardize ? (x[i] - 0.25) / 2.0 : x[i];
            expectedF[i] = p.models[0].Mean(&seen);
            expectedV[i] = p.models[0].Variance(&seen);
            expectedRate[i] = p.models[0].Rate(&seen, true);
        }
        EXPECT_TRUE(sameBits(f, expectedF));
        EXPECT_TRUE(sameBits(v, expectedV));
        EXPECT_TRUE(sameBits(rate, expectedRate));
        for (std::size_t i = 0; i < n; ++i) {
            // The count's variance: the rate (Poisson) plus the rate's own
            // variance over the posterior, (e^v - 1) rate^2 (lognormal).
            EXPECT_GT(sd[i] * sd[i], rate[i]);
            EXPECT_NEAR(sd[i] * sd[i] - rate[i], std::expm1(v[i]) * rate[i] * rate[i], 1e-12 * sd[i] * sd[i]);
        }

        const std::vector<double> exposure = {0.5, 1.0, 4.0};
        for (double e : exposure) {
            const std::vector<double> offsets(n, std::log(e));
            std::vector<double> counts(n), fe(n);
            p.PredictPoisson(x.data(), n, counts.data(), nullptr, offsets.data());
            p.PredictLogRate(x.data(), n, fe.data(), nullptr, offsets.data());
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_NEAR(counts[i], e * rate[i], 1e-13 * e * rate[i]);
                EXPECT_TRUE(sameBits(fe[i], f[i] + std::log(e)));
            }
        }
    }

    // Without posterior spread the count is Poisson: variance = mean.
    Predictor certain = handPredictor(false);
    std::fill(certain.models[0].covariance.begin(), certain.models[0].covariance.end(), 0.0);
    const std::vector<double> x = grid();
    std::vector<double> rate(x.size()), sd(x.size());
    certain.PredictPoisson(x.data(), x.size(), rate.data(), sd.data());
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_TRUE(sameBits(sd[i], std::sqrt(rate[i])));
}

// The standard deviation of the count against its value by hand from the
// model's weights and covariance: the log rate f = w.b and its variance
// v = b' Sigma b over the basis b = (1, k(x, -1), k(x, 1.5)), k(x, c) =
// exp(-(x - c)^2 / 0.64), the mean m = exp(f + v / 2) and the count's
// variance phi m + (e^v - 1) m^2: the dispersion widens the count's part
// only, the rate stays the same bits.
TEST(PoissonPredictorTest, TheDispersionScalesTheCountsPartOfTheSpread)
{
    const std::vector<double> x = grid();
    const std::size_t n = x.size();
    const Predictor poisson = handPredictor(false);
    std::vector<double> poissonRate(n);
    poisson.PredictPoisson(x.data(), n, poissonRate.data());
    for (double phi : {1.0, 2.5, 40.0}) {
        SCOPED_TRACE(phi);
        Predictor p = handPredictor(false);
        p.dispersion = phi;
        p.Validate();
        std::vector<double> rate(n), sd(n);
        p.PredictPoisson(x.data(), n, rate.data(), sd.data());
        EXPECT_TRUE(sameBits(rate, poissonRate));
        const SBKmodel& m = p.models[0];
        for (std::size_t i = 0; i < n; ++i) {
            const double b[3] = {1.0, std::exp(-(x[i] + 1.0) * (x[i] + 1.0) / 0.64),
                                 std::exp(-(x[i] - 1.5) * (x[i] - 1.5) / 0.64)};
            const double f = m.biasWeight * b[0] + m.weights[0] * b[1] + m.weights[1] * b[2];
            double v = 0.0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    v += b[r] * m.covariance[3 * r + c] * b[c];
            const double mean = std::exp(f + v / 2.0);
            EXPECT_NEAR(rate[i], mean, 1e-13 * mean);
            const double expected = std::sqrt(phi * mean + std::expm1(v) * mean * mean);
            EXPECT_NEAR(sd[i], expected, 1e-12 * expected) << "x = " << x[i];
        }
    }
}

// The predictor file records the task; read back, the predictor predicts
// the same bits. A Poisson predictor holds no classes and one model.
TEST(PoissonPredictorTest, PredictorFileRoundTripAndParts)
{
    const Predictor p = handPredictor(true);
    const std::string text = textOf(p);
    EXPECT_NE(text.find("\ntask poisson\n"), std::string::npos) << text;
    std::istringstream in(text);
    const Predictor back = Predictor::Read(in, "counts.sbk");
    EXPECT_EQ(back.task, Task::Poisson);
    EXPECT_EQ(textOf(back), text);
    const std::vector<double> x = grid();
    std::vector<double> a(x.size()), b(x.size()), sa(x.size()), sb(x.size());
    p.PredictPoisson(x.data(), x.size(), a.data(), sa.data());
    back.PredictPoisson(x.data(), x.size(), b.data(), sb.data());
    EXPECT_TRUE(sameBits(a, b));
    EXPECT_TRUE(sameBits(sa, sb));

    // A dispersion of 1 has no line; another is one line after the task,
    // read back to the same bits, and Validate keeps it to Poisson and to
    // finite values of 1 or more.
    EXPECT_EQ(text.find("dispersion"), std::string::npos);
    Predictor dispersed = p;
    dispersed.dispersion = 1.0 + 1.0 / 3.0;
    const std::string dispersedText = textOf(dispersed);
    EXPECT_EQ(dispersedText.rfind("sbk-predictor 2\ntask poisson\ndispersion ", 0), 0u) << dispersedText;
    std::istringstream dispersedIn(dispersedText);
    const Predictor dispersedBack = Predictor::Read(dispersedIn, "counts.sbk");
    EXPECT_TRUE(sameBits(dispersedBack.dispersion, dispersed.dispersion));
    EXPECT_EQ(textOf(dispersedBack), dispersedText);
    for (double bad : {0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        Predictor wrong = p;
        wrong.dispersion = bad;
        EXPECT_ERROR_MATCHES(wrong.Validate(), "^the predictor's dispersion must be finite and 1 or more, not ");
    }

    Predictor classes = p;
    classes.classes = {"0", "1"};
    EXPECT_EQ(errorOf([&] { classes.Validate(); }), "a poisson predictor has no classes, this one has 2");
    Predictor two = p;
    two.models.push_back(two.models[0]);
    EXPECT_EQ(errorOf([&] { two.Validate(); }), "a poisson predictor has one model, this one has 2");
    Predictor mixed = p;
    mixed.models[0].task = Task::Regression;
    mixed.models[0].noisePrecision = 4.0;
    EXPECT_EQ(errorOf([&] { mixed.Validate(); }), "model 0 is a regression model in a poisson predictor");
    std::string wrongCount = text;
    wrongCount.replace(wrongCount.find("\nmodels 1\n"), 10, "\nmodels 2\n");
    std::istringstream bad(wrongCount);
    EXPECT_ERROR_MATCHES(Predictor::Read(bad, "counts.sbk"),
                         "^counts\\.sbk:[0-9]+: expected \"models 1\" \\(a poisson predictor has one model\\)");
    std::string unknown = text;
    unknown.replace(unknown.find("task poisson"), 12, "task counts");
    std::istringstream other(unknown);
    EXPECT_EQ(errorOf([&] { Predictor::Read(other, "counts.sbk"); }),
              "counts.sbk:2: expected \"task regression\", \"task classification\" or \"task poisson\"");

    // Bad dispersion lines, each named by its line.
    const std::vector<std::string> lines = sbk::testsupport::linesOf(text);
    ASSERT_EQ(lines[1], "task poisson");
    struct Case {
        const char* version;
        const char* task;
        const char* line;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1", "poisson", "dispersion 2",
         "counts.sbk:3: expected \"scaling 0|1\", found key \"dispersion\" out of place (the keys must come in the "
         "documented order)"},
        {"2", "poisson", "dispersion 1", "counts.sbk:3: the dispersion must be more than 1 (a dispersion of 1 has no "
                                         "line), not 1"},
        {"2", "poisson", "dispersion 0.25", "counts.sbk:3: the dispersion must be more than 1 (a dispersion of 1 has "
                                            "no line), not 0.25"},
        {"2", "poisson", "dispersion inf",
         "counts.sbk:3: expected \"dispersion <number>\": \"inf\" is not a finite number"},
        {"2", "poisson", "dispersion x", "counts.sbk:3: expected \"dispersion <number>\": \"x\" is not a number"},
        {"2", "poisson", "dispersion", "counts.sbk:3: expected \"dispersion <number>\", found no value"},
        {"2", "regression", "dispersion 2",
         "counts.sbk:3: a dispersion belongs to a poisson predictor, not to a regression one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> changed = lines;
        changed[0] = std::string("sbk-predictor ") + c.version;
        changed[1] = std::string("task ") + c.task;
        changed.insert(changed.begin() + 2, c.line);
        std::string file;
        for (const std::string& l : changed)
            file += l + "\n";
        std::istringstream in(file);
        EXPECT_EQ(errorOf([&] { Predictor::Read(in, "counts.sbk"); }), c.expected);
    }

    // The other tasks' predictions refuse it, and it refuses theirs.
    std::vector<double> mean(1), proba(2);
    EXPECT_ERROR_MATCHES(p.PredictRegression(x.data(), 1, mean.data()), "regression predictor");
    EXPECT_ERROR_MATCHES(p.PredictClassification(x.data(), 1, proba.data()), "classification predictor");
    Predictor regression = p;
    regression.task = Task::Regression;
    EXPECT_ERROR_MATCHES(regression.PredictPoisson(x.data(), 1, mean.data()), "needs a poisson predictor");
}

// Counts must be whole numbers 0 or more and exposures positive; em and
// feature widths have no Poisson form. Each refused before training.
TEST(PoissonFitTest, BadCountsExposuresAndSettingsAreRefused)
{
    const Counts c = poissonCounts(20, 3, false);
    FitSettings s;
    s.task = Task::Poisson;
    struct Case {
        double count;
        std::string message;
    };
    const std::vector<Case> cases = {
        {-1.0, "the target of sample 5 is -1: poisson targets are counts, whole numbers 0 or more"},
        {2.5, "the target of sample 5 is 2.5: poisson targets are counts, whole numbers 0 or more"},
        {std::nan(""), "the target of sample 5 is nan: poisson targets are counts, whole numbers 0 or more"},
        {HUGE_VAL, "the target of sample 5 is inf: poisson targets are counts, whole numbers 0 or more"},
    };
    for (const Case& k : cases) {
        std::vector<double> y = c.y;
        y[4] = k.count;
        EXPECT_EQ(errorOf([&] { FitPoisson(c.x.data(), 20, 1, y.data(), s); }), k.message);
    }
    std::vector<double> offsets = c.logExposure;
    offsets[2] = -HUGE_VAL;  // the log of exposure 0
    EXPECT_EQ(errorOf([&] { FitPoisson(c.x.data(), 20, 1, c.y.data(), s, nullptr, offsets.data()); }),
              "the log exposure of sample 3 is -inf: the exposures must be positive and finite");
    const std::vector<double> zeros(20, 0.0);
    EXPECT_ERROR_MATCHES(FitPoisson(c.x.data(), 20, 1, zeros.data(), s), "^every count is 0");

    FitSettings em = s;
    em.method = Method::EM;
    try {
        FitPoisson(c.x.data(), 20, 1, c.y.data(), em);
        ADD_FAILURE() << "em accepted";
    } catch (const SBKerror& e) {
        EXPECT_EQ(e.Field(), "method");
        EXPECT_EQ(std::string(e.what()), "method em has no machine for the poisson task; use method fast");
    }
    FitSettings ard = s;
    ard.widthSearch = WidthSearch::Evidence;
    ard.featureWidths = true;
    EXPECT_EQ(errorOf([&] { CheckFitSettings(ard); }), "one width per feature is not learned for the poisson task");
    FitSettings regression;
    EXPECT_ERROR_MATCHES(FitPoisson(c.x.data(), 20, 1, c.y.data(), regression), "needs settings for the poisson task");
}

// Counts of a smooth rate: the evidence search finds a sparse model whose
// rate follows the true one; with exposures the model learns the rate per
// unit exposure.
TEST(PoissonFitTest, FitsTheRateOfCountsWithAndWithoutExposure)
{
    for (bool exposed : {false, true}) {
        SCOPED_TRACE(exposed ? "exposures" : "no exposures");
        const Counts c = poissonCounts(300, exposed ? 12 : 11, exposed);
        FitSettings s;
        s.task = Task::Poisson;
        s.widthSearch = WidthSearch::Evidence;
        const Predictor p = FitPoisson(c.x.data(), 300, 1, c.y.data(), s, nullptr,
                                       exposed ? c.logExposure.data() : nullptr);
        EXPECT_EQ(p.task, Task::Poisson);
        EXPECT_LT(p.models[0].Count(), 30u);
        std::vector<double> rate(300);
        p.PredictPoisson(c.x.data(), 300, rate.data());
        double error = 0.0;
        for (uint32_t i = 0; i < 300; ++i)
            error += std::fabs(rate[i] - c.rate[i]) / c.rate[i];
        EXPECT_LT(error / 300, 0.15);
    }
}

// Overdispersed counts of 42 subjects over four periods (a baseline count,
// an age, a treatment flag, the period and a flag of the last one, as in a
// trial of seizure counts), drawn with the seed: five features per row.
struct TrialCounts {
    std::vector<double> x, y;
};

TrialCounts trialCounts(uint64_t seed)
{
    Random random(seed);
    TrialCounts c;
    for (int subject = 0; subject < 42; ++subject) {
        const double base = std::round(std::exp(3.0 + 0.8 * random.normal()));
        const double age = std::round(18.0 + 24.0 * random.uniform());
        const double treated = random.uniform() < 0.5 ? 1.0 : 0.0;
        for (int period = 1; period <= 4; ++period) {
            const double last = period == 4 ? 1.0 : 0.0;
            const double mean = std::exp(-1.5 + 0.9 * std::log(base) - 0.3 * treated + 0.3 * std::log(age) -
                                         0.15 * last);
            // A gamma(2, 1/2) spread of the rate, then a Poisson count
            // (Knuth's product of uniforms).
            const double spread =
                0.5 * (-std::log(1.0 - random.uniform()) - std::log(1.0 - random.uniform()));
            const double limit = std::exp(-mean * spread);
            double count = 0.0, product = random.uniform();
            while (product > limit) {
                count += 1.0;
                product *= random.uniform();
            }
            c.x.insert(c.x.end(), {base, age, treated, static_cast<double>(period), last});
            c.y.push_back(count);
        }
    }
    return c;
}

// Standardized trial counts at widths that make the kernels nearly
// dependent, where a refresh after the surrogate's steps broke down: once
// with a log marginal likelihood that was not a number (training kept that
// state, and the fit failed with "numbers that are not finite"), once with
// a mode search whose Hessian was not positive definite in floating point
// (the fit failed with that). Both now go back to the last good refresh,
// refusing what was added since, and end converged.
TEST(PoissonFitTest, ARefreshThatBreaksDownGoesBack)
{
    const struct {
        uint64_t seed;
        double width;
        const char* what;
    } cases[] = {{25, 8.0, "evidence not a number"}, {20, 12.0, "Hessian not positive definite"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TrialCounts counts = trialCounts(c.seed);
        FitSettings s;
        s.task = Task::Poisson;
        s.width = c.width;
        s.standardize = true;
        const Predictor p = FitPoisson(counts.x.data(), 168, 5, counts.y.data(), s);
        ASSERT_EQ(p.models.size(), 1u);
        EXPECT_TRUE(p.models[0].converged);
        EXPECT_TRUE(std::isfinite(p.models[0].logMarginalLikelihood));
        std::vector<double> rate(168);
        p.PredictPoisson(counts.x.data(), 168, rate.data());
        for (double r : rate)
            EXPECT_TRUE(std::isfinite(r) && r > 0.0);
    }
}

// Cross-validation scores a width by the mean Poisson deviance of each
// held-out count at its exposure; with one fold per sample every fold is
// one row, and the score is the mean over the rows of the deviance of the
// predictor fitted without that row.
TEST(PoissonFitTest, CrossValidationScoresTheHeldOutDeviance)
{
    const uint32_t n = 24;
    const Counts c = poissonCounts(n, 5, true);
    FitSettings s;
    s.task = Task::Poisson;
    s.widthSearch = WidthSearch::CrossValidation;
    s.folds = n;
    s.widthGrid = {1.5};
    const Predictor p = FitPoisson(c.x.data(), n, 1, c.y.data(), s, nullptr, c.logExposure.data());
    ASSERT_EQ(p.searchScores.size(), 1u);

    FitSettings one = s;
    one.widthSearch = WidthSearch::None;
    one.widthGrid.clear();
    one.width = 1.5;
    const TaskEntry& task = taskEntry(Task::Poisson);
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<double> x, y, o;
        for (uint32_t j = 0; j < n; ++j)
            if (j != i) {
                x.push_back(c.x[j]);
                y.push_back(c.y[j]);
                o.push_back(c.logExposure[j]);
            }
        const Predictor without = FitPoisson(x.data(), n - 1, 1, y.data(), one, nullptr, o.data());
        double rate = 0.0;
        without.PredictPoisson(&c.x[i], 1, &rate, nullptr, &c.logExposure[i]);
        sum += task.validationLoss(c.y[i], rate);
    }
    EXPECT_TRUE(sameBits(p.searchScores[0], sum / n)) << bitsOf(p.searchScores[0]) << " " << bitsOf(sum / n);
}

} // namespace
