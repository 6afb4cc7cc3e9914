// The batch form of the augmented variance: the same bits as the routine of
// one point, for any thread count.
#include "EstimatorFixtures.h"

#include <Eigen/Dense>

#include "sbk/base/Parallel.h"
#include "sbk/estimator/Fitting.h"

namespace {

// One fit to check: the settings that fitCase passes on, and whether the variance is then computed
// with or without the training inputs.
struct VarianceCase {
    const char* name;
    Task task;
    const char* kernel;
    double width;
    bool bias;
    uint32_t classes;   // 0: regression
    bool withInputs;
    bool linear = false;  // the features' linear terms are candidates
};

// The dense test below takes the entry at index 6, the regression with linear terms, so new cases
// belong at the end.
const VarianceCase varianceCases[] = {
    {"regression gauss bias", Task::Regression, "gauss", 3.0, true, 0, true},
    {"regression cauchy", Task::Regression, "cauchy", 0.5, false, 0, true},
    {"regression gauss without inputs", Task::Regression, "gauss", 0.7, true, 0, false},
    {"two classes gauss bias", Task::Classification, "gauss", 0.5, true, 2, true},
    {"three classes laplace", Task::Classification, "laplace", 1.0, false, 3, true},
    {"two classes laplace without inputs", Task::Classification, "laplace", 0.9, true, 2, false},
    {"regression gauss linear", Task::Regression, "gauss", 0.7, true, 0, true, true},
    {"three classes gauss linear", Task::Classification, "gauss", 1.0, true, 3, true, true},
};

// Trains the predictor of a case on 90 rows from fixed seeds. Classification uses a mixture with
// the asked number of classes; regression uses either the sinc data or two-dimensional points with
// a made-up target.
Predictor fitCase(const VarianceCase& c)
{
    FitSettings s;
    s.kernel = c.kernel;
    s.width = c.width;
    s.bias = c.bias;
    s.task = c.task;
    s.linear = c.linear;
    if (c.task == Task::Regression) {
        // Of the table's cases only the first takes this branch. The kernel name is wrapped in a
        // string so that its text is compared and not the pointer.
        if (std::string(c.kernel) == "gauss" && c.withInputs && !c.linear) {
            const Data d = noisySinc(90, 31);
            return FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
        }
        Data d = mixture(90, 2, 32);
        // The target is a sine of the first feature plus half the second plus small noise, so a
        // linear term has something to fit when linear terms are candidates.
        Random random(35);
        for (uint32_t i = 0; i < d.rows; ++i)
            d.y.push_back(std::sin(2.0 * d.x[2 * i]) + 0.5 * d.x[2 * i + 1] + 0.1 * random.normal());
        return FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    }
    const Data d = mixture(90, c.classes, 33);
    std::vector<std::string> names;
    for (uint32_t k = 0; k < c.classes; ++k)
        names.push_back("c" + std::to_string(k));
    return FitClassification(d.x.data(), d.rows, d.dimension, d.label.data(), names, s);
}

// The training inputs themselves, points far from them (where every gauss
// kernel value is 0), and points in between; a count that is no multiple
// of the points computed side by side.
std::vector<double> pointsFor(const Predictor& p)
{
    // The predictor must still hold its training inputs: they are the first points returned, and
    // the remainder taken below would divide by zero without them. With 90 inputs the result has
    // 90 + 40 + 73 = 203 points, the far ones at indices 90 to 129.
    const uint32_t D = p.Dimension();
    std::vector<double> x(p.inputs);
    const std::size_t rows = p.inputs.size() / D;
    for (std::size_t i = 0; i < 40; ++i)
        for (uint32_t d = 0; d < D; ++d)
            x.push_back(p.inputs[(i % rows) * D + d] + (i % 2 == 0 ? 1e3 : -1e3) * (d + 1.0));
    Random random(34);
    for (std::size_t i = 0; i < 73; ++i)
        for (uint32_t d = 0; d < D; ++d)
            x.push_back(-3.0 + 6.0 * random.uniform());
    return x;
}

// Compares AddTo over all points with the call operator on one point at a time, for each model of
// each case.
TEST(AugmentedVarianceBatch, BatchHasTheBitsOfOnePointAtAnyThreadCount)
{
    for (const VarianceCase& c : varianceCases) {
        SCOPED_TRACE(c.name);
        const Predictor p = fitCase(c);
        const uint32_t D = p.Dimension();
        const std::vector<double> x = pointsFor(p);
        const std::size_t n = x.size() / D;
        for (const SBKmodel& model : p.models) {
            // A null pointer selects the form without inputs, although the predictor itself still
            // has them and they supply the test points.
            const fitting::UnexplainedVariance u(model, c.withInputs ? p.inputs.data() : nullptr,
                                                 static_cast<uint32_t>(p.inputs.size() / D));
            ASSERT_GT(u.PriorVariance(), 0.0);
            std::vector<double> expected(n);
            for (std::size_t i = 0; i < n; ++i)
                expected[i] = 0.25 * static_cast<double>(i) + u(x.data() + i * D);
            // One thread and several must agree, so the way the points are divided among threads
            // may not influence the rounding.
            for (unsigned threads : {1u, 7u}) {
                SCOPED_TRACE(threads);
                ThreadCountScope scope(threads);
                std::vector<double> got(n);
                // The output starts from different nonzero values, the same as in the expected
                // sums, so a batch that overwrote its output where it should add would be caught.
                for (std::size_t i = 0; i < n; ++i)
                    got[i] = 0.25 * static_cast<double>(i);
                u.AddTo(x.data(), n, got.data());
                EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), n * sizeof(double)));
            }
            // Far from the inputs the addition is k(x, x)^2 / alpha* (with
            // the inputs) or k(x, x) / alpha* (without them): nonzero.
            EXPECT_GT(expected[p.inputs.size() / D] - 0.25 * static_cast<double>(p.inputs.size() / D), 0.0);
        }
    }
}

