// planeshow run on the small two-class fixture: console, viewer and the
// records of its plot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "demos/DemoRun.h"

using namespace demotest;

namespace {

// Page coordinates of the fixture's data box [-1, 1] x [-0.25, 0.25] on the
// page box (100, 100)-(500, 200).
double pageX(double a) { return 100 + 400 * (a + 1) / 2; }
double pageY(double b) { return 100 + 100 * (b + 0.25) / 0.5; }

class PlaneshowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new ScratchDir;
        writeFile(dir->data() / "VorpelSynthetic.txt", planeData());
        result = dir->start("planeshow");
        plot = splitLines(readFile(dir->run() / "planeshow_plot.ps"));
        // The contour dots: every 1-point glyph record after the preamble.
        dots = 0;
        Glyph g;
        while (preambleLines + dots < plot.size() && parseGlyph(plot[preambleLines + dots], g) &&
               g.size == 1.0)
            ++dots;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static constexpr size_t preambleLines = 15;
    static ScratchDir* dir;
    static RunResult result;
    static std::vector<std::string> plot;
    static size_t dots;
};

ScratchDir* PlaneshowTest::dir = nullptr;
RunResult PlaneshowTest::result;
std::vector<std::string> PlaneshowTest::plot;
size_t PlaneshowTest::dots = 0;

TEST_F(PlaneshowTest, RunsOnceReportsPlottingAndHandsTheFinishedPlotToTheViewer)
{
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = splitLines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_FALSE(out[0].empty());
    // Training progress, then "Plotting Figure..." as the last line.
    const std::vector<std::string> err = splitLines(result.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "Plotting Figure...");
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_TRUE(allProgressLines(err, err.size() - 1)) << result.err;
    EXPECT_EQ(dir->viewerCalls(), std::vector<std::string>{"1 planeshow_plot.ps showpage"});
}

TEST_F(PlaneshowTest, PlotIsSizedFromTheExtentAndEndsWithOneShowpage)
{
    ASSERT_GT(plot.size(), preambleLines);
    const std::vector<std::string> preamble = plotPreamble(200, "x(0)", "x(1)", "150");
    EXPECT_EQ(std::vector<std::string>(plot.begin(), plot.begin() + preambleLines), preamble);
    EXPECT_EQ(plot.back(), "showpage");
    EXPECT_EQ(std::count(plot.begin(), plot.end(), "showpage"), 1);
}

TEST_F(PlaneshowTest, ContourDotsLieOnTheGridInGridOrder)
{
    // The classes overlap a little, so all three contours cross the box.
    ASSERT_GT(dots, 0u);
    double lastX = -1.0;
    double lastY = -1.0;
    size_t oddColumns = 0;
    size_t oddRows = 0;
    for (size_t k = 0; k < dots; ++k) {
        const std::string& line = plot[preambleLines + k];
        Glyph g;
        ASSERT_TRUE(parseGlyph(line, g));
        EXPECT_EQ(g.code, 108u) << line;
        // Undo the glyph's centring offset: the grid point on the page.
        const double X = g.x + 0.394;
        const double Y = g.y + 0.343;
        EXPECT_TRUE(X >= 99.999 && X <= 500.001 && Y >= 99.999 && Y <= 200.001) << line;
        // Ten grid steps per point of plot width and height: dots fall on
        // grid lines of both parities (a coarser grid would give only even
        // ones).
        const double column = 10 * (X - 100);
        const double row = 10 * (Y - 100);
        EXPECT_NEAR(column, std::round(column), 0.02) << line;
        EXPECT_NEAR(row, std::round(row), 0.02) << line;
        oddColumns += static_cast<long>(std::round(column)) % 2;
        oddRows += static_cast<long>(std::round(row)) % 2;
        // a outer, b inner.
        EXPECT_TRUE(X > lastX || (X == lastX && Y > lastY)) << line;
        lastX = X;
        lastY = Y;
    }
    EXPECT_GT(oddColumns, 0u);
    EXPECT_LT(oddColumns, dots);
    EXPECT_GT(oddRows, 0u);
    EXPECT_LT(oddRows, dots);
}

TEST_F(PlaneshowTest, EverySampleGetsItsClassGlyphAndRelevantVectorsASquareFirst)
{
    std::vector<PageSample> expected;
    for (const PlaneSample& s : planeSamples)
        expected.push_back({pageX(s.a), pageY(s.b), s.target < 0.5 ? 108u : 115u});
    size_t at = preambleLines + dots;
    size_t squares = 0;
    EXPECT_EQ(checkSampleRecords(plot, at, expected, squares), "");
    EXPECT_EQ(at + 1, plot.size()) << "records between the samples and showpage";
    EXPECT_GE(squares, 1u);
    EXPECT_LT(squares, planeSamples.size());
}

} // namespace
