// The model file: its format, exact round trips, the malformed files it
// refuses, and saves that fail.
#include "model/ModelFixtures.h"

namespace {

// Lets the tests compare a whole model file as one string. An exception from Write passes straight
// through, which the tests of refused writes rely on.
std::string textOf(const SBKmodel& model)
{
    std::ostringstream out;
    model.Write(out);
    return out.str();
}

SBKmodel modelOf(const std::string& text, const std::string& name = "model.txt")
{
    std::istringstream in(text);
    return SBKmodel::Read(in, name);
}

// Compares two models by what they compute rather than by their fields. Both get the same 25
// random points, sized by a's dimension, so b must have the same dimension. The comparison is by
// bits, so a weight or covariance entry that came back off in its last digit can show up here.
void expectSamePredictions(const SBKmodel& a, const SBKmodel& b, uint64_t seed)
{
    const std::size_t n = 25;
    const std::vector<double> x = randomSamples(n, a.dimension, seed);
    std::vector<double> ma(n), va(n), mb(n), vb(n);
    a.Predict(x.data(), n, ma.data(), va.data());
    b.Predict(x.data(), n, mb.data(), vb.data());
    expectSameBits(ma, mb, "means");
    expectSameBits(va, vb, "variances");
    // Probability and Rate take one point at a time, so row i starts at x.data() + i * dimension
    // in the flat sample array. The two calls differ by task and are therefore made just for the
    // task they belong to.
    if (a.task == Task::Classification) {
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_SAME_BITS(a.Probability(x.data() + i * a.dimension, true),
                             b.Probability(x.data() + i * a.dimension, true));
        }
    }
    if (a.task == Task::Poisson) {
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_SAME_BITS(a.Rate(x.data() + i * a.dimension, true), b.Rate(x.data() + i * a.dimension, true));
        }
    }
}

// 23 lines: the format, line by line.
const std::string kBaseFile = "sbk-model 1\n"                  // 1
                              "task regression\n"              // 2
                              "kernel gauss\n"                 // 3
                              "width 0.5\n"                    // 4
                              "degree 1\n"                     // 5
                              "dimension 2\n"                  // 6
                              "bias 1\n"                       // 7
                              "bias_weight 0.25\n"             // 8
                              "bias_alpha 2\n"                 // 9
                              "noise_precision 4\n"            // 10
                              "log_marginal_likelihood -3.5\n" // 11
                              "method fast\n"                  // 12
                              "iterations 7\n"                 // 13
                              "converged 1\n"                  // 14
                              "training_size 10\n"             // 15
                              "relevance_vectors 2\n"          // 16
                              "3 1.5 0.75 0.1 -0.2\n"          // 17
                              "8 2.5 -1.25 1 2\n"              // 18
                              "covariance 3\n"                 // 19
                              "1 0.5 0.25\n"                   // 20
                              "0.5 2 0.125\n"                  // 21
                              "0.25 0.125 3\n"                 // 22
                              "end\n";                         // 23

using sbk::testsupport::joined;
using sbk::testsupport::linesOf;

// The base file with line n (1-based) replaced.
std::string withLine(int n, const std::string& line)
{
    std::vector<std::string> lines = linesOf(kBaseFile);
    lines.at(n - 1) = line;
    return joined(lines);
}

// The base file as a classification model, line n replaced.
std::string classificationWith(int n, const std::string& line)
{
    std::vector<std::string> lines = linesOf(withLine(n, line));
    lines.at(1) = "task classification";
    return joined(lines);
}

std::string withoutLine(int n)
{
    std::vector<std::string> lines = linesOf(kBaseFile);
    lines.erase(lines.begin() + (n - 1));
    return joined(lines);
}

// The base file with the lines changed by f.
template <typename F> std::string edited(F f)
{
    std::vector<std::string> lines = linesOf(kBaseFile);
    f(lines);
    return joined(lines);
}

// The first n lines of the base file.
std::string firstLines(int n)
{
    // Cutting after n whole lines makes the reader run out at line n + 1, the number the "cut
    // short" cases expect. n must not be above 23, as resize would then add empty lines instead of
    // cutting.
    std::vector<std::string> lines = linesOf(kBaseFile);
    lines.resize(n);
    return joined(lines);
}

TEST(ModelFileTest, BaseFileReadsAndIsWrittenBackTheSame)
{
    // Fixes which number of the file lands in which field. The round trip tests cannot do that
    // alone: a reader and writer that swapped two fields in the same way would still agree with
    // each other.
    const SBKmodel model = modelOf(kBaseFile);
    EXPECT_EQ(model.task, Task::Regression);
    EXPECT_EQ(model.kernel.GetName(), "gauss");
    EXPECT_EQ(model.kernel.GetWidth(), 0.5);
    EXPECT_TRUE(model.bias);
    EXPECT_EQ(model.biasWeight, 0.25);
    EXPECT_EQ(model.dimension, 2u);
    EXPECT_EQ(model.vectors, (std::vector<double>{0.1, -0.2, 1, 2}));
    EXPECT_EQ(model.weights, (std::vector<double>{0.75, -1.25}));
    EXPECT_EQ(model.indices, (std::vector<uint32_t>{3, 8}));
    EXPECT_EQ(model.alphas, (std::vector<double>{2, 1.5, 2.5}));
    // The same order holds for the rows and columns of the covariance, stored row by row: 3 x 3
    // for the bias and two vectors.
    EXPECT_EQ(model.covariance, (std::vector<double>{1, 0.5, 0.25, 0.5, 2, 0.125, 0.25, 0.125, 3}));
    EXPECT_EQ(model.noisePrecision, 4.0);
    EXPECT_EQ(model.logMarginalLikelihood, -3.5);
    EXPECT_EQ(model.method, "fast");
    EXPECT_EQ(model.iterations, 7u);
    EXPECT_TRUE(model.converged);
    EXPECT_EQ(model.trainingSize, 10u);
    EXPECT_EQ(textOf(model), kBaseFile);
}

