// curveshow run on the small curve fixture: console, viewer and the records
// of its plot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "demos/DemoRun.h"

using namespace demotest;

namespace {

// Page coordinates of the fixture's data box [-1.6, 1.6] x [-0.8, 0.8]
// (y already scaled by 10) on the page box (100, 100)-(500, 300).
double pageX(double x) { return 100 + 400 * (x + 1.6) / 3.2; }
double pageY(double y) { return 100 + 200 * (10 * y + 0.8) / 1.6; }

// The number of points of the curve sweep over the fixture's x range: from
// its lower end in 400 equal steps accumulated by repeated addition, while
// not past the upper end.
size_t sweepPoints()
{
    const double xmin = -1.5 - 0.1;
    const double xmax = 1.5 + 0.1;
    const double step = (xmax - xmin) / 400.0;
    size_t points = 0;
    for (double x = xmin; x <= xmax; x = x + step)
        ++points;
    return points;
}

class CurveshowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new DemoDir;
        writeFile(dir->data() / "sin.txt", curveData());
        result = dir->start("curveshow");
        plot = splitLines(readFile(dir->run() / "curveshow_plot.ps"));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static DemoDir* dir;
    static RunResult result;
    static std::vector<std::string> plot;
};

DemoDir* CurveshowTest::dir = nullptr;
RunResult CurveshowTest::result;
std::vector<std::string> CurveshowTest::plot;

const size_t preambleLines = 15;

TEST_F(CurveshowTest, RunsOnceAndHandsTheFinishedPlotToTheViewer)
{
    EXPECT_EQ(result.status, 0) << result.err;
    // One banner line on standard output; nothing but progress on standard
    // error.
    const std::vector<std::string> out = splitLines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_FALSE(out[0].empty());
    EXPECT_EQ(result.out.back(), '\n');
    const std::vector<std::string> err = splitLines(result.err);
    EXPECT_TRUE(allProgressLines(err, err.size())) << result.err;
    EXPECT_EQ(dir->viewerCalls(), std::vector<std::string>{"1 curveshow_plot.ps showpage"});
}

TEST_F(CurveshowTest, PlotIsSizedFromTheScaledExtentAndEndsWithOneShowpage)
{
    ASSERT_GT(plot.size(), preambleLines);
    const std::vector<std::string> preamble = plotPreamble(300, "x", "y", "200");
    EXPECT_EQ(std::vector<std::string>(plot.begin(), plot.begin() + preambleLines), preamble);
    EXPECT_EQ(plot.back(), "showpage");
    EXPECT_EQ(std::count(plot.begin(), plot.end(), "showpage"), 1);
}

TEST_F(CurveshowTest, CurveIsOneSegmentPerPointOfWidthAndFollowsTheSamples)
{
    const size_t segments = sweepPoints() - 1;
    ASSERT_GE(plot.size(), preambleLines + segments);
    std::vector<Segment> curve(segments);
    for (size_t k = 0; k < segments; ++k) {
        const std::string& line = plot[preambleLines + k];
        ASSERT_TRUE(parseSegment(line, curve[k])) << "line " << preambleLines + k + 1 << ": " << line;
        EXPECT_NEAR(curve[k].x1 - curve[k].x0, 1.0, 0.002) << line;
        if (k > 0) {
            // Consecutive segments share their end points.
            EXPECT_EQ(curve[k].x0, curve[k - 1].x1) << line;
            EXPECT_EQ(curve[k].y0, curve[k - 1].y1) << line;
        }
    }
    // From the left edge of the box to within one step of its right edge.
    EXPECT_NEAR(curve.front().x0, 100.0, 0.005);
    EXPECT_LE(curve.back().x1, 500.005);
    EXPECT_GE(curve.back().x1, 498.995);

    // The fitted curve passes close to every sample (the targets are a
    // smooth function with a little noise); a curve drawn without the y
    // scale would lie flat across the middle of the page.
    for (const CurveSample& s : curveSamples) {
        const double X = pageX(s.x);
        const Segment& seg = *std::find_if(curve.begin(), curve.end(), [X, &curve](const Segment& c) {
            return c.x1 >= X || &c == &curve.back();
        });
        const double Y = seg.y0 + (seg.y1 - seg.y0) * (X - seg.x0) / (seg.x1 - seg.x0);
        EXPECT_NEAR(Y, pageY(s.y), 12.0) << "curve at x = " << s.x;
    }
}

TEST_F(CurveshowTest, EverySampleGetsOneGlyphAndRelevantVectorsASquareFirst)
{
    std::vector<PageSample> expected;
    for (const CurveSample& s : curveSamples)
        expected.push_back({pageX(s.x), pageY(s.y), 108});
    size_t at = preambleLines + sweepPoints() - 1;
    size_t squares = 0;
    EXPECT_EQ(checkSampleRecords(plot, at, expected, squares), "");
    EXPECT_EQ(at + 1, plot.size()) << "records between the samples and showpage";
    // An S-shaped curve needs more than the bias; pruning keeps few samples.
    EXPECT_GE(squares, 1u);
    EXPECT_LT(squares, curveSamples.size());
}

} // namespace
