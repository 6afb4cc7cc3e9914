// One width per feature (the gradient of the evidence, the widths found,
// the predictor file) and the augmented predictive variance.
#include "estimator/EstimatorFixtures.h"

#include "sbk/base/Parallel.h"
#include "sbk/estimator/Fitting.h"

namespace {

// y = sin(2 x1) + noise 0.1; features 2 and 3 are noise the target ignores.
Data oneRelevantFeature(uint32_t n, uint64_t seed)
{
    Random random(seed);
    Data d;
    d.rows = n;
    d.dimension = 3;
    for (uint32_t i = 0; i < n; ++i) {
        double row[3];
        for (double& v : row) {
            v = 4.0 * random.uniform() - 2.0;
            d.x.push_back(v);
        }
        d.y.push_back(std::sin(2.0 * row[0]) + 0.1 * random.normal());
        d.label.push_back(std::sin(2.0 * row[0]) > 0.0 ? 1u : 0u);
    }
    return d;
}

// The same with a trend along feature 2 that a linear term takes up.
Data withTrend(Data d)
{
    for (uint32_t i = 0; i < d.rows; ++i)
        d.y[i] += 0.6 * d.x[i * d.dimension + 1];
    return d;
}

// The log marginal likelihood of a regression model's kept basis functions,
// precisions and noise, at per-feature factors r (the kernel of feature d
// of width w r_d; a linear term x_d the same at every factor), computed
// densely from C = I / beta + Phi A^-1 Phi^T. With weights, the noise
// precision of sample n is beta weights[n].
double denseLogEvidence(const SBKmodel& m, const Data& d, const std::vector<double>& r,
                        const double* weights = nullptr)
{
    const uint32_t N = d.rows, D = d.dimension, M = m.Count(), b = m.bias ? 1u : 0u, o = b + m.LinearCount();
    const double w = m.kernel.GetWidth();
    std::vector<double> C(static_cast<std::size_t>(N) * N, 0.0);
    std::vector<double> phi(static_cast<std::size_t>(N) * m.BasisCount());
    for (uint32_t n = 0; n < N; ++n) {
        if (m.bias)
            phi[n * m.BasisCount()] = 1.0;
        for (uint32_t l = 0; l < m.LinearCount(); ++l)
            phi[n * m.BasisCount() + b + l] = d.x[n * D + m.linearFeatures[l]];
        for (uint32_t k = 0; k < M; ++k) {
            double s = 0.0;
            for (uint32_t j = 0; j < D; ++j) {
                const double diff = (d.x[n * D + j] - m.vectors[k * D + j]) / (w * r[j]);
                s += diff * diff;
            }
            phi[n * m.BasisCount() + o + k] = std::exp(-s);
        }
    }
    for (uint32_t a = 0; a < N; ++a)
        for (uint32_t b = 0; b < N; ++b) {
            double s = a == b ? 1.0 / (m.noisePrecision * (weights ? weights[a] : 1.0)) : 0.0;
            for (uint32_t k = 0; k < m.BasisCount(); ++k)
                s += phi[a * m.BasisCount() + k] * phi[b * m.BasisCount() + k] / m.alphas[k];
            C[a * N + b] = s;
        }
    // Cholesky C = L L^T in place (lower triangle).
    double logDet = 0.0;
    for (uint32_t j = 0; j < N; ++j) {
        for (uint32_t i = j; i < N; ++i) {
            double s = C[i * N + j];
            for (uint32_t k = 0; k < j; ++k)
                s -= C[i * N + k] * C[j * N + k];
            if (i == j) {
                C[j * N + j] = std::sqrt(s);
                logDet += 2.0 * std::log(C[j * N + j]);
            } else {
                C[i * N + j] = s / C[j * N + j];
            }
        }
    }
    std::vector<double> v(N);
    double quadratic = 0.0;
    for (uint32_t i = 0; i < N; ++i) {
        double s = d.y[i];
        for (uint32_t k = 0; k < i; ++k)
            s -= C[i * N + k] * v[k];
        v[i] = s / C[i * N + i];
        quadratic += v[i] * v[i];
    }
    return -0.5 * (N * std::log(2.0 * 3.14159265358979323846) + logDet + quadratic);
}

// The regression of d at width 1, with linear terms or without.
Predictor fittedAtWidthOne(const Data& d, bool linear)
{
    FitSettings s;
    s.width = 1.0;
    s.linear = linear;
    return FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
}

// Also for a model with linear terms, which do not move with the factors.
TEST(FeatureWidthsTest, GradientAgreesWithFiniteDifferencesOfTheLogEvidence)
{
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear terms" : "kernels only");
        const Data d = linear ? withTrend(oneRelevantFeature(40, 3)) : oneRelevantFeature(40, 3);
        const Predictor p = fittedAtWidthOne(d, linear);
        const SBKmodel& m = p.models[0];
        ASSERT_GT(m.Count(), 1u);
        ASSERT_EQ(m.LinearCount() > 0, linear);
        fitting::Rows seen;
        seen.x = d.x.data();
        seen.rows = d.rows;
        seen.dimension = d.dimension;
        const std::vector<double> g = fitting::featureWidthGradient(m, seen, d.y.data());
        const double h = 1e-5;
        for (uint32_t j = 0; j < d.dimension; ++j) {
            std::vector<double> up(d.dimension, 1.0), down(d.dimension, 1.0);
            up[j] = std::exp(h);
            down[j] = std::exp(-h);
            const double numeric = (denseLogEvidence(m, d, up) - denseLogEvidence(m, d, down)) / (2.0 * h);
            EXPECT_NEAR(g[j], numeric, 1e-5 * (1.0 + std::fabs(numeric))) << "feature " << j + 1;
        }
        // The dense recomputation at factors 1 is the trainer's own evidence.
        EXPECT_NEAR(denseLogEvidence(m, d, std::vector<double>(d.dimension, 1.0)), m.logMarginalLikelihood,
                    1e-6 * std::fabs(m.logMarginalLikelihood));
    }
}

