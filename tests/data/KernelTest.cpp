#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/KernelTable.h"
#include "sbk/data/SBKpoint.h"
#include "DataTestSupport.h"

using namespace sbk;

namespace {

const char* const unrecognized = "^Fatal Error: Unrecognized Kernel Function\n$";

// x = (1, 2), y = (7, 10), width 2: scaled squared distance d = 100 / 4 = 25,
// scaled dot product s = 27 / 4 = 6.75, both exact.
struct Pair {
    std::unique_ptr<SBKpoint> x{makePoint({1, 2})};
    std::unique_ptr<SBKpoint> y{makePoint({7, 10})};
    static constexpr double width = 2.0;
};

} // namespace

TEST(KernelTest, DefaultKernelHasNoName)
{
    Kernel none;
    EXPECT_STREQ(none.GetName(), "NONE");
    EXPECT_EQ(none.GetDegree(), 1.0);
    EXPECT_EQ(none.GetWidth(), 1.0);
}

// Every argument either gives a kernel with its name, degree and value at
// d = 25, s = 6.75 (which tells the nine formulas apart), or is refused.
TEST(KernelNameDeathTest, NamesDegreesAndCuts)
{
    struct Case {
        std::string argument;
        bool accepted;
        const char* name;
        double degree;
        double value;
    };
    const std::string longDegree = "poly" + std::string(300, '0') + "2";
    const std::vector<Case> cases = {
        {"gauss", true, "gauss", 1, 1.3887943864964021e-11},
        {"laplace", true, "laplace", 1, 0.006737946999085467},
        {"poly", true, "poly", 0, 1},
        {"hpoly", true, "hpoly", 0, 1},
        {"cauchy", true, "cauchy", 1, 1.0 / 26.0},
        {"cubic", true, "cubic", 1, 125},
        {"r", true, "r", 1, 5},
        {"tps", true, "tps", 1, 40.23594781085251},
        {"bubble", true, "bubble", 1, 0},
        {"poly1", true, "poly", 1, 7.75},
        {"hpoly1", true, "hpoly", 1, 6.75},
        {"poly3", true, "poly", 3, 465.484375},
        {"poly2.5", true, "poly", 2.5, 167.2069235212391},
        {"poly-1", true, "poly", -1, 0.12903225806451613},
        {"poly1e1", true, "poly", 10, 781658446.2936411},
        {"poly3x", true, "poly", 3, 465.484375},
        {"polyx", true, "poly", 0, 1},
        {"polynomial", true, "poly", 0, 1},
        {"hpoly2", true, "hpoly", 2, 45.5625},
        {"hpoly0.5", true, "hpoly", 0.5, 2.598076211353316},
        {"hpolyx", true, "hpoly", 0, 1},
        // The degree text may be long; the name is cut to four characters.
        {longDegree, true, "poly", 2, 60.0625},
        {"Gauss", false, "", 0, 0},
        {"GAUSS", false, "", 0, 0},
        {"gaussian", false, "", 0, 0},
        {" gauss", false, "", 0, 0},
        {"gauss ", false, "", 0, 0},
        {"+gauss", false, "", 0, 0},
        {"", false, "", 0, 0},
        {"NONE", false, "", 0, 0},
        {"pol", false, "", 0, 0},
        {"Poly3", false, "", 0, 0},
        {"rr", false, "", 0, 0},
        {"hpol", false, "", 0, 0},
        {"hpol2", false, "", 0, 0},
        {"hpolx2", false, "", 0, 0},
        {std::string(255, 'x'), false, "", 0, 0},
        {std::string(256, 'x'), false, "", 0, 0},
        {"gauss" + std::string(300, ' '), false, "", 0, 0},
    };
    for (const KernelEntry& kernel : kernelTable) {
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                                [&](const Case& c) { return c.accepted && c.argument == kernel.name; }))
            << "no hand-worked value for the kernel " << kernel.name;
    }
    Pair pair;
    for (const Case& c : cases) {
        SCOPED_TRACE("argument \"" + c.argument.substr(0, 20) + "\"");
        // The name in a heap block of its exact size, so that the sanitizer
        // build catches a read past its terminator.
        std::unique_ptr<char[]> argument(new char[c.argument.size() + 1]);
        std::memcpy(argument.get(), c.argument.c_str(), c.argument.size() + 1);
        if (c.accepted) {
            Kernel kernel(argument.get(), Pair::width);
            EXPECT_STREQ(kernel.GetName(), c.name);
            EXPECT_EQ(kernel.GetDegree(), c.degree);
            EXPECT_EQ(kernel.GetWidth(), Pair::width);
            EXPECT_DOUBLE_EQ(kernel.Evaluate(*pair.x, *pair.y), c.value);
        } else {
            EXPECT_EXIT(Kernel(argument.get(), Pair::width), testing::ExitedWithCode(1),
                        unrecognized);
        }
    }
}