TEST(ModelFileTest, PoissonFileReadsAndIsWrittenBackTheSame)
{
    const std::string text = edited([](std::vector<std::string>& lines) {
        lines[1] = "task poisson";
        lines[9] = "noise_precision 0";
    });
    const SBKmodel model = modelOf(text);
    EXPECT_EQ(model.task, Task::Poisson);
    EXPECT_EQ(model.noisePrecision, 0.0);
    EXPECT_EQ(model.weights, (std::vector<double>{0.75, -1.25}));
    EXPECT_EQ(textOf(model), text);
}

TEST(ModelFileTest, WritesShortestRoundTripNumbers)
{
    // Sets few fields, so the expected text also shows what a default model writes: zeros for the
    // counts, the bias weight and the noise precision.
    SBKmodel model;
    model.task = Task::Classification;
    model.kernel = KernelFunction("poly", 1.0 / 3.0, 3.0);
    model.dimension = 3;
    model.vectors = {-0.0, 5e-324, 1e300};
    model.weights = {0.1};
    model.alphas = {1e-300};
    model.covariance = {2.2250738585072014e-308};
    model.method = "em";
    // Lines that do not apply are left out: with bias 0 there is no bias_alpha line, and with a
    // prior mean of 0 no prior_mean line. The missing training index is written as "-". Each
    // number has just the digits needed to read back the same double, so a third takes sixteen 3s,
    // and negative zero keeps its sign as "-0".
    const std::string expected = "sbk-model 1\n"
                                 "task classification\n"
                                 "kernel poly\n"
                                 "width 0.3333333333333333\n"
                                 "degree 3\n"
                                 "dimension 3\n"
                                 "bias 0\n"
                                 "bias_weight 0\n"
                                 "noise_precision 0\n"
                                 "log_marginal_likelihood 0\n"
                                 "method em\n"
                                 "iterations 0\n"
                                 "converged 0\n"
                                 "training_size 0\n"
                                 "relevance_vectors 1\n"
                                 "- 1e-300 0.1 -0 5e-324 1e+300\n"
                                 "covariance 1\n"
                                 "2.2250738585072014e-308\n"
                                 "end\n";
    EXPECT_EQ(textOf(model), expected);
    // Reads the expected text rather than the writer's output, so the reader is checked against
    // the literal file above.
    expectSameModel(modelOf(expected), model);
}

// A model whose numbers are hard to write: thirds, tiny and huge
// magnitudes, subnormals, negative zero.
SBKmodel awkwardModel(Task task, bool bias, bool indices)
{
    // These are doubles at the edges of the type: denorm_min is the smallest positive one, min() /
    // 3 has lost some of its precision, and max is the largest finite one. A writer with a fixed
    // number of digits, or a reader that flushes subnormals to zero, would change some of them.
    const double third = 1.0 / 3.0;
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double subnormal = std::numeric_limits<double>::min() / 3.0;
    const double big = std::numeric_limits<double>::max();
    SBKmodel model;
    model.task = task;
    // The bias flag also picks the kernel, so both a kernel without a degree and one with a degree
    // are covered. The degree of hpoly has to be whole and not negative, or the model would be
    // refused.
    model.kernel = bias ? KernelFunction("gauss", third) : KernelFunction("hpoly", 7.0e-3, 3.0);
    model.bias = bias;
    model.biasWeight = bias ? -third : 0.0;
    // The prior mean of the Laplace tasks: written only when it is not 0.
    model.priorMean = task == Task::Regression ? 0.0 : (bias ? 1.0 / 7.0 : -2.5e-300);
    model.dimension = 4;
    // Twelve values, which is three relevance vectors of four features each. Their number has to
    // match the three weights and the three indices set below.
    model.vectors = {third, -0.0, 1e-300,    subnormal, -big, 123456789.123456789,
                     tiny,  0.1,  2.0 / 3.0, -1e-5,     1e22, 4.35e-311};
    // The first weight is a negative zero, which equals 0.0 under == and is told apart only by its
    // bits.
    model.weights = {-0.0, third * 1e200, -subnormal};
    // The indices are all there or all absent, never some of each. 4294967295 is the largest value
    // of the 32-bit type, and the order 0, 4294967295, 17 shows that they need not ascend.
    if (indices)
        model.indices = {0, 4294967295u, 17};
    // To be called after the bias flag and the weights are set, since the count depends on them: 4
    // with the bias, 3 without. The array of precisions below has four entries, so K must not grow
    // beyond 4 unless that array does.
    const uint32_t K = model.BasisCount();
    const double alphas[] = {tiny, third, 1e300, big};
    model.alphas.assign(alphas, alphas + K);
    // Ten values are exactly the upper triangle of a 4 x 4 matrix, 4 * 5 / 2. Without the bias K
    // is 3 and the first six are used.
    const double values[] = {third, -0.0, 1e-300, subnormal, -2.5e-308, 1e-320, 7.0, -1.0 / 7.0, 0.3, -1e300};
    model.covariance.assign(static_cast<std::size_t>(K) * K, 0.0);
    std::size_t next = 0;
    // Fills the upper triangle and mirrors each value, because a covariance whose two halves
    // differ in even one bit is refused on reading.
    for (uint32_t a = 0; a < K; ++a) {
        for (uint32_t b = a; b < K; ++b) {
            double v = values[next++ % 10];
            // A diagonal entry is a variance and must not be negative, hence the fabs. Entry (1,
            // 1) becomes a negative zero, which is not below zero and so is allowed, and whose
            // sign has to survive. The value it replaces is still used up: for K = 4 the entry
            // takes the place of -2.5e-308, and (1, 2) goes on with 1e-320.
            if (a == b)
                v = a == 1 ? -0.0 : std::fabs(v);
            model.covariance[a * K + b] = v;
            model.covariance[b * K + a] = v;
        }
    }
    // A regression model needs a positive noise precision and a Poisson model a zero one, so the
    // value has to follow the task.
    model.noisePrecision = task == Task::Regression ? 1e-300 : 0.0;
    model.logMarginalLikelihood = -third * 1e-10;
    model.method = bias ? "fast" : "em";
    model.iterations = 4294967295u;
    model.converged = bias;
    model.trainingSize = 4294967295u;
    return model;
}