// The same comparison one level up: the predictor's own batch calls against a result put together
// point by point from the models and their unexplained variances.
TEST(AugmentedVarianceBatch, PredictionsHaveTheBitsOfOnePointAtAnyThreadCount)
{
    for (const VarianceCase& c : varianceCases) {
        SCOPED_TRACE(c.name);
        Predictor p = fitCase(c);
        const uint32_t D = p.Dimension();
        // The points have to be made before the inputs are cleared, because they are built from
        // those inputs.
        const std::vector<double> x = pointsFor(p);
        const std::size_t n = x.size() / D;
        if (!c.withInputs)
            p.inputs.clear();
        // Holds one entry per model in the order of p.models, so that each model is paired with
        // its own variance.
        std::vector<fitting::UnexplainedVariance> u;
        for (const SBKmodel& model : p.models)
            u.emplace_back(model, p.inputs.empty() ? nullptr : p.inputs.data(),
                           static_cast<uint32_t>(p.inputs.size() / D));
        const uint32_t K = p.ClassCount();
        // For regression the first n values are means and the next n deviations; for
        // classification each point has K probabilities in a row. The batch calls below fill the
        // same layout, so one comparison covers both.
        std::vector<double> expected(c.task == Task::Regression ? 2 * n : n * K);
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = x.data() + i * D;
            if (c.task == Task::Regression) {
                double var = 0.0;
                p.models[0].Predict(row, 1, &expected[i], &var);
                // The extra variance is added before the square root, since variances add and
                // deviations do not.
                expected[n + i] = std::sqrt(var + u[0](row));
            } else {
                fitting::classProbabilities(p.models, K, row, &expected[i * K], &u);
            }
        }
        for (unsigned threads : {1u, 7u}) {
            SCOPED_TRACE(threads);
            ThreadCountScope scope(threads);
            std::vector<double> got(expected.size());
            if (c.task == Task::Regression)
                p.PredictRegression(x.data(), n, got.data(), got.data() + n);
            else
                p.PredictClassification(x.data(), n, got.data());
            // Comparing bytes allows no rounding difference at all and even tells 0.0 from -0.0.
            EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * sizeof(double)));
        }
    }
}

