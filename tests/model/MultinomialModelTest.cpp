// The multinomial model: its probabilities against a softmax computed by
// hand, their sum, the moderated form, the model file's round trip and its
// refusals, and the separation from the model file of one output.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/base/SBKerror.h"
#include "sbk/model/MultinomialModel.h"
#include "sbk/model/SBKmodel.h"
#include "support/Bits.h"
#include "support/ScratchDir.h"

using namespace sbk;
using sbk::testsupport::sameBits;

namespace {

// Three classes, two relevance vectors in two dimensions, gauss of width 2.
MultinomialModel handModel(bool bias)
{
    MultinomialModel m;
    m.kernel = KernelFunction("gauss", 2.0);
    m.classes = 3;
    m.dimension = 2;
    m.bias = bias;
    // Without the bias the three weights stay present as zeros; Validate refuses any other value
    // there.
    m.biasWeights = bias ? std::vector<double>{0.5, -0.25, 0.0} : std::vector<double>{0.0, 0.0, 0.0};
    m.vectors = {0.0, 0.0, 1.0, -1.0};
    m.indices = {3, 7};
    // Stored by vector, then class: the weight of vector m for class k is at 3 * m + k.
    m.weights = {1.0, -2.0, 0.5,   // vector 0
                 -0.5, 1.5, 2.0};  // vector 1
    const uint32_t B = m.BasisCount();
    m.alphas.assign(B, 1.5);
    // One B x B block for each class, one after the other, with entry (a, b) of class k at k * B *
    // B + a * B + b. B is 3 with the bias and 2 without it.
    m.covariances.assign(3 * B * B, 0.0);
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t a = 0; a < B; ++a) {
            // The diagonal differs by class and row, so a mixed-up block or row shows: 0.1 for
            // class 0 row 0, 0.2 for class 1 row 0, 0.32 for class 2 row 2.
            m.covariances[k * B * B + a * B + a] = 0.1 * (k + 1) + 0.01 * a;
            if (a + 1 < B) {
                // Both mirrored entries are set, since a covariance that is not symmetric is
                // refused.
                m.covariances[k * B * B + a * B + a + 1] = 0.02;
                m.covariances[k * B * B + (a + 1) * B + a] = 0.02;
            }
        }
    m.logMarginalLikelihood = -12.5;
    m.method = "fast";
    m.iterations = 9;
    m.converged = true;
    m.trainingSize = 10;
    return m;
}

TEST(MultinomialModel, ProbabilitiesAreTheSoftmaxOfTheKernelSums)
{
    // The squared distances are 0.3125 to the vector (0, 0) and 1.8125 to (1, -1), so both kernels
    // are well away from 0 and 1 and both vectors count in the scores.
    const double x[2] = {0.5, 0.25};
    // k(x, c) = exp(-|x - c|^2 / width^2) with width 2.
    const double k0 = std::exp(-(0.25 + 0.0625) / 4.0);
    const double k1 = std::exp(-(0.25 + 1.5625) / 4.0);
    for (bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "with the bias" : "without the bias");
        const MultinomialModel m = handModel(bias);
        const double b[3] = {bias ? 0.5 : 0.0, bias ? -0.25 : 0.0, 0.0};
        // Written out from the weights of handModel: class 0 takes 1 and -0.5, the first column of
        // the weight table. These lines must change along with that table.
        const double f[3] = {1.0 * k0 - 0.5 * k1 + b[0], -2.0 * k0 + 1.5 * k1 + b[1], 0.5 * k0 + 2.0 * k1 + b[2]};
        const double z = std::exp(f[0]) + std::exp(f[1]) + std::exp(f[2]);
        double p[3];
        m.Probabilities(x, p);
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], std::exp(f[k]) / z, 1e-15) << "class " << k;
            sum += p[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);

        // Moderated: each score shrunk by its own variance phi^T Sigma_k phi.
        double scores[3], variances[3];
        m.Scores(x, scores, variances);
        // The bias comes first, as in the rows of the covariance blocks.
        const std::vector<double> phi = bias ? std::vector<double>{1.0, k0, k1} : std::vector<double>{k0, k1};
        const std::size_t B = phi.size();
        double moderated[3];
        double zm = 0.0;
        for (int k = 0; k < 3; ++k) {
            double v = 0.0;
            for (std::size_t a = 0; a < B; ++a)
                for (std::size_t c = 0; c < B; ++c)
                    v += phi[a] * m.covariances[k * B * B + a * B + c] * phi[c];
            EXPECT_NEAR(variances[k], v, 1e-15);
            // With a variance of 0 or more the divisor is at least 1, so a score moves towards 0.
            // The classes have different variances and shrink differently, which is why the
            // moderated values need a sum of their own, zm, instead of z.
            moderated[k] = std::exp(f[k] / std::sqrt(1.0 + 3.14159265358979323846 * v / 8.0));
            zm += moderated[k];
        }
        m.Probabilities(x, p, true);
        sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], moderated[k] / zm, 1e-15) << "moderated class " << k;
            sum += p[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
    }
}