TEST(ModelFileTest, RoundTripKeepsEveryBit)
{
    // Each use takes a new seed, so the twelve combinations of task, bias and indices are tried
    // with different points and random models, and yet a failure can be repeated.
    uint64_t seed = 500;
    for (Task task : {Task::Regression, Task::Classification, Task::Poisson}) {
        for (bool bias : {true, false}) {
            for (bool indices : {true, false}) {
                SCOPED_TRACE(std::string(sbk::TaskName(task)) + (bias ? " with bias" : " without bias") +
                             (indices ? " with indices" : " without indices"));
                const SBKmodel model = awkwardModel(task, bias, indices);
                // Makes sure that the awkward model is a valid one to begin with. Otherwise a
                // refusal on reading would look like a fault of the round trip.
                ASSERT_NO_THROW(model.Validate());
                const std::string text = textOf(model);
                const SBKmodel back = modelOf(text);
                // Three checks of increasing distance: the fields agree, the predictions agree,
                // and writing the model that was read gives the same text again.
                expectSameModel(back, model);
                expectSamePredictions(back, model, seed++);
                EXPECT_EQ(textOf(back), text);

                SBKmodel random = randomModel(task, bias, 5, 3, seed++, "laplace", 0.7);
                // An empty vector means that the model has no training indices. Clearing it makes
                // the writer put "-" in front of each vector.
                if (!indices)
                    random.indices.clear();
                const SBKmodel randomBack = modelOf(textOf(random));
                expectSameModel(randomBack, random);
                expectSamePredictions(randomBack, random, seed++);
            }
        }
    }
}

// The base file with two linear terms (features 1 and 2) after
// training_size: 26 lines.
std::string linearFile()
{
    std::vector<std::string> lines = linesOf(kBaseFile);
    lines.insert(lines.begin() + 15, {"linear_terms 2", "1 0.5 -0.75", "2 3 1e-300"});
    lines.erase(lines.begin() + 21, lines.begin() + 25);
    lines.insert(lines.begin() + 21, {"covariance 5", "1 0.5 0.25 0 0", "0.5 2 0.125 0 0", "0.25 0.125 3 0 0",
                                      "0 0 0 1 0.5", "0 0 0 0.5 2"});
    return joined(lines);
}

