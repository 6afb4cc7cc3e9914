// KernelFunction: the kernel formulas of the model layer against the
// sample layer's, and the arguments it refuses.
#include "model/ModelFixtures.h"

#include <fstream>

namespace {

struct KernelCase {
    std::string sampleName; // the sample layer's name, degree included
    std::string name;
    double degree;
};

// Every kernel of the table, a kernel that takes a degree with the degrees
// 0 (the bare name), 1, 2 (computed as a product), 3 and 2.5.
std::vector<KernelCase> everyKernel()
{
    std::vector<KernelCase> cases;
    for (const sbk::KernelEntry& kernel : sbk::kernelTable) {
        if (!kernel.takesDegree) {
            cases.push_back({kernel.name, kernel.name, 1});
            continue;
        }
        for (const char* degree : {"", "1", "2", "3", "2.5"})
            cases.push_back({std::string(kernel.name) + degree, kernel.name, std::strtod(degree, nullptr)});
    }
    return cases;
}

TEST(KernelFunctionTest, SameBitsAsTheSampleLayerKernel)
{
    const std::vector<KernelCase> cases = everyKernel();
    const double widths[] = {0.5, 1.0, 2.5, 1.0 / 3.0};
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> feature(-2.0, 2.0);
    std::uniform_int_distribution<uint32_t> dimensionOf(1, 6);

    for (const KernelCase& c : cases) {
        for (double width : widths) {
            const Kernel reference(c.sampleName.c_str(), width);
            ASSERT_EQ(reference.GetDegree(), c.degree) << c.sampleName;
            const KernelFunction kernel(c.name, width, c.degree);
            uint32_t zeros = 0, ones = 0;
            auto check = [&](const std::vector<double>& x, const std::vector<double>& y) {
                const auto px = pointOf(x);
                const auto py = pointOf(y);
                const double want = reference.Evaluate(*px, *py);
                const double got = kernel(x.data(), y.data(), static_cast<uint32_t>(x.size()));
                EXPECT_SAME_BITS(got, want) << " kernel " << c.sampleName << " width " << width;
                zeros += want == 0.0;
                ones += want == 1.0;
            };
            for (int pair = 0; pair < 300; ++pair) {
                const uint32_t n = dimensionOf(random);
                std::vector<double> x(n), y(n);
                for (uint32_t i = 0; i < n; ++i) {
                    x[i] = feature(random);
                    y[i] = pair % 10 == 0 ? x[i] : feature(random); // every tenth pair: identical points
                }
                check(x, y);
            }
            // At the bubble boundary (d = w^2 / w^2, exactly 1 for the widths
            // 0.5 and 1, within a rounding of 1 for the others), just inside
            // it, and identical points (d == 0).
            check({0.0, 0.0}, {width, 0.0});
            check({0.0}, {std::nextafter(width, 0.0)});
            check({1.0, -1.0}, {1.0, -1.0});
            if (c.name == "bubble") {
                EXPECT_GT(zeros, 0u) << width;
                EXPECT_GT(ones, 0u) << width;
            }
            if (c.name == "tps") { // d == 0 gives 0, not 0 times minus infinity
                EXPECT_GT(zeros, 0u) << width;
            }
        }
    }
}

TEST(KernelFunctionTest, BubbleBoundaryIsOutside)
{
    // d == 1 exactly: outside (0), as the sample layer has it.
    const KernelFunction bubble("bubble", 2.0);
    const double x[] = {0.0, 0.0}, y[] = {2.0, 0.0}, z[] = {1.9999999999999998, 0.0};
    EXPECT_EQ(bubble(x, y, 2), 0.0);
    EXPECT_EQ(bubble(x, z, 2), 1.0);
    const KernelFunction tps("tps", 1.0);
    EXPECT_SAME_BITS(tps(x, x, 2), 0.0);
}

TEST(KernelFunctionTest, RefusesBadArguments)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        double width;
        double degree;
        std::string pattern;
    };
    // The names of the kernel table, in its order.
    const std::string valid = "\\(valid kernels: " + KernelFunction::NameList() + "\\)";
    std::string joined;
    const std::vector<std::string>& names = KernelFunction::Names();
    for (std::size_t k = 0; k < names.size(); ++k)
        joined += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
    EXPECT_EQ(KernelFunction::NameList(" or "), joined);
    const std::vector<Case> cases = {
        {"gaus", 1, 1, "^unknown kernel \"gaus\" " + valid + "$"},
        {"Gauss", 1, 1, "^unknown kernel \"Gauss\" " + valid},
        {"poly3", 1, 1, "^unknown kernel \"poly3\" " + valid},
        {"", 1, 1, "^unknown kernel \"\" " + valid},
        {"gauss", 0, 1, "^kernel width must be positive and finite"},
        {"gauss", -0.0, 1, "^kernel width must be positive and finite"},
        {"laplace", -1, 1, "^kernel width must be positive and finite"},
        {"cauchy", inf, 1, "^kernel width must be positive and finite"},
        {"r", nan, 1, "^kernel width must be positive and finite"},
        {"poly", 1, nan, "^kernel degree must be finite"},
        {"hpoly", 1, inf, "^kernel degree must be finite"},
        {"gauss", 1, 2, "^kernel \"gauss\" takes no degree \\(only poly and hpoly do\\)$"},
        {"bubble", 1, 0, "^kernel \"bubble\" takes no degree"},
    };
    for (const Case& c : cases)
        EXPECT_ERROR_MATCHES(KernelFunction(c.name, c.width, c.degree), c.pattern);
    EXPECT_NO_THROW(KernelFunction("poly", 1, 0));
    EXPECT_NO_THROW(KernelFunction("hpoly", 0.25, 7.5));
}

// The README lists the kernels of the table, in its order, where it
// introduces the tools and in the options of sbk train.
TEST(KernelFunctionTest, TheReadmeListsTheKernelsOfTheTable)
{
    std::ifstream in(std::string(SBK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in.is_open());
    std::string readme, word;
    while (in >> word)
        readme += (readme.empty() ? "" : " ") + word;  // line breaks and runs of blanks as one space
    std::string quoted, options;
    for (const std::string& name : KernelFunction::Names()) {
        quoted += (quoted.empty() ? "`" : ", `") + name + "`";
        options += options.empty() ? name + " (default)" : ", " + name;
    }
    EXPECT_NE(readme.find("Kernels: " + quoted + "."), std::string::npos) << quoted;
    EXPECT_NE(readme.find("| `--kernel NAME` | " + options + " |"), std::string::npos) << options;
}

} // namespace