TEST(MultinomialModel, PredictIsProbabilitiesSampleBySampleAndExtremeScoresStayFinite)
{
    MultinomialModel m = handModel(true);
    // A double ends near exp(709). Moderation shrinks 900 to about 850 for the first sample, still
    // beyond that, so the plain quotient would be infinity over infinity, a NaN.
    m.biasWeights = {900.0, -900.0, 0.0};  // exp would overflow without the shift
    // Three samples of two numbers. The last is so far from both vectors that practically the bias
    // alone decides.
    const std::vector<double> x = {0.5, 0.25, -3.0, 2.0, 10.0, 10.0};
    std::vector<double> all(9);
    m.Predict(x.data(), 3, all.data(), true);
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<double> one(3);
        m.Probabilities(x.data() + 2 * i, one.data(), true);
        // Predict writes three probabilities for each sample, so row i starts at 3 * i. The
        // comparison is of bits: the batch and the single call must not round differently.
        EXPECT_TRUE(sameBits(std::vector<double>(all.begin() + 3 * i, all.begin() + 3 * i + 3), one));
        double sum = 0.0;
        for (double v : one) {
            EXPECT_TRUE(std::isfinite(v));
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
    }
    // Classes are numbered from 0. The kernel sums add a few units at most, far too little to
    // overturn 900 against 0 and -900.
    EXPECT_EQ(m.Classify(x.data(), 3), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(MultinomialModel, FileRoundTripKeepsEveryBit)
{
    testsupport::ScratchDir dir;
    for (bool bias : {false, true}) {
        MultinomialModel m = handModel(bias);
        // The sum is 0.30000000000000004 and needs 17 significant digits; a writer with fewer
        // would lose its last bits.
        m.weights[1] = 0.1 + 0.2;  // a number without a short decimal form
        // An entry on the diagonal has no mirrored partner, so the model stays symmetric and can
        // be saved.
        m.covariances[0] = 1.0 / 3.0;
        const std::string path = dir.File(bias ? "b.model" : "n.model");
        m.Save(path);
        const MultinomialModel r = MultinomialModel::Load(path);
        EXPECT_EQ(r.kernel.GetName(), "gauss");
        EXPECT_TRUE(sameBits(r.kernel.GetWidth(), m.kernel.GetWidth()));
        EXPECT_EQ(r.classes, m.classes);
        EXPECT_EQ(r.bias, m.bias);
        EXPECT_EQ(r.indices, m.indices);
        // The loop takes pointers to members of one type, vectors of doubles; the indices are
        // integers and are therefore compared above.
        for (auto part : {&MultinomialModel::vectors, &MultinomialModel::weights, &MultinomialModel::biasWeights,
                          &MultinomialModel::alphas, &MultinomialModel::covariances})
            EXPECT_TRUE(sameBits(r.*part, m.*part));
        EXPECT_TRUE(sameBits(r.logMarginalLikelihood, m.logMarginalLikelihood));
        EXPECT_EQ(r.method, m.method);
        EXPECT_EQ(r.iterations, m.iterations);
        EXPECT_EQ(r.converged, m.converged);
        EXPECT_EQ(r.trainingSize, m.trainingSize);
        // Written again, the same text.
        std::ostringstream a, b;
        // A field that is written but not compared above would show a difference here.
        m.Write(a);
        r.Write(b);
        EXPECT_EQ(a.str(), b.str());
        // The first line is 12 characters and the second 17, newlines included, which makes 29.
        EXPECT_EQ(a.str().substr(0, 29), "sbk-model 1\ntask multinomial\n");
    }
}

// The text of a model with one line replaced (lines counted from 1), or cut
// after a number of lines.
std::string edited(const std::string& text, std::size_t lineNumber, const std::string& replacement)
{
    std::istringstream in(text);
    std::string line, out;
    for (std::size_t n = 1; std::getline(in, line); ++n)
        out += (n == lineNumber ? replacement : line) + (n == lineNumber && replacement.empty() ? "" : "\n");
    return out;
}

// An empty result means that the text was accepted. The name passed to Read is what the messages
// start with, before the line number.
std::string readError(const std::string& text)
{
    std::istringstream in(text);
    try {
        MultinomialModel::Read(in, "m.model");
    } catch (const SBKerror& e) {
        return e.what();
    }
    return "";
}

TEST(MultinomialModel, ReadRefusesBadFilesNamingTheLine)
{
    std::ostringstream out;
    handModel(true).Write(out);
    const std::string good = out.str();
    // The unedited text must load, or the cases below could fail for a reason other than their
    // edit.
    ASSERT_EQ(readError(good), "");
    // Lines: 1 sbk-model, 2 task, ..., 8 bias, 9 bias_weights, 10 bias_alpha,
    // 16 relevance_vectors, 17-18 vectors, 19 covariances, 20-28 rows, 29 end.
    struct Case {
        std::size_t line;
        std::string replacement;
        // Compared as a prefix, so a case that ends after the line number checks the place of the
        // error and leaves its wording open.
        std::string message;
    } cases[] = {
        {1, "sbk-model 2", "m.model:1: unsupported model file version"},
        {2, "task classification", "m.model:2: expected \"task multinomial\""},
        {7, "classes 1", "m.model:7: a multinomial model needs 2 classes or more"},
        {9, "bias_weights 0.5 -0.25", "m.model:9: "},
        {10, "bias_alpha 0", "m.model:10: the bias precision"},
        {17, "3 1.5 1 -2 0.5 0", "m.model:17: expected"},
        {17, "3 -1 1 -2 0.5 0 0", "m.model:17: the precision (alpha) of relevance vector 0 must be positive"},
        {18, "- 1.5 -0.5 1.5 2 1 -1", "m.model:18: expected a training index as on the lines above"},
        {19, "covariances 2", "m.model:19: expected \"covariances 3\""},
        {21, "0.03 0.11 0.02", "m.model:21: the covariance of class 0 is not symmetric"},
        {23, "-0.2 0.02 0", "m.model:23: covariance entry (0, 0) of class 1 on the diagonal must not be negative"},
        {29, "", "m.model:29: "},
        {4, "width 0", "m.model:4: "},
        {3, "kernel nosuch", "m.model:3: "},
        // A count far beyond the lines that follow: refused where they end,
        // nothing reserved for it.
        {16, "relevance_vectors 1000", "m.model:19: expected"},
        {16, "relevance_vectors 4000000000", "m.model:16: relevance_vectors 4000000000 is too large"},
    };
    for (const Case& c : cases) {
        const std::string error = readError(edited(good, c.line, c.replacement));
        // An error shorter than the expected message is compared whole, since substr stops at the
        // end of the string.
        EXPECT_EQ(error.substr(0, c.message.size()), c.message) << "line " << c.line << ": " << error;
    }
    // Text after the end line is refused too.
    EXPECT_NE(readError(good + "extra\n"), "");
}

TEST(MultinomialModel, EachFileReaderRefusesTheOtherTask)
{
    std::ostringstream multinomial;
    handModel(false).Write(multinomial);
    std::istringstream in(multinomial.str());
    try {
        SBKmodel::Read(in, "m.model");
        // FAIL returns from the test, so the second half does not run when the first file is
        // wrongly accepted.
        FAIL() << "a multinomial model read as a model of one output";
    } catch (const SBKerror& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 10), "m.model:2:") << e.what();
    }

    // No vectors and no bias: the smallest model that can be written, enough because the task line
    // is what counts here.
    SBKmodel binary;
    binary.task = Task::Classification;
    binary.dimension = 1;
    binary.method = "fast";
    std::ostringstream one;
    binary.Write(one);
    std::istringstream back(one.str());
    EXPECT_NO_THROW(SBKmodel::Read(back, "b.model"));  // old files load as they did
    const std::string error = readError(one.str());
    EXPECT_NE(error.find("m.model:2: expected \"task multinomial\", found \"task classification\""),
              std::string::npos)
        << error;
}