// Linear terms: written only when the model has them (every file without
// them is as before), read back to the same bits and text, the terms' own
// lines refused when they are wrong.
TEST(ModelFileTest, LinearTermsRoundTripAndBadLinesAreRefused)
{
    const std::string text = linearFile();
    const SBKmodel model = modelOf(text);
    // Features count from 1 in the file and from 0 in memory: the lines start with 1 and 2, the
    // model holds 0 and 1.
    EXPECT_EQ(model.linearFeatures, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(model.linearWeights, (std::vector<double>{-0.75, 1e-300}));
    // The linear terms stand between the bias and the relevance vectors: 2 for the bias, 0.5 and 3
    // for the terms, 1.5 and 2.5 for the vectors. Rows and columns of the covariance follow the
    // same order.
    EXPECT_EQ(model.alphas, (std::vector<double>{2, 0.5, 3, 1.5, 2.5}));
    EXPECT_EQ(textOf(model), text);
    uint64_t seed = 700;
    for (Task task : {Task::Regression, Task::Classification, Task::Poisson})
        for (bool bias : {true, false}) {
            SCOPED_TRACE(std::string(sbk::TaskName(task)) + (bias ? " with bias" : " without bias"));
            SBKmodel awkward = awkwardModel(task, bias, true);
            // Two terms of awkward numbers, their precisions and covariances
            // between the bias's and the relevance vectors'.
            awkward.linearFeatures = {1, 3};
            awkward.linearWeights = {-0.0, std::numeric_limits<double>::denorm_min()};
            // K is taken after the linear features are set and so counts them, while
            // awkward.covariance still has its old size. That old size is K - 2: with the bias K
            // is 6 and the stored matrix is 4 x 4.
            const uint32_t b = bias ? 1 : 0, K = awkward.BasisCount(), before = K - 2;
            awkward.alphas.insert(awkward.alphas.begin() + b, {1.0 / 3.0, 1e300});
            std::vector<double> covariance(std::size_t(K) * K, 0.0);
            // Turns a row or column of the enlarged matrix into that of the old one. With the
            // bias, 0 stays 0 and 3, 4, 5 become 1, 2, 3. It must not be called for the two linear
            // positions, where a - 2 could wrap around below zero, and the test for linearR and
            // linearC keeps it from that.
            auto from = [&](uint32_t a) { return a < b ? a : a - 2; };
            for (uint32_t r = 0; r < K; ++r)
                for (uint32_t c = 0; c < K; ++c) {
                    // Old entries are copied to their new places, the linear terms get 1/7 on the
                    // diagonal, and the entries between a linear term and anything else stay 0.
                    // The new block is therefore independent of the old one and cannot make the
                    // matrix indefinite.
                    const bool linearR = r >= b && r < b + 2, linearC = c >= b && c < b + 2;
                    if (!linearR && !linearC)
                        covariance[r * K + c] = awkward.covariance[from(r) * before + from(c)];
                    else if (r == c)
                        covariance[r * K + c] = 1.0 / 7.0;
                }
            awkward.covariance = covariance;
            ASSERT_NO_THROW(awkward.Validate());
            const std::string written = textOf(awkward);
            const SBKmodel back = modelOf(written);
            expectSameModel(back, awkward);
            expectSamePredictions(back, awkward, seed++);
            EXPECT_EQ(textOf(back), written);
            const SBKmodel random = randomModel(task, bias, 4, 3, seed++, "gauss", 0.9, 1.0, {0, 2});
            const SBKmodel randomBack = modelOf(textOf(random));
            expectSameModel(randomBack, random);
            expectSamePredictions(randomBack, random, seed++);
        }

    // Lines 16 to 18 are the terms' (1-based, as in messages).
    auto line = [&](int n, const std::string& replacement) {
        std::vector<std::string> lines = linesOf(text);
        lines.at(n - 1) = replacement;
        return joined(lines);
    };
    // The pattern is a regular expression, so brackets that belong to a message are escaped. A "$"
    // at its end pins the message to its last character; without one, more text may follow.
    struct Case {
        const char* what;
        std::string text;
        std::string pattern; // after "^model\.txt:"
    };
    const std::vector<Case> cases = {
        {"no terms", line(16, "linear_terms 0"), "16: expected \"linear_terms <L>\" with L at least 1"},
        {"more terms than features", line(16, "linear_terms 3"), "16: linear_terms 3 is more than the 2 features"},
        {"feature 0", line(17, "0 0.5 -0.75"), "17: the feature of linear term 0 is 0, not from 1 to the dimension 2$"},
        {"feature beyond", line(18, "3 3 1e-300"),
         "18: the feature of linear term 1 is 3, not from 1 to the dimension 2$"},
        {"not ascending", line(18, "1 3 1e-300"), "18: the features of the linear terms must ascend: feature 1 after "
                                                 "feature 1$"},
        {"bad feature", line(17, "x 0.5 -0.75"),
         "17: expected the feature of linear term 0: \"x\" is not an unsigned integer$"},
        {"zero alpha", line(17, "1 0 -0.75"), "17: the precision \\(alpha\\) of linear term 0 must be positive$"},
        {"bad alpha", line(17, "1 a -0.75"), "17: expected the precision \\(alpha\\) of linear term 0: \"a\""},
        {"bad weight", line(18, "2 3 inf"), "18: expected the weight of linear term 1: \"inf\" is not a finite"},
        {"fields", line(18, "2 3"), "18: expected \"<feature> <alpha> <weight>\" \\(3 fields\\), found 2 fields$"},
        {"fewer declared", line(16, "linear_terms 1"), "18: expected \"relevance_vectors <M>\", found unknown key \"2\""},
        {"cut short", text.substr(0, text.find("2 3 1e-300\n")),
         "18: cut short: expected 2 linear term lines, found 1$"},
        {"covariance count", line(22, "covariance 3"),
         "22: expected \"covariance 5\" \\(2 relevance vectors plus 2 linear terms plus the bias\\), found "
         "\"covariance 3\"$"},
        {"out of place", edited([](std::vector<std::string>& l) { l.insert(l.begin() + 18, "linear_terms 1"); }),
         "19: expected \"covariance <K>\", found key \"linear_terms\" out of place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_ERROR_MATCHES(modelOf(c.text, "model.txt"), "^model\\.txt:" + c.pattern);
    }
}

TEST(ModelFileTest, SaveThenLoad)
{
    ScratchDir dir;
    const std::string path = dir.File("model.txt");
    const SBKmodel model = awkwardModel(Task::Classification, true, true);
    model.Save(path);
    // Save must put the same bytes on disk as Write puts in a stream.
    EXPECT_EQ(readFile(path), textOf(model));
    const SBKmodel back = SBKmodel::Load(path);
    expectSameModel(back, model);
    expectSamePredictions(back, model, 77);

    // Saving again replaces the file and keeps its permission bits; no
    // temporary file is left.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Another kind of model over the first one. If the file were overwritten in place and kept a
    // tail of the old text, Load would refuse it as text after "end".
    const SBKmodel other = randomModel(Task::Regression, false, 4, 2, 78);
    other.Save(path);
    expectSameModel(SBKmodel::Load(path), other);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky. chmod is not subject to the umask, so exactly 0640 was there before the second save.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::size_t entries = 0;
    // The scratch directory held nothing else, so a second entry could only be something that Save
    // left behind.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(ModelFileTest, SaveThroughASymbolicLinkReplacesItsTarget)
{
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0777), 0);
    const std::string target = dir.File("real/model.txt");
    const std::string link = dir.File("link.txt");
    writeFile(target, "old\n");
    // A relative link target is resolved from the directory that holds the link, not from the
    // working directory of the test. A Save that took "real/model.txt" as it stands would look in
    // the wrong place.
    ASSERT_EQ(::symlink("real/model.txt", link.c_str()), 0);
    const SBKmodel model = randomModel(Task::Regression, true, 3, 2, 90);
    model.Save(link);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the regular file
    // behind it. If Save had renamed its new file onto the link, this would find a regular file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
    EXPECT_EQ(readFile(target), textOf(model));
    expectSameModel(SBKmodel::Load(link), model);

    // A dangling link names the file to create.
    const std::string dangling = dir.File("dangling.txt");
    // The directory "real" exists but new.txt does not, so Save has to work out the target of the
    // link without being able to open it.
    ASSERT_EQ(::symlink("real/new.txt", dangling.c_str()), 0);
    model.Save(dangling);
    EXPECT_EQ(readFile(dir.File("real/new.txt")), textOf(model));
}

TEST(ModelFileTest, WriteRefusesWhatCannotBeWritten)
{
    SBKmodel model = randomModel(Task::Regression, true, 2, 2, 91);
    // The method is one field of its line. A space inside it, or an empty word, would give a file
    // that the reader refuses, so it is stopped when writing.
    model.method = "two words";
    EXPECT_ERROR_MATCHES(textOf(model), "training method \"two words\" cannot be written");
    model.method = "";
    EXPECT_ERROR_MATCHES(textOf(model), "training method \"\" cannot be written");
    model.method = "fast";
    // The reader accepts finite numbers only, so a NaN has to be refused here rather than end up
    // in a file that cannot be loaded.
    model.weights[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_ERROR_MATCHES(textOf(model), "weight of relevance vector 0 is not a finite number");
    ScratchDir dir;
    // The same refusal through Save must come without a file being created under the requested
    // name.
    EXPECT_ERROR_MATCHES(model.Save(dir.File("x.txt")), "weight of relevance vector 0 is not a finite number");
    EXPECT_FALSE(fileExists(dir.File("x.txt")));

    // The weight is made valid again so that the stream is the one thing left to fail. The stream
    // does not throw by itself when its badbit is set; Write has to look at its state.
    model.weights[0] = 1.0;
    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    EXPECT_ERROR_MATCHES(model.Write(failed), "output stream failed");
}

// Every malformed file is refused naming the file and the line.
TEST(ModelFileTest, RefusesMalformedFiles)
{
    struct Case {
        const char* what;
        std::string text;
        std::string pattern; // after "^model\.txt:"
    };
    const std::string base = kBaseFile;
    // The base file ends in "end" and a line break; dropping the last character leaves an "end"
    // whose line is not closed, which counts as cut short.
    const std::string noEnd = base.substr(0, base.size() - 1);
    const std::vector<Case> cases = {
        {"empty file", "", "1: cut short: expected \"sbk-model 1\"$"},
        {"wrong magic", withLine(1, "sbk-modle 1"),
         "1: expected \"sbk-model 1\" \\(the first line of a model file\\)$"},
        {"no version", withLine(1, "sbk-model"), "1: expected \"sbk-model 1\""},
        {"bad version", withLine(1, "sbk-model one"), "1: expected \"sbk-model 1\""},
        {"version 2", withLine(1, "sbk-model 2"),
         "1: unsupported model file version 2 \\(this build reads version 1\\)$"},
        {"version and more", withLine(1, "sbk-model 1 x"), "1: expected \"sbk-model 1\""},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "1: cut short: the line has no line end"},
        {"bad task", withLine(2, "task regresion"),
         "2: expected \"task regression\", \"task classification\" or \"task poisson\"$"},
        {"poisson with noise", withLine(2, "task poisson"), "10: the noise precision of a poisson model must be 0$"},
        {"unknown kernel", withLine(3, "kernel gaus"),
         "3: unknown kernel \"gaus\" \\(valid kernels: [^)]*\\)$"},
        {"bad number", withLine(4, "width 0.5x"), "4: expected \"width <number>\": \"0.5x\" is not a number$"},
        {"hex number", withLine(4, "width 0x1p-1"), "4: expected \"width <number>\": \"0x1p-1\" is not a number$"},
        {"plus sign", withLine(4, "width +0.5"), "4: expected \"width <number>\": \"\\+0.5\" is not a number$"},
        {"zero width", withLine(4, "width 0"), "4: kernel width must be positive and finite"},
        {"negative width", withLine(4, "width -1"), "4: kernel width must be positive and finite"},
        {"infinite width", withLine(4, "width inf"), "4: expected \"width <number>\": \"inf\" is not a finite number$"},
        {"overflow", withLine(4, "width 1e400"),
         "4: expected \"width <number>\": \"1e400\" is out of the range of a double$"},
        {"underflow", withLine(4, "width 1e-400"), "4: .*\"1e-400\" is out of the range of a double$"},
        {"degree on gauss", withLine(5, "degree 2"),
         "5: kernel \"gauss\" takes no degree \\(only poly and hpoly do\\)$"},
        {"out of order", withLine(5, "dimension 2"),
         "5: expected \"degree <number>\", found key \"dimension\" out of place"},
        {"missing key", withoutLine(12), "12: expected \"method <word>\", found key \"iterations\" out of place"},
        {"bad key", withLine(6, "dimenson 2"), "6: expected \"dimension <uint>\", found unknown key \"dimenson\"$"},
        {"negative count", withLine(6, "dimension -2"),
         "6: expected \"dimension <uint>\": \"-2\" is not an unsigned integer$"},
        {"count too big", withLine(6, "dimension 4294967296"), "6: .*\"4294967296\" is larger than 4294967295$"},
        {"bias 2", withLine(7, "bias 2"), "7: expected \"bias 0\" or \"bias 1\"$"},
        {"bias alpha without bias", withLine(7, "bias 0"),
         "9: expected \"noise_precision <number>\", found key \"bias_alpha\" out of place"},
        {"bias alpha zero", withLine(9, "bias_alpha 0"), "9: the bias precision \\(alpha\\) must be positive$"},
        {"prior mean of regression", withLine(9, "bias_alpha 2\nprior_mean 0.5"),
         "10: a regression model has no prior mean"},
        {"prior mean of 0", classificationWith(9, "bias_alpha 2\nprior_mean 0"),
         "10: a prior mean of 0 is written as no prior_mean line$"},
        {"prior mean out of place", classificationWith(10, "noise_precision 4\nprior_mean 0.5"),
         "11: expected \"log_marginal_likelihood <number>\", found key \"prior_mean\" out of place"},
        {"zero noise", withLine(10, "noise_precision 0"),
         "10: the noise precision of a regression model must be positive$"},
        {"nan", withLine(11, "log_marginal_likelihood nan"), "11: .*\"nan\" is not a finite number$"},
        {"extra field", withLine(8, "bias_weight 0.25 1"),
         "8: expected \"bias_weight <number>\", found an extra field \"1\"$"},
        {"no value", withLine(8, "bias_weight"), "8: expected \"bias_weight <number>\", found no value$"},
        {"two spaces", withLine(8, "bias_weight  0.25"),
         "8: expected \"bias_weight <number>\", found fields not separated by exactly one space$"},
        {"trailing space", withLine(8, "bias_weight 0.25 "), "8: .*not separated by exactly one space$"},
        {"tab", withLine(8, "bias_weight\t0.25"),
         "8: expected \"bias_weight <number>\", found unknown key \"bias_weight\\\\x090.25\"$"},
        {"empty line", withLine(13, ""), "13: expected \"iterations <uint>\", found an empty line$"},
        {"carriage return", withLine(13, "iterations 7\r"),
         "13: expected \"iterations <uint>\", found a line ending in a carriage return \\(model files use \"\\\\n\" "
         "line ends\\)$"},
        {"method not a word", withLine(12, std::string("method f\x01st")),
         "12: expected \"method <word>\": \"f\\\\x01st\" is not a word"},
        {"converged yes", withLine(14, "converged yes"), "14: expected \"converged 0\" or \"converged 1\"$"},
        {"long line", withLine(12, "method " + std::string(5000, 'x')),
         "12: expected \"method <word>\", found a line longer than 4096 characters$"},
        {"cut in the header", firstLines(5), "6: cut short: expected \"dimension <uint>\"$"},
        {"cut before vectors", firstLines(16), "17: cut short: expected 2 relevance vector lines, found 0$"},
        {"cut among vectors", firstLines(17), "18: cut short: expected 2 relevance vector lines, found 1$"},
        {"cut before covariance", firstLines(18), "19: cut short: expected \"covariance <K>\"$"},
        {"cut in covariance", firstLines(20), "21: cut short: expected 3 covariance lines, found 1$"},
        {"cut before end", firstLines(22), "23: cut short: expected \"end\"$"},
        {"cut in a line", base.substr(0, base.find("0.125 3\n") + 4), "22: cut short: the line has no line end"},
        {"no final line end", noEnd, "23: cut short: the line has no line end \\(expected \"end\"\\)$"},
        {"vector field missing", withLine(17, "3 1.5 0.75 0.1"), "17: expected .* \\(5 fields\\), found 4 fields$"},
        {"vector field extra", withLine(18, "8 2.5 -1.25 1 2 3"), "18: expected .* \\(5 fields\\), found 6 fields$"},
        {"bad feature", withLine(18, "8 2.5 -1.25 1 two"),
         "18: expected feature 2 of relevance vector 1: \"two\" is not a number$"},
        {"bad weight", withLine(17, "3 1.5 w 0.1 -0.2"),
         "17: expected the weight of relevance vector 0: \"w\" is not a number$"},
        {"zero alpha", withLine(18, "8 0 -1.25 1 2"),
         "18: the precision \\(alpha\\) of relevance vector 1 must be positive$"},
        {"bad index", withLine(17, "x 1.5 0.75 0.1 -0.2"),
         "17: expected a training index or \"-\": \"x\" is not an unsigned integer$"},
        {"index then none", withLine(18, "- 2.5 -1.25 1 2"),
         "18: expected a training index as on the lines above, found \"-\"$"},
        {"none then index", withLine(17, "- 1.5 0.75 0.1 -0.2"),
         "18: expected \"-\" as on the lines above \\(all indices or none\\), found \"8\"$"},
        {"more vectors declared", withLine(16, "relevance_vectors 3"),
         "19: expected .* \\(5 fields\\), found 2 fields$"},
        {"fewer vectors declared", withLine(16, "relevance_vectors 1"),
         "18: expected \"covariance <K>\", found unknown key \"8\"$"},
        {"covariance count", withLine(19, "covariance 2"),
         "19: expected \"covariance 3\" \\(2 relevance vectors plus the bias\\), found \"covariance 2\"$"},
        {"covariance row short", withLine(21, "0.5 2"),
         "21: expected 3 covariance numbers \\(row 1\\), found 2 fields$"},
        {"covariance not symmetric", withLine(21, "0.5000000000000001 2 0.125"),
         "21: the covariance is not symmetric: entry \\(1, 0\\) is \"0.5000000000000001\" but entry \\(0, 1\\) is "
         "different$"},
        {"negative diagonal", withLine(22, "0.25 0.125 -3"),
         "22: covariance entry \\(2, 2\\) on the diagonal must not be negative$"},
        {"bad covariance number", withLine(20, "1 0.5 0.25e"),
         "20: expected covariance entry \\(0, 2\\): \"0.25e\" is not a number$"},
        {"end with more", withLine(23, "end now"), "23: expected \"end\", found an extra field \"now\"$"},
        {"no end", withLine(23, "stop"), "23: expected \"end\", found \"stop\"$"},
        {"garbage after end", base + "x", "24: unexpected text after \"end\""},
        {"empty line after end", base + "\n", "24: unexpected text after \"end\""},
        {"second model", base + base, "24: unexpected text after \"end\""},
        {"dimension 0 with vectors", withLine(6, "dimension 0"),
         "16: relevance_vectors 2 with dimension 0: a relevance vector needs a feature$"},
        {"too many vectors", withLine(16, "relevance_vectors 4294967295"),
         "16: relevance_vectors 4294967295 is too many: with the bias, a model holds at most 4294967294$"},
        {"absurd memory", edited([](std::vector<std::string>& l) {
             // Both numbers fit their 32-bit fields, but their product is about 1.7e19 feature
             // values, and at 8 bytes each the size no longer fits in 64 bits. The count has to be
             // refused before anything is allocated from it.
             l[5] = "dimension 4294967295";
             l[15] = "relevance_vectors 4000000000";
         }),
         "16: relevance_vectors 4000000000 with dimension 4294967295 is too large"},
        {"absurd covariance", edited([](std::vector<std::string>& l) {
             l[6] = "bias 0";
             l[15] = "relevance_vectors 4000000000";
             l.erase(l.begin() + 8);
         }),
         "15: relevance_vectors 4000000000 with dimension 2 is too large"},
        // Memory follows the input: a huge count that passes the guard is
        // refused when its lines do not come, without reserving for it.
        {"huge count, no lines", firstLines(15) + "relevance_vectors 1000000000\n",
         "17: cut short: expected 1000000000 relevance vector lines, found 0$"},
    };
    // The trace names the case in a failure, as the patterns alone are hard to tell apart. The "^"
    // ties the match to the start, so the file name and line number must be right too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_ERROR_MATCHES(modelOf(c.text, "model.txt"), "^model\\.txt:" + c.pattern);
    }
    // The base file itself is fine, also with "-" for every index.
    EXPECT_NO_THROW(modelOf(base));
    // Both vector lines must change, since indices and "-" may not be mixed. The replace covers
    // one character, turning "8 2.5" into "- 2.5" and leaving the rest of the line alone.
    std::string noIndices = withLine(17, "- 1.5 0.75 0.1 -0.2");
    noIndices.replace(noIndices.find("8 2.5"), 1, "-");
    EXPECT_TRUE(modelOf(noIndices).indices.empty());
}

