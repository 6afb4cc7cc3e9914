/*
 * Checks how a Plot turns data coordinates into page points and which PostScript records its calls
 * write. A frame starts with its page box as the data range, setrange replaces that range, and
 * calls such as line, box, marker and polyline map their positions through it, while their page
 * counterparts take points directly. The fixture collects the records in a file, and drawn()
 * closes it and strips header and ending, so a test draws first and calls drawn() last. Ranges
 * without width or height end the process, which the death test at the end covers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"
#include "plot/PlotTestUtil.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// A file with the bounding box 40 65 500 337 and a frame with the page box
// (100, 100)-(500, 337); drawn() closes the page and returns what was drawn
// between the header and the final showpage.
class PlotTest : public testing::Test {
protected:
    PlotTest() : file(dir.File("plot.ps"), 40, 65, 500, 337), plot(file, 100, 500, 100, 337) {}

    std::string drawn()
    {
        // Closing writes the final showpage, which the checks below need; drawing after this point
        // adds nothing.
        file.close();
        const std::string text = readFile(dir.File("plot.ps"));
        const std::string header = plotHeader;
        const std::string end = "showpage\n";
        EXPECT_EQ(text.substr(0, header.size()), header);
        EXPECT_GE(text.size(), header.size() + end.size());
        // A shorter text would make the subtractions below wrap around, as sizes are unsigned, and
        // substr would throw. The failed expectation above has already reported it, so the raw
        // text is returned for the message.
        if (text.size() < header.size() + end.size())
            return text;
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        return text.substr(header.size(), text.size() - header.size() - end.size());
    }

    // The order of these members matters: file is opened at a path taken from dir, and plot is
    // built on file. Destruction runs the other way, so dir goes last.
    ScratchDir dir;
    PlotFile file;
    Plot plot;
};

} // namespace

TEST_F(PlotTest, MapsIdentityUntilRangeIsSet)
{
    const double points[][2] = {{100, 100}, {500, 337}, {0, 0}, {-250.5, 1e6}, {333.25, 218.5}};
    for (const auto& p : points) {
        // Exact comparison is intended: with the range equal to the page box, the mapping must
        // return its input without rounding, even far outside the box.
        EXPECT_EQ(plot.mapx(p[0]), p[0]);
        EXPECT_EQ(plot.mapy(p[1]), p[1]);
    }
    EXPECT_EQ(drawn(), "");
}

TEST_F(PlotTest, RangeMapsDataCornersOntoPageCorners)
{
    plot.setrange(-1, 3, 10, 20);
    EXPECT_EQ(plot.mapx(-1), 100);
    EXPECT_EQ(plot.mapx(3), 500);
    EXPECT_EQ(plot.mapy(10), 100);
    EXPECT_EQ(plot.mapy(20), 337);
    // The range -1..3 covers 400 points, 100 per unit, so 1 lies two units from the left edge: 100
    // + 200 = 300. In the same way 15 is halfway up: 100 + 118.5 = 218.5.
    EXPECT_EQ(plot.mapx(1), 300);
    EXPECT_EQ(plot.mapy(15), 218.5);
    // No clipping: outside the data box maps outside the page box.
    EXPECT_EQ(plot.mapx(7), 900);
    // The y range 10..20 covers 237 points, so 0 lies one full height below the bottom edge.
    EXPECT_EQ(plot.mapy(0), 100 - 237);
    // A reversed range flips the axis.
    plot.setrange(3, -1, 20, 10);
    EXPECT_EQ(plot.mapx(3), 100);
    EXPECT_EQ(plot.mapy(10), 337);
}

TEST_F(PlotTest, FrameStrokesThePageBoxWhateverTheRange)
{
    const char* const border = "np 100 100 mt\n500 100 lt\n500 337 lt\n100 337 lt\ncp st\n";
    plot.frame();
    plot.setrange(-1, 3, 10, 20);
    plot.frame();
    // Very uneven scales: corners computed by mapping data values could pick up rounding, while
    // the expected text asks for the exact page box.
    plot.setrange(0.001, 0.002, -7e5, 1e9);
    plot.frame();
    EXPECT_EQ(drawn(), std::string(border) + border + border);
}

TEST_F(PlotTest, LabelsAreCentredOnThePageBoxEdges)
{
    plot.xlabel("x");
    plot.ylabel("y");
    // The anchors are the middles of the edges, (100 + 500) / 2 = 300 and (100 + 337) / 2 = 218.5.
    // The stringwidth part then moves back by half the text's width, so the label is centred
    // without the program knowing the font's metrics.
    EXPECT_EQ(drawn(),
              "gsave 300 68 translate 0 rotate 0 0 mt (x) dup stringwidth pop 2 div neg 0 "
              "rmoveto show grestore\n"
              "gsave 56 218.5 translate 90 rotate 0 0 mt (y) dup stringwidth pop 2 div neg 0 "
              "rmoveto show grestore\n");
}

TEST_F(PlotTest, LabelsUseTheFrameFontSize)
{
    plot.setfont("Times-Roman", 20);
    file.setfont("Times-Roman", 5); // the file's own record; the frame keeps its copy
    plot.xlabel("x");
    plot.ylabel("y");
    const std::string text = drawn();
    // The distance grows with the font size. Below the box it is 2 * size + 8: 32 at 12 points
    // gives 68, 48 at 20 points gives 52. To the left it is 3 * size + 8: 44 gives 56, 68 gives
    // 32. With the file's size 5 the labels would sit closer.
    EXPECT_NE(text.find("gsave 300 52 translate 0 rotate"), std::string::npos) << text;
    EXPECT_NE(text.find("gsave 32 218.5 translate 90 rotate"), std::string::npos) << text;
}

TEST_F(PlotTest, TextIsEscapedOnlyWhenNotAlreadyAStringBody)
{
    struct Case {
        const char* label;
        const char* body;
    };
    // A label passes unchanged when its parentheses balance and it holds no backslash, because
    // PostScript accepts nested pairs in a string. Otherwise all its parentheses and backslashes
    // are escaped. Equal counts are not enough: ")(" closes before it opens. The last label
    // balances but has a backslash, so its parentheses are escaped too.
    const Case cases[] = {
        {"x(0)", "x(0)"},
        {"", ""},
        {"f(g(x), (y))", "f(g(x), (y))"},
        {"a\\b", "a\\\\b"},
        {"f(x", "f\\(x"},
        {"x)", "x\\)"},
        {")(", "\\)\\("},
        {"(\\n)", "\\(\\\\n\\)"},
    };
    std::string expected;
    for (const Case& c : cases) {
        plot.text(c.label, 1.5, -2, 45);
        expected += std::string("gsave 1.5 -2 translate 45 rotate 0 0 mt (") + c.body +
                    ") dup stringwidth pop 2 div neg 0 rmoveto show grestore\n";
    }
    EXPECT_EQ(drawn(), expected);
}

TEST_F(PlotTest, MarkersWriteThreeOctalDigitsAndShiftedOrigin)
{
    plot.pagemarker(200, 150, 108, 7);
    plot.pagemarker(200, 150, 115, 7);
    plot.pagemarker(0, 0, 7, 10);
    plot.pagemarker(0, 0, 0, 1);
    plot.pagemarker(0, 0, 255, 1);
    plot.setrange(0, 4, 0, 237);
    plot.marker(1, 50, 108, 7);
    // The origin moves left by 0.394 and down by 0.343 of the size, so at size 7 the point (200,
    // 150) becomes 200 - 2.758 = 197.242 and 150 - 2.401 = 147.599. The code is padded to three
    // octal digits, as 7 gives \007, so that a following digit could not be read as part of it.
    EXPECT_EQ(drawn(), "(\\154) 197.242 147.599 7 zp\n"
                       "(\\163) 197.242 147.599 7 zp\n"
                       "(\\007) -3.94 -3.43 10 zp\n"
                       "(\\000) -0.394 -0.343 1 zp\n"
                       "(\\377) -0.394 -0.343 1 zp\n"
                       "(\\154) 197.242 147.599 7 zp\n");
}

TEST_F(PlotTest, BoxesAreFourSeparateEdges)
{
    const char* const square = "np 196 146 mt 204 146 lt st\n"
                               "np 204 146 mt 204 154 lt st\n"
                               "np 204 154 mt 196 154 lt st\n"
                               "np 196 154 mt 196 146 lt st\n";
    plot.pagebox(200, 150, 8, 8);
    // The box size is in points, not data units.
    plot.setrange(0, 4, 0, 237);
    // One x unit is 100 points and one y unit is 1 point, so (1, 50) maps to (200, 150), and the
    // same square is expected as above.
    plot.box(1, 50, 8, 8);
    plot.pagebox(10, 20, 4, 2);
    EXPECT_EQ(drawn(), std::string(square) + square +
                           "np 8 19 mt 12 19 lt st\n"
                           "np 12 19 mt 12 21 lt st\n"
                           "np 12 21 mt 8 21 lt st\n"
                           "np 8 21 mt 8 19 lt st\n");
}

TEST_F(PlotTest, LinesMapTheirEndsOnly)
{
    plot.pageline(1, 2.5, -3, 1e-5);
    plot.setrange(0, 4, 0, 237);
    plot.line(0, 0, 4, 237);
    EXPECT_EQ(drawn(), "np 1 2.5 mt -3 1e-05 lt st\n"
                       "np 100 100 mt 500 337 lt st\n");
}

TEST_F(PlotTest, PolylineEndsAccordingToSwitches)
{
    struct Case {
        std::vector<double> xs, ys;
        int closed, filled, clip;
        const char* expected;
    };
    // Filled comes before clip, and clip before closed; with none of them the path is stroked
    // open. Nonzero values count as on, including -1 and 7. Points stop at the end of the shorter
    // list, and if either list is empty nothing is written, not even np.
    const Case cases[] = {
        {{1, 2, 3, 4}, {5, 6, 7}, 0, 0, 0, "np 1 5 mt\n2 6 lt\n3 7 lt\nst\n"},
        {{1, 2}, {5, 6, 7}, 0, 0, 0, "np 1 5 mt\n2 6 lt\nst\n"},
        {{1, 2, 3}, {5, 6, 7}, 1, 0, 0, "np 1 5 mt\n2 6 lt\n3 7 lt\ncp st\n"},
        {{1, 2, 3}, {5, 6, 7}, 0, 1, 1, "np 1 5 mt\n2 6 lt\n3 7 lt\ncp fi\n"},
        {{1, 2, 3}, {5, 6, 7}, 0, 1, 0, "np 1 5 mt\n2 6 lt\n3 7 lt\ncp fi\n"},
        {{1, 2, 3}, {5, 6, 7}, 0, 0, 1, "np 1 5 mt\n2 6 lt\n3 7 lt\ncp clip\n"},
        {{1, 2, 3}, {5, 6, 7}, -1, 0, 7, "np 1 5 mt\n2 6 lt\n3 7 lt\ncp clip\n"},
        {{1}, {5}, 0, 0, 0, "np 1 5 mt\nst\n"},
        {{}, {}, 1, 1, 1, ""},
        {{1, 2}, {}, 0, 0, 0, ""},
    };
    std::string expected;
    for (const Case& c : cases) {
        plot.pagepolyline(c.xs, c.ys, c.closed, c.filled, c.clip);
        expected += c.expected;
    }
    EXPECT_EQ(drawn(), expected);
}

TEST_F(PlotTest, PolylineMapsCopiesOfTheLists)
{
    plot.setrange(0, 4, 0, 237);
    // The fourth x has no partner in ys and is dropped. The caller's list must still hold data
    // values afterwards, so the mapping may not be done in place.
    const std::vector<double> xs = {0, 2, 4, 8};
    const std::vector<double> ys = {0, 118.5, 237};
    plot.polyline(xs, ys, 0, 0, 0);
    plot.polyline({}, {}, 1, 0, 0);
    EXPECT_EQ(xs, (std::vector<double>{0, 2, 4, 8}));
    EXPECT_EQ(drawn(), "np 100 100 mt\n300 218.5 lt\n500 337 lt\nst\n");
}

TEST(PlotDeathTest, EmptyDataBoxIsRefused)
{
    ScratchDir dir;
    PlotFile file(dir.File("death.ps"), 40, 65, 500, 337);
    Plot plot(file, 100, 500, 100, 337);
    const char* const message = "^Fatal Error: Empty data range in Plot::setrange\n$";
    // EXPECT_EXIT runs the statement in a child process, so file and plot stay usable for the
    // lines below. The pattern is anchored at both ends, so the message must be all that is
    // printed.
    EXPECT_EXIT(plot.setrange(2, 2, 0, 1), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(plot.setrange(0, 1, -3, -3), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(plot.setrange(0, 0, 0, 0), testing::ExitedWithCode(1), message);
    // The constructor reports the same message, since the page box serves as the first data range.
    EXPECT_EXIT(Plot(file, 100, 100, 100, 337), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(Plot(file, 100, 500, 337, 337), testing::ExitedWithCode(1), message);
}