// The evidence of basis functions held fixed while the factors move: its
// value against the dense recomputation, its gradient against finite
// differences (precisions and noise held), and after the re-estimates the
// fixed point alpha_i = gamma_i / mu_i^2, beta = (N - sum gamma) / sum
// w_n e_n^2; with and without sample weights, with and without linear
// terms (their columns x_d at every factor).
TEST(FeatureWidthsTest, FixedBasisEvidenceAgreesWithTheDenseOneAndSettlesAtItsFixedPoint)
{
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear terms" : "kernels only");
        const Data d = linear ? withTrend(oneRelevantFeature(40, 3)) : oneRelevantFeature(40, 3);
        const Predictor p = fittedAtWidthOne(d, linear);
        const SBKmodel& m = p.models[0];
        ASSERT_GT(m.Count(), 1u);
        ASSERT_EQ(m.LinearCount() > 0, linear);
        std::vector<double> weights(d.rows);
        for (uint32_t n = 0; n < d.rows; ++n)
            weights[n] = 0.5 + (n % 5) * 0.25;
        const std::vector<double> logFactors = {0.2, -0.1, 0.3};
        for (const double* w : {static_cast<const double*>(nullptr), static_cast<const double*>(weights.data())}) {
            const char* name = w ? "weighted" : "unweighted";
            fitting::FixedBasis b;
            b.x = d.x.data();
            b.rows = d.rows;
            b.dimension = d.dimension;
            b.targets = d.y.data();
            b.weights = w;
            b.width = m.kernel.GetWidth();
            b.bias = m.bias;
            b.linearFeatures = m.linearFeatures;
            b.centres = m.indices;
            const fitting::FixedBasisEvidence e =
                fitting::fixedBasisEvidence(b, logFactors, m.alphas, m.noisePrecision, 0);
            std::vector<double> r(d.dimension);
            for (uint32_t j = 0; j < d.dimension; ++j)
                r[j] = std::exp(logFactors[j]);
            const double dense = denseLogEvidence(m, d, r, w);
            EXPECT_NEAR(e.logMarginalLikelihood, dense, 1e-9 * std::fabs(dense)) << name;
            const double h = 1e-5;
            for (uint32_t j = 0; j < d.dimension; ++j) {
                std::vector<double> up = logFactors, down = logFactors;
                up[j] += h;
                down[j] -= h;
                auto at = [&](const std::vector<double>& factors) {
                    return fitting::fixedBasisEvidence(b, factors, m.alphas, m.noisePrecision, 0).logMarginalLikelihood;
                };
                const double numeric = (at(up) - at(down)) / (2.0 * h);
                EXPECT_NEAR(e.gradient[j], numeric, 1e-5 * (1.0 + std::fabs(numeric))) << name << " feature " << j + 1;
            }
            // Re-estimated until they settle: the evidence rose, and the
            // precisions and noise sit at their fixed point.
            const fitting::FixedBasisEvidence f =
                fitting::fixedBasisEvidence(b, logFactors, m.alphas, m.noisePrecision, 1000);
            EXPECT_GT(f.logMarginalLikelihood, e.logMarginalLikelihood) << name;
            const std::size_t K = f.alphas.size();
            double sumGamma = 0.0;
            for (std::size_t i = 0; i < K; ++i) {
                const double gamma = 1.0 - f.alphas[i] * f.covariance[i * K + i];
                sumGamma += gamma;
                if (f.alphas[i] < 1e10) {
                    EXPECT_NEAR(f.alphas[i] * f.mean[i] * f.mean[i] / gamma, 1.0, 1e-3) << name << " alpha " << i;
                }
            }
            double squares = 0.0;
            const std::size_t o = (m.bias ? 1 : 0) + b.linearFeatures.size();
            for (uint32_t n = 0; n < d.rows; ++n) {
                double fn = m.bias ? f.mean[0] : 0.0;
                for (std::size_t l = 0; l < b.linearFeatures.size(); ++l)
                    fn += f.mean[(m.bias ? 1 : 0) + l] * d.x[n * d.dimension + b.linearFeatures[l]];
                for (std::size_t k = 0; k < b.centres.size(); ++k) {
                    double q = 0.0;
                    for (uint32_t j = 0; j < d.dimension; ++j) {
                        const double diff = (d.x[n * d.dimension + j] - d.x[b.centres[k] * d.dimension + j]) /
                                            (b.width * r[j]);
                        q += diff * diff;
                    }
                    fn += f.mean[o + k] * std::exp(-q);
                }
                squares += (w ? w[n] : 1.0) * (d.y[n] - fn) * (d.y[n] - fn);
            }
            EXPECT_NEAR(f.noisePrecision * squares / (d.rows - sumGamma), 1.0, 1e-3) << name;
            // At factors 1 with a model trained on these weights: the trainer's
            // own evidence (the two are compared when a round picks a model).
            FitSettings s;
            s.width = 1.0;
            s.linear = linear;
            const Predictor pw = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s, w);
            const SBKmodel& mw = pw.models[0];
            b.bias = mw.bias;
            b.linearFeatures = mw.linearFeatures;
            b.centres = mw.indices;
            const double own = fitting::fixedBasisEvidence(b, std::vector<double>(d.dimension, 0.0), mw.alphas,
                                                           mw.noisePrecision, 0)
                                   .logMarginalLikelihood;
            EXPECT_NEAR(own, mw.logMarginalLikelihood, 1e-6 * std::fabs(mw.logMarginalLikelihood)) << name;
        }
    }
}

