// SBKmodel: its predictions against dense recomputations and the machines'
// sums, and its checks of its parts.
#include "model/ModelFixtures.h"

namespace {

TEST(ModelPredictionTest, PredictHasTheBitsOfMeanAndVariance)
{
    // Each shape takes two seeds, one for the model and one for the samples, so the samples do not
    // repeat the numbers of the vectors.
    uint64_t seed = 1;
    for (const ModelShape& s : kShapes) {
        const SBKmodel model = randomModel(s.task, s.bias, s.count, s.dimension, seed++, s.kernel, 1.25, s.degree);
        ASSERT_NO_THROW(model.Validate());
        const std::size_t n = 40;
        const std::vector<double> x = randomSamples(n, s.dimension, seed++);
        // Filled with -1 so that an entry Predict leaves out is noticed: no variance can be
        // negative.
        std::vector<double> mean(n, -1.0), variance(n, -1.0), meanOnly(n, -1.0);
        model.Predict(x.data(), n, mean.data(), variance.data());
        // Without a variance array Predict gives the means alone; they must not differ by a bit
        // from those computed along with the variances.
        model.Predict(x.data(), n, meanOnly.data());
        for (std::size_t i = 0; i < n; ++i) {
            // For the shape of dimension 0 the samples take no room and this pointer stays the
            // same for all of them.
            const double* xi = x.data() + i * s.dimension;
            EXPECT_SAME_BITS(mean[i], model.Mean(xi)) << "sample " << i;
            EXPECT_SAME_BITS(variance[i], model.Variance(xi)) << "sample " << i;
            EXPECT_SAME_BITS(meanOnly[i], mean[i]) << "sample " << i;
        }
    }
}

TEST(ModelPredictionTest, MeanHasTheBitsOfTheMachinesSum)
{
    // The machine's predict: sum = sum + k(x, r) * w over the relevance
    // vectors in order, then + the bias weight, with the sample layer's
    // kernel.
    uint64_t seed = 100;
    for (const ModelShape& s : kShapes) {
        // Without relevance vectors there is no kernel sum to compare.
        if (s.count == 0)
            continue;
        const SBKmodel model = randomModel(s.task, s.bias, s.count, s.dimension, seed++, s.kernel, 0.75, s.degree);
        std::string sampleName = s.kernel;
        // The sample layer has the degree in the kernel's name while KernelFunction takes it as a
        // number: poly with degree 2 becomes "poly2", hpoly with 3 "hpoly3". The cast to int keeps
        // decimals out of the name.
        if (KernelFunction::TakesDegree(s.kernel))
            sampleName += std::to_string(static_cast<int>(s.degree));
        // The width must be the one given to randomModel above, or the bits cannot agree.
        const Kernel kernel(sampleName.c_str(), 0.75);
        std::vector<std::unique_ptr<SBKpoint>> vectors;
        for (uint32_t m = 0; m < model.Count(); ++m)
            vectors.push_back(pointOf(std::vector<double>(model.vectors.begin() + m * s.dimension,
                                                          model.vectors.begin() + (m + 1) * s.dimension)));
        const std::vector<double> x = randomSamples(30, s.dimension, seed++);
        for (std::size_t i = 0; i < 30; ++i) {
            const auto point =
                pointOf(std::vector<double>(x.begin() + i * s.dimension, x.begin() + (i + 1) * s.dimension));
            double sum = 0;
            // Floating-point sums depend on their order: (1e16 + 1) - 1e16 gives 0, but (1e16 -
            // 1e16) + 1 gives 1. The loop therefore runs as the machine's does, and the bias is
            // added last.
            for (uint32_t m = 0; m < model.Count(); ++m)
                sum = sum + kernel.Evaluate(*point, *vectors[m]) * model.weights[m];
            if (model.bias)
                sum = sum + model.biasWeight;
            EXPECT_SAME_BITS(model.Mean(x.data() + i * s.dimension), sum) << s.kernel << " sample " << i;
        }
    }
}

TEST(ModelPredictionTest, VarianceIsTheDenseQuadraticForm)
{
    uint64_t seed = 200;
    for (const ModelShape& s : kShapes) {
        const SBKmodel model = randomModel(s.task, s.bias, s.count, s.dimension, seed++, s.kernel, 1.1, s.degree);
        const uint32_t K = model.BasisCount();
        // The model stores its covariance row by row while Eigen's default is by column, hence the
        // explicit order of the map. The assignment copies the numbers into a matrix of its own.
        const Eigen::MatrixXd sigma =
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                model.covariance.data(), K, K);
        const std::vector<double> x = randomSamples(20, s.dimension, seed++);
        const double eps = std::numeric_limits<double>::epsilon();
        for (std::size_t i = 0; i < 20; ++i) {
            const double* xi = x.data() + i * s.dimension;
            // The kernel values come from the model's own kernel, so this test checks the sums
            // built on them and not the kernel itself.
            const Eigen::VectorXd phi = phiOf(model, xi);
            // Rounding bound of a K-term sum of K-term sums: 2 K eps times
            // the sum of the absolute terms.
            double want = 0.0, bound = 0.0;
            // With no basis functions both stay 0. For the classification shape without any, the
            // tolerance below is then 0 as well and the variance must be exactly 0.
            if (K > 0) {
                want = phi.dot(sigma * phi);
                bound = phi.cwiseAbs().dot(sigma.cwiseAbs() * phi.cwiseAbs());
            }
            // Only regression adds the variance of the noise, 1 / 25 = 0.04 for these models. It
            // joins the bound too, as adding it rounds once more.
            if (s.task == Task::Regression) {
                want += 1.0 / model.noisePrecision;
                bound += 1.0 / model.noisePrecision;
            }
            const double got = model.Variance(xi);
            // Twice the bound described above, with one term to spare. For the first shape K is 8,
            // so the factor is 36 eps, about 8e-15, times the sum of the absolute terms.
            EXPECT_NEAR(got, want, 4.0 * (K + 1) * eps * bound) << "sample " << i;
            // Both the covariance and the noise term allow no negative value, and callers take the
            // square root of a variance.
            EXPECT_GE(got, 0.0);

            // The mean is checked in the same way against the dot product of phi and the weights.
            // Its order of summation may differ from the model's, hence a tolerance and no
            // comparison of bits.
            const Eigen::VectorXd w = basisWeightsOf(model);
            const double mean = K == 0 ? 0.0 : phi.dot(w);
            const double meanBound = K == 0 ? 0.0 : phi.cwiseAbs().dot(w.cwiseAbs());
            EXPECT_NEAR(model.Mean(xi), mean, 4.0 * (K + 1) * eps * meanBound);
        }
    }
}