TEST(MultinomialModel, ValidateRefusesPartsThatDisagree)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough, as none of the lambdas captures anything.
        void (*spoil)(MultinomialModel&);
    } cases[] = {
        {"one class", [](MultinomialModel& m) { m.classes = 1; }},
        {"a weight missing", [](MultinomialModel& m) { m.weights.pop_back(); }},
        {"a bias weight without the bias", [](MultinomialModel& m) { m.biasWeights[1] = 1.0; }},
        {"an alpha not positive", [](MultinomialModel& m) { m.alphas[0] = 0.0; }},
        {"an asymmetric covariance", [](MultinomialModel& m) { m.covariances[4 + 1] = 0.5; }},
        {"a number not finite", [](MultinomialModel& m) { m.weights[2] = NAN; }},
        {"indices that disagree", [](MultinomialModel& m) { m.indices.push_back(1); }},
    };
    // Without the bias B is 2 and a block holds 4 numbers, so covariances[4 + 1] is entry (0, 1)
    // of class 1; its partner (1, 0) stays 0.02.
    for (const Case& c : cases) {
        MultinomialModel m = handModel(false);
        // The fresh model must pass first, so that the refusal below comes from the one change.
        ASSERT_NO_THROW(m.Validate());
        c.spoil(m);
        EXPECT_THROW(m.Validate(), SBKerror) << c.what;
        // Write must refuse the model as well, so that no file is made that Read would then
        // reject.
        std::ostringstream out;
        EXPECT_THROW(m.Write(out), SBKerror) << c.what;
    }
}

} // namespace