// Where features are many times wider than the shared width their kernel
// factors are nearly constant and their gradients tiny beside the others':
// the value still agrees with the dense recomputation and each feature's
// gradient with central differences, to a fraction of its own size (the
// search's sign decisions at wide factors rest on these).
TEST(FeatureWidthsTest, FixedBasisGradientHoldsWhereFeaturesGoWide)
{
    const Data d = oneRelevantFeature(40, 3);
    FitSettings s;
    s.width = 1.0;
    const Predictor p = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    const SBKmodel& m = p.models[0];
    ASSERT_GT(m.Count(), 1u);
    fitting::FixedBasis b;
    b.x = d.x.data();
    b.rows = d.rows;
    b.dimension = d.dimension;
    b.targets = d.y.data();
    b.width = m.kernel.GetWidth();
    b.bias = m.bias;
    b.centres = m.indices;
    const std::vector<std::vector<double>> cases = {
        {0.0, 3.0, 0.0}, {0.0, 5.0, 9.2}, {2.0, 9.2, 9.2}, {5.0, 7.0, -0.5}};
    for (const std::vector<double>& logFactors : cases) {
        const std::string name = "log factors " + std::to_string(logFactors[0]) + " " +
                                 std::to_string(logFactors[1]) + " " + std::to_string(logFactors[2]);
        const fitting::FixedBasisEvidence e = fitting::fixedBasisEvidence(b, logFactors, m.alphas, m.noisePrecision, 0);
        std::vector<double> r(d.dimension);
        for (uint32_t j = 0; j < d.dimension; ++j)
            r[j] = std::exp(logFactors[j]);
        const double dense = denseLogEvidence(m, d, r);
        EXPECT_NEAR(e.logMarginalLikelihood, dense, 1e-9 * std::fabs(dense)) << name;
        for (uint32_t j = 0; j < d.dimension; ++j) {
            // Steps in log r_d large enough that rounding in L stays far
            // below the tiny differences of a wide feature, two of them
            // combined (Richardson) so that the curvature of a narrow one
            // cancels to fourth order.
            auto central = [&](double h) {
                std::vector<double> up = logFactors, down = logFactors;
                up[j] += h;
                down[j] -= h;
                return (fitting::fixedBasisEvidence(b, up, m.alphas, m.noisePrecision, 0).logMarginalLikelihood -
                        fitting::fixedBasisEvidence(b, down, m.alphas, m.noisePrecision, 0).logMarginalLikelihood) /
                       (2.0 * h);
            };
            const double numeric = (4.0 * central(5e-3) - central(1e-2)) / 3.0;
            EXPECT_NEAR(e.gradient[j], numeric, 1e-3 * std::fabs(numeric) + 1e-12) << name << " feature " << j + 1;
            EXPECT_NE(e.gradient[j], 0.0) << name << " feature " << j + 1;
        }
    }
}