// Each formula by scaled squared distance d, from 1-D samples 0 and a at
// width w (d = a * a / (w * w), exact for these values).
TEST(KernelTest, FormulaValuesByDistance)
{
    struct Case {
        const char* name;
        double a;
        double w;
        double value;
    };
    const double e1 = 0.36787944117144233; // exp(-1)
    const std::vector<Case> cases = {
        {"gauss", 0, 1, 1},
        {"gauss", 1, 1, e1},
        {"gauss", 2, 1, 0.01831563888873418},
        {"gauss", 2, 2, e1},
        {"gauss", 2, -2, e1},
        {"laplace", 0, 1, 1},
        {"laplace", 1, 1, e1},
        {"laplace", 2, 1, 0.1353352832366127},
        {"laplace", 0.5, 1, 0.6065306597126334},
        {"cauchy", 0, 1, 1},
        {"cauchy", 1, 1, 0.5},
        {"cauchy", 2, 1, 0.2},
        {"cubic", 0, 1, 0},
        {"cubic", 1, 1, 1},
        {"cubic", 2, 1, 8},
        {"cubic", 0.5, 1, 0.125},
        {"r", 0, 1, 0},
        {"r", 1, 1, 1},
        {"r", 3, 1, 3},
        {"r", 3, 2, 1.5},
        {"tps", 0, 1, 0},
        {"tps", 1, 1, 0},
        {"tps", 2, 1, 2.772588722239781},
        {"tps", 0.5, 1, -0.17328679513998632},
        {"bubble", 0, 1, 1},
        {"bubble", 0.5, 1, 1},
        {"bubble", 0.9999999, 1, 1},
        {"bubble", 1, 1, 0},
        {"bubble", 2, 2, 0},
        {"bubble", 2, 1, 0},
    };
    for (const KernelEntry& kernel : kernelTable) {
        if (kernel.input == KernelInput::ScaledDistance) {
            EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                                    [&](const Case& c) { return c.name == std::string(kernel.name); }))
                << "no values by distance for the kernel " << kernel.name;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at a = " + std::to_string(c.a) +
                     ", w = " + std::to_string(c.w));
        std::unique_ptr<SBKpoint> x(makePoint({0}));
        std::unique_ptr<SBKpoint> y(makePoint({c.a}));
        Kernel kernel(c.name, c.w);
        EXPECT_DOUBLE_EQ(kernel.Evaluate(*x, *y), c.value);
        EXPECT_DOUBLE_EQ(kernel.Evaluate(*y, *x), c.value);
    }
}

TEST(KernelTest, DotProductKernelsAndExactDegrees)
{
    // s = 2 * 3 = 6 at width 1.
    std::unique_ptr<SBKpoint> x(makePoint({2}));
    std::unique_ptr<SBKpoint> y(makePoint({3}));
    EXPECT_EQ(Kernel("poly", 1).Evaluate(*x, *y), 1.0);
    EXPECT_EQ(Kernel("poly1", 1).Evaluate(*x, *y), 7.0);
    EXPECT_EQ(Kernel("hpoly1", 1).Evaluate(*x, *y), 6.0);
    EXPECT_EQ(Kernel("poly2", 1).Evaluate(*x, *y), 49.0);
    EXPECT_EQ(Kernel("hpoly3", 1).Evaluate(*x, *y), 216.0);
    EXPECT_EQ(Kernel("hpoly2", 0.5).Evaluate(*x, *y), 576.0);

    // "hpoly" alone has degree 0: every value is 1, even not a number
    // (0 * (1 / 0) at width 0).
    std::unique_ptr<SBKpoint> zero(makePoint({0}));
    EXPECT_TRUE(std::isnan(Kernel("hpoly1", 0).Evaluate(*zero, *zero)));
    EXPECT_EQ(Kernel("hpoly", 0).Evaluate(*zero, *zero), 1.0);
}

TEST(KernelTest, ScaledDistanceAndDotSumInIndexOrderThenScale)
{
    std::unique_ptr<SBKpoint> a(makePoint({1, 2, 3}));
    std::unique_ptr<SBKpoint> b(makePoint({2, 4, 7}));
    EXPECT_EQ(sclSqrDis(*a, *b, 2), 5.25); // (1 + 4 + 16) / 4
    EXPECT_EQ(sclDot(*a, *b, 2), 7.75);    // (2 + 8 + 21) / 4

    // Index order from 0: 1e16 + 1 + 1 loses both ones; any other order
    // keeps 2 of them.
    std::unique_ptr<SBKpoint> big(makePoint({1e16, 1, 1}));
    std::unique_ptr<SBKpoint> ones(makePoint({1, 1, 1}));
    std::unique_ptr<SBKpoint> zeros(makePoint({0, 0, 0}));
    EXPECT_EQ(sclDot(*big, *ones, 1), 1e16);
    std::unique_ptr<SBKpoint> far(makePoint({1e8, 1, 1}));
    EXPECT_EQ(sclSqrDis(*far, *zeros, 1), 1e16);

    // Times the reciprocal of w * w, not divided by it: 7 * (1 / 9) is
    // 0.7777777777777777, while 7 / 9 would be 0.7777777777777778.
    std::unique_ptr<SBKpoint> p(makePoint({1, 2}));
    std::unique_ptr<SBKpoint> q(makePoint({3, 2}));
    EXPECT_EQ(sclDot(*p, *q, 3), 0.7777777777777777);
    std::unique_ptr<SBKpoint> r(makePoint({0, 0, 0, 0}));
    std::unique_ptr<SBKpoint> t(makePoint({1, 1, 1, 2}));
    EXPECT_EQ(sclSqrDis(*r, *t, 3), 0.7777777777777777);

    // Samples without features are at distance 0 with dot product 0.
    SBKpoint empty;
    EXPECT_EQ(sclSqrDis(empty, empty, 1), 0.0);
    EXPECT_EQ(sclDot(empty, empty, 1), 0.0);
}