TEST(ModelPredictionTest, HandMadeModel)
{
    // One relevance vector at the origin, gauss, bias: at the origin phi =
    // (1, 1), f = 0.5 + 2 = 2.5, phi^T Sigma phi = 1 + 0.5 + 0.5 + 2 = 4 and
    // the noise variance 1 / 4.
    SBKmodel model;
    model.task = Task::Regression;
    model.kernel = KernelFunction("gauss", 1.0);
    model.bias = true;
    model.biasWeight = 0.5;
    model.dimension = 2;
    model.vectors = {0.0, 0.0};
    model.weights = {2.0};
    // The bias comes first here and in the covariance: alpha 1 and variance 1 are the bias's,
    // alpha 3 and variance 2 the relevance vector's.
    model.alphas = {1.0, 3.0};
    model.covariance = {1.0, 0.5, 0.5, 2.0};
    model.noisePrecision = 4.0;
    ASSERT_NO_THROW(model.Validate());
    const double origin[] = {0.0, 0.0};
    // Exact equality holds because the kernel is 1 at distance 0 and the other numbers are sums of
    // powers of two, which a double holds without rounding.
    EXPECT_EQ(model.Mean(origin), 2.5);
    EXPECT_EQ(model.Variance(origin), 4.25);
    // Far away only the bias is left.
    const double far[] = {100.0, 0.0};
    // The kernel is exp(-10000), which is below the smallest double and becomes exactly 0. The
    // mean is then the bias weight, and the variance the bias's 1 plus the noise's 0.25.
    EXPECT_EQ(model.Mean(far), 0.5);
    EXPECT_EQ(model.Variance(far), 1.25);

    // Classification: no noise term.
    model.task = Task::Classification;
    model.noisePrecision = 0.0;
    ASSERT_NO_THROW(model.Validate());
    EXPECT_EQ(model.Variance(origin), 4.0);
    // The plain probability of f = 2.5 is about 0.924. Moderated, f is divided by sqrt(1 + pi * 4
    // / 8), about 1.603, which leaves 1.559 and a probability of about 0.826.
    EXPECT_SAME_BITS(model.Probability(origin), 1.0 / (std::exp(-2.5) + 1.0));
    EXPECT_SAME_BITS(model.Probability(origin, true),
                     1.0 / (std::exp(-(2.5 / std::sqrt(1.0 + 3.14159265358979323846 * 4.0 / 8.0))) + 1.0));

    // Poisson: no noise term either; the rate is exp(f), moderated the
    // lognormal mean exp(f + var / 2).
    model.task = Task::Poisson;
    ASSERT_NO_THROW(model.Validate());
    EXPECT_EQ(model.Variance(origin), 4.0);
    EXPECT_SAME_BITS(model.Rate(origin), std::exp(2.5));
    // Here 2.5 + 4 / 2 = 4.5. Far away the mean is 0.5 and the variance 1, so the next line
    // expects exp(0.5 + 0.5).
    EXPECT_SAME_BITS(model.Rate(origin, true), std::exp(4.5));
    EXPECT_SAME_BITS(model.Rate(far, true), std::exp(1.0));
    // The task decides which of the two calls is allowed; the same model is tried under both
    // tasks, and the message must name the one it has.
    EXPECT_ERROR_MATCHES(model.Probability(origin), "needs a classification model, not a poisson model");
    model.task = Task::Classification;
    EXPECT_ERROR_MATCHES(model.Rate(origin), "a rate needs a poisson model, not a classification model");

    // Without relevance vectors and bias, f = 0 and the variance is 1 / beta.
    SBKmodel empty;
    // The task is left as constructed. The expected variance of 1 / 8 shows that this is
    // regression, the task with a noise term.
    empty.noisePrecision = 8.0;
    ASSERT_NO_THROW(empty.Validate());
    EXPECT_EQ(empty.Mean(origin), 0.0);
    EXPECT_EQ(empty.Variance(origin), 0.125);
    // Started at -1 so that the 0 expected for the mean must have been written by Predict.
    double mean = -1, variance = -1;
    empty.Predict(origin, 1, &mean, &variance);
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(variance, 0.125);
    // With no samples the null pointers must not be touched.
    empty.Predict(nullptr, 0, nullptr, nullptr); // nothing to do
}

