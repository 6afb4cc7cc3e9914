// planeshow run on the small two-class fixture: console, viewer and the
// records of its plot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "demos/DemoRun.h"
#include "sbk/learn/ClassificationMachine.h"

using namespace sbk;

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
        dir = new DemoDir;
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
    static DemoDir* dir;
    static RunResult result;
    static std::vector<std::string> plot;
    static size_t dots;
};

DemoDir* PlaneshowTest::dir = nullptr;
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

// The probability levels of the contours and how close (strictly) a grid
// point's probability must come to one of them to be drawn.
const double contourLevels[] = {0.25, 0.5, 0.75};
const double contourTolerance = 0.0015;

// The coordinates of one axis of the contour grid: from lo in steps of
// (hi - lo) / (points * 10), accumulated by repeated addition, while not
// past hi.
std::vector<double> gridAxis(double lo, double hi, double points)
{
    const double step = (hi - lo) / (points * 10);
    std::vector<double> axis;
    for (double v = lo; v <= hi; v = v + step)
        axis.push_back(v);
    return axis;
}

// Which probability each dot traces: the machine is trained as planeshow
// trains it (Gaussian kernel of width 0.5 with the bias, limit 500, initial
// alpha (1/N)^2, on the same file), so its prediction at a dot's grid point
// has the bits planeshow saw there. Every dot lies strictly within the
// tolerance of one of the three levels, each level has dots, and no grid
// point within the tolerance went without one.
TEST_F(PlaneshowTest, ContourDotsTraceTheThreeProbabilityLevels)
{
    SampleSet samples((dir->data() / "VorpelSynthetic.txt").c_str());
    const uint32_t N = samples.GetSize();
    ASSERT_EQ(N, planeSamples.size());
    Kernel kernel("gauss", 0.5);
    ClassificationMachine machine(&samples, &kernel, 500, true, (1.0 / N) * (1.0 / N));
    machine.SetProgressStream(nullptr);
    machine.train();

    // The fixture's data box with its margins: 400 points wide, H high.
    double amin = samples.GetPoint(0)->GetFeature(0), amax = amin;
    double bmin = samples.GetPoint(0)->GetFeature(1), bmax = bmin;
    for (uint32_t i = 1; i < N; ++i) {
        amin = std::min(amin, samples.GetPoint(i)->GetFeature(0));
        amax = std::max(amax, samples.GetPoint(i)->GetFeature(0));
        bmin = std::min(bmin, samples.GetPoint(i)->GetFeature(1));
        bmax = std::max(bmax, samples.GetPoint(i)->GetFeature(1));
    }
    amin = amin - 0.1;
    amax = amax + 0.1;
    bmin = bmin - 0.1;
    bmax = bmax + 0.1;
    const double H = ((bmax - bmin) * 400) / (amax - amin);
    const std::vector<double> as = gridAxis(amin, amax, 400);
    const std::vector<double> bs = gridAxis(bmin, bmax, H);

    SBKpoint probe(2);
    auto probability = [&](size_t i, size_t j) {
        probe.GetFeature(0) = as[i];
        probe.GetFeature(1) = bs[j];
        machine.predict(&probe);
        return probe.GetPrediction();
    };

    ASSERT_GT(dots, 0u);
    size_t perLevel[3] = {0, 0, 0};
    size_t off = 0;
    std::string firstOff;
    long lastI = -1, lastJ = -1;
    for (size_t k = 0; k < dots; ++k) {
        const std::string& line = plot[preambleLines + k];
        Glyph g;
        ASSERT_TRUE(parseGlyph(line, g)) << line;
        // The grid point of the dot: ten grid steps per point of the page.
        const long i = std::lround(10 * (g.x + 0.394 - 100));
        const long j = std::lround(10 * (g.y + 0.343 - 100));
        ASSERT_TRUE(i >= 0 && static_cast<size_t>(i) < as.size() && j >= 0 &&
                    static_cast<size_t>(j) < bs.size())
            << line;
        // Distinct grid points, a outer and b inner.
        EXPECT_TRUE(i > lastI || (i == lastI && j > lastJ)) << line;
        lastI = i;
        lastJ = j;
        const double p = probability(static_cast<size_t>(i), static_cast<size_t>(j));
        size_t nearest = 0;
        for (size_t l = 1; l < 3; ++l)
            if (std::fabs(p - contourLevels[l]) < std::fabs(p - contourLevels[nearest]))
                nearest = l;
        if (std::fabs(p - contourLevels[nearest]) < contourTolerance) {
            ++perLevel[nearest];
        } else if (off++ == 0) {
            char text[128];
            std::snprintf(text, sizeof text, "probability %.6f at grid point (%ld, %ld)", p, i, j);
            firstOff = line + ": " + text;
        }
    }
    EXPECT_EQ(off, 0u) << "dots off every contour, the first: " << firstOff;
    for (size_t l = 0; l < 3; ++l)
        EXPECT_GT(perLevel[l], 0u) << "no dot on the " << contourLevels[l] << " contour";

    // The dots are distinct grid points near a level, so equal counts mean
    // that every such grid point got its dot.
    size_t nearLevel = 0;
    for (size_t i = 0; i < as.size(); ++i) {
        for (size_t j = 0; j < bs.size(); ++j) {
            const double p = probability(i, j);
            for (double level : contourLevels)
                nearLevel += std::fabs(p - level) < contourTolerance ? 1 : 0;
        }
    }
    EXPECT_EQ(dots, nearLevel);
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