TEST(KernelTest, DotProductIgnoresFeaturesOfYBeyondX)
{
    std::unique_ptr<SBKpoint> x(makePoint({1, 2}));
    std::unique_ptr<SBKpoint> y(makePoint({3, 4, 100}));
    EXPECT_EQ(sclDot(*x, *y, 1), 11.0);
    EXPECT_EQ(Kernel("hpoly1", 1).Evaluate(*x, *y), 11.0);
    EXPECT_EQ(Kernel("poly1", 1).Evaluate(*x, *y), 12.0);
}

// A distance kernel refuses samples of different dimensions either way
// round; a dot-product kernel reads only the first sample's features, so
// only a second sample shorter than the first is fatal.
TEST(KernelDeathTest, MismatchedDimensionsAreFatal)
{
    const char* distance =
        "^Fatal Error: The square distance function only support equal length vector in "
        "sclSqrDis\n$";
    const char* index = "^Fatal Error: Index Out of Range in SBKpoint::GetFeature\n$";
    std::unique_ptr<SBKpoint> two(makePoint({1, 2}));
    std::unique_ptr<SBKpoint> three(makePoint({1, 2, 3}));
    for (const KernelEntry& entry : kernelTable) {
        SCOPED_TRACE(entry.name);
        Kernel kernel(entry.name, 1);
        if (entry.input == KernelInput::ScaledDistance) {
            EXPECT_EXIT(kernel.Evaluate(*two, *three), testing::ExitedWithCode(1), distance);
            EXPECT_EXIT(kernel.Evaluate(*three, *two), testing::ExitedWithCode(1), distance);
        } else {
            EXPECT_EXIT(kernel.Evaluate(*three, *two), testing::ExitedWithCode(1), index);
        }
    }
    EXPECT_EXIT(Kernel("poly2", 1).Evaluate(*three, *two), testing::ExitedWithCode(1), index);
    EXPECT_EXIT(sclSqrDis(*two, *three, 1), testing::ExitedWithCode(1), distance);
    EXPECT_EXIT(sclDot(*three, *two, 1), testing::ExitedWithCode(1), index);
}

// The tools' usage text lists exactly the table's kernels, each on the line
// the table gives it, and the Kernel accepts exactly those names: each one
// as itself, but neither capitalised nor, for a kernel without a degree,
// with a degree appended.
TEST(KernelNameDeathTest, UsageTextAndParserFollowTheTable)
{
    std::ifstream text(std::filesystem::path(SBK_SOURCE_DIR) / "tests" / "golden" /
                       "sbkfit_usage.txt");
    ASSERT_TRUE(text.is_open());
    std::string line;
    std::vector<std::string> kernelLines;
    bool inChoices = false;
    while (std::getline(text, line)) {
        line.erase(line.find_last_not_of(' ') + 1);
        if (line == "Kernel Choices:")
            inChoices = true;
        else if (line.empty())
            inChoices = false;
        else if (inChoices)
            kernelLines.push_back(line);
    }
    ASSERT_EQ(kernelLines.size(), kernelCount);
    for (std::size_t k = 0; k < kernelCount; ++k) {
        const KernelEntry& entry = kernelTable[k];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(kernelUsageLine(entry), kernelLines[k]);
        // The name sits in its column with at least one blank after it.
        EXPECT_EQ(kernelLines[k].compare(0, 4 + std::strlen(entry.name) + 1,
                                         "    " + std::string(entry.name) + " "),
                  0);
        EXPECT_EQ(findKernel(entry.name), &entry);

        const Kernel kernel(entry.name, 1);
        EXPECT_STREQ(kernel.GetName(), entry.name);
        EXPECT_EQ(kernel.GetDegree(), entry.takesDegree ? 0.0 : 1.0);

        std::string capitalised = entry.name;
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
        EXPECT_EXIT(Kernel(capitalised.c_str(), 1), testing::ExitedWithCode(1), unrecognized);
        if (!entry.takesDegree) {
            EXPECT_EXIT(Kernel((std::string(entry.name) + "2").c_str(), 1),
                        testing::ExitedWithCode(1), unrecognized);
        }
    }
}

TEST(KernelDeathTest, DefaultKernelCannotEvaluate)
{
    std::unique_ptr<SBKpoint> x(makePoint({1}));
    Kernel none;
    EXPECT_EXIT(none.Evaluate(*x, *x), testing::ExitedWithCode(1),
                "^Fatal Error: Kernel without a formula in Kernel::Evaluate\n$");
}