TEST(ModelPredictionTest, ModeratedProbabilityLiesBetweenHalfAndPlain)
{
    uint64_t seed = 300;
    for (bool bias : {false, true}) {
        // Of the weights drawn here the loop below keeps only the size. They lie between -3 and 3,
        // and become 2 to 14 in size, positive at even positions and negative at odd ones.
        SBKmodel model = randomModel(Task::Classification, bias, 6, 2, seed++, "gauss", 0.8);
        // Weights of both signs, so that f takes both.
        for (std::size_t m = 0; m < model.weights.size(); ++m)
            model.weights[m] = (m % 2 == 0 ? 4.0 : -4.0) * (0.5 + std::fabs(model.weights[m]));
        const std::vector<double> x = randomSamples(200, 2, seed++);
        // Counts the samples on either side of f = 0; the checks after the loop make sure that
        // both branches were really tried.
        uint32_t above = 0, below = 0;
        for (std::size_t i = 0; i < 200; ++i) {
            const double* xi = x.data() + i * 2;
            const double f = model.Mean(xi);
            const double plain = model.Probability(xi);
            const double moderated = model.Probability(xi, true);
            EXPECT_SAME_BITS(plain, 1.0 / (std::exp(-f) + 1.0));
            const double var = model.Variance(xi);
            EXPECT_SAME_BITS(moderated,
                             1.0 / (std::exp(-(f / std::sqrt(1.0 + 3.14159265358979323846 * var / 8.0))) + 1.0));
            // Moderation divides f by a number of at least 1, which keeps its sign and pulls the
            // probability towards one half. With f = 2 and a variance of 8 the divisor is about
            // 2.035, and 0.881 becomes about 0.728.
            if (f >= 0) {
                ++above;
                EXPECT_GE(moderated, 0.5);
                EXPECT_LE(moderated, plain);
            } else {
                ++below;
                EXPECT_LE(moderated, 0.5);
                EXPECT_GE(moderated, plain);
            }
        }
        EXPECT_GT(above, 0u);
        EXPECT_GT(below, 0u);
    }
    // A regression model has a mean but no probability and must say so.
    const SBKmodel regression = randomModel(Task::Regression, true, 2, 2, 9);
    const double x[] = {0.0, 0.0};
    EXPECT_ERROR_MATCHES(regression.Probability(x), "needs a classification model");
}