TEST(FeatureWidthsTest, IgnoredFeaturesGrowWideForEitherTask)
{
    const Data d = oneRelevantFeature(150, 5);
    const std::vector<std::string> classes = {"neg", "pos"};
    for (Task task : {Task::Regression, Task::Classification}) {
        FitSettings s;
        s.task = task;
        s.widthSearch = WidthSearch::Evidence;
        s.featureWidths = true;
        auto fit = [&]() {
            return task == Task::Regression
                       ? FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s)
                       : FitClassification(d.x.data(), d.rows, d.dimension, d.label.data(), classes, s);
        };
        Predictor p;
        {
            ThreadCountScope scope(1);
            p = fit();
        }
        ASSERT_EQ(p.featureWidths.size(), 3u) << TaskName(task);
        // They start equal (the shared width); the ignored ones end up
        // many times wider (regression 9 and 48 times, classification 18
        // times on this fixture).
        EXPECT_GT(p.featureWidths[1], 8.0 * p.featureWidths[0]) << TaskName(task);
        EXPECT_GT(p.featureWidths[2], 8.0 * p.featureWidths[0]) << TaskName(task);
        // The models see the features divided by the factors: the fit's
        // log evidence is that of its models, and the file keeps it all.
        std::stringstream file;
        p.Write(file);
        EXPECT_NE(file.str().find("\nfeature_widths "), std::string::npos);
        EXPECT_EQ(file.str().rfind("sbk-predictor 2\n", 0), 0u);
        // The same bytes on another thread count.
        {
            ThreadCountScope scope(7);
            std::stringstream other;
            fit().Write(other);
            EXPECT_TRUE(other.str() == file.str()) << TaskName(task);
        }
        const Predictor back = Predictor::Read(file, "memory");
        EXPECT_EQ(back.featureWidths.size(), 3u);
        std::vector<double> a(d.rows * 2), b(d.rows * 2);
        if (task == Task::Regression) {
            p.PredictRegression(d.x.data(), d.rows, a.data(), a.data() + d.rows);
            back.PredictRegression(d.x.data(), d.rows, b.data(), b.data() + d.rows);
        } else {
            p.PredictClassification(d.x.data(), d.rows, a.data());
            back.PredictClassification(d.x.data(), d.rows, b.data());
        }
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << TaskName(task);
    }
}