// Only version 1 reads, written as the writer writes it: a known format
// with another version number, or a version spelt another way, is refused
// on the first line whatever follows it.
TEST(ModelFileTest, RefusesEveryVersionButOne)
{
    struct Case {
        const char* header;
        std::string pattern;  // after "^model\.txt:1: "
    };
    const std::string unsupported = "unsupported model file version ";
    const std::string expected = "expected \"sbk-model 1\" \\(the first line of a model file\\)$";
    // A version in plain digits, up to the largest 32-bit value, is named as unsupported. Other
    // spellings such as "01" or "+1" are not taken as version 1 but get the message for a wrong
    // first line, and a trailing space gets the one about field separation.
    const std::vector<Case> cases = {
        {"sbk-model 0", unsupported + "0 \\(this build reads version 1\\)$"},
        {"sbk-model 2", unsupported + "2 \\(this build reads version 1\\)$"},
        {"sbk-model 4294967295", unsupported + "4294967295 "},
        {"sbk-model -1", expected},
        {"sbk-model 01", expected},
        {"sbk-model 1.0", expected},
        {"sbk-model +1", expected},
        {"sbk-model", expected},
        {"sbk-model ", "expected \"sbk-model 1\", found fields not separated by exactly one space$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_ERROR_MATCHES(modelOf(withLine(1, c.header), "model.txt"), "^model\\.txt:1: " + c.pattern);
    }
    // The same replacement with the right header reads, so the refusals above come from the header
    // and not from the way the file is put together.
    EXPECT_NO_THROW(modelOf(withLine(1, "sbk-model 1")));
}

// What prediction relies on is checked on reading: a model that would
// predict NaN (a width whose square is no normal number, a fractional or
// negative power of the dot product kernels, a covariance with a direction
// of negative variance) is refused at its line. Models that are awkward
// but sound still read, and predict finite numbers.
TEST(ModelFileTest, RefusesModelsThatWouldPredictNaN)
{
    const std::string indefinite = edited([](std::vector<std::string>& l) {
        l[19] = "1 2 0.25";
        l[20] = "2 2 0.125";
    });
    struct Case {
        std::string what;
        std::string text;
        std::string pattern;  // after "model.txt:"; "" for a model that reads
    };
    // The limits are the square roots of the smallest normal and the largest double. 1e-160
    // squared is 1e-320, a subnormal, and 1e+200 squared overflows, whereas 1e-150 and 1e+150 give
    // 1e-300 and 1e+300 and are accepted below.
    const std::string widthRange =
        " is out of range: its square must be a normal number \\(from about 1.5e-154 to 1.3e154\\)$";
    const std::vector<Case> cases = {
        {"subnormal width", withLine(4, "width 1e-320"), "4: the kernel width 1e-320" + widthRange},
        {"width squared subnormal", withLine(4, "width 1e-160"), "4: the kernel width 1e-160" + widthRange},
        {"width squared infinite", withLine(4, "width 1e+200"), "4: the kernel width 1e\\+200" + widthRange},
        {"poly of degree 0.5", edited([](std::vector<std::string>& l) {
             // The kernel has to change with the degree, because gauss takes none and would be
             // refused for that reason instead.
             l[2] = "kernel poly";
             l[4] = "degree 0.5";
         }),
         "5: the poly kernel needs a whole, non-negative degree, not 0.5 \\(a fractional power of a negative dot "
         "product is not a number\\)$"},
        {"hpoly of degree -1", edited([](std::vector<std::string>& l) {
             l[2] = "kernel hpoly";
             l[4] = "degree -1";
         }),
         "5: the hpoly kernel needs a whole, non-negative degree, not -1 "},
        {"indefinite covariance", indefinite,
         "19: the covariance is not positive semi-definite: its Cholesky factorisation breaks down at row 1 \\(a "
         "direction of negative variance\\) \\(a predictive variance would come out negative\\)$"},
        {"indefinite late", edited([](std::vector<std::string>& l) {
             // The first two pivots are 1 and the last is 0.5 - 1 * 1 = -0.5, so the breakdown
             // comes at row 2. A check that looked at the leading rows alone would miss it.
             l[19] = "1 0 0";
             l[20] = "0 1 1";
             l[21] = "0 1 0.5";
         }),
         "19: the covariance is not positive semi-definite: its Cholesky factorisation breaks down at row 2 "},
        // Sound models.
        {"small width", withLine(4, "width 1e-150"), ""},
        {"large width", withLine(4, "width 1e+150"), ""},
        {"poly of degree 0", edited([](std::vector<std::string>& l) {
             l[2] = "kernel poly";
             l[4] = "degree 0";
         }),
         ""},
        {"hpoly of degree 3", edited([](std::vector<std::string>& l) {
             l[2] = "kernel hpoly";
             l[4] = "degree 3";
         }),
         ""},
        {"zero covariance", edited([](std::vector<std::string>& l) { l[19] = l[20] = l[21] = "0 0 0"; }), ""},
        {"singular covariance", edited([](std::vector<std::string>& l) { l[19] = l[20] = l[21] = "1 1 1"; }), ""},
        {"indefinite by a rounding", edited([](std::vector<std::string>& l) {
             // The second pivot is 1 minus the square of 1.000000000001, about -2e-12. It is
             // negative, yet small enough to be put down to rounding, so the check needs a
             // tolerance and must not demand a pivot of at least 0.
             l[19] = "1 1.000000000001 0";
             l[20] = "1.000000000001 1 0";
             l[21] = "0 0 1";
         }),
         ""},
    };
    // The point has a negative dot product with the second vector (1, 2): 0.3 - 3 = -2.7. That is
    // the input on which a fractional power would give NaN.
    const double x[] = {0.3, -1.5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty pattern marks a sound model, which goes on to the predictions below; for the
        // others there is no model to predict with.
        if (!c.pattern.empty()) {
            EXPECT_ERROR_MATCHES(modelOf(c.text, "model.txt"), "^model\\.txt:" + c.pattern);
            continue;
        }
        const SBKmodel model = modelOf(c.text, "model.txt");
        // Reading without an error is not enough: the mean has to be finite and the variance
        // finite and above 0, also for the covariance that is all zeros and for the one that is
        // slightly indefinite.
        EXPECT_TRUE(std::isfinite(model.Mean(x)));
        EXPECT_TRUE(std::isfinite(model.Variance(x)) && model.Variance(x) > 0.0);
    }
}

TEST(ModelFileTest, LoadNamesTheFile)
{
    ScratchDir dir;
    // The path is quoted in the pattern because its dots would otherwise match any character.
    const std::string missing = dir.File("missing.txt");
    EXPECT_ERROR_MATCHES(SBKmodel::Load(missing),
                         "^cannot open model file " + quoteRegex(missing) + ": No such file or directory$");
    // An empty name gives the scratch directory itself. Load must report that as a failure to open
    // and not go on to read it as an empty file.
    EXPECT_ERROR_MATCHES(SBKmodel::Load(dir.File("")), "^cannot open model file .*: Is a directory$");
    const std::string bad = dir.File("bad.txt");
    // For faults in the content, the path given to Load takes the place that "model.txt" has in
    // the tests reading from a string.
    writeFile(bad, withLine(7, "bias 2"));
    EXPECT_ERROR_MATCHES(SBKmodel::Load(bad), "^" + quoteRegex(bad) + ":7: expected \"bias 0\" or \"bias 1\"$");
}

// ---------------------------------------------------------------------------
// Failed saves leave everything as it was.

std::vector<std::string> entriesOf(const std::string& directory)
{
    // The names are sorted because a directory iterator gives them in no particular order, and the
    // tests compare whole lists. Hidden files are included, so a temporary file with a leading dot
    // would be seen too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelSaveTest, MissingDirectory)
{
    ScratchDir dir;
    const std::string path = dir.File("missing/out.txt");
    const SBKmodel model = randomModel(Task::Regression, true, 2, 2, 1);
    // The message speaks of a temporary file because Save first creates one in the directory of
    // the target. It does not create missing directories, which the next check confirms.
    EXPECT_ERROR_MATCHES(model.Save(path),
                         "^cannot save model file " + quoteRegex(path) +
                             ": cannot create a temporary file in .*missing: No such file or directory$");
    EXPECT_FALSE(fileExists(dir.File("missing")));
    EXPECT_TRUE(entriesOf(dir.File("")).empty());
}

TEST(ModelSaveTest, RefusesADirectoryAndWritesADeviceInPlace)
{
    ScratchDir dir;
    const SBKmodel model = randomModel(Task::Regression, true, 2, 2, 2);
    // A directory.
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0777), 0);
    // Save has to look at what the name refers to before writing, and refuses a directory whether
    // or not the name ends in a slash.
    EXPECT_ERROR_MATCHES(model.Save(dir.File("sub")), "exists and is not a regular file; it is left as it is$");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("sub")));
    EXPECT_ERROR_MATCHES(model.Save(dir.File("sub/")), "exists and is not a regular file");

    // A link to /dev/full: the device is written in place (and refuses the
    // bytes), not replaced.
    struct stat st;
    // Not every system has this device, so the part is skipped where it is missing. Where it
    // exists, each write to it fails for lack of space, which shows that Save really wrote to the
    // device and reported the failure.
    if (::stat("/dev/full", &st) == 0) {
        const std::string link = dir.File("out.txt");
        ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
        EXPECT_ERROR_MATCHES(model.Save(link), "^cannot save model file " + quoteRegex(link) +
                                                   ": cannot write /dev/full: No space left on device$");
        // stat checks that the device is still a character device, and lstat that the link is
        // still a link. Replacing either by a regular file would be the result of the usual
        // rename.
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // Two lists are right, as out.txt exists only if the device was there to link to. A temporary
    // file would make either comparison fail.
    const std::vector<std::string> left = entriesOf(dir.File(""));
    EXPECT_TRUE(left == std::vector<std::string>{"sub"} || left == (std::vector<std::string>{"out.txt", "sub"}))
        << "no temporary file is left";
}