TEST(ModelPredictionTest, ModeratedRateIsTheMeanOverTheGaussianOfF)
{
    // With f ~ N(mean, var) the moderated rate is E[exp(f)]: compare with a
    // quadrature of exp(mean + sqrt(var) z) against the normal density, and
    // the batch path with the single-sample one bit for bit.
    uint64_t seed = 400;
    for (bool bias : {false, true}) {
        const SBKmodel model = randomModel(Task::Poisson, bias, 5, 2, seed++, "gauss", 0.9);
        ASSERT_NO_THROW(model.Validate());
        const std::size_t n = 30;
        const std::vector<double> x = randomSamples(n, 2, seed++);
        std::vector<double> mean(n), variance(n);
        model.Predict(x.data(), n, mean.data(), variance.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double* xi = x.data() + i * 2;
            const double moderated = model.Rate(xi, true);
            // The free function is given the mean and variance from the batch call, so equal bits
            // show that both ways round alike.
            EXPECT_SAME_BITS(moderated, sbk::PoissonRate(mean[i], variance[i], true));
            EXPECT_SAME_BITS(model.Rate(xi), sbk::PoissonRate(mean[i], variance[i], false));
            EXPECT_SAME_BITS(model.Rate(xi), std::exp(mean[i]));
            // The integral runs over z = (f - mean) / sd, so one grid serves every sample whatever
            // its mean and variance.
            const double sd = std::sqrt(variance[i]);
            const int steps = 4000;
            // The trapezoidal rule on -12 to 12 with steps of 0.006; the two end points count
            // half. The density at 12 is about exp(-72), so what lies outside is negligible as
            // long as sd is far below 12.
            const double h = 24.0 / steps;
            double integral = 0.0;
            for (int k = 0; k <= steps; ++k) {
                const double z = -12.0 + k * h;
                // Both exponents are added before exp is taken. The constant factor of the
                // density, 1 / sqrt(2 pi), is left out here and applied once after the loop.
                const double term = std::exp(mean[i] + sd * z - 0.5 * z * z);
                integral += (k == 0 || k == steps ? 0.5 : 1.0) * term;
            }
            integral *= h / std::sqrt(2.0 * 3.14159265358979323846);
            // The tolerance is relative, because the rates of different samples can differ widely
            // in size.
            EXPECT_NEAR(moderated, integral, 1e-9 * integral) << "sample " << i;
            // The two rates differ by the factor exp(var / 2), which is at least 1.
            EXPECT_GE(moderated, model.Rate(xi));
        }
    }
}

// ---------------------------------------------------------------------------
// Validate.