// Widths per feature beside linear terms: the trend along feature 2 is
// kept as its linear term (its slope in the units of the features), the
// ignored feature 3 still grows wide, and the models' evidence is that of
// their basis over the rows as they saw them, whichever of the search's
// models won (a retrained one, or one of the fixed basis, whose linear
// terms are taken back to the units of those rows).
TEST(FeatureWidthsTest, LinearTermsStandBesideTheWidths)
{
    const Data d = withTrend(oneRelevantFeature(150, 5));
    FitSettings s;
    s.widthSearch = WidthSearch::Evidence;
    s.featureWidths = true;
    s.linear = true;
    const Predictor p = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    ASSERT_EQ(p.featureWidths.size(), 3u);
    EXPECT_GT(p.featureWidths[2], 8.0 * p.featureWidths[0]);
    const SBKmodel& m = p.models[0];
    const std::vector<double> slopes = p.LinearCoefficients();
    EXPECT_NEAR(slopes[1], 0.6, 0.05);
    ASSERT_EQ(p.inputs.size(), d.x.size());
    Data seen = d;
    seen.x = p.inputs;
    EXPECT_NEAR(denseLogEvidence(m, seen, std::vector<double>(3, 1.0)), m.logMarginalLikelihood,
                1e-6 * std::fabs(m.logMarginalLikelihood));
    // Far along feature 1 (the narrow one) only the linear terms and the
    // bias are left.
    const double far[3] = {60.0, 60.0, 0.0};
    double mean = 0.0;
    p.PredictRegression(far, 1, &mean);
    double linearPart = 0.0;
    for (uint32_t l = 0; l < m.LinearCount(); ++l)
        linearPart += far[m.linearFeatures[l]] * slopes[m.linearFeatures[l]];
    EXPECT_NEAR(mean, linearPart + m.biasWeight, 1e-9 * std::fabs(linearPart));
}

// Features that matter alike: the widths per feature gain less evidence
// than they cost, and the fit is the shared width's, bit for bit.
TEST(FeatureWidthsTest, FeaturesThatMatterAlikeKeepTheSharedWidth)
{
    Random random(11);
    Data d;
    d.rows = 60;
    d.dimension = 2;
    for (uint32_t i = 0; i < d.rows; ++i) {
        const double a = 4.0 * random.uniform() - 2.0, b = 4.0 * random.uniform() - 2.0;
        d.x.push_back(a);
        d.x.push_back(b);
        d.y.push_back(std::sin(a) + std::sin(b) + 0.3 * random.normal());
    }
    FitSettings s;
    s.widthSearch = WidthSearch::Evidence;
    const Predictor shared = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    s.featureWidths = true;
    const Predictor p = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    ASSERT_EQ(p.featureWidths.size(), 2u);
    EXPECT_EQ(p.featureWidths[0], p.width);
    EXPECT_EQ(p.featureWidths[1], p.width);
    EXPECT_EQ(p.width, shared.width);
    std::vector<double> a(2 * d.rows), b(2 * d.rows);
    shared.PredictRegression(d.x.data(), d.rows, a.data(), a.data() + d.rows);
    p.PredictRegression(d.x.data(), d.rows, b.data(), b.data() + d.rows);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

TEST(FeatureWidthsTest, SettingsThatCannotLearnFeatureWidthsAreRefused)
{
    const Data d = oneRelevantFeature(20, 1);
    FitSettings s;
    s.featureWidths = true;
    EXPECT_THROW(FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s), SBKerror);  // no search
    s.widthSearch = WidthSearch::Evidence;
    s.kernel = "laplace";
    EXPECT_THROW(FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s), SBKerror);
}