// A write that fails half-way (the file size limit stands in for a full
// disk, and works for every user): the old file survives and the temporary
// file is removed.
TEST(ModelSaveTest, FailedWriteLeavesTheOldFile)
{
    ScratchDir dir;
    const std::string path = dir.File("out.txt");
    writeFile(path, "old model\n");
    const SBKmodel model = randomModel(Task::Regression, true, 20, 5, 3);
    // The text must be longer than the limit of 1024 bytes set below, or the save would succeed
    // and the test would show nothing.
    ASSERT_GT(textOf(model).size(), 4096u);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // Lowers the soft limit alone. The hard limit stays, so a process without special rights can
    // raise the soft one again afterwards.
    limited.rlim_cur = 1024;
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with "File too large" instead, which is the error Save has to
    // handle. This must come before the limit is set.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The message is kept and checked later, so that the limit and the handler are restored before
    // an assertion can fail and write its output. If Save does not throw, the message stays empty
    // and the pattern below does not match.
    std::string message;
    try {
        model.Save(path);
    } catch (const SBKerror& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // The name in the message shows that the failing write went to a temporary file called
    // out.txt.tmp- and a suffix, so out.txt itself was not opened for writing.
    EXPECT_TRUE(std::regex_search(message, std::regex("^cannot save model file " + quoteRegex(path) +
                                                      ": cannot write .*out\\.txt\\.tmp-.*: File too large$")))
        << message;
    EXPECT_EQ(readFile(path), "old model\n");
    EXPECT_EQ(entriesOf(dir.File("")), std::vector<std::string>{"out.txt"});
}

TEST(ModelSaveTest, UnwritableDirectoryLeavesTheOldFile)
{
    // Permission bits do not hold root back, so the save would succeed and the expectations below
    // would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, which may write into any directory; FailedWriteLeavesTheOldFile "
                        "covers a failed save for root";
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.File("locked").c_str(), 0777), 0);
    const std::string path = dir.File("locked/out.txt");
    writeFile(path, "old model\n");
    // Mode 0555 still lets the directory be entered and listed but takes away the right to create
    // files in it. The old file is itself writable, so the save fails because Save needs a new
    // file beside it. The mode is set back right after the attempt, before the directory is
    // examined.
    ASSERT_EQ(::chmod(dir.File("locked").c_str(), 0555), 0);
    const SBKmodel model = randomModel(Task::Regression, true, 2, 2, 4);
    EXPECT_ERROR_MATCHES(model.Save(path), "^cannot save model file " + quoteRegex(path) +
                                               ": cannot create a temporary file in .*locked: Permission denied$");
    ::chmod(dir.File("locked").c_str(), 0777);
    EXPECT_EQ(readFile(path), "old model\n");
    EXPECT_EQ(entriesOf(dir.File("locked")), std::vector<std::string>{"out.txt"});
}

} // namespace