// Linear terms: the mean is the kernel sum in relevance-vector order, then
// the terms in feature order, then the bias (the same bits through Mean and
// Predict); the variance is the dense quadratic form of the basis bias,
// linear terms, kernels; and Validate checks a model's linear terms.
TEST(ModelPredictionTest, LinearTermsFollowTheKernelSumAndEnterTheVariance)
{
    uint64_t seed = 300;
    // For samples of 4 features: a single term, two with a gap between them, and three that reach
    // the last feature. The gaps show up a mix-up of a term's position with its feature.
    const std::vector<std::vector<uint32_t>> featureSets = {{0}, {0, 2}, {1, 2, 3}};
    for (bool bias : {true, false})
        for (const std::vector<uint32_t>& features : featureSets) {
            SCOPED_TRACE(std::string(bias ? "bias, " : "no bias, ") + std::to_string(features.size()) + " terms");
            // The degree is spelled out only because the features come after it in the parameter
            // list.
            const SBKmodel model = randomModel(Task::Regression, bias, 3, 4, seed++, "gauss", 1.2, 1.0, features);
            ASSERT_NO_THROW(model.Validate());
            const uint32_t K = model.BasisCount();
            const Eigen::MatrixXd sigma =
                Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                    model.covariance.data(), K, K);
            const std::size_t n = 15;
            const std::vector<double> x = randomSamples(n, 4, seed++);
            std::vector<double> mean(n), variance(n);
            model.Predict(x.data(), n, mean.data(), variance.data());
            for (std::size_t i = 0; i < n; ++i) {
                const double* xi = x.data() + i * 4;
                double sum = 0;
                for (uint32_t m = 0; m < model.Count(); ++m)
                    sum = sum + model.kernel(xi, model.vectors.data() + m * 4, 4) * model.weights[m];
                // The weight goes by the position of the term, the sample by its feature: for {0,
                // 2} the second term is xi[2] * linearWeights[1].
                for (std::size_t l = 0; l < features.size(); ++l)
                    sum = sum + xi[features[l]] * model.linearWeights[l];
                if (bias)
                    sum = sum + model.biasWeight;
                EXPECT_SAME_BITS(model.Mean(xi), sum) << "sample " << i;
                EXPECT_SAME_BITS(mean[i], sum) << "sample " << i;
                EXPECT_SAME_BITS(variance[i], model.Variance(xi)) << "sample " << i;
                const Eigen::VectorXd phi = phiOf(model, xi);
                // An absolute tolerance is enough, as the samples, kernels and covariances are all
                // of moderate size. The 1 / 25 is the noise of a regression model.
                EXPECT_NEAR(model.Variance(xi), phi.dot(sigma * phi) + 1.0 / model.noisePrecision, 1e-12)
                    << "sample " << i;
            }
        }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(SBKmodel&)> edit;
        // A regular expression, so the parentheses of a message are escaped. The messages number
        // features from 1 and the model from 0: the value 4 is reported as feature 5, and the
        // value 2 as feature 3.
        const char* pattern;
    };
    const std::vector<Case> cases = {
        {"feature beyond the dimension", [](SBKmodel& m) { m.linearFeatures[1] = 4; },
         "linear term 1 is of feature 5, but samples have 4 features"},
        {"descending", [](SBKmodel& m) { std::swap(m.linearFeatures[0], m.linearFeatures[1]); },
         "features of the linear terms must be distinct and ascending \\(feature 3 before feature 1\\)"},
        {"repeated", [](SBKmodel& m) { m.linearFeatures[1] = 0; },
         "distinct and ascending \\(feature 1 before feature 1\\)"},
        {"nan weight", [](SBKmodel& m) { m.linearWeights[1] = nan; },
         "weight of the linear term of feature 3 is not a finite number"},
        {"weight missing", [](SBKmodel& m) { m.linearWeights.pop_back(); }, "2 linear features for 1 linear weights"},
        {"alpha of a term", [](SBKmodel& m) { m.alphas[2] = 0.0; },
         "precision \\(alpha\\) of the linear term of feature 3 is 0, not positive"},
    };
    for (const Case& c : cases) {
        // Six basis functions: the bias, the terms of features 0 and 2, then three kernels. That
        // makes alphas[2] the precision of the second term, which the message calls feature 3.
        SBKmodel model = randomModel(Task::Regression, true, 3, 4, 9, "gauss", 1.5, 1.0, {0, 2});
        ASSERT_NO_THROW(model.Validate());
        c.edit(model);
        // The trace names the case in a failure, since all of them fail at the same line.
        SCOPED_TRACE(c.what);
        EXPECT_ERROR_MATCHES(model.Validate(), c.pattern);
    }
}