TEST(AugmentedVarianceTest, AtLeastThePlainVarianceCloseInsideTheDataGrowingAway)
{
    const Data d = noisySinc(100, 7);
    FitSettings s;
    s.widthSearch = WidthSearch::Evidence;
    const Predictor p = FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s);
    ASSERT_EQ(p.inputs.size(), d.x.size());
    std::vector<double> x;
    for (int i = -400; i <= 400; ++i)
        x.push_back(i * 0.05);
    x.insert(x.end(), d.x.begin(), d.x.end());
    const std::size_t n = x.size();
    std::vector<double> mean(n), plain(n), augmented(n);
    p.PredictRegression(x.data(), n, mean.data(), plain.data(), VarianceForm::Plain);
    p.PredictRegression(x.data(), n, mean.data(), augmented.data(), VarianceForm::Augmented);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_GE(augmented[i], plain[i]) << "x = " << x[i];
    // At the training inputs the samples around them pin the added basis
    // function down: the variance stays within 15 % of the plain one.
    for (std::size_t i = n - d.rows; i < n; ++i)
        EXPECT_LT(augmented[i] * augmented[i], 1.15 * plain[i] * plain[i]) << "training input " << x[i];
    // At x = -20 and 20, far outside [-10, 10], every kernel value is
    // below 1e-9: the plain variance is the noise's (and the bias
    // weight's), the augmented one that plus the prior variance of a
    // weight, 1 / alpha averaged over the relevance vectors.
    const SBKmodel& m = p.models[0];
    double prior = 0.0;
    for (uint32_t k = 0; k < m.Count(); ++k)
        prior += 1.0 / m.alphas[k + (m.bias ? 1 : 0)];
    prior /= m.Count();
    const double noise = 1.0 / std::sqrt(m.noisePrecision);
    for (std::size_t i : {std::size_t(0), std::size_t(800)}) {
        EXPECT_LT(plain[i], 1.05 * noise);
        EXPECT_NEAR(augmented[i] * augmented[i], plain[i] * plain[i] + prior, 1e-6 * prior);
        EXPECT_GT(augmented[i], 3.0 * noise);
    }
}

TEST(AugmentedVarianceTest, ClassProbabilitiesAwayFromTheSamplesMoveTowardsAnEvenChance)
{
    // One feature; class 1 on [-3, 3] except five class-0 samples at its
    // left end.
    Data d;
    d.rows = 40;
    d.dimension = 1;
    for (uint32_t i = 0; i < d.rows; ++i) {
        d.x.push_back(-3.0 + 6.0 * i / (d.rows - 1));
        d.label.push_back(i < 5 ? 0u : 1u);
    }
    FitSettings s;
    s.task = Task::Classification;
    s.widthSearch = WidthSearch::Evidence;
    const Predictor p = FitClassification(d.x.data(), d.rows, 1, d.label.data(), {"a", "b"}, s);
    const double far[] = {-6.0, 8.0};
    double plain[4], augmented[4];
    p.PredictClassification(far, 2, plain, nullptr, VarianceForm::Plain);
    p.PredictClassification(far, 2, augmented, nullptr, VarianceForm::Augmented);
    for (int i = 0; i < 2; ++i)
        EXPECT_LE(std::fabs(augmented[2 * i + 1] - 0.5), std::fabs(plain[2 * i + 1] - 0.5) + 1e-12);
}

} // namespace