// With linear terms the augmented variance is that of the dense augmented
// posterior: the basis bias, linear terms, kernels and k(., x*) over the
// training inputs, the precisions the model's and alpha* (1 / the mean of
// 1 / alpha over the relevance vectors), plus the noise.
TEST(AugmentedVarianceDense, IsTheAugmentedPosteriorWithLinearTerms)
{
    const Predictor p = fitCase(varianceCases[6]);
    const SBKmodel& m = p.models[0];
    // Without a linear term the test would miss its purpose, and without a relevance vector alpha*
    // below would be 0 / 0.
    ASSERT_GT(m.LinearCount(), 0u);
    ASSERT_GT(m.Count(), 0u);
    // Here b is the column of the first linear term and o that of the first kernel. With a bias
    // and two linear terms, b is 1 and o is 3. Index K, one past the model's own basis, is the
    // added kernel at the test point.
    const uint32_t D = m.dimension, K = m.BasisCount(), b = m.bias ? 1 : 0, o = b + m.LinearCount();
    const std::size_t N = p.inputs.size() / D;
    auto basis = [&](const double* x, const double* star, Eigen::VectorXd& phi) {
        phi.resize(K + 1);
        if (m.bias)
            phi(0) = 1.0;
        for (uint32_t l = 0; l < m.LinearCount(); ++l)
            phi(b + l) = x[m.linearFeatures[l]];
        for (uint32_t j = 0; j < m.Count(); ++j)
            phi(o + j) = m.kernel(x, m.vectors.data() + std::size_t(j) * D, D);
        phi(K) = m.kernel(x, star, D);
    };
    double inverse = 0.0;
    for (uint32_t j = 0; j < m.Count(); ++j)
        inverse += 1.0 / m.alphas[o + j];
    // This is the harmonic mean of the kernel precisions: for 1 and 3 the inverses sum to 4/3, and
    // 2 / (4/3) gives 1.5. Bias and linear terms are left out.
    const double alphaStar = m.Count() / inverse;
    const std::vector<double> x = pointsFor(p);
    const std::size_t n = x.size() / D;
    std::vector<double> mean(n), sd(n);
    p.PredictRegression(x.data(), n, mean.data(), sd.data(), VarianceForm::Augmented);
    // The matrix depends on the test point through its last column, so it is built anew from all
    // inputs each time. Taking every seventh point limits that cost and still reaches the
    // training, far and random points.
    for (std::size_t i = 0; i < n; i += 7) {
        const double* star = x.data() + i * D;
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(K + 1, K + 1);
        Eigen::VectorXd row, at;
        for (std::size_t r = 0; r < N; ++r) {
            basis(p.inputs.data() + r * D, star, row);
            H += m.noisePrecision * row * row.transpose();
        }
        // The data part is complete at this stage; adding the prior precisions to the diagonal
        // turns it into the posterior precision matrix.
        for (uint32_t a = 0; a < K; ++a)
            H(a, a) += m.alphas[a];
        H(K, K) += alphaStar;
        basis(star, star, at);
        // The variance of the weighted basis values is the quadratic form with the inverse matrix,
        // found by a solve; the noise variance comes on top.
        const double want = at.dot(H.ldlt().solve(at)) + 1.0 / m.noisePrecision;
        // The predictor returns a deviation, so it is squared first. The two routes round
        // differently, hence a tolerance relative to the expected variance in place of equal bits.
        EXPECT_NEAR(sd[i] * sd[i], want, 1e-7 * want) << "point " << i;
    }
}

} // namespace