TEST(ModelValidateTest, RefusesPartsThatDisagree)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        // Each edit breaks one thing in a fresh model. The model has 3 vectors of 3 features and a
        // bias, so 4 basis functions, 4 alphas and 16 covariance entries.
        std::function<void(SBKmodel&)> edit;
        const char* pattern;
    };
    // Positions in the cases: vectors[4] is the second feature of vector 1, alphas[0] the bias and
    // alphas[3] vector 2; covariance[5] is entry (1, 1) and covariance[10] entry (2, 2). The
    // asymmetric case moves entry (0, 1) by a single step of a double, so symmetry is checked
    // exactly and without a tolerance.
    const std::vector<Case> cases = {
        {"feature missing", [](SBKmodel& m) { m.vectors.pop_back(); },
         "relevance vectors hold 8 numbers, expected 3 x 3 = 9"},
        {"dimension 0",
         [](SBKmodel& m) {
             // The features are cleared along with it, so that their number fits 3 x 0 = 0 and the
             // dimension itself is what is wrong.
             m.dimension = 0;
             m.vectors.clear();
         },
         "3 relevance vectors but dimension 0"},
        {"indices", [](SBKmodel& m) { m.indices.pop_back(); }, "2 training indices for 3 relevance vectors"},
        {"alphas", [](SBKmodel& m) { m.alphas.pop_back(); }, "3 precisions \\(alphas\\) for 4 basis functions"},
        {"bias off", [](SBKmodel& m) { m.bias = false; }, "4 precisions \\(alphas\\) for 3 basis functions"},
        {"covariance", [](SBKmodel& m) { m.covariance.push_back(0); },
         "covariance holds 17 numbers, expected 4 x 4 = 16"},
        {"nan feature", [](SBKmodel& m) { m.vectors[4] = nan; },
         "feature 2 of relevance vector 1 is not a finite number"},
        {"inf weight", [](SBKmodel& m) { m.weights[2] = -inf; }, "weight of relevance vector 2 is not a finite number"},
        {"nan bias weight", [](SBKmodel& m) { m.biasWeight = nan; }, "bias weight is not a finite number"},
        {"inf alpha", [](SBKmodel& m) { m.alphas[1] = inf; },
         "precision \\(alpha\\) of relevance vector 0 is not a finite"},
        {"zero alpha", [](SBKmodel& m) { m.alphas[0] = 0.0; }, "precision \\(alpha\\) of the bias is 0, not positive"},
        {"negative alpha", [](SBKmodel& m) { m.alphas[3] = -1.0; }, "of relevance vector 2 is -1, not positive"},
        {"nan covariance", [](SBKmodel& m) { m.covariance[5] = nan; }, "covariance entry \\(1, 1\\) is not a finite"},
        {"asymmetric", [](SBKmodel& m) { m.covariance[1] = std::nextafter(m.covariance[1], 2.0); },
         "covariance is not symmetric: entry \\(1, 0\\)"},
        {"negative diagonal", [](SBKmodel& m) { m.covariance[10] = -1e-300; },
         "entry \\(2, 2\\) on the diagonal is -1e-300, negative"},
        {"zero noise", [](SBKmodel& m) { m.noisePrecision = 0.0; },
         "noise precision of a regression model is 0, not positive"},
        {"inf noise", [](SBKmodel& m) { m.noisePrecision = inf; }, "noise precision is not a finite number"},
        {"nan evidence", [](SBKmodel& m) { m.logMarginalLikelihood = nan; }, "log marginal likelihood is not a finite"},
        {"poisson with noise", [](SBKmodel& m) { m.task = Task::Poisson; },
         "noise precision of a poisson model is 25, not 0"},
    };
    for (const Case& c : cases) {
        // Regression, because the noise cases need a model that has noise. Changing the task alone
        // to Poisson leaves the 25 behind, which is the error that case expects.
        SBKmodel model = randomModel(Task::Regression, true, 3, 3, 7);
        ASSERT_NO_THROW(model.Validate());
        c.edit(model);
        SCOPED_TRACE(c.what);
        EXPECT_ERROR_MATCHES(model.Validate(), c.pattern);
    }
    // Accepted: no indices; a classification model without noise; -0 on the
    // diagonal.
    SBKmodel model = randomModel(Task::Classification, true, 3, 3, 8);
    // Indices may be absent altogether, while a list of the wrong length is refused in the cases
    // above.
    model.indices.clear();
    // A negative zero is not less than 0, so it passes the check that refuses -1e-300 above.
    model.covariance[0] = -0.0;
    EXPECT_NO_THROW(model.Validate());
}

} // namespace
