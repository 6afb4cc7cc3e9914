/*
 * Runs plot output through Ghostscript, so that the PostScript is executed and not only compared
 * as text. One test renders a page built from many drawing calls and expects status 0, no "Error"
 * in the combined output and a PNG that is not empty. The other appends a bad record to a finished
 * plot and expects the status and the output to show it, which proves that the first test's checks
 * can fail.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"
#include "plot/PlotTestUtil.h"
#include "support/Ghostscript.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

namespace {

// Draws with every drawing call, the way the demonstrations do, and ends
// with a clipping path so that it is checked too.
void drawEverything(const std::string& name)
{
    PlotFile file(name, 40, 65, 500, 337);
    Plot plot(file, 100, 500, 100, 337);
    plot.setrange(-1, 1, -0.5, 1.5);
    plot.frame();
    plot.xlabel("x(0)");
    plot.ylabel("f(x");
    plot.text("back\\slash )(", 300, 320, 30);
    plot.setfont("Times-Roman", 9);
    plot.setlinewidth(1.5);
    plot.line(-1, 0, 1, 1);
    plot.pageline(110, 110, 490, 110);
    plot.box(0, 0.5, 8, 8);
    plot.pagebox(200, 150, 8, 8);
    plot.marker(0.5, 0.5, 108, 7);
    plot.marker(-0.5, 0.5, 115, 7);
    plot.pagemarker(200, 150, 7, 7);
    plot.pagemarker(210, 150, 255, 7);
    const std::vector<double> xs = {-0.8, -0.4, 0, 0.4, 0.8};
    const std::vector<double> ys = {0, 1, 0.2, 1.2, 0};
    plot.polyline(xs, ys, 0, 0, 0);
    plot.polyline(xs, ys, 1, 0, 0);
    plot.polyline(xs, ys, 0, 1, 0);
    // With all three switches on, filled is expected to win over clip, as PlotTest has it for 0,
    // 1, 1.
    plot.pagepolyline({120, 140, 130}, {300, 300, 320}, 1, 1, 1);
    plot.pagepolyline({}, {}, 1, 0, 0);
    plot.polyline(xs, ys, 0, 0, 1);
    // Runs under the clipping path set just above. The data x range -1..1 spans 400 points, so
    // -0.8 lands at 140 and 0.8 at 460: the clip area lies inside the border, and this call is
    // checked for errors, not for ink.
    plot.frame();
    file.close();
}

} // namespace

TEST(GhostscriptTest, EveryDrawingCallRendersWithoutError)
{
    SBK_REQUIRE_GHOSTSCRIPT();
    ScratchDir dir;
    const std::string name = dir.File("everything.ps");
    const std::string png = dir.File("everything.png");
    drawEverything(name);
    const RunResult gs = renderPng(name, png);
    const std::string output = gs.out + gs.err;
    EXPECT_EQ(gs.status, 0) << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    ASSERT_TRUE(std::filesystem::exists(png)) << output;
    EXPECT_GT(std::filesystem::file_size(png), 0u);
}

// The check itself must notice a broken file.
TEST(GhostscriptTest, BrokenPostScriptIsReported)
{
    SBK_REQUIRE_GHOSTSCRIPT();
    ScratchDir dir;
    const std::string name = dir.File("broken.ps");
    {
        // The block destroys both objects first, so the page is finished before the bad record is
        // appended.
        PlotFile file(name, 40, 65, 500, 337);
        Plot plot(file, 100, 500, 100, 337);
        plot.frame();
    }
    // A record with an unknown operator, as a misspelt abbreviation would give.
    std::FILE* f = std::fopen(name.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("np 1 1 mtt\n", f);
    std::fclose(f);
    const RunResult gs = renderPng(name, dir.File("broken.png"));
    const std::string output = gs.out + gs.err;
    EXPECT_NE(gs.status, 0);
    EXPECT_NE(output.find("Error"), std::string::npos) << output;
}
